/*
 * Answers dialogs on behalf of a test while the main loop runs. A timer calls step(), which picks
 * a mapped dialog not yet answered, gives it time to be drawn, records its title, labels and
 * buttons, and then sends a key, a click or a close event. The test can look at the record through
 * a callback or a screenshot. A mark on the dialog keeps it from being answered twice, and the
 * responder holds a reference to the dialog while it waits.
 */
#include "gtk/responder.hpp"

#include <algorithm>

#include <gdk/gdkkeysyms.h>

#include "gtk/gtkglue.hpp"

namespace TestSupport {

namespace {

// Stops at a button without descending, so the label inside it does not turn up among the dialog's
// labels. The widget list may be null.
void collect(GtkWidget* w, DialogView& view, std::vector<GtkWidget*>* buttons) {
  if (GTK_IS_BUTTON(w)) {
    const gchar* l = gtk_button_get_label(GTK_BUTTON(w));
    view.buttons.push_back(l ? l : "");
    if (buttons) buttons->push_back(w);
    return;
  }
  if (GTK_IS_LABEL(w)) view.labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_CONTAINER(w)) {
    struct Ctx {
      DialogView* view;
      std::vector<GtkWidget*>* buttons;
    } ctx{&view, buttons};
    // The callback is a plain C function pointer, so the lambda captures nothing and gets its
    // state through ctx. That may live on the stack because the walk ends before the call returns.
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* child, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          collect(child, *c->view, c->buttons);
        },
        &ctx);
  }
}

}  // namespace

std::vector<GtkWidget*> shownDialogs() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = static_cast<GtkWidget*>(l->data);
    if ((GTK_IS_DIALOG(w) || GTK_IS_FILE_SELECTION(w)) && GTK_WIDGET_MAPPED(w)) out.push_back(w);
  }
  // Frees the list only; the widgets are returned without a reference.
  g_list_free(all);
  return out;
}

namespace {

// The dialog's view, its buttons in screen order (top to bottom, then left
// to right) in both.
DialogView look(GtkWidget* dialog, std::vector<GtkWidget*>& buttons) {
  DialogView v;
  const gchar* t = gtk_window_get_title(GTK_WINDOW(dialog));
  v.title = t ? t : "";
  v.modal = gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE;
  collect(dialog, v, &buttons);
  // The row comes first in the pair, so a button at y 10, x 80 sorts before one at y 40, x 5.
  auto place = [dialog](GtkWidget* b) {
    gint x = 0, y = 0;
    gtk_widget_translate_coordinates(b, dialog, 0, 0, &x, &y);
    return std::make_pair(y, x);
  };
  std::stable_sort(buttons.begin(), buttons.end(),
                   [&](GtkWidget* a, GtkWidget* b) { return place(a) < place(b); });
  v.buttons.clear();
  for (GtkWidget* b : buttons) {
    const gchar* l = gtk_button_get_label(GTK_BUTTON(b));
    v.buttons.push_back(l ? l : "");
  }
  return v;
}

}  // namespace

DialogView viewOf(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  return look(dialog, buttons);
}

Responder::Responder(Answer a, std::string button, std::string screenshot,
                     std::function<void(const DialogView&)> onSeen)
    : answer_(a), button_(std::move(button)), screenshot_(std::move(screenshot)), onSeen_(std::move(onSeen)) {
  timer_ = Gtkglue::addTimeout(20, [this] { return step(); });
}

Responder::~Responder() {
  // The timer's callback captures this, so it must not outlive the object.
  if (timer_) g_source_remove(timer_);
  if (current_) g_object_unref(current_);
}

bool Responder::step() {
  if (!current_) {
    for (GtkWidget* d : shownDialogs())
      if (!g_object_get_data(G_OBJECT(d), "zintra-answered")) {
        current_ = GTK_WIDGET(g_object_ref(d));
        waited_ = 0;
        break;
      }
    return true;
  }
  // Let it be drawn before looking at it.
  if (++waited_ < 10) return true;
  GtkWidget* d = current_;
  // Ownership passes to hold below, so the destructor cannot release the same reference again.
  current_ = nullptr;
  // Held until this step ends; it may have gone meanwhile.
  struct Unref {
    GtkWidget* w;
    ~Unref() { g_object_unref(w); }
  } hold{d};
  if (!GTK_WIDGET_MAPPED(d)) return true;
  // Marked before the callback and the answer run, so a later step passes over it.
  g_object_set_data(G_OBJECT(d), "zintra-answered", GINT_TO_POINTER(1));
  gdk_window_process_all_updates();
  gdk_flush();

  std::vector<GtkWidget*> buttons;
  seen_ = look(d, buttons);
  if (!screenshot_.empty()) {
    gint w = 0, h = 0;
    gdk_drawable_get_size(d->window, &w, &h);
    GdkPixbuf* shot = gdk_pixbuf_get_from_drawable(nullptr, d->window, nullptr, 0, 0, 0, 0, w, h);
    if (shot) {
      gdk_pixbuf_save(shot, screenshot_.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }
  if (onSeen_) onSeen_(seen_);
  answered_++;
  switch (answer_) {
    case Answer::Return:
      gdk_test_simulate_key(d->window, -1, -1, GDK_Return, GdkModifierType(0), GDK_KEY_PRESS);
      gdk_test_simulate_key(d->window, -1, -1, GDK_Return, GdkModifierType(0), GDK_KEY_RELEASE);
      break;
    case Answer::Click:
      // look() fills both lists in the same order, so an index in one fits the other. Only the
      // first button with the label is clicked.
      for (std::size_t i = 0; i < buttons.size(); i++)
        if (seen_.buttons[i] == button_) {
          GtkWidget* b = buttons[i];
          // The allocation is relative to the window the button is drawn in, so x 40 with width 60
          // gives a click at 70.
          const gint x = b->allocation.x + b->allocation.width / 2;
          const gint y = b->allocation.y + b->allocation.height / 2;
          gdk_test_simulate_button(b->window, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
          gdk_test_simulate_button(b->window, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
          break;
        }
      break;
    case Answer::Close: {
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      // gdk_event_free() releases the event's window, so the event needs a reference of its own.
      ev->any.window = GDK_WINDOW(g_object_ref(d->window));
      ev->any.send_event = TRUE;
      gtk_main_do_event(ev);
      gdk_event_free(ev);
      break;
    }
    case Answer::None:
      break;
  }
  return true;
}

}  // namespace TestSupport
