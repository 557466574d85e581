/*
 * Passes fn and its exception between threads in a Job on the caller's stack, which stays valid
 * because the caller joins the thread before it returns.
 */
#include "support/small_stack.hpp"

#include <exception>
#include <pthread.h>
#include <stdexcept>

namespace TestSupport {

void onSmallStack(const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr err;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->fn)();
    } catch (...) {
      // An exception leaving the thread's start routine would end the program, so it is kept for
      // the caller.
      j->err = std::current_exception();
    }
    return nullptr;
  };
  int rc = pthread_create(&t, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(t, nullptr);
  if (job.err) std::rethrow_exception(job.err);
}

}  // namespace TestSupport
