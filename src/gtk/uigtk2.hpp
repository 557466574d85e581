// Uigtk2: the graphical interface on GTK+ 2.
//
// This header is the one contract of the module; its sources are split by
// concern:
//   uigtk2_state.cpp      module state, the event pump, the action lock, exits
//   uigtk2_dialogs.cpp    message, question, fatal-error and warning dialogs,
//                         the text pane and the file selector
//   uigtk2_transcode.cpp  byte strings made into the UTF-8 GTK+ shows
//   uigtk2_reactive.cpp   widgets bound to reactive values
//
// Threads: everything runs on the one thread that runs both GTK+'s main loop
// (between actions) and the scheduler (during an action, entered from a
// GTK+ callback).  The scheduler reaches GTK+ only through gtk_sync.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"

namespace Uigtk2 {

// ================================================================ module state

// Creates the module state (no window, GTK+ not needed).  The graphical
// link unit calls it right after initModules(), which stays free of GTK+;
// calling it again does nothing.
void init();

// Starts GTK+ (see Gtkglue::init); false when no display can be opened.
bool initGtk();

// "Zintra": the program's name with a capital first letter.
const std::string& capitalizedName();

// The fonts of the text panes, made on first use.
PangoFontDescription* fontMonospace();
PangoFontDescription* fontBold();
PangoFontDescription* fontItalic();

// The 48 x 48 program icon (RGBA), made when the module starts.
GdkPixbuf* icon();

void setToplevelWindow(GtkWindow* w);
// The main window; null until it exists.
GtkWindow* toplevelWindow();

// The selected rows of the item list, in integer order.
std::set<int>& selection();
// The selected row when exactly one is selected.
std::optional<int> currentRow();

// Whether an action runs (set by getLock).
bool busy();

// Called at every drain of GTK+ events while installed; empty: none.
std::function<void()>& syncHook();

// ================================================================ event integration

// Drains the pending GTK+ events, at most once every 0.05 seconds unless
// forced (the first drain of the process always runs).  A drain runs at most
// drainLimit iterations, so a source that is always ready cannot hold the
// scheduler forever.
constexpr double drainInterval = 0.05;
constexpr int drainLimit = 1000;
void gtk_sync(bool forced);

// The event pump: gtk_sync(true), then 0.05 seconds of sleep through the
// scheduler, and again.  It pumps exactly while an action keeps the
// scheduler running.  Never resolves.
Lwt::Promise<Lwt::Unit> tick();

// The text of the status line when an action is refused.
inline constexpr const char busyText[] = "Synchronizer is busy, please wait..";
// Runs action unless another one runs (then only the status line says so).
// The busy flag is set for exactly the action's duration, also when it
// raises.
void getLock(const std::function<void()>& action);

// The busy cursor on w's GDK window, or its default cursor back.
void make_busy(GtkWidget* w);
void make_interactive(GtkWidget* w);

// Logs the message, shows the fatal-error dialog and exits with status 1.
// Without GTK+ (no display) the message goes to standard error instead.
[[noreturn]] void fatalError(const std::string& message);

// Shows a warning.  Outside batch mode it waits for the answer, and leaving
// ("gtk-quit" or closing it) ends the program through doExit; in batch mode
// it leaves the dialog on screen and returns at once.
void warnBox(GtkWindow* parent, const std::string& title, const std::string& message);

// Leaves the program, asking first while an action runs ("Premature
// exit"); a second request while the question is on screen is ignored.
// Does not release the archive locks.
void safeExit();
// Releases the archive locks and exits with status 0.
[[noreturn]] void doExit();

// The warning printer: warnBox with the main window, titled "Warning".
void warningPrinter(const std::string& text);
// The handler of exceptions escaping a callback: always fatalError, with
// the text of a Util::Fatal or Util::Transient, or Uicommon::exn2string's.
void callbackExceptionHandler(std::exception_ptr e);

// What the logic above calls outside itself; tests replace parts of it.
// exit must not return (a test's version throws).
struct Seams {
  std::function<double()> clock;                  // monotonic seconds
  std::function<void()> drain;                    // one drain of GTK+ events
  std::function<void(int)> exit;                  // Util::exit
  std::function<void()> unlockArchives;           // Update::unlockArchives, run to completion
  std::function<bool(GtkWindow*, const std::string& title, const std::string& astock,
                     const std::string& bstock, const std::string& message)>
      twoBox;                                     // the question dialog
  std::function<void(const std::string&)> status;  // Trace::status
  std::function<bool()> haveDisplay;              // whether GTK+ runs (dialogs can be shown)
};
Seams& seams();
// Tests: the real seams again, and the state of the event integration as at
// start (drain time, flags, hook, main window, selection).
void resetForTests();
// Tests: the next round of tick resolves its promise instead of sleeping.
void stopTickForTests();

// ================================================================ dialogs

// `<span weight="bold" size="larger">%s</span>` of the escaped text.
std::string primaryText(const std::string& text);

// A modal message dialog with one OK button; the message is shown as
// given.
void okBox(GtkWindow* parent, const std::string& title, GtkMessageType type, const std::string& message);

// A question with two stock buttons; true exactly when the user chose
// astock.  bstock is the default, and closing the window counts as bstock.
bool twoBox(GtkWindow* parent, const std::string& title, const std::string& astock, const std::string& bstock,
            const std::string& message, const std::string& kind = "gtk-dialog-warning");

// A word-wrapping text view in a scrolled window (vertical bar when
// needed, never a horizontal one), sized in characters.
class scrolled_text {
 public:
  scrolled_text(bool editable, int width, int height, const std::function<void(GtkWidget*)>& packing,
                bool show = true);
  GtkTextView* text() const { return view_; }
  // Replaces the whole contents.
  void insert(const std::string& text);
  void show();
  GtkWidget* widget() const { return scrolled_; }

