#ifndef FITSWEEP_COMMON_THREAD_H_
#define FITSWEEP_COMMON_THREAD_H_

// A thread with a stack of a chosen size. std::thread and std::jthread take
// the system's default (8 MiB of address space on Linux), which many workers
// multiply; a worker whose needs are known asks for what it needs.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.h"

namespace common {

class Thread {
 public:
  // Starts `body` on a new thread whose stack holds `stackBytes` (rounded up
  // to what the system accepts). Errors: "cannot start a thread: <cause>".
  static Result<std::unique_ptr<Thread>> Start(std::function<void()> body, std::size_t stackBytes);

  // Waits for the body to return.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

 private:
  Thread() = default;
  static void* run(void* self);

  std::function<void()> body_;
  pthread_t id_{};
  bool started_ = false;  // whether there is a thread to join
};

}  // namespace common

#endif  // FITSWEEP_COMMON_THREAD_H_
