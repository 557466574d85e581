// The editor of one preference's values.
#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "support/unicode.hpp"

namespace Uigtk2 {

using Prefs::PrefKind;

// The text is for display. UNKNOWN leaves the switch and shares the final return with a value
// outside the enumeration.
std::string nameOfType(PrefKind k) {
  switch (k) {
    case PrefKind::BOOL:
    case PrefKind::BOOLDEF:
      return "boolean";
    case PrefKind::INT:
      return "integer";
    case PrefKind::STRING:
      return "text";
    case PrefKind::STRING_LIST:
      return "text list";
    case PrefKind::CUSTOM:
      return "custom";
    case PrefKind::UNKNOWN:
      break;
  }
  return "unknown";
}

// The values a newly added preference starts with in the editor. The list kinds start with no
// rows.
std::vector<std::string> defaultValue(PrefKind k) {
  switch (k) {
    case PrefKind::BOOL:
    case PrefKind::BOOLDEF:
      return {"true"};
    case PrefKind::INT:
      return {"0"};
    case PrefKind::STRING:
      return {""};
    default:
      return {};
  }
}

// CUSTOM and UNKNOWN count as lists so that repeated values survive: normalizeValue keeps all of
// them for these kinds, and editPreference shows one row for each.
bool isListKind(PrefKind k) {
  return k == PrefKind::STRING_LIST || k == PrefKind::CUSTOM || k == PrefKind::UNKNOWN;
}

// The comparison is exact, so no value at all, or one other than "true" and "yes", starts the
// editor on False.
bool initiallyTrue(const std::vector<std::string>& values) {
  return !values.empty() && (values[0] == "true" || values[0] == "yes");
}

GtkWidget* singleLineEntry() {
  GtkWidget* e = gtk_entry_new();
  // A text with line breaks, pasted or set, keeps its first line only: a
  // value is one line of a profile.
  g_object_set(G_OBJECT(e), "truncate-multiline", TRUE, nullptr);
  Gtkglue::connect<void(GtkEditable*, gchar*, gint, gint*)>(
      e, "insert-text", [](GtkEditable* self, gchar* text, gint length, gint* position) {
        // A negative length is GTK's way of saying that the text ends at its null byte; otherwise
        // the text need not be terminated.
        const std::string s = length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length));
        const auto cut = s.find_first_of("\r\n");
        if (cut == std::string::npos) return;
        // The running emission is stopped before the shortened text goes in, so the default
        // handler does not insert the full text as well. The insertion emits "insert-text" again,
        // but without a line break, so the handler returns at once. "ab\ncd" has its cut at 2 and
        // leaves "ab".
        g_signal_stop_emission_by_name(self, "insert-text");
        gtk_editable_insert_text(self, s.data(), static_cast<gint>(cut), position);
      });
  return e;
}

namespace {

GtkWidget* leftLabel(const std::string& text, bool mnemonic = false) {
  GtkWidget* l = mnemonic ? gtk_label_new_with_mnemonic(text.c_str()) : gtk_label_new(text.c_str());
  gtk_misc_set_alignment(GTK_MISC(l), 0.0f, 0.5f);
  return l;
}

GtkWidget* valueLabel(const std::string& text) {
  GtkWidget* l = leftLabel(text);
  gtk_label_set_selectable(GTK_LABEL(l), TRUE);
  return l;
}

// Fills exactly one cell. With expand the widget takes up spare width, but not spare height.
void attach(GtkTable* t, GtkWidget* w, guint col, guint row, bool expand = false) {
  gtk_table_attach(t, w, col, col + 1, row, row + 1, expand ? GtkAttachOptions(GTK_EXPAND | GTK_FILL) : GTK_FILL,
                   GTK_FILL, 0, 0);
}

// COL_VALUE holds the value as it will be returned, and COL_SHOWN its protected form for the view.
// Both must be written together, or the row shows something other than what it returns.
enum { COL_VALUE, COL_SHOWN };

// gtk_tree_model_get hands out a fresh copy of the string that the caller must release, which is
// why it goes straight into held.
std::string rowValue(GtkTreeModel* m, GtkTreeIter* it) {
  gchar* v = nullptr;
  gtk_tree_model_get(m, it, COL_VALUE, &v, -1);
  Gtkglue::Chars held(v);
  return held.str();
}

// The list input: the rows, the edited item and the five buttons.
struct ListInput {
  // These pointers own nothing. The view keeps the store alive and the dialog keeps the widgets,
  // so the struct must not be used once the dialog is destroyed.
  GtkListStore* store;
  GtkTreeView* view;
  GtkEntry* item;
  GtkWidget *add, *remove, *edit, *up, *down;

