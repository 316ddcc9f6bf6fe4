#include "testing/exit_probe.h"

#include <unistd.h>

#include <cstdlib>

namespace {

void endWithProbeStatus() { _exit(fitsweep_testing::kExitProbeStatus); }

// Runs when the library is loaded, before the command's main.
[[gnu::constructor]] void registerProbe() { std::atexit(endWithProbeStatus); }

}  // namespace
