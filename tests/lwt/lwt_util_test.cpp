/*
 * Checks the list combinators and the weighted region on promises that the tests settle by hand,
 * without running a scheduler. The usual path is to make gates with Lwt::wait, hand them to a
 * combinator, then wake them in a chosen order and look at the result after each step. This works
 * because a wakeup runs the waiters before it returns, so the log, the started flags and the
 * region's count are already up to date on the next line. Failures carry a short text that tells
 * which element or worker they came from.
 */
#include "lwt/lwt_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using Lwt::Promise;
using Lwt::Unit;

namespace {

// A type of its own, so that the catch clauses here take only failures raised by the tests and let
// any other exception through.
struct Tagged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The promise must already have failed, since its stored exception is rethrown to get at the text.
// A failure of another type propagates to the caller.
std::string failureOf(const Promise<Unit>& p) {
  try {
    std::rethrow_exception(p.error());
  } catch (const Tagged& e) {
    return e.what();
  }
  return "?";
}

TEST(LwtUtil, IterWaitsFromTheLastElement) {
  struct Case {
    bool aFails, bFails;
    std::string failure;
  };
  // a settles, then b.  The result waits for b first, then a.
  for (Case c : {Case{true, false, "a"}, Case{false, false, ""}, Case{true, true, "b"}}) {
    auto a = Lwt::wait<Unit>(), b = Lwt::wait<Unit>();
    std::vector<Promise<Unit>> ps{a, b};
    auto r = Lwt_util::iter([](const Promise<Unit>& p) { return p; }, ps);
    if (c.aFails)
      Lwt::wakeup_exn(a, Tagged("a"));
    else
      Lwt::wakeup(a, Lwt::unit);
    // Also holds when a has failed: the result is still waiting for b and has not looked at a yet.
    // In the third case this is why "b" is reported although a failed first.
    EXPECT_TRUE(r.is_pending());
    if (c.bFails)
      Lwt::wakeup_exn(b, Tagged("b"));
    else
      Lwt::wakeup(b, Lwt::unit);
    EXPECT_FALSE(r.is_pending());
    // An empty text stands for success; the test of is_failed keeps failureOf away from a promise
    // that has no exception.
    EXPECT_EQ(r.is_failed() ? failureOf(r) : "", c.failure);
  }
  // b failing fails the result at once, without waiting for a.
  auto a = Lwt::wait<Unit>(), b = Lwt::wait<Unit>();
  auto r = Lwt_util::join({a, b});
  Lwt::wakeup_exn(b, Tagged("b"));
  EXPECT_EQ(failureOf(r), "b");
  Lwt::wakeup(a, Lwt::unit);
}

TEST(LwtUtil, MapStartsAllThenReportsFirstFailureInOrder) {
  std::vector<int> started;
  std::vector<Promise<int>> gates{Lwt::wait<int>(), Lwt::wait<int>(), Lwt::wait<int>()};
  auto r = Lwt_util::map(
      [&](const int& i) {
        started.push_back(i);
        return gates[i];
      },
      std::vector<int>{0, 1, 2});
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  // Woken in the order 2, 0, 1, yet the values must come out by position: 10, 11, 12.
  Lwt::wakeup(gates[2], 12);
  Lwt::wakeup(gates[0], 10);
  EXPECT_TRUE(r.is_pending());
  Lwt::wakeup(gates[1], 11);
  EXPECT_EQ(r.value(), (std::vector<int>{10, 11, 12}));

  // With no elements there is nothing to wait for, so the value can be read at once.
  auto e = Lwt_util::map([](const int& i) { return Lwt::return_(i); }, std::vector<int>{});
  EXPECT_TRUE(e.value().empty());

  // The second element's failure wins over the third's.
  auto f = Lwt_util::map(
      [](const int& i) { return i == 0 ? Lwt::return_(0) : Lwt::fail<int>(Tagged(std::to_string(i))); },
      std::vector<int>{0, 1, 2});
  try {
    std::rethrow_exception(f.error());
  } catch (const Tagged& t) {
    EXPECT_STREQ(t.what(), "1");
  }
}

TEST(LwtUtil, WaitingActionAndSerialOrder) {
  std::vector<std::string> log;
  std::vector<Promise<int>> gates{Lwt::wait<int>(), Lwt::wait<int>()};
  auto r = Lwt_util::map_with_waiting_action(
      [&](const int& i) {
        log.push_back("start " + std::to_string(i));
        return gates[i];
      },
      std::function<void(const int&)>([&](const int& i) { log.push_back("wait " + std::to_string(i)); }),
      std::vector<int>{0, 1});
  Lwt::wakeup(gates[0], 5);
  Lwt::wakeup(gates[1], 6);
  // The action for 0 comes before anything starts, and the one for 1 only when gate 0 opens. None
  // follows the last element.
  EXPECT_EQ(log, (std::vector<std::string>{"wait 0", "start 0", "start 1", "wait 1"}));
  EXPECT_EQ(r.value(), (std::vector<int>{5, 6}));
  bool called = false;
  Lwt_util::map_with_waiting_action([](const int& i) { return Lwt::return_(i); },
                                    std::function<void(const int&)>([&](const int&) { called = true; }),
                                    std::vector<int>{});
  EXPECT_FALSE(called);

  log.clear();
  std::vector<Promise<int>> serial{Lwt::wait<int>(), Lwt::wait<int>(), Lwt::wait<int>()};
  auto s = Lwt_util::map_serial(
      [&](const int& i) {
        log.push_back("start " + std::to_string(i));
        return serial[i];
      },
      std::vector<int>{0, 1, 2});
  // Only element 0 has started: map_serial calls the function for the next element once the
  // previous promise has resolved.
  EXPECT_EQ(log.size(), 1u);
  Lwt::wakeup(serial[0], 0);
  EXPECT_EQ(log.size(), 2u);
  Lwt::wakeup_exn(serial[1], Tagged("stop"));
  EXPECT_EQ(log.size(), 2u);  // the third never starts
  EXPECT_TRUE(s.is_failed());
  Lwt::wakeup(serial[2], 0);
}

// The action for element i + 1 comes only once element i has resolved, not
// when a later element resolves first; after a failure no action follows.
TEST(LwtUtil, WaitingActionFollowsTheElementsInOrder) {
  std::vector<std::string> log;
  std::vector<Promise<int>> gates{Lwt::wait<int>(), Lwt::wait<int>(), Lwt::wait<int>()};
  auto start = [&](const int& i) {
    log.push_back("start " + std::to_string(i));
    return gates[i];
  };
  std::function<void(const int&)> waiting = [&](const int& i) { log.push_back("wait " + std::to_string(i)); };
  auto r = Lwt_util::map_with_waiting_action(start, waiting, std::vector<int>{0, 1, 2});
  using Log = std::vector<std::string>;
  EXPECT_EQ(log, (Log{"wait 0", "start 0", "start 1", "start 2"}));
  Lwt::wakeup(gates[1], 11);
  EXPECT_EQ(log.size(), 4u) << log.back();
  Lwt::wakeup(gates[0], 10);
  EXPECT_EQ(log, (Log{"wait 0", "start 0", "start 1", "start 2", "wait 1", "wait 2"}));
  EXPECT_TRUE(r.is_pending());
  Lwt::wakeup(gates[2], 12);
  EXPECT_EQ(r.value(), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(log.size(), 6u);

  log.clear();
  // start holds gates by reference, so replacing the vector's contents gives the second run fresh
  // promises.
  gates = {Lwt::wait<int>(), Lwt::wait<int>(), Lwt::wait<int>()};
  auto f = Lwt_util::map_with_waiting_action(start, waiting, std::vector<int>{0, 1, 2});
  Lwt::wakeup(gates[2], 2);
  // Element 2 has resolved already, but the order of waiting begins at 0, so this failure
  // suppresses both "wait 1" and "wait 2".
  Lwt::wakeup_exn(gates[0], Tagged("first"));
  Lwt::wakeup(gates[1], 1);
  EXPECT_EQ(log, (Log{"wait 0", "start 0", "start 1", "start 2"}));
  EXPECT_TRUE(f.is_failed());
}

// iter, join and map put their waiter on every element at once, so a
// callback added to an element later runs before the combinator's.
TEST(LwtUtil, CombinatorsWaitOnEveryElementAtOnce) {
  enum Combinator { Iter, Join, Map };
  for (Combinator c : {Iter, Join, Map}) {
    std::vector<std::string> log;
    auto a = Lwt::wait<Unit>(), b = Lwt::wait<Unit>();
    std::vector<Promise<Unit>> ps{a, b};
    auto id = [](const Promise<Unit>& p) { return p; };
    Promise<Unit> r;
    if (c == Iter) r = Lwt_util::iter(id, ps);
    if (c == Join) r = Lwt_util::join(ps);
    // map yields a vector of units; the bind reduces it to a single unit so that the three
    // combinators share one result type.
    if (c == Map) r = Lwt::bind(Lwt_util::map(id, ps), [](const std::vector<Unit>&) { return Lwt::return_unit(); });
    Lwt::bind(r, [&](Unit) { log.push_back("done"); return Lwt::return_unit(); });
    // Added after the combinator's own waiter on a, and so runs before it. A combinator that
    // turned to a only once b had resolved would have the newer waiter, and "done" would be logged
    // first.
    Lwt::bind(a, [&](Unit) { log.push_back("later waiter"); return Lwt::return_unit(); });
    Lwt::wakeup(b, Lwt::unit);
    Lwt::wakeup(a, Lwt::unit);
    EXPECT_EQ(log, (std::vector<std::string>{"later waiter", "done"})) << c;
  }
}

// A raising f leaves map_serial while every earlier element resolved at
// once; after a wait it fails the result.
TEST(LwtUtil, MapSerialRaisingFunction) {
  for (bool firstPending : {false, true}) {
    auto gate = firstPending ? Lwt::wait<int>() : Lwt::return_(0);
    auto f = [gate](const int& i) -> Promise<int> {
      // With a resolved gate this is reached inside the call to map_serial; with a pending one,
      // inside the later wakeup of the gate, where the exception has to end up in r.
      if (i == 1) throw Tagged("f");
      return gate;
    };
    Promise<std::vector<int>> r;
    bool escaped = false;
    try {
      r = Lwt_util::map_serial(f, std::vector<int>{0, 1});
    } catch (const Tagged&) {
      escaped = true;
    }
    EXPECT_EQ(escaped, !firstPending);
    // The exception left map_serial before r was assigned, so there is no result to examine.
    if (!firstPending) continue;
    Lwt::wakeup(gate, 0);
    ASSERT_TRUE(r.is_failed());
    EXPECT_THROW(std::rethrow_exception(r.error()), Tagged);
  }
  auto all = Lwt_util::map_serial([](const int& i) { return Lwt::return_(i * 2); }, std::vector<int>{1, 2, 3});
  EXPECT_EQ(all.value(), (std::vector<int>{2, 4, 6}));
  auto failed = Lwt_util::map_serial([](const int& i) { return i ? Lwt::fail<int>(Tagged("x")) : Lwt::return_(0); },
                                     std::vector<int>{0, 1, 2});
  EXPECT_TRUE(failed.is_failed());
}

// One wakeup settles 300000 waiters for each combinator. Handling that nests a call per element
// could exhaust the stack here.
TEST(LwtUtil, HugeListsRunFlat) {
  std::vector<int> items(300000);
  auto gate = Lwt::wait<Unit>();
  auto r = Lwt_util::map([&](const int&) { return Lwt::bind(gate, [](Unit) { return Lwt::return_(1); }); }, items);
  auto j = Lwt_util::iter([&](const int&) { return gate; }, items);
  Lwt::wakeup(gate, Lwt::unit);
  EXPECT_EQ(r.value().size(), items.size());
  EXPECT_TRUE(j.is_resolved());
}

// A thread of the test: runs in the region until its gate opens.
struct Worker {
  // Settled by the test to make the worker leave the region, either normally or with a failure.
  Promise<Unit> gate = Lwt::wait<Unit>();
  bool started = false;
  Promise<Unit> result;
};

// The region may call the function long after launch returns, and it refers to w, so the worker
// must outlive its stay in the queue.
void launch(const Lwt_util::region& reg, Worker& w, int weight = 1) {
  w.result = Lwt_util::run_in_region(reg, weight, [&w] {
    w.started = true;
    return w.gate;
  });
}

TEST(LwtUtil, RegionAdmitsInOrderOnePerLeave) {
  auto reg = Lwt_util::make_region(1);
  Worker a, b, c;
  launch(reg, a);
  launch(reg, b);
  launch(reg, c);
  EXPECT_TRUE(a.started);
  EXPECT_FALSE(b.started);
  Lwt::wakeup(a.gate, Lwt::unit);
  EXPECT_TRUE(b.started);
  EXPECT_FALSE(c.started);
  // a's leave took the count to 0 and b's admission brought it back to 1, which leaves no room for
  // c.
  EXPECT_EQ(reg->count, 1);
  // A failing thread releases its weight too.
  Lwt::wakeup_exn(b.gate, Tagged("b"));
  EXPECT_EQ(failureOf(b.result), "b");
  EXPECT_TRUE(c.started);
  Lwt::wakeup(c.gate, Lwt::unit);
  EXPECT_EQ(reg->count, 0);
  // So does one that raises instead of returning a promise.
  auto raised = Lwt_util::run_in_region(reg, 1, []() -> Promise<Unit> { throw Tagged("raised"); });
  EXPECT_EQ(failureOf(raised), "raised");
  EXPECT_EQ(reg->count, 0);
}

TEST(LwtUtil, RegionResize) {
  // Shrinking: size 2 holding 2, shrunk to 1; the first leave admits
  // nobody, the second admits the oldest waiter.
  auto reg = Lwt_util::make_region(2);
  Worker a, b, c, d;
  launch(reg, a);
  launch(reg, b);
  launch(reg, c);
  Lwt_util::resize_region(reg, 1);
  // The count drops from 2 to 1, which is not below the new size of 1, so c keeps waiting. b's
  // leave then takes it to 0 and c gets in.
  Lwt::wakeup(a.gate, Lwt::unit);
  EXPECT_FALSE(c.started);
  EXPECT_EQ(reg->count, 1);
  Lwt::wakeup(b.gate, Lwt::unit);
  EXPECT_TRUE(c.started);
  Lwt::wakeup(c.gate, Lwt::unit);
  EXPECT_EQ(reg->count, 0);

  // Growing from 1 to 3 with two waiting admits nobody until a leave, and
  // then only one.
  auto g = Lwt_util::make_region(1);
  Worker e, f, h;
  launch(g, e);
  launch(g, f);
  launch(g, h);
  Lwt_util::resize_region(g, 3);
  EXPECT_FALSE(f.started);
  Lwt::wakeup(e.gate, Lwt::unit);
  EXPECT_TRUE(f.started);
  // There is room, with a count of 1 against a size of 3, but e's leave has already admitted f.
  EXPECT_FALSE(h.started);
  launch(g, d);  // count 1 < 3: admitted at once, ahead of h
  EXPECT_TRUE(d.started);
  // The count goes from 2 to 1, and this leave admits h, bringing it back to 2.
  Lwt::wakeup(f.gate, Lwt::unit);
  EXPECT_TRUE(h.started);
  Lwt::wakeup(h.gate, Lwt::unit);
  Lwt::wakeup(d.gate, Lwt::unit);
  EXPECT_EQ(g->count, 0);
}

TEST(LwtUtil, RegionWeights) {
  auto reg = Lwt_util::make_region(2);
  Worker light, heavy;
  launch(reg, light, 2);
  // Has to wait because light already fills the region: the count is 2 and so is the size.
  launch(reg, heavy, 3);
  EXPECT_FALSE(heavy.started);
  Lwt::wakeup(light.gate, Lwt::unit);
  // Admission compares the count before the weight is added: 0 is below 2, so a weight of 3
  // enters. If the weight had to fit as well, heavy could never run in this region.
  EXPECT_TRUE(heavy.started);
  EXPECT_EQ(reg->count, 3);  // above the size
  Lwt::wakeup(heavy.gate, Lwt::unit);
  EXPECT_EQ(reg->count, 0);
}

}  // namespace
