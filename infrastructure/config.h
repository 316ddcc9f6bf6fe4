#ifndef FITSWEEP_INFRASTRUCTURE_CONFIG_H_
#define FITSWEEP_INFRASTRUCTURE_CONFIG_H_

// Everything fitsweep reads from the environment, in one place. The entry
// loads it once, after the env files, and hands each part to what uses it;
// nothing else in the program reads an environment variable.

#include <string>
#include <string_view>

#include "common/error.h"
#include "internal/services/response_format.h"

namespace infrastructure {

// The database connection settings, taken from the environment unchanged.
struct Config {
  std::string Host;      // DB_HOST, default "localhost"
  std::string Port;      // DB_PORT, as text, default "5432"
  std::string User;      // DB_USER, default "postgres"
  std::string Password;  // DB_PASSWORD, default empty (no password is sent)
  std::string DBName;    // DB_NAME, default "linkedin_jobs"
  std::string SSLMode;   // DB_SSLMODE, default "disable"
};

// The broker used when RABBITMQ_URL is unset or empty: the local machine,
// the standard port, the default virtual host and no account.
inline constexpr std::string_view kDefaultBrokerURL = "amqp://localhost:5672/";

// The chat-completions service used when OPENROUTER_BASE_URL is unset or
// empty: OpenRouter's.
inline constexpr std::string_view kDefaultChatBaseURL = "https://openrouter.ai/api/v1";

// The chat-completions service and what every request to it carries.
struct ChatSettings {
  std::string apiKey;   // OPENROUTER_API_KEY, used as it comes (empty when unset)
  std::string model;    // CV_AI_MODEL, used as it comes (empty when unset)
  std::string baseURL;  // OPENROUTER_BASE_URL, default kDefaultChatBaseURL
  // FITSWEEP_MAX_RETRIES: how often a request that failed in a way that may
  // pass is sent again, 0 to 10; default 0.
  int maxRetries = 0;
  // FITSWEEP_MAX_RPM: how many requests may start per minute, 1 to 100,000,
  // or 0 for no limit (the default).
  long maxRPM = 0;
  // FITSWEEP_RESPONSE_FORMAT: empty (the default), json_object or
  // json_schema.
  services::ResponseFormat responseFormat = services::ResponseFormat::kNone;
  // FITSWEEP_ACCEPT_FENCED_JSON: accept verdicts in a code fence; default off.
  bool acceptFencedJSON = false;
  // FITSWEEP_LOG_USAGE: log each posting's and the pass's tokens and cost;
  // default off.
  bool logUsage = false;
};

// Every setting of one run.
struct Settings {
  Config db;
  ChatSettings chat;
  // RABBITMQ_URL, default kDefaultBrokerURL. Kept as text: the broker client
  // parses it inside its connection attempts, so a bad URL fails there.
  std::string brokerURL;
  // FITSWEEP_CONCURRENCY: how many postings are assessed at the same time,
  // a whole number from 1 to 256; default 1.
  int concurrency = 1;
  // FITSWEEP_METRICS_FILE: where each run leaves its metrics in the
  // Prometheus text format; empty (the default) writes none.
  std::string metricsFile;
  // FITSWEEP_STORE_VERDICTS: whether every assessment is stored in the
  // table job_assessments, together with the posting's status; default off.
  bool storeVerdicts = false;
  // FITSWEEP_RELIABLE_ANNOUNCE: whether each announcement is queued in the
  // table job_announcements with its posting's status and sent with broker
  // confirms until one arrives; default off.
  bool reliableAnnounce = false;
};

// The value of the environment variable `key` when it is set and not empty,
// otherwise `defaultValue`.
std::string getEnv(const std::string& key, const std::string& defaultValue);

// Builds the Config from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and
// DB_SSLMODE with their defaults. Never fails.
Config LoadConfigFromEnv();

// The value of the setting `name` read as a whole number from `min` to
// `max`; `value` empty gives `defaultValue`. Only decimal digits are taken.
// Error: Invalid NAME "value": must be a whole number from MIN to MAX.
common::Result<long> ParseWholeNumberSetting(std::string_view name, std::string_view value,
                                             long min, long max, long defaultValue);

// The value of the boolean setting `name`: 1, true or yes, and 0, false or
// no, in any case; `value` empty gives `defaultValue`.
// Error: Invalid NAME "value": must be one of 1, true, yes, 0, false, no.
common::Result<bool> ParseBoolSetting(std::string_view name, std::string_view value,
                                      bool defaultValue);

// Reads the settings that fitsweep passes on unchanged (database, chat
// service, broker) and leaves every FITSWEEP_* setting at its default.
// Never fails; lets a dry check look at the services even when a FITSWEEP_*
// value is refused.
Settings LoadConnectionSettingsFromEnv();

// Reads every setting from the environment. Values that fitsweep passes on
// unchanged are never refused here (a bad port or URL fails where it is
// used); a FITSWEEP_* setting with a value outside what it allows fails with
// `Invalid NAME "value": what is allowed`, before anything connects.
common::Result<Settings> LoadSettingsFromEnv();

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_CONFIG_H_
