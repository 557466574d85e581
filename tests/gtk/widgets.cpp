/*
 * Finds, reads and operates the widgets of live GTK windows, and works dialogs from a timer while
 * the main loop runs. Lookups by type or label rest on widgetsOf, which walks the container tree.
 * Script queues its steps through on(), and its timer calls step(), which looks among the mapped
 * top-level windows for the one the next step awaits. Nothing in a script moves unless a main loop
 * is running. An action that opens another dialog hands the click to later(), so that step() can
 * return first.
 */
#include "gtk/widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "gtk/gtkglue.hpp"
#include "gtk/responder.hpp"

namespace TestSupport {

// Walks depth first, a parent before its children. gtk_container_forall also visits internal
// children, which gtk_container_foreach would leave out. The callback captures nothing, as a C
// function pointer requires, so the type and the result list travel through ctx.
std::vector<GtkWidget*> widgetsOf(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> out;
  std::pair<GType, std::vector<GtkWidget*>*> ctx(type, &out);
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) out.push_back(root);
  if (GTK_IS_CONTAINER(root))
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer data) {
          auto* c = static_cast<std::pair<GType, std::vector<GtkWidget*>*>*>(data);
          auto sub = widgetsOf(child, c->first);
          c->second->insert(c->second->end(), sub.begin(), sub.end());
        },
        &ctx);
  return out;
}

GtkWidget* buttonOf(GtkWidget* root, const std::string& label) {
  for (GtkWidget* b : widgetsOf(root, GTK_TYPE_BUTTON)) {
    const gchar* l = gtk_button_get_label(GTK_BUTTON(b));
    if (l && label == l) return b;
  }
  ADD_FAILURE() << "no button " << label;
  return nullptr;
}

bool sensitive(GtkWidget* w) { return w && GTK_WIDGET_IS_SENSITIVE(w); }

GtkWidget* dialogTitled(const std::string& title) {
  for (GtkWidget* d : shownDialogs()) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(d));
    if (t && title == t) return d;
  }
  return nullptr;
}

// Visits top-level rows only, and the column must hold strings. A null cell becomes an empty
// string, so that positions in the result stay equal to row numbers; selectRowOf depends on this.
std::vector<std::string> columnOf(GtkTreeModel* m, int column) {
  std::vector<std::string> out;
  GtkTreeIter it;
  for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
    gchar* s = nullptr;
    // The model hands out a copy of the string, which is freed below.
    gtk_tree_model_get(m, &it, column, &s, -1);
    out.push_back(s ? s : "");
    g_free(s);
  }
  return out;
}

std::vector<int> selectedRows(GtkTreeView* v) {
  std::vector<int> out;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(v), nullptr);
  for (GList* l = rows; l; l = l->next) {
    // Only the first index of the path is kept: a nested row would be reported as its top-level
    // ancestor.
    out.push_back(gtk_tree_path_get_indices(static_cast<GtkTreePath*>(l->data))[0]);
    gtk_tree_path_free(static_cast<GtkTreePath*>(l->data));
  }
  g_list_free(rows);
  return out;
}

void selectRow(GtkTreeView* v, int row) {
  GtkTreeSelection* s = gtk_tree_view_get_selection(v);
  gtk_tree_selection_unselect_all(s);
  GtkTreePath* p = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_selection_select_path(s, p);
  gtk_tree_path_free(p);
}

// With the texts "a", "b", "b", asking for "b" selects row 1.
bool selectRowOf(GtkTreeView* v, int column, const std::string& text) {
  const auto texts = columnOf(gtk_tree_view_get_model(v), column);
  const auto at = std::find(texts.begin(), texts.end(), text);
  if (at == texts.end()) return false;
  selectRow(v, static_cast<int>(at - texts.begin()));
  return true;
}

GtkTreeView* listOf(GtkWidget* root) { return GTK_TREE_VIEW(widgetsOf(root, GTK_TYPE_TREE_VIEW).at(0)); }

std::string textOf(GtkWidget* textView) {
  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView));
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  std::string r = t;
  g_free(t);
  return r;
}

