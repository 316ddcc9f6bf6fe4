// The database handle over libpq: a small pool of connections, each opened at
// its first use and opened anew whenever the previous one broke.
#include "infrastructure/db.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/quote.h"
#include "infrastructure/pg.h"

namespace infrastructure {

// One connection of the handle's pool.
struct PooledConnection {
  std::mutex mu;  // guards the rest; held for a whole statement
  PgConn conn;    // null until the first use, or after a failed reconnect
  // The number of conn while it is open, unique in the handle; 0: none. Also
  // read without mu, by Session::Alive.
  std::atomic<std::uint64_t> session{0};
  // The statements sent on conn, by text: how often, and the name each was
  // prepared under once it came again.
  struct Prepared {
    int uses = 0;
    std::string name;
  };
  std::unordered_map<std::string, Prepared> statements;
  int named = 0;  // statements prepared on conn, for the next name

  // Whether the connection numbered `number` is still this slot's open one
  // and can take a statement; one that can't is closed. The caller holds mu.
  bool holds(std::uint64_t number);

  // Closes the connection, if any; the next use opens another.
  void close() {
    session = 0;
    conn.reset();
    statements.clear();
    named = 0;
  }
};

struct DB::Impl {
  Config config;
  std::vector<std::unique_ptr<PooledConnection>>
      slots;                             // at least one; fixed for the handle's life
  std::atomic<std::uint64_t> opened{0};  // connections opened so far
  std::atomic<std::size_t> rotation{0};  // which busy slot the next waiter waits for

  // Locks a slot for one call: the first free one, so that a connection
  // beyond the first opens only when every open one is busy at once; when
  // all are busy, waits for one of them, in turn.
  std::pair<PooledConnection*, std::unique_lock<std::mutex>> take();

  // The slot's connection, opening a new one when there is none or the last
  // one broke. The caller holds the slot's mu.
  common::Result<PGconn*> acquire(PooledConnection& slot);
};

DB::DB(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  const int count = std::max(impl_->config.connections, 1);
  for (int i = 0; i < count; ++i) impl_->slots.push_back(std::make_unique<PooledConnection>());
}
DB::~DB() = default;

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

// libpq's own messages run over several lines ("...: Connection
// refused\n\tIs the server running ...?\n"), yet each error ends up inside
// one log line: the lines are joined with "; ", without the blanks and tabs
// around them.
std::string OneLine(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  std::string line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    part.remove_prefix(std::min(part.size(), part.find_first_not_of(kBlanks)));
    part = part.substr(0, part.find_last_not_of(kBlanks) + 1);
    if (!part.empty()) line.append(line.empty() ? "" : "; ").append(part);
    start = end + 1;
  }
  return line;
}

std::string ConnErrorText(const PGconn* conn) {
  if (conn == nullptr) return "out of memory in the PostgreSQL client";
  return OneLine(PQerrorMessage(conn));
}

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

// Opens one connection with the configured settings.
//
// The values travel in libpq's keyword/value arrays, so each reaches the
// client exactly as configured; an empty password is left out. A keyword
// that is given never yields to libpq's PG* environment variables or to a
// service file. The leading dbname entry is a fixed connection string that
// libpq expands (only the first dbname is expanded): it pins hostaddr to
// empty, so PGHOSTADDR can't send the connection to another address than
// `host`. Settings the handle doesn't pass (sslrootcert, application_name,
// passfile, a password when none is configured, connect_timeout when
// PGCONNECT_TIMEOUT is set, ...) keep libpq's defaults, environment
// variables included.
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

