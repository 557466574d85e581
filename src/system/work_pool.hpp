// WorkPool: a fixed set of worker threads for work that would hold up the
// scheduler's thread (hashing, reading ahead), with each result handed back
// to the scheduler's thread as a promise.
//
// A job runs on a worker and touches only what it was given (its own
// buffers, a channel handed over for the job's length); it never touches a
// promise or the scheduler.  When it ends, its worker posts a completion
// through the loop's hand-back for helper threads (Lwt_unix::expectPosted),
// and the job's promise settles on the scheduler's thread during a turn of
// Lwt_unix::run: resolved with the job's value, or failed with whatever
// the job raised.  Jobs start in the order they were submitted.
//
// submit is called from the scheduler's thread only; run from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"

namespace WorkPool {

void settleAll(double seconds);

class Pool {
 public:
  // Starts the threads (at least one); OsError "createWorkerThread" when the
  // system refuses one.
  explicit Pool(int threads);
  // Runs every job still queued, then ends the threads.  Their promises
  // settle at the next turns of the loop.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int size() const { return static_cast<int>(threads_.size()); }

  // A job whose end nobody awaits through the scheduler: for callers off
  // the scheduler's thread, which hand its result back themselves.  Any
  // thread may call it.
  void run(std::function<void()> job) { enqueue(-1, std::move(job)); }

  template <class T>
  Lwt::Promise<T> submit(std::function<T()> job) {
    auto slot = std::make_shared<Slot<T>>();
    auto [id, done] = Lwt_unix::expectPosted();
    enqueue(id, [slot, job = std::move(job)] {
      try {
        slot->value.emplace(job());
      } catch (...) {
        slot->error = std::current_exception();
      }
    });
    return Lwt::bind(done, [slot](const Lwt::Unit&) {
      if (slot->error) return Lwt::fail<T>(slot->error);
      return Lwt::return_(std::move(*slot->value));
    });
  }

 private:
  template <class T>
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Job {
    int id;
    std::function<void()> run;
  };
  void enqueue(int id, std::function<void()> run);
  void work();
  friend void settleAll(double seconds);
  // Drops the jobs not started and waits up to `seconds` for the running
  // ones to end.
  void settle(double seconds);

  std::mutex m_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// True once the process has begun to exit: a long job (a replica's scan)
// polls it and ends early, since nobody will take its result.
bool abandoned();
// What the process does on its way out, before static objects go: marks
// every job abandoned, drops the jobs of every pool not started yet, and
// waits up to `seconds` for the running ones, so that no worker is still
// using what the exit destroys.
void settleAll(double seconds);

// The process's pool, made on first use with one thread per core (2 to 8);
// it lives as long as the process.
Pool& shared();

}  // namespace WorkPool
