/*
 * Starts and controls PostgreSQL clusters by running a shell script, and creates databases on them
 * through libpq. A Server value, built from the environment or from the script's output, says
 * where to connect, and ServerFrom checks it in both cases. Admin sends its SQL through Run, which
 * holds the reconnect logic. TestDatabase uses a short-lived Admin session to create and to drop
 * its database, and keeps another one inside it for the schema and the rows.
 */
#include "testing/postgres.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "common/file.h"
#include "testing/process.h"

namespace fitsweep_testing {
namespace {

using infrastructure::PgConn;
using infrastructure::PgResult;

// Reads the "export NAME=value ..." line of scripts/test-postgres start.
std::map<std::string, std::string> ParseExports(const std::string& line) {
  std::map<std::string, std::string> vars;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    // Words without '=', such as "export", are skipped. The split is at the first '=', so A=b=c
    // gives A the value b=c. A value cannot contain blanks, since words end there.
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) vars[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return vars;
}

constexpr const char* kServerVars[] = {"FITSWEEP_TEST_PGHOST", "FITSWEEP_TEST_PGPORT",
                                       "FITSWEEP_TEST_PGSOCKDIR", "FITSWEEP_TEST_PGUSER",
                                       "FITSWEEP_PG_DIR"};

common::Result<Server> ServerFrom(const std::map<std::string, std::string>& vars) {
  // Gathers all absent or empty names, so that one error lists them together. Once this check has
  // passed, the at() calls below cannot throw.
  std::string missing;
  for (const char* name : kServerVars) {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) missing += std::string(" ") + name;
  }
  if (!missing.empty()) {
    return common::Fail("no test PostgreSQL server: missing" + missing +
                        " (run the tests through scripts/test, or eval \"$(scripts/test-postgres"
                        " start)\" first)");
  }
  return Server{.host = vars.at("FITSWEEP_TEST_PGHOST"),
                .port = vars.at("FITSWEEP_TEST_PGPORT"),
                .sockdir = vars.at("FITSWEEP_TEST_PGSOCKDIR"),
                .user = vars.at("FITSWEEP_TEST_PGUSER"),
                .dir = vars.at("FITSWEEP_PG_DIR")};
}

std::string ScriptWithDir(const Server& server, const std::string& verb) {
  // The script learns from FITSWEEP_PG_DIR which cluster to act on. verb goes in unquoted, so it
  // must be a plain word.
  return "FITSWEEP_PG_DIR=" + ShellQuote(server.dir) + " " +
         ShellQuote(FITSWEEP_TEST_POSTGRES_SCRIPT) + " " + verb;
}

}  // namespace

common::Result<Server> SharedServer() {
  std::map<std::string, std::string> vars;
  for (const char* name : kServerVars) {
    if (const char* value = std::getenv(name)) vars[name] = value;
  }
  return ServerFrom(vars);
}

common::Result<std::unique_ptr<OwnCluster>> OwnCluster::Start(
    const std::vector<std::string>& options) {
  std::string command = ShellQuote(FITSWEEP_TEST_POSTGRES_SCRIPT) + " start";
  for (const std::string& option : options) command += " " + ShellQuote(option);
  auto out = RunShell(command);
  if (!out) return common::Fail(out.error());
  auto server = ServerFrom(ParseExports(*out));
  if (!server) return common::Fail(server.error());
  // The constructor is private, so make_unique cannot be used. From here on the object's
  // destructor stops the cluster.
  return std::unique_ptr<OwnCluster>(new OwnCluster(std::move(*server)));
}

// A destructor has no way to return an error, so the result of the stop is dropped.
OwnCluster::~OwnCluster() { (void)RunShell(ScriptWithDir(server_, "stop")); }

common::Status OwnCluster::Restart() { return RunVerb("restart"); }
common::Status OwnCluster::Shutdown() { return RunVerb("shutdown"); }
common::Status OwnCluster::Startup() { return RunVerb("startup"); }

common::Status OwnCluster::RunVerb(const std::string& verb) {
  auto out = RunShell(ScriptWithDir(server_, verb));
  if (!out) return common::Fail(out.error());
  return {};
}

common::Result<std::unique_ptr<Admin>> Admin::Connect(const Server& server,
                                                      const std::string& dbname) {
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  // libpq takes a host that begins with a slash as the directory of a Unix socket, so the session
  // goes over the local socket and not over TCP. The port is still needed, as it is part of the
  // socket's file name.
  const char* values[] = {server.sockdir.c_str(), server.port.c_str(), server.user.c_str(),
                          dbname.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return common::Fail(std::string("admin connection: ") + PQerrorMessage(conn.get()));
  }
  return std::unique_ptr<Admin>(new Admin(std::move(conn)));
}

common::Result<PgResult> Admin::Run(const std::string& sql) {
  PgResult result(PQexec(conn_.get(), sql.c_str()));
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    // The server restarted since the last statement: once more, on a new
    // session.
    PQreset(conn_.get());
    // The new session has none of the old one's SET values or temporary tables, and sql is sent
    // again from its first statement. There is no third try.
    result.reset(PQexec(conn_.get(), sql.c_str()));
  }
  // If the reconnect failed too, the result is null, which PQresultStatus reports as
  // PGRES_FATAL_ERROR, so that case also ends in the error below.
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return common::Fail(sql + ": " + PQerrorMessage(conn_.get()));
  }
  return result;
}

