# shellcheck shell=bash
# The flags come from scripts/bench, the servers and figures from lib.sh;
# finish in lib.sh reads failed.
# shellcheck disable=SC2154,SC2034
# Reposts mode (--reposts R): every R-th of N postings (--jobs) is a repost
# of the one before it (the same description and criteria under a new id),
# and fitsweep makes two passes with its verdicts stored, at concurrency C
# (--concurrency) against a stand-in that answers after L ms (--latency-ms):
# one without FITSWEEP_REUSE_VERDICTS and one with it. For each it prints the
# chat requests sent, the wall time and the postings that reused a verdict.
#
# Sourced by scripts/bench with the servers started (lib.sh); reads reposts,
# jobs, latency_ms and concurrency.

row() { printf '  %-6s %9s %8s %10s %7s  %s\n' "$@"; }

echo
echo "== seeding"
seed bench_reposts "$jobs"
pg -d bench_reposts -c "UPDATE job_descriptions d SET description = o.description,
  job_criteria = o.job_criteria FROM job_descriptions o
  WHERE d.job_id % $reposts = 0 AND o.job_id = d.job_id - 1"
echo
echo "== fitsweep over $jobs postings, one in $reposts a repost of the one before;" \
     "verdicts stored; chat latency ${latency_ms:-0} ms, concurrency $concurrency"
row reuse requests "wall s" "µs/posting" reused check
for reuse in off on; do
  pg -d bench_reposts -c "UPDATE jobs SET status = 0" -c "DROP TABLE IF EXISTS job_assessments" \
    -c "VACUUM jobs"
  purge_queue
  extra_env=(FITSWEEP_STORE_VERDICTS=1)
  [ "$reuse" = off ] || extra_env+=(FITSWEEP_REUSE_VERDICTS=30d)
  measured_run bench_reposts "$work/reposts.log" "$concurrency"
  check_pass bench_reposts "$jobs" "$line"
  wall_us=$(field wall_us "$line")
  row "$reuse" "$requests" "$(calc %.2f "$wall_us / 1e6")" "$(per "$wall_us" "$jobs")" \
    "$(grep -c 'Reusing the assessment' "$work/reposts.log" || true)" "$(check_verdict)"
done
extra_env=()
