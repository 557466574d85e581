// Reactive values and events, and the widgets bound to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk/uigtk2.hpp"
#include "gtk/xvfb.hpp"

namespace {

using Uigtk2::state;

// Exercises values that notify observers, events that have no stored state, and the GTK bindings
// built on both. Uigtk2::make returns a value with its setter, and a set that changes nothing is
// silent. Derived values from lift and its variants recompute when a source changes and pass on
// only a different result. Widget bindings work in two directions: entry, toggle_button,
// text_combo and tree_view_selection turn widget state into values, while set_sensitive, show and
// the label functions drive a widget from a value. Observers run inside the setter call, the
// newest first.
TEST(ReactiveTest, SetterNotifiesOnlyOnChangeNewestObserverFirst) {
  auto [v, set] = Uigtk2::make(1);
  std::vector<std::string> calls;
  Uigtk2::add_observer(v, [&](const int& x) { calls.push_back("old " + std::to_string(x)); });
  Uigtk2::add_observer(v, [&](const int& x) { calls.push_back("new " + std::to_string(x)); });
  set(1);
  EXPECT_TRUE(calls.empty());
  set(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"new 2", "old 2"}));
  EXPECT_EQ(state(v), 2);
}

TEST(ReactiveTest, IterRunsAtOnceAndOnEveryChange) {
  auto [v, set] = Uigtk2::make(std::string("a"));
  std::vector<std::string> seen;
  // Unlike add_observer, this form also calls the function at once with the current value, here
  // "a".
  v | [&](const std::string& s) { seen.push_back(s); };
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  set("b");
  set("b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  std::vector<int> constSeen;
  // A constant never changes, so the function runs exactly once.
  Uigtk2::iter([&](const int& x) { constSeen.push_back(x); }, Uigtk2::const_(7));
  EXPECT_EQ(constSeen, std::vector<int>{7});
}

TEST(ReactiveTest, LiftFollowsItsSourceAndStopsAtEqualResults) {
  auto [r, set] = Uigtk2::make(3);
  auto parity = r >> [](int x) { return x % 2 == 0; };
  int notified = 0;
  Uigtk2::add_observer(parity, [&](const bool&) { notified++; });
  EXPECT_FALSE(state(parity));
  set(5);  // still odd: stops at the lifted value
  EXPECT_EQ(notified, 0);
  set(6);
  EXPECT_TRUE(state(parity));
  // Of the steps 3, 5, 6 only the last changes the parity, so the observer hears one change.
  EXPECT_EQ(notified, 1);

  auto fromConst = Uigtk2::lift([](int x) { return x * 2; }, Uigtk2::const_(21));
  EXPECT_EQ(state(fromConst), 42);
}

TEST(ReactiveTest, LiftOfSeveralValuesNotifiesOncePerChangedInput) {
  auto [a, setA] = Uigtk2::make(1);
  auto [b, setB] = Uigtk2::make(10);
  auto [c, setC] = Uigtk2::make(100);
  auto sum = Uigtk2::lift2([](int x, int y) { return x + y; }, a, b);
  auto sum3 = Uigtk2::lift3([](int x, int y, int z) { return x + y + z; }, a, b, c);
  std::vector<int> sums;
  Uigtk2::add_observer(sum, [&](const int& s) { sums.push_back(s); });
  setA(2);
  setB(20);
  // Each setter takes effect by itself: 2 + 10 = 12, then 2 + 20 = 22.
  EXPECT_EQ(sums, (std::vector<int>{12, 22}));
  // An intermediate result equal to the previous one notifies nobody.
  setA(3);
  setB(19);
  // The sum goes 3 + 20 = 23 and then 3 + 19 = 22. The second 22 is reported because a result is
  // compared with the one just before it, not with earlier ones.
  EXPECT_EQ(sums, (std::vector<int>{12, 22, 23, 22}));
  setA(4);
  setB(18);  // 4 + 18 = 22 again after 23: one notification each
  EXPECT_EQ(sums.size(), 6u);
  setC(200);
  EXPECT_EQ(state(sum3), 4 + 18 + 200);
}

TEST(ReactiveTest, ObserverThatSetsAnotherValueNotifiesItBeforeReturning) {
  auto [a, setA] = Uigtk2::make(0);
  auto [b, setB] = Uigtk2::make(0);
  std::vector<std::string> order;
  Uigtk2::add_observer(b, [&](const int& x) { order.push_back("b=" + std::to_string(x)); });
  // The init-capture gives the lambda its own copy of the setter; before C++20 a structured
  // binding cannot be captured by name.
  Uigtk2::add_observer(a, [&, setB = setB](const int& x) {
    setB(x * 10);
    order.push_back("a=" + std::to_string(x));
  });
  setA(1);
  // setB(10) runs the observer of b to its end before it returns, so "b=10" is recorded ahead of
  // "a=1".
  EXPECT_EQ(order, (std::vector<std::string>{"b=10", "a=1"}));
}

TEST(ReactiveTest, EventsNotifyEveryOccurrenceAndHoldFiltersRepeats) {
  auto [e, trigger] = Uigtk2::make_event<int>();
  std::vector<int> raw;
  e | [&](const int& x) { raw.push_back(x); };
  auto doubled = e >> [](int x) { return 2 * x; };
  std::vector<int> twice;
  Uigtk2::iter_ev([&](const int& x) { twice.push_back(x); }, doubled);
  // Turns the event into a value that starts at 0. The triggers 4, 4, 5 change it twice, since the
  // repeated 4 equals what is held.
  auto held = Uigtk2::hold(0, e);
  int heldChanges = 0;
  Uigtk2::add_observer(held, [&](const int&) { heldChanges++; });

  trigger(4);
  trigger(4);
  trigger(5);
  EXPECT_EQ(raw, (std::vector<int>{4, 4, 5}));
  EXPECT_EQ(twice, (std::vector<int>{8, 8, 10}));
  EXPECT_EQ(state(held), 5);
  EXPECT_EQ(heldChanges, 2);
}

TEST(ReactiveTest, AdjustedWidthOfAWrappingLabel) {
  // The width requested is 12 less than the width allocated, but at least 10: 22 gives 10, 23
  // gives 11 and 300 gives 288.
  const std::pair<int, int> cases[] = {{8, 10}, {22, 10}, {23, 11}, {300, 288}};
  for (auto [allocated, requested] : cases) EXPECT_EQ(Uigtk2::adjustedWidth(allocated), requested) << allocated;
}

// ---------------------------------------------------------------- widgets

TEST(ReactiveGuiTest, EntryNotifiesOnTextChangesOnly) {
  // Comes before the first GTK call, as widgets need a display.
  ZINTRA_NEED_DISPLAY();
  GtkWidget* e = gtk_entry_new();
  g_object_ref_sink(e);
  gtk_entry_set_text(GTK_ENTRY(e), "ab");
  auto text = Uigtk2::entry(GTK_ENTRY(e));
  EXPECT_EQ(state(text), "ab");
  std::vector<std::string> seen;
  Uigtk2::add_observer(text, [&](const std::string& s) { seen.push_back(s); });
  gtk_entry_set_text(GTK_ENTRY(e), "abc");
  gtk_entry_set_text(GTK_ENTRY(e), "ab");
  // The signal alone is not enough: the text is still "ab", so the value does not change and no
  // observer is called.
  g_signal_emit_by_name(e, "changed");  // nothing changed
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "ab"}));
  gtk_widget_destroy(e);
  g_object_unref(e);
}

