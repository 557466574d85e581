#include "lwt/lwt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using Lwt::Promise;
using Lwt::Unit;

namespace {

struct Boom : std::runtime_error {
  Boom() : std::runtime_error("boom") {}
};

std::exception_ptr boom() { return std::make_exception_ptr(Boom()); }

// The text of the InvalidArgument that f raises, or "" when it raises none.
std::string invalidArgumentOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.text;
  }
  return "";
}

bool failedWithBoom(const Promise<int>& p) {
  if (!p.is_failed()) return false;
  try {
    std::rethrow_exception(p.error());
  } catch (const Boom&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(Lwt, WaitersRunNewestFirstAndDepthFirst) {
  std::vector<std::string> log;
  auto p = Lwt::wait<int>();
  Lwt::bind(p, [&](int) { log.push_back("A"); return Lwt::return_unit(); });
  Lwt::bind(p, [&](int) { log.push_back("B"); return Lwt::return_unit(); });
  Lwt::wakeup(p, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));

  // A settlement made by a callback runs its own waiters before the older
  // callbacks of the first promise.
  log.clear();
  auto q = Lwt::wait<int>();
  Lwt::bind(q, [&](int) { log.push_back("older"); return Lwt::return_unit(); });
  auto r = Lwt::bind(q, [&](int v) { log.push_back("link"); return Lwt::return_(v + 1); });
  Lwt::bind(r, [&](int) { log.push_back("after link"); return Lwt::return_unit(); });
  Lwt::wakeup(q, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"link", "after link", "older"}));
  EXPECT_EQ(r.value(), 2);
}

TEST(Lwt, SettlingTwiceIsRefused) {
  struct Case {
    bool failFirst;
    bool wakeWithValue;
    const char* expected;
  };
  for (Case c : {Case{false, true, "wakeup"}, Case{true, true, "wakeup"}, Case{false, false, "wakeup_exn"},
                 Case{true, false, "wakeup_exn"}}) {
    auto p = Lwt::wait<int>();
    if (c.failFirst)
      Lwt::wakeup_exn(p, boom());
    else
      Lwt::wakeup(p, 1);
    std::string got = invalidArgumentOf([&] {
      if (c.wakeWithValue)
        Lwt::wakeup(p, 2);
      else
        Lwt::wakeup_exn(p, boom());
    });
    EXPECT_EQ(got, c.expected) << c.failFirst << c.wakeWithValue;
    EXPECT_EQ(p.is_failed(), c.failFirst);
  }
}

// How each sequencing operation treats a raising continuation, on settled
// and on pending promises: synchronous continuations raise out of the
// operation, later ones fail the result.
TEST(Lwt, RaisingContinuationsTable) {
  enum Source { Resolved, Failed, PendingResolved, PendingFailed };
  enum Op { Bind, Catch, TryBindValue, TryBindError };
  struct Case {
    Op op;
    Source src;
    bool escapes;  // the exception leaves the operation itself
  };
  const Case cases[] = {
      {Bind, Resolved, true},           {Bind, PendingResolved, false},
      {Catch, Failed, true},            {Catch, PendingFailed, false},
      {TryBindValue, Resolved, true},   {TryBindValue, PendingResolved, false},
      {TryBindError, Failed, false},    {TryBindError, PendingFailed, false},
  };
  for (const Case& c : cases) {
    auto src = Lwt::wait<int>();
    if (c.src == Resolved) Lwt::wakeup(src, 1);
    if (c.src == Failed) Lwt::wakeup_exn(src, std::make_exception_ptr(std::logic_error("first")));
    auto raiseV = [](int) -> Promise<int> { throw Boom(); };
    auto raiseE = [](std::exception_ptr) -> Promise<int> { throw Boom(); };
    auto okV = [](int v) { return Lwt::return_(v); };
    auto okE = [](std::exception_ptr) { return Lwt::return_(0); };
    Promise<int> r;
    bool escaped = false;
    try {
      switch (c.op) {
        case Bind: r = Lwt::bind(src, raiseV); break;
        case Catch: r = Lwt::catch_([src] { return src; }, raiseE); break;
        case TryBindValue: r = Lwt::try_bind([src] { return src; }, raiseV, okE); break;
        case TryBindError: r = Lwt::try_bind([src] { return src; }, okV, raiseE); break;
      }
    } catch (const Boom&) {
      escaped = true;
    }
    EXPECT_EQ(escaped, c.escapes) << c.op << " " << c.src;
    if (escaped) continue;
    if (c.src == PendingResolved) {
      EXPECT_TRUE(r.is_pending());
      Lwt::wakeup(src, 1);
    }
    if (c.src == PendingFailed) {
      EXPECT_TRUE(r.is_pending());
      Lwt::wakeup_exn(src, std::make_exception_ptr(std::logic_error("first")));
    }
    EXPECT_TRUE(failedWithBoom(r)) << c.op << " " << c.src;
  }
}

