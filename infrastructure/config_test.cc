/*
 * Sets environment variables, runs the loaders of config.h over them, and compares the resulting
 * settings or the exact error text. The environment belongs to the whole process, so the
 * ConfigTest fixture clears each variable that a setting can read around each test, and tests that
 * loop over cases call SetUp again between them. Variables() takes that list from SettingsTable(),
 * so a new row is cleared without a change here. The SettingsTableTest and SettingParseTest cases
 * need no fixture: they check the table's rows and hand text straight to the parsers. Error
 * messages are compared word for word in most places, so rewording one in the code means changing
 * it here too.
 */
#include "infrastructure/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace infrastructure {
namespace {

// Every variable a setting reads: its own, and for a secret the file
// variant; plus where systemd hands credentials over.
std::vector<std::string> Variables() {
  // This name has no row in the table, so it is added by hand; left set, a credentials folder of
  // the surrounding service could supply secrets to a test that expects none.
  std::vector<std::string> names{"CREDENTIALS_DIRECTORY"};
  for (const Setting& setting : SettingsTable()) {
    names.emplace_back(setting.name);
    // Only a secret has a _FILE variant, as readValue goes to readSecret for secret rows alone.
    if (setting.secret) names.push_back(std::string(setting.name) + "_FILE");
  }
  return names;
}

// Gives each test an environment in which the settings are unset, whatever the shell that started
// the tests had exported.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& v : Variables()) unsetenv(v.c_str());
  }
  // Clearing again afterwards keeps a test's last values from reaching tests that don't use this
  // fixture.
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, DefaultsWhenUnset) {
  const Config c = LoadConfigFromEnv();
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.Port, "5432");
  EXPECT_EQ(c.User, "postgres");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.DBName, "linkedin_jobs");
  EXPECT_EQ(c.SSLMode, "disable");
}

// Two rules meet here: an empty variable yields the default, while any other text of a DB_*
// setting passes through untouched. A single space therefore counts as a value, and the capitals
// of "Verify-Full" survive because the mode isn't checked against the list in its meaning.
TEST_F(ConfigTest, EmptyCountsAsUnsetOtherValuesAreKeptExactly) {
  setenv("DB_PORT", "", 1);
  setenv("DB_HOST", " ", 1);
  setenv("DB_USER", "App User", 1);
  setenv("DB_PASSWORD", "p w'd\\", 1);
  setenv("DB_NAME", "jobs", 1);
  setenv("DB_SSLMODE", "Verify-Full", 1);
  const Config c = LoadConfigFromEnv();
  EXPECT_EQ(c.Port, "5432");
  EXPECT_EQ(c.Host, " ");
  EXPECT_EQ(c.User, "App User");
  EXPECT_EQ(c.Password, "p w'd\\");
  EXPECT_EQ(c.DBName, "jobs");
  EXPECT_EQ(c.SSLMode, "Verify-Full");
}

// Unset and empty take the same branch in getEnv, so a caller can't tell them apart; the steps go
// through unset, empty and set in turn.
TEST_F(ConfigTest, GetEnvFallsBackOnlyForUnsetOrEmpty) {
  EXPECT_EQ(getEnv("DB_NAME", "fallback"), "fallback");
  setenv("DB_NAME", "", 1);
  EXPECT_EQ(getEnv("DB_NAME", "fallback"), "fallback");
  setenv("DB_NAME", "x", 1);
  EXPECT_EQ(getEnv("DB_NAME", "fallback"), "x");
}

TEST_F(ConfigTest, SettingsDefaultsAndEmptyValues) {
  auto s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->db.DBName, "linkedin_jobs");
  EXPECT_EQ(s->chat.apiKey, "");
  EXPECT_EQ(s->chat.model, "");
  EXPECT_EQ(s->chat.baseURL, "https://openrouter.ai/api/v1");
  EXPECT_EQ(s->brokerURL, "amqp://localhost:5672/");

  // The key and the model have no default: they are used as they come.
  setenv("OPENROUTER_API_KEY", " ", 1);
  // Empty text selects the row's default, which for the model is itself empty, so the result
  // matches the unset case above; the two URLs below fall back to real defaults instead.
  setenv("CV_AI_MODEL", "", 1);
  setenv("OPENROUTER_BASE_URL", "", 1);
  setenv("RABBITMQ_URL", "", 1);
  s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->chat.apiKey, " ");
  EXPECT_EQ(s->chat.model, "");
  EXPECT_EQ(s->chat.baseURL, "https://openrouter.ai/api/v1");
  EXPECT_EQ(s->brokerURL, "amqp://localhost:5672/");

  // Values are never judged here, however odd: the broker client and the
  // chat exchange report them where they are used.
  setenv("OPENROUTER_BASE_URL", "not a url", 1);
  setenv("RABBITMQ_URL", "amqp://u:p@h:notaport/", 1);
  s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->chat.baseURL, "not a url");
  EXPECT_EQ(s->brokerURL, "amqp://u:p@h:notaport/");
}

