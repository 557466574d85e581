// The profile editor and its "Add a Preference" dialog.
#include <algorithm>
#include <memory>

#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "support/unicode.hpp"
#include "ui/profilefile.hpp"
#include "ui/uicommon.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

using Prefs::PrefKind;

// Joins for display: {"a", "b"} becomes "a, b". The text is not parsed back, as a value may itself
// contain a comma.
std::string formatValue(const std::vector<std::string>& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); i++) s += (i ? ", " : "") + values[i];
  return Unicode::protect(s);
}

// For kinds with a single value the last one wins: INT with {"1", "3"} gives {"3"}. A BOOLDEF
// ending in "default" or "auto" gives nothing, which makes profileRows leave the preference out.
// The list kinds keep everything.
std::vector<std::string> normalizeValue(PrefKind k, const std::vector<std::string>& values) {
  if (isListKind(k) || values.empty()) return values;
  const std::string& last = values.back();
  if (k == PrefKind::BOOLDEF && (last == "default" || last == "auto")) return {};
  return {last};
}

// Turns the entries into one row per preference, sorted by name. Names are made canonical before
// sorting, so entries whose names differ but share a canonical name end up in the same row.
std::vector<PrefRow> profileRows(const std::vector<Prefs::ProfileEntry>& entries) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& e : entries) pairs.emplace_back(Prefs::canonicalName(e.name), e.value);
  // The sort must be stable: entries of one name keep their file order, on which both the order of
  // a list and the choice of the last value depend.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PrefRow> rows;
  for (std::size_t i = 0; i < pairs.size();) {
    std::vector<std::string> values;
    std::size_t j = i;
    // Collects one run of equal names. For (b,1), (a,2), (b,3), sorted to a, b, b, the first run
    // is {2} and the second {1, 3}. The test holds at j = i, so each run has at least one entry
    // and the outer loop advances.
    for (; j < pairs.size() && pairs[j].first == pairs[i].first; j++) values.push_back(pairs[j].second);
    const PrefKind kind = Prefs::typ(pairs[i].first);
    auto kept = normalizeValue(kind, values);
    if (!kept.empty()) rows.push_back({pairs[i].first, kind, std::move(kept)});
    i = j;
  }
  return rows;
}

// Writes one line per value, so a list of three values becomes three lines with the same name, in
// order. A row without values leaves no line.
std::string profileText(const std::vector<PrefRow>& rows) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& r : rows)
    for (const auto& v : r.values) lines.emplace_back(r.name, v);
  return Profilefile::format("# Zintra preferences", lines);
}

// The text is built from these rows alone, so the caller must pass every preference that is to
// remain, not just the changed ones.
void saveProfileRows(const std::string& profile, const std::vector<PrefRow>& rows) {
  Profilefile::write(Prefs::profilePathname(profile), profileText(rows), Profilefile::Mode::Replace);
}

std::vector<std::string> addablePreferences(bool all) {
  static const std::vector<std::string> left = {"auto", "doc", "silent", "terse", "testserver", "version"};
  std::vector<std::string> out;
  for (const auto& n : Prefs::list()) {
    // "label" and "key" are in the short list whatever their documentation says. Another name
    // needs to be basic and absent from left, so "auto" appears only when all is true.
    const bool shortList = n == "label" || n == "key" ||
                           (Prefs::documentation(n).basic && std::find(left.begin(), left.end(), n) == left.end());
    if (all || shortList) out.push_back(n);
  }
  return out;
}

namespace {

// The n-th button made is stored through the n-th pointer of out, so out must have at least as
// many entries as stocks, in the same order.
GtkWidget* buttonColumn(GtkWidget* box, std::initializer_list<GtkWidget**> out,
                        std::initializer_list<const char*> stocks) {
  GtkWidget* bb = gtk_vbutton_box_new();
  gtk_box_set_spacing(GTK_BOX(bb), 6);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(bb), GTK_BUTTONBOX_START);
  auto o = out.begin();
  for (const char* s : stocks) {
    GtkWidget* b = gtk_button_new_from_stock(s);
    gtk_button_set_alignment(GTK_BUTTON(b), 0.0f, 0.5f);
    gtk_box_pack_start(GTK_BOX(bb), b, FALSE, FALSE, 0);
    **o++ = b;
  }
  gtk_box_pack_start(GTK_BOX(box), bb, FALSE, FALSE, 0);
  return bb;
}

