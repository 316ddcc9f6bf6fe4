#ifndef FITSWEEP_INFRASTRUCTURE_CONFIG_H_
#define FITSWEEP_INFRASTRUCTURE_CONFIG_H_

// Everything fitsweep reads from the environment, in one place. The entry
// loads it once, after the env files, and hands each part to what uses it;
// nothing else in the program reads an environment variable.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/response_format.h"
#include "infrastructure/setting.h"

namespace infrastructure {

// The database connection settings, taken from the environment unchanged.
// Every field's variable, default and meaning are in SettingsTable().
struct Config {
  std::string Host;      // DB_HOST
  std::string Port;      // DB_PORT, as text
  std::string User;      // DB_USER
  std::string Password;  // DB_PASSWORD; none is sent when empty
  std::string DBName;    // DB_NAME
  std::string SSLMode;   // DB_SSLMODE
  // FITSWEEP_DB_STATEMENT_TIMEOUT: the limit on each statement and on each
  // wait for a lock in fitsweep's sessions; 0 (the default): none.
  std::chrono::seconds statementTimeout{0};
  // The limit on opening a connection, unless PGCONNECT_TIMEOUT sets one
  // (libpq reads it); 0: none. Not a setting of its own.
  std::chrono::seconds connectTimeout{10};
  // FITSWEEP_DB_CONNECTIONS: how many connections the handle may hold open
  // at once (at least 1; 0 in the table stands for one for every 32
  // postings in flight, up to 4).
  int connections = 1;
};

// The broker used when RABBITMQ_URL is unset or empty: the local machine,
// the standard port, the default virtual host and no account.
inline constexpr std::string_view kDefaultBrokerURL = "amqp://localhost:5672/";

// The chat-completions service used when OPENROUTER_BASE_URL is unset or
// empty: OpenRouter's.
inline constexpr std::string_view kDefaultChatBaseURL = "https://openrouter.ai/api/v1";

// The most shadow models a run sends each posting to.
inline constexpr std::size_t kMaxShadowModels = 3;

// The CV a run reads, in the working folder.
inline constexpr std::string_view kCVFile = "cv.txt";

// The chat-completions service and what every request to it carries.
struct ChatSettings {
  std::string apiKey;               // OPENROUTER_API_KEY, used as it comes
  std::string model;                // CV_AI_MODEL, used as it comes
  std::string baseURL;              // OPENROUTER_BASE_URL
  int maxRetries = 0;               // FITSWEEP_MAX_RETRIES
  long maxRPM = 0;                  // FITSWEEP_MAX_RPM; 0: no limit
  ResponseFormat responseFormat{};  // FITSWEEP_RESPONSE_FORMAT
  bool acceptFencedJSON = false;    // FITSWEEP_ACCEPT_FENCED_JSON
  bool logUsage = false;            // FITSWEEP_LOG_USAGE
};

// Where the value of a secret setting (DB_PASSWORD, OPENROUTER_API_KEY,
// RABBITMQ_URL) came from. Besides its own variable, a secret may come from
// a file: NAME_FILE holds its path, or systemd's $CREDENTIALS_DIRECTORY holds
// a file named after the setting in lower case (db_password). The file's
// content, less one trailing line feed, is the value.
struct SecretOrigin {
  std::string_view name;  // the setting
  // "the environment", "file <path>", "credential <name>", or "unset".
  std::string from;
};

// Every setting of one run. Each field is filled from one row of
// SettingsTable(), which holds its variable, its default and what it allows;
// a new setting is a field here and a row there.
struct Settings {
  Config db;
  ChatSettings chat;
  // RABBITMQ_URL. Kept as text: the broker client parses it inside its
  // connection attempts, so a bad URL fails there.
  std::string brokerURL;
  int concurrency = 0;         // FITSWEEP_CONCURRENCY
  std::string metricsFile;     // FITSWEEP_METRICS_FILE; empty writes none
  bool storeVerdicts = false;  // FITSWEEP_STORE_VERDICTS
  // FITSWEEP_REUSE_VERDICTS: how old a stored verdict may be to stand in for
  // a byte-identical request; 0: none is reused. Needs storeVerdicts.
  std::chrono::seconds reuseVerdicts{0};
  // FITSWEEP_SHADOW_MODELS: models that each assessed posting is also sent
  // to, at most kMaxShadowModels; none when empty. Needs storeVerdicts.
  std::vector<std::string> shadowModels;
  long maxRunTokens = 0;  // FITSWEEP_MAX_RUN_TOKENS; 0: no limit
  double maxRunCost = 0;  // FITSWEEP_MAX_RUN_COST; 0: no limit
  // FITSWEEP_RELIABLE_ANNOUNCE: queue each announcement in job_announcements
  // with its posting's status and send it with broker confirms.
  bool reliableAnnounce = false;
  // One per secret setting, in the table's order.
  std::vector<SecretOrigin> secretOrigins;
};

// The name of the systemd credential that may hold the secret `setting`:
// its name in lower case (db_password).
std::string CredentialName(std::string_view setting);

// Where each secret came from, as "DB_PASSWORD from file /run/secrets/db,
// OPENROUTER_API_KEY from the environment, RABBITMQ_URL unset"; empty when
// none came from a file, so that a set-up without secret files is reported
// as before. Never holds a value.
std::string SecretOriginsText(const Settings& settings);

// Every setting fitsweep reads, in the order --help lists them.
std::span<const Setting> SettingsTable();

// The value of the environment variable `key` when it is set and not empty,
// otherwise `defaultValue`.
std::string getEnv(const std::string& key, const std::string& defaultValue);

// Builds the Config from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and
// DB_SSLMODE with their defaults. Never fails.
Config LoadConfigFromEnv();

// Reads the settings that fitsweep passes on unchanged (database, chat
// service, broker) and leaves every FITSWEEP_* setting at its default.
// Never fails (a secret that can't be read takes its default); lets a dry check look at the
// services even when a FITSWEEP_* value is refused.
Settings LoadConnectionSettingsFromEnv();

// Reads every setting from the environment. Values that fitsweep passes on
// unchanged are never refused here (a bad port or URL fails where it is
// used); a secret given twice (NAME and NAME_FILE, or either and a
// credential) fails with `Invalid NAME_FILE: NAME is set too`, and a secret
// file that can't be read or is empty with `Invalid NAME_FILE "path": why`
// (for a credential, `Invalid credential name "path": why`); a FITSWEEP_* setting with a value
// outside what it allows fails with `Invalid NAME "value": what is allowed`, before anything
// connects. The first refused value in the table's order is the error; after them,
// FITSWEEP_REUSE_VERDICTS without FITSWEEP_STORE_VERDICTS is refused with
// `Invalid FITSWEEP_REUSE_VERDICTS "value": needs FITSWEEP_STORE_VERDICTS`,
// and so is FITSWEEP_SHADOW_MODELS (which also refuses a list that is not 1
// to 3 distinct model identifiers, or that names CV_AI_MODEL).
common::Result<Settings> LoadSettingsFromEnv();

// Every setting read from the environment, and every refusal.
struct LoadedSettings {
  Settings settings;                  // a refused value leaves its setting at the default
  std::vector<common::Error> errors;  // in the table's order, one per refused setting

  // Each error's text on a line of its own, without a final line feed;
  // empty when every value was accepted.
  std::string ErrorLines() const;
};

// Reads every setting as LoadSettingsFromEnv does, but goes on past a
// refused value, so that all of them can be reported at once.
LoadedSettings LoadEverySettingFromEnv();

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_CONFIG_H_
