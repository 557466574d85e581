// What propagation and the interfaces rely on of the foundation, in the
// forms they use it: a warning or dialogue that runs the scheduler again
// from inside a step, clean-up that runs only for item failures, the
// conversion that makes an item failure fatal, and the propagation region
// whose size is written between admissions.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace {

using Lwt::Promise;
using Lwt::Unit;

Promise<Unit> counter(std::shared_ptr<int> ticks, Promise<Unit> stop) {
  while (stop.is_pending()) {
    Promise<Unit> turn = Lwt_unix::yield();
    co_await turn;
    ++*ticks;
  }
}

Promise<Unit> failingLater() {
  Promise<Unit> nap = Lwt_unix::sleep(0.001);
  co_await nap;
  throw Util::Transient("inner");
}

// A step that stops to ask something: the question runs the scheduler
// again; its failure stays with the asker, and the step goes on.
Promise<std::string> askingStep(std::shared_ptr<int> ticks, std::shared_ptr<int> seenInside) {
  Promise<Unit> first = Lwt_unix::yield();
  co_await first;
  int before = *ticks;
  std::string answer;
  try {
    Promise<Unit> question = failingLater();
    Lwt_unix::run(question);
    answer = "no failure";
  } catch (const Util::Transient& t) {
    answer = t.text;
  }
  *seenInside = *ticks - before;
  co_return answer + " then on";
}

TEST(Services, NestedRunKeepsOtherThreadsGoingAndItsFailureInside) {
  auto ticks = std::make_shared<int>(0);
  auto seen = std::make_shared<int>(0);
  Promise<Unit> stop = Lwt::wait<Unit>();
  Promise<Unit> bg = counter(ticks, stop);
  Promise<std::string> step = askingStep(ticks, seen);
  EXPECT_EQ(Lwt_unix::run(step), "inner then on");
  EXPECT_GT(*seen, 0);
  Lwt::wakeup(stop, Lwt::unit);
  Lwt_unix::run(bg);
}

TEST(Services, CleanupOnlyForItemFailures) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int cleanups;
  };
  const std::vector<Case> cases = {
      {"success", [] { return 1; }, 1},
      {"transient", []() -> int { throw Util::Transient("t"); }, 1},
      {"fatal", []() -> int { throw Util::Fatal("f"); }, 0},
      {"os error", []() -> int { throw OsError(EIO, "read", "x"); }, 0},
      {"interrupt", []() -> int { throw UserInterrupt(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int finalized = 0, unwound = 0;
    try {
      Util::finalize(c.body, [&] { ++finalized; });
    } catch (...) {
    }
    try {
      Util::unwindProtect(c.body, [&](std::exception_ptr) { ++unwound; });
    } catch (...) {
    }
    EXPECT_EQ(finalized, c.cleanups);
    // unwindProtect cleans up after failures only.
    EXPECT_EQ(unwound, std::string(c.name) == "transient" ? 1 : 0);
  }
}

TEST(Services, FatalConversionMakesItemFailuresFatal) {
  try {
    Util::convertUnixErrorsToFatal("committing", [] { throw Util::Transient("disk full"); });
    FAIL();
  } catch (const Util::Fatal& f) {
    EXPECT_EQ(f.text, "disk full");
  }
  try {
    Util::convertUnixErrorsToTransient("copying", [] { throw OsError(ENOSPC, "write", "/r/f"); });
    FAIL();
  } catch (const Util::Transient& t) {
    EXPECT_EQ(t.text, "Error in copying:\nNo space left on device [write(/r/f)]");
  }
}

TEST(Services, RegionSizeWrittenBetweenAdmissions) {
  // Propagation sets the size field itself (maxthreads, stream) before it
  // starts items; waiting items are admitted by the new size, one per end.
  Lwt_util::region reg = Lwt_util::make_region(1);
  std::vector<Promise<Unit>> gates;
  std::vector<int> started;
  std::vector<Promise<Unit>> runs;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(Lwt::wait<Unit>());
    Promise<Unit> gate = gates.back();
    runs.push_back(Lwt_util::run_in_region(reg, 1, [gate, i, &started] {
      started.push_back(i);
      return gate;
    }));
  }
  EXPECT_EQ(started, std::vector<int>{0});
  reg->size = 3;
  EXPECT_EQ(started, std::vector<int>{0});
  Lwt::wakeup(gates[0], Lwt::unit);
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  // Two run, below the size: a newcomer starts at once, ahead of waiters.
  gates.push_back(Lwt::wait<Unit>());
  Promise<Unit> late = gates.back();
  runs.push_back(Lwt_util::run_in_region(reg, 1, [late, &started] {
    started.push_back(4);
    return late;
  }));
  EXPECT_EQ(started, (std::vector<int>{0, 1, 4}));
  // Shrunk below what runs: an end admits only once the rest is below the
  // new size.
  reg->size = 1;
  Lwt::wakeup(gates[1], Lwt::unit);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 4}));
  Lwt::wakeup(gates[4], Lwt::unit);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 4, 2}));
  Lwt::wakeup(gates[2], Lwt::unit);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 4, 2, 3}));
  Lwt::wakeup(gates[3], Lwt::unit);
  EXPECT_EQ(reg->count, 0);
  for (auto& r : runs) EXPECT_TRUE(r.is_resolved());
}

}  // namespace
