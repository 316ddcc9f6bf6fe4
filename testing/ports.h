#ifndef FITSWEEP_TESTING_PORTS_H_
#define FITSWEEP_TESTING_PORTS_H_

// Loopback ports for tests.

#include "common/error.h"

namespace fitsweep_testing {

// A loopback TCP port on which nothing listens right now: a connection
// attempt to it is refused at once.
common::Result<int> UnusedPort();

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_PORTS_H_
