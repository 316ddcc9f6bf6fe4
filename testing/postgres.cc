#include "infrastructure/pgtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>

namespace infrastructure::pgtest {
namespace {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs `command` through the shell and returns its standard output; its
// standard error goes to the test's. The shell inherits no other file
// descriptor of the test: a server it starts must not hold a test's sockets
// open after the test closed them.
common::Result<std::string> Run(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return common::Fail("cannot run " + command);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return common::Fail("cannot run " + command);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return common::Fail(command + " failed with status " + std::to_string(WEXITSTATUS(status)));
  }
  return out;
}

// Reads the "export NAME=value ..." line of scripts/test-postgres start.
std::map<std::string, std::string> ParseExports(const std::string& line) {
  std::map<std::string, std::string> vars;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) vars[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return vars;
}

constexpr const char* kServerVars[] = {"FITSWEEP_TEST_PGHOST", "FITSWEEP_TEST_PGPORT",
                                       "FITSWEEP_TEST_PGSOCKDIR", "FITSWEEP_TEST_PGUSER",
                                       "FITSWEEP_PG_DIR"};

common::Result<Server> ServerFrom(const std::map<std::string, std::string>& vars) {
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
  auto out = Run(command);
  if (!out) return common::Fail(out.error());
  auto server = ServerFrom(ParseExports(*out));
  if (!server) return common::Fail(server.error());
  return std::unique_ptr<OwnCluster>(new OwnCluster(std::move(*server)));
}

OwnCluster::~OwnCluster() { (void)Run(ScriptWithDir(server_, "stop")); }

common::Status OwnCluster::Restart() { return RunVerb("restart"); }
common::Status OwnCluster::Shutdown() { return RunVerb("shutdown"); }
common::Status OwnCluster::Startup() { return RunVerb("startup"); }

common::Status OwnCluster::RunVerb(const std::string& verb) {
  auto out = Run(ScriptWithDir(server_, verb));
  if (!out) return common::Fail(out.error());
  return {};
}

common::Result<std::unique_ptr<Admin>> Admin::Connect(const Server& server,
                                                      const std::string& dbname) {
  const char* keys[] = {"host", "port", "user", "dbname", nullptr};
  const char* values[] = {server.sockdir.c_str(), server.port.c_str(), server.user.c_str(),
                          dbname.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return common::Fail(std::string("admin connection: ") + PQerrorMessage(conn.get()));
  }
  return std::unique_ptr<Admin>(new Admin(std::move(conn)));
}

common::Status Admin::Exec(const std::string& sql) {
  PgResult result(PQexec(conn_.get(), sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return common::Fail(sql + ": " + PQerrorMessage(conn_.get()));
  }
  return {};
}

std::string Admin::Literal(const std::string& text) {
  char* quoted = PQescapeLiteral(conn_.get(), text.data(), text.size());
  std::string literal(quoted);
  PQfreemem(quoted);
  return literal;
}

common::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const Server& server) {
  static std::atomic<int> counter{0};
  const std::string name =
      "fitsweep_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto postgres = Admin::Connect(server);
  if (!postgres) return common::Fail(postgres.error());
  if (auto s = (*postgres)->Exec("CREATE DATABASE " + name); !s) {
    return common::Fail(s.error());
  }
  std::unique_ptr<TestDatabase> db(new TestDatabase(server, name));
  auto admin = Admin::Connect(server, name);
  if (!admin) return common::Fail(admin.error());
  db->admin_ = std::move(*admin);
  if (auto s = db->admin_->Exec("CREATE TABLE jobs ("
                                " id bigserial PRIMARY KEY,"
                                " title text, company text, company_link text, location text,"
                                " job_link text, job_timestamp timestamptz,"
                                " status bigint NOT NULL DEFAULT 0,"
                                " provider bigint NOT NULL DEFAULT 0);"
                                "CREATE TABLE job_descriptions ("
                                " id bigserial PRIMARY KEY,"
                                " job_id bigint NOT NULL,"
                                " description text,"
                                " job_criteria jsonb);");
      !s) {
    return common::Fail(s.error());
  }
  return db;
}

TestDatabase::~TestDatabase() {
  admin_.reset();
  if (auto postgres = Admin::Connect(server_)) {
    (void)(*postgres)->Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
}

Config TestDatabase::TcpConfig() const {
  return Config{.Host = server_.host,
                .Port = server_.port,
                .User = server_.user,
                .Password = "",
                .DBName = name_,
                .SSLMode = "disable"};
}

common::Result<std::string> UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return common::Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The kernel picks a free port; it stays unused once the socket closes.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return common::Fail("bind failed");
  }
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

}  // namespace infrastructure::pgtest
