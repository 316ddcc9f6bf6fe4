# shellcheck shell=bash
# The flags come from scripts/bench, the servers and figures from lib.sh;
# finish in lib.sh reads failed.
# shellcheck disable=SC2154,SC2034
# Passes with no pending postings (the second part of the default mode):
# K runs (--idle-runs) against database bench_timing, which the timing pass
# left with every posting analyzed, and K against empty tables, broker
# included. Prints the min and median wall ms of each (target: under 50 ms).
#
# Sourced by scripts/bench after floor.sh, with the servers started
# (lib.sh); reads idle_runs.

echo
echo "== passes with no pending postings, broker included ($idle_runs runs each)"
# The floors and rounds updated every row several times; compact the table
# so that the pending scan reads what a pipeline database would hold.
pg -d bench_timing -c "VACUUM FULL ANALYZE jobs"
seed bench_empty 0 quietly
for db in bench_timing bench_empty; do
  rows=$(pg -d "$db" -c "SELECT count(*) FROM jobs")
  walls=() rss=""
  for _ in $(seq "$idle_runs"); do
    line=$(run_fitsweep "$db" "$work/idle.log")
    expect_exit_0 run "$line"
    walls+=("$(calc %.1f "$(field wall_us "$line") / 1000")")
    rss=$(field maxrss_kib "$line")
  done
  echo "  $(printf '%-22s' "$rows rows, none pending") min $(minimum "${walls[@]}") ms, median $(median "${walls[@]}") ms (runs: ${walls[*]}; peak RSS $(mib "$rss") MiB; target under 50 ms)"
done
