# shellcheck shell=bash
# The flags come from scripts/bench, and the modes read what this file sets.
# shellcheck disable=SC2034,SC2154
# What every benchmark mode shares: the build, the throwaway PostgreSQL and
# RabbitMQ servers and the chat stand-in (started once, stopped on exit),
# seeding, one measured fitsweep run, the check that closes a pass, and the
# arithmetic on the figures. scripts/bench sources it from the top of the
# worktree after reading its flags; run_fitsweep reads the flags' settings,
# perf_dir and count.

queue=bench.cv.analyze
# Settings that one pass of a mode adds to the flags' --env ones.
extra_env=()
failed=0

# --- arithmetic ---------------------------------------------------------------

# The value of key=value in a line of key=value pairs.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
# awk arithmetic, printed with a format: calc FORMAT EXPRESSION
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# $1 over $2 with one decimal: a figure per posting.
per() { calc %.1f "($1) / $2"; }
# KiB as MiB with one decimal.
mib() { calc %.1f "$1 / 1024"; }
# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { printf '%s\n' "$@" | sort -g | head -n1; }

# --- build and servers --------------------------------------------------------

# Builds fitsweep (Release) and the benchmark's tools in build-bench/ and sets
# bin, fitsweep and measure.
build() {
  scripts/install-deps
  echo "== building (Release) in build-bench/"
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j2 --target fitsweep bench-chat bench-http-floor \
    bench-interleaved-floor bench-codec bench-measure cv-queue >/dev/null
  bin=$PWD/build-bench
  fitsweep=$bin/cmd/fitsweep/fitsweep
  measure=$bin/bench/bench-measure
}

# Stops what start_servers started, even when a start was cut short.
cleanup() {
  if [ -n "$chat_pid" ]; then kill "$chat_pid" 2>/dev/null || true; wait "$chat_pid" 2>/dev/null || true; fi
  # A start that an interrupt cut short has still written where its server is.
  if [ -s "$work/rabbitmq.env" ]; then
    # shellcheck disable=SC1091
    . "$work/rabbitmq.env"
    scripts/test-rabbitmq stop >/dev/null 2>&1 || true
  fi
  if [ -s "$work/postgres.env" ]; then
    # shellcheck disable=SC1091
    . "$work/postgres.env"
    scripts/test-postgres stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}

# Starts PostgreSQL, RabbitMQ (with a queue bound to cv.analyze) and the chat
# stand-in answering after $1 ms, and makes the working folder a run starts
# in. Sets work, chat_pid, chat_port, chat_url, pg_pid and broker_pid.
start_servers() {
  # Only the servers this run starts are stopped at the end, never ones that
  # the calling shell points at.
  unset FITSWEEP_PG_DIR FITSWEEP_RABBITMQ_DIR
  work=$(mktemp -d /tmp/fitsweep-bench.XXXXXX)
  chat_pid=""
  trap cleanup EXIT
  trap 'exit 130' INT TERM

  echo "== starting throwaway PostgreSQL, RabbitMQ and the chat stand-in"
  scripts/test-postgres start >"$work/postgres.env"
  # shellcheck disable=SC1091
  . "$work/postgres.env"
  scripts/test-rabbitmq start >"$work/rabbitmq.env"
  # shellcheck disable=SC1091
  . "$work/rabbitmq.env"
  "$bin/bench/bench-chat" --latency-ms "$1" >"$work/chat.port" 2>"$work/chat.log" &
  chat_pid=$!
  for _ in $(seq 50); do [ -s "$work/chat.port" ] && break; sleep 0.1; done
  chat_port=$(head -n1 "$work/chat.port")
  chat_url="http://127.0.0.1:$chat_port/api/v1/chat/completions"
  "$bin/tests/e2e/cv-queue" bind "$FITSWEEP_TEST_AMQP_URL" "$queue"
  pg_pid=$(head -n1 "$FITSWEEP_PG_DIR/data/postmaster.pid")
  broker_pid=$(cat "$FITSWEEP_RABBITMQ_DIR/rabbitmq.pid")

  mkdir -p "$work/run/app/bin"
  cp demo/cv.txt "$work/run/app/bin/cv.txt"
  echo "  machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Stops the stand-in, prints its counters and the verdict, and exits.
finish() {
  if kill "$chat_pid"; then wait "$chat_pid" || true; fi
  chat_pid=""
  echo
  echo "== chat stand-in over the whole benchmark: $(sed 's/^bench-chat: //' "$work/chat.log")"
  [ "$failed" -eq 0 ] || { echo "== FAILED: a run failed or not every posting was analyzed and announced"; exit 1; }
  echo "== done"
  exit 0
}

# --- the servers' side ----------------------------------------------------------

pg() {
  psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$FITSWEEP_TEST_PGPORT" \
       -U "$FITSWEEP_TEST_PGUSER" "$@"
}

# Creates database $1 holding $2 pending postings and says how long the
# seeding took (the CREATE DATABASE left out); with $3 = quietly, says nothing.
seed() {
  pg -d postgres -c "CREATE DATABASE $1"
  local start=$SECONDS
  pg -d "$1" -v jobs="$2" -f schema/pipeline.sql -f bench/seed.sql
  [ "${3:-}" = quietly ] || echo "  seeded $2 pending postings into $1 in $((SECONDS - start)) s"
}

purge_queue() { scripts/test-rabbitmq ctl purge_queue "$queue" >/dev/null 2>&1; }

queue_count() {
  scripts/test-rabbitmq ctl list_queues --quiet --no-table-headers name messages 2>/dev/null |
    awk -v q="$queue" '$1 == q { print $2 }'
}

# Waits up to 10 s for the broker to count $1 messages in the queue; prints
# the last count seen.
wait_for_messages() {
  local want=$1 got=0
  for _ in $(seq 20); do
    got=$(queue_count)
    [ "${got:-0}" -ge "$want" ] && break
    sleep 0.5
  done
  echo "${got:-0}"
}

# CPU time in µs that process $1 and the children it has reaped have used:
# the postmaster reaps every backend, so its count covers the sessions that
# came and went.
proc_cpu_us() {
  awk -v tck="$(getconf CLK_TCK)" '{ printf "%.0f\n", ($14 + $15 + $16 + $17) * 1000000 / tck }' "/proc/$1/stat"
}
# PostgreSQL's and RabbitMQ's CPU µs so far, after a moment for the
# postmaster to reap a session that just ended.
server_cpu() {
  sleep 0.3
  echo "$(proc_cpu_us "$pg_pid") $(proc_cpu_us "$broker_pid")"
}

# The stand-in's counters: one line of key=value pairs.
chat_stats() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$chat_port"
  printf 'GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  reply=$(cat <&3)
  exec 3<&-
  grep '^requests=' <<<"$reply" | tr -d '\r'
}

