/*
 * Runs a function on a pthread with a chosen stack size and joins it in the destructor. The new
 * thread reads the body through a bare pointer to the Thread, so the body is stored before
 * pthread_create.
 */
#include "common/thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace common {

Result<std::unique_ptr<Thread>> Thread::Start(std::function<void()> body, std::size_t stackBytes) {
  std::unique_ptr<Thread> thread(new Thread());
  thread->body_ = std::move(body);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with pages of 4096 bytes, 100000 becomes 102400.
  const std::size_t size =
      (std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN) + page - 1) / page * page;
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    err = pthread_attr_setstacksize(&attr, size);
    if (err == 0) err = pthread_create(&thread->id_, &attr, &Thread::run, thread.get());
    pthread_attr_destroy(&attr);
  }
  // On this path started_ is still false, so the destructor doesn't join a thread that never ran.
  if (err != 0) return Fail(std::string("cannot start a thread: ") + std::strerror(err));
  thread->started_ = true;
  return thread;
}

Thread::~Thread() {
  if (started_) pthread_join(id_, nullptr);
}

void* Thread::run(void* self) {
  static_cast<Thread*>(self)->body_();
  return nullptr;
}

}  // namespace common
