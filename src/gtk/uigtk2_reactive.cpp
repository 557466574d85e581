// Widgets as reactive values, and widgets driven by them.
#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"

namespace Uigtk2 {

// Links GTK+ widgets and reactive values in both directions. The source functions read a widget's
// present state as the starting value and then set it again from a signal handler, while the sink
// functions use iter to write values into a widget. Tree selections travel as RowRef, a row
// reference that follows its row when the model changes; the selection value combines a snapshot
// with an event that carries a new snapshot. Handlers hold plain widget pointers, so a widget must
// outlive the updates that reach it. adjustSize stands apart and fixes a widget's width once.
RowRef::RowRef(GtkTreeModel* model, GtkTreePath* path)
    : ref_(gtk_tree_row_reference_new(model, path), gtk_tree_row_reference_free), model_(model) {}

// Gives a new path that the caller must free, or null when the row is gone or the reference was
// never valid.
GtkTreePath* RowRef::path() const { return ref_ ? gtk_tree_row_reference_get_path(ref_.get()) : nullptr; }

// Rows are equal when they have the same model and the same current position. Two vanished rows of
// one model compare equal; a vanished and a living one do not. Both paths are copies, hence the
// frees before returning.
bool operator==(const RowRef& a, const RowRef& b) {
  if (a.model_ != b.model_) return false;
  GtkTreePath* pa = a.path();
  GtkTreePath* pb = b.path();
  const bool same = (!pa && !pb) || (pa && pb && gtk_tree_path_compare(pa, pb) == 0);
  if (pa) gtk_tree_path_free(pa);
  if (pb) gtk_tree_path_free(pb);
  return same;
}

reactiveValue<std::string> entry(GtkEntry* e) {
  auto [v, set] = make(std::string(gtk_entry_get_text(e)));
  Gtkglue::connect<void(GtkEditable*)>(e, "changed", [e, set = set](GtkEditable*) { set(gtk_entry_get_text(e)); });
  return v;
}

// The value is -1 while no entry is active.
reactiveValue<int> text_combo(GtkComboBox* c) {
  auto [v, set] = make(static_cast<int>(gtk_combo_box_get_active(c)));
  Gtkglue::connect<void(GtkComboBox*)>(c, "changed",
                                       [c, set = set](GtkComboBox*) { set(gtk_combo_box_get_active(c)); });
  return v;
}

reactiveValue<bool> toggle_button(GtkToggleButton* b) {
  auto [v, set] = make(gtk_toggle_button_get_active(b) != FALSE);
  Gtkglue::connect<void(GtkToggleButton*)>(
      b, "toggled", [b, set = set](GtkToggleButton*) { set(gtk_toggle_button_get_active(b) != FALSE); });
  return v;
}

namespace {

std::optional<std::string> chosenFile(GtkFileChooser* c) {
  Gtkglue::Chars name(gtk_file_chooser_get_filename(c));
  // GTK+ gives null when nothing is selected or the choice has no local file name.
  if (!name) return std::nullopt;
  return name.str();
}

}  // namespace

reactiveValue<std::optional<std::string>> file_chooser(GtkFileChooser* c) {
  auto [v, set] = make(chosenFile(c));
  Gtkglue::connect<void(GtkFileChooser*)>(c, "selection-changed",
                                          [c, set = set](GtkFileChooser*) { set(chosenFile(c)); });
  return v;
}

std::vector<RowRef> current_tree_view_selection(GtkTreeView* v) {
  GtkTreeModel* model = nullptr;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(v), &model);
  std::vector<RowRef> refs;
  for (GList* l = rows; l; l = l->next) {
    auto* path = static_cast<GtkTreePath*>(l->data);
    refs.emplace_back(model, path);
    // The reference keeps its own copy of the path, so the list's path is freed here and the list
    // itself after the loop.
    gtk_tree_path_free(path);
  }
  g_list_free(rows);
  return refs;
}

reactiveEvent<std::vector<RowRef>> tree_view_selection_changed(GtkTreeView* v) {
  auto [ev, trigger] = make_event<std::vector<RowRef>>();
  // The signal belongs to the selection object, not to the view. GTK+ may also emit it when
  // nothing has changed, so equal snapshots can follow each other.
  Gtkglue::connect<void(GtkTreeSelection*)>(gtk_tree_view_get_selection(v), "changed",
                                            [v, trigger = trigger](GtkTreeSelection*) {
                                              trigger(current_tree_view_selection(v));
                                            });
  return ev;
}

reactiveValue<std::vector<RowRef>> tree_view_selection(GtkTreeView* v) {
  return hold(current_tree_view_selection(v), tree_view_selection_changed(v));
}

void label(GtkLabel* l, const reactiveValue<std::string>& text) {
  iter([l](const std::string& s) { gtk_label_set_text(l, s.c_str()); }, text);
}

void label_underlined(GtkLabel* l, const reactiveValue<std::string>& text) {
  iter(
      [l](const std::string& s) {
        // Setting the text switches underline handling off again, so it has to be turned on after
        // every new text, not once at the start.
        gtk_label_set_text(l, s.c_str());
        gtk_label_set_use_underline(l, TRUE);
      },
      text);
}

void label_markup(GtkLabel* l, const reactiveValue<std::string>& text) {
  iter(
      [l](const std::string& s) {
        // This also resets the markup flag, hence the order. The text must be valid Pango markup,
        // with literal characters such as & escaped by whoever supplies it.
        gtk_label_set_text(l, s.c_str());
        gtk_label_set_use_markup(l, TRUE);
      },
      text);
}

void show(GtkWidget* w, const reactiveValue<bool>& visible) {
  iter(
      [w](bool on) {
        if (on)
          gtk_widget_show(w);
        else
          gtk_widget_hide(w);
      },
      visible);
}

void set_sensitive(GtkWidget* w, const reactiveValue<bool>& sensitive) {
  iter([w](bool on) { gtk_widget_set_sensitive(w, on ? TRUE : FALSE); }, sensitive);
}

// Takes 12 off the width but never goes below 10: 100 gives 88, while 15 gives 10.
int adjustedWidth(int allocated) { return allocated - 12 < 10 ? 10 : allocated - 12; }

void adjustSize(GtkWidget* w) {
  auto done = std::make_shared<bool>(false);
  Gtkglue::connect<void(GtkWidget*, GtkAllocation*)>(w, "size-allocate", [done](GtkWidget* self, GtkAllocation* a) {
    // The size request below causes another allocation. Without this flag each round could take 12
    // more off the width.
    if (*done) return;
    *done = true;
    gint height = -1;
    // Reads the requested height, -1 if unset, to hand it back unchanged; the width alone is
    // altered.
    gtk_widget_get_size_request(self, nullptr, &height);
    gtk_widget_set_size_request(self, adjustedWidth(a->width), height);
  });
}

}  // namespace Uigtk2
