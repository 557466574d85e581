#include "lwt/lwt.hpp"

namespace Lwt::detail {

namespace {

// The callbacks still to run of one settled promise, newest at the back.
struct Frame {
  std::shared_ptr<void> keep;
  std::vector<Callback> waiters;
};

// One explicit stack serves every running loop: a loop owns the frames
// above the height it started at.  Lives for the whole process.
struct Loop {
  std::vector<Frame> frames;
  int active = 0;
};

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

}  // namespace

void runNow(std::shared_ptr<void> keep, std::vector<Callback> waiters) {
  if (waiters.empty()) return;
  Loop& l = loop();
  const size_t base = l.frames.size();
  l.frames.push_back(Frame{std::move(keep), std::move(waiters)});
  l.active++;
  try {
    while (l.frames.size() > base) {
      Frame& top = l.frames.back();
      Callback cb = std::move(top.waiters.back());
      top.waiters.pop_back();
      // The settled promise must outlive its last callback, which refers to
      // it by address.
      std::shared_ptr<void> hold;
      if (top.waiters.empty()) {
        hold = std::move(top.keep);
        l.frames.pop_back();
      }
      cb();
    }
  } catch (...) {
    l.frames.resize(base);
    l.active--;
    throw;
  }
  l.active--;
}

void runTail(std::shared_ptr<void> keep, std::vector<Callback> waiters) {
  if (waiters.empty()) return;
  Loop& l = loop();
  if (l.active > 0)
    l.frames.push_back(Frame{std::move(keep), std::move(waiters)});
  else
    runNow(std::move(keep), std::move(waiters));
}

}  // namespace Lwt::detail