TEST_F(ConfigTest, ChatReplySettings) {
  // Loads afresh at each call, so it sees whatever the test has set by then. A failed ASSERT_TRUE
  // returns from the lambda only, which is enough to keep the lines below it from reading a
  // missing result.
  const auto expectChat = [](int retries, long rpm, ResponseFormat format, bool fenced,
                             bool usage) {
    auto s = LoadSettingsFromEnv();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->chat.maxRetries, retries);
    EXPECT_EQ(s->chat.maxRPM, rpm);
    EXPECT_EQ(s->chat.responseFormat, format);
    EXPECT_EQ(s->chat.acceptFencedJSON, fenced);
    EXPECT_EQ(s->chat.logUsage, usage);
  };
  expectChat(0, 0, ResponseFormat::kNone, false, false);

  // Both numbers sit exactly on their row's upper limit, showing that limits are inclusive; 11 and
  // 100001 are refused further down.
  setenv("FITSWEEP_MAX_RETRIES", "10", 1);
  setenv("FITSWEEP_MAX_RPM", "100000", 1);
  setenv("FITSWEEP_RESPONSE_FORMAT", "json_schema", 1);
  setenv("FITSWEEP_ACCEPT_FENCED_JSON", "Yes", 1);
  setenv("FITSWEEP_LOG_USAGE", "1", 1);
  expectChat(10, 100000, ResponseFormat::kJSONSchema, true, true);
  setenv("FITSWEEP_RESPONSE_FORMAT", "json_object", 1);
  // An empty boolean goes back to the row's default, off, so logUsage turns false while the fenced
  // setting keeps its "Yes".
  setenv("FITSWEEP_LOG_USAGE", "", 1);
  expectChat(10, 100000, ResponseFormat::kJSONObject, true, false);

  // The allowed part of the messages, shared by several rows below. The lower limit shown for
  // FITSWEEP_MAX_RPM is 0, since 0 is accepted there and means no limit.
  const std::string whole = "must be a whole number from ";
  const std::string boolean = "must be one of 1, true, yes, 0, false, no";
  const struct {
    const char* name;
    const char* value;
    std::string allowed;
  } invalid[] = {
      {"FITSWEEP_MAX_RETRIES", "11", whole + "0 to 10"},
      {"FITSWEEP_MAX_RETRIES", "-1", whole + "0 to 10"},
      {"FITSWEEP_MAX_RPM", "100001", whole + "0 to 100000"},
      {"FITSWEEP_MAX_RPM", "1.5", whole + "0 to 100000"},
      {"FITSWEEP_RESPONSE_FORMAT", "json", "must be one of json_object, json_schema"},
      {"FITSWEEP_RESPONSE_FORMAT", "JSON_OBJECT", "must be one of json_object, json_schema"},
      {"FITSWEEP_ACCEPT_FENCED_JSON", "on", boolean},
      {"FITSWEEP_LOG_USAGE", "2", boolean},
  };
  // Choices are matched with their case, so "JSON_OBJECT" is refused, although booleans accept
  // "Yes". The word "on" is refused too, even though the table writes boolean defaults as off.
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    // Without this reset an earlier bad value would still be set, and loading stops at the first
    // refusal in table order: a leftover FITSWEEP_MAX_RETRIES of "-1" would hide the error
    // expected for FITSWEEP_MAX_RPM.
    SetUp();
    setenv(c.name, c.value, 1);
    auto bad = LoadSettingsFromEnv();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              std::string("Invalid ") + c.name + " \"" + c.value + "\": " + c.allowed);
  }
}

// `text` with each "$dir" replaced by `dir`.
std::string InDir(std::string text, const std::string& dir) {
  // The 4 is the length of "$dir". Each search starts from the beginning again, so `dir` itself
  // must not contain that marker, or the loop would not end.
  for (std::size_t at; (at = text.find("$dir")) != std::string::npos;) text.replace(at, 4, dir);
  return text;
}