// Whether the idle connection can take a statement. What the server sent
// while the connection sat idle is read first: a server that restarted or
// ended the session has sent its goodbye and closed the socket, which shows
// here instead of costing the next statement.
bool Usable(PGconn* conn) {
  for (int i = 0; i < 8 && PQstatus(conn) == CONNECTION_OK; ++i) {
    pollfd waiting{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    if (poll(&waiting, 1, /*timeout=*/0) <= 0) break;
    if (PQconsumeInput(conn) == 0) return false;
  }
  return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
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

}  // namespace

std::pair<PooledConnection*, std::unique_lock<std::mutex>> DB::Impl::take() {
  for (const auto& slot : slots) {
    std::unique_lock<std::mutex> lock(slot->mu, std::try_to_lock);
    if (lock.owns_lock()) return {slot.get(), std::move(lock)};
  }
  PooledConnection* slot = slots[rotation++ % slots.size()].get();
  return {slot, std::unique_lock<std::mutex>(slot->mu)};
}

common::Result<PGconn*> DB::Impl::acquire(PooledConnection& slot) {
  if (slot.conn != nullptr && Usable(slot.conn.get())) return slot.conn.get();
  slot.close();
  auto fresh = Connect(config);
  if (!fresh) return common::Fail(fresh.error());
  slot.conn = std::move(*fresh);
  slot.session = ++opened;
  return slot.conn.get();
}

common::ErrorCode SQLStateCode(std::string_view sqlstate) {
  using common::ErrorCode;
  const std::string_view sqlClass = sqlstate.substr(0, 2);
  if (sqlstate == "42P01" || sqlstate == "42703" || sqlstate == "42883" || sqlstate == "3D000") {
    return ErrorCode::kNotFound;
  }
  if (sqlClass == "08" || sqlClass == "53" || sqlstate == "57P01" || sqlstate == "57P02" ||
      sqlstate == "57P03" || sqlstate == "40001" || sqlstate == "40P01") {
    return ErrorCode::kUnavailable;
  }
  if (sqlstate == "57014" || sqlstate == "55P03") return ErrorCode::kTimedOut;
  if (sqlClass == "42" || sqlClass == "22" || sqlClass == "23") return ErrorCode::kInvalid;
  return ErrorCode::kUnknown;
}

common::Error ResultError(const PGresult* result, const PGconn* conn) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) {
    const char* message = result ? PQresultErrorMessage(result) : "";
    return common::Error(common::ErrorCode::kUnavailable,
                         *message != '\0' ? OneLine(message) : ConnErrorText(conn));
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string text = severity ? std::string(severity) + ": " : std::string();
  text += primary;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return common::Error(SQLStateCode(code != nullptr ? code : ""), text);
}

common::Result<std::shared_ptr<DB>> NewConnection(const Config& config) {
  if (common::Status s = CheckSettings(config); !s) {
    return common::Fail(common::Error::Wrap("failed to open database connection", s.error()));
  }
  auto db = std::make_shared<DB>(config);
  if (common::Status s = db->Ping(); !s) {
    return common::Fail(common::Error::Wrap("failed to ping database", s.error()));
  }
  return db;
}

common::Status DB::Ping() {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  PgResult result(PQexec(*conn, ";"));
  if (PQresultStatus(result.get()) != PGRES_EMPTY_QUERY) {
    return common::Fail(ResultError(result.get(), *conn));
  }
  return {};
}

