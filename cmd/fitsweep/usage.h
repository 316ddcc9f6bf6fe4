#ifndef FITSWEEP_CMD_FITSWEEP_USAGE_H_
#define FITSWEEP_CMD_FITSWEEP_USAGE_H_

// What the command says about itself: its usage text and its version.

#include <span>
#include <string>
#include <string_view>

namespace fitsweep {

// One environment variable the command reads.
struct SettingDoc {
  std::string_view name;
  std::string_view defaultValue;  // empty when there is none
  std::string_view meaning;
};

// Every setting, in the order the usage text lists them. The man page
// (doc/fitsweep.1) carries the same table by hand.
std::span<const SettingDoc> Settings();

// The text --help prints: what the command does, its flags, every setting
// with its default, the env files and the exit statuses.
std::string UsageText();

// "fitsweep <project version>", followed by " (<git describe>)" when built
// from a git checkout.
std::string VersionText();

}  // namespace fitsweep

#endif  // FITSWEEP_CMD_FITSWEEP_USAGE_H_
