// Opening one connection of the database handle: the settings it is opened
// with, and what is put right on it before its first use.
#include "infrastructure/connect.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/quote.h"
#include "infrastructure/pg_error.h"

namespace infrastructure {
namespace {

constexpr std::array<std::string_view, 4> kSSLModes = {"disable", "require", "verify-ca",
                                                       "verify-full"};

// Start-up options asking for ISO dates; the space inside the value is
// escaped for the server's option parser.
//
// Statements run at READ COMMITTED whatever the database's or the role's
// default: a claim's check that its posting is still pending must see what
// the previous holder committed before it let go, not a snapshot taken
// before the claim's lock was granted. A start-up option wins over ALTER
// DATABASE and ALTER ROLE settings.
constexpr const char* kStartupOptions =
    "-c datestyle=ISO,\\ MDY -c extra_float_digits=2"
    " -c default_transaction_isolation=read\\ committed";
constexpr std::string_view kDateStyle = "ISO, MDY";

// A root certificate file that no system has: see Connect.
constexpr const char* kNoRootCertificate = "/dev/null/no-root-certificate";

// libpq sends PGDATESTYLE from the environment as a start-up parameter of
// its own, which the server applies after the options and so wins over
// them. The server reports the style it settled on; when it isn't ours, one
// SET puts it right before the connection is used.
common::Status pinDateStyle(PGconn* conn) {
  const char* style = PQparameterStatus(conn, "DateStyle");
  if (style != nullptr && std::string_view(style) == kDateStyle) return {};
  PgResult result(PQexec(conn, "SET datestyle = 'ISO, MDY'"));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return common::Fail(ResultError(result.get(), conn));
  }
  return {};
}

bool IsSocketDirectory(const std::string& host) { return host.starts_with('/'); }

// Whether libpq takes a connect_timeout from its environment
// (PGCONNECT_TIMEOUT), which then stands instead of the handle's.
bool EnvironmentSetsConnectTimeout() {
  PQconninfoOption* defaults = PQconndefaults();
  if (defaults == nullptr) return false;
  bool set = false;
  for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout") set = o->val != nullptr && *o->val;
  }
  PQconninfoFree(defaults);
  return set;
}

// Notices (and the goodbye of a server that shuts down while the connection
// is idle) are not part of this program's log.
void DropNotice(void*, const char*) {}

}  // namespace

common::Result<PgConn> Connect(const Config& config) {
  const bool socket = IsSocketDirectory(config.Host);
  if (!socket && std::find(kSSLModes.begin(), kSSLModes.end(), config.SSLMode) == kSSLModes.end()) {
    return common::Fail(common::ErrorCode::kInvalid,
                        "unsupported sslmode " + common::Quote(config.SSLMode) +
                            " (supported: disable, require, verify-ca, verify-full)");
  }
  // TLS is never used over a local socket, whatever sslmode holds.
  const std::string sslmode = socket ? "disable" : config.SSLMode;

  // A session may be limited in how long a statement, or a wait for a lock,
  // may take; the limit travels with the start-up options.
  std::string options = kStartupOptions;
  if (config.statementTimeout.count() > 0) {
    const std::string ms = std::to_string(config.statementTimeout.count() * 1000);
    options += " -c statement_timeout=" + ms + " -c lock_timeout=" + ms;
  }
  // A server that accepts and never answers, or a peer gone without a word,
  // must not hold the pass for ever: connecting has a limit, and keepalive
  // probes notice a dead peer within about a minute.
  const std::string connectTimeout = std::to_string(config.connectTimeout.count());
  std::vector<const char*> keys = {"dbname",
                                   "host",
                                   "port",
                                   "user",
                                   "dbname",
                                   "sslmode",
                                   "gssencmode",
                                   "client_encoding",
                                   "options",
                                   "keepalives",
                                   "keepalives_idle",
                                   "keepalives_interval",
                                   "keepalives_count"};
  std::vector<const char*> values = {"hostaddr=''",
                                     config.Host.c_str(),
                                     config.Port.c_str(),
                                     config.User.c_str(),
                                     config.DBName.c_str(),
                                     sslmode.c_str(),
                                     "disable",
                                     "UTF8",
                                     options.c_str(),
                                     "1",
                                     "30",
                                     "10",
                                     "3"};
  if (config.connectTimeout.count() > 0 && !EnvironmentSetsConnectTimeout()) {
    keys.push_back("connect_timeout");
    values.push_back(connectTimeout.c_str());
  }
  if (!config.Password.empty()) {
    keys.push_back("password");
    values.push_back(config.Password.c_str());
  }
  // "require" asks for encryption only, yet libpq checks the server against
  // a root certificate whenever it finds one (PGSSLROOTCERT, or root.crt in
  // ~/.postgresql). Pointing it at a file that can't exist keeps it from
  // looking.
  if (sslmode == "require") {
    keys.push_back("sslrootcert");
    values.push_back(kNoRootCertificate);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConn conn(PQconnectdbParams(keys.data(), values.data(),
                                /*expand_dbname=*/1));
  if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
    // libpq gives no SQLSTATE for a failed connection.
    return common::Fail(common::ErrorCode::kUnavailable, ConnErrorText(conn.get()));
  }
  PQsetNoticeProcessor(conn.get(), DropNotice, nullptr);
  if (common::Status s = pinDateStyle(conn.get()); !s) return common::Fail(s.error());
  return conn;
}

// Values are handed to libpq as C strings, so a NUL byte can't reach it.
common::Status CheckSettings(const Config& config) {
  const std::pair<const char*, const std::string*> settings[] = {
      {"host", &config.Host},         {"port", &config.Port},     {"user", &config.User},
      {"password", &config.Password}, {"dbname", &config.DBName}, {"sslmode", &config.SSLMode}};
  for (const auto& [name, value] : settings) {
    if (value->find('\0') != std::string::npos) {
      return common::Fail(common::ErrorCode::kInvalid,
                          std::string("the ") + name + " setting holds a NUL byte");
    }
  }
  return {};
}

}  // namespace infrastructure
