#include "infrastructure/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "common/quote.h"

namespace infrastructure {
namespace {

// The value of `key`, or empty text when it is unset.
std::string envOrEmpty(const char* key) {
  const char* value = std::getenv(key);
  return value == nullptr ? std::string() : std::string(value);
}

common::Error invalid(std::string_view name, std::string_view value, std::string_view allowed) {
  return common::Error("Invalid " + std::string(name) + " " + common::Quote(std::string(value)) +
                       ": " + std::string(allowed));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// FITSWEEP_RESPONSE_FORMAT: empty or one of the two formats, spelled exactly.
common::Result<services::ResponseFormat> parseResponseFormat(std::string_view value) {
  if (value.empty()) return services::ResponseFormat::kNone;
  if (value == "json_object") return services::ResponseFormat::kJSONObject;
  if (value == "json_schema") return services::ResponseFormat::kJSONSchema;
  return common::Fail(
      invalid("FITSWEEP_RESPONSE_FORMAT", value, "must be one of json_object, json_schema"));
}

}  // namespace

common::Result<long> ParseWholeNumberSetting(std::string_view name, std::string_view value,
                                             long min, long max, long defaultValue) {
  if (value.empty()) return defaultValue;
  long number = 0;
  const bool digitsOnly =
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (!digitsOnly || ec != std::errc() || end != value.data() + value.size() || number < min ||
      number > max) {
    return common::Fail(invalid(
        name, value,
        "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max)));
  }
  return number;
}

common::Result<bool> ParseBoolSetting(std::string_view name, std::string_view value,
                                      bool defaultValue) {
  if (value.empty()) return defaultValue;
  for (std::string_view yes : {"1", "true", "yes"}) {
    if (equalsIgnoringCase(value, yes)) return true;
  }
  for (std::string_view no : {"0", "false", "no"}) {
    if (equalsIgnoringCase(value, no)) return false;
  }
  return common::Fail(invalid(name, value, "must be one of 1, true, yes, 0, false, no"));
}

std::string getEnv(const std::string& key, const std::string& defaultValue) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

Config LoadConfigFromEnv() {
  return Config{
      .Host = getEnv("DB_HOST", "localhost"),
      .Port = getEnv("DB_PORT", "5432"),
      .User = getEnv("DB_USER", "postgres"),
      .Password = getEnv("DB_PASSWORD", ""),
      .DBName = getEnv("DB_NAME", "linkedin_jobs"),
      .SSLMode = getEnv("DB_SSLMODE", "disable"),
  };
}

Settings LoadConnectionSettingsFromEnv() {
  return Settings{
      .db = LoadConfigFromEnv(),
      .chat =
          {
              .apiKey = envOrEmpty("OPENROUTER_API_KEY"),
              .model = envOrEmpty("CV_AI_MODEL"),
              .baseURL = getEnv("OPENROUTER_BASE_URL", std::string(kDefaultChatBaseURL)),
          },
      .brokerURL = getEnv("RABBITMQ_URL", std::string(kDefaultBrokerURL)),
      .concurrency = 1,
      .metricsFile = "",
      .storeVerdicts = false,
      .reliableAnnounce = false,
  };
}

common::Result<Settings> LoadSettingsFromEnv() {
  auto concurrency = ParseWholeNumberSetting("FITSWEEP_CONCURRENCY",
                                             envOrEmpty("FITSWEEP_CONCURRENCY"), 1, 256, 1);
  if (!concurrency) return common::Fail(concurrency.error());
  auto maxRetries =
      ParseWholeNumberSetting("FITSWEEP_MAX_RETRIES", envOrEmpty("FITSWEEP_MAX_RETRIES"), 0, 10, 0);
  if (!maxRetries) return common::Fail(maxRetries.error());
  auto maxRPM =
      ParseWholeNumberSetting("FITSWEEP_MAX_RPM", envOrEmpty("FITSWEEP_MAX_RPM"), 0, 100000, 0);
  if (!maxRPM) return common::Fail(maxRPM.error());
  auto responseFormat = parseResponseFormat(envOrEmpty("FITSWEEP_RESPONSE_FORMAT"));
  if (!responseFormat) return common::Fail(responseFormat.error());
  auto acceptFenced = ParseBoolSetting("FITSWEEP_ACCEPT_FENCED_JSON",
                                       envOrEmpty("FITSWEEP_ACCEPT_FENCED_JSON"), false);
  if (!acceptFenced) return common::Fail(acceptFenced.error());
  auto logUsage = ParseBoolSetting("FITSWEEP_LOG_USAGE", envOrEmpty("FITSWEEP_LOG_USAGE"), false);
  if (!logUsage) return common::Fail(logUsage.error());

  auto storeVerdicts =
      ParseBoolSetting("FITSWEEP_STORE_VERDICTS", envOrEmpty("FITSWEEP_STORE_VERDICTS"), false);
  if (!storeVerdicts) return common::Fail(storeVerdicts.error());
  auto reliableAnnounce = ParseBoolSetting("FITSWEEP_RELIABLE_ANNOUNCE",
                                           envOrEmpty("FITSWEEP_RELIABLE_ANNOUNCE"), false);
  if (!reliableAnnounce) return common::Fail(reliableAnnounce.error());
  Settings settings = LoadConnectionSettingsFromEnv();
  settings.chat.maxRetries = static_cast<int>(*maxRetries);
  settings.chat.maxRPM = *maxRPM;
  settings.chat.responseFormat = *responseFormat;
  settings.chat.acceptFencedJSON = *acceptFenced;
  settings.chat.logUsage = *logUsage;
  settings.concurrency = static_cast<int>(*concurrency);
  settings.metricsFile = envOrEmpty("FITSWEEP_METRICS_FILE");
  settings.storeVerdicts = *storeVerdicts;
  settings.reliableAnnounce = *reliableAnnounce;
  return settings;
}

}  // namespace infrastructure