TEST(ReactiveGuiTest, ButtonsAndCombosAndDrivers) {
  ZINTRA_NEED_DISPLAY();
  GtkWidget* check = g_object_ref_sink(gtk_check_button_new_with_label("x"));
  auto on = Uigtk2::toggle_button(GTK_TOGGLE_BUTTON(check));
  GtkWidget* combo = g_object_ref_sink(gtk_combo_box_new_text());
  gtk_combo_box_append_text(GTK_COMBO_BOX(combo), "one");
  gtk_combo_box_append_text(GTK_COMBO_BOX(combo), "two");
  auto index = Uigtk2::text_combo(GTK_COMBO_BOX(combo));
  EXPECT_FALSE(state(on));
  // GTK reports -1 while no item of the combo box is active.
  EXPECT_EQ(state(index), -1);

  GtkWidget* target = g_object_ref_sink(gtk_label_new(""));
  // The bindings apply the current state at once, which is why the label is already insensitive,
  // hidden and showing "-1" before any input changes.
  Uigtk2::set_sensitive(target, on);
  Uigtk2::show(target, on);
  Uigtk2::label_markup(GTK_LABEL(target), index >> [](int i) { return "<b>" + std::to_string(i) + "</b>"; });
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(target));
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(target));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(target)), "-1");

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), TRUE);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 1);
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(target));
  EXPECT_TRUE(GTK_WIDGET_VISIBLE(target));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(target)), "1");

  auto [name, setName] = Uigtk2::make(std::string("_Go"));
  Uigtk2::label_underlined(GTK_LABEL(target), name);
  // The underscore marks the mnemonic and is not part of the text shown.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(target)), "Go");
  for (GtkWidget* w : {check, combo, target}) {
    gtk_widget_destroy(w);
    g_object_unref(w);
  }
}