GtkWidget* scrolledList(GtkWidget* view, int w, int h) {
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
  gtk_widget_set_size_request(sw, w, h);
  gtk_container_add(GTK_CONTAINER(sw), view);
  return sw;
}

// Leaves the dialog hidden, so the caller can fill it before showing it. The parent may be null.
GtkWidget* modalDialog(GtkWindow* parent, const std::string& title) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_container_set_border_width(GTK_CONTAINER(d), 12);
  return d;
}

// Fills the dialog with a vertical paned whose upper half is a box headed
// by the "_Preferences:" label; returns the box.
GtkWidget* preferencesPane(GtkDialog* dialog, GtkWidget** paned, GtkWidget** title) {
  *paned = gtk_vpaned_new();
  gtk_box_pack_start(GTK_BOX(dialog->vbox), *paned, TRUE, TRUE, 0);
  GtkWidget* upper = gtk_vbox_new(FALSE, 6);
  // The upper half takes the extra height when the dialog grows, and cannot be made smaller than
  // it needs.
  gtk_paned_pack1(GTK_PANED(*paned), upper, TRUE, FALSE);
  *title = gtk_label_new_with_mnemonic("_Preferences:");
  gtk_misc_set_alignment(GTK_MISC(*title), 0.0f, 0.5f);
  gtk_box_pack_start(GTK_BOX(upper), *title, FALSE, FALSE, 0);
  return upper;
}

// The name of the selected row of a one- or more-column view, when exactly
// one is selected.
std::optional<std::string> selectedName(GtkTreeView* v, int column) {
  GtkTreeSelection* s = gtk_tree_view_get_selection(v);
  if (gtk_tree_selection_count_selected_rows(s) != 1) return std::nullopt;
  GtkTreeModel* m = nullptr;
  // Asking for the model along with the paths matters in addPreference, where the view switches
  // between two models: the paths are valid only for the current one.
  GList* rows = gtk_tree_selection_get_selected_rows(s, &m);
  GtkTreeIter it;
  std::optional<std::string> out;
  if (gtk_tree_model_get_iter(m, &it, static_cast<GtkTreePath*>(rows->data))) {
    gchar* n = nullptr;
    gtk_tree_model_get(m, &it, column, &n, -1);
    out = Gtkglue::Chars(n).str();
  }
  for (GList* p = rows; p; p = p->next) gtk_tree_path_free(static_cast<GtkTreePath*>(p->data));
  g_list_free(rows);
  return out;
}

// The first three columns are what the view shows, and their numbers double as indexes into the
// headings in editProfile. COL_ROW is not shown; it links a store row to its slot in Editor::rows.
enum { COL_NAME, COL_TYPE, COL_VALUE, COL_ROW };

void showError(GtkWindow* parent, std::exception_ptr e) {
  okBox(parent, "Could not save profile", GTK_MESSAGE_ERROR, transcode(Uicommon::exn2string(e)));
}

// The editor: its rows are kept beside the store, which holds their index.
struct Editor {
  std::string profile;
  GtkWidget* dialog = nullptr;
  GtkListStore* store = nullptr;
  GtkTreeView* view = nullptr;
  // The view works on this sorted wrapper, so paths from its selection must be resolved here.
  // Changes go to store instead, and the wrapper follows.
  GtkTreeModel* sorted = nullptr;
  // Slots are emptied but never erased, because COL_ROW holds indexes into this vector and erasing
  // would shift them.
  std::vector<std::optional<PrefRow>> rows;  // nothing: deleted
  reactiveValue<bool> modified;
  Setter<bool> setModified;

