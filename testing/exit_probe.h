#ifndef FITSWEEP_TESTING_EXIT_PROBE_H_
#define FITSWEEP_TESTING_EXIT_PROBE_H_

// A shared library that a test preloads (LD_PRELOAD) into the built command
// to learn whether the command ran the process's exit handlers on its way
// out: once loaded, the library registers a handler that ends the process at
// once with kExitProbeStatus. A command that leaves without running them
// ends with its own status.

namespace fitsweep_testing {

// The exit status of a process whose exit handlers ran.
inline constexpr int kExitProbeStatus = 73;

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_EXIT_PROBE_H_