  // Reads the rows from top to bottom, so the order the user arranged is the order of the result.
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    GtkTreeIter it;
    GtkTreeModel* m = GTK_TREE_MODEL(store);
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it))
      out.push_back(rowValue(m, &it));
    return out;
  }
  // The selected row when exactly one is.
  std::optional<int> single() const {
    GtkTreeSelection* s = gtk_tree_view_get_selection(view);
    if (gtk_tree_selection_count_selected_rows(s) != 1) return std::nullopt;
    // The list and its paths belong to the caller, so the index is copied out before both are
    // freed. The count check above guarantees that rows is not empty.
    GList* rows = gtk_tree_selection_get_selected_rows(s, nullptr);
    const int i = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(rows->data))[0];
    for (GList* p = rows; p; p = p->next) gtk_tree_path_free(static_cast<GtkTreePath*>(p->data));
    g_list_free(rows);
    return i;
  }
  int count() const { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr); }
  bool nth(int i, GtkTreeIter* it) const {
    return gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), it, nullptr, i) != FALSE;
  }
  // The selection mode allows several rows, so the old selection has to be cleared first. An index
  // without a row changes nothing.
  void select(int i) {
    GtkTreeIter it;
    if (!nth(i, &it)) return;
    GtkTreeSelection* s = gtk_tree_view_get_selection(view);
    gtk_tree_selection_unselect_all(s);
    gtk_tree_selection_select_iter(s, &it);
    scrollTo(i);
  }
  void scrollTo(int i) {
    GtkTreePath* p = gtk_tree_path_new_from_indices(i, -1);
    gtk_tree_view_scroll_to_cell(view, p, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(p);
  }
  // Moving needs exactly one selected row with a neighbour on that side. With 3 rows and row 2
  // selected, Up is on and Down is off, as 2 + 1 is not below 3.
  void updateUpDown() {
    const auto i = single();
    gtk_widget_set_sensitive(up, i && *i > 0);
    gtk_widget_set_sensitive(down, i && *i + 1 < count());
  }
  // Edit is enabled only while one row is selected and the entry differs from its stored value,
  // that is, when pressing it would change something.
  void updateEdit() {
    bool on = false;
    GtkTreeIter it;
    if (auto i = single(); i && nth(*i, &it)) on = rowValue(GTK_TREE_MODEL(store), &it) != gtk_entry_get_text(item);
    gtk_widget_set_sensitive(edit, on);
  }
  void updateRemove() {
    gtk_widget_set_sensitive(remove, gtk_tree_selection_count_selected_rows(gtk_tree_view_get_selection(view)) > 0);
  }
  void updateAll() {
    updateUpDown();
    updateEdit();
    updateRemove();
  }
  // Adds the row at the end without selecting it or refreshing the buttons; callers do that when
  // they need it.
  void append(const std::string& v) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, COL_VALUE, v.c_str(), COL_SHOWN, Unicode::protect(v).c_str(), -1);
  }
};

}  // namespace

