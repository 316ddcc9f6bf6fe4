#include "infrastructure/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "common/file.h"
#include "common/quote.h"

namespace infrastructure {
namespace {

// The words of FITSWEEP_RESPONSE_FORMAT, in the order of ResponseFormat's
// enumerators; empty asks for no response_format.
constexpr std::string_view kResponseFormats[] = {"", "json_object", "json_schema"};

// The comma-separated items of `text`; none when it is empty.
std::vector<std::string> splitModels(const std::string& text) {
  std::vector<std::string> models;
  if (text.empty()) return models;
  std::size_t from = 0;
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1) {
    models.push_back(text.substr(from, comma - from));
  }
  models.push_back(text.substr(from));
  return models;
}

// Why the shadow models `models` can't be used beside the model `primary`,
// or empty when they can. A model identifier is kept to letters, digits and
// ._:/@+- so that it reads safely in a log line and a metrics label.
std::string shadowModelsFault(const std::vector<std::string>& models, const std::string& primary) {
  if (models.size() > kMaxShadowModels) return "must name at most 3 models";
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::string& m = models[i];
    const bool plain = !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
      return std::isalnum(c) || std::string_view("._:/@+-").find(c) != std::string_view::npos;
    });
    if (!plain) {
      return "must be model identifiers (letters, digits and ._:/@+-) separated by commas";
    }
    if (m == primary) return "must not name CV_AI_MODEL";
    if (std::find(models.begin(), models.begin() + i, m) != models.begin() + i) {
      return "must not name a model twice";
    }
  }
  return {};
}

