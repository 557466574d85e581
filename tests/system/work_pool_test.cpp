#include "system/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lwt/lwt_unix.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace {

using Lwt::Promise;

// Each job's own result or failure reaches its own promise, whatever the
// others do and in whatever order they finish.
TEST(WorkPool, EachJobSettlesItsOwnPromise) {
  WorkPool::Pool pool(3);
  std::vector<Promise<int>> ps;
  for (int i = 0; i < 20; ++i)
    ps.push_back(pool.submit<int>([i]() -> int {
      if (i % 5 == 3) throw OsError(EIO, "read", "job " + std::to_string(i));
      return i * i;
    }));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    if (i % 5 == 3) {
      try {
        Lwt_unix::run(ps[i]);
        ADD_FAILURE() << "no failure";
      } catch (const OsError& e) {
        EXPECT_EQ(e.code, EIO);
        EXPECT_EQ(e.arg, "job " + std::to_string(i));
      }
    } else {
      EXPECT_EQ(Lwt_unix::run(ps[i]), i * i);
    }
  }
}

// All threads run at once, none of them the scheduler's, and the loop
// keeps turning while they work: the jobs here wait for each other and for
// a timer that only the loop can fire.
TEST(WorkPool, JobsRunTogetherBesideTheLoop) {
  const int n = 4;
  WorkPool::Pool pool(n);
  EXPECT_EQ(pool.size(), n);
  const std::thread::id main = std::this_thread::get_id();
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto started = std::make_shared<int>(0);
  auto timerFired = std::make_shared<std::atomic<bool>>(false);
  std::vector<Promise<bool>> ps;
  for (int i = 0; i < n; ++i)
    ps.push_back(pool.submit<bool>([=]() {
      std::unique_lock<std::mutex> l(*m);
      ++*started;
      cv->notify_all();
      const bool all = cv->wait_for(l, std::chrono::seconds(20), [&] { return *started == n; });
      l.unlock();
      for (int k = 0; k < 2000 && !timerFired->load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return all && timerFired->load() && std::this_thread::get_id() != main;
    }));
  Promise<Lwt::Unit> timer = Lwt_unix::sleep(0.01);
  Lwt_unix::run(timer);
  timerFired->store(true);
  for (auto& p : ps) EXPECT_TRUE(Lwt_unix::run(p));
}

// Jobs still queued when the pool goes are run, and their promises settle.
TEST(WorkPool, DestroyingThePoolRunsWhatIsQueued) {
  std::vector<Promise<std::string>> ps;
  {
    WorkPool::Pool pool(1);
    for (int i = 0; i < 5; ++i)
      ps.push_back(pool.submit<std::string>([i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::string(static_cast<std::size_t>(i), 'x');
      }));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Lwt_unix::run(ps[i]), std::string(static_cast<std::size_t>(i), 'x'));
}

}  // namespace

// The exit waits for the job a worker is running, so that it does not use
// what the exit destroys, and drops the jobs not started; a long job sees
// that it is abandoned.
TEST(WorkPoolExit, TheExitWaitsForRunningJobsAndDropsQueuedOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* pool = new WorkPool::Pool(1);
        std::atomic<bool> started{false};
        pool->run([&started] {
          started = true;
          while (!WorkPool::abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::fputs("running job ended\n", stderr);
        });
        pool->run([] { std::fputs("queued job ran\n", stderr); });
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Util::exit(3);
      },
      testing::ExitedWithCode(3), "running job ended\n$");
}
