#include "gtk/gtkglue.hpp"

#include <clocale>
#include <memory>

#include "zbase/util.hpp"

namespace Gtkglue {

namespace {

ExceptionHandler& handler() {
  static ExceptionHandler* h = new ExceptionHandler;
  return *h;
}

bool& initDone() {
  static bool done = false;
  return done;
}

[[noreturn]] void defaultHandler(std::exception_ptr e) noexcept {
  std::string text;
  try {
    text = Util::printException(e);
  } catch (...) {
    text = "unknown exception";
  }
  Util::msg("Uncaught exception in a callback: %s\n", text);
  Util::exit(1);
}

}  // namespace

void setExceptionHandler(ExceptionHandler h) { handler() = std::move(h); }

void handleException(std::exception_ptr e) noexcept {
  if (!handler()) defaultHandler(e);
  try {
    handler()(e);
  } catch (...) {
    defaultHandler(std::current_exception());
  }
}

bool init() {
  if (initDone()) return true;
  // GTK+ would otherwise call setlocale(LC_ALL, ""), and numbers would be
  // printed and parsed with the locale's decimal mark.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  // An argument vector of our own, so that GTK+ takes none of our options.
  static char name[] = "zintra";
  static char* argvStore[] = {name, nullptr};
  int argc = 1;
  char** argv = argvStore;
  initDone() = gtk_init_check(&argc, &argv) != FALSE;
  return initDone();
}

bool initialised() { return initDone(); }

void runUntilDestroyed(GtkWidget* w) {
  // Shared with the destroy handler, which outlives this call.
  struct Loop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Loop() = default;
    Loop(const Loop&) = delete;
    ~Loop() { g_main_loop_unref(loop); }
  };
  auto l = std::make_shared<Loop>();
  connect<void(GtkWidget*)>(w, "destroy", [l](GtkWidget*) { g_main_loop_quit(l->loop); });
  g_main_loop_run(l->loop);
}

}  // namespace Gtkglue