// To add a setting: a row here and its field in Settings (config.h); --help,
// the man-page test and the README test pick the row up. Keep the man page
// (doc/fitsweep.1) and README's table in step: the tests say what is missing.
constexpr Setting kTable[] = {
    {.name = "DB_HOST",
     .kind = SettingKind::kText,
     .defaultValue = "localhost",
     .meaning = "PostgreSQL host; a value starting with / is a socket folder",
     .store = [](Settings& s, const SettingValue& v) { s.db.Host = v.text; }},
    {.name = "DB_PORT",
     .kind = SettingKind::kText,
     .defaultValue = "5432",
     .meaning = "PostgreSQL port",
     .store = [](Settings& s, const SettingValue& v) { s.db.Port = v.text; }},
    {.name = "DB_USER",
     .kind = SettingKind::kText,
     .defaultValue = "postgres",
     .meaning = "database role",
     .store = [](Settings& s, const SettingValue& v) { s.db.User = v.text; }},
    {.name = "DB_PASSWORD",
     .kind = SettingKind::kText,
     .defaultValue = "",
     .meaning = "its password; none is sent when empty",
     .secret = true,
     .store = [](Settings& s, const SettingValue& v) { s.db.Password = v.text; }},
    {.name = "DB_NAME",
     .kind = SettingKind::kText,
     .defaultValue = "linkedin_jobs",
     .meaning = "database",
     .store = [](Settings& s, const SettingValue& v) { s.db.DBName = v.text; }},
    {.name = "DB_SSLMODE",
     .kind = SettingKind::kText,
     .defaultValue = "disable",
     .meaning = "disable, require, verify-ca or verify-full",
     .store = [](Settings& s, const SettingValue& v) { s.db.SSLMode = v.text; }},
    {.name = "FITSWEEP_DB_STATEMENT_TIMEOUT",
     .kind = SettingKind::kDuration,
     .defaultValue = "0s",
     .meaning = "limit on each database statement and lock wait, up to {max}; 0s: none",
     .min = 0,
     .max = 86400,
     .store = [](Settings& s, const SettingValue& v) { s.db.statementTimeout = v.duration; }},
    {.name = "OPENROUTER_API_KEY",
     .kind = SettingKind::kText,
     .defaultValue = "",
     .meaning = "bearer token sent with every chat request",
     .secret = true,
     .store = [](Settings& s, const SettingValue& v) { s.chat.apiKey = v.text; }},
    {.name = "CV_AI_MODEL",
     .kind = SettingKind::kText,
     .defaultValue = "",
     .meaning = "model identifier sent with every chat request",
     .store = [](Settings& s, const SettingValue& v) { s.chat.model = v.text; }},
    {.name = "OPENROUTER_BASE_URL",
     .kind = SettingKind::kText,
     .defaultValue = kDefaultChatBaseURL,
     .meaning = "base URL of the OpenAI-style chat service (/chat/completions is added)",
     .store = [](Settings& s, const SettingValue& v) { s.chat.baseURL = v.text; }},
    {.name = "RABBITMQ_URL",
     .kind = SettingKind::kText,
     .defaultValue = kDefaultBrokerURL,
     .meaning = "AMQP URL of the broker, amqp:// or amqps://",
     .secret = true,
     .store = [](Settings& s, const SettingValue& v) { s.brokerURL = v.text; }},
    {.name = "FITSWEEP_CONCURRENCY",
     .kind = SettingKind::kWholeNumber,
     .defaultValue = "1",
     .meaning = "how many postings are assessed at the same time ({min} to {max})",
     .min = 1,
     .max = 256,
     .store = [](Settings& s,
                 const SettingValue& v) { s.concurrency = static_cast<int>(v.number); }},
    {.name = "FITSWEEP_DB_CONNECTIONS",
     .kind = SettingKind::kWholeNumber,
     .defaultValue = "0",
     .meaning = "most database connections a run holds open at once ({min} to {max}); 0: one for "
                "every 32 postings in flight, up to 4",
     .min = 0,
     .max = 64,
     .store = [](Settings& s,
                 const SettingValue& v) { s.db.connections = static_cast<int>(v.number); }},
    {.name = "FITSWEEP_METRICS_FILE",
     .kind = SettingKind::kText,
     .defaultValue = "",
     .meaning = "file each run replaces with its metrics (Prometheus text format); none when empty",
     .store = [](Settings& s, const SettingValue& v) { s.metricsFile = v.text; }},
    {.name = "FITSWEEP_MAX_RETRIES",
     .kind = SettingKind::kWholeNumber,
     .defaultValue = "0",
     .meaning =
         "times a chat request that failed in a way that may pass is sent again ({min} to {max})",
     .min = 0,
     .max = 10,
     .store = [](Settings& s,
                 const SettingValue& v) { s.chat.maxRetries = static_cast<int>(v.number); }},
    {.name = "FITSWEEP_MAX_RPM",
     .kind = SettingKind::kWholeNumber,
     .defaultValue = "0",
     .meaning = "most chat requests started per minute (1 to {max}); 0: no limit",
     .min = 0,
     .max = 100000,
     .store = [](Settings& s, const SettingValue& v) { s.chat.maxRPM = v.number; }},
    {.name = "FITSWEEP_RESPONSE_FORMAT",
     .kind = SettingKind::kChoice,
     .defaultValue = "",
     .meaning = "json_object or json_schema: ask for structured output",
     .choices = kResponseFormats,
     .store =
         [](Settings& s, const SettingValue& v) {
           s.chat.responseFormat = static_cast<ResponseFormat>(v.number);
         }},
    {.name = "FITSWEEP_ACCEPT_FENCED_JSON",
     .kind = SettingKind::kBoolean,
     .defaultValue = "off",
     .meaning = "accept a verdict wrapped in a code fence (boolean)",
     .store = [](Settings& s, const SettingValue& v) { s.chat.acceptFencedJSON = v.flag; }},
    {.name = "FITSWEEP_LOG_USAGE",
     .kind = SettingKind::kBoolean,
     .defaultValue = "off",
     .meaning = "log tokens and cost per posting and in total (boolean)",
     .store = [](Settings& s, const SettingValue& v) { s.chat.logUsage = v.flag; }},
    {.name = "FITSWEEP_STORE_VERDICTS",
     .kind = SettingKind::kBoolean,
     .defaultValue = "off",
     .meaning = "store every assessment in the table job_assessments (boolean)",
     .store = [](Settings& s, const SettingValue& v) { s.storeVerdicts = v.flag; }},
    {.name = "FITSWEEP_REUSE_VERDICTS",
     .kind = SettingKind::kDuration,
     .defaultValue = "",
     .meaning = "reuse the stored verdict of an identical request made within this ({min} to "
                "{max}); needs FITSWEEP_STORE_VERDICTS; off when empty",
     .min = 1,
     .max = 365 * 86400,
     .store = [](Settings& s, const SettingValue& v) { s.reuseVerdicts = v.duration; }},
    {.name = "FITSWEEP_SHADOW_MODELS",
     .kind = SettingKind::kText,
     .defaultValue = "",
     .meaning = "up to 3 models, comma-separated, each assessed posting is also sent to and "
                "stored for; needs FITSWEEP_STORE_VERDICTS; none when empty",
     .store = [](Settings& s, const SettingValue& v) { s.shadowModels = splitModels(v.text); }},
    {.name = "FITSWEEP_MAX_RUN_TOKENS",
     .kind = SettingKind::kWholeNumber,
     .defaultValue = "0",
     .meaning = "tokens a run may use before it starts no more postings (1 to {max}); 0: no limit",
     .min = 0,
     .max = 1'000'000'000'000,
     .store = [](Settings& s, const SettingValue& v) { s.maxRunTokens = v.number; }},
    {.name = "FITSWEEP_MAX_RUN_COST",
     .kind = SettingKind::kAmount,
     .defaultValue = "",
     .meaning = "cost, as the chat service reports it, a run may reach before it starts no more "
                "postings; no limit when empty",
     .store = [](Settings& s, const SettingValue& v) { s.maxRunCost = v.amount; }},
    {.name = "FITSWEEP_RELIABLE_ANNOUNCE",
     .kind = SettingKind::kBoolean,
     .defaultValue = "off",
     .meaning = "queue announcements in job_announcements, send them with confirms (boolean)",
     .store = [](Settings& s, const SettingValue& v) { s.reliableAnnounce = v.flag; }},
};