// Shows a modal dialog whose input depends on the kind, and returns the new values after OK or
// nothing otherwise. An accepted empty list is a result of its own, which callers must tell apart
// from cancelling.
std::optional<std::vector<std::string>> editPreference(GtkWindow* parent, const std::string& name, PrefKind kind,
                                                       const std::vector<std::string>& values) {
  GtkWidget* d = gtk_dialog_new();
  GtkDialog* dialog = GTK_DIALOG(d);
  gtk_window_set_title(GTK_WINDOW(d), "Edit the Preference");
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_container_set_border_width(GTK_CONTAINER(d), 12);
  gtk_box_set_spacing(GTK_BOX(dialog->vbox), 6);

  // Rows 0 to 2 describe the preference, row 3 holds the input and row 4 the item entry of a list.
  // Column 2 is for the list's buttons.
  GtkWidget* tw = gtk_table_new(5, 3, FALSE);
  GtkTable* t = GTK_TABLE(tw);
  gtk_table_set_row_spacings(t, 6);
  gtk_table_set_col_spacings(t, 12);
  gtk_box_pack_start(GTK_BOX(dialog->vbox), tw, TRUE, TRUE, 0);
  attach(t, leftLabel("Preference:"), 0, 0);
  attach(t, valueLabel(Unicode::protect(name)), 1, 0, true);
  attach(t, leftLabel("Description:"), 0, 1);
  attach(t, valueLabel(Prefs::documentation(name).summary), 1, 1, true);
  attach(t, leftLabel("Type:"), 0, 2);
  attach(t, valueLabel(nameOfType(kind)), 1, 2, true);

  gtk_dialog_add_button(dialog, "gtk-cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(dialog, "gtk-ok", GTK_RESPONSE_OK);
  // A widget must be able to be the default before it can grab that role.
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(ok);

  // Each branch below sets this to a function that reads its own widgets. The response handler
  // calls it while they still exist.
  std::function<std::vector<std::string>()> result;
  const std::string first = values.empty() ? std::string() : values[0];
  auto list = std::make_shared<ListInput>();
  if (kind == PrefKind::BOOL || kind == PrefKind::BOOLDEF) {
    attach(t, leftLabel("Value:"), 0, 3);
    GtkWidget* box = gtk_hbutton_box_new();
    GtkWidget* yes = gtk_radio_button_new_with_mnemonic(nullptr, "_True");
    // Made from the first button, this one joins its group, so one of the two is active at a time
    // and the result needs to look at "_True" alone.
    GtkWidget* no = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(yes), "_False");
    gtk_box_pack_start(GTK_BOX(box), yes, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), no, FALSE, FALSE, 0);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(initiallyTrue(values) ? yes : no), TRUE);
    attach(t, box, 1, 3, true);
    result = [yes] {
      return std::vector<std::string>{gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(yes)) ? "true" : "false"};
    };
  } else if (!isListKind(kind)) {
    GtkWidget* l = leftLabel("V_alue:", true);
    attach(t, l, 0, 3);
    GtkWidget* e = singleLineEntry();
    gtk_entry_set_width_chars(GTK_ENTRY(e), 40);
    gtk_entry_set_text(GTK_ENTRY(e), first.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), e);
    attach(t, e, 1, 3, true);
    // A single value comes back even when the entry is empty, so these kinds never return an empty
    // vector.
    result = [e] { return std::vector<std::string>{gtk_entry_get_text(GTK_ENTRY(e))}; };
  } else {
    GtkWidget* l = leftLabel("V_alue:", true);
    gtk_misc_set_alignment(GTK_MISC(l), 0.0f, 0.0f);
    gtk_table_attach(t, l, 0, 1, 3, 4, GTK_FILL, GTK_FILL, 0, 0);
    list->store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(list->store));
    g_object_unref(list->store);  // the view holds it
    list->view = GTK_TREE_VIEW(view);
    gtk_tree_view_set_headers_visible(list->view, FALSE);
    gtk_tree_view_insert_column_with_attributes(list->view, -1, "", gtk_cell_renderer_text_new(), "text", COL_SHOWN,
                                                nullptr);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(list->view), GTK_SELECTION_MULTIPLE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), view);
    GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
    gtk_widget_set_size_request(sw, 400, 200);
    gtk_container_add(GTK_CONTAINER(sw), view);
    gtk_table_attach(t, sw, 1, 2, 3, 4, GtkAttachOptions(GTK_EXPAND | GTK_FILL), GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                     0, 0);
    GtkWidget* buttons = gtk_vbutton_box_new();
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_START);
    auto button = [&](const char* stock) {
      GtkWidget* b = gtk_button_new_from_stock(stock);
      gtk_button_set_alignment(GTK_BUTTON(b), 0.0f, 0.5f);
      gtk_box_pack_start(GTK_BOX(buttons), b, FALSE, FALSE, 0);
      return b;
    };
    list->add = button("gtk-add");
    list->remove = button("gtk-remove");
    list->edit = button("gtk-edit");
    list->up = button("gtk-go-up");
    list->down = button("gtk-go-down");
    gtk_table_attach(t, buttons, 2, 3, 3, 4, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget* il = leftLabel("Edited _item:", true);
    attach(t, il, 0, 4);
    GtkWidget* item = singleLineEntry();
    list->item = GTK_ENTRY(item);
    gtk_label_set_mnemonic_widget(GTK_LABEL(il), item);
    attach(t, item, 1, 4, true);
    for (const auto& v : values) list->append(v);

    GtkTreeSelection* sel = gtk_tree_view_get_selection(list->view);
    // With exactly one row selected its text is loaded into the entry; with none or several the
    // entry keeps what it has. The buttons are refreshed in either case.
    Gtkglue::connect<void(GtkTreeSelection*)>(sel, "changed", [list](GtkTreeSelection*) {
      GtkTreeIter it;
      if (auto i = list->single(); i && list->nth(*i, &it)) {
        gchar* shown = nullptr;
        gtk_tree_model_get(GTK_TREE_MODEL(list->store), &it, COL_SHOWN, &shown, -1);
        Gtkglue::Chars held(shown);
        gtk_entry_set_text(list->item, held.str().c_str());
      }
      list->updateAll();
    });
    Gtkglue::connect<void(GtkEditable*)>(item, "changed", [list](GtkEditable*) { list->updateEdit(); });
    // Adds the entry's text as it is, empty or duplicate included. Selecting the new last row also
    // scrolls to it.
    auto add = [list] {
      list->append(gtk_entry_get_text(list->item));
      list->select(list->count() - 1);
    };
    Gtkglue::connect<void(GtkButton*)>(list->add, "clicked", [add](GtkButton*) { add(); });
    // Enter in the item entry adds a row. This entry is not set to activate the default button, so
    // Enter does not close the dialog here.
    Gtkglue::connect<void(GtkEntry*)>(item, "activate", [add](GtkEntry*) { add(); });
    Gtkglue::connect<void(GtkButton*)>(list->remove, "clicked", [list](GtkButton*) {
      GtkTreeSelection* s = gtk_tree_view_get_selection(list->view);
      GList* rows = gtk_tree_selection_get_selected_rows(s, nullptr);
      // The indexes are gathered before anything else because moving the selection below would
      // change the answer.
      std::vector<int> doomed;
      for (GList* r = rows; r; r = r->next) {
        doomed.push_back(gtk_tree_path_get_indices(static_cast<GtkTreePath*>(r->data))[0]);
        gtk_tree_path_free(static_cast<GtkTreePath*>(r->data));
      }
      g_list_free(rows);
      // Indexes shift as rows go, so each doomed row gets a reference that follows it. With rows 0
      // and 2 doomed, removing 0 turns 2 into 1, and its reference still finds it.
      std::vector<GtkTreeRowReference*> refs;
      for (int i : doomed) {
        GtkTreePath* p = gtk_tree_path_new_from_indices(i, -1);
        refs.push_back(gtk_tree_row_reference_new(GTK_TREE_MODEL(list->store), p));
        gtk_tree_path_free(p);
      }
      // When a single row is removed, the selection moves to the next row, or to the previous one
      // at the end, so Remove can be pressed repeatedly. Of 3 rows, removing row 1 selects row 2,
      // which then becomes row 1.
      if (doomed.size() == 1) {
        const int i = doomed[0];
        if (i + 1 < list->count())
          list->select(i + 1);
        else if (i > 0)
          list->select(i - 1);
      }
      for (GtkTreeRowReference* r : refs) {
        GtkTreePath* p = gtk_tree_row_reference_get_path(r);
        GtkTreeIter it;
        if (p && gtk_tree_model_get_iter(GTK_TREE_MODEL(list->store), &it, p)) gtk_list_store_remove(list->store, &it);
        if (p) gtk_tree_path_free(p);
        gtk_tree_row_reference_free(r);
      }
      list->updateAll();
    });
    Gtkglue::connect<void(GtkButton*)>(list->edit, "clicked", [list](GtkButton*) {
      GtkTreeIter it;
      auto i = list->single();
      if (!i || !list->nth(*i, &it)) return;
      const std::string v = gtk_entry_get_text(list->item);
      gtk_list_store_set(list->store, &it, COL_VALUE, v.c_str(), COL_SHOWN, Unicode::protect(v).c_str(), -1);
      // The stored value now equals the entry, so this turns Edit off until one of them changes.
      list->updateEdit();
    });
    // Swaps the selected row with its neighbour; by is -1 or 1. The selection stays on the moved
    // row, whose new position may be the first or last, so Up and Down are worked out again.
    auto move = [list](int by) {
      auto i = list->single();
      GtkTreeIter a, b;
      if (!i || !list->nth(*i, &a) || !list->nth(*i + by, &b)) return;
      gtk_list_store_swap(list->store, &a, &b);
      list->scrollTo(*i + by);
      list->updateUpDown();
    };
    Gtkglue::connect<void(GtkButton*)>(list->up, "clicked", [move](GtkButton*) { move(-1); });
    Gtkglue::connect<void(GtkButton*)>(list->down, "clicked", [move](GtkButton*) { move(1); });
    // The rows were appended without touching the buttons, so their first state is set here.
    list->updateAll();
    result = [list] { return list->values(); };
  }

  // Shared with the handler, which outlives no guarantee of a response: it stays empty unless OK
  // stores a result.
  auto accepted = std::make_shared<std::optional<std::vector<std::string>>>();
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [accepted, result](GtkDialog* self, gint response) {
    // The widgets must be read before the destroy below, since result looks straight into them.
    if (response == GTK_RESPONSE_OK) *accepted = result();
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  gtk_widget_show_all(d);
  Gtkglue::runUntilDestroyed(d);
  return *accepted;
}

}  // namespace Uigtk2
