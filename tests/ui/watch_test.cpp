// Watch mode: the retry schedule, and the wait for changes with fake
// watchers standing in for the roots' root commands.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "ui/uitext.hpp"
#include "zbase/util.hpp"

namespace {

using Uitext::RetryEntry;
using Uitext::RetrySchedule;

Path P(const std::string& s) { return Path::fromString(s); }

std::vector<std::string> texts(const std::vector<Path>& ps) {
  std::vector<std::string> out;
  for (const Path& p : ps) out.push_back(p.toString());
  return out;
}

TEST(WatchSchedule, DelaysDoubleFromFiveUpToHalfAnHour) {
  const std::vector<std::pair<double, double>> table{
      {0, 5},       {5, 10},      {10, 20},     {20, 40},     {40, 80},    {80, 160},
      {160, 320},   {320, 640},   {640, 1280},  {1280, 1800}, {1800, 1800}, {2, 5},
  };
  for (auto [before, after] : table) EXPECT_EQ(Uitext::nextRetryDelay(before), after) << before;
}

TEST(WatchSchedule, APathFailingAgainBacksOffAndLeavesWhenItSucceeds) {
  const Path p = P("d/f");
  // First failure at t=100: looked at again on the next cycle.
  RetrySchedule s = Uitext::nextSchedule({}, {}, {p}, 100);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at(p).nextTry, 100);
  EXPECT_EQ(s.at(p).delay, 0);
  EXPECT_EQ(Uitext::wakeTime(s), 100);

  // Second failure: 5 seconds later.
  auto [due, waiting] = Uitext::splitSchedule(s, 101);
  EXPECT_EQ(texts(due), std::vector<std::string>{"d/f"});
  EXPECT_TRUE(waiting.empty());
  s = Uitext::nextSchedule(s, waiting, {p}, 101);
  EXPECT_EQ(s.at(p).nextTry, 106);
  EXPECT_EQ(s.at(p).delay, 5);

  // A watcher wakes the loop early: the path waits and keeps its entry.
  std::tie(due, waiting) = Uitext::splitSchedule(s, 102);
  EXPECT_TRUE(due.empty());
  s = Uitext::nextSchedule(s, waiting, {}, 102);
  EXPECT_EQ(s.at(p).nextTry, 106);
  EXPECT_EQ(s.at(p).delay, 5);
  // Even when it is reported failed again meanwhile.
  s = Uitext::nextSchedule(s, waiting, {p}, 102);
  EXPECT_EQ(s.at(p).nextTry, 106);

  // Third failure: 10 seconds later.
  std::tie(due, waiting) = Uitext::splitSchedule(s, 106);
  EXPECT_EQ(due.size(), 1u);
  s = Uitext::nextSchedule(s, waiting, {p}, 106);
  EXPECT_EQ(s.at(p).nextTry, 116);
  EXPECT_EQ(s.at(p).delay, 10);

  // Due and not failing: it leaves, and no wake time is left.
  std::tie(due, waiting) = Uitext::splitSchedule(s, 117);
  s = Uitext::nextSchedule(s, waiting, {}, 117);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(Uitext::wakeTime(s), Uitext::kNoWake);
}

