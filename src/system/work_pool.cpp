#include "system/work_pool.hpp"

#include <algorithm>
#include <system_error>

#include "lwt/lwt_unix_impl.hpp"
#include "system/system_impl.hpp"
#include "zbase/errors.hpp"

namespace WorkPool {

Pool::Pool(int threads) {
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
    l.unlock();
    j.run();
    // What the job held goes before its promise can settle, so nothing of
    // the scheduler's side is ever released on this thread.
    j.run = nullptr;
    if (j.id >= 0) Lwt_unix_impl::post_completion(j.id);
    l.lock();
  }
}

Pool& shared() {
  static Pool* p = new Pool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
  return *p;
}

}  // namespace WorkPool
