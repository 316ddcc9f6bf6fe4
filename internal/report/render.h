#ifndef FITSWEEP_INTERNAL_REPORT_RENDER_H_
#define FITSWEEP_INTERNAL_REPORT_RENDER_H_

// The report's formats. Each takes the entries in the order to show them and
// returns the whole document; none fails.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/report/query.h"

namespace report {

// A table for a terminal: score, recommendation, title, company, location
// and when, aligned, with each posting's summary (or error) and link on the
// lines under its row. With `width` above 0 (a terminal's columns) the
// title, company and location are cut with "…" and the summary wrapped so
// that lines fit; with 0 nothing is cut. Characters that would steer a
// terminal (controls, bidirectional overrides) are shown as blanks.
std::string RenderText(const std::vector<ReportEntry>& entries, std::size_t width);

// RFC 4180: a header row, then one record per entry, CRLF after each; a
// field holding a comma, a double quote, CR or LF is quoted, its double
// quotes doubled. Lists are joined with "; "; absent values are empty.
std::string RenderCSV(const std::vector<ReportEntry>& entries);

// One JSON array with one object per entry, holding every stored field
// (absent ones as null), one object per line.
std::string RenderJSON(const std::vector<ReportEntry>& entries);

// What the entries were picked from, for a reader who sees only the page:
// how many postings have an assessment at all, and the filter applied.
struct Selection {
  std::size_t assessed = 0;
  ReportFilter filter{};
};

// "4 of 8 assessed postings: only apply; --all shows every one": how many
// `shown` of the `selection`, and what left the others out.
std::string DescribeSelection(std::size_t shown, const Selection& selection);

// One self-contained HTML page: inline CSS, no script, no outside resource
// (a content security policy forbids both), a table of the entries that
// turns into one card per entry on a narrow screen. Every text is escaped;
// a title links to its posting only when the link is http or https. The
// subtitle describes the `selection`; `generatedAt` is shown as the
// report's time.
std::string RenderHTML(const std::vector<ReportEntry>& entries, const Selection& selection,
                       domain::Timestamp generatedAt);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_RENDER_H_
