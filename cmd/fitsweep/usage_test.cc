#include "cmd/fitsweep/usage.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/file.h"
#include "infrastructure/config.h"

namespace fitsweep {
namespace {

using infrastructure::Setting;
using infrastructure::SettingKind;

// The words a reader must find where a setting is documented: the bound of a
// whole number, each choice.
std::vector<std::string> allowedWords(const Setting& s) {
  std::vector<std::string> words;
  if (s.kind == SettingKind::kWholeNumber) words.push_back(std::to_string(s.max));
  for (std::string_view choice : s.choices) {
    if (!choice.empty()) words.emplace_back(choice);
  }
  return words;
}

// The text from `start` to the next line starting with `end` (or the end).
std::string section(const std::string& text, std::size_t start, std::string_view end) {
  if (start == std::string::npos) return "";
  const std::size_t stop = text.find(end, start + 1);
  return text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// The man page is written by hand; it must not fall behind the table.
TEST(UsageTest, ManPageAndUsageTextFollowTheSettingsTable) {
  auto page = common::ReadFile(FITSWEEP_MAN_PAGE);
  ASSERT_TRUE(page) << page.error().message();
  const std::string usage = UsageText();
  for (const Setting& s : infrastructure::SettingsTable()) {
    SCOPED_TRACE(s.name);
    const std::string shownDefault = s.defaultValue.empty() ? "empty" : std::string(s.defaultValue);
    const std::size_t entry =
        page->find(".BR " + std::string(s.name) + " \" (default: " + shownDefault);
    EXPECT_NE(entry, std::string::npos) << "missing from the man page's SETTINGS, or its default";
    for (const std::string& word : allowedWords(s)) {
      EXPECT_NE(section(*page, entry, "\n.TP").find(word), std::string::npos) << word;
    }
    EXPECT_NE(usage.find("\n  " + std::string(s.name) + "=" + std::string(s.defaultValue) + "\n"),
              std::string::npos);
  }
}

// README's table of settings names every setting of the table, in its order,
// with its default and what it allows, and nothing else.
TEST(UsageTest, ReadmeSettingsTableFollowsTheSettingsTable) {
  auto readme = common::ReadFile(FITSWEEP_README);
  ASSERT_TRUE(readme) << readme.error().message();
  const std::size_t table = readme->find("| Variable | Meaning | Default |");
  ASSERT_NE(table, std::string::npos);
  const std::string rows = section(*readme, table, "\n\n");

  std::vector<std::string> names;
  for (std::size_t at = rows.find("\n| `"); at != std::string::npos;
       at = rows.find("\n| `", at + 1)) {
    names.push_back(rows.substr(at + 4, rows.find('`', at + 4) - at - 4));
  }
  std::vector<std::string> want;
  for (const Setting& s : infrastructure::SettingsTable()) {
    SCOPED_TRACE(s.name);
    want.emplace_back(s.name);
    const std::string row = section(rows, rows.find("\n| `" + std::string(s.name) + "` |"), "\n");
    ASSERT_FALSE(row.empty());
    const std::string lastCell = row.substr(row.rfind(" | ") + 3);
    const std::string shownDefault = s.defaultValue.empty() ? "empty"
                                     : s.kind == SettingKind::kBoolean
                                         ? std::string(s.defaultValue)
                                         : "`" + std::string(s.defaultValue) + "`";
    EXPECT_TRUE(lastCell.starts_with(shownDefault)) << lastCell;
    for (const std::string& word : allowedWords(s)) {
      EXPECT_NE(row.find(word), std::string::npos) << word;
    }
  }
  EXPECT_EQ(names, want);
}

// The words a log line of README's table starts with, up to what varies:
// a word "ID", "N", one holding a digit, or "..."; then up to its last ": ".
std::string LogLineStem(const std::string& line) {
  std::string stem;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const bool varies = word == "ID" || word == "N" || word.starts_with("...") ||
                        word.find_first_of("0123456789") != std::string::npos;
    if (varies) break;
    stem += word + " ";
  }
  if (const std::size_t colon = stem.rfind(": "); colon != std::string::npos) stem.resize(colon);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':')) stem.pop_back();
  return stem;
}

// The man page's LOG and METRICS sections name every log line and metric
// of README's tables, so that a reader of either finds each.
TEST(UsageTest, ManPageNamesReadmesLogLinesAndMetrics) {
  auto readme = common::ReadFile(FITSWEEP_README);
  auto page = common::ReadFile(FITSWEEP_MAN_PAGE);
  ASSERT_TRUE(readme && page);
  std::string man = *page;
  for (std::size_t at; (at = man.find("\\-")) != std::string::npos;) man.erase(at, 1);
  const std::string log = section(man, man.find("\n.SH LOG"), "\n.SH ");
  const std::string metrics = section(man, man.find("\n.SH METRICS"), "\n.SH ");
  ASSERT_FALSE(log.empty() || metrics.empty());

  // Each row's first cell: `line` (and `another`, after " / ").
  auto firstCells = [&](std::string_view header) {
    std::vector<std::string> cells;
    const std::string rows = section(*readme, readme->find(header), "\n\n");
    for (std::size_t at = rows.find("\n| `"); at != std::string::npos;
         at = rows.find("\n| `", at + 1)) {
      const std::string cell = rows.substr(at + 3, rows.find(" | ", at) - at - 3);
      for (std::size_t tick = cell.find('`'); tick != std::string::npos;
           tick = cell.find('`', cell.find('`', tick + 1) + 1)) {
        cells.push_back(cell.substr(tick + 1, cell.find('`', tick + 1) - tick - 1));
      }
    }
    return cells;
  };
  const auto lines = firstCells("| Line | Meaning |");
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    const std::string stem = LogLineStem(line);
    if (stem.empty()) continue;  // "... to error: ...", the other half of a row
    EXPECT_NE(log.find(".B " + stem), std::string::npos) << stem << "\n(from " << line << ")";
  }
  const auto names = firstCells("| Metric | Meaning |");
  ASSERT_FALSE(names.empty());
  for (const std::string& cell : names) {
    const std::string name = cell.substr(0, cell.find('{'));
    EXPECT_NE(metrics.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace fitsweep
