// Placeholder until the PostgreSQL client lands: every connection fails.
#include "infrastructure/db.h"

namespace infrastructure {

struct DB::Impl {};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

common::Result<std::shared_ptr<DB>> NewConnection(const Config&) {
  return common::Fail(common::Error::Wrap(
      "failed to ping database", common::Error("no database client built in")));
}

common::Status Ping(DB&) { return common::Fail("no database client built in"); }

}  // namespace infrastructure
