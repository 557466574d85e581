// The profiles of the state directory, their shortcut digits, and the
// profile chooser.
#include <algorithm>
#include <memory>

#include "fs/os.hpp"
#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "support/unicode.hpp"
#include "sync/files.hpp"
#include "system/system.hpp"
#include "ui/uicommon.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"
#include "zbase/zarg.hpp"

namespace Uigtk2 {

// The list is a function-local static, built on first use, and callers share it by reference.
// scanProfiles replaces the contents as a whole, so a reference to an element must not be kept
// across a scan. Chooser::fill therefore works on its own sorted copy.
std::vector<std::pair<std::string, profileInfo>>& profileList() {
  static std::vector<std::pair<std::string, profileInfo>> list;
  return list;
}

// The index is the digit itself: a profile with key 3 sits in slot 3, and an empty slot is an
// unbound digit. buildCommands reads the slots while it builds the synchronization menu.
std::array<ProfileSlot, 10>& profileKeymap() {
  static std::array<ProfileSlot, 10> keymap;
  return keymap;
}

// Claims a digit for one profile, first come first served: a second claim on the same digit throws
// and names the holder. This works across repeated scans only because scanProfiles empties the
// slots first; otherwise a profile would collide with its own earlier binding.
void provideProfileKey(const std::string& file, const std::string& key, const std::string& profile,
                       const profileInfo& info) {
  // The test for an unparsed value must stay first, since the range tests dereference the result.
  // A key of 12 parses but is refused by range, so the index below stays within the ten slots.
  const auto n = Zarg::parseInt(key);
  if (!n || *n < 0 || *n > 9)
    throw Util::Fatal("Error scanning profile " + file + ":\n" +
                      "Value of 'key' preference must be a single digit (0-9), " + "not " + key);
  auto& slot = profileKeymap()[static_cast<std::size_t>(*n)];
  if (slot)
    throw Util::Fatal("Error scanning profile " + file + ":\n" + "shortcut key " + key +
                      " is already bound to profile " + slot->first);
  // The info is copied here, because the caller still moves its own into the list.
  slot = std::make_pair(profile, info);
}

namespace {

// The file a listed profile lives in: exactly the ".prf" file the listing
// found, whatever else of the plain name the directory holds.
std::string listedFile(const std::string& profile) { return profile + ".prf"; }

}  // namespace

// The slots are emptied and refilled in place, while the list is built aside and put in place at
// the end. If a bad or duplicate key throws midway, the previous list therefore survives, but the
// keymap holds just the bindings made so far.
void scanProfiles() {
  for (auto& slot : profileKeymap()) slot.reset();
  std::vector<std::pair<std::string, profileInfo>> list;
  for (const std::string& f : Files::ls(Os::zintraDir(), "*.prf")) {
    // A name such as ".#work.prf" ends in the right extension too, but it is not taken as a
    // profile.
    if (Util::startswith(f, ".#") || Util::startswith(f, ".zintra.")) continue;
    // Four is the length of ".prf", so "work.prf" gives "work"; listedFile puts the extension
    // back.
    const std::string profile = f.substr(0, f.size() - 4);
    profileInfo info;
    std::optional<std::string> key;
    for (const auto& e : Prefs::readAFile(listedFile(profile))) {
      // Roots accumulate in file order, while for the label and the key the first occurrence wins
      // and later ones are ignored.
      if (e.name == "root") info.roots.push_back(e.value);
      if (e.name == "label" && !info.label) info.label = e.value;
      if (e.name == "key" && !key) key = e.value;
    }
    // The binding waits until the whole file is read, so that the slot gets all roots and the
    // label wherever the key stands. It must also come before the next line, which moves the info
    // away.
    if (key) provideProfileKey(Os::fileInZintraDir(listedFile(profile)), *key, profile, info);
    list.emplace_back(profile, std::move(info));
  }
  profileList() = std::move(list);
}

namespace {

// These numbers must follow the order of the column types given to gtk_list_store_new in
// getProfile. The last column has no visible counterpart; it only leads from a row back to its
// entry.
enum { COL_NAME, COL_LABEL, COL_ENTRY };

using Entry = std::pair<std::string, profileInfo>;

// The chooser's rows: the store holds the index of its entry here.
struct Chooser {
  // The three widget pointers are borrowed: they are usable only until the dialog is destroyed.
  GtkWidget* dialog = nullptr;
  GtkListStore* store = nullptr;
  GtkTreeView* view = nullptr;
  // The index stored in each row points into this vector, so it may change only together with the
  // rows, as fill does.
  std::vector<Entry> entries;
  // Set before the dialog is destroyed, because the destroy handler reads it to tell a choice from
  // a cancellation.
  bool accepted = false;