void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace TestSupport

namespace TestSupport {

namespace {

// A title must be equal, while a label need only contain the text. gtk_label_get_text gives the
// text as displayed, without mnemonic underscores, unlike the gtk_label_get_label used in inputOf.
bool matches(GtkWidget* d, const std::string& match) {
  const gchar* t = gtk_window_get_title(GTK_WINDOW(d));
  if (t && match == t) return true;
  for (GtkWidget* l : widgetsOf(d, GTK_TYPE_LABEL)) {
    const gchar* text = gtk_label_get_text(GTK_LABEL(l));
    if (text && std::string(text).find(match) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Script::Script(std::string shots) : shots_(std::move(shots)) { timer_ = Gtkglue::addTimeout(20, [this] { return step(); }); }

Script::~Script() {
  if (timer_) g_source_remove(timer_);
}

Script& Script::on(std::string match, std::function<void(GtkWidget*)> action) {
  steps_.push_back({std::move(match), std::move(action)});
  return *this;
}

// Returns true on every path, which keeps the timer alive until the destructor removes it. Ticks
// count only while a step is pending.
bool Script::step() {
  if (next_ >= static_cast<int>(steps_.size())) return true;
  if (++ticks_ > 1000) {
    // 20 seconds without the window awaited: give up, and close every
    // window so that the code under test returns.
    ADD_FAILURE() << "no window \"" << steps_[next_].match << "\" after step " << next_;
    next_ = static_cast<int>(steps_.size());
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_WIDGET_MAPPED(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(all);
    return true;
  }
  GtkWidget* found = nullptr;
  // The newest matching window: nested ones come last.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* d = static_cast<GtkWidget*>(l->data);
    if (GTK_WIDGET_MAPPED(d) && matches(d, steps_[next_].match)) found = d;
  }
  g_list_free(all);
  // A window that is new, or differs from the one seen at the last tick, restarts the wait.
  if (!found || found != last_) {
    last_ = found;
    waited_ = 0;
    return true;
  }
  // The action runs on the fifth tick after the first sighting, about 100 ms at 20 ms a tick.
  if (++waited_ < 5) return true;
  last_ = nullptr;
  const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
  if (keep && !shots_.empty() && found->window) {
    // Pending redraws are carried out first, so that the picture shows the current contents.
    gdk_window_process_all_updates();
    gint w = 0, h = 0;
    gdk_drawable_get_size(found->window, &w, &h);
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_drawable(nullptr, found->window, nullptr, 0, 0, 0, 0, w, h)) {
      const std::string file = std::string(keep) + "/" + shots_ + "-" + std::to_string(next_) + ".png";
      gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }
  // The step is copied and next_ advanced before the action runs, so an action may add steps with
  // on() even if steps_ reallocates.
  const Step s = steps_[next_++];
  ticks_ = 0;
  s.action(found);
  return true;
}

void later(std::function<void()> f) {
  auto held = std::make_shared<std::function<void()>>(std::move(f));
  Gtkglue::addIdle([held] {
    (*held)();
    return false;
  });
}

// The button must still exist when the main loop becomes idle.
void clickLater(GtkWidget* button) {
  later([button] { gtk_button_clicked(GTK_BUTTON(button)); });
}

}  // namespace TestSupport

namespace TestSupport {

// A label with the right text but no mnemonic widget is passed over, and the search goes on.
GtkWidget* inputOf(GtkWidget* root, const std::string& labelText) {
  for (GtkWidget* l : widgetsOf(root, GTK_TYPE_LABEL)) {
    const gchar* text = gtk_label_get_label(GTK_LABEL(l));
    if (text && labelText == text)
      if (GtkWidget* w = gtk_label_get_mnemonic_widget(GTK_LABEL(l))) return w;
  }
  ADD_FAILURE() << "no input labelled " << labelText;
  return nullptr;
}

bool shown(GtkWidget* w) {
  for (; w; w = gtk_widget_get_parent(w))
    if (!GTK_WIDGET_VISIBLE(w)) return false;
  return true;
}

}  // namespace TestSupport