  std::vector<PrefRow> current() const {
    // The store's order: the file's rows by name, then the added ones.
    std::vector<PrefRow> out;
    GtkTreeIter it;
    GtkTreeModel* m = GTK_TREE_MODEL(store);
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
      gint i = 0;
      gtk_tree_model_get(m, &it, COL_ROW, &i, -1);
      // A store row must refer to a filled slot, or this would read an empty optional. deletePref
      // keeps the rule by taking the row out of the store.
      out.push_back(*rows[i]);
    }
    return out;
  }
  // The index written is rows.size() before the push, which is the slot the new row then gets:
  // with 2 slots it writes 2.
  void append(PrefRow r) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, COL_NAME, Unicode::protect(r.name).c_str(), COL_TYPE, nameOfType(r.kind).c_str(),
                       COL_VALUE, formatValue(r.values).c_str(), COL_ROW, gint(rows.size()), -1);
    rows.push_back(std::move(r));
  }
  // The store row of a row index.
  bool find(int index, GtkTreeIter* it) const {
    // Walks the store and not the sorted wrapper, so the iterator found can be passed to the
    // gtk_list_store functions.
    GtkTreeModel* m = GTK_TREE_MODEL(store);
    for (gboolean ok = gtk_tree_model_get_iter_first(m, it); ok; ok = gtk_tree_model_iter_next(m, it)) {
      gint i = 0;
      gtk_tree_model_get(m, it, COL_ROW, &i, -1);
      if (i == index) return true;
    }
    return false;
  }
  // Emptied slots are skipped, so a deleted preference is not found and can be added again in a
  // new slot.
  std::optional<int> findName(const std::string& name) const {
    for (std::size_t i = 0; i < rows.size(); i++)
      if (rows[i] && rows[i]->name == name) return int(i);
    return std::nullopt;
  }
  // Returns the index into rows, not the position on screen. If "b" is in slot 0 and "a" in slot
  // 1, the view shows "a" first, and selecting it gives 1.
  std::optional<int> selected() const {
    GtkTreeSelection* s = gtk_tree_view_get_selection(view);
    if (gtk_tree_selection_count_selected_rows(s) != 1) return std::nullopt;
    GList* paths = gtk_tree_selection_get_selected_rows(s, nullptr);
    GtkTreeIter it;
    std::optional<int> out;
    if (gtk_tree_model_get_iter(sorted, &it, static_cast<GtkTreePath*>(paths->data))) {
      gint i = 0;
      gtk_tree_model_get(sorted, &it, COL_ROW, &i, -1);
      out = i;
    }
    for (GList* p = paths; p; p = p->next) gtk_tree_path_free(static_cast<GtkTreePath*>(p->data));
    g_list_free(paths);
    return out;
  }
  // Asks first and changes nothing when refused. The index must be that of a filled slot.
  void deletePref(int index) {
    const std::string shown = Unicode::protect(rows[index]->name);
    if (!twoBox(GTK_WINDOW(dialog), "Preference Deletion", "gtk-delete", "gtk-cancel",
                "Do you really want to delete preference " + shown + "?", "gtk-dialog-question"))
      return;
    GtkTreeIter it;
    // The store row goes before its slot is emptied. Removing it can change the selection, and the
    // selection handler reads the name from the slot of the selected row.
    if (find(index, &it)) gtk_list_store_remove(store, &it);
    rows[index].reset();
    setModified(true);
  }
  void editPref(int index) {
    // A copy, so that the old values are still at hand for the comparison after the dialog.
    PrefRow r = *rows[index];
    auto values = editPreference(GTK_WINDOW(dialog), r.name, r.kind, r.values);
    if (!values) return;
    // A preference without values has no line in the profile, so emptying a list counts as
    // deleting it. If the user then refuses the deletion, the old values stay.
    if (values->empty()) {
      deletePref(index);
      return;
    }
    // Pressing OK without a change does not mark the profile as modified.
    if (*values == r.values) return;
    rows[index]->values = *values;
    GtkTreeIter it;
    if (find(index, &it)) gtk_list_store_set(store, &it, COL_VALUE, formatValue(*values).c_str(), -1);
    setModified(true);
  }
  void add() {
    auto name = addPreference(GTK_WINDOW(dialog));
    if (!name) return;
    // A name already in the profile is edited in place, which keeps each preference to one row.
    if (auto i = findName(*name)) {
      editPref(*i);
      return;
    }
    const PrefKind kind = Prefs::typ(*name);
    auto values = editPreference(GTK_WINDOW(dialog), *name, kind, defaultValue(kind));
    // Cancelling, or accepting an empty list, adds nothing and leaves the profile unmodified.
    if (!values || values->empty()) return;
    append({*name, kind, *values});
    setModified(true);
  }
  // True when saved (or nothing to save).
  bool applyCommand() {
    if (!state(modified)) return true;
    try {
      saveProfileRows(profile, current());
    } catch (const OsError&) {
      showError(GTK_WINDOW(dialog), std::current_exception());
      return false;
    } catch (const SysError&) {
      showError(GTK_WINDOW(dialog), std::current_exception());
      return false;
    } catch (const Util::Transient&) {
      showError(GTK_WINDOW(dialog), std::current_exception());
      return false;
    }
    // Reached only when the write did not throw. After a failure the flag stays set, so Apply
    // remains enabled and another try writes again.
    setModified(false);
    return true;
  }
};

}  // namespace

