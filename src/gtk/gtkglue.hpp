// Gtkglue: the little C++ the graphical interface needs around GTK+'s C
// API.
//
// Object<T> owns one reference to a GObject (a floating reference is sunk
// first, so a widget held here survives its container); Chars owns a string
// GLib allocated; Error owns a GError.  connect() attaches any callable to a
// signal: the callable lives as long as the connection, and an exception it
// raises never crosses into C code: it goes to the handler installed with
// setExceptionHandler (the interface's fatal-error path), and the signal
// gets a zero result.  runUntilDestroyed() is the one nested main loop of a
// modal window that ends when the window is destroyed.
//
// Everything here runs on the GTK+ thread, which is the program's only
// thread of work.
#pragma once

#include <gtk/gtk.h>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace Gtkglue {

// ---------------------------------------------------------------- ownership

template <class T>
class Object {
 public:
  Object() = default;
  // Takes one reference to p (sinking a floating one); null stays empty.
  static Object adopt(T* p) {
    Object o;
    if (p) {
      g_object_ref_sink(G_OBJECT(p));
      o.p_ = p;
    }
    return o;
  }
  Object(const Object& o) : p_(o.p_) {
    if (p_) g_object_ref(G_OBJECT(p_));
  }
  Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Object& operator=(Object o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Object() {
    if (p_) g_object_unref(G_OBJECT(p_));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A gchar* that GLib allocated and the caller must free.
class Chars {
 public:
  Chars() = default;
  explicit Chars(gchar* p) : p_(p) {}
  Chars(const Chars&) = delete;
  Chars& operator=(const Chars&) = delete;
  Chars(Chars&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Chars() { g_free(p_); }
  const gchar* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The text, "" for none.
  std::string str() const { return p_ ? std::string(p_) : std::string(); }
  std::string str(gsize len) const { return p_ ? std::string(p_, len) : std::string(); }

 private:
  gchar* p_ = nullptr;
};

// The out-parameter of GLib calls that can fail.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() {
    if (e_) g_error_free(e_);
  }
  GError** out() { return &e_; }
  explicit operator bool() const { return e_ != nullptr; }
  std::string message() const { return e_ && e_->message ? e_->message : ""; }

 private:
  GError* e_ = nullptr;
};

// ---------------------------------------------------------------- exceptions at the C boundary

using ExceptionHandler = std::function<void(std::exception_ptr)>;
// The handler of exceptions that escape a callback; an empty one restores
// the default, which prints the exception and exits with status 1.
void setExceptionHandler(ExceptionHandler h);
// Hands e to the handler.  Never throws: should the handler itself throw,
// the default runs.
void handleException(std::exception_ptr e) noexcept;

// Runs f, handing any exception to the handler; r when f raised.
template <class R, class F>
R guarded(F& f, R r) noexcept {
  try {
    return f();
  } catch (...) {
    handleException(std::current_exception());
  }
  return r;
}

namespace detail {

template <class Sig>
struct Trampoline;

template <class R, class... A>
struct Trampoline<R(A...)> {
  template <class F>
  static R call(A... a, gpointer data) noexcept {
    F& f = *static_cast<F*>(data);
    auto bound = [&]() -> R { return f(a...); };
    if constexpr (std::is_void_v<R>) {
      try {
        bound();
      } catch (...) {
        handleException(std::current_exception());
      }
    } else {
      return guarded<R>(bound, R{});
    }
  }
  template <class F>
  static void destroy(gpointer data, GClosure*) {
    delete static_cast<F*>(data);
  }
};

template <class F>
gboolean sourceCall(gpointer data) noexcept {
  F& f = *static_cast<F*>(data);
  auto bound = [&]() -> gboolean { return f() ? TRUE : FALSE; };
  return guarded<gboolean>(bound, FALSE);
}

template <class F>
void sourceDestroy(gpointer data) {
  delete static_cast<F*>(data);
}

}  // namespace detail

// Connects f to `signal` of `instance`.  Sig is the C signature of the
// handler without its trailing user-data pointer, e.g.
// connect<void(GtkButton*)>(button, "clicked", f) or
// connect<gboolean(GtkWidget*, GdkEvent*)>(window, "delete-event", f).
template <class Sig, class F>
gulong connect(gpointer instance, const char* signal, F f) {
  using Fn = std::decay_t<F>;
  auto* held = new Fn(std::move(f));
  return g_signal_connect_data(instance, signal, G_CALLBACK((&detail::Trampoline<Sig>::template call<Fn>)), held,
                               &detail::Trampoline<Sig>::template destroy<Fn>, GConnectFlags(0));
}

// Calls f every `ms` milliseconds while it returns true.
template <class F>
guint addTimeout(guint ms, F f) {
  using Fn = std::decay_t<F>;
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &detail::sourceCall<Fn>, new Fn(std::move(f)),
                            &detail::sourceDestroy<Fn>);
}

// Calls f whenever the main loop is idle while it returns true.
template <class F>
guint addIdle(F f) {
  using Fn = std::decay_t<F>;
  return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &detail::sourceCall<Fn>, new Fn(std::move(f)),
                         &detail::sourceDestroy<Fn>);
}

// ---------------------------------------------------------------- start and loops

// Initialises GTK+ once without letting it touch the locale's number format
// or read our command line: only LC_CTYPE follows the environment (for
// input methods and the locale's character set), LC_NUMERIC stays "C".
// False when no display can be opened.
bool init();
// Whether init() succeeded.
bool initialised();

// Shows nothing by itself: runs a nested main loop of its own until w (which
// must still exist) is destroyed.  Loops opened inside it end first.
void runUntilDestroyed(GtkWidget* w);

}  // namespace Gtkglue