  // The entry of the one selected row, and that row.
  std::optional<std::pair<Entry, RowRef>> selectedEntry() const {
    auto sel = current_tree_view_selection(view);
    if (sel.size() != 1) return std::nullopt;
    // The path is owned here and is freed on the way out, whether or not it still leads to a row.
    GtkTreePath* p = sel[0].path();
    GtkTreeIter it;
    std::optional<std::pair<Entry, RowRef>> out;
    if (p && gtk_tree_model_get_iter(GTK_TREE_MODEL(store), &it, p)) {
      gint i = 0;
      gtk_tree_model_get(GTK_TREE_MODEL(store), &it, COL_ENTRY, &i, -1);
      // The entry is copied, so the result stays usable after a fill has replaced the vector.
      out.emplace(entries[static_cast<std::size_t>(i)], sel[0]);
    }
    if (p) gtk_tree_path_free(p);
    return out;
  }

  // Rescans the directory and rebuilds the rows, then selects the named profile if it is found.
  // The scan comes first: if it throws, the old rows and entries are still in step with each
  // other.
  void fill(const std::optional<std::string>& select) {
    scanProfiles();
    // The rows go before the entries are replaced, so that no old row can carry its index into the
    // new vector, even if clearing sets off the selection handler.
    gtk_list_store_clear(store);
    entries = profileList();
    // Names are compared byte by byte, so upper case ASCII sorts before lower case: "Work" comes
    // before "alpha".
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < entries.size(); i++) {
      const auto& [name, info] = entries[i];
      GtkTreeIter it;
      gtk_list_store_append(store, &it);
      // Only the displayed text goes through Unicode::protect. Selecting, editing and deleting use
      // the raw name from the entry, never the text of the row.
      gtk_list_store_set(store, &it, COL_NAME, Unicode::protect(name).c_str(), COL_LABEL,
                         Unicode::protect(info.label.value_or("")).c_str(), COL_ENTRY, gint(i), -1);
      if (select && name == *select) {
        gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), &it);
        GtkTreePath* p = gtk_tree_model_get_path(GTK_TREE_MODEL(store), &it);
        gtk_tree_view_scroll_to_cell(view, p, gtk_tree_view_get_column(view, 0), FALSE, 0, 0);
        gtk_tree_path_free(p);
      }
    }
  }

  // Deletes the file first and the row after, so a failed deletion leaves the row in place. The
  // entries, the profile list and the keymap are not touched until the next scan.
  void deleteProfile() {
    auto sel = selectedEntry();
    if (!sel) return;
    const std::string& name = sel->first.first;
    if (!twoBox(GTK_WINDOW(dialog), "Profile Deletion", "gtk-delete", "gtk-cancel",
                "Do you really want to delete profile " + transcode(name) + "?", "gtk-dialog-question"))
      return;
    try {
      System::unlink(Os::fileInZintraDir(listedFile(name)));
    } catch (const OsError&) {
      okBox(GTK_WINDOW(dialog), "Could not delete profile", GTK_MESSAGE_ERROR,
            transcode(Uicommon::exn2string(std::current_exception())));
      return;
    }
    // The row is looked up again after the question box. Its entry stays in the vector on purpose
    // of the indexes: with rows 0, 1 and 2, removing row 1 leaves the last one still pointing at
    // entry 2.
    GtkTreePath* p = sel->second.path();
    GtkTreeIter it;
    if (p && gtk_tree_model_get_iter(GTK_TREE_MODEL(store), &it, p)) gtk_list_store_remove(store, &it);
    if (p) gtk_tree_path_free(p);
  }
};

GtkWidget* leftAligned(GtkWidget* w) {
  gtk_misc_set_alignment(GTK_MISC(w), 0.0f, 0.5f);
  return w;
}

}  // namespace