namespace {

// The parameters as the C strings that libpq takes; they point into `params`.
std::vector<const char*> ParamValues(const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return values;
}

bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

// The name under which `sql` is prepared on `slot`'s connection, preparing
// it there when it comes the second time: a statement that a run sends once
// costs nothing more, one that it sends for every posting is parsed and
// planned by the server once. Empty: send it unnamed (its first time, or
// preparing it failed, which sending it unnamed then reports). Not in
// pipeline mode. The caller holds the slot's mutex.
std::string preparedName(PooledConnection& slot, std::string_view sql, int paramCount) {
  auto [it, added] = slot.statements.try_emplace(std::string(sql));
  PooledConnection::Prepared& p = it->second;
  if (!p.name.empty() || ++p.uses < 2) return p.name;
  const std::string name = "fitsweep_" + std::to_string(++slot.named);
  PgResult prepared(
      PQprepare(slot.conn.get(), name.c_str(), it->first.c_str(), paramCount, nullptr));
  if (Succeeded(prepared.get())) p.name = name;
  return p.name;
}

// Whether `result` is the server's refusal to run a prepared statement whose
// result columns changed type since it was prepared (the table was altered).
bool PlanChangedType(const PGresult* result) {
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code != nullptr && std::string_view(code) == "0A000";
}

// Sends `sql` with `params` on `slot`'s connection without waiting for its
// result: under `name` when it is prepared there (see preparedName),
// otherwise unnamed. Errors: the client's own.
common::Status sendOn(PooledConnection& slot, std::string_view sql,
                      const std::vector<std::string>& params, const std::string& name) {
  PGconn* c = slot.conn.get();
  const std::vector<const char*> values = ParamValues(params);
  const int count = static_cast<int>(values.size());
  const int sent =
      name.empty()
          ? PQsendQueryParams(c, std::string(sql).c_str(), count, /*paramTypes=*/nullptr,
                              values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                              /*resultFormat=*/0)
          : PQsendQueryPrepared(c, name.c_str(), count, values.data(), /*paramLengths=*/nullptr,
                                /*paramFormats=*/nullptr, /*resultFormat=*/0);
  if (sent == 0) return common::Fail(common::ErrorCode::kUnavailable, ConnErrorText(c));
  return {};
}

// Runs one statement on `slot`'s connection, whose owner holds its mutex.
common::Result<PgResult> execOn(PooledConnection& slot, std::string_view sql,
                                const std::vector<std::string>& params) {
  PGconn* c = slot.conn.get();
  const std::string name = preparedName(slot, sql, static_cast<int>(params.size()));
  if (common::Status sent = sendOn(slot, sql, params, name); !sent) {
    return common::Fail(sent.error());
  }
  // The statement's last result, read up to the null that ends them.
  PgResult result;
  while (PgResult next{PQgetResult(c)}) result = std::move(next);
  if (!name.empty() && PlanChangedType(result.get())) {
    // Prepared again at its next use; outside a transaction it can run
    // unnamed at once.
    slot.statements.erase(std::string(sql));
    if (PQtransactionStatus(c) == PQTRANS_IDLE) return execOn(slot, sql, params);
  }
  if (!Succeeded(result.get())) return common::Fail(ResultError(result.get(), c));
  return result;
}

// The next statement's whole result in a pipeline on `c`, or null when the
// connection broke. libpq 15 keeps the single-row mode of a streamed read
// (ExecEachRow) into the first statement of the next pipeline, whose rows
// then come one result each: they are gathered into one result.
PgResult nextStatementResult(PGconn* c) {
  PgResult result(PQgetResult(c));
  if (result != nullptr && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
    result.reset(PQcopyResult(result.get(), PG_COPYRES_ATTRS | PG_COPYRES_TUPLES));
  }
  // Up to the null that ends the statement's results.
  while (PgResult more{PQgetResult(c)}) {
    if (PQresultStatus(more.get()) == PGRES_SINGLE_TUPLE && result != nullptr) {
      const int row = PQntuples(result.get());
      for (int f = 0; f < PQnfields(more.get()); ++f) {
        const bool null = PQgetisnull(more.get(), 0, f);
        PQsetvalue(result.get(), row, f, null ? nullptr : PQgetvalue(more.get(), 0, f),
                   null ? -1 : PQgetlength(more.get(), 0, f));
      }
    } else if (!Succeeded(more.get())) {
      result = std::move(more);  // an error part way through the rows wins
    }
  }
  return result;
}

// What one result read from a pipeline says: the statement's result, its
// error, or that it was not run.
common::Result<PgResult> answerOf(PGconn* c, PgResult result) {
  if (Succeeded(result.get())) return result;
  if (PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) {
    return common::Fail("not run: an earlier statement failed");
  }
  return common::Fail(ResultError(result.get(), c));
}

// Runs `statements` on `c` in one pipeline ended by one sync, and reads every
// result up to it, so that the connection is idle again when it can be. With
// Commit::kEach each statement but the last goes between BEGIN and COMMIT of
// its own, so that it is committed before the next one runs while the whole
// pipeline still costs one round trip (a sync after each would make the
// server answer, and the client wait, once for each); only a failed one
// costs another, to roll its transaction back. Sets *idle to whether
// the connection left pipeline mode idle. The caller holds the connection's
// mutex.
common::Result<Answers> pipelineOn(PooledConnection& slot, const std::vector<Statement>& statements,
                                   Commit commit, bool* idle) {
  *idle = false;
  PGconn* c = slot.conn.get();
  const auto wrapped = [&](std::size_t i) {
    return commit == Commit::kEach && i + 1 < statements.size();
  };
  const auto broken = [c] {
    return common::Fail(common::ErrorCode::kUnavailable, ConnErrorText(c));
  };
  const Statement begin{"BEGIN", {}}, end{"COMMIT", {}};
  std::vector<std::pair<const Statement*, std::string>> wire;  // each with its prepared name
  for (std::size_t i = 0; i < statements.size(); ++i) {
    for (const Statement* s :
         {wrapped(i) ? &begin : nullptr, &statements[i], wrapped(i) ? &end : nullptr}) {
      if (s == nullptr) continue;
      wire.emplace_back(s, preparedName(slot, s->sql, static_cast<int>(s->params.size())));
    }
  }
  if (PQenterPipelineMode(c) == 0) return broken();
  for (const auto& [statement, name] : wire) {
    if (common::Status sent = sendOn(slot, statement->sql, statement->params, name); !sent) {
      return common::Fail(sent.error());
    }
  }
  if (PQpipelineSync(c) == 0) return broken();

  Answers answers;
  answers.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    PgResult opened = wrapped(i) ? nextStatementResult(c) : nullptr;
    PgResult result = nextStatementResult(c);
    PgResult committed = wrapped(i) ? nextStatementResult(c) : nullptr;
    if (result == nullptr || (wrapped(i) && (opened == nullptr || committed == nullptr))) {
      return broken();
    }
    if (PlanChangedType(result.get())) slot.statements.erase(std::string(statements[i].sql));
    auto answer = answerOf(c, std::move(result));
    // A statement that ran is kept only if its COMMIT went through.
    if (answer && wrapped(i)) {
      if (auto kept = answerOf(c, std::move(committed)); !kept) answer = common::Fail(kept.error());
    }
    answers.push_back(std::move(answer));
  }
  if (PgResult sync(PQgetResult(c)); PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    return broken();
  }
  if (PQexitPipelineMode(c) != 1) return broken();
  // A statement that failed between BEGIN and COMMIT left its transaction
  // open, aborted.
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    if (PgResult rollback(PQexec(c, "ROLLBACK")); !Succeeded(rollback.get())) return broken();
  }
  *idle = true;
  return answers;
}

}  // namespace

