# shellcheck shell=bash
# The flags come from scripts/bench, the servers and figures from lib.sh;
# finish in lib.sh reads failed.
# shellcheck disable=SC2154,SC2034
# The memory pass (the last part of the default mode): fitsweep walks M
# pending postings (--memory-jobs) and the figures are its peak RSS against
# the size of their text columns (title, company, company_link, location,
# job_link), the descriptions' size apart, and what the pending postings
# add: peak RSS less that of the same pass with nothing pending, over the
# text.
#
# Sourced by scripts/bench with the servers started (lib.sh); reads
# memory_jobs.

echo
echo "== memory: a pass over $memory_jobs pending postings"
seed bench_memory "$memory_jobs"
read -r text_bytes desc_bytes < <(pg -d bench_memory -F ' ' -c "
  SELECT (SELECT sum(octet_length(title) + octet_length(company) + octet_length(company_link)
                     + octet_length(location) + octet_length(job_link))
            FROM jobs WHERE status = 0),
         (SELECT sum(octet_length(description)) FROM job_descriptions)")
# The same pass with nothing pending: what the pending postings add is the
# difference.
seed bench_memory_none 0 quietly
line=$(run_fitsweep bench_memory_none "$work/memory.log")
expect_exit_0 "run with nothing pending" "$line"
none_kib=$(field maxrss_kib "$line")
purge_queue
line=$(run_fitsweep bench_memory "$work/memory.log")
rss_kib=$(field maxrss_kib "$line")
target_kib=$(calc %.0f "1.5 * $text_bytes / 1024 + 24 * 1024")
echo "  text columns           $(calc %.1f "$text_bytes / 1048576") MiB (title, company, company_link, location, job_link)"
echo "  descriptions           $(calc %.1f "$desc_bytes / 1048576") MiB (read one posting at a time)"
echo "  peak RSS               $(mib "$rss_kib") MiB"
echo "  target                 $(mib "$target_kib") MiB (1.5 x text + 24 MiB)"
echo "  peak RSS / target      $(calc %.2f "$rss_kib / $target_kib")   (target at most 1.0)"
echo "  peak RSS / text        $(calc %.2f "$rss_kib * 1024 / $text_bytes")"
echo "  pending read / text    $(calc %.2f "($rss_kib - $none_kib) * 1024 / $text_bytes")   (peak RSS less that of a pass with nothing pending, $(mib "$none_kib") MiB; target at most 1.2)"
echo "  wall, jobs/s           $(calc %.1f "$(field wall_us "$line") / 1e6") s, $(calc %.0f "$memory_jobs * 1e6 / $(field wall_us "$line")")"
check_pass bench_memory "$memory_jobs" "$line"
echo "$check"
