# shellcheck shell=bash
# The flags come from scripts/bench, the servers and figures from lib.sh;
# finish in lib.sh reads failed.
# shellcheck disable=SC2154,SC2034
# The timing pass against the floor (the first part of the default mode):
# fitsweep walks N pending postings (--jobs) against a stand-in that answers
# at once, and the same round trips are timed without fitsweep: pgbench with
# bench/floor.pgbench (the description SELECT and the status UPDATE),
# bench-http-floor (N POSTs of fitsweep's mean body size over one
# connection), and bench-interleaved-floor (the round trips in fitsweep's
# order, without and with the broker publish). Floor per posting = pgbench
# latency + HTTP time per request. --rounds R repeats the pass and the floor
# and prints each figure's median. Then bench-codec times fitsweep's
# per-posting text work apart.
#
# Sourced by scripts/bench with the servers started (lib.sh); reads jobs and
# rounds. Leaves database bench_timing with every posting analyzed.

# The floor's database half: the description SELECT and the status UPDATE
# per posting on one connection, over TCP like fitsweep. Sets pg_latency_us,
# pgbench_cpu_us and pgbench_server_us.
floor_database() {
  local pg0 pg1 out line
  read -r pg0 _ < <(server_cpu)
  out=$("$measure" -- pgbench -n -h 127.0.0.1 -p "$FITSWEEP_TEST_PGPORT" -U "$FITSWEEP_TEST_PGUSER" \
    -M extended -c 1 -j 1 -t "$jobs" -D jobs="$jobs" -f bench/floor.pgbench bench_timing 2>&1)
  read -r pg1 _ < <(server_cpu)
  line=$(grep '^exit=' <<<"$out")
  [ "$(field exit "$line")" = 0 ] || { echo "$out" >&2; echo "  pgbench FAILED"; failed=1; }
  pg_latency_us=$(calc %.1f "$(sed -n 's/^latency average = \([0-9.]*\) ms$/\1/p' <<<"$out") * 1000")
  pgbench_cpu_us=$(( $(field user_us "$line") + $(field sys_us "$line") ))
  pgbench_server_us=$(( pg1 - pg0 ))
}

# The floor's HTTP half: as many POSTs of the mean body size over one
# connection. Sets http_out, http_cpu_us and http_fresh.
floor_http() {
  local all line
  all=$("$measure" -- "$bin/bench/bench-http-floor" "$chat_url" "$mean_body" "$jobs")
  http_out=$(grep '^requests=' <<<"$all")
  line=$(grep '^exit=' <<<"$all")
  [ "$(field exit "$line")" = 0 ] || { echo "  HTTP floor FAILED: $http_out"; failed=1; }
  http_cpu_us=$(( $(field user_us "$line") + $(field sys_us "$line") ))
  # The same with a fresh easy handle per request over a shared connection
  # cache: what making a handle per exchange would cost. Not in the floor.
  http_fresh=$("$bin/bench/bench-http-floor" "$chat_url" "$mean_body" "$jobs" --handle-per-request) || failed=1
}

# The round trips in fitsweep's order with nothing between them; with $1 =
# publish also the announcement. Prints the tool's line and the broker's CPU.
floor_interleaved() {
  local args=("host=127.0.0.1 port=$FITSWEEP_TEST_PGPORT user=$FITSWEEP_TEST_PGUSER dbname=bench_timing"
              "$chat_url" "$mean_body" "$jobs") b0 b1 out
  [ "${1:-}" = publish ] && args+=("$FITSWEEP_TEST_AMQP_URL")
  read -r _ b0 < <(server_cpu)
  out=$("$bin/bench/bench-interleaved-floor" "${args[@]}") || { failed=1; }
  read -r _ b1 < <(server_cpu)
  purge_queue
  echo "$out broker_us=$(( b1 - b0 ))"
}

per_job() { per "$1" "$jobs"; }

echo
echo "== seeding"
seed bench_timing "$jobs"

