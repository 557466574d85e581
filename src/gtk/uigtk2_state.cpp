// Module state, the event pump, the action lock and the ways out.
#include <chrono>
#include <cstdlib>

#include "gtk/pixmaps.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_impl.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/projectinfo.hpp"
#include "ui/uicommon.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

// The display table (see windows1252 in the header).
static constexpr std::array<char32_t, 256> kWindows1252 = {
#include "gtk/windows1252.inc"
};

namespace detail {

// Built on first use and not deleted, so references handed out by the accessors below stay valid
// until the process ends.
State& S() {
  static State* s = [] {
    auto* st = new State;
    std::string name = ProjectInfo::myName;
    // Raises just an ASCII lowercase first letter, so "zintra" gives "Zintra"; an empty name is
    // left alone.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    st->capitalizedName = name;
    // The pixbuf refers to these pixel bytes without copying them, and no destroy function is
    // given, so they must stay in memory as long as the icon.
    st->icon = Gtkglue::Object<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        Pixmaps::icon().data(), GDK_COLORSPACE_RGB, TRUE, 8, Pixmaps::iconSize, Pixmaps::iconSize,
        Pixmaps::iconSize * 4, nullptr, nullptr));
    st->windows1252 = kWindows1252;
    return st;
  }();
  return *s;
}

// Callers such as safeExit have no code for the case that this returns.
[[noreturn]] void exitWith(int status) {
  seams().exit(status);
  std::abort();  // the exit seam returned: a broken test double
}

}  // namespace detail

using detail::S;

namespace {

Seams realSeams() {
  Seams s;
  // A steady clock keeps the interval test in gtk_sync right when the system time is changed.
  s.clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // Does not block: it ends when no event is ready, or after drainLimit rounds, so a source that
  // is ready all the time can't hold the caller here.
  s.drain = [] {
    for (int i = 0; i < drainLimit && g_main_context_iteration(nullptr, FALSE); i++) {
    }
  };
  s.exit = [](int status) { Util::exit(status); };
  // Runs the promise to its end before returning, so doExit leaves with the unlocking finished.
  s.unlockArchives = [] {
    Lwt::Promise<Lwt::Unit> p = Update::unlockArchives();
    Lwt_unix::run(p);
  };
  s.twoBox = [](GtkWindow* parent, const std::string& title, const std::string& astock, const std::string& bstock,
                const std::string& message) { return twoBox(parent, title, astock, bstock, message); };
  s.haveDisplay = [] { return Gtkglue::initialised(); };
  s.status = [](const std::string& text) { Trace::status(text); };
  return s;
}

// The slot is a reference to a field of the state, so the name is parsed once and later calls
// share the description; callers must not free it.
PangoFontDescription* font(PangoFontDescription*& slot, const char* name) {
  if (!slot) slot = pango_font_description_from_string(name);
  return slot;
}

}  // namespace

Seams& seams() {
  static Seams* s = new Seams(realSeams());
  return *s;
}

void init() { S(); }

bool initGtk() { return Gtkglue::init(); }

const std::string& capitalizedName() { return S().capitalizedName; }

PangoFontDescription* fontMonospace() { return font(S().monospace, "monospace"); }
PangoFontDescription* fontBold() { return font(S().bold, "bold"); }
PangoFontDescription* fontItalic() { return font(S().italic, "italic"); }

GdkPixbuf* icon() { return S().icon.get(); }

void setToplevelWindow(GtkWindow* w) { S().toplevel = w; }
GtkWindow* toplevelWindow() { return S().toplevel; }

std::set<int>& selection() { return S().selection; }

// Gives a row when exactly one is selected; none or several give nullopt.
std::optional<int> currentRow() {
  const auto& sel = S().selection;
  if (sel.size() == 1) return *sel.begin();
  return std::nullopt;
}

bool busy() { return S().busy; }

std::function<void()>& syncHook() { return S().syncHook; }

const std::array<char32_t, 256>& windows1252() { return S().windows1252; }

// ---------------------------------------------------------------- event integration

