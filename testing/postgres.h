#ifndef FITSWEEP_INFRASTRUCTURE_PGTEST_H_
#define FITSWEEP_INFRASTRUCTURE_PGTEST_H_

// Test support: the throwaway PostgreSQL servers that scripts/test-postgres
// starts, and databases of a test's own on them. Test-only code.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"
#include "infrastructure/pg.h"

namespace infrastructure::pgtest {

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

// A cluster of the test's own, for server setups the shared one lacks;
// stopped and removed when the object goes.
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

// A superuser session over the server's socket, for setting up tests.
class Admin {
 public:
  static common::Result<std::unique_ptr<Admin>> Connect(const Server& server,
                                                        const std::string& dbname = "postgres");

  // Runs `sql`, which may hold several statements.
  common::Status Exec(const std::string& sql);

  // `text` as an SQL string literal.
  std::string Literal(const std::string& text);

 private:
  explicit Admin(PgConn conn) : conn_(std::move(conn)) {}
  PgConn conn_;
};

// A database of the test's own, with the tables `jobs` and
// `job_descriptions`; dropped when the object goes.
class TestDatabase {
 public:
  static common::Result<std::unique_ptr<TestDatabase>> Create(const Server& server);
  ~TestDatabase();

  const std::string& name() const { return name_; }

  // Settings that reach this database over TCP without TLS.
  Config TcpConfig() const;

  // The superuser session inside this database.
  Admin& admin() { return *admin_; }

 private:
  TestDatabase(Server server, std::string name)
      : server_(std::move(server)), name_(std::move(name)) {}
  Server server_;
  std::string name_;
  std::unique_ptr<Admin> admin_;
};

// A loopback TCP port on which nothing listens right now.
common::Result<std::string> UnusedPort();

}  // namespace infrastructure::pgtest

#endif  // FITSWEEP_INFRASTRUCTURE_PGTEST_H_
