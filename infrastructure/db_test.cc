#include "infrastructure/db.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/quote.h"
#include "infrastructure/pg.h"
#include "testing/env.h"
#include "testing/ports.h"
#include "testing/postgres.h"

namespace infrastructure {
namespace {

using fitsweep_testing::OwnCluster;
using fitsweep_testing::ScopedEnv;
using fitsweep_testing::Server;
using fitsweep_testing::TestDatabase;

// The first value of a one-row result.
std::string QueryOne(DB& db, const std::string& sql) {
  auto result = db.Exec(sql, {});
  if (!result) return "error: " + result.error().message();
  if (PQntuples(result->get()) != 1) return "error: not one row";
  return PQgetvalue(result->get(), 0, 0);
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fitsweep_testing::SharedServer();
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    auto db = TestDatabase::Create(server_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  Server server_;
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(DBTest, ConnectsWithTheStartupSettingsAndPingsWithTheEmptyStatement) {
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(QueryOne(**db,
                     "SELECT current_setting('client_encoding') || '|' ||"
                     " current_setting('DateStyle') || '|' ||"
                     " current_setting('extra_float_digits')"),
            "UTF8|ISO, MDY|2");

  ASSERT_TRUE((*db)->Ping());
  // One connection serves the handle, and the ping's statement was ";".
  auto check = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(check);
  EXPECT_EQ(QueryOne(**check,
                     "SELECT count(*) || '|' || max(query) FROM pg_stat_activity"
                     " WHERE datname = current_database()"
                     " AND pid <> pg_backend_pid()"
                     " AND client_addr IS NOT NULL"),
            "1|;");
}

// A claim's check must see what another session committed before it let
// go, so statements never run on an older snapshot, whatever isolation the
// database or the role asks for by default.
TEST_F(DBTest, StatementsRunAtReadCommittedWhateverTheDefault) {
  // The role's setting only in this test's database: other tests share the
  // server.
  const std::string database = "\"" + db_->name() + "\"";
  for (const std::string& target : {"DATABASE " + database, "ROLE postgres IN DATABASE " + database}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(db_->admin().Exec("ALTER " + target +
                                  " SET default_transaction_isolation = 'serializable'"));
    auto db = NewConnection(db_->TcpConfig());
    ASSERT_TRUE(db) << db.error().message();
    const std::string kIsolation = "SELECT current_setting('transaction_isolation')";
    EXPECT_EQ(QueryOne(**db, kIsolation), "read committed");
    auto session = (*db)->CurrentSession();
    ASSERT_TRUE(session) << session.error().message();
    auto all = session->ExecAll({{kIsolation, {}}});
    ASSERT_TRUE(all && (*all)[0]);
    EXPECT_EQ(std::string(PQgetvalue((*all)[0]->get(), 0, 0)), "read committed");
    std::string inside;
    ASSERT_TRUE((*db)->InTransaction([&](Tx& tx) -> common::Status {
      auto r = tx.Exec(kIsolation, {});
      if (r) inside = PQgetvalue(r->get(), 0, 0);
      return {};
    }));
    EXPECT_EQ(inside, "read committed");
    ASSERT_TRUE(db_->admin().Exec("ALTER " + target + " RESET default_transaction_isolation"));
  }
}

TEST_F(DBTest, SSLModeOutsideTheFourValuesFailsThePingNamingIt) {
  for (const std::string mode : {"prefer", "allow", "bogus", "", "DISABLE"}) {
    SCOPED_TRACE(mode);
    Config config = db_->TcpConfig();
    config.SSLMode = mode;
    config.Password = "secret pw";
    auto db = NewConnection(config);
    ASSERT_FALSE(db);
    const std::string& text = db.error().message();
    EXPECT_TRUE(text.starts_with("failed to ping database: ")) << text;
    EXPECT_NE(text.find(common::Quote(mode)), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(DBTest, RequireFailsAgainstAServerWithoutTLS) {
  Config config = db_->TcpConfig();
  config.SSLMode = "require";
  auto db = NewConnection(config);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed to ping database: "));
}

TEST_F(DBTest, SocketDirectoryHostConnectsWhateverSSLModeHolds) {
  for (const std::string mode :
       {"disable", "require", "verify-ca", "verify-full", "prefer", "bogus"}) {
    SCOPED_TRACE(mode);
    Config config = db_->TcpConfig();
    config.Host = server_.sockdir;
    config.SSLMode = mode;
    auto db = NewConnection(config);
    ASSERT_TRUE(db) << db.error().message();
    // Over the socket the server sees no client address.
    EXPECT_EQ(QueryOne(**db, "SELECT coalesce(inet_client_addr()::text, 'none')"), "none");
  }
}

TEST_F(DBTest, UnreachableServerFailsThePingKeepingTheClientError) {
  auto port = fitsweep_testing::UnusedPort();
  ASSERT_TRUE(port) << port.error().message();
  Config config = db_->TcpConfig();
  config.Port = std::to_string(*port);
  auto db = NewConnection(config);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed to ping database: "));
  EXPECT_NE(db.error().message().find("Connection refused"), std::string::npos)
      << db.error().message();
  EXPECT_EQ(db.error().code(), common::ErrorCode::kUnavailable);
}

// The kind of a failed statement comes from the server's SQLSTATE and is kept
// by every wrap above.
TEST_F(DBTest, StatementErrorsTakeTheirKindFromTheSQLState) {
  using common::ErrorCode;
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db) << db.error().message();
  const struct {
    const char* sql;
    const char* sqlstate;
    ErrorCode code;
  } cases[] = {
      {"SELECT 1 FROM no_such_table", "42P01", ErrorCode::kNotFound},
      {"SELECT no_such_column FROM pg_class", "42703", ErrorCode::kNotFound},
      {"SELEKT 1", "42601", ErrorCode::kInvalid},
      {"SELECT 1/0", "22012", ErrorCode::kInvalid},
      {"SELECT pg_sleep(5)", "57014", ErrorCode::kTimedOut},
      // The server ends the session; libpq reports the lost connection without
      // a SQLSTATE. It may pass.
      {"SELECT pg_terminate_backend(pg_backend_pid())", "", ErrorCode::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Only the sleep runs into the session's bound.
    const bool sleep = std::string_view(c.sql) == "SELECT pg_sleep(5)";
    ASSERT_TRUE((*db)->Exec(sleep ? "SET statement_timeout = 50" : "RESET statement_timeout", {}));
    auto r = (*db)->Exec(c.sql, {});
    ASSERT_FALSE(r);
    if (*c.sqlstate != '\0') {
      EXPECT_NE(r.error().message().find(std::string("(SQLSTATE ") + c.sqlstate + ")"),
                std::string::npos)
          << r.error().message();
    }
    EXPECT_EQ(r.error().code(), c.code) << common::ErrorCodeName(r.error().code());
  }
}

TEST_F(DBTest, ValuesReachTheClientUnchanged) {
  // A database name that reads like further settings is just a name.
  Config config = db_->TcpConfig();
  config.DBName = "x host=/nowhere port=1";
  auto db = NewConnection(config);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("database \"x host=/nowhere port=1\" does not exist"),
            std::string::npos)
      << db.error().message();

  // A NUL byte can't be handed to the client: opening fails.
  config = db_->TcpConfig();
  config.User = std::string("post\0gres", 9);
  db = NewConnection(config);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "failed to open database connection: the user setting holds a NUL "
            "byte");
}

TEST_F(DBTest, LibpqEnvironmentVariablesDontOverrideTheSettings) {
  ScopedEnv vars[] = {{"PGHOST", "/nowhere"},
                      {"PGPORT", "1"},
                      {"PGUSER", "nobody"},
                      {"PGDATABASE", "nodb"},
                      {"PGSSLMODE", "verify-full"},
                      {"PGHOSTADDR", "192.0.2.1"},
                      {"PGOPTIONS", "-c extra_float_digits=0"},
                      {"PGCLIENTENCODING", "LATIN1"},
                      {"PGCONNECT_TIMEOUT", "3"},
                      {"PGGSSENCMODE", "require"},
                      {"PGDATESTYLE", "SQL, DMY"}};
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(QueryOne(**db,
                     "SELECT current_database() || '|' ||"
                     " inet_server_addr() || '|' ||"
                     " current_setting('client_encoding') || '|' ||"
                     " current_setting('extra_float_digits') || '|' ||"
                     " current_setting('DateStyle') || '|' ||"
                     " '2024-05-06 07:08:09+00'::timestamptz::text"),
            db_->name() + "|127.0.0.1/32|UTF8|2|ISO, MDY|2024-05-06 07:08:09+00");
}

// A server that accepts the connection and never answers: connecting gives
// up after the limit instead of holding the pass for ever.
TEST(DBTimeLimitTest, ConnectingToAServerThatNeverAnswersEnds) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // the kernel completes the handshake
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config config{.Host = "127.0.0.1",
                .Port = std::to_string(ntohs(addr.sin_port)),
                .User = "postgres",
                .Password = "",
                .DBName = "postgres",
                .SSLMode = "disable"};
  config.connectTimeout = std::chrono::seconds(1);

  auto connecting = std::async(std::launch::async, [&] { return NewConnection(config); });
  const bool ended = connecting.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  close(listener);  // ends a connection that still waits, so the test ends
  EXPECT_TRUE(ended) << "still connecting after 15 s";
  auto db = connecting.get();
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed to ping database: "))
      << db.error().message();
}

TEST(DBTimeLimitTest, TheDefaultLimitIsTenSecondsUnlessLibpqHasOne) {
  EXPECT_EQ(Config{}.connectTimeout, std::chrono::seconds(10));
}

// With a statement limit, a wait for a row lock that another session holds
// and a statement that runs long both fail with the server's error; the
// handle serves the next statement.
TEST_F(DBTest, StatementLimitEndsLockWaitsAndLongStatements) {
  ASSERT_TRUE(
      db_->admin().Exec("CREATE TABLE t (id int PRIMARY KEY, v int);"
                        "INSERT INTO t VALUES (1, 0)"));
  auto holder = fitsweep_testing::Admin::Connect(server_, db_->name());
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->Exec("BEGIN; SELECT * FROM t WHERE id = 1 FOR UPDATE"));

  Config config = db_->TcpConfig();
  config.statementTimeout = std::chrono::seconds(1);
  auto db = NewConnection(config);
  ASSERT_TRUE(db) << db.error().message();
  // Both limits run out together on a lock wait; either may speak.
  const std::set<std::string> timedOut = {
      "ERROR: canceling statement due to lock timeout (SQLSTATE 55P03)",
      "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)"};
  for (const char* sql : {"UPDATE t SET v = 1 WHERE id = 1", "SELECT pg_sleep(5)"}) {
    SCOPED_TRACE(sql);
    auto result = (*db)->Exec(sql, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(timedOut.contains(result.error().message())) << result.error().message();
  }
  EXPECT_EQ(QueryOne(**db, "SELECT current_setting('lock_timeout')"), "1s");
  ASSERT_TRUE((*holder)->Exec("ROLLBACK"));
}

// A statement after the session was ended runs on a new connection; a
// statement of the ended session is never sent on it.
TEST_F(DBTest, StatementAfterTheSessionWasEndedRunsOnANewConnection) {
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db);
  auto session = (*db)->CurrentSession();
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(session->Alive());
  const std::string before = QueryOne(**db, "SELECT pg_backend_pid()");
  ASSERT_TRUE(db_->admin().Exec("SELECT pg_terminate_backend(" + before + ")"));
  // Wait until the session's server process is gone (and its socket closed).
  const pid_t backend = std::stoi(before);
  for (int i = 0; i < 500 && (kill(backend, 0) == 0 || errno == EPERM); ++i) {
    usleep(10'000);
  }
  const std::string after = QueryOne(**db, "SELECT pg_backend_pid()");
  EXPECT_FALSE(after.starts_with("error")) << after;
  EXPECT_NE(after, before);

  EXPECT_FALSE(session->Alive());
  auto late = session->Exec("SELECT pg_backend_pid()", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the database session has ended");
  EXPECT_EQ(late.error().code(), common::ErrorCode::kSessionEnded);
  auto lateAll = session->ExecAll({{"SELECT pg_backend_pid()", {}}});
  ASSERT_FALSE(lateAll);
  EXPECT_EQ(lateAll.error().message(), "the database session has ended");
  EXPECT_EQ(lateAll.error().code(), common::ErrorCode::kSessionEnded);
  bool ran = false;
  auto lateTx = session->InTransaction([&](Tx&) -> common::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(lateTx);
  EXPECT_EQ(lateTx.error().code(), common::ErrorCode::kSessionEnded);
  EXPECT_FALSE(ran);
  auto current = (*db)->CurrentSession();
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_TRUE(current->Alive());
  auto now = current->Exec("SELECT pg_backend_pid()", {});
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(PQgetvalue(now->get(), 0, 0), after);
  auto nowAll = current->ExecAll({{"SELECT pg_backend_pid()", {}}});
  ASSERT_TRUE(nowAll) << nowAll.error().message();
  ASSERT_TRUE((*nowAll)[0]);
  EXPECT_EQ(PQgetvalue((*nowAll)[0]->get(), 0, 0), after);
}

// Statements sent together answer in order on the session's connection.
// The first statement's error stops the rest; committed together, it undoes
// the writes before it, committed each, only its own. The session stays
// usable.
TEST_F(DBTest, StatementsSentTogetherAnswerInOrderAndCommitTogetherOrEach) {
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db);
  auto session = (*db)->CurrentSession();
  ASSERT_TRUE(session) << session.error().message();
  const std::string pid = QueryOne(**db, "SELECT pg_backend_pid()");
  // Right after a streamed read, as the pass's first claim comes after the
  // pending read.
  ASSERT_TRUE((*db)->ExecEachRow("SELECT 1 FROM generate_series(1, 3)", {},
                                 [](const PGresult*) -> common::Status { return {}; }));

  auto three = session->ExecAll({{"SELECT n FROM generate_series(1, 3) AS n", {}},
                                 {"SELECT pg_backend_pid()", {}},
                                 {"SELECT $1::int + 1", {"41"}}});
  ASSERT_TRUE(three) << three.error().message();
  ASSERT_EQ(three->size(), 3u);
  for (const auto& answer : *three) ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(PQntuples((*three)[0]->get()), 3);
  EXPECT_EQ(PQgetvalue((*three)[0]->get(), 2, 0), std::string("3"));
  EXPECT_EQ(PQgetvalue((*three)[1]->get(), 0, 0), pid);
  EXPECT_EQ(PQgetvalue((*three)[2]->get(), 0, 0), std::string("42"));

  ASSERT_TRUE(db_->admin().Exec("CREATE TABLE sent (n int)"));
  auto failed = session->ExecAll({{"INSERT INTO sent VALUES (1)", {}},
                                  {"SELECT 1 / $1::int", {"0"}},
                                  {"INSERT INTO sent VALUES (3)", {}}});
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_EQ(failed->size(), 3u);
  EXPECT_TRUE((*failed)[0]);
  ASSERT_FALSE((*failed)[1]);
  EXPECT_EQ((*failed)[1].error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  ASSERT_FALSE((*failed)[2]);
  EXPECT_EQ((*failed)[2].error().message(), "not run: an earlier statement failed");
  // The three formed one implicit transaction: the error undid the first.
  EXPECT_EQ(QueryOne(**db, "SELECT count(*) FROM sent"), "0");
  EXPECT_TRUE(session->Alive());
  EXPECT_EQ(QueryOne(**db, "SELECT pg_backend_pid()"), pid);

  // Committed each on its own, the error undoes only its own statement; and
  // each statement is a transaction of its own.
  auto each = session->ExecAll({{"INSERT INTO sent VALUES (1)", {}},
                                {"SELECT 1 / $1::int", {"0"}},
                                {"INSERT INTO sent VALUES (3)", {}}},
                               Commit::kEach);
  ASSERT_TRUE(each) << each.error().message();
  ASSERT_EQ(each->size(), 3u);
  EXPECT_TRUE((*each)[0]);
  ASSERT_FALSE((*each)[1]);
  EXPECT_EQ((*each)[1].error().message(), "ERROR: division by zero (SQLSTATE 22012)");
  ASSERT_FALSE((*each)[2]);
  EXPECT_EQ((*each)[2].error().message(), "not run: an earlier statement failed");
  EXPECT_EQ(QueryOne(**db, "SELECT string_agg(n::text, ' ' ORDER BY n) FROM sent"), "1");
  // A write refused only at its COMMIT (a deferred key) fails there.
  ASSERT_TRUE(db_->admin().Exec("CREATE TABLE once (n int UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  auto deferred =
      session->ExecAll({{"INSERT INTO once VALUES (1), (1)", {}}, {"SELECT 1", {}}}, Commit::kEach);
  ASSERT_TRUE(deferred) << deferred.error().message();
  ASSERT_FALSE((*deferred)[0]);
  EXPECT_TRUE((*deferred)[0].error().message().starts_with("ERROR: duplicate key value"))
      << (*deferred)[0].error().message();
  EXPECT_FALSE((*deferred)[1]);
  EXPECT_EQ(QueryOne(**db, "SELECT count(*) FROM once"), "0");
  for (Commit commit : {Commit::kTogether, Commit::kEach}) {
    auto ids =
        session->ExecAll({{"SELECT txid_current()", {}}, {"SELECT txid_current()", {}}}, commit);
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_TRUE((*ids)[0] && (*ids)[1]);
    EXPECT_EQ(std::string(PQgetvalue((*ids)[0]->get(), 0, 0)) ==
                  std::string(PQgetvalue((*ids)[1]->get(), 0, 0)),
              commit == Commit::kTogether);
  }
  EXPECT_TRUE(session->Alive());
}

// Either every statement of a transaction is kept or none, whichever way it
// fails: the function's own error, a failed statement, or COMMIT itself
// refusing (a deferred unique key). The handle serves the next call after
// each.
TEST_F(DBTest, TransactionKeepsEveryStatementOrNone) {
  ASSERT_TRUE(db_->admin().Exec(
      "CREATE TABLE t (v int PRIMARY KEY, w int UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db);
  auto insert = [](Tx& tx, int v, int w) -> common::Status {
    auto r = tx.Exec("INSERT INTO t VALUES ($1, $2)", {std::to_string(v), std::to_string(w)});
    if (!r) return common::Fail(r.error());
    return {};
  };

  struct Case {
    const char* name;
    std::function<common::Status(Tx&)> body;
    std::string error;  // empty: committed
  };
  const Case cases[] = {
      {"committed",
       [&](Tx& tx) -> common::Status {
         if (auto s = insert(tx, 1, 1); !s) return s;
         return insert(tx, 2, 2);
       },
       ""},
      {"the function fails",
       [&](Tx& tx) -> common::Status {
         if (auto s = insert(tx, 3, 3); !s) return s;
         return common::Fail("gave up");
       },
       "gave up"},
      {"a statement fails",
       [&](Tx& tx) -> common::Status {
         if (auto s = insert(tx, 4, 4); !s) return s;
         return insert(tx, 1, 5);
       },
       "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)"},
      {"a failed statement is ignored",
       [&](Tx& tx) -> common::Status {
         (void)insert(tx, 6, 6);
         (void)insert(tx, 1, 7);
         return {};
       },
       "the transaction was rolled back"},
      {"COMMIT refuses", [&](Tx& tx) { return insert(tx, 8, 1); },
       "ERROR: duplicate key value violates unique constraint \"t_w_key\" (SQLSTATE 23505)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Status s = (*db)->InTransaction(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    EXPECT_EQ(QueryOne(**db, "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,2");
  }
}

// The transaction holds the connection: a statement of another thread waits
// for its end instead of landing inside it and being rolled back with it.
TEST_F(DBTest, TransactionHoldsTheConnectionAgainstOtherThreads) {
  ASSERT_TRUE(db_->admin().Exec("CREATE TABLE t (v int)"));
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db);
  std::thread other;
  const common::Status s = (*db)->InTransaction([&](Tx& tx) -> common::Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (1)", {}); !r) return common::Fail(r.error());
    other = std::thread([&] { (void)(*db)->Exec("INSERT INTO t VALUES (2)", {}); });
    // Gives the other thread the time to send its statement if it could.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return common::Fail("rolled back");
  });
  other.join();
  EXPECT_FALSE(s);
  EXPECT_EQ(QueryOne(**db, "SELECT string_agg(v::text, ',') FROM t"), "2");
}

// A statement that comes again is prepared on its connection, so the
// server parses and plans it once; when its table is altered so that what it
// returns changes type, it still runs.
TEST_F(DBTest, RepeatedStatementsArePreparedAndOutliveTheirTableChanging) {
  ASSERT_TRUE(db_->admin().Exec("CREATE TABLE r (v int); INSERT INTO r VALUES (7)"));
  auto db = NewConnection(db_->TcpConfig());
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QueryOne(**db, "SELECT v FROM r"), "7");
  EXPECT_EQ(QueryOne(**db, "SELECT statement FROM pg_prepared_statements"), "SELECT v FROM r");

  ASSERT_TRUE(db_->admin().Exec("ALTER TABLE r ALTER COLUMN v TYPE text USING v || 'x'"));
  EXPECT_EQ(QueryOne(**db, "SELECT v FROM r"), "7x");
  EXPECT_EQ(QueryOne(**db, "SELECT v FROM r"), "7x");

  // Sent together, the statement fails once, then runs again.
  auto session = (*db)->CurrentSession();
  ASSERT_TRUE(session) << session.error().message();
  const auto value = [&]() -> std::string {
    auto answers = session->ExecAll({{"SELECT v FROM r", {}}});
    if (!answers) return "error: " + answers.error().message();
    if (!(*answers)[0]) return "error: " + (*answers)[0].error().message();
    return PQgetvalue((*answers)[0]->get(), 0, 0);
  };
  EXPECT_EQ(value(), "7x");
  ASSERT_TRUE(db_->admin().Exec("ALTER TABLE r ALTER COLUMN v TYPE int USING 8"));
  std::string after = value();
  if (after.starts_with("error")) after = value();
  EXPECT_EQ(after, "8");
  EXPECT_EQ(value(), "8");
}

// A handle of several connections gives each call the first free one: a
// second connection opens only while the first is busy, and a session's
// statements stay on its own connection whichever is free.
TEST_F(DBTest, PoolOpensAnotherConnectionOnlyWhileTheOthersAreBusy) {
  Config config = db_->TcpConfig();
  config.connections = 2;
  auto db = NewConnection(config);
  ASSERT_TRUE(db);
  const std::string first = QueryOne(**db, "SELECT pg_backend_pid()");
  EXPECT_EQ(QueryOne(**db, "SELECT pg_backend_pid()"), first);

  std::string second;
  common::Result<Session> session = common::Fail("not taken");
  ASSERT_TRUE((*db)->InTransaction([&](Tx&) -> common::Status {
    std::thread([&] {
      second = QueryOne(**db, "SELECT pg_backend_pid()");
      session = (*db)->CurrentSession();
    }).join();
    return {};
  }));
  EXPECT_NE(second, first);
  ASSERT_TRUE(session) << session.error().message();
  auto own = session->Exec("SELECT pg_backend_pid()", {});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(PQgetvalue(own->get(), 0, 0), second);
  EXPECT_EQ(QueryOne(**db, "SELECT pg_backend_pid()"), first);
}

TEST(DBServerRestartTest, StatementAfterARestartRunsOnANewConnection) {
  auto cluster = OwnCluster::Start({});
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto testdb = TestDatabase::Create((*cluster)->server());
  ASSERT_TRUE(testdb) << testdb.error().message();
  auto db = NewConnection((*testdb)->TcpConfig());
  ASSERT_TRUE(db) << db.error().message();
  const std::string before = QueryOne(**db, "SELECT pg_backend_pid()");

  ASSERT_TRUE((*cluster)->Restart());

  const std::string after = QueryOne(**db, "SELECT pg_backend_pid()");
  EXPECT_FALSE(after.starts_with("error")) << after;
  EXPECT_NE(after, before);
  EXPECT_TRUE((*db)->Ping());
  testdb->reset();  // drop the database before the cluster goes
}

TEST(DBTLSTest, HostSSLOnlyServerWithSelfSignedCertificate) {
  auto cluster = OwnCluster::Start({"--hostssl-only"});
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto testdb = TestDatabase::Create((*cluster)->server());
  ASSERT_TRUE(testdb) << testdb.error().message();

  struct Case {
    std::string sslmode;
    bool connects;
  };
  const Case cases[] = {
      {"require", true},     // TLS without checking the certificate
      {"disable", false},    // pg_hba.conf takes TCP log-ins only over TLS
      {"verify-ca", false},  // no trusted root certificate
      {"verify-full", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sslmode);
    Config config = (*testdb)->TcpConfig();
    config.SSLMode = c.sslmode;
    auto db = NewConnection(config);
    ASSERT_EQ(db.has_value(), c.connects) << (db ? "connected" : db.error().message());
    if (db) {
      EXPECT_EQ(QueryOne(**db,
                         "SELECT ssl FROM pg_stat_ssl"
                         " WHERE pid = pg_backend_pid()"),
                "t");
    } else {
      EXPECT_TRUE(db.error().message().starts_with("failed to ping database: "));
    }
  }

  // A root certificate that didn't sign the server's, where libpq looks by
  // default (PGSSLROOTCERT, ~/.postgresql/root.crt): "require" still only
  // encrypts, while verify-ca checks against it and fails.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("db-test-home-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / ".postgresql");
  const std::string rootCert = (home / ".postgresql" / "root.crt").string();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other-ca"
                         " -keyout " +
                         (home / "key.pem").string() + " -out " + rootCert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  for (const char* variable : {"HOME", "PGSSLROOTCERT"}) {
    SCOPED_TRACE(variable);
    const std::string value = variable == std::string("HOME") ? home.string() : rootCert;
    ScopedEnv env(variable, value.c_str());
    Config config = (*testdb)->TcpConfig();
    config.SSLMode = "require";
    auto db = NewConnection(config);
    EXPECT_TRUE(db) << db.error().message();
    config.SSLMode = "verify-ca";
    EXPECT_FALSE(NewConnection(config));
  }
  std::filesystem::remove_all(home);
  testdb->reset();
}

TEST(DBPasswordTest, ScramPasswordWithABlankAndAQuoteLogsIn) {
  auto cluster = OwnCluster::Start({"--scram"});
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto testdb = TestDatabase::Create((*cluster)->server());
  ASSERT_TRUE(testdb) << testdb.error().message();
  const std::string password = "pa ss'wo\\rd dbname=postgres";
  auto& admin = (*testdb)->admin();
  ASSERT_TRUE(admin.Exec("CREATE ROLE fitsweep_app LOGIN PASSWORD " + admin.Literal(password)));

  Config config = (*testdb)->TcpConfig();
  config.User = "fitsweep_app";
  config.Password = password;
  auto db = NewConnection(config);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(QueryOne(**db, "SELECT current_user || '|' || current_database()"),
            "fitsweep_app|" + (*testdb)->name());

  for (const std::string& wrong : {std::string("pa"), password + "x", std::string()}) {
    SCOPED_TRACE(wrong);
    config.Password = wrong;
    auto failed = NewConnection(config);
    ASSERT_FALSE(failed);
    const std::string& text = failed.error().message();
    EXPECT_TRUE(text.starts_with("failed to ping database: ")) << text;
    EXPECT_EQ(text.find("ss'wo"), std::string::npos) << text;
  }
  testdb->reset();
}

}  // namespace
}  // namespace infrastructure
