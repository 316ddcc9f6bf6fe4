/*
 * Turns the text of one setting into a typed value, or into an error that names the setting,
 * quotes the refused text and says what is allowed. ParseSetting settles the empty cases first,
 * then puts the default in place of an empty value and hands the text to the parser for the
 * setting's kind, so a default passes the same checks as a value from outside. The duration parser
 * and the code that writes bounds share one table of units, which keeps error messages and help
 * text in the form that the parser reads. Nothing here keeps state between calls.
 */
#include "infrastructure/setting.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/quote.h"

namespace infrastructure {
namespace {

// The message repeats the refused value, so it must not be used for a secret; ParseSetting never
// comes here for kText.
common::Error invalid(std::string_view name, std::string_view value, std::string_view allowed) {
  return common::Error("Invalid " + std::string(name) + " " + common::Quote(std::string(value)) +
                       ": " + std::string(allowed));
}

// The four-iterator std::equal also compares lengths, so "tru" doesn't match "true". The casts
// matter because std::tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// `value` as a number when it is decimal digits only and fits a long.
std::optional<long> digits(std::string_view value) {
  long number = 0;
  // std::from_chars alone would take a leading minus, so "-5" is refused here; a number too large
  // for a long is refused through `ec`.
  const bool digitsOnly = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (!digitsOnly || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

// Parsing finds a unit by its letter; durationText relies on the order of the table.
struct Unit {
  char letter;
  long seconds;
};
// Largest first, for writing a bound in its largest whole unit.
constexpr Unit kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

// `seconds` in the largest unit that divides it: 30d, 2h, 90s, 0s.
std::string durationText(long seconds) {
  for (const Unit& u : kUnits) {
    // Every unit divides 0, so without the first test 0 would come out as "0d". 7200 isn't a
    // multiple of 86400 but is one of 3600, giving "2h"; 90 falls through to "90s".
    if (seconds != 0 && seconds % u.seconds == 0) {
      return std::to_string(seconds / u.seconds) + u.letter;
    }
  }
  return std::to_string(seconds) + "s";
}

// The result is the index of the matching word, so reordering `choices` changes what a word means
// to the code that stores it.
common::Result<long> parseChoice(const Setting& setting, std::string_view value) {
  std::string listed;
  for (std::size_t i = 0; i < setting.choices.size(); ++i) {
    if (value == setting.choices[i]) return static_cast<long>(i);
    if (setting.choices[i].empty()) continue;
    listed.append(listed.empty() ? "" : ", ").append(setting.choices[i]);
  }
  return common::Fail(invalid(setting.name, value, "must be one of " + listed));
}

// A decimal number above 0: digits with at most one point among them.
common::Result<double> parseAmount(std::string_view name, std::string_view value) {
  // std::from_chars also reads forms such as "1e3", "inf" and "-1"; this test refuses them. An
  // empty value passes it but fails in from_chars.
  const bool decimal = std::all_of(value.begin(), value.end(),
                                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) &&
                       std::count(value.begin(), value.end(), '.') <= 1;
  double amount = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), amount);
  if (!decimal || ec != std::errc() || end != value.data() + value.size() || !(amount > 0)) {
    return common::Fail(invalid(name, value, "must be a decimal number above 0, such as 2.50"));
  }
  return amount;
}

// The search resumes after the inserted text, so a replacement that contains `what` isn't replaced
// again. `what` must not be empty, or the loop wouldn't end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

common::Result<long> ParseWholeNumberSetting(std::string_view name, std::string_view value,
                                             long min, long max, long defaultValue) {
  // The default is returned as it is, without the check against `min` and `max`.
  if (value.empty()) return defaultValue;
  const std::optional<long> number = digits(value);
  if (!number || *number < min || *number > max) {
    return common::Fail(invalid(
        name, value,
        "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max)));
  }
  return *number;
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

common::Result<std::chrono::seconds> ParseDurationSetting(std::string_view name,
                                                          std::string_view value, long min,
                                                          long max) {
  if (!value.empty()) {
    const std::optional<long> count = digits(value.substr(0, value.size() - 1));
    const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                   [&](const Unit& u) { return u.letter == value.back(); });
    // Dividing `max` instead of multiplying first keeps a huge count from overflowing; the product
    // is computed only once this holds. With a `max` of 86400, "25h" is refused because 25 exceeds
    // 86400 / 3600 = 24.
    if (count && unit != std::end(kUnits) && *count <= max / unit->seconds &&
        *count * unit->seconds >= min) {
      return std::chrono::seconds(*count * unit->seconds);
    }
  }
  return common::Fail(invalid(name, value,
                              "must be a duration from " + durationText(min) + " to " +
                                  durationText(max) +
                                  ": a whole number followed by s, m, h or d, as in 30s, 5m, "
                                  "2h, 30d"));
}

common::Result<SettingValue> ParseSetting(const Setting& setting, std::string_view value) {
  // A boolean's default is written "on" or "off", words that ParseBoolSetting refuses, so it is
  // read here, before the default replaces the value.
  if (value.empty() && setting.kind == SettingKind::kBoolean) {
    return SettingValue{.flag = setting.defaultValue == "on"};
  }
  if (value.empty() && setting.defaultValue.empty() &&
      (setting.kind == SettingKind::kDuration || setting.kind == SettingKind::kAmount)) {
    return SettingValue{};  // off
  }
  if (value.empty()) value = setting.defaultValue;
  switch (setting.kind) {
    case SettingKind::kWholeNumber: {
      auto number = ParseWholeNumberSetting(setting.name, value, setting.min, setting.max, 0);
      if (!number) return common::Fail(number.error());
      return SettingValue{.number = *number};
    }
    case SettingKind::kBoolean: {
      auto flag = ParseBoolSetting(setting.name, value, false);
      if (!flag) return common::Fail(flag.error());
      return SettingValue{.flag = *flag};
    }
    case SettingKind::kDuration: {
      auto duration = ParseDurationSetting(setting.name, value, setting.min, setting.max);
      if (!duration) return common::Fail(duration.error());
      return SettingValue{.duration = *duration};
    }
    // An empty value without a default gets this far, and passes only if `choices` holds an empty
    // word.
    case SettingKind::kChoice: {
      auto index = parseChoice(setting, value);
      if (!index) return common::Fail(index.error());
      return SettingValue{.number = *index};
    }
    case SettingKind::kAmount: {
      auto amount = parseAmount(setting.name, value);
      if (!amount) return common::Fail(amount.error());
      return SettingValue{.amount = *amount};
    }
    case SettingKind::kText:
      break;
  }
  return SettingValue{.text = std::string(value)};
}

std::string SettingMeaning(const Setting& setting) {
  const bool duration = setting.kind == SettingKind::kDuration;
  std::string text(setting.meaning);
  replaceAll(text, "{min}", duration ? durationText(setting.min) : std::to_string(setting.min));
  replaceAll(text, "{max}", duration ? durationText(setting.max) : std::to_string(setting.max));
  return text;
}

}  // namespace infrastructure
