#ifndef FITSWEEP_TESTING_POSTGRES_H_
#define FITSWEEP_TESTING_POSTGRES_H_

// The throwaway PostgreSQL servers that scripts/test-postgres starts, and
// databases of a test's own on them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"
#include "infrastructure/pg.h"

namespace fitsweep_testing {

// Where a test server listens.
struct Server {
  std::string host;  // loopback TCP address
  std::string port;
  std::string sockdir;  // directory of the server's local socket
  std::string user;     // superuser; needs no password over the socket
  std::string dir;      // the cluster's folder, for restart and stop
};

// The server the test command started, from FITSWEEP_TEST_PGHOST,
// FITSWEEP_TEST_PGPORT, FITSWEEP_TEST_PGSOCKDIR, FITSWEEP_TEST_PGUSER and
// FITSWEEP_PG_DIR. Fails, naming what is missing, when they are not set.
common::Result<Server> SharedServer();

// A cluster of the test's own, for server setups the shared one lacks and
// for faults that must not reach it; stopped and removed when the object
// goes.
class OwnCluster {
 public:
  // Starts one with `options` of scripts/test-postgres start (--ssl,
  // --hostssl-only, --scram).
  static common::Result<std::unique_ptr<OwnCluster>> Start(const std::vector<std::string>& options);
  ~OwnCluster();

  const Server& server() const { return server_; }

  // Restarts the server (fast shutdown): every open session is ended.
  common::Status Restart();

  // Stops the server (fast shutdown), keeping the cluster, and starts it
  // again on the same port: for a test that acts while it is down.
  common::Status Shutdown();
  common::Status Startup();

 private:
  explicit OwnCluster(Server server) : server_(std::move(server)) {}
  // Runs scripts/test-postgres `verb` on this cluster.
  common::Status RunVerb(const std::string& verb);
  Server server_;
};

// A superuser session over the server's socket, for setting up tests and
// looking at what a run left. A statement that finds the session ended by a
// server restart runs once more on a new session.
class Admin {
 public:
  static common::Result<std::unique_ptr<Admin>> Connect(const Server& server,
                                                        const std::string& dbname = "postgres");

  // Runs `sql`, which may hold several statements.
  common::Status Exec(const std::string& sql);

  // The first column of every row of `sql`, NULL as nullopt.
  common::Result<std::vector<std::optional<std::string>>> Column(const std::string& sql);

  // `text` as an SQL string literal.
  std::string Literal(const std::string& text);

 private:
  explicit Admin(infrastructure::PgConn conn) : conn_(std::move(conn)) {}
  // Runs `sql` and fails unless the server reports success.
  common::Result<infrastructure::PgResult> Run(const std::string& sql);
  infrastructure::PgConn conn_;
};

// A database of the test's own with the pipeline's tables `jobs` and
// `job_descriptions` (schema/pipeline.sql); dropped when the object goes,
// which must be before its server stops.
class TestDatabase {
 public:
  // On the shared server.
  static common::Result<std::unique_ptr<TestDatabase>> Create();
  static common::Result<std::unique_ptr<TestDatabase>> Create(const Server& server);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }

  // Settings that reach this database over TCP without TLS.
  infrastructure::Config TcpConfig() const;

  // The same settings as the command's DB_* variables.
  std::map<std::string, std::string> Env() const;

  // The superuser session inside this database.
  Admin& admin() { return *admin_; }

  // Adds a posting titled `title` with `status` and, unless `description`
  // is null, its description row; `criteria` is an SQL expression. Returns
  // the posting's id.
  common::Result<long> AddJob(const std::string& title, const char* description,
                              const std::string& criteria = "NULL", long status = 0);

  // The status of every posting, by id.
  common::Result<std::map<long, long>> Statuses();

 private:
  TestDatabase(Server server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  Server server_;
  std::string name_;
  std::unique_ptr<Admin> admin_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_POSTGRES_H_