TEST(Lwt, CatchAndTryBindOutcomes) {
  // A function raising at once reaches the handler at once.
  auto r = Lwt::catch_([]() -> Promise<int> { throw Boom(); }, [](std::exception_ptr) { return Lwt::return_(7); });
  EXPECT_EQ(r.value(), 7);
  // catch_ of a resolved promise is that promise.
  auto one = Lwt::return_(1);
  EXPECT_TRUE(Lwt::catch_([one] { return one; }, [](std::exception_ptr) { return Lwt::return_(0); }) == one);
  // A pending success skips the handler; a pending failure goes through it.
  auto p = Lwt::wait<int>();
  auto tb = Lwt::try_bind([p] { return p; }, [](int v) { return Lwt::return_(v * 10); },
                          [](std::exception_ptr) { return Lwt::return_(-1); });
  auto q = Lwt::wait<int>();
  auto tb2 = Lwt::try_bind([q] { return q; }, [](int v) { return Lwt::return_(v * 10); },
                           [](std::exception_ptr) { return Lwt::return_(-1); });
  Lwt::wakeup(p, 4);
  Lwt::wakeup_exn(q, boom());
  EXPECT_EQ(tb.value(), 40);
  EXPECT_EQ(tb2.value(), -1);
  // bind of a failed promise fails the same way without calling f.
  bool called = false;
  auto f = Lwt::bind(Lwt::fail<int>(Boom()), [&](int) { called = true; return Lwt::return_(0); });
  EXPECT_TRUE(failedWithBoom(f));
  EXPECT_FALSE(called);
}

TEST(Lwt, IgnoreResultRaisesFailures) {
  EXPECT_NO_THROW(Lwt::ignore_result(Lwt::return_(1)));
  EXPECT_THROW(Lwt::ignore_result(Lwt::fail<int>(Boom())), Boom);
  auto p = Lwt::wait<int>();
  Lwt::ignore_result(p);
  EXPECT_THROW(Lwt::wakeup_exn(p, boom()), Boom);
  EXPECT_TRUE(p.is_failed());
  // The failure also leaves the settling of a connected promise.
  auto q = Lwt::wait<int>();
  Lwt::ignore_result(Lwt::bind(q, [](int) -> Promise<int> { throw Boom(); }));
  EXPECT_THROW(Lwt::wakeup(q, 1), Boom);
}

TEST(Lwt, PollAndChoose) {
  EXPECT_EQ(Lwt::poll(Lwt::return_(3)), std::optional<int>(3));
  EXPECT_EQ(Lwt::poll(Lwt::wait<int>()), std::nullopt);
  EXPECT_THROW(Lwt::poll(Lwt::fail<int>(Boom())), Boom);

  EXPECT_TRUE(Lwt::choose(std::vector<Promise<int>>{}).is_pending());
  auto ready = Lwt::return_(5);
  auto pending = Lwt::wait<int>();
  EXPECT_TRUE(Lwt::choose(std::vector<Promise<int>>{pending, ready}) == ready);

  auto a = Lwt::wait<int>(), b = Lwt::wait<int>();
  auto c = Lwt::choose(std::vector<Promise<int>>{a, b});
  EXPECT_TRUE(c.is_pending());
  Lwt::wakeup(b, 2);
  Lwt::wakeup_exn(a, boom());  // too late: c keeps b's value
  EXPECT_EQ(c.value(), 2);
  Lwt::wakeup(pending, 0);
}

// A callback that raises stops the run of its promise's waiters, also when
// that wakeup is nested inside another promise's callback and caught there:
// the older waiters never run, neither then nor when the outer run goes on.
TEST(Lwt, CaughtFailureOfANestedWakeupLeavesTheOlderWaiters) {
  std::vector<std::string> log;
  auto inner = Lwt::wait<int>();
  Lwt::catch_([inner] { return inner; }, [&](std::exception_ptr) {
    log.push_back("inner older");
    return Lwt::return_(0);
  });
  Lwt::ignore_result(inner);  // the newest waiter: raises the failure
  auto outer = Lwt::wait<int>();
  Lwt::bind(outer, [&](int) { log.push_back("outer older"); return Lwt::return_unit(); });
  Lwt::bind(outer, [&](int) {
    try {
      Lwt::wakeup_exn(inner, boom());
    } catch (const Boom&) {
      log.push_back("caught");
    }
    return Lwt::return_unit();
  });
  Lwt::wakeup(outer, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"caught", "outer older"}));
  EXPECT_TRUE(inner.is_failed());
  // Not at the top level either.
  log.clear();
  auto top = Lwt::wait<int>();
  Lwt::catch_([top] { return top; }, [&](std::exception_ptr) {
    log.push_back("top older");
    return Lwt::return_(0);
  });
  Lwt::ignore_result(top);
  EXPECT_THROW(Lwt::wakeup_exn(top, boom()), Boom);
  EXPECT_TRUE(log.empty());
}

