#ifndef FITSWEEP_COMMON_EXIT_H_
#define FITSWEEP_COMMON_EXIT_H_

namespace common {

// Flushes standard output and standard error, then ends the process with
// exit status `status` at once. Neither static destructors nor exit handlers
// run, and so no library cleanup (libcurl's, OpenSSL's) either: a thread
// still at work, such as the broker connection's reader or an assessment
// worker, never meets torn-down state; it ends with the process. Every way
// out of the command goes through here.
[[noreturn]] void ExitNow(int status);

}  // namespace common

#endif  // FITSWEEP_COMMON_EXIT_H_