 private:
  GtkWidget* scrolled_;
  GtkTextView* view_;
};

// A file selector; OK destroys it and then calls callback with the chosen
// name, cancel or closing calls nothing.  Returns once the selector is gone.
void file_dialog(GtkWindow* parent, const std::string& title, const std::function<void(const std::string&)>& callback,
                 const std::optional<std::string>& filename = std::nullopt);

// ================================================================ transcoding

// The display table: Windows-1252, with NUL as a space and the five
// undefined bytes as U+1234.
const std::array<char32_t, 256>& windows1252();
// Bytes read as Windows-1252, in UTF-8.
std::string transcodeDoc(const std::string& text);
// A file name or path made displayable.
std::string transcodeFilename(const std::string& name);
// A message made displayable.
std::string transcode(const std::string& text);
// The text with Pango mark-up's special characters escaped.
std::string escapeMarkup(const std::string& text);

// ================================================================ reactive values
//
// A value notifies its observers, newest first, when it is set to something
// different (==); an event notifies on every occurrence.  Everything is
// synchronous: a change has reached every dependent value when its setter
// returns.  Observers are never removed.

template <class T>
struct ObserverList {
  // Oldest first; notification walks it from the back.
  std::vector<std::shared_ptr<const std::function<void(const T&)>>> observers;
  void add(std::function<void(const T&)> f) {
    observers.push_back(std::make_shared<const std::function<void(const T&)>>(std::move(f)));
  }
  void notify(const T& v) const {
    // Observers added meanwhile wait for the next change.
    auto snapshot = observers;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) (**it)(v);
  }
};

template <class T>
struct reactiveValue {
  struct Cell {
    T value;
    ObserverList<T> list;
  };
  std::shared_ptr<Cell> cell;
};

template <class T>
struct reactiveEvent {
  std::shared_ptr<ObserverList<T>> list;
};

template <class T>
using Setter = std::function<void(T)>;

template <class T>
std::pair<reactiveValue<std::decay_t<T>>, Setter<std::decay_t<T>>> make(T&& initial) {
  using V = std::decay_t<T>;
  auto c = std::make_shared<typename reactiveValue<V>::Cell>();
  c->value = std::forward<T>(initial);
  Setter<V> set = [c](V v) {
    if (v == c->value) return;
    c->value = v;
    c->list.notify(v);
  };
  return {reactiveValue<V>{c}, std::move(set)};
}

template <class T>
reactiveValue<std::decay_t<T>> const_(T&& v) {
  return make(std::forward<T>(v)).first;
}

template <class T>
const T& state(const reactiveValue<T>& r) {
  return r.cell->value;
}

template <class T, class F>
void add_observer(const reactiveValue<T>& r, F f) {
  r.cell->list.add(std::move(f));
}

template <class T, class F>
void iter(F f, const reactiveValue<T>& r) {
  f(state(r));
  add_observer(r, std::move(f));
}

template <class F, class T>
auto lift(F f, const reactiveValue<T>& r) {
  using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
  auto [v, set] = make(U(f(state(r))));
  add_observer(r, [f, set = set](const T& x) { set(f(x)); });
  return v;
}

namespace detail {

// Another input of a lifted value, as one input's observer reads it: the
// input's current value while it lives, else the last one seen.  Holding
// the input itself would make a cycle through the two observer lists.
template <class T>
struct OtherInput {
  std::weak_ptr<typename reactiveValue<T>::Cell> cell;
  std::shared_ptr<T> last;
  explicit OtherInput(const reactiveValue<T>& r) : cell(r.cell), last(std::make_shared<T>(r.cell->value)) {}
  const T& get() const {
    if (auto c = cell.lock()) *last = c->value;
    return *last;
  }
};

}  // namespace detail

