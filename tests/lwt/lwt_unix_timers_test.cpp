// The scheduler's timers and nested runs, on the back end of the build
// (also run under wine on the Windows one).
#include "lwt/lwt_unix.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lwt/lwt_util.hpp"

using Lwt::Promise;
using Lwt::Unit;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

Promise<Unit> yieldTwice(Log log, std::string name) {
  co_await Lwt_unix::yield();
  log->push_back(name + "1");
  co_await Lwt_unix::yield();
  log->push_back(name + "2");
}

TEST(LwtUnix, YieldWaitsForTheNextTurn) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto a = yieldTwice(log, "a");
  // The thread woken in a turn yields again: that yield waits for a later
  // turn, so this run ends after a's first step only.
  Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(*log, (std::vector<std::string>{"a1"}));
  Lwt_unix::run(a);
  EXPECT_EQ(*log, (std::vector<std::string>{"a1", "a2"}));
  // run of a resolved promise returns without a turn.
  auto pending = Lwt_unix::sleep(0.0);
  EXPECT_EQ(Lwt_unix::run(Lwt::return_(5)), 5);
  EXPECT_TRUE(pending.is_pending());
  Lwt_unix::run(pending);
}

Promise<Unit> sleeper(Log log, double d, std::string name) {
  co_await Lwt_unix::sleep(d);
  log->push_back(name);
}

TEST(LwtUnix, SleepersWakeInOrder) {
  struct Case {
    double d;
  };
  for (Case c : {Case{0.0}, Case{-1.0}, Case{0.005}}) {
    auto log = std::make_shared<std::vector<std::string>>();
    std::vector<Promise<Unit>> all;
    for (const char* n : {"p", "q", "r", "s"}) all.push_back(sleeper(log, c.d, n));
    Lwt_unix::run(Lwt_util::join(all));
    EXPECT_EQ(*log, (std::vector<std::string>{"p", "q", "r", "s"})) << c.d;
  }
  // A shorter sleep created later wakes first.
  auto log = std::make_shared<std::vector<std::string>>();
  auto slow = sleeper(log, 0.03, "slow");
  auto fast = sleeper(log, 0.001, "fast");
  Lwt_unix::run(Lwt_util::join({slow, fast}));
  EXPECT_EQ(*log, (std::vector<std::string>{"fast", "slow"}));
}

// The loop's own clock, held still or moved by the test: wake times can
// be equal and "now" can be exactly a wake time.
class LwtUnixClock : public ::testing::Test {
 protected:
  void SetUp() override {
    Lwt_unix::detail::setClockForTests([this] { return now_; });
  }
  void TearDown() override {
    Lwt_unix::detail::setClockForTests(nullptr);
  }
  double now_ = 1000.0;
};

TEST_F(LwtUnixClock, TimersDueAtTheSameTimeWakeInTheOrderSet) {
  auto log = std::make_shared<std::vector<std::string>>();
  std::vector<Promise<Unit>> all;
  all.push_back(sleeper(log, 2.0, "late"));
  for (const char* n : {"p", "q", "r", "s", "t"}) all.push_back(sleeper(log, 1.0, n));
  all.push_back(sleeper(log, 0.5, "early"));
  now_ = 1001.5;
  Lwt_unix::detail::turn();
  EXPECT_EQ(*log, (std::vector<std::string>{"early", "p", "q", "r", "s", "t"}));
  now_ = 1003.0;
  Lwt_unix::run(Lwt_util::join(all));
  EXPECT_EQ(log->back(), "late");
}

// The clock stands still: a turn that waited out the delay takes the timer
// as due at exactly its wake time, without reading the clock again.  (A
// turn woken early by something else may leave it for the next.)
TEST_F(LwtUnixClock, ATimerDueExactlyNowWakes) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto p = sleeper(log, 0.002, "due");
  for (int turns = 0; turns < 10 && p.is_pending(); turns++) Lwt_unix::detail::turn();
  EXPECT_EQ(*log, std::vector<std::string>{"due"});
  if (p.is_pending()) {
    now_ += 1;  // leaves nothing behind for later tests
    Lwt_unix::run(p);
  }
}

Promise<int> ticker(std::shared_ptr<int> ticks, Promise<Unit> stop) {
  while (stop.is_pending()) {
    co_await Lwt_unix::yield();
    ++*ticks;
  }
  co_return *ticks;
}

Promise<int> nests(std::shared_ptr<int> ticks, std::shared_ptr<int> seenInside) {
  co_await Lwt_unix::sleep(0.001);
  // A nested loop serves the other threads while it waits.
  int before = *ticks;
  Lwt_unix::run(Lwt_unix::sleep(0.02));
  *seenInside = *ticks - before;
  co_return 1;
}

TEST(LwtUnix, NestedRunServesEveryone) {
  auto ticks = std::make_shared<int>(0);
  auto seen = std::make_shared<int>(0);
  auto stop = Lwt::wait<Unit>();
  auto t = ticker(ticks, stop);
  auto n = nests(ticks, seen);
  EXPECT_EQ(Lwt_unix::run(n), 1);
  EXPECT_GT(*seen, 0);
  Lwt::wakeup(stop, Lwt::unit);
  Lwt_unix::run(t);
}

}  // namespace
