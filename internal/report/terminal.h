#ifndef FITSWEEP_INTERNAL_REPORT_TERMINAL_H_
#define FITSWEEP_INTERNAL_REPORT_TERMINAL_H_

// Text laid out for a terminal: the columns each character takes, cells cut
// to a width and paragraphs wrapped to one. Characters that would steer a
// terminal (controls, bidirectional overrides) are shown as blanks.

#include <string>
#include <string_view>
#include <vector>

namespace report {

// One character of a cell: its bytes as shown, and its columns.
struct Glyph {
  std::string text;
  int columns;
};

// The characters of `s` as the terminal shows them; bytes that are not
// UTF-8 become U+FFFD.
std::vector<Glyph> Glyphs(std::string_view s);

// The text of `text` as shown, whole.
std::string Shown(const std::vector<Glyph>& text);

// The columns that `text` takes.
int ColumnsOf(const std::vector<Glyph>& text);

// `text` cut to at most `columns` (ending in "…" when cut), then padded with
// blanks to exactly `columns`; `right` pads on the left.
std::string Fit(const std::vector<Glyph>& text, int columns, bool right = false);

// `text` broken at blanks into lines of at most `columns`; a word longer
// than that is broken where the line is full. 0: one line.
std::vector<std::string> Wrap(const std::vector<Glyph>& text, int columns);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_TERMINAL_H_
