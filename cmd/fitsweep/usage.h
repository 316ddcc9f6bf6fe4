#ifndef FITSWEEP_CMD_FITSWEEP_USAGE_H_
#define FITSWEEP_CMD_FITSWEEP_USAGE_H_

// What the command says about itself: its usage text and its version.

#include <string>
#include <string_view>

namespace fitsweep {

// The text --help prints: what the command does, its flags, every setting
// with its default (from infrastructure::SettingsTable()), the env files and the exit statuses.
std::string UsageText();

// "fitsweep <project version>", followed by " (<git describe>)" when built
// from a git checkout.
std::string VersionText();

}  // namespace fitsweep

#endif  // FITSWEEP_CMD_FITSWEEP_USAGE_H_