// A secret comes from one place: its variable, the file NAME_FILE names, or
// systemd's credentials folder. An error names the path, never the content.
TEST_F(ConfigTest, SecretsFromFiles) {
  namespace fs = std::filesystem;
  // mkdtemp needs the six X at the end and overwrites them in place with a unique suffix, hence a
  // string that isn't const and is passed through data().
  std::string dir = (fs::temp_directory_path() / "fitsweep-secrets-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;    // "$dir" stands for the scratch folder
    std::map<std::string, std::string> files;  // relative to it
    // Holds either the expected password or the expected error; an empty `from` below is what
    // tells the loop which of the two it is.
    std::string want;                          // DB_PASSWORD, or the error
    std::string from;                          // empty: refused
  };
  // The cases cover each source alone, each pair of sources together, and files that yield no
  // value. Only one line feed is dropped: "s3cret\n\n" becomes "s3cret\n", and a file of just "\n"
  // becomes empty and is refused. A missing credential file means the secret isn't given there, so
  // the variable is used, whereas a missing file named by DB_PASSWORD_FILE is an error. Opening a
  // folder succeeds and reading it fails, which is why that message says "read" and not "open".
  const Case cases[] = {
      {"file", {{"DB_PASSWORD_FILE", "$dir/pw"}}, {{"pw", "s3 cret\n"}}, "s3 cret", "file $dir/pw"},
      {"one trailing line feed dropped",
       {{"DB_PASSWORD_FILE", "$dir/pw"}},
       {{"pw", "s3cret\n\n"}},
       "s3cret\n",
       "file $dir/pw"},
      {"no line feed",
       {{"DB_PASSWORD_FILE", "$dir/pw"}},
       {{"pw", "s3cret"}},
       "s3cret",
       "file $dir/pw"},
      {"credential",
       {{"CREDENTIALS_DIRECTORY", "$dir/creds"}},
       {{"creds/db_password", "cred\n"}},
       "cred",
       "credential db_password"},
      {"credentials folder without this one",
       {{"CREDENTIALS_DIRECTORY", "$dir/creds"}, {"DB_PASSWORD", "plain"}},
       {{"creds/other", "x"}},
       "plain",
       "the environment"},
      {"variable and file",
       {{"DB_PASSWORD", "plain"}, {"DB_PASSWORD_FILE", "$dir/pw"}},
       {{"pw", "s3cret"}},
       "Invalid DB_PASSWORD_FILE: DB_PASSWORD is set too",
       ""},
      {"variable and credential",
       {{"DB_PASSWORD", "plain"}, {"CREDENTIALS_DIRECTORY", "$dir/creds"}},
       {{"creds/db_password", "cred"}},
       "Invalid credential db_password: DB_PASSWORD is set too",
       ""},
      {"file and credential",
       {{"DB_PASSWORD_FILE", "$dir/pw"}, {"CREDENTIALS_DIRECTORY", "$dir/creds"}},
       {{"pw", "s3cret"}, {"creds/db_password", "cred"}},
       "Invalid credential db_password: DB_PASSWORD_FILE is set too",
       ""},
      {"missing file",
       {{"DB_PASSWORD_FILE", "$dir/none"}},
       {},
       "Invalid DB_PASSWORD_FILE \"$dir/none\": open $dir/none: No such file or directory",
       ""},
      {"a folder",
       {{"DB_PASSWORD_FILE", "$dir"}},
       {},
       "Invalid DB_PASSWORD_FILE \"$dir\": read $dir: Is a directory",
       ""},
      {"empty file",
       {{"DB_PASSWORD_FILE", "$dir/pw"}},
       {{"pw", ""}},
       "Invalid DB_PASSWORD_FILE \"$dir/pw\": the file is empty",
       ""},
      {"a line feed alone",
       {{"DB_PASSWORD_FILE", "$dir/pw"}},
       {{"pw", "\n"}},
       "Invalid DB_PASSWORD_FILE \"$dir/pw\": the file is empty",
       ""},
      {"empty credential",
       {{"CREDENTIALS_DIRECTORY", "$dir/creds"}},
       {{"creds/db_password", ""}},
       "Invalid credential db_password \"$dir/creds/db_password\": the file is empty",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The folder is rebuilt for each case, since a creds/db_password left by one case would count
    // as a second source in the next.
    fs::remove_all(dir);
    fs::create_directories(dir + "/creds");
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // anything is loaded.
    for (const auto& [name, content] : c.files) std::ofstream(dir + "/" + name) << content;
    for (const auto& [name, value] : c.env) setenv(name.c_str(), InDir(value, dir).c_str(), 1);

    auto s = LoadSettingsFromEnv();
    // Each refused case has exactly one bad setting, so the loader that goes on past errors must
    // report the same single line as the one that stops.
    const LoadedSettings every = LoadEverySettingFromEnv();
    if (c.from.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), InDir(c.want, dir));
      EXPECT_EQ(every.ErrorLines(), InDir(c.want, dir));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->db.Password, c.want);
    // DB_PASSWORD doesn't start with FITSWEEP_, so the loader for connection settings reads it
    // too, and must follow the same rules for files and credentials.
    EXPECT_EQ(LoadConnectionSettingsFromEnv().db.Password, c.want);
    const std::string origins = SecretOriginsText(*s);
    // The text stays empty unless at least one secret came from a file or credential; once one
    // did, all three secrets are listed in table order, the unset ones included.
    EXPECT_EQ(origins, c.from == "the environment"
                           ? ""
                           : "DB_PASSWORD from " + InDir(c.from, dir) +
                                 ", OPENROUTER_API_KEY unset, RABBITMQ_URL unset");
  }

  // Each secret's file goes to its own setting.
  SetUp();
  fs::remove_all(dir);
  fs::create_directories(dir + "/creds");
  std::ofstream(dir + "/key") << "sk-file\n";
  std::ofstream(dir + "/creds/rabbitmq_url") << "amqp://u:p@mq/\n";
  setenv("OPENROUTER_API_KEY_FILE", (dir + "/key").c_str(), 1);
  setenv("CREDENTIALS_DIRECTORY", (dir + "/creds").c_str(), 1);
  // Three sources are mixed in one load. The password came from its variable, yet it is named in
  // the origins text because the other two came from files.
  setenv("DB_PASSWORD", "plain", 1);
  auto s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->chat.apiKey, "sk-file");
  EXPECT_EQ(s->brokerURL, "amqp://u:p@mq/");
  EXPECT_EQ(SecretOriginsText(*s),
            "DB_PASSWORD from the environment, OPENROUTER_API_KEY from file " + dir +
                "/key, RABBITMQ_URL from credential rabbitmq_url");
  fs::remove_all(dir);
}

