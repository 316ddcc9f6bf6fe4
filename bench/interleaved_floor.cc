// A second floor for the benchmark: fitsweep's round trips for every posting,
// in fitsweep's order and interleaved as it does them, with none of its own
// work between them. Per posting: the description SELECT, one chat POST over
// a kept-alive connection, optionally one publish of {"jobID":N}, and the
// status UPDATE. Beside the plain floor (pgbench and HTTP measured apart) it
// shows what switching between three peers costs on a small machine.
//
//   bench-interleaved-floor <conninfo> <chat-url> <body-bytes> <jobs> [<amqp-url>]
//
// Postings 1..jobs are visited in order and set to status 1. Prints one line:
//   jobs=N wall_us=W per_job_us=P select_us=.. post_us=.. publish_us=..
//   update_us=.. failures=F
// with the mean time of each step.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "infrastructure/pg.h"
#include "infrastructure/rabbitmq/message.h"
#include "internal/services/curl.h"

namespace {

// `text` as the broker client takes it; it must outlive the call.
amqp_bytes_t bytes(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

using infrastructure::PgConn;
using infrastructure::PgResult;
using services::CurlEasy;
using services::CurlSlist;

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A broker connection with channel 1 open, or nothing when `url` is empty.
class Broker {
 public:
  explicit Broker(std::string url) {
    if (url.empty()) return;
    amqp_connection_info info;
    if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) return;
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK)
      return;
    const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
    if (amqp_login(conn_, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
            .reply_type != AMQP_RESPONSE_NORMAL) {
      return;
    }
    amqp_channel_open(conn_, 1);
    ready_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Broker() {
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  bool enabled() const { return conn_ != nullptr; }
  bool ready() const { return ready_; }

  // The announcement fitsweep sends for a posting.
  bool Publish(long id) {
    const std::string body = "{\"jobID\":" + std::to_string(id) + "}";
    amqp_basic_properties_t props{};
    props._flags =
        AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.delivery_mode = 2;
    props.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
    return amqp_basic_publish(conn_, 1, bytes(rabbitmq::kCvAnalysisExchange),
                              bytes(rabbitmq::kCvAnalysisRoutingKey), 0, 0, &props,
                              bytes(body)) == AMQP_STATUS_OK;
  }

 private:
  amqp_connection_state_t conn_ = nullptr;
  bool ready_ = false;
};

bool Run(PGconn* db, const char* sql, const std::string& a, const std::string* b) {
  const char* values[] = {a.c_str(), b != nullptr ? b->c_str() : nullptr};
  PgResult r(PQexecParams(db, sql, b != nullptr ? 2 : 1, nullptr, values, nullptr, nullptr, 0));
  const ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: bench-interleaved-floor <conninfo> <chat-url> <body-bytes> <jobs> "
                 "[<amqp-url>]\n");
    return 2;
  }
  PgConn db(PQconnectdb(argv[1]));
  if (PQstatus(db.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "bench-interleaved-floor: %s", PQerrorMessage(db.get()));
    return 1;
  }
  Broker broker(argc == 6 ? argv[5] : "");
  if (broker.enabled() && !broker.ready()) {
    std::fprintf(stderr, "bench-interleaved-floor: cannot open the broker channel\n");
    return 1;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string body(std::strtoull(argv[3], nullptr, 10), 'x');
  CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  CurlEasy http(curl_easy_init());
  curl_easy_setopt(http.get(), CURLOPT_URL, argv[2]);
  curl_easy_setopt(http.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(http.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(http.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(http.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(http.get(), CURLOPT_WRITEFUNCTION, &Discard);

  const long jobs = std::strtol(argv[4], nullptr, 10);
  const std::string analyzed = "1";
  long failures = 0;
  // Time spent in each step, to see which peer the time goes to.
  enum Step { kSelect, kPost, kPublish, kUpdate, kSteps };
  double stepUs[kSteps] = {};
  auto mark = std::chrono::steady_clock::now();
  auto lap = [&](Step step) {
    const auto now = std::chrono::steady_clock::now();
    stepUs[step] += std::chrono::duration<double, std::micro>(now - mark).count();
    mark = now;
  };
  const auto start = mark;
  for (long id = 1; id <= jobs; ++id) {
    const std::string key = std::to_string(id);
    bool ok =
        Run(db.get(), "SELECT description, job_criteria FROM job_descriptions WHERE job_id = $1",
            key, nullptr);
    lap(kSelect);
    ok = curl_easy_perform(http.get()) == CURLE_OK && ok;
    lap(kPost);
    if (broker.enabled()) ok = broker.Publish(id) && ok;
    lap(kPublish);
    ok = Run(db.get(), "UPDATE jobs SET status = $1 WHERE id = $2", analyzed, &key) && ok;
    lap(kUpdate);
    if (!ok) ++failures;
  }
  const double wallUs =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const double n = jobs > 0 ? static_cast<double>(jobs) : 1.0;
  std::printf(
      "jobs=%ld wall_us=%.0f per_job_us=%.1f select_us=%.1f post_us=%.1f "
      "publish_us=%.1f update_us=%.1f failures=%ld\n",
      jobs, wallUs, wallUs / n, stepUs[kSelect] / n, stepUs[kPost] / n, stepUs[kPublish] / n,
      stepUs[kUpdate] / n, failures);
  return failures == 0 ? 0 : 1;
}
