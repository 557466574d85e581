// Lwt: promises, the values of cooperative threads.
//
// A promise is pending, resolved with a value or failed with an exception
// (a std::exception_ptr).  Continuations attached with bind, catch_ and
// try_bind run synchronously inside the call that settles the promise
// (wakeup, wakeup_exn, or the settling of the promise it was connected to);
// the callbacks of one promise run newest first.  Everything runs on one
// thread; waiting is the scheduler's business (Lwt_unix::run).
//
// Values: Lwt::Unit stands for "no value" (Promise<Unit>, Lwt::unit); there
// is no Promise<void>.  Results are copied out of promises, so keep them
// cheap to copy (big values behind std::shared_ptr<const T>).
//
// Coroutines: a function returning Promise<T> may be a C++20 coroutine.  It
// starts at once (no initial suspension), may `co_await` any promise, and
// settles its own promise by `co_return v` (a Promise<Unit> coroutine ends
// with `co_return;` or by running off its end) or by throwing: an exception
// from its body fails its promise and never escapes.  Waiters of a
// coroutine's promise run after its frame is gone.
//
// Depth: a settlement that ends a callback (the link steps of bind, catch_,
// try_bind, choose, and the end of a coroutine) is handed back to the loop
// already running callbacks instead of recursing, in the same depth-first
// order, so chains of any length run in constant stack depth.
#pragma once

#include <coroutine>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "zbase/errors.hpp"

namespace Lwt {

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};
inline constexpr Unit unit{};

template <class T>
class Promise;

namespace detail {

using Callback = std::function<void()>;

enum class Kind : unsigned char { Pending, Resolved, Failed };

template <class T>
struct State {
  Kind kind = Kind::Pending;
  std::optional<T> value;
  std::exception_ptr error;
  // Oldest first; the newest runs first.
  std::vector<Callback> waiters;
};

// Runs `waiters` of a promise that has just settled, newest first, before
// returning; `keep` holds that promise alive meanwhile.  A callback that
// raises stops the run (the callbacks after it are dropped) and the
// exception leaves this call.
void runNow(std::shared_ptr<void> keep, std::vector<Callback> waiters);
// The same for a settlement that is the last act of a callback: inside a
// running loop the waiters are queued at its top (so they still run before
// the callbacks that loop had not reached yet); otherwise runNow.
void runTail(std::shared_ptr<void> keep, std::vector<Callback> waiters);

template <class T>
void settleTail(const std::shared_ptr<State<T>>& s) {
  if (!s->waiters.empty()) runTail(s, std::move(s->waiters));
  s->waiters.clear();
}

// Copies the settled state of `src` into the pending `target`.
template <class T>
void connectSettled(const std::shared_ptr<State<T>>& target, const State<T>& src) {
  if (target->kind != Kind::Pending) throw InvalidArgument("connect");
  target->kind = src.kind;
  target->value = src.value;
  target->error = src.error;
  settleTail(target);
}

template <class T>
void connect(const std::shared_ptr<State<T>>& target, const std::shared_ptr<State<T>>& src) {
  if (target->kind != Kind::Pending) throw InvalidArgument("connect");
  if (src->kind == Kind::Pending) {
    // A waiter holds the source only by address: the loop running it keeps
    // the source alive, and a promise never holds itself.
    src->waiters.push_back([target, s = src.get()] { connectSettled(target, *s); });
  } else {
    connectSettled(target, *src);
  }
}

template <class T>
void tryConnect(const std::shared_ptr<State<T>>& target, const std::shared_ptr<State<T>>& src) {
  if (target->kind != Kind::Pending) return;
  if (src->kind == Kind::Pending) {
    src->waiters.push_back([target, s = src.get()] {
      if (target->kind == Kind::Pending) connectSettled(target, *s);
    });
  } else {
    connectSettled(target, *src);
  }
}

template <class T>
void failTail(const std::shared_ptr<State<T>>& target, std::exception_ptr e) {
  if (target->kind != Kind::Pending) throw InvalidArgument("connect");
  target->kind = Kind::Failed;
  target->error = std::move(e);
  settleTail(target);
}

template <class T>
struct Awaiter {
  std::shared_ptr<State<T>> s;
  bool await_ready() const noexcept { return s->kind != Kind::Pending; }
  void await_suspend(std::coroutine_handle<> h) {
    s->waiters.push_back([h] { h.resume(); });
  }
  T await_resume() {
    if (s->kind == Kind::Failed) std::rethrow_exception(s->error);
    return *s->value;
  }
};

template <class T>
struct CoBase {
  std::shared_ptr<State<T>> s = std::make_shared<State<T>>();
  Promise<T> get_return_object();
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() {
    s->kind = Kind::Failed;
    s->error = std::current_exception();
    settleTail(s);
  }
};

template <class T>
struct CoPromise : CoBase<T> {
  void return_value(T v) {
    this->s->value.emplace(std::move(v));
    this->s->kind = Kind::Resolved;
    settleTail(this->s);
  }
};

template <>
struct CoPromise<Unit> : CoBase<Unit> {
  void return_void() {
    this->s->value.emplace();
    this->s->kind = Kind::Resolved;
    settleTail(this->s);
  }
};

template <class R>
struct IsPromise : std::false_type {};
template <class T>
struct IsPromise<Promise<T>> : std::true_type {};

}  // namespace detail