TEST(WatchSchedule, SplitWalksKeysAndListsEachInReverseOrder) {
  RetrySchedule s;
  s[P("a")] = RetryEntry{10, 0};
  s[P("b")] = RetryEntry{50, 5};
  s[P("c")] = RetryEntry{20, 0};
  s[P("d")] = RetryEntry{60, 10};
  auto [due, waiting] = Uitext::splitSchedule(s, 20);
  EXPECT_EQ(texts(due), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(texts(waiting), (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(Uitext::wakeTime(s), 10);
}

TEST(WatchSchedule, OnlyAWakeWithinHalfAnHourSetsATimer) {
  EXPECT_EQ(Uitext::timerFor(0.5), 0.5);
  EXPECT_EQ(Uitext::timerFor(1800), 1800);
  EXPECT_EQ(Uitext::timerFor(1800.5), std::nullopt);
  EXPECT_EQ(Uitext::timerFor(Uitext::kNoWake), std::nullopt);
}

// Two local roots whose waits are promises the test settles.
class WatchWait : public ::testing::Test {
 protected:
  void SetUp() override {
    Globals::setRootsForTests({root("/one"), root("/two")});
    Uitext::WatchHooks h;
    h.waitOnRoot = [this](Common::root r) {
      Lwt::Promise<Lwt::Unit> p = Lwt::wait<Lwt::Unit>();
      started.push_back({r.second.toString(), p});
      return p;
    };
    Uitext::setWatchHooksForTests(h);
  }
  void TearDown() override {
    // Every wait is settled, so no waiter is left behind.
    for (auto& [name, p] : started)
      if (p.is_pending()) Lwt::wakeup(p, Lwt::unit);
    Uitext::resetWatchForTests();
    Globals::setRootsForTests({});
  }
  static Common::root root(const std::string& path) {
    return Common::root(Common::LocalHost{}, Fspath::fromTrusted(path));
  }
  // Settles the wait after a short sleep, from inside the scheduler.
  static void wakeSoon(Lwt::Promise<Lwt::Unit> p) {
    Lwt::ignore_result(Lwt::bind(Lwt_unix::sleep(0.01), [p](const Lwt::Unit&) {
      if (p.is_pending()) Lwt::wakeup(p, Lwt::unit);
      return Lwt::return_unit();
    }));
  }
  std::size_t pendingStarted() const {
    std::size_t n = 0;
    for (auto& [name, p] : started) n += p.is_pending();
    return n;
  }
  std::vector<std::pair<std::string, Lwt::Promise<Lwt::Unit>>> started;
};

TEST_F(WatchWait, AWakeTimeInThePastReturnsAtOnceWithoutWaiting) {
  Uitext::waitForChanges(Util::time() - 1);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(Uitext::pendingWaitsForTests(), 0u);
}

TEST_F(WatchWait, QuietRootsKeepOneWaitEachOverManyCycles) {
  for (int i = 0; i < 1000; ++i) Uitext::waitForChanges(Util::time() + 0.0005);
  // One wait per root, started once, with the one callback of its own.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(Uitext::pendingWaitsForTests(), 2u);
  for (auto& [name, p] : started) EXPECT_EQ(p.state()->waiters.size(), 1u) << name;
}

TEST_F(WatchWait, AChangeInEitherReplicaEndsTheWait) {
  for (const std::string changed : {"/one", "/two"}) {
    SCOPED_TRACE(changed);
    Uitext::waitForChanges(Util::time() + 0.0005);  // both waits start
    ASSERT_EQ(pendingStarted(), 2u);
    for (auto& [name, p] : started)
      if (name == changed && p.is_pending()) wakeSoon(p);
    // No timer: only the change can end this wait.
    Uitext::waitForChanges(Uitext::kNoWake);
    EXPECT_EQ(pendingStarted(), 1u);
    EXPECT_EQ(Uitext::pendingWaitsForTests(), 1u);
    // The next call starts a wait for that root only; the other is reused.
    const std::size_t before = started.size();
    Uitext::waitForChanges(Util::time() + 0.0005);
    EXPECT_EQ(started.size(), before + 1);
    EXPECT_EQ(started.back().first, changed);
    EXPECT_EQ(Uitext::pendingWaitsForTests(), 2u);
  }
}

TEST_F(WatchWait, AWaitThatFailsEndsTheWaitWithItsError) {
  Uitext::WatchHooks h;
  h.waitOnRoot = [](Common::root) -> Lwt::Promise<Lwt::Unit> {
    throw Util::Fatal("No file monitoring helper program found");
  };
  Uitext::setWatchHooksForTests(h);
  try {
    Uitext::waitForChanges(Uitext::kNoWake);
    ADD_FAILURE() << "no error";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text, "No file monitoring helper program found");
  }
  EXPECT_EQ(Uitext::pendingWaitsForTests(), 0u);
}

// The loop with a synchronization that fails the same path every time, a
// clock 3 seconds ahead per cycle and roots that always report changes.
TEST_F(WatchWait, TheLoopRetriesAFailingPathOnItsSchedule) {
  struct Stop {};
  double clock = 100;
  std::vector<std::string> seen;  // per cycle: "-" (everything) or "due|waiting"
  Uitext::WatchHooks h;
  h.now = [&] { return clock; };
  h.waitOnRoot = [](Common::root) { return Lwt::return_unit(); };
  h.cycle = [&](int n) {
    if (n == 8) throw Stop{};
    clock = 100 + 3 * n;
  };
  h.synchronize = [&](std::optional<std::pair<std::vector<Path>, std::vector<Path>>> sub) {
    if (!sub) {
      seen.push_back("-");
    } else {
      std::string t;
      for (const Path& p : sub->first) t += p.toString();
      t += "|";
      for (const Path& p : sub->second) t += p.toString();
      seen.push_back(t);
    }
    return std::make_pair(1, std::vector<Path>{P("p")});
  };
  h.pause = [] {};
  Uitext::setWatchHooksForTests(h);
  try {
    Uitext::synchronizePathsFromFilesystemWatcher();
  } catch (const Stop&) {
  }
  // Failed at 100, then due at once, at 108 (5 s on) and at 119 (10 s
  // on): looked at again on the cycles at 103, 109 and 121 only.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "p|", "|p", "p|", "|p", "|p", "|p", "p|"}));
}

}  // namespace