common::Status Admin::Exec(const std::string& sql) {
  auto result = Run(sql);
  if (!result) return common::Fail(result.error());
  return {};
}

common::Result<std::vector<std::optional<std::string>>> Admin::Column(const std::string& sql) {
  auto result = Run(sql);
  if (!result) return common::Fail(result.error());
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < PQntuples(result->get()); ++i) {
    // PQgetvalue returns an empty string for NULL, so NULL has to be told apart first. A query
    // without rows gives an empty vector.
    if (PQgetisnull(result->get(), i, 0)) {
      values.emplace_back();
    } else {
      values.emplace_back(PQgetvalue(result->get(), i, 0));
    }
  }
  return values;
}

std::string Admin::Literal(const std::string& text) {
  // The text comes back with its surrounding quotes, so callers splice it into a statement as it
  // is. libpq allocates it, hence PQfreemem.
  char* quoted = PQescapeLiteral(conn_.get(), text.data(), text.size());
  std::string literal(quoted);
  PQfreemem(quoted);
  return literal;
}

common::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  auto server = SharedServer();
  if (!server) return common::Fail(server.error());
  return Create(*server);
}

common::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const Server& server) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart and the atomic counter the threads and
  // calls within one: the second database of process 1234 is fitsweep_test_1234_1. Such a name
  // needs no quoting in SQL.
  const std::string name =
      "fitsweep_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Read before anything is created, so a failure here leaves no database behind.
  auto schema = common::ReadFile(FITSWEEP_SCHEMA_SQL);
  if (!schema) return common::Fail(schema.error());
  auto postgres = Admin::Connect(server);
  if (!postgres) return common::Fail(postgres.error());
  if (auto s = (*postgres)->Exec("CREATE DATABASE " + name); !s) {
    return common::Fail(s.error());
  }
  // Built as soon as the database exists, so that each failure below drops it again through the
  // destructor.
  std::unique_ptr<TestDatabase> db(new TestDatabase(server, name));
  auto admin = Admin::Connect(server, name);
  if (!admin) return common::Fail(admin.error());
  db->admin_ = std::move(*admin);
  if (auto s = db->admin_->Exec(*schema); !s) return common::Fail(s.error());
  return db;
}

TestDatabase::~TestDatabase() {
  // Our own session is closed first. The drop then runs from the postgres database, because a
  // session cannot drop the one it is connected to; FORCE ends sessions that others still hold.
  admin_.reset();
  if (auto postgres = Admin::Connect(server_)) {
    (void)(*postgres)->Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
}

infrastructure::Config TestDatabase::TcpConfig() const {
  return infrastructure::Config{.Host = server_.host,
                                .Port = server_.port,
                                .User = server_.user,
                                .Password = "",
                                .DBName = name_,
                                .SSLMode = "disable"};
}

std::map<std::string, std::string> TestDatabase::Env() const {
  const infrastructure::Config config = TcpConfig();
  return {{"DB_HOST", config.Host},
          {"DB_PORT", config.Port},
          {"DB_USER", config.User},
          {"DB_NAME", config.DBName},
          {"DB_SSLMODE", config.SSLMode}};
}

common::Result<long> TestDatabase::AddJob(const std::string& title, const char* description,
                                          const std::string& criteria, long status) {
  // Title and description are quoted by Literal, but criteria is spliced in raw, so its default
  // NULL becomes an SQL NULL. The title is also part of job_link, so postings with different
  // titles get different links.
  auto ids = admin_->Column(
      "INSERT INTO jobs (title, company, company_link, location, job_link, job_timestamp, "
      "status) VALUES (" +
      admin_->Literal(title) + ", 'Acme', 'https://acme.example', 'Remote', " +
      admin_->Literal("https://jobs.example/" + title) + ", now(), " + std::to_string(status) +
      ") RETURNING id");
  if (!ids) return common::Fail(ids.error());
  // RETURNING gives one row for the one inserted, which is why at(0) is there. The description row
  // needs this id, so it comes second, as a separate statement.
  const long id = std::stol(*ids->at(0));
  if (description != nullptr) {
    if (auto s = admin_->Exec("INSERT INTO job_descriptions (job_id, description, job_criteria) "
                              "VALUES (" +
                              std::to_string(id) + ", " + admin_->Literal(description) + ", " +
                              criteria + ")");
        !s) {
      return common::Fail(s.error());
    }
  }
  return id;
}

common::Result<std::map<long, long>> TestDatabase::Statuses() {
  // Column returns only the first column, so both numbers travel in one string: "7 2" is split at
  // the blank into statuses[7] = 2.
  auto rows = admin_->Column("SELECT id || ' ' || status FROM jobs");
  if (!rows) return common::Fail(rows.error());
  std::map<long, long> statuses;
  for (const auto& row : *rows) {
    const auto space = row->find(' ');
    statuses[std::stol(row->substr(0, space))] = std::stol(row->substr(space + 1));
  }
  return statuses;
}

}  // namespace fitsweep_testing