ratios=() per_jobs=() floors=()
for round in $(seq "$rounds"); do
  if [ "$round" -gt 1 ]; then
    pg -d bench_timing -c "UPDATE jobs SET status = 0" -c "VACUUM jobs"
  fi
  purge_queue
  floor_database
  pg -d bench_timing -c "VACUUM jobs"
  measured_run bench_timing "$work/timing.log"
  check_pass bench_timing "$jobs" "$line"
  purge_queue
  floor_http
  plain=$(floor_interleaved)
  published=$(floor_interleaved publish)

  wall_us=$(field wall_us "$line")
  us_job=$(per_job "$wall_us")
  http_us=$(field per_request_us "$http_out")
  floor_us=$(calc %.1f "$pg_latency_us + $http_us")
  ratio=$(calc %.2f "$us_job / $floor_us")
  per_jobs+=("$us_job") floors+=("$floor_us") ratios+=("$ratio")

  echo
  echo "== fitsweep over $jobs pending postings (round $round of $rounds)"
  echo "  wall                   $(calc %.3f "$wall_us / 1e6") s"
  echo "  jobs/s                 $(calc %.0f "$jobs * 1e6 / $wall_us")"
  echo "  µs/job                 $us_job"
  echo "  peak RSS               $(mib "$(field maxrss_kib "$line")") MiB"
  echo "  CPU                    fitsweep $(per_job "$(field user_us "$line")") user + $(per_job "$(field sys_us "$line")") sys µs/job;" \
       "PostgreSQL $(per_job "$pg_server_us"), RabbitMQ $(per_job "$broker_server_us"), chat stand-in $(per_job "$chat_server_us") µs/job"
  echo "  chat requests          $requests on $connections connection(s), mean body $mean_body B"
  echo "$check"
  echo "  -- floor: the same round trips without fitsweep"
  echo "  pgbench                $pg_latency_us µs/transaction (description SELECT + status UPDATE, 1 connection, extended protocol)"
  echo "  HTTP POST              $http_us µs/request ($(field body_bytes "$http_out") B body, $(field connections "$http_out") connection(s), $(field failures "$http_out") failures)"
  echo "  floor                  $floor_us µs/job"
  echo "  floor CPU              pgbench $(per_job "$pgbench_cpu_us") + HTTP client $(per_job "$http_cpu_us") µs/job; PostgreSQL $(per_job "$pgbench_server_us") µs/job"
  echo "  fitsweep / floor       $ratio   (target at most 1.5: a claim adds a statement to each round trip)"
  echo "  -- the same round trips interleaved in fitsweep's order, nothing between them"
  for run in "plain $plain" "publish $published"; do
    label="SELECT, POST, UPDATE"
    [[ "$run" == publish* ]] && label="SELECT, POST, publish, UPDATE"
    echo "  $(printf '%-29s' "$label") $(field per_job_us "$run") µs/job (steps: $(field select_us "$run") / $(field post_us "$run") / $(field publish_us "$run") / $(field update_us "$run") µs; RabbitMQ CPU $(per_job "$(field broker_us "$run")") µs/job)"
  done
  echo "  fitsweep's own work    $(calc %.1f "$us_job - $(field per_job_us "$published")") µs/job (fitsweep minus the interleaved round trips with publish)"
  echo "  HTTP, handle/request   $(field per_request_us "$http_fresh") µs/request (a new curl easy handle per request; the floor reuses one)"
done
if [ "$rounds" -gt 1 ]; then
  echo
  echo "== $rounds rounds"
  echo "  µs/job                 ${per_jobs[*]}   median $(median "${per_jobs[@]}")"
  echo "  floor µs/job           ${floors[*]}   median $(median "${floors[@]}")"
  echo "  fitsweep / floor       ${ratios[*]}   median $(median "${ratios[@]}")"
fi

echo
echo "== fitsweep's per-posting text work, measured apart (mean of 20000 calls)"
"$bin/bench/bench-codec" demo/cv.txt 20000 | sed 's/^/  /'