// choose picks among the settled promises at random: over many calls each
// of them comes back, and never a pending one.
TEST(Lwt, ChooseOverSettledPromisesReturnsEachOfThem) {
  std::vector<Promise<int>> l = {Lwt::return_(0), Lwt::wait<int>(), Lwt::fail<int>(Boom()), Lwt::return_(3),
                                 Lwt::wait<int>(), Lwt::return_(5)};
  std::vector<int> seen(l.size(), 0);
  for (int i = 0; i < 2000; ++i) {
    Promise<int> c = Lwt::choose(l);
    std::size_t k = 0;
    while (k < l.size() && !(l[k] == c)) ++k;
    ASSERT_LT(k, l.size()) << "choose made a new promise";
    ++seen[k];
  }
  EXPECT_EQ(seen[1] + seen[4], 0);
  for (std::size_t k : {0u, 2u, 3u, 5u}) EXPECT_GT(seen[k], 300) << k;  // about 500 each
}

constexpr int kLinks = 1000000;

TEST(Lwt, MillionLinkBindChainRunsFlat) {
  auto p = Lwt::wait<int>();
  Promise<int> r = p;
  for (int i = 0; i < kLinks; i++) r = Lwt::bind(r, [](int v) { return Lwt::return_(v + 1); });
  Lwt::wakeup(p, 0);
  EXPECT_EQ(r.value(), kLinks);
}

TEST(Lwt, MillionNestedConnectsRunFlat) {
  // The recursive-loop shape: every step returns a promise bound to the
  // next gate, so the first result waits through a million connections.
  std::vector<Promise<Unit>> gates(kLinks);
  for (auto& g : gates) g = Lwt::wait<Unit>();
  std::function<Promise<int>(int)> step = [&](int i) -> Promise<int> {
    if (i == kLinks) return Lwt::return_(i);
    return Lwt::bind(gates[i], [&step, i](Unit) { return step(i + 1); });
  };
  Promise<int> r = step(0);
  for (auto& g : gates) Lwt::wakeup(g, Lwt::unit);
  EXPECT_EQ(r.value(), kLinks);
}

// ---------------------------------------------------------------- coroutines

Promise<int> addOne(Promise<int> p) {
  int v = co_await p;
  co_return v + 1;
}

Promise<int> raiseAfter(Promise<int> p) {
  co_await p;
  throw Boom();
}

Promise<std::string> catchInside(Promise<int> p) {
  std::string what;
  try {
    co_await p;
  } catch (const Boom& e) {
    what = e.what();
  }
  co_return what;
}

TEST(Lwt, CoroutinesStartEagerlyAndSettleOwnPromise) {
  auto done = addOne(Lwt::return_(1));
  EXPECT_EQ(done.value(), 2);
  auto p = Lwt::wait<int>();
  auto later = addOne(p);
  auto raising = raiseAfter(p);
  auto q = Lwt::wait<int>();
  auto caught = catchInside(q);
  EXPECT_TRUE(later.is_pending());
  Lwt::wakeup(p, 41);  // raiseAfter's exception fails its promise, not this call
  EXPECT_EQ(later.value(), 42);
  EXPECT_TRUE(failedWithBoom(raising));
  Lwt::wakeup_exn(q, boom());
  EXPECT_EQ(caught.value(), "boom");
}

Promise<long> consume(std::vector<Promise<int>>* gates, int n) {
  long sum = 0;
  for (int i = 0; i < n; i++) {
    int v = co_await Lwt::bind((*gates)[i], [](int x) { return Lwt::return_(x + 1); });
    sum += v;
  }
  co_return sum;
}

TEST(Lwt, MillionIterationCoroutineLoopOnPendingPromises) {
  std::vector<Promise<int>> gates(kLinks);
  for (auto& g : gates) g = Lwt::wait<int>();
  auto total = consume(&gates, kLinks);
  for (auto& g : gates) {
    EXPECT_TRUE(total.is_pending());
    if (!total.is_pending()) break;
    Lwt::wakeup(g, 1);
  }
  EXPECT_EQ(total.value(), 2L * kLinks);
}

TEST(Lwt, LongCoroutineChainSettlesFlat) {
  // Each coroutine waits for the previous one: the end of one resumes the
  // next through the running loop, not by recursion.
  auto gate = Lwt::wait<int>();
  Promise<int> p = gate;
  const int n = 200000;
  for (int i = 0; i < n; i++) p = addOne(p);
  Lwt::wakeup(gate, 0);
  EXPECT_EQ(p.value(), n);
}

}  // namespace
