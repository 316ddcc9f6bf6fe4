#ifndef FITSWEEP_INTERNAL_REPO_REPO_TESTING_H_
#define FITSWEEP_INTERNAL_REPO_REPO_TESTING_H_

// The fixture of the repository tests: a database of the test's own on the
// shared test server, and the handle to it.

#include <gtest/gtest.h>

#include <memory>

#include "infrastructure/db.h"
#include "infrastructure/pgtest.h"

namespace repo {

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = infrastructure::pgtest::SharedServer();
    ASSERT_TRUE(server) << server.error().message();
    auto testdb = infrastructure::pgtest::TestDatabase::Create(*server);
    ASSERT_TRUE(testdb) << testdb.error().message();
    testdb_ = std::move(*testdb);
    Reconnect();
  }

  // A new handle, which sees database settings made since the last one.
  void Reconnect() {
    auto db = infrastructure::NewConnection(testdb_->TcpConfig());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }

  // Runs setup SQL as the superuser; fails the test on an error.
  void Sql(const std::string& sql) {
    auto s = testdb_->admin().Exec(sql);
    ASSERT_TRUE(s) << s.error().message();
  }

  std::unique_ptr<infrastructure::pgtest::TestDatabase> testdb_;
  std::shared_ptr<infrastructure::DB> db_;
};

}  // namespace repo

#endif  // FITSWEEP_INTERNAL_REPO_REPO_TESTING_H_
