// The editor of one preference's values.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"

namespace {

using Prefs::PrefKind;
using TestSupport::Answer;
using TestSupport::Responder;
using Values = std::vector<std::string>;

// Covers the dialog that edits the values of one preference, and the small functions that choose
// its name, start values and form for each kind. Uigtk2::editPreference returns the new values, or
// nothing when the dialog is cancelled or closed. The call only comes back once the dialog is
// answered, so each test first sets up a Responder. Its callback works the widgets while the
// dialog is open, and the checks on what it recorded follow after the call. Kinds that hold a
// single value start with one string, the list kinds with none.
TEST(PrefEditTest, KindNamesAndStartValues) {
  struct Case {
    PrefKind kind;
    const char* name;
    Values start;
    bool list;
  };
  const Case cases[] = {
      {PrefKind::BOOL, "boolean", {"true"}, false},       {PrefKind::BOOLDEF, "boolean", {"true"}, false},
      {PrefKind::INT, "integer", {"0"}, false},           {PrefKind::STRING, "text", {""}, false},
      {PrefKind::STRING_LIST, "text list", {}, true},     {PrefKind::CUSTOM, "custom", {}, true},
      {PrefKind::UNKNOWN, "unknown", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Uigtk2::nameOfType(c.kind), c.name);
    EXPECT_EQ(Uigtk2::defaultValue(c.kind), c.start) << c.name;
    EXPECT_EQ(Uigtk2::isListKind(c.kind), c.list) << c.name;
  }
  EXPECT_TRUE(Uigtk2::initiallyTrue({"yes"}));
  // A "false" that follows does not override the leading "true".
  EXPECT_TRUE(Uigtk2::initiallyTrue({"true", "false"}));
  EXPECT_FALSE(Uigtk2::initiallyTrue({"default"}));
  // The comparison is case-sensitive, so "True" does not count as true.
  EXPECT_FALSE(Uigtk2::initiallyTrue({"True"}));
}

class PrefEditGuiTest : public testing::Test {
 protected:
  void SetUp() override { ZINTRA_NEED_DISPLAY(); }
};

TEST_F(PrefEditGuiTest, SingleValuesComeBackAsTheInputShowsThem) {
  struct Case {
    const char* name;
    PrefKind kind;
    Values values;
    Answer answer;
    std::optional<Values> result;
    const char* typeShown;
  };
  // A boolean is returned in normal form: "yes" comes back as "true", and "default" as "false"
  // because the two-way input has no third state. An integer is not validated, so "12x" is
  // returned as typed. Closing the dialog gives nullopt even though the entry held a value.
  const Case cases[] = {
      {"batch", PrefKind::BOOL, {"yes"}, Answer::Click, Values{"true"}, "boolean"},
      {"fastcheck", PrefKind::BOOLDEF, {"default"}, Answer::Click, Values{"false"}, "boolean"},
      {"height", PrefKind::INT, {"12x"}, Answer::Return, Values{"12x"}, "integer"},
      {"label", PrefKind::STRING, {"mine"}, Answer::Close, std::nullopt, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before editPreference is called, as nothing else would answer the modal dialog.
    Responder r(c.answer, "gtk-ok");
    auto got = Uigtk2::editPreference(nullptr, c.name, c.kind, c.values);
    EXPECT_EQ(got, c.result);
    // Stops here if no dialog was answered, because the checks below read what the responder saw.
    ASSERT_EQ(r.answered(), 1);
    EXPECT_EQ(r.seen().title, "Edit the Preference");
    EXPECT_TRUE(r.seen().modal);
    const auto& l = r.seen().labels;
    for (const std::string& want : {std::string("Preference:"), std::string(c.name), std::string(c.typeShown)})
      EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want;
  }
}

TEST_F(PrefEditGuiTest, AnEntryKeepsAPastedTextOnOneLine) {
  std::string shown;
  Responder r(Answer::Click, "gtk-ok", "", [&](const TestSupport::DialogView&) {
    GtkWidget* d = TestSupport::dialogTitled("Edit the Preference");
    auto entries = TestSupport::widgetsOf(d, GTK_TYPE_ENTRY);
    ASSERT_EQ(entries.size(), 1u);
    // If the break survived, the second half would form a line of its own in a profile and set
    // root.
    gtk_entry_set_text(GTK_ENTRY(entries[0]), "a\nroot = /etc");
    // Read back while the dialog is open, to show that the entry itself drops the break and not
    // just the returned value.
    shown = gtk_entry_get_text(GTK_ENTRY(entries[0]));
  });
  auto got = Uigtk2::editPreference(nullptr, "label", PrefKind::STRING, {""});
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).find('\n'), std::string::npos);
}