common::Result<PgResult> DB::Exec(std::string_view sql, const std::vector<std::string>& params) {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  return execOn(*slot, sql, params);
}

common::Result<Session> DB::CurrentSession() {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  return Session(slot, slot->session);
}

bool PooledConnection::holds(std::uint64_t number) {
  if (session != number || conn == nullptr) return false;
  if (Usable(conn.get())) return true;
  close();  // the next use opens another; the session has ended for good
  return false;
}

namespace {

std::unexpected<common::Error> sessionEnded() {
  return common::Fail(common::ErrorCode::kSessionEnded, std::string(kSessionEnded));
}

// Runs `body` with `tx` between BEGIN and COMMIT on `slot`'s connection,
// which `tx` holds and whose owner holds its mutex (see DB::InTransaction).
common::Status transactionOn(PooledConnection& slot, Tx& tx,
                             const std::function<common::Status(Tx&)>& body);

}  // namespace

common::Result<PgResult> Session::Exec(std::string_view sql,
                                       const std::vector<std::string>& params) {
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (!slot_->holds(number_)) return sessionEnded();
  return execOn(*slot_, sql, params);
}

common::Status Session::InTransaction(const std::function<common::Status(Tx&)>& body) {
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (!slot_->holds(number_)) return sessionEnded();
  Tx tx(slot_);
  return transactionOn(*slot_, tx, body);
}

common::Result<Answers> Session::ExecAll(const std::vector<Statement>& statements, Commit commit) {
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (!slot_->holds(number_)) return sessionEnded();
  bool idle = false;
  auto results = pipelineOn(*slot_, statements, commit, &idle);
  // A connection stuck in pipeline mode can't take Exec's statements.
  if (!idle) slot_->close();
  return results;
}

bool Session::Alive() {
  // A statement on the connection holds it, so it is still this session's
  // as far as anyone can know, unless the handle has closed or replaced it
  // already: waiting for that statement would only tell the same.
  std::unique_lock<std::mutex> lock(slot_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return slot_->session == number_;
  return slot_->holds(number_);
}

common::Status DB::ExecEachRow(std::string_view sql, const std::vector<std::string>& params,
                               const RowVisitor& visit) {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());

  // Sent once a run, so never prepared.
  if (common::Status sent = sendOn(*slot, sql, params, /*name=*/""); !sent) return sent;
  PQsetSingleRowMode(*conn);

  // Every result is read to the end, even after an error, so that the
  // connection is idle again for the next statement; the first error wins.
  common::Status status;
  while (PgResult result{PQgetResult(*conn)}) {
    if (!status) continue;
    if (PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
      status = visit(result.get());
    } else if (!Succeeded(result.get())) {
      status = common::Fail(ResultError(result.get(), *conn));
    }
  }
  return status;
}

common::Result<PgResult> Tx::Exec(std::string_view sql, const std::vector<std::string>& params) {
  return execOn(*slot_, sql, params);
}

common::Status DB::InTransaction(const std::function<common::Status(Tx&)>& body) {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  Tx tx(slot);
  return transactionOn(*slot, tx, body);
}

namespace {

common::Status transactionOn(PooledConnection& slot, Tx& tx,
                             const std::function<common::Status(Tx&)>& body) {
  if (auto begin = execOn(slot, "BEGIN", {}); !begin) return common::Fail(begin.error());

  if (common::Status s = body(tx); !s) {
    // A connection that broke has no transaction left to roll back; the
    // next use opens a new one.
    (void)execOn(slot, "ROLLBACK", {});
    return s;
  }
  auto commit = execOn(slot, "COMMIT", {});
  if (!commit) return common::Fail(commit.error());
  // COMMIT of a transaction that a failed statement aborted succeeds as a
  // ROLLBACK: nothing was kept.
  if (std::string_view(PQcmdStatus(commit->get())) != "COMMIT") {
    return common::Fail("the transaction was rolled back");
  }
  return {};
}

}  // namespace

}  // namespace infrastructure