template <class F, class A, class B>
auto lift2(F f, const reactiveValue<A>& r1, const reactiveValue<B>& r2) {
  using U = std::decay_t<std::invoke_result_t<F&, const A&, const B&>>;
  auto [v, set] = make(U(f(state(r1), state(r2))));
  detail::OtherInput<A> in1(r1);
  detail::OtherInput<B> in2(r2);
  add_observer(r1, [f, set = set, in2](const A& x) { set(f(x, in2.get())); });
  add_observer(r2, [f, set = set, in1](const B& y) { set(f(in1.get(), y)); });
  return v;
}

template <class F, class A, class B, class C>
auto lift3(F f, const reactiveValue<A>& r1, const reactiveValue<B>& r2, const reactiveValue<C>& r3) {
  using U = std::decay_t<std::invoke_result_t<F&, const A&, const B&, const C&>>;
  auto [v, set] = make(U(f(state(r1), state(r2), state(r3))));
  detail::OtherInput<A> in1(r1);
  detail::OtherInput<B> in2(r2);
  detail::OtherInput<C> in3(r3);
  add_observer(r1, [f, set = set, in2, in3](const A& x) { set(f(x, in2.get(), in3.get())); });
  add_observer(r2, [f, set = set, in1, in3](const B& y) { set(f(in1.get(), y, in3.get())); });
  add_observer(r3, [f, set = set, in1, in2](const C& z) { set(f(in1.get(), in2.get(), z)); });
  return v;
}

template <class T>
std::pair<reactiveEvent<T>, std::function<void(T)>> make_event() {
  auto l = std::make_shared<ObserverList<T>>();
  std::function<void(T)> trigger = [l](T v) { l->notify(v); };
  return {reactiveEvent<T>{l}, std::move(trigger)};
}

template <class T, class F>
void add_ev_observer(const reactiveEvent<T>& e, F f) {
  e.list->add(std::move(f));
}

template <class F, class T>
void iter_ev(F f, const reactiveEvent<T>& e) {
  add_ev_observer(e, std::move(f));
}

template <class T, class U>
reactiveValue<std::decay_t<T>> hold(T&& initial, const reactiveEvent<U>& e) {
  auto [v, set] = make(std::forward<T>(initial));
  add_ev_observer(e, [set = set](const U& x) { set(x); });
  return v;
}

template <class F, class T>
auto lift_ev(F f, const reactiveEvent<T>& e) {
  using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
  auto [ev, trigger] = make_event<U>();
  add_ev_observer(e, [f, trigger = trigger](const T& x) { trigger(f(x)); });
  return ev;
}

// r >> f is lift f r, e >> f is lift_ev f e; r | f is iter f r, and e | f
// adds f as an observer of e.
template <class T, class F>
auto operator>>(const reactiveValue<T>& r, F f) {
  return lift(std::move(f), r);
}
template <class T, class F>
auto operator>>(const reactiveEvent<T>& e, F f) {
  return lift_ev(std::move(f), e);
}
template <class T, class F>
void operator|(const reactiveValue<T>& r, F f) {
  iter(std::move(f), r);
}
template <class T, class F>
void operator|(const reactiveEvent<T>& e, F f) {
  add_ev_observer(e, std::move(f));
}

// ---------------------------------------------------------------- widget bindings

// A row of a tree view's model that follows the row through insertions and
// deletions.  Two references are equal when they point at the same row of
// the same model (or both at none).
class RowRef {
 public:
  RowRef(GtkTreeModel* model, GtkTreePath* path);
  GtkTreeRowReference* get() const { return ref_.get(); }
  // The row's current path (to free with gtk_tree_path_free), or null.
  GtkTreePath* path() const;
  friend bool operator==(const RowRef& a, const RowRef& b);

 private:
  std::shared_ptr<GtkTreeRowReference> ref_;
  GtkTreeModel* model_;
};

reactiveValue<std::string> entry(GtkEntry* e);
// The active index of a combo box, -1 when none.
reactiveValue<int> text_combo(GtkComboBox* c);
reactiveValue<bool> toggle_button(GtkToggleButton* b);
reactiveValue<std::optional<std::string>> file_chooser(GtkFileChooser* c);
std::vector<RowRef> current_tree_view_selection(GtkTreeView* v);
reactiveEvent<std::vector<RowRef>> tree_view_selection_changed(GtkTreeView* v);
reactiveValue<std::vector<RowRef>> tree_view_selection(GtkTreeView* v);

void label(GtkLabel* l, const reactiveValue<std::string>& text);
// The text with "_" marking the access key.
void label_underlined(GtkLabel* l, const reactiveValue<std::string>& text);
// The text as Pango mark-up.
void label_markup(GtkLabel* l, const reactiveValue<std::string>& text);
void show(GtkWidget* w, const reactiveValue<bool>& visible);
void set_sensitive(GtkWidget* w, const reactiveValue<bool>& sensitive);

// For a wrapping label: at its first size allocation only, requests the
// allocated width less 12 pixels (at least 10).
void adjustSize(GtkWidget* w);
int adjustedWidth(int allocated);

}  // namespace Uigtk2
