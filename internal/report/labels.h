#ifndef FITSWEEP_INTERNAL_REPORT_LABELS_H_
#define FITSWEEP_INTERNAL_REPORT_LABELS_H_

// The user's own judgement of postings, read from a CSV file such as the
// report's CSV with a "label" column added in a spreadsheet.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace report {

// Each labelled posting's id, and whether its label is apply (true) or
// do_not_apply (false).
using Labels = std::map<std::int64_t, bool>;

// The labels in `text`, the content of the file `name`. A header row names
// the columns: "job_id" and "label" are needed (in any case, blanks around
// them ignored), every other column is ignored. A label is apply or
// do_not_apply in any case; a record whose label is blank is not labelled
// and skipped, whatever its job_id. UTF-8 with or without a byte-order mark,
// CRLF or LF, fields quoted as RFC 4180 has them (a quoted field may hold
// line breaks). The same id labelled the same way twice counts once.
// Errors name the file and the line where the record starts, with the kind
// kInvalid:
//   labels.csv line 1: no column "label"
//   labels.csv line 4: label "maybe" is neither apply nor do_not_apply
//   labels.csv line 5: job_id "12a" is not a whole number
//   labels.csv line 7: job 12 is labelled apply here and do_not_apply on line 3
//   labels.csv line 9: a quoted field is not closed
common::Result<Labels> ParseLabels(std::string_view name, std::string_view text);

// ParseLabels of the file at `path`. A file that can't be read: "<path>:
// cannot read: <reason>", kind kNotFound.
common::Result<Labels> ReadLabels(const std::string& path);

}  // namespace report

#endif  // FITSWEEP_INTERNAL_REPORT_LABELS_H_
