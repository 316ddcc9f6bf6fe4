/*
 * Turns CSV text into a map from posting id to apply or not, refusing the whole input at the first
 * bad record. ReadLabels loads the file and passes its text to ParseLabels, which drops a
 * byte-order mark, splits everything into records, finds the two needed columns in the first one
 * and then checks the rest in order. Each record carries its starting line from the splitter to
 * the error messages, since quoted line breaks make a record's index differ from its line.
 */
#include "internal/report/labels.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "common/file.h"
#include "common/quote.h"

namespace report {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One record of the file and the line it starts on (from 1).
struct Record {
  std::size_t line = 0;
  std::vector<std::string> fields;
};

// Splits RFC 4180 text into records; a line break is LF, CRLF or a lone CR.
// Fails with the line of the record whose quoted field is not closed.
common::Result<std::vector<Record>> records(std::string_view text) {
  std::vector<Record> out;
  std::size_t line = 1;
  // A record starts with one empty field, so fields.back() and fields[0] exist at every point of
  // the loop.
  Record record{.line = 1, .fields = {""}};
  bool quoted = false;
  const auto endRecord = [&] {
    out.push_back(std::move(record));
    // The moved-from record is replaced before its next use. The new one takes the current `line`,
    // so the caller must have counted the break already.
    record = Record{.line = line, .fields = {""}};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CRLF is not a break by itself; its LF is, so the pair counts as one line.
    const bool breaks = c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the second is skipped so that it doesn't
      // close the field: "a""b" in quotes reads as a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        record.fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        record.fields.back() += c;
        if (breaks) ++line;
      }
    } else if (c == '"') {
      // A quote opens quoted text wherever it stands in the field, and the quote itself is not
      // kept: x"y,z" is the single field xy,z.
      quoted = true;
    } else if (c == ',') {
      record.fields.emplace_back();
    } else if (breaks) {
      ++line;
      endRecord();
    } else if (c != '\r') {
      // Outside quotes the CR of a CRLF is dropped; inside quotes both characters stay in the
      // field.
      record.fields.back() += c;
    }
  }
  // The message starts with the bare line number because ParseLabels puts the file name and "line"
  // in front of it.
  if (quoted) return common::Fail(std::to_string(record.line) + ": a quoted field is not closed");
  // Keeps a last record that has no line break after it. Text that ends in a break leaves one
  // empty field here, which is not a record.
  if (record.fields.size() > 1 || !record.fields[0].empty()) out.push_back(std::move(record));
  return out;
}

std::string trimmed(std::string_view text) {
  // std::isspace is undefined for negative values, which bytes of UTF-8 text can be as plain char;
  // taking unsigned char avoids that.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The position of the column named `name` in `header`, or none.
std::optional<std::size_t> columnOf(const Record& header, std::string_view name) {
  // When several columns share the name, the first one is used.
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    if (lower(trimmed(header.fields[i])) == name) return i;
  }
  return std::nullopt;
}

std::string_view labelName(bool apply) { return apply ? "apply" : "do_not_apply"; }

}  // namespace

common::Result<Labels> ParseLabels(std::string_view name, std::string_view text) {
  const auto fail = [&](std::size_t line, const std::string& what) {
    return common::Fail(common::Error(common::ErrorCode::kInvalid, std::string(name) + " line " +
                                                                       std::to_string(line) +
                                                                       ": " + what));
  };
  // Left in place, the mark would become part of the first header name, and a leading "job_id"
  // would not be found.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto all = records(text);
  if (!all) {
    return common::Fail(
        common::Error(common::ErrorCode::kInvalid,
                      std::string(name) + " line " + all.error().message()));
  }
  const Record header = all->empty() ? Record{.line = 1, .fields = {}} : all->front();
  const auto jobColumn = columnOf(header, "job_id");
  const auto labelColumn = columnOf(header, "label");
  if (!jobColumn || !labelColumn) {
    // When both columns are missing, job_id is the one named.
    return fail(header.line, std::string("no column \"") + (jobColumn ? "label" : "job_id") + "\"");
  }

  Labels labels;
  std::map<std::int64_t, std::size_t> lineOf;
  for (std::size_t r = 1; r < all->size(); ++r) {
    const Record& record = (*all)[r];
    const auto field = [&](std::size_t column) {
      // A record may be shorter than the header; a column it lacks reads as empty.
      return column < record.fields.size() ? trimmed(record.fields[column]) : std::string();
    };
    const std::string label = lower(field(*labelColumn));
    // This comes before job_id is looked at, so a row not labelled yet can hold anything there.
    if (label.empty()) continue;
    if (label != "apply" && label != "do_not_apply") {
      return fail(record.line, "label " + common::Quote(field(*labelColumn)) +
                                   " is neither apply nor do_not_apply");
    }
    const std::string job = field(*jobColumn);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(job.data(), job.data() + job.size(), id);
    // from_chars stops at the first character it can't use: "12a" yields 12 with `end` at the "a",
    // so the end must be checked too. `ec` catches text without a number and values beyond 64
    // bits.
    if (job.empty() || ec != std::errc() || end != job.data() + job.size()) {
      return fail(record.line, "job_id " + common::Quote(job) + " is not a whole number");
    }
    const bool apply = label == "apply";
    if (const auto known = labels.find(id); known != labels.end() && known->second != apply) {
      return fail(record.line, "job " + std::to_string(id) + " is labelled " +
                                   std::string(labelName(apply)) + " here and " +
                                   std::string(labelName(known->second)) + " on line " +
                                   std::to_string(lineOf[id]));
    }
    labels[id] = apply;
    // try_emplace keeps the line of the first record with this id, and that is the line a later
    // conflict points to.
    lineOf.try_emplace(id, record.line);
  }
  return labels;
}

common::Result<Labels> ReadLabels(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) {
    // ReadFile says "open <path>: <reason>"; the reason is what is new.
    std::string reason = text.error().message();
    // The path is put in front again below, so "open x.csv: No such file or directory" is cut to
    // its reason. A message with neither prefix stays whole.
    for (const char* step : {"open ", "read "}) {
      if (const std::string prefix = step + path + ": "; reason.starts_with(prefix)) {
        reason.erase(0, prefix.size());
      }
    }
    return common::Fail(
        common::Error(common::ErrorCode::kNotFound, path + ": cannot read: " + reason));
  }
  return ParseLabels(path, *text);
}

}  // namespace report
