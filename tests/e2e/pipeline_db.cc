/*
 * Gives a test object its own PostgreSQL database with two tables, plus helpers that run SQL, add
 * rows and read them back. The object holds two sessions: one on the server's `postgres` database,
 * which creates and drops the test database, and one on the test database for the tests' own
 * statements. Every statement goes through ExecReconnecting. A failed statement is recorded as a
 * test failure and control goes on, while a missing setting or a failed connection ends the
 * process.
 */
#include "tests/e2e/pipeline_db.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace e2e {
namespace {

// An empty value counts as unset. ADD_FAILURE only records the failure and goes on, so the abort
// is what keeps the constructor from connecting with no setting.
std::string MustEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test, "
                  << "which starts the throwaway PostgreSQL server";
    std::abort();
  }
  return v;
}

PGconn* Connect(const std::string& host, const std::string& port, const std::string& user,
                const std::string& db) {
  // libpq pairs the two arrays by index and stops at the null keyword, so they must stay equally
  // long and in the same order.
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << "connect to " << db << ": " << PQerrorMessage(c);
    std::abort();
  }
  return c;
}

// Runs `sql`; when the session was ended by a server restart, runs it once
// more on a new session.
PGresult* ExecReconnecting(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  // An SQL error leaves the session's status good, so only a lost session leads to the second run.
  // The caller owns the returned result and must clear it.
  if (PQstatus(c) == CONNECTION_BAD) {
    PQclear(r);
    PQreset(c);
    r = PQexec(c, sql.c_str());
  }
  return r;
}

void MustExec(PGconn* c, const std::string& sql) {
  PGresult* r = ExecReconnecting(c, sql);
  const auto status = PQresultStatus(r);
  // The second status is for statements that return rows, so a SELECT passes here too and its rows
  // are dropped.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  }
  PQclear(r);
}

// Sent as one PQexec string, so both statements share an implicit transaction: either both tables
// exist or neither does.
constexpr char kSchema[] = R"(
  CREATE TABLE jobs (
    id bigserial PRIMARY KEY,
    title text,
    company text,
    company_link text,
    location text,
    job_link text,
    job_timestamp timestamptz,
    provider bigint NOT NULL DEFAULT 0,
    status bigint NOT NULL DEFAULT 0
  );
  CREATE TABLE job_descriptions (
    id bigserial PRIMARY KEY,
    job_id bigint NOT NULL,
    description text,
    job_criteria jsonb
  );
)";

}  // namespace

PipelineDB::PipelineDB()
    : PipelineDB(MustEnv("FITSWEEP_TEST_PGHOST"), MustEnv("FITSWEEP_TEST_PGPORT"),
                 MustEnv("FITSWEEP_TEST_PGUSER")) {}

PipelineDB::PipelineDB(const std::string& host, const std::string& port, const std::string& user)
    : host_(host), port_(port), user_(user) {
  // The process id keeps parallel test processes apart and the counter keeps objects in one
  // process apart: process 4711 makes e2e_4711_0, then e2e_4711_1. Such names need no quoting in
  // SQL.
  static std::atomic<int> counter{0};
  name_ = "e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  admin_ = Connect(host_, port_, user_, "postgres");
  MustExec(admin_, "CREATE DATABASE " + name_);
  conn_ = Connect(host_, port_, user_, name_);
  MustExec(conn_, kSchema);
}

PipelineDB::~PipelineDB() {
  // PostgreSQL refuses to drop the database a session is connected to, so the drop runs on the
  // admin session. FORCE ends other sessions still open on it.
  PQfinish(conn_);
  MustExec(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  PQfinish(admin_);
}

void PipelineDB::Exec(const std::string& sql) { MustExec(conn_, sql); }

std::vector<std::optional<std::string>> PipelineDB::Column(const std::string& sql) {
  PGresult* r = ExecReconnecting(conn_, sql);
  std::vector<std::optional<std::string>> values;
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      // PQgetvalue returns an empty string for NULL, so without this test NULL and '' would look
      // the same.
      if (PQgetisnull(r, i, 0)) {
        values.emplace_back();
      } else {
        values.emplace_back(PQgetvalue(r, i, 0));
      }
    }
  }
  PQclear(r);
  return values;
}

// `title` and `description` are pasted between single quotes and so must not contain one.
// `criteria` is pasted bare, so a JSON value must bring its own quotes.
long PipelineDB::AddJob(const std::string& title, const char* description,
                        const std::string& criteria, long status) {
  Exec(
      "INSERT INTO jobs (title, company, company_link, location, job_link, "
      "job_timestamp, status) VALUES ('" +
      title +
      "', 'Acme', 'https://acme.example', "
      "'Remote', 'https://jobs.example/" +
      title + "', now(), " + std::to_string(status) + ")");
  const long id = std::stol(*Column("SELECT max(id) FROM jobs")[0]);
  if (description != nullptr) {
    Exec("INSERT INTO job_descriptions (job_id, description, job_criteria) VALUES (" +
         std::to_string(id) + ", '" + description + "', " + criteria + ")");
  }
  return id;
}

std::map<long, long> PipelineDB::Statuses() {
  std::map<long, long> statuses;
  // Column returns one column only, so both values travel as one text: "7 1" splits at the blank
  // into id 7 and status 1. Neither column can be NULL, so each row has a value.
  for (const auto& row : Column("SELECT id || ' ' || status FROM jobs")) {
    const auto space = row->find(' ');
    statuses[std::stol(row->substr(0, space))] = std::stol(row->substr(space + 1));
  }
  return statuses;
}

std::map<std::string, std::string> PipelineDB::Env() const {
  return {{"DB_HOST", host_},
          {"DB_PORT", port_},
          {"DB_USER", user_},
          {"DB_NAME", name_},
          {"DB_SSLMODE", "disable"}};
}

}  // namespace e2e
