# shellcheck shell=bash
# The flags come from scripts/bench, the servers and figures from lib.sh;
# finish in lib.sh reads failed.
# shellcheck disable=SC2154,SC2034
# Latency mode (--latency-ms L): the stand-in answers each chat request after
# L ms, as a model would, and fitsweep makes one pass per concurrency value
# (--concurrency, FITSWEEP_CONCURRENCY) over the same N postings (--jobs; M,
# --jobs-at-one, for the pass at concurrency 1, since that pass takes
# N x L). For each it prints the wall time against the ideal N x L / C,
# their ratio, fitsweep's CPU per posting and its peak RSS. With --perf DIR
# each pass runs under `perf record` and leaves DIR/perf-C.data and a flat
# report DIR/perf-C.txt; with --count, under `perf stat`, and the notes give
# fitsweep's instructions and context switches per posting.
#
# Sourced by scripts/bench with the servers started (lib.sh); reads jobs,
# jobs_at_one, latency_ms, concurrency, perf_dir and count.

# One pass with $1 postings in flight at once over database bench_latency
# with $2 postings pending (the first $2 ids; the others are set to 2,
# error, and left out). Sets what measured_run does, check and load.
latency_pass() {
  local n=$1 m=$2
  pg -d bench_latency -c "UPDATE jobs SET status = CASE WHEN id <= $m THEN 0 ELSE 2 END" -c "VACUUM jobs"
  purge_queue
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  measured_run bench_latency "$work/latency.log" "$n"
  check_pass bench_latency "$m" "$line"
  if [ "$requests" != "$m" ]; then
    check="$check; FAILED: $requests chat requests for $m postings"
    failed=1
  fi
  if [ -n "$perf_dir" ]; then
    perf report -q -g none -i "$perf_dir/perf-$n.data" --no-children --sort dso,symbol --percent-limit 0.5 \
      2>/dev/null | grep -v '^$' >"$perf_dir/perf-$n.txt" || true
  fi
}

# perf stat's count of event $1 per posting of $2, or n/a where the machine
# lacks the counter.
counted() {
  awk -F, -v e="$1" -v m="$2" '$3 == e { if ($1 ~ /^[0-9.]+$/) printf "%.1f", $1 / m; else print "n/a" }' "$work/stat.txt"
}

row() { printf '  %4s %8s %8s %8s %6s %8s %12s %10s %8s %5s %8s  %s\n' "$@"; }

if [ -n "$perf_dir" ]; then mkdir -p "$perf_dir"; fi
most=$(( jobs > jobs_at_one ? jobs : jobs_at_one ))
echo
echo "== seeding"
seed bench_latency "$most"
# A pass with nothing pending: what starting and stopping cost, which the
# CPU per posting leaves out so that passes of different sizes compare.
pg -d bench_latency -c "UPDATE jobs SET status = 2"
line=$(run_fitsweep bench_latency "$work/latency.log")
expect_exit_0 "run with nothing pending" "$line"
start_cpu_us=$(( $(field user_us "$line") + $(field sys_us "$line") ))

echo
echo "== fitsweep with a chat latency of $latency_ms ms"
echo "  a pass with nothing pending: $(calc %.0f "$(field wall_us "$line") / 1000") ms wall, $(calc %.0f "$start_cpu_us / 1000") ms CPU"
echo "  ideal = postings x L / N; bound = ceil(postings / N) x L, the most one"
echo "  worker assesses in a row; CPU per posting in µs: fitsweep's user+sys"
echo "  less that of the pass with nothing pending, and PostgreSQL's"
row N postings "wall s" "ideal s" ratio "bound s" "fitsweep CPU" PostgreSQL "RSS MiB" held "late ms" "load (1, 5, 15 min)"
notes=() cpu_at_one=""
for n in ${concurrency//,/ }; do
  m=$jobs
  [ "$n" -eq 1 ] && m=$jobs_at_one
  latency_pass "$n" "$m"
  wall_us=$(field wall_us "$line")
  cpu_us=$(per "$(field user_us "$line") + $(field sys_us "$line") - $start_cpu_us" "$m")
  [ "$n" -eq 1 ] && cpu_at_one=$cpu_us
  row "$n" "$m" "$(calc %.2f "$wall_us / 1e6")" "$(calc %.2f "$m * $latency_ms / $n / 1000")" \
    "$(calc %.3f "$wall_us / 1000 / ($m * $latency_ms / $n)")" \
    "$(calc %.2f "int(($m + $n - 1) / $n) * $latency_ms / 1000")" "$cpu_us" \
    "$(per "$pg_server_us" "$m")" "$(mib "$(field maxrss_kib "$line")")" \
    "$peak_held" "$(calc %.1f "$max_late_us / 1000")" "$load"
  notes+=("  N=$n: $(check_verdict); $requests chat requests on $connections connection(s);"
          "    CPU µs/posting: RabbitMQ $(per "$broker_server_us" "$m"), chat stand-in $(per "$chat_server_us" "$m")")
  if [ -n "$count" ]; then
    notes+=("    fitsweep per posting: instructions $(counted instructions:u "$m") user + $(counted instructions:k "$m") kernel," \
            "context switches $(counted context-switches "$m")")
  fi
done
echo "  held: the most chat replies the stand-in held at once; late: the most a"
echo "  reply went out after its due time (the stand-in's own lag)"
printf '%s\n' "${notes[@]}"
[ -z "$cpu_at_one" ] || echo "  fitsweep CPU per posting at N=1: $cpu_at_one µs (target: no higher at the other N)"