void editProfile(GtkWindow* parent, const std::string& profile) {
  auto ed = std::make_shared<Editor>();
  ed->profile = profile;
  std::tie(ed->modified, ed->setModified) = make(false);
  // The profile is read before any widget is made, so an exception from reading leaves no
  // half-built dialog behind.
  const auto rows = profileRows(Prefs::readAFile(profile));

  ed->dialog = modalDialog(parent, profile + " - Profile Editor");
  GtkDialog* dialog = GTK_DIALOG(ed->dialog);
  GtkWidget *paned = nullptr, *title = nullptr;
  GtkWidget* upper = preferencesPane(dialog, &paned, &title);
  GtkWidget* row = gtk_hbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(upper), row, TRUE, TRUE, 0);

  ed->store = gtk_list_store_new(4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  // Sorting happens in this wrapper and the store keeps its own order. Clicking a heading
  // therefore changes the view but not the order in which current() collects the rows to save.
  ed->sorted = gtk_tree_model_sort_new_with_model(GTK_TREE_MODEL(ed->store));
  g_object_unref(ed->store);  // the sorted model holds it
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(ed->sorted), COL_NAME, GTK_SORT_ASCENDING);
  GtkWidget* v = gtk_tree_view_new_with_model(ed->sorted);
  g_object_unref(ed->sorted);  // the view holds it
  ed->view = GTK_TREE_VIEW(v);
  gtk_label_set_mnemonic_widget(GTK_LABEL(title), v);
  const char* heads[] = {"Name", "Type", "Value"};
  for (int c = 0; c < 3; c++) {
    GtkTreeViewColumn* col =
        gtk_tree_view_column_new_with_attributes(heads[c], gtk_cell_renderer_text_new(), "text", c, nullptr);
    // Only the name column gets a clickable heading for sorting.
    if (c == COL_NAME) gtk_tree_view_column_set_sort_column_id(col, COL_NAME);
    gtk_tree_view_append_column(ed->view, col);
  }
  gtk_box_pack_start(GTK_BOX(row), scrolledList(v, 600, 300), TRUE, TRUE, 0);
  GtkWidget *add = nullptr, *edit = nullptr, *del = nullptr;
  buttonColumn(row, {&add, &edit, &del}, {"gtk-add", "gtk-edit", "gtk-delete"});

  DocUpdater doc = documentPreference([paned](GtkWidget* w) { gtk_paned_pack2(GTK_PANED(paned), w, FALSE, FALSE); });

  // Loading uses append directly and does not set modified, so Apply starts disabled.
  for (const auto& r : rows) ed->append(r);

  auto selection = tree_view_selection(ed->view);
  set_sensitive(edit, selection >> [](const std::vector<RowRef>& s) { return !s.empty(); });
  set_sensitive(del, selection >> [](const std::vector<RowRef>& s) { return !s.empty(); });
  // The selection handler gets a weak pointer and so does not keep the editor alive. If the editor
  // is gone, it passes no name and the documentation is cleared.
  std::weak_ptr<Editor> weak = ed;
  selection | [weak, doc](const std::vector<RowRef>&) {
    auto e = weak.lock();
    std::optional<std::string> name;
    if (e)
      if (auto i = e->selected()) name = e->rows[*i]->name;
    doc(name);
  };

  Gtkglue::connect<void(GtkButton*)>(add, "clicked", [ed](GtkButton*) { ed->add(); });
  Gtkglue::connect<void(GtkButton*)>(edit, "clicked", [ed](GtkButton*) {
    if (auto i = ed->selected()) ed->editPref(*i);
  });
  Gtkglue::connect<void(GtkButton*)>(del, "clicked", [ed](GtkButton*) {
    if (auto i = ed->selected()) ed->deletePref(*i);
  });
  Gtkglue::connect<void(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*)>(
      v, "row-activated", [ed](GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*) {
        if (auto i = ed->selected()) ed->editPref(*i);
      });

  GtkWidget* apply = gtk_dialog_add_button(dialog, "gtk-apply", GTK_RESPONSE_APPLY);
  gtk_dialog_add_button(dialog, "gtk-cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(dialog, "gtk-ok", GTK_RESPONSE_OK);
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(ok);
  // Apply follows the flag: the first change enables it and a successful save disables it again.
  set_sensitive(apply, ed->modified);
  Gtkglue::connect<void(GtkDialog*, gint)>(ed->dialog, "response", [ed](GtkDialog* self, gint response) {
    if (response == GTK_RESPONSE_APPLY) {
      // Apply saves and keeps the dialog open, whatever the outcome.
      ed->applyCommand();
      return;
    }
    if (response == GTK_RESPONSE_OK) ed->applyCommand();
    // Cancel and closing the window come here without saving. Changes already applied stay in the
    // file.
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  gtk_widget_show_all(ed->dialog);
  Gtkglue::runUntilDestroyed(ed->dialog);
}

// Lets the user pick a name and returns it, or nothing when cancelled. It changes no profile;
// Editor::add decides what to do with the name.
std::optional<std::string> addPreference(GtkWindow* parent) {
  GtkWidget* d = modalDialog(parent, "Add a Preference");
  GtkDialog* dialog = GTK_DIALOG(d);
  GtkWidget *paned = nullptr, *title = nullptr;
  GtkWidget* upper = preferencesPane(dialog, &paned, &title);

  auto fill = [](bool all) {
    GtkListStore* s = gtk_list_store_new(1, G_TYPE_STRING);
    for (const auto& n : addablePreferences(all)) {
      GtkTreeIter it;
      gtk_list_store_append(s, &it);
      gtk_list_store_set(s, &it, 0, n.c_str(), -1);
    }
    return Gtkglue::Object<GtkListStore>::adopt(s);
  };
  // Held by the handlers below for the dialog's life.
  auto full = std::make_shared<Gtkglue::Object<GtkListStore>>(fill(true));
  auto brief = std::make_shared<Gtkglue::Object<GtkListStore>>(fill(false));
  g_object_unref(full->get());
  g_object_unref(brief->get());
  GtkWidget* v = gtk_tree_view_new_with_model(GTK_TREE_MODEL(brief->get()));
  GtkTreeView* view = GTK_TREE_VIEW(v);
  gtk_tree_view_set_headers_visible(view, FALSE);
  gtk_tree_view_insert_column_with_attributes(view, -1, "", gtk_cell_renderer_text_new(), "text", 0, nullptr);
  gtk_label_set_mnemonic_widget(GTK_LABEL(title), v);
  gtk_box_pack_start(GTK_BOX(upper), scrolledList(v, 400, 200), TRUE, TRUE, 0);
  GtkWidget* all = gtk_check_button_new_with_mnemonic("_Show all preferences");
  gtk_box_pack_start(GTK_BOX(upper), all, FALSE, FALSE, 0);
  // The check box replaces the view's whole model. Both lists keep the name in column 0, so the
  // text column and selectedName work with either.
  toggle_button(GTK_TOGGLE_BUTTON(all)) | [view, full, brief](bool on) {
    gtk_tree_view_set_model(view, GTK_TREE_MODEL((on ? full : brief)->get()));
  };

  DocUpdater doc = documentPreference([paned](GtkWidget* w) { gtk_paned_pack2(GTK_PANED(paned), w, FALSE, FALSE); });
  gtk_dialog_add_button(dialog, "gtk-cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* addButton = gtk_dialog_add_button(dialog, "gtk-add", GTK_RESPONSE_OK);
  GTK_WIDGET_SET_FLAGS(addButton, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(addButton);
  auto selection = tree_view_selection(view);
  set_sensitive(addButton, selection >> [](const std::vector<RowRef>& s) { return !s.empty(); });
  // selectedName gives nothing unless one row is selected, and the documentation pane is then
  // cleared.
  selection | [view, doc](const std::vector<RowRef>&) { doc(selectedName(view, 0)); };

  auto result = std::make_shared<std::optional<std::string>>();
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [view, result](GtkDialog* self, gint response) {
    // The name has to be read before the dialog is destroyed, because it comes from the view.
    // Other responses leave the result empty.
    if (response == GTK_RESPONSE_OK) *result = selectedName(view, 0);
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  Gtkglue::connect<void(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*)>(
      v, "row-activated", [d](GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*) {
        // Activating a row sends the same response as the Add button, so both take one path
        // through the handler above.
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      });
  gtk_widget_show_all(d);
  Gtkglue::runUntilDestroyed(d);
  return *result;
}

}  // namespace Uigtk2
