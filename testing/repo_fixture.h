#ifndef FITSWEEP_TESTING_REPO_FIXTURE_H_
#define FITSWEEP_TESTING_REPO_FIXTURE_H_

// The fixture of the repository tests: a database of the test's own on the
// shared test server, and the handle to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infrastructure/db.h"
#include "testing/postgres.h"

namespace fitsweep_testing {

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto testdb = TestDatabase::Create();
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

  std::unique_ptr<TestDatabase> testdb_;
  std::shared_ptr<infrastructure::DB> db_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_REPO_FIXTURE_H_