// The connections a run holds at most when FITSWEEP_DB_CONNECTIONS leaves it
// open: one for every 32 postings in flight, up to 4, so that the server's
// connection limit is never approached. More server processes only compete
// for the same cores: at 256 in flight a pass was shorter with 4 than with 8.
int DefaultConnections(int concurrency) { return std::clamp((concurrency + 31) / 32, 1, 4); }

// The value of `key`, or empty text when it is unset.
std::string envOrEmpty(std::string_view key) { return getEnv(std::string(key), ""); }

// A secret's value and where it came from.
struct Sourced {
  std::string value;
  std::string from;
};

// The content of the secret file at `path`, less one trailing line feed;
// `what` names it in an error ("DB_PASSWORD_FILE", "credential db_password"),
// which shows the path, never the content.
common::Result<std::string> readSecretFile(const std::string& what, const std::string& path) {
  auto content = common::ReadFile(path);
  const std::string named = "Invalid " + what + " " + common::Quote(path) + ": ";
  if (!content) return common::Fail(named + content.error().message());
  if (content->ends_with('\n')) content->pop_back();
  if (content->empty()) return common::Fail(named + "the file is empty");
  return *content;
}

// The secret `name` from the one place it is given: its own variable, the
// file NAME_FILE names, or systemd's credential of its name in lower case.
// Given in two places, it is refused rather than one silently winning.
common::Result<Sourced> readSecret(std::string_view name) {
  const std::string fileVariable = std::string(name) + "_FILE";
  const std::string inEnv = envOrEmpty(name);
  const std::string path = envOrEmpty(fileVariable);
  const std::string credential = CredentialName(name);
  std::string credentialPath;
  if (const std::string folder = envOrEmpty("CREDENTIALS_DIRECTORY"); !folder.empty()) {
    std::error_code ec;
    credentialPath = (std::filesystem::path(folder) / credential).string();
    if (!std::filesystem::exists(credentialPath, ec)) credentialPath.clear();
  }
  const std::string other = !inEnv.empty() ? std::string(name) : fileVariable;
  if (!path.empty() && !inEnv.empty()) {
    return common::Fail("Invalid " + fileVariable + ": " + std::string(name) + " is set too");
  }
  if (!credentialPath.empty() && (!inEnv.empty() || !path.empty())) {
    return common::Fail("Invalid credential " + credential + ": " + other + " is set too");
  }
  if (!path.empty() || !credentialPath.empty()) {
    const bool file = !path.empty();
    const std::string what = file ? fileVariable : "credential " + credential;
    auto value = readSecretFile(what, file ? path : credentialPath);
    if (!value) return common::Fail(value.error());
    return Sourced{*value, file ? "file " + path : "credential " + credential};
  }
  return Sourced{inEnv, inEnv.empty() ? "unset" : "the environment"};
}

