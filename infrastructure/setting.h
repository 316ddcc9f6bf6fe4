#ifndef FITSWEEP_INFRASTRUCTURE_SETTING_H_
#define FITSWEEP_INFRASTRUCTURE_SETTING_H_

// One row of the table of settings: what an environment variable is called,
// what it may hold, its default and what it means. Loading, the validation
// messages, --help and the documentation tests all read the same rows.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace infrastructure {

struct Settings;

// What a setting may hold.
enum class SettingKind {
  kWholeNumber,  // decimal digits only, from `min` to `max`
  kBoolean,      // 1, true, yes or 0, false, no, in any case; default "off" or "on"
  kDuration,     // a whole number and a unit s, m, h or d, from `min` to `max` seconds
  kChoice,       // one of `choices`, spelled exactly
  kAmount,       // a decimal number above 0 (digits with at most one point)
  kText,         // anything; passed on unchanged and never refused here
};

// A setting's value once read; only the member of its kind is set.
struct SettingValue {
  long number = 0;  // kWholeNumber; kChoice: the index in `choices`
  bool flag = false;
  std::chrono::seconds duration{0};
  double amount = 0;   // kAmount
  std::string text{};  // kText
};

// One setting.
struct Setting {
  std::string_view name;
  SettingKind kind;
  // As it is written in the environment; empty when there is none. A
  // boolean's is "off" or "on". A value that is unset or empty takes it; a
  // duration or an amount without one is then off (zero).
  std::string_view defaultValue;
  // One line for --help; "{min}" and "{max}" stand for the bounds (a
  // duration's written as in 30d).
  std::string_view meaning;
  long min = 0;  // kWholeNumber, kDuration (seconds)
  long max = 0;
  // kChoice: the words allowed, in the order of the field's enumerators; an
  // empty word allows the empty value and is not listed in the error.
  std::span<const std::string_view> choices = {};
  // kText: a secret, which may also come from a file (see SecretFrom in
  // config.h) and is never shown.
  bool secret = false;
  // Puts the value into its field.
  void (*store)(Settings& settings, const SettingValue& value) = nullptr;
};

// The value of `setting` read from `value`, or from its default when `value`
// is empty. Error: Invalid NAME "value": what is allowed.
common::Result<SettingValue> ParseSetting(const Setting& setting, std::string_view value);

// `setting.meaning` with its bounds put in.
std::string SettingMeaning(const Setting& setting);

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

// The value of the duration setting `name`: a whole number followed by s, m,
// h or d (30s, 5m, 2h, 30d), from `min` to `max` seconds.
// Error: Invalid NAME "value": must be a duration from MIN to MAX: a whole
// number followed by s, m, h or d, as in 30s, 5m, 2h, 30d (the bounds written
// in their largest whole unit).
common::Result<std::chrono::seconds> ParseDurationSetting(std::string_view name,
                                                          std::string_view value, long min,
                                                          long max);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_SETTING_H_
