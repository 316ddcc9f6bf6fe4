#ifndef FITSWEEP_TESTS_E2E_PIPELINE_DB_H_
#define FITSWEEP_TESTS_E2E_PIPELINE_DB_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace e2e {

// A fresh database with the pipeline's two tables on a throwaway test
// server, dropped again when the object goes. Its sessions reconnect once
// when a statement finds the server restarted.
class PipelineDB {
 public:
  // On the shared test server (FITSWEEP_TEST_PGHOST, FITSWEEP_TEST_PGPORT,
  // FITSWEEP_TEST_PGUSER).
  PipelineDB();
  // On the server at `host`:`port`, as `user`, who needs no password.
  PipelineDB(const std::string& host, const std::string& port, const std::string& user);
  ~PipelineDB();
  PipelineDB(const PipelineDB&) = delete;
  PipelineDB& operator=(const PipelineDB&) = delete;

  // Runs SQL (no parameters, test data only); aborts the test on failure.
  void Exec(const std::string& sql);

  // The first column of every row of `sql`, NULL as nullopt.
  std::vector<std::optional<std::string>> Column(const std::string& sql);

  // Adds a posting with `status` and, unless `description` is null, its
  // description row; `criteria` is an SQL expression. Returns its id.
  long AddJob(const std::string& title, const char* description,
              const std::string& criteria = "NULL", long status = 0);

  // status by id, for every row of `jobs`.
  std::map<long, long> Statuses();

  // The DB_* variables that point the command at this database.
  std::map<std::string, std::string> Env() const;

  const std::string& name() const { return name_; }

 private:
  std::string host_, port_, user_, name_;
  pg_conn* admin_ = nullptr;
  pg_conn* conn_ = nullptr;
};

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_PIPELINE_DB_H_
