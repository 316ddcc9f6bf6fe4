#ifndef FITSWEEP_INTERNAL_REPO_TABLE_H_
#define FITSWEEP_INTERNAL_REPO_TABLE_H_

// fitsweep's own tables beside the pipeline's: created at start when
// missing, and checked for every column the program uses.

#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "infrastructure/db.h"

namespace repo {

// One table of fitsweep's own.
struct OwnTable {
  std::string_view name;
  // The statements that create it and its indexes, in order.
  std::span<const std::string_view> creation;
  // Every column the program writes or reads.
  std::span<const std::string_view> columns;
  // The columns later versions added, with their types: a table made before
  // gains them at start.
  std::span<const std::pair<std::string_view, std::string_view>> added = {};
};

// Runs `table`'s creation when the table is missing, or adds the columns of
// `table.added` it lacks; then runs `always` (statements that must be
// idempotent, such as CREATE INDEX IF NOT EXISTS) and checks the table as
// CheckOwnTable does. A table that lacks any other column of
// `table.columns` is not fitsweep's: it is refused as CheckOwnTable would
// refuse it (naming those columns) and left exactly as it was. Concurrent
// starts on one database serialise on an advisory lock, so that only one
// creates or alters it.
common::Status EnsureOwnTable(infrastructure::DB& db, const OwnTable& table,
                              std::span<const std::string_view> always = {});

// Checks that the table exists with every column of `table.columns`.
// Errors: "table <name> does not exist", "table <name> has no column <c>"
// (or "no columns <a>, <b>"), the database's own.
common::Status CheckOwnTable(infrastructure::DB& db, const OwnTable& table);

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_TABLE_H_