// The text of `setting` as read from the environment (and, for a secret,
// from its file); records where a secret came from in `settings`.
common::Result<std::string> readValue(const Setting& setting, Settings& settings) {
  if (!setting.secret) return envOrEmpty(setting.name);
  auto secret = readSecret(setting.name);
  settings.secretOrigins.push_back(
      {setting.name, secret ? secret->from : std::string("unreadable")});
  if (!secret) return common::Fail(secret.error());
  return secret->value;
}

// Fills every field from the environment, or only those passed on unchanged
// when `passedOnOnly` (the FITSWEEP_* ones take their defaults). A refused
// value leaves its default and adds its error to `errors`; with `firstOnly`
// the reading stops there.
Settings load(bool passedOnOnly, bool firstOnly, std::vector<common::Error>& errors) {
  Settings settings;
  for (const Setting& setting : kTable) {
    const bool read = !passedOnOnly || !setting.name.starts_with("FITSWEEP_");
    auto text = read ? readValue(setting, settings) : std::string();
    common::Result<SettingValue> value =
        text ? ParseSetting(setting, *text) : common::Fail(text.error());
    if (!value) {
      errors.push_back(value.error());
      if (firstOnly) break;
      value = ParseSetting(setting, "");
    }
    setting.store(settings, *value);
  }
  if (settings.db.connections == 0) {
    settings.db.connections = DefaultConnections(settings.concurrency);
  }
  // Reused verdicts come from the stored ones, and shadow verdicts are
  // kept only there.
  if (errors.empty() || !firstOnly) {
    if (settings.reuseVerdicts.count() > 0 && !settings.storeVerdicts) {
      errors.emplace_back("Invalid FITSWEEP_REUSE_VERDICTS " +
                          common::Quote(envOrEmpty("FITSWEEP_REUSE_VERDICTS")) +
                          ": needs FITSWEEP_STORE_VERDICTS");
    }
    std::string fault = shadowModelsFault(settings.shadowModels, settings.chat.model);
    if (fault.empty() && !settings.shadowModels.empty() && !settings.storeVerdicts) {
      fault = "needs FITSWEEP_STORE_VERDICTS";
    }
    if (!fault.empty()) {
      errors.emplace_back("Invalid FITSWEEP_SHADOW_MODELS " +
                          common::Quote(envOrEmpty("FITSWEEP_SHADOW_MODELS")) + ": " + fault);
    }
  }
  return settings;
}

}  // namespace

std::span<const Setting> SettingsTable() { return kTable; }

std::string CredentialName(std::string_view setting) {
  std::string name(setting);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::string SecretOriginsText(const Settings& settings) {
  std::string text;
  bool fromFile = false;
  for (const SecretOrigin& origin : settings.secretOrigins) {
    fromFile =
        fromFile || origin.from.starts_with("file ") || origin.from.starts_with("credential ");
    text.append(text.empty() ? "" : ", ").append(origin.name);
    text.append(origin.from == "unset" ? " " : " from ").append(origin.from);
  }
  return fromFile ? text : "";
}

std::string getEnv(const std::string& key, const std::string& defaultValue) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

Config LoadConfigFromEnv() { return LoadConnectionSettingsFromEnv().db; }

Settings LoadConnectionSettingsFromEnv() {
  std::vector<common::Error> none;
  return load(/*passedOnOnly=*/true, /*firstOnly=*/false, none);
}

common::Result<Settings> LoadSettingsFromEnv() {
  std::vector<common::Error> errors;
  Settings settings = load(/*passedOnOnly=*/false, /*firstOnly=*/true, errors);
  if (!errors.empty()) return common::Fail(errors.front());
  return settings;
}

LoadedSettings LoadEverySettingFromEnv() {
  LoadedSettings loaded;
  loaded.settings = load(/*passedOnOnly=*/false, /*firstOnly=*/false, loaded.errors);
  return loaded;
}

std::string LoadedSettings::ErrorLines() const {
  std::string lines;
  for (const common::Error& error : errors) {
    lines.append(lines.empty() ? "" : "\n").append(error.message());
  }
  return lines;
}

}  // namespace infrastructure