// Runs the modal chooser and returns the raw name of the chosen profile, or nothing if it was
// cancelled or closed. The handlers share ownership of the Chooser. The quit flag changes only the
// label of the cancel button; acting on the empty result is left to the caller.
std::optional<std::string> getProfile(bool quit) {
  auto c = std::make_shared<Chooser>();
  c->dialog = gtk_dialog_new();
  GtkDialog* dialog = GTK_DIALOG(c->dialog);
  gtk_window_set_title(GTK_WINDOW(c->dialog), "Profile Selection");
  gtk_window_set_modal(GTK_WINDOW(c->dialog), TRUE);
  gtk_dialog_set_has_separator(dialog, FALSE);
  if (GtkWindow* top = toplevelWindow()) gtk_window_set_transient_for(GTK_WINDOW(c->dialog), top);
  gtk_container_set_border_width(GTK_CONTAINER(c->dialog), 12);
  gtk_window_set_default_size(GTK_WINDOW(c->dialog), 550, -1);

  gtk_dialog_add_button(dialog, quit ? "gtk-quit" : "gtk-cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* open = gtk_dialog_add_button(dialog, "gtk-open", GTK_RESPONSE_OK);
  // The button must be able to be the default before it can grab that role two lines below.
  GTK_WIDGET_SET_FLAGS(open, GTK_CAN_DEFAULT);
  gtk_widget_set_sensitive(open, FALSE);
  gtk_widget_grab_default(open);

  GtkWidget* vbox = dialog->vbox;
  gtk_box_set_spacing(GTK_BOX(vbox), 18);
  GtkWidget* listBox = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(vbox), indented(listBox), TRUE, TRUE, 0);
  GtkWidget* title = leftAligned(gtk_label_new_with_mnemonic("Select a _profile:"));
  gtk_box_pack_start(GTK_BOX(listBox), title, FALSE, FALSE, 0);
  GtkWidget* row = gtk_hbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(listBox), row, TRUE, TRUE, 0);
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
  gtk_widget_set_size_request(sw, -1, 300);
  gtk_box_pack_start(GTK_BOX(row), sw, TRUE, TRUE, 0);
  // Column types in the order of the COL_ constants: name, label, index.
  c->store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  GtkWidget* v = gtk_tree_view_new_with_model(GTK_TREE_MODEL(c->store));
  g_object_unref(c->store);  // the view holds it
  c->view = GTK_TREE_VIEW(v);
  gtk_container_add(GTK_CONTAINER(sw), v);
  gtk_label_set_mnemonic_widget(GTK_LABEL(title), v);
  gtk_tree_view_insert_column_with_attributes(c->view, -1, "Profile", gtk_cell_renderer_text_new(), "text", COL_NAME,
                                              nullptr);
  gtk_tree_view_insert_column_with_attributes(c->view, -1, "Description", gtk_cell_renderer_text_new(), "text",
                                              COL_LABEL, nullptr);
  GtkWidget* buttons = gtk_vbutton_box_new();
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_START);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  gtk_box_pack_start(GTK_BOX(row), buttons, FALSE, FALSE, 0);
  auto button = [buttons](const char* stock) {
    GtkWidget* b = gtk_button_new_from_stock(stock);
    gtk_button_set_alignment(GTK_BUTTON(b), 0.0f, 0.5f);
    gtk_box_pack_start(GTK_BOX(buttons), b, FALSE, FALSE, 0);
    return b;
  };
  GtkWidget* add = button("gtk-add");
  GtkWidget* edit = button("gtk-edit");
  GtkWidget* del = button("gtk-delete");

  GtkWidget* summaryTitle = leftAligned(gtk_label_new(nullptr));
  gtk_label_set_markup(GTK_LABEL(summaryTitle), "<b>Summary</b>");
  gtk_box_pack_start(GTK_BOX(vbox), summaryTitle, FALSE, FALSE, 0);
  GtkWidget* table = gtk_table_new(2, 2, FALSE);
  gtk_table_set_row_spacings(GTK_TABLE(table), 6);
  gtk_table_set_col_spacings(GTK_TABLE(table), 12);
  gtk_widget_set_sensitive(table, FALSE);
  gtk_box_pack_start(GTK_BOX(vbox), indented(table), FALSE, FALSE, 0);
  GtkWidget* rootValues[2];
  const char* rootNames[] = {"First root:", "Second root:"};
  for (guint i = 0; i < 2; i++) {
    gtk_table_attach(GTK_TABLE(table), leftAligned(gtk_label_new(rootNames[i])), 0, 1, i, i + 1, GTK_FILL, GTK_FILL,
                     0, 0);
    rootValues[i] = leftAligned(gtk_label_new(""));
    gtk_table_attach(GTK_TABLE(table), rootValues[i], 1, 2, i, i + 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                     GTK_FILL, 0, 0);
  }

  auto selection = tree_view_selection(c->view);
  // Open, Edit and Delete follow the selection, so they are greyed out while no row is selected.
  auto hasSelection = selection >> [](const std::vector<RowRef>& s) { return !s.empty(); };
  set_sensitive(open, hasSelection);
  set_sensitive(edit, hasSelection);
  set_sensitive(del, hasSelection);
  // The selection handler holds no ownership: once the Chooser is gone, lock gives null and the
  // handler treats that as no selection.
  std::weak_ptr<Chooser> weak = c;
  GtkWidget* first = rootValues[0];
  GtkWidget* second = rootValues[1];
  selection | [weak, table, first, second](const std::vector<RowRef>&) {
    auto self = weak.lock();
    auto sel = self ? self->selectedEntry() : std::nullopt;
    // The summary is filled only for exactly two roots. A profile with one or three shows blank,
    // greyed fields.
    const bool two = sel && sel->first.second.roots.size() == 2;
    gtk_label_set_text(GTK_LABEL(first), two ? Unicode::protect(sel->first.second.roots[0]).c_str() : "");
    gtk_label_set_text(GTK_LABEL(second), two ? Unicode::protect(sel->first.second.roots[1]).c_str() : "");
    gtk_widget_set_sensitive(table, two);
  };

  Gtkglue::connect<void(GtkDialog*, gint)>(c->dialog, "response", [c](GtkDialog* self, gint response) {
    // Every response closes the dialog, but only Open marks it accepted, and this must happen
    // before the destroy call, whose handler reads the mark.
    if (response == GTK_RESPONSE_OK) c->accepted = true;
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  Gtkglue::connect<void(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*)>(
      v, "row-activated", [c](GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*) {
        // Activating a row, as by a double click, counts as pressing Open.
        c->accepted = true;
        gtk_widget_destroy(c->dialog);
      });
  Gtkglue::connect<void(GtkButton*)>(add, "clicked", [c](GtkButton*) {
    if (auto made = createProfile(GTK_WINDOW(c->dialog))) c->fill(made);
  });
  Gtkglue::connect<void(GtkButton*)>(edit, "clicked", [c](GtkButton*) {
    if (auto sel = c->selectedEntry()) {
      // The name is kept by itself, since fill replaces the entries. The list is rescanned
      // whatever the editor did, because the label or roots may have changed, and the same profile
      // is selected again.
      const std::string name = sel->first.first;
      editProfile(GTK_WINDOW(c->dialog), name);
      c->fill(name);
    }
  });
  Gtkglue::connect<void(GtkButton*)>(del, "clicked", [c](GtkButton*) { c->deleteProfile(); });

  c->fill(std::nullopt);
  gtk_widget_grab_focus(v);
  gtk_widget_show_all(c->dialog);
  // Read before the dialog goes, while its rows are still there.
  auto result = std::make_shared<std::optional<std::string>>();
  Gtkglue::connect<void(GtkWidget*)>(c->dialog, "destroy", [c, result](GtkWidget*) {
    // An accepted dialog without a selected row still gives an empty result.
    if (c->accepted)
      if (auto sel = c->selectedEntry()) *result = sel->first.first;
  });
  // Blocks until the dialog is gone. After this the widget pointers in the Chooser are dead, so
  // only the saved result is read.
  Gtkglue::runUntilDestroyed(c->dialog);
  return *result;
}

// The child fills all the space given to it, less a left margin of 12 pixels.
GtkWidget* indented(GtkWidget* child) {
  GtkWidget* a = gtk_alignment_new(0, 0, 1, 1);
  gtk_alignment_set_padding(GTK_ALIGNMENT(a), 0, 0, 12, 0);
  gtk_container_add(GTK_CONTAINER(a), child);
  return a;
}

}  // namespace Uigtk2