TEST(ReactiveGuiTest, TreeViewSelectionFollowsTheRowsChosen) {
  ZINTRA_NEED_DISPLAY();
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  for (const char* s : {"a", "b", "c"}) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, s, -1);
  }
  GtkWidget* view = g_object_ref_sink(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store)));
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(view));
  gtk_tree_selection_set_mode(sel, GTK_SELECTION_MULTIPLE);
  auto rows = Uigtk2::tree_view_selection(GTK_TREE_VIEW(view));
  int changes = 0;
  Uigtk2::add_observer(rows, [&](const std::vector<Uigtk2::RowRef>&) { changes++; });
  EXPECT_TRUE(state(rows).empty());

  auto paths = [&] {
    std::vector<std::string> out;
    for (const auto& r : state(rows)) {
      // Each call hands over a path that the caller must free.
      GtkTreePath* p = r.path();
      gchar* s = gtk_tree_path_to_string(p);
      out.push_back(s);
      g_free(s);
      gtk_tree_path_free(p);
    }
    return out;
  };
  GtkTreePath* p2 = gtk_tree_path_new_from_string("2");
  gtk_tree_selection_select_path(sel, p2);
  EXPECT_EQ(paths(), std::vector<std::string>{"2"});
  EXPECT_EQ(changes, 1);
  // The same selection again notifies nobody.
  g_signal_emit_by_name(sel, "changed");
  EXPECT_EQ(changes, 1);
  // A reference follows its row when rows above it go.
  GtkTreeIter first;
  gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &first);
  // With "a" gone, the selected row "c" moves from path 2 to path 1, and the stored reference must
  // give the new path.
  gtk_list_store_remove(store, &first);
  EXPECT_EQ(paths(), std::vector<std::string>{"1"});
  gtk_tree_path_free(p2);
  gtk_widget_destroy(view);
  g_object_unref(view);
  // The view holds its own reference to the store, so this one is still ours to release.
  g_object_unref(store);
}

TEST(ReactiveGuiTest, AdjustSizeOnlyAtTheFirstAllocation) {
  ZINTRA_NEED_DISPLAY();
  struct Case {
    int first;
    int later;
    int requested;
  };
  // The later widths would give other results, 288 for 300 and 38 for 50, so a second adjustment
  // could not go unnoticed.
  for (const Case& c : {Case{8, 300, 10}, Case{300, 50, 288}}) {
    GtkWidget* l = g_object_ref_sink(gtk_label_new("a label that wraps"));
    // The height request of 17 is set beforehand to show that adjustSize changes only the width.
    gtk_widget_set_size_request(l, -1, 17);
    Uigtk2::adjustSize(l);
    GtkAllocation a{0, 0, c.first, 20};
    gtk_widget_size_allocate(l, &a);
    GtkAllocation b{0, 0, c.later, 20};
    gtk_widget_size_allocate(l, &b);
    gint w = 0, h = 0;
    gtk_widget_get_size_request(l, &w, &h);
    EXPECT_EQ(w, c.requested) << c.first;
    EXPECT_EQ(h, 17);
    gtk_widget_destroy(l);
    g_object_unref(l);
  }
}

}  // namespace
