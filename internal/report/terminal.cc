#include "internal/report/terminal.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"

namespace report {
namespace {

// Columns that a character takes on a terminal: 0 for combining marks, 2
// for East Asian wide and full-width ones and most emoji, 1 otherwise.
int columnsOfChar(char32_t c) {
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

}  // namespace

// The characters of `s` as the terminal shows them; bytes that are not
// UTF-8 become U+FFFD.
std::vector<Glyph> Glyphs(std::string_view s) {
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
      g.columns = columnsOfChar(step.codePoint);
    }
    out.push_back(std::move(g));
    s.remove_prefix(step.length);
  }
  return out;
}

// The text of `glyphs` as shown, whole.
std::string Shown(const std::vector<Glyph>& text) {
  std::string out;
  for (const Glyph& g : text) out += g.text;
  return out;
}

int ColumnsOf(const std::vector<Glyph>& text) {
  int n = 0;
  for (const Glyph& g : text) n += g.columns;
  return n;
}

// `text` cut to at most `columns` (ending in "…" when cut), then padded with
// blanks to exactly `columns`; `right` pads on the left.
std::string Fit(const std::vector<Glyph>& text, int columns, bool right) {
  std::string out;
  int used = 0;
  const bool cut = ColumnsOf(text) > columns;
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
std::vector<std::string> Wrap(const std::vector<Glyph>& text, int columns) {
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

}  // namespace report
