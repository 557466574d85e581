// Lwt_util: running many cooperative threads over lists, and regions that
// bound how much work of one kind runs at once.
//
// The list combinators call f on every element (in list order) before they
// wait for any; an exception raised by such a call leaves the combinator.
// Lists of any length wait in constant stack depth.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"

namespace Lwt_util {

using Lwt::Promise;
using Lwt::Unit;

namespace detail {

// Waits for the promises from the last to the first: fails with the
// exception of the last one that fails, once the ones after it resolved.
// Every element gets its waiter now, before any later waiter of the caller.
Promise<Unit> joinFromLast(std::vector<Promise<Unit>> ps);

// The values of ps in list order, or the first failure in list order.  As
// with joinFromLast, a waiter goes on every element now (the last first);
// each stores its value and then follows the rest of the list.
template <class R>
Promise<std::vector<R>> collect(std::vector<Promise<R>> ps) {
  auto values = std::make_shared<std::vector<std::optional<R>>>(ps.size());
  Promise<Unit> rest = Lwt::return_unit();
  for (size_t i = ps.size(); i-- > 0;)
    rest = Lwt::bind(ps[i], [values, i, rest](const R& v) {
      (*values)[i].emplace(v);
      return rest;
    });
  return Lwt::bind(rest, [values](Unit) {
    std::vector<R> out;
    out.reserve(values->size());
    for (auto& v : *values) out.push_back(std::move(*v));
    return Lwt::return_(std::move(out));
  });
}

template <class A, class R>
Promise<std::vector<R>> collectWithAction(std::vector<Promise<R>> ps, std::function<void(const A&)> a,
                                          std::vector<A> l) {
  std::vector<R> out;
  out.reserve(ps.size());
  for (size_t i = 0; i < ps.size(); i++) {
    R v = co_await ps[i];
    if (i + 1 < l.size()) a(l[i + 1]);
    out.push_back(std::move(v));
  }
  co_return out;
}

// map_serial from element `next` on, whose promise is pending; the values
// before it are in `out`.
template <class A, class R>
Promise<std::vector<R>> serialRest(Promise<R> pending, std::vector<R> out, std::function<Promise<R>(const A&)> f,
                                   std::vector<A> l, size_t next) {
  R v0 = co_await pending;
  out.push_back(std::move(v0));
  for (size_t i = next + 1; i < l.size(); i++) {
    Promise<R> p = f(l[i]);
    R v = co_await p;
    out.push_back(std::move(v));
  }
  co_return out;
}

template <class F, class A>
using ResultOf = typename std::invoke_result_t<F&, const A&>::value_type;

}  // namespace detail

// Starts f on every element, then resolves when all have resolved (see
// detail::joinFromLast for which failure is reported, and when).
template <class A, class F>
Promise<Unit> iter(F f, const std::vector<A>& l) {
  std::vector<Promise<Unit>> ps;
  ps.reserve(l.size());
  for (const A& x : l) ps.push_back(f(x));
  return detail::joinFromLast(std::move(ps));
}

// iter with the identity.
inline Promise<Unit> join(std::vector<Promise<Unit>> ps) { return detail::joinFromLast(std::move(ps)); }

// Starts f on every element, then waits for them in list order; the first
// failure in list order is the one reported.
template <class A, class F>
Promise<std::vector<detail::ResultOf<F, A>>> map(F f, const std::vector<A>& l) {
  using R = detail::ResultOf<F, A>;
  std::vector<Promise<R>> ps;
  ps.reserve(l.size());
  for (const A& x : l) ps.push_back(f(x));
  return detail::collect<R>(std::move(ps));
}

// As map, calling a on each element just before waiting for it (on the
// first before anything starts); after a failure no more actions run.
template <class A, class F>
Promise<std::vector<detail::ResultOf<F, A>>> map_with_waiting_action(F f, std::function<void(const A&)> a,
                                                                     const std::vector<A>& l) {
  using R = detail::ResultOf<F, A>;
  if (!l.empty()) a(l[0]);
  std::vector<Promise<R>> ps;
  ps.reserve(l.size());
  for (const A& x : l) ps.push_back(f(x));
  return detail::collectWithAction<A, R>(std::move(ps), std::move(a), l);
}

// As map, but each element starts only once the previous one resolved; a
// failure stops the rest from starting.  While the elements resolve at
// once, the next call of f happens inside map_serial and what it raises
// leaves map_serial; once one had to be waited for, a raising f fails the
// result instead.
template <class A, class F>
Promise<std::vector<detail::ResultOf<F, A>>> map_serial(F f, const std::vector<A>& l) {
  using R = detail::ResultOf<F, A>;
  std::vector<R> out;
  out.reserve(l.size());
  for (size_t i = 0; i < l.size(); i++) {
    Promise<R> p = f(l[i]);
    if (p.is_failed()) return Lwt::fail<std::vector<R>>(p.error());
    if (p.is_pending())
      return detail::serialRest<A, R>(std::move(p), std::move(out),
                                      std::function<Promise<R>(const A&)>(std::move(f)), l, i);
    out.push_back(p.value());
  }
  return Lwt::return_(std::move(out));
}

// ---------------------------------------------------------------- regions

// Admission compares count with size only; count may exceed size after a
// shrink or when an admitted waiter is heavier than the weight that left.
struct Region {
  int size;
  int count = 0;
  std::deque<std::pair<Promise<Unit>, int>> waiters;  // first come, first served
};
using region = std::shared_ptr<Region>;

region make_region(int size);
// Changes only the size: nobody is admitted until a thread leaves.
void resize_region(const region& reg, int size);
// Releases weight w and admits at most one waiter (started inside this
// call).
void leave_region(const region& reg, int w);

// Runs thread t (a function returning a promise) with weight w once the
// region admits it; the weight is released when t's promise settles, on
// failure too (also when t raises).
template <class F>
auto run_in_region(region reg, int w, F t) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using T = typename R::value_type;
  auto run = [reg, w](F& th) -> R {
    return Lwt::try_bind(
        th,
        [reg, w](const T& v) {
          leave_region(reg, w);
          return Lwt::return_(v);
        },
        [reg, w](std::exception_ptr e) {
          leave_region(reg, w);
          return Lwt::fail<T>(e);
        });
  };
  if (reg->count < reg->size) {
    reg->count += w;
    return run(t);
  }
  auto p = Lwt::wait<Unit>();
  reg->waiters.emplace_back(p, w);
  // The leaving thread has already counted w in.
  return Lwt::bind(p, [run, t](Unit) mutable { return run(t); });
}

}  // namespace Lwt_util