TEST_F(ConfigTest, StatementTimeoutIsOffUnlessAskedAndConnectingIsAlwaysBounded) {
  auto s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->db.statementTimeout, std::chrono::seconds(0));
  // The connect timeout has no row in the table, so no load changes it: the 10 seconds come from
  // the field's initial value in Config.
  EXPECT_EQ(s->db.connectTimeout, std::chrono::seconds(10));

  setenv("FITSWEEP_DB_STATEMENT_TIMEOUT", "2m", 1);
  s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->db.statementTimeout, std::chrono::seconds(120));

  // A bare number is refused and not taken as seconds, so the unit must be written out.
  setenv("FITSWEEP_DB_STATEMENT_TIMEOUT", "30", 1);
  s = LoadSettingsFromEnv();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Invalid FITSWEEP_DB_STATEMENT_TIMEOUT \"30\": must be a duration from 0s to 1d: a "
            "whole number followed by s, m, h or d, as in 30s, 5m, 2h, 30d");
}

// Left at 0, the pool grows with the postings in flight, one connection for
// every 32 up to 4, well below the server's usual connection limit.
TEST_F(ConfigTest, DatabaseConnectionsFollowTheConcurrencyUnlessSet) {
  struct Case {
    const char* concurrency;
    const char* connections;  // null: unset
    int want;
  };
  // With c postings in flight the default is (c + 31) / 32 in whole numbers, held between 1 and 4:
  // 32 gives 63 / 32 = 1, 33 gives 64 / 32 = 2, and 256 gives 8, cut to 4. An explicit "0" acts
  // like unset. A number that is given is kept as it is, so 64 stands even with one posting in
  // flight.
  for (const Case& c : {Case{nullptr, nullptr, 1}, Case{"32", nullptr, 1}, Case{"33", nullptr, 2},
                        Case{"128", nullptr, 4}, Case{"256", nullptr, 4}, Case{"256", "0", 4},
                        Case{"8", "3", 3}, Case{nullptr, "64", 64}}) {
    SCOPED_TRACE(std::string(c.concurrency ? c.concurrency : "-") + " " +
                 (c.connections ? c.connections : "-"));
    SetUp();
    if (c.concurrency) setenv("FITSWEEP_CONCURRENCY", c.concurrency, 1);
    if (c.connections) setenv("FITSWEEP_DB_CONNECTIONS", c.connections, 1);
    auto s = LoadSettingsFromEnv();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->db.connections, c.want);
  }
  // Replaces the "64" of the last case; 65 is one past the row's limit and is refused, not lowered
  // to 64.
  setenv("FITSWEEP_DB_CONNECTIONS", "65", 1);
  auto s = LoadSettingsFromEnv();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Invalid FITSWEEP_DB_CONNECTIONS \"65\": must be a whole number from 0 to 64");
}

