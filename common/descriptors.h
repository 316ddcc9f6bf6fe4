#ifndef FITSWEEP_COMMON_DESCRIPTORS_H_
#define FITSWEEP_COMMON_DESCRIPTORS_H_

namespace common {

// Grows the process's table of file descriptors so that it holds at least
// `count` of them (no more than the process may open), and leaves no
// descriptor open. Call it while the process has one thread: the kernel
// grows the table of a process with several threads only after every CPU
// has passed through the scheduler (an RCU grace period), which stalls the
// thread that opens the descriptor, often for 10 ms or more on a virtual
// machine, and the table doubles several times on the way to a few hundred
// sockets. Best effort: nothing is reported.
void ReserveDescriptors(int count);

}  // namespace common

#endif  // FITSWEEP_COMMON_DESCRIPTORS_H_
