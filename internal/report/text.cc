// The report as a table for a terminal.
#include <algorithm>
#include <array>
#include <string_view>

#include "common/utf8.h"
#include "internal/report/cells.h"
#include "internal/report/render.h"

namespace report {
namespace {

// Columns that a character takes on a terminal: 0 for combining marks, 2
// for East Asian wide and full-width ones and most emoji, 1 otherwise.
int columnsOf(char32_t c) {
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F)) return 0;
  constexpr std::array<std::pair<char32_t, char32_t>, 10> kWide = {{{0x1100, 0x115F},
                                                                    {0x2E80, 0x303E},
                                                                    {0x3041, 0xA4CF},
                                                                    {0xAC00, 0xD7A3},
                                                                    {0xF900, 0xFAFF},
                                                                    {0xFE30, 0xFE4F},
                                                                    {0xFF00, 0xFF60},
                                                                    {0xFFE0, 0xFFE6},
                                                                    {0x1F300, 0x1FAFF},
                                                                    {0x20000, 0x3FFFD}}};
  for (const auto& [from, to] : kWide) {
    if (c >= from && c <= to) return 2;
  }
  return 1;
}

// Characters that move the cursor, colour the screen or turn the text's
// direction; they are shown as blanks.
bool steers(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// One character of a cell: its bytes as shown, and its columns.
struct Glyph {
  std::string text;
  int columns;
};

// The characters of `s` as the terminal shows them; bytes that are not
// UTF-8 become U+FFFD.
std::vector<Glyph> glyphs(std::string_view s) {
  std::vector<Glyph> out;
  while (!s.empty()) {
    const common::UTF8Step step = common::DecodeUTF8(s);
    Glyph g;
    if (!step.valid) {
      common::AppendUtf8(g.text, 0xFFFD);
      g.columns = 1;
    } else if (steers(step.codePoint)) {
      g.text = " ";
      g.columns = 1;
    } else {
      g.text.assign(s.data(), step.length);
      g.columns = columnsOf(step.codePoint);
    }
    out.push_back(std::move(g));
    s.remove_prefix(step.length);
  }
  return out;
}

// The text of `glyphs` as shown, whole.
std::string shown(const std::vector<Glyph>& text) {
  std::string out;
  for (const Glyph& g : text) out += g.text;
  return out;
}

int columnsOf(const std::vector<Glyph>& text) {
  int n = 0;
  for (const Glyph& g : text) n += g.columns;
  return n;
}

// `text` cut to at most `columns` (ending in "…" when cut), then padded with
// blanks to exactly `columns`; `right` pads on the left.
std::string fit(const std::vector<Glyph>& text, int columns, bool right = false) {
  std::string out;
  int used = 0;
  const bool cut = columnsOf(text) > columns;
  const int room = cut ? columns - 1 : columns;
  for (const Glyph& g : text) {
    if (used + g.columns > room) break;
    out += g.text;
    used += g.columns;
  }
  if (cut && columns > 0) {
    out += "…";
    ++used;
  }
  const std::string pad(static_cast<std::size_t>(std::max(columns - used, 0)), ' ');
  return right ? pad + out : out + pad;
}

// `text` broken at blanks into lines of at most `columns`; a word longer
// than that is broken where the line is full. 0: one line.
std::vector<std::string> wrap(const std::vector<Glyph>& text, int columns) {
  std::vector<std::string> lines;
  std::string line;
  int lineColumns = 0;
  const auto breakLine = [&] {
    lines.push_back(std::move(line));
    line.clear();
    lineColumns = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i].text == " ") {
      ++i;
      continue;
    }
    std::size_t end = i;
    int wordColumns = 0;
    for (; end < text.size() && text[end].text != " "; ++end) wordColumns += text[end].columns;
    if (lineColumns > 0 && columns > 0 && lineColumns + 1 + wordColumns > columns) breakLine();
    if (lineColumns > 0) {
      line += ' ';
      ++lineColumns;
    }
    for (; i < end; ++i) {
      if (columns > 0 && lineColumns > 0 && lineColumns + text[i].columns > columns) breakLine();
      line += text[i].text;
      lineColumns += text[i].columns;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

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
        .cells = {glyphs(RecommendationCell(a)), glyphs(e.title), glyphs(e.company),
                  glyphs(e.location)},
        .when = FormatShortTime(a.assessedAt),
        .summary = glyphs(SummaryCell(a)),
        .link = shown(glyphs(e.jobLink)),
    };
    for (int i = 0; i < 4; ++i) natural[i] = std::max(natural[i], columnsOf(row.cells[i]));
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
    return (screen > 0 && columnsOf(glyphs(text)) > screen ? fit(glyphs(text), screen) : text) +
           "\n";
  };
  const std::array<std::string_view, 4> headers = {"VERDICT", "TITLE", "COMPANY", "LOCATION"};
  const std::string gap(kGap, ' ');
  const std::string indent(kIndent, ' ');
  const int under = screen > 0 ? std::max(screen - kIndent, 1) : 0;  // room under a row
  std::string head = "SCORE";
  for (int i = 0; i < 4; ++i) head += gap + fit(glyphs(headers[i]), widths[i]);
  std::string out = line(head + gap + "ASSESSED (UTC)");
  for (const Row& row : rows) {
    std::string cells = fit(glyphs(row.score), kScoreColumns, /*right=*/true);
    for (int i = 0; i < 4; ++i) cells += gap + fit(row.cells[i], widths[i]);
    out += line(cells + gap + row.when);
    for (const std::string& text : wrap(row.summary, under)) out += line(indent + text);
    if (row.link.empty()) continue;
    const std::vector<Glyph> link = glyphs(row.link);
    if (screen == 0 || columnsOf(link) <= under) {
      out += line(indent + row.link);
    } else {
      for (const std::string& text : wrap(link, under)) out += line(indent + text);
    }
  }
  return out;
}

}  // namespace report