TEST_F(ConfigTest, StoringVerdictsIsOffUnlessAsked) {
  auto s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->storeVerdicts);

  setenv("FITSWEEP_STORE_VERDICTS", "Yes", 1);
  s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->storeVerdicts);

  // A word outside the list is an error and doesn't quietly mean off, so a typing mistake stops
  // the load.
  setenv("FITSWEEP_STORE_VERDICTS", "sometimes", 1);
  s = LoadSettingsFromEnv();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Invalid FITSWEEP_STORE_VERDICTS \"sometimes\": must be one of 1, true, yes, 0, "
            "false, no");
}

TEST_F(ConfigTest, ReliableAnnouncementsAreOffUnlessAsked) {
  auto s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->reliableAnnounce);

  setenv("FITSWEEP_RELIABLE_ANNOUNCE", "TRUE", 1);
  s = LoadSettingsFromEnv();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->reliableAnnounce);

  setenv("FITSWEEP_RELIABLE_ANNOUNCE", "2", 1);
  s = LoadSettingsFromEnv();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Invalid FITSWEEP_RELIABLE_ANNOUNCE \"2\": must be one of 1, true, yes, 0, false, no");
}

// The variables are set in another order than the table's on purpose of the check: the errors must
// come out in table order, with concurrency first and log usage last, and the valid settings
// between them must still be read.
TEST_F(ConfigTest, EveryRefusedValueAtOnceOrTheFirstAlone) {
  setenv("FITSWEEP_LOG_USAGE", "maybe", 1);
  setenv("FITSWEEP_CONCURRENCY", "0", 1);
  setenv("FITSWEEP_MAX_RETRIES", "3", 1);
  setenv("FITSWEEP_RESPONSE_FORMAT", "xml", 1);
  setenv("DB_NAME", "jobs", 1);

  const LoadedSettings loaded = LoadEverySettingFromEnv();
  EXPECT_EQ(loaded.ErrorLines(),
            "Invalid FITSWEEP_CONCURRENCY \"0\": must be a whole number from 1 to 256\n"
            "Invalid FITSWEEP_RESPONSE_FORMAT \"xml\": must be one of json_object, json_schema\n"
            "Invalid FITSWEEP_LOG_USAGE \"maybe\": must be one of 1, true, yes, 0, false, no");
  // Refused values keep their defaults; the others are read.
  EXPECT_EQ(loaded.settings.concurrency, 1);
  EXPECT_EQ(loaded.settings.chat.responseFormat, ResponseFormat::kNone);
  EXPECT_EQ(loaded.settings.chat.maxRetries, 3);
  EXPECT_EQ(loaded.settings.db.DBName, "jobs");

  auto first = LoadSettingsFromEnv();
  ASSERT_FALSE(first);
  // The stopping loader breaks at its first refusal, so its one error has to equal the first one
  // that the full loader collected.
  EXPECT_EQ(first.error(), loaded.errors.front());

  SetUp();
  EXPECT_EQ(LoadEverySettingFromEnv().ErrorLines(), "");
}

// A row added to the table must be whole: a default it accepts itself, a
// field to go to, a name of its own.
TEST(SettingsTableTest, EveryRowIsUsable) {
  std::set<std::string_view> names;
  for (const Setting& s : SettingsTable()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(names.insert(s.name).second) << "named twice";
    // load calls `store` for each row without a check, so a row without one would crash at the
    // first load.
    EXPECT_NE(s.store, nullptr);
    EXPECT_FALSE(s.meaning.empty());
    // Empty text makes ParseSetting take the row's default. After a refused value, load parses ""
    // and uses the result without testing it, so a default that its own row refuses would break
    // that path.
    auto fallback = ParseSetting(s, "");
    EXPECT_TRUE(fallback) << fallback.error().message();
    // Boolean defaults are written as off or on, words that a user can't type as a value, so they
    // get a check of their own.
    if (s.kind == SettingKind::kBoolean) {
      EXPECT_TRUE(s.defaultValue == "off" || s.defaultValue == "on");
    }
  }
}

