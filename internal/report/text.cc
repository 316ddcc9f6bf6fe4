// The report as a table for a terminal.
#include <algorithm>
#include <array>
#include <string_view>

#include "internal/report/cells.h"
#include "internal/report/render.h"
#include "internal/report/terminal.h"

namespace report {
namespace {

constexpr int kGap = 2;           // blanks between columns
constexpr int kScoreColumns = 5;  // "SCORE"
constexpr int kWhenColumns = 16;  // "2025-10-11 08:56"
constexpr int kLeastColumns = 8;  // a title, company or location cut shorter says nothing
// What the recommendation (never cut), title, company and location are worth
// before the title gives up more.
constexpr std::array<int, 4> kWorthColumns = {0, 24, 12, 12};
constexpr int kIndent = kScoreColumns + kGap;  // where the lines under a row start

}  // namespace

std::string RenderText(const std::vector<ReportEntry>& entries, std::size_t width) {
  if (entries.empty()) return "No assessed postings match.\n";

  // The cells of each row: recommendation, title, company, location.
  struct Row {
    std::string score;
    std::array<std::vector<Glyph>, 4> cells;
    std::string when;
    std::vector<Glyph> summary;
    std::string link;
  };
  std::vector<Row> rows;
  std::array<int, 4> natural = {7, 5, 7, 8};  // the headers' widths
  for (const ReportEntry& e : entries) {
    const repo::Assessment& a = e.assessment;
    Row row{
        .score = ScoreCell(a, "-"),
        .cells = {Glyphs(RecommendationCell(a)), Glyphs(e.title), Glyphs(e.company),
                  Glyphs(e.location)},
        .when = FormatShortTime(a.assessedAt),
        .summary = Glyphs(SummaryCell(a)),
        .link = Shown(Glyphs(e.jobLink)),
    };
    for (int i = 0; i < 4; ++i) natural[i] = std::max(natural[i], ColumnsOf(row.cells[i]));
    rows.push_back(std::move(row));
  }

  // On a terminal the title, company and location give up columns, the
  // widest first, until the row fits or each is at its least.
  std::array<int, 4> widths = natural;
  const int screen = static_cast<int>(width);
  if (screen > 0) {
    const auto total = [&] {
      int sum = kScoreColumns + kWhenColumns + 5 * kGap;
      for (int w : widths) sum += w;
      return sum;
    };
    // First down to what each is worth, then the company and location to
    // their least, then the title too; on a very narrow terminal on to one
    // column each.
    const std::array<int, 4> floors[] = {kWorthColumns,
                                         {0, kWorthColumns[1], kLeastColumns, kLeastColumns},
                                         {0, kLeastColumns, kLeastColumns, kLeastColumns},
                                         {0, 1, 1, 1}};
    for (const std::array<int, 4>& floor : floors) {
      while (total() > screen) {
        int best = 0;
        for (int i = 1; i < 4; ++i) {
          const int slack = widths[i] - floor[i];
          if (slack > 0 && (best == 0 || slack > widths[best] - floor[best])) best = i;
        }
        if (best == 0) break;
        --widths[best];
      }
    }
  }

  // What still doesn't fit (the fixed columns on a very narrow terminal) is
  // cut at the edge.
  const auto line = [&](const std::string& text) {
    return (screen > 0 && ColumnsOf(Glyphs(text)) > screen ? Fit(Glyphs(text), screen) : text) +
           "\n";
  };
  const std::array<std::string_view, 4> headers = {"VERDICT", "TITLE", "COMPANY", "LOCATION"};
  const std::string gap(kGap, ' ');
  const std::string indent(kIndent, ' ');
  const int under = screen > 0 ? std::max(screen - kIndent, 1) : 0;  // room under a row
  std::string head = "SCORE";
  for (int i = 0; i < 4; ++i) head += gap + Fit(Glyphs(headers[i]), widths[i]);
  std::string out = line(head + gap + "ASSESSED (UTC)");
  for (const Row& row : rows) {
    std::string cells = Fit(Glyphs(row.score), kScoreColumns, /*right=*/true);
    for (int i = 0; i < 4; ++i) cells += gap + Fit(row.cells[i], widths[i]);
    out += line(cells + gap + row.when);
    for (const std::string& text : Wrap(row.summary, under)) out += line(indent + text);
    if (row.link.empty()) continue;
    const std::vector<Glyph> link = Glyphs(row.link);
    if (screen == 0 || ColumnsOf(link) <= under) {
      out += line(indent + row.link);
    } else {
      for (const std::string& text : Wrap(link, under)) out += line(indent + text);
    }
  }
  return out;
}

}  // namespace report