// Works the list editor through its buttons and reports what it saw.
TEST_F(PrefEditGuiTest, TheListEditorAddsRemovesEditsAndMovesRows) {
  // The callback collects failures as text, and one comparison with an empty list after the dialog
  // reports them all.
  std::vector<std::string> problems;
  Responder r(Answer::Click, "gtk-ok", "", [&](const TestSupport::DialogView&) {
    using namespace TestSupport;
    GtkWidget* d = dialogTitled("Edit the Preference");
    GtkTreeView* view = listOf(d);
    GtkWidget* item = widgetsOf(d, GTK_TYPE_ENTRY).at(0);
    GtkWidget* remove = buttonOf(d, "gtk-remove");
    GtkWidget* edit = buttonOf(d, "gtk-edit");
    GtkWidget* up = buttonOf(d, "gtk-go-up");
    GtkWidget* down = buttonOf(d, "gtk-go-down");
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) problems.push_back(what);
    };
    auto rows = [&] { return columnOf(gtk_tree_view_get_model(view), 0); };
    check(rows().empty(), "starts empty");
    check(!sensitive(remove) && !sensitive(edit) && !sensitive(up) && !sensitive(down), "all off when empty");
    for (const char* v : {"x", "y", "z"}) {
      gtk_entry_set_text(GTK_ENTRY(item), v);
      gtk_widget_activate(item);  // Enter
    }
    check(rows() == Values{"x", "y", "z"}, "three rows added");
    check(selectedRows(view) == std::vector<int>{2}, "the added row is selected");
    selectRow(view, 0);
    check(std::string(gtk_entry_get_text(GTK_ENTRY(item))) == "x", "selection fills the edited item");
    check(!sensitive(up) && sensitive(down), "first row: down only");
    check(!sensitive(edit), "edit needs a changed item");
    gtk_button_clicked(GTK_BUTTON(down));
    check(rows() == Values{"y", "x", "z"}, "moved down");
    // The selection moved along with "x" from row 0 to row 1; had it stayed on row 0, the up
    // button would be off.
    check(sensitive(up) && sensitive(down), "middle row: both");
    selectRow(view, 2);
    gtk_button_clicked(GTK_BUTTON(remove));
    check(rows() == Values{"y", "x"}, "last removed");
    // Row 2 is gone, so the selection falls back to row 1, which holds "x". That is the row the
    // edit below turns into "w".
    check(selectedRows(view) == std::vector<int>{1}, "removing the last selects the one before");
    gtk_entry_set_text(GTK_ENTRY(item), "w");
    check(sensitive(edit), "edit on once the item differs");
    gtk_button_clicked(GTK_BUTTON(edit));
    check(rows() == Values{"y", "w"}, "edited");
    // After the edit the row and the item both read "w", so there is again no difference to apply.
    check(!sensitive(edit), "edit off again");
  });
  auto got = Uigtk2::editPreference(nullptr, "ignore", PrefKind::STRING_LIST, {});
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(got, (Values{"y", "w"}));
}

TEST_F(PrefEditGuiTest, RemovingTheOnlyRowLeavesNothingSelectedAndCancelReturnsNothing) {
  // Starts with a dummy index, so that an empty result proves the callback ran and found no
  // selection.
  std::vector<int> selected{-1};
  std::vector<std::string> left;
  Responder r(Answer::Click, "gtk-cancel", "", [&](const TestSupport::DialogView&) {
    using namespace TestSupport;
    GtkWidget* d = dialogTitled("Edit the Preference");
    GtkTreeView* view = listOf(d);
    selectRow(view, 0);
    gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-remove")));
    selected = selectedRows(view);
    left = columnOf(gtk_tree_view_get_model(view), 0);
  });
  // Nullopt differs from an empty list: the row removed in the dialog is discarded, and the caller
  // is not told to clear the preference.
  EXPECT_EQ(Uigtk2::editPreference(nullptr, "ignore", PrefKind::STRING_LIST, {"only"}), std::nullopt);
  EXPECT_TRUE(selected.empty());
  EXPECT_TRUE(left.empty());
}

}  // namespace