TEST(SettingParseTest, Durations) {
  using std::chrono::seconds;
  // A row made for this test, outside the table; it has no `store` because it is only parsed and
  // described, never loaded.
  const Setting timeout{.name = "FITSWEEP_T",
                        .kind = SettingKind::kDuration,
                        .defaultValue = "5m",
                        .meaning = "at most {max}",
                        .min = 1,
                        .max = 30 * 86400};
  struct Case {
    const char* value;
    long want;  // -1: refused
  };
  // The limits are 1s and 30d = 30 * 86400 = 2592000 seconds, both inclusive, so "0s" and "31d"
  // fall just outside. Leading zeros are ignored, the unit must be in lower case and directly
  // after the digits, and a number too large for 64 bits is refused like any other bad value.
  const Case cases[] = {
      {"", 300},        {"30s", 30},   {"5m", 300},  {"2h", 7200},
      {"30d", 2592000}, {"0030s", 30}, {"0s", -1},   {"31d", -1},
      {"30", -1},       {"s", -1},     {"5 m", -1},  {"5M", -1},
      {"1w", -1},       {"-5m", -1},   {"1.5h", -1}, {"99999999999999999999d", -1}};
  for (const Case& c : cases) {
    auto d = ParseSetting(timeout, c.value);
    if (c.want < 0) {
      ASSERT_FALSE(d) << c.value;
      EXPECT_EQ(d.error().message(),
                std::string("Invalid FITSWEEP_T \"") + c.value +
                    "\": must be a duration from 1s to 30d: a whole number followed by s, m, h "
                    "or d, as in 30s, 5m, 2h, 30d");
    } else {
      ASSERT_TRUE(d) << c.value << ": " << d.error().message();
      EXPECT_EQ(d->duration, seconds(c.want)) << c.value;
    }
  }
  // The placeholder is filled from the row's own limit, written as a duration: 2592000 seconds
  // reads as 30d.
  EXPECT_EQ(SettingMeaning(timeout), "at most 30d");
}

TEST(SettingParseTest, WholeNumbers) {
  struct Case {
    const char* value;
    long want;  // -1: refused
  };
  // Only digits are accepted, so signs, spaces and trailing letters are refused. "008" is read as
  // decimal 8, and the last value, beyond 64 bits, gets the same message as one just over the
  // limit.
  const Case cases[] = {{"", 1},
                        {"1", 1},
                        {"256", 256},
                        {"008", 8},
                        {"0", -1},
                        {"257", -1},
                        {"-1", -1},
                        {"+5", -1},
                        {"abc", -1},
                        {"4x", -1},
                        {" 4", -1},
                        {"4 ", -1},
                        {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    auto n = ParseWholeNumberSetting("FITSWEEP_N", c.value, 1, 256, 1);
    if (c.want < 0) {
      ASSERT_FALSE(n) << c.value;
      EXPECT_EQ(n.error().message(), std::string("Invalid FITSWEEP_N \"") + c.value +
                                         "\": must be a whole number from 1 to 256");
    } else {
      ASSERT_TRUE(n) << c.value << ": " << n.error().message();
      EXPECT_EQ(*n, c.want) << c.value;
    }
  }
}

TEST(SettingParseTest, Booleans) {
  // The fallback passed in is the opposite of the expected answer, here and in the loop for the
  // negative words, so a parser that merely returned the fallback would fail.
  for (const char* yes : {"1", "true", "TRUE", "Yes", "yes"}) {
    EXPECT_EQ(ParseBoolSetting("FITSWEEP_B", yes, false), true) << yes;
  }
  for (const char* no : {"0", "false", "False", "NO"}) {
    EXPECT_EQ(ParseBoolSetting("FITSWEEP_B", no, true), false) << no;
  }
  EXPECT_EQ(ParseBoolSetting("FITSWEEP_B", "", true), true);
  EXPECT_EQ(ParseBoolSetting("FITSWEEP_B", "", false), false);
  // Only the start and end of the message are compared, which leaves open how the quote mark
  // inside the last value is shown.
  for (const char* bad : {"on", "2", "y", " true", "t\"x"}) {
    auto b = ParseBoolSetting("FITSWEEP_B", bad, false);
    ASSERT_FALSE(b) << bad;
    EXPECT_THAT(b.error().message(), testing::StartsWith("Invalid FITSWEEP_B \""));
    EXPECT_THAT(b.error().message(),
                testing::EndsWith("\": must be one of 1, true, yes, 0, false, no"));
  }
}

}  // namespace
}  // namespace infrastructure