template <class T>
class Promise {
 public:
  using value_type = T;
  using promise_type = detail::CoPromise<T>;

  // An empty handle, to be assigned before use.
  Promise() = default;
  explicit Promise(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  bool is_pending() const { return s_->kind == detail::Kind::Pending; }
  bool is_resolved() const { return s_->kind == detail::Kind::Resolved; }
  bool is_failed() const { return s_->kind == detail::Kind::Failed; }
  // The value of a resolved promise.
  const T& value() const { return *s_->value; }
  // The exception of a failed promise.
  std::exception_ptr error() const { return s_->error; }

  const std::shared_ptr<detail::State<T>>& state() const { return s_; }
  detail::Awaiter<T> operator co_await() const { return {s_}; }
  // Identity, not value.
  friend bool operator==(const Promise& a, const Promise& b) { return a.s_ == b.s_; }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
Promise<T> detail::CoBase<T>::get_return_object() {
  return Promise<T>(s);
}

// ---------------------------------------------------------------- making

template <class T>
Promise<std::decay_t<T>> return_(T&& v) {
  auto s = std::make_shared<detail::State<std::decay_t<T>>>();
  s->kind = detail::Kind::Resolved;
  s->value.emplace(std::forward<T>(v));
  return Promise<std::decay_t<T>>(std::move(s));
}

inline Promise<Unit> return_unit() { return return_(unit); }

template <class T>
Promise<T> fail(std::exception_ptr e) {
  auto s = std::make_shared<detail::State<T>>();
  s->kind = detail::Kind::Failed;
  s->error = std::move(e);
  return Promise<T>(std::move(s));
}

template <class T, class E, class = std::enable_if_t<!std::is_same_v<std::decay_t<E>, std::exception_ptr>>>
Promise<T> fail(E&& e) {
  return fail<T>(std::make_exception_ptr(std::forward<E>(e)));
}

// A new pending promise.
template <class T>
Promise<T> wait() {
  return Promise<T>(std::make_shared<detail::State<T>>());
}

// Resolves a pending promise and runs its waiters before returning;
// InvalidArgument "wakeup" when it is already settled.
template <class T, class V>
void wakeup(const Promise<T>& p, V&& v) {
  auto& s = p.state();
  if (s->kind != detail::Kind::Pending) throw InvalidArgument("wakeup");
  s->value.emplace(std::forward<V>(v));
  s->kind = detail::Kind::Resolved;
  detail::runNow(s, std::move(s->waiters));
}

// Fails a pending promise and runs its waiters before returning;
// InvalidArgument "wakeup_exn" when it is already settled.
template <class T>
void wakeup_exn(const Promise<T>& p, std::exception_ptr e) {
  auto& s = p.state();
  if (s->kind != detail::Kind::Pending) throw InvalidArgument("wakeup_exn");
  s->error = std::move(e);
  s->kind = detail::Kind::Failed;
  detail::runNow(s, std::move(s->waiters));
}

template <class T, class E, class = std::enable_if_t<!std::is_same_v<std::decay_t<E>, std::exception_ptr>>>
void wakeup_exn(const Promise<T>& p, E&& e) {
  wakeup_exn(p, std::make_exception_ptr(std::forward<E>(e)));
}

// ---------------------------------------------------------------- sequencing

// Calls f(args...); an exception it raises becomes a failed promise.
template <class F, class... A>
auto apply(F&& f, A&&... args) -> std::invoke_result_t<F, A...> {
  using R = std::invoke_result_t<F, A...>;
  static_assert(detail::IsPromise<R>::value, "Lwt::apply needs a function returning a promise");
  try {
    return std::invoke(std::forward<F>(f), std::forward<A>(args)...);
  } catch (...) {
    return fail<typename R::value_type>(std::current_exception());
  }
}

// bind p f: on a resolved p, f(v) is called at once (its exception leaves
// bind); on a failed p, a promise failed the same way; on a pending p, a
// promise that follows f's result once p resolves (an exception from f then
// fails it).
template <class T, class F>
auto bind(const Promise<T>& p, F f) -> std::invoke_result_t<F&, const T&> {
  using R = std::invoke_result_t<F&, const T&>;
  static_assert(detail::IsPromise<R>::value, "Lwt::bind needs a function returning a promise");
  using U = typename R::value_type;
  auto& s = p.state();
  if (s->kind == detail::Kind::Resolved) return f(*s->value);
  if (s->kind == detail::Kind::Failed) return fail<U>(s->error);
  auto r = std::make_shared<detail::State<U>>();
  s->waiters.push_back([r, src = s.get(), f = std::move(f)]() mutable {
    if (src->kind == detail::Kind::Failed) return detail::failTail(r, src->error);
    R q;
    try {
      q = f(*src->value);
    } catch (...) {
      return detail::failTail(r, std::current_exception());
    }
    detail::connect(r, q.state());
  });
  return R(std::move(r));
}

// The infix form of bind.
template <class T, class F>
auto operator>>=(const Promise<T>& p, F f) -> decltype(bind(p, std::move(f))) {
  return bind(p, std::move(f));
}

// catch_rec p h: on a failed p, h(e) at once; on a resolved p, p itself; on
// a pending p, a promise that follows p, or h's result when p fails.
template <class T, class H>
Promise<T> catch_rec(const Promise<T>& p, H h) {
  auto& s = p.state();
  if (s->kind == detail::Kind::Failed) return h(s->error);
  if (s->kind == detail::Kind::Resolved) return p;
  auto r = std::make_shared<detail::State<T>>();
  s->waiters.push_back([r, src = s.get(), h = std::move(h)]() mutable {
    if (src->kind == detail::Kind::Resolved) return detail::connectSettled(r, *src);
    Promise<T> q;
    try {
      q = h(src->error);
    } catch (...) {
      return detail::failTail(r, std::current_exception());
    }
    detail::connect(r, q.state());
  });
  return Promise<T>(std::move(r));
}

// Runs f() (its exception becomes a failure) and handles its failure with
// h (exception_ptr -> promise).
template <class F, class H>
auto catch_(F f, H h) -> std::invoke_result_t<F&> {
  return catch_rec(apply(f), std::move(h));
}

template <class T, class G, class H>
auto try_bind_rec(const Promise<T>& p, G g, H h) -> std::invoke_result_t<G&, const T&> {
  using R = std::invoke_result_t<G&, const T&>;
  using U = typename R::value_type;
  auto& s = p.state();
  if (s->kind == detail::Kind::Resolved) return g(*s->value);
  if (s->kind == detail::Kind::Failed) return apply(h, s->error);
  auto r = std::make_shared<detail::State<U>>();
  s->waiters.push_back([r, src = s.get(), g = std::move(g), h = std::move(h)]() mutable {
    R q;
    try {
      if (src->kind == detail::Kind::Resolved)
        q = g(*src->value);
      else
        q = h(src->error);
    } catch (...) {
      return detail::failTail(r, std::current_exception());
    }
    detail::connect(r, q.state());
  });
  return R(std::move(r));
}

// bind and catch_ in one: g on f's value (called at once, unprotected, when
// f's promise is already resolved), h on its failure (always protected).
template <class F, class G, class H>
auto try_bind(F f, G g, H h) {
  return try_bind_rec(apply(f), std::move(g), std::move(h));
}

// Nothing while pending, the value when resolved; raises the exception of
// a failed promise.
template <class T>
std::optional<T> poll(const Promise<T>& p) {
  if (p.is_failed()) std::rethrow_exception(p.error());
  if (p.is_resolved()) return p.value();
  return std::nullopt;
}

// Drops the value.  A failure is raised now, or, for a pending promise, out
// of the call that later fails it.
template <class T>
void ignore_result(const Promise<T>& p) {
  auto& s = p.state();
  if (s->kind == detail::Kind::Failed) std::rethrow_exception(s->error);
  if (s->kind == detail::Kind::Pending)
    s->waiters.push_back([src = s.get()] {
      if (src->kind == detail::Kind::Failed) std::rethrow_exception(src->error);
    });
}

// One settled promise of l, drawn at random, itself; when none is settled,
// a promise taking the state of the first to settle (never settling for an
// empty list).
template <class T>
Promise<T> choose(const std::vector<Promise<T>>& l) {
  int ready = 0;
  for (auto& x : l)
    if (!x.is_pending()) ready++;
  if (ready > 0) {
    int k = std::rand() % ready;
    for (auto& x : l)
      if (!x.is_pending() && k-- == 0) return x;
  }
  auto r = std::make_shared<detail::State<T>>();
  for (auto& x : l) detail::tryConnect(r, x.state());
  return Promise<T>(std::move(r));
}

}  // namespace Lwt
