#include "internal/repo/table.h"

#include <set>
#include <string>
#include <vector>

#include "infrastructure/pg.h"

namespace repo {
namespace {

// Serialises the creation of the tables between runs that start together.
// The one-key (bigint) form of the advisory lock never meets the two-key
// form of the postings' claims.
constexpr std::string_view kCreationLock = "SELECT pg_advisory_xact_lock(1718843248)";

constexpr std::string_view kTableExists = "SELECT to_regclass($1) IS NOT NULL";
constexpr std::string_view kTableColumns =
    "SELECT attname FROM pg_attribute"
    " WHERE attrelid = to_regclass($1) AND attnum > 0 AND NOT attisdropped";

// The names of the columns that kTableColumns found.
std::set<std::string, std::less<>> columnNames(PGresult* columns) {
  std::set<std::string, std::less<>> present;
  for (int i = 0; i < PQntuples(columns); ++i) present.insert(PQgetvalue(columns, i, 0));
  return present;
}

bool isAdded(const OwnTable& table, std::string_view column) {
  for (const auto& added : table.added) {
    if (added.first == column) return true;
  }
  return false;
}

// Fails naming the columns of `table.columns` that are not `present`; with
// `withAdded` false the columns of `table.added` are not looked for.
common::Status checkColumns(const OwnTable& table,
                            const std::set<std::string, std::less<>>& present, bool withAdded) {
  std::string missing;
  int count = 0;
  for (std::string_view column : table.columns) {
    if (present.contains(column) || (!withAdded && isAdded(table, column))) continue;
    missing.append(missing.empty() ? "" : ", ").append(column);
    ++count;
  }
  if (count == 0) return {};
  return common::Fail("table " + std::string(table.name) + " has no column" +
                      (count > 1 ? "s " : " ") + missing);
}

}  // namespace

common::Status EnsureOwnTable(infrastructure::DB& db, const OwnTable& table,
                              std::span<const std::string_view> always) {
  const std::vector<std::string> name = {std::string(table.name)};
  common::Status created = db.InTransaction([&](infrastructure::Tx& tx) -> common::Status {
    if (auto lock = tx.Exec(kCreationLock, {}); !lock) return common::Fail(lock.error());
    auto exists = tx.Exec(kTableExists, name);
    if (!exists) return common::Fail(exists.error());
    std::vector<std::string> statements;
    if (std::string_view(PQgetvalue(exists->get(), 0, 0)) != "t") {
      statements.assign(table.creation.begin(), table.creation.end());
    } else {
      auto columns = tx.Exec(kTableColumns, name);
      if (!columns) return common::Fail(columns.error());
      const auto present = columnNames(columns->get());
      // A table under this name that lacks what every version of it had is
      // someone else's: it is refused before anything alters it.
      if (auto s = checkColumns(table, present, /*withAdded=*/false); !s) return s;
      // ALTER TABLE locks the table against readers: only when a column is
      // missing.
      for (const auto& [column, type] : table.added) {
        if (present.contains(column)) continue;
        statements.push_back("ALTER TABLE " + std::string(table.name) +
                             " ADD COLUMN IF NOT EXISTS " + std::string(column) + " " +
                             std::string(type));
      }
    }
    statements.insert(statements.end(), always.begin(), always.end());
    for (const std::string& statement : statements) {
      if (auto r = tx.Exec(statement, {}); !r) return common::Fail(r.error());
    }
    return {};
  });
  if (!created) return created;
  return CheckOwnTable(db, table);
}

common::Status CheckOwnTable(infrastructure::DB& db, const OwnTable& table) {
  const std::vector<std::string> name = {std::string(table.name)};
  const std::string what = "table " + std::string(table.name);
  auto exists = db.Exec(kTableExists, name);
  if (!exists) return common::Fail(exists.error());
  if (std::string_view(PQgetvalue(exists->get(), 0, 0)) != "t") {
    return common::Fail(common::ErrorCode::kNotFound, what + " does not exist");
  }
  auto columns = db.Exec(kTableColumns, name);
  if (!columns) return common::Fail(columns.error());
  return checkColumns(table, columnNames(columns->get()), /*withAdded=*/true);
}

}  // namespace repo
