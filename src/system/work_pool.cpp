#include "system/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "lwt/lwt_unix_impl.hpp"
#include "system/system_impl.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace WorkPool {

namespace {

std::atomic<bool> abandonedFlag{false};

struct Pools {
  std::mutex m;
  std::vector<Pool*> all;
};
Pools& pools() {
  static auto* p = new Pools;
  return *p;
}

// Registered while the program's objects are made, on the main thread, so
// that it is in place before any pool exists.
const bool settledAtExit = [] {
  Util::atExit([] { settleAll(10); });
  return true;
}();

}  // namespace

bool abandoned() { return abandonedFlag.load(std::memory_order_relaxed); }

void settleAll(double seconds) {
  abandonedFlag = true;
  std::vector<Pool*> all;
  {
    std::lock_guard<std::mutex> g(pools().m);
    all = pools().all;
  }
  for (Pool* p : all) p->settle(seconds);
}

void Pool::settle(double seconds) {
  std::unique_lock<std::mutex> l(m_);
  queue_.clear();
  idle_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return running_ == 0; });
}

Pool::Pool(int threads) {
  {
    std::lock_guard<std::mutex> g(pools().m);
    pools().all.push_back(this);
  }
  // Workers take no signals: SIGINT belongs to the scheduler's loop.
  try {
    for (int i = 0; i < std::max(1, threads); ++i)
      threads_.push_back(System_impl::threadWithoutSignals([this] { work(); }));
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> g(m_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    throw OsError(e.code().value(), "createWorkerThread", "");
  }
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> g(pools().m);
    auto& all = pools().all;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::enqueue(int id, std::function<void()> run) {
  {
    std::lock_guard<std::mutex> g(m_);
    queue_.push_back(Job{id, std::move(run)});
  }
  ready_.notify_one();
}

void Pool::work() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    ready_.wait(l, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    Job j = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    l.unlock();
    j.run();
    // What the job held goes before its promise can settle, so nothing of
    // the scheduler's side is ever released on this thread.
    j.run = nullptr;
    if (j.id >= 0) Lwt_unix_impl::post_completion(j.id);
    l.lock();
    if (--running_ == 0) idle_.notify_all();
  }
}

Pool& shared() {
  static Pool* p = new Pool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
  return *p;
}

}  // namespace WorkPool