# --- one fitsweep run -----------------------------------------------------------

# Runs fitsweep once against database $1, log in $2, with $3 postings in
# flight at once (default: the setting unset); prints bench-measure's line.
# With --perf or --count, a run with $3 set runs under perf.
run_fitsweep() {
  local db=$1 log=$2 concurrency=${3:-}
  cat >"$work/run/.env" <<ENV
DB_HOST=127.0.0.1
DB_PORT=$FITSWEEP_TEST_PGPORT
DB_USER=$FITSWEEP_TEST_PGUSER
DB_NAME=$db
DB_SSLMODE=disable
RABBITMQ_URL=$FITSWEEP_TEST_AMQP_URL
OPENROUTER_BASE_URL=http://127.0.0.1:$chat_port/api/v1
OPENROUTER_API_KEY=sk-bench
CV_AI_MODEL=bench/model
ENV
  [ -z "$concurrency" ] || echo "FITSWEEP_CONCURRENCY=$concurrency" >>"$work/run/.env"
  [ ${#extra_env[@]} -eq 0 ] || printf '%s\n' "${extra_env[@]}" >>"$work/run/.env"
  [ ${#settings[@]} -eq 0 ] || printf '%s\n' "${settings[@]}" >>"$work/run/.env"
  local profile=()
  [ -z "$perf_dir" ] || [ -z "$concurrency" ] ||
    profile=(perf record -q -F 2000 -g -o "$perf_dir/perf-$concurrency.data" --)
  # shellcheck disable=SC2054 # perf's event list is one comma-separated argument
  [ -z "$count" ] || [ -z "$concurrency" ] ||
    profile=(perf stat -x, -o "$work/stat.txt" -e instructions:u,instructions:k,context-switches --)
  "$measure" --cwd "$work/run/app/bin" --stderr "$log" -- \
    env -i PATH=/usr/bin:/bin "${profile[@]}" "$fitsweep" || true
}

# Runs fitsweep as run_fitsweep does, with the same arguments, and sets line
# (bench-measure's), what the stand-in saw of it (requests, connections,
# mean_body, peak_held, max_late_us) and the servers' CPU µs during the run
# (chat_server_us, pg_server_us, broker_server_us).
measured_run() {
  local before after pg0 pg1 broker0 broker1
  before=$(chat_stats)
  read -r pg0 broker0 < <(server_cpu)
  line=$(run_fitsweep "$@")
  read -r pg1 broker1 < <(server_cpu)
  after=$(chat_stats)
  requests=$(( $(field requests "$after") - $(field requests "$before") ))
  # The second stats request's own connection is not fitsweep's.
  connections=$(( $(field connections "$after") - $(field connections "$before") - 1 ))
  mean_body=$(( ($(field body_bytes "$after") - $(field body_bytes "$before")) / (requests > 0 ? requests : 1) ))
  # The stand-in's peaks cover the time since the previous stats request.
  peak_held=$(field peak_held "$after")
  max_late_us=$(field max_late_us "$after")
  chat_server_us=$(( $(field cpu_us "$after") - $(field cpu_us "$before") ))
  pg_server_us=$(( pg1 - pg0 ))
  broker_server_us=$(( broker1 - broker0 ))
}

# Unless bench-measure's line $2 says exit 0, says "$1 failed" with the line
# and marks the benchmark failed.
expect_exit_0() {
  [ "$(field exit "$2")" = 0 ] && return
  echo "  $1 failed: $2"
  failed=1
}

# Checks that every one of $2 postings in database $1 ended analyzed, that
# $2 messages reached the queue and that the run exited 0 ($3, bench-measure's
# line). Sets check, the line that gives the verdict, and failed when it is not
# ok.
check_pass() {
  local db=$1 want=$2 line=$3 analyzed routed verdict=ok
  analyzed=$(pg -d "$db" -c "SELECT count(*) FROM jobs WHERE status = 1")
  routed=$(wait_for_messages "$want")
  if [ "$(field exit "$line")" != 0 ] || [ "$analyzed" != "$want" ] || [ "$routed" != "$want" ]; then
    verdict="FAILED"
    failed=1
  fi
  check="  check                  $verdict: exit $(field exit "$line"), $analyzed/$want status 1, $routed/$want messages routed"
}

# The verdict of check without its label, for a table row.
# shellcheck disable=SC2001
check_verdict() { sed 's/^ *check *//' <<<"$check"; }