void gtk_sync(bool forced) {
  auto& s = S();
  const double t = seams().clock();
  // Goes on for the first call, a forced call, or when more than drainInterval has passed.
  if (!(s.lastDrain == 0.0 || forced || t - s.lastDrain > drainInterval)) return;
  // Recorded before the hook and the drain, so an unforced gtk_sync from a callback they run
  // returns at once while the interval lasts.
  s.lastDrain = t;
  if (s.syncHook) s.syncHook();
  seams().drain();
}

// One frame for the whole life of the pump: each round awaits a fresh
// sleep, so nothing accumulates from one round to the next.
Lwt::Promise<Lwt::Unit> tick() {
  for (;;) {
    gtk_sync(true);
    // Tested after the drain, so a stop request still gets one last round; clearing it lets a
    // later tick() run normally.
    if (S().stopTick) {
      S().stopTick = false;
      co_return;
    }
    Lwt::Promise<Lwt::Unit> pause = Lwt_unix::sleep(drainInterval);
    co_await pause;
  }
}

// Draining events lets a click arrive while an action is still running. Such a second action is
// dropped with a status message, not queued, and an action must not call getLock itself.
void getLock(const std::function<void()>& action) {
  auto& s = S();
  if (s.busy) {
    seams().status(busyText);
    return;
  }
  detail::ScopedFlag busyWhile(s.busy);
  action();
}

// Does nothing on Windows, for a null widget, or before the widget has its GDK window. The cursor
// is made once and reused.
void make_busy(GtkWidget* w) {
  if (Util::osKind() == Util::OsKind::Win32 || !w || !w->window) return;
  auto& s = S();
  if (!s.busyCursor) {
    const auto& bits = Pixmaps::busyCursorBits();
    GdkPixmap* bitmap = gdk_bitmap_create_from_data(nullptr, reinterpret_cast<const gchar*>(bits.data()),
                                                    Pixmaps::cursorSize, Pixmaps::cursorSize);
    GdkColor black;
    gdk_color_black(gdk_colormap_get_system(), &black);
    // The same bitmap is both shape and mask, so its set bits show black and the others are
    // transparent; the hot spot is at (2, 2).
    s.busyCursor = gdk_cursor_new_from_pixmap(bitmap, bitmap, &black, &black, 2, 2);
    g_object_unref(bitmap);
  }
  gdk_window_set_cursor(w->window, s.busyCursor);
}

void make_interactive(GtkWidget* w) {
  if (Util::osKind() == Util::OsKind::Win32 || !w || !w->window) return;
  // A null cursor makes the window use its parent's cursor again.
  gdk_window_set_cursor(w->window, nullptr);
}

// ---------------------------------------------------------------- ways out

void safeExit() {
  auto& s = S();
  if (s.exitQuestion) return;  // the question is already on screen
  detail::ScopedFlag asking(s.exitQuestion);
  if (!s.busy) detail::exitWith(0);
  if (seams().twoBox(toplevelWindow(), "Premature exit", "gtk-yes", "gtk-no", "Zintra is working, exit anyway ?"))
    detail::exitWith(0);
}

void doExit() {
  seams().unlockArchives();
  detail::exitWith(0);
}

void warningPrinter(const std::string& text) { warnBox(toplevelWindow(), "Warning", text); }

// Rethrowing is how the stored exception's type is found; whichever branch gives the text, it ends
// in fatalError.
void callbackExceptionHandler(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    text = f.text;
  } catch (const Util::Transient& t) {
    text = t.text;
  } catch (...) {
    text = Uicommon::exn2string(e);
  }
  fatalError(text);
}

// Name, icon, fonts and cursor are kept. The zero lastDrain makes the next gtk_sync drain even
// unforced.
void resetForTests() {
  seams() = realSeams();
  auto& s = S();
  s.lastDrain = 0.0;
  s.busy = false;
  s.exitQuestion = false;
  s.stopTick = false;
  s.syncHook = nullptr;
  s.toplevel = nullptr;
  s.selection.clear();
}

void stopTickForTests() { S().stopTick = true; }

}  // namespace Uigtk2
