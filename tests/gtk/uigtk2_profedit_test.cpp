// The profile editor: the rows it reads from a profile, what it writes back,
// and the editor worked on screen.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gtk/profiles_fixture.hpp"
#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"
#include "zbase/errors.hpp"

namespace {

using Prefs::PrefKind;
using Uigtk2::PrefRow;
using Values = std::vector<std::string>;

// Tests the path from a profile's text to editor rows and back to the file. Prefs::readAFile reads
// the lines, Uigtk2::profileRows merges them into one row per preference, and saveProfileRows
// writes the rows out again. The later tests run the whole editor through editProfile, with a
// Script that answers the dialogs in the order they are expected. This sample repeats both a list
// preference and a boolean, so it shows the two ways of merging: root keeps "a" and "b", while the
// last batch line wins and gives "false".
const char examplePrefs[] = "# my profile\nroot = a\nroot = b\nbatch = true\nbatch = false\n";

TEST(ProfEditTest, RowsOfAProfile) {
  TestSupport::ProfileDir p;
  struct Case {
    const char* text;
    std::vector<PrefRow> rows;
  };
  // Rows do not follow the order of the file: root comes first in the sample text, yet batch is
  // the first row. An unknown preference is kept with all its values.
  const Case cases[] = {
      {examplePrefs,
       {{"batch", PrefKind::BOOL, {"false"}}, {"root", Prefs::typ("root"), {"a", "b"}}}},
      // An alias is shown and kept under its canonical name.
      {"numericIds = true\n", {{"numericids", PrefKind::BOOL, {"true"}}}},
      // A three-valued preference left to its default has no row.
      {"ignorecase = true\nignorecase = default\n", {}},
      {"ignorecase = auto\n", {}},
      {"ignorecase = default\nignorecase = false\n", {{"ignorecase", PrefKind::BOOLDEF, {"false"}}}},
      {"nosuchpref = 1\nnosuchpref = 2\n", {{"nosuchpref", PrefKind::UNKNOWN, {"1", "2"}}}},
      // The included profile's lines come in place of the include.
      {"include other\nbatch = true\n", {{"batch", PrefKind::BOOL, {"true"}}, {"label", PrefKind::STRING, {"x"}}}},
  };
  // Written before the loop because the last case includes it. Its batch = false comes ahead of
  // the including file's batch = true, so the latter wins.
  p.dir().writeFile("other.prf", "label = x\nbatch = false\n");
  for (const Case& c : cases) {
    p.dir().writeFile("t.prf", c.text);
    EXPECT_EQ(Uigtk2::profileRows(Prefs::readAFile("t")), c.rows) << c.text;
  }
  EXPECT_EQ(Uigtk2::formatValue({"a", "b"}), "a, b");
  // The byte 0xFF cannot occur in UTF-8. It is shown as the character U+00FF, whose UTF-8 form is
  // C3 BF, since GTK accepts only UTF-8 text.
  EXPECT_EQ(Uigtk2::formatValue({"\xff"}), "\xC3\xBF");
}

TEST(ProfEditTest, TheEditedExampleIsWrittenAsFourLines) {
  TestSupport::ProfileDir p;
  p.dir().writeFile("ex.prf", examplePrefs);
  auto rows = Uigtk2::profileRows(Prefs::readAFile("ex"));
  // Row 0 is batch, whose value read from the sample is "false".
  rows.at(0).values = {"true"};
  Uigtk2::saveProfileRows("ex", rows);
  // The file is rebuilt from the rows: the old comment gives way to the standard header, and the
  // two batch lines become one.
  EXPECT_EQ(p.dir().readFile("ex.prf"), "# Zintra preferences\nbatch = true\nroot = a\nroot = b\n");
  // Read back as written.
  EXPECT_EQ(Uigtk2::profileRows(Prefs::readAFile("ex")), rows);
}

TEST(ProfEditTest, AValueWithALineBreakOrAFailedWriteLeavesTheProfileAlone) {
  TestSupport::ProfileDir p;
  p.dir().writeFile("ex.prf", examplePrefs);
  // Written out as it stands, this label would add a second line that sets root.
  std::vector<PrefRow> rows = {{"label", PrefKind::STRING, {"x\nroot = /etc"}}};
  EXPECT_THROW(Uigtk2::saveProfileRows("ex", rows), Util::Transient);
  EXPECT_EQ(p.dir().readFile("ex.prf"), examplePrefs);
  // Makes the write fail as on a full disk, after the rows themselves have been accepted. The old
  // contents must survive that too.
  Profilefile::writeHookForTests() = [](const std::string& t) { throw OsError(ENOSPC, "write", t); };
  EXPECT_THROW(Uigtk2::saveProfileRows("ex", {{"batch", PrefKind::BOOL, {"true"}}}), OsError);
  EXPECT_EQ(p.dir().readFile("ex.prf"), examplePrefs);
}

TEST(ProfEditTest, TheShortListOfPreferencesToAdd) {
  const auto all = Uigtk2::addablePreferences(true);
  const auto brief = Uigtk2::addablePreferences(false);
  EXPECT_EQ(all, Prefs::list());
  auto has = [](const Values& v, const std::string& n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  for (const char* n : {"label", "key", "batch", "root"}) EXPECT_TRUE(has(brief, n)) << n;
  for (const char* n : {"auto", "doc", "silent", "terse", "testserver", "version"}) EXPECT_FALSE(has(brief, n)) << n;
  for (const auto& n : brief) {
    EXPECT_TRUE(has(all, n));
    // These two may be on the short list without being marked basic; the others must be.
    if (n != "label" && n != "key") {
      EXPECT_TRUE(Prefs::documentation(n).basic) << n;
    }
  }
  EXPECT_LT(brief.size(), all.size());
}

// ---------------------------------------------------------------- on screen

class ProfEditGuiTest : public TestSupport::ProfileGuiTest {};

TEST_F(ProfEditGuiTest, OkWithoutChangesLeavesTheFileAndAnEditIsWritten) {
  using namespace TestSupport;
  p.dir().writeFile("ex.prf", examplePrefs);
  std::vector<std::string> names, values;
  // Starts as true, so the false expected below can only come from the callback.
  bool applyAtStart = true;
  {
    // The script must be in place before editProfile is called, since that call returns only when
    // the editor is closed. The inner scope ends this script before the next one is made.
    Script s;
    s.on("ex - Profile Editor", [&](GtkWidget* d) {
      names = columnOf(gtk_tree_view_get_model(listOf(d)), 0);
      values = columnOf(gtk_tree_view_get_model(listOf(d)), 2);
      applyAtStart = sensitive(buttonOf(d, "gtk-apply"));
      gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
    });
    Uigtk2::editProfile(nullptr, "ex");
    EXPECT_EQ(s.done(), 1);
  }
  EXPECT_EQ(names, (Values{"batch", "root"}));
  EXPECT_EQ(values, (Values{"false", "a, b"}));
  EXPECT_FALSE(applyAtStart);
  // The rewritten form would have lost the "# my profile" line, so equality shows that OK without
  // a change writes nothing.
  EXPECT_EQ(p.dir().readFile("ex.prf"), examplePrefs);

  bool applyAfterEdit = false;
  {
    Script s("profile-editor");
    s.on("ex - Profile Editor",
         [&](GtkWidget* d) {
           selectRow(listOf(d), 0);
           // This button opens another dialog, so the click is put off until the handler has
           // returned and the script can go on to its next step. Buttons that close a dialog are
           // clicked directly.
           clickLater(buttonOf(d, "gtk-edit"));
         })
        .on("Edit the Preference",
            [&](GtkWidget* d) {
              gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(buttonOf(d, "_True")), TRUE);
              gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
            })
        .on("ex - Profile Editor", [&](GtkWidget* d) {
          applyAfterEdit = sensitive(buttonOf(d, "gtk-apply"));
          gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
        });
    Uigtk2::editProfile(nullptr, "ex");
    // Three steps, because the editor counts again when it is back in front after the edit dialog.
    EXPECT_EQ(s.done(), 3);
  }
  EXPECT_TRUE(applyAfterEdit);
  EXPECT_EQ(p.dir().readFile("ex.prf"), "# Zintra preferences\nbatch = true\nroot = a\nroot = b\n");
}

TEST_F(ProfEditGuiTest, DeletedAndAddedAgainComesLastAndAFailedSaveSaysSo) {
  using namespace TestSupport;
  p.dir().writeFile("ex.prf", examplePrefs);
  bool applyAfterFailure = false;
  std::string failure;
  {
    Script s("profile-editor-add");
    s.on("ex - Profile Editor",
         [&](GtkWidget* d) {
           selectRow(listOf(d), 0);  // batch
           clickLater(buttonOf(d, "gtk-delete"));
         })
        .on("Do you really want to delete preference batch?",
            [&](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES); })
        .on("ex - Profile Editor", [&](GtkWidget* d) { clickLater(buttonOf(d, "gtk-add")); })
        .on("Add a Preference",
            [&](GtkWidget* d) {
              // A failed assertion leaves only this lambda, not the test; the checks after
              // editProfile still run.
              ASSERT_TRUE(selectRowOf(listOf(d), 0, "batch"));
              clickLater(buttonOf(d, "gtk-add"));
            })
        .on("Edit the Preference", [&](GtkWidget* d) { gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok"))); })
        .on("ex - Profile Editor",
            [&](GtkWidget* d) {
              // Installed just before Apply, so that this save is the one that fails.
              Profilefile::writeHookForTests() = [](const std::string& t) { throw OsError(ENOSPC, "write", t); };
              clickLater(buttonOf(d, "gtk-apply"));
            })
        .on("Could not save profile",
            [&](GtkWidget* d) {
              for (GtkWidget* l : widgetsOf(d, GTK_TYPE_LABEL)) failure += gtk_label_get_text(GTK_LABEL(l));
              gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
            })
        .on("ex - Profile Editor", [&](GtkWidget* d) {
          // A failed save must leave the changes pending, with Apply still on, so that the user
          // can try again.
          applyAfterFailure = sensitive(buttonOf(d, "gtk-apply"));
          // Removed before OK is pressed, as OK saves the pending changes and would fail in the
          // same way.
          Profilefile::writeHookForTests() = nullptr;
          gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
        });
    Uigtk2::editProfile(nullptr, "ex");
    EXPECT_EQ(s.done(), 8);
  }
  EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
  EXPECT_TRUE(applyAfterFailure);
  // The row added again is placed after root and written there; rows are not sorted anew when
  // saving.
  EXPECT_EQ(p.dir().readFile("ex.prf"), "# Zintra preferences\nroot = a\nroot = b\nbatch = true\n");
}

TEST_F(ProfEditGuiTest, EmptyingAValueAsksForDeletionAndAddingAnExistingOneEditsIt) {
  using namespace TestSupport;
  p.dir().writeFile("ex.prf", examplePrefs);
  std::vector<std::string> valuesOffered, rowsAfter;
  std::string question;
  bool applyAfter = true;
  Script s;
  s.on("ex - Profile Editor",
       [&](GtkWidget* d) {
         selectRow(listOf(d), 1);  // root
         clickLater(buttonOf(d, "gtk-edit"));
       })
      .on("Edit the Preference",
          [&](GtkWidget* d) {
            GtkTreeView* v = listOf(d);
            for (int i = 0; i < 2; i++) {
              // Row 0 both times: once "a" is removed, "b" moves up into its place.
              selectRow(v, 0);
              gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-remove")));
            }
            // Confirming an empty list does not store an empty preference; it leads to the
            // deletion question in the next step.
            gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
          })
      .on("Preference Deletion",
          [&](GtkWidget* d) {
            question = viewOf(d).labels.back();
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NO);  // gtk-cancel
          })
      .on("ex - Profile Editor", [&](GtkWidget* d) { clickLater(buttonOf(d, "gtk-add")); })
      .on("Add a Preference",
          [&](GtkWidget* d) {
            ASSERT_TRUE(selectRowOf(listOf(d), 0, "root"));
            clickLater(buttonOf(d, "gtk-add"));
          })
      .on("Edit the Preference",
          [&](GtkWidget* d) {
            // Choosing a preference that already has a row offers its present values, not the
            // empty start value of a list.
            valuesOffered = columnOf(gtk_tree_view_get_model(listOf(d)), 0);
            gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-cancel")));
          })
      .on("ex - Profile Editor", [&](GtkWidget* d) {
        rowsAfter = columnOf(gtk_tree_view_get_model(listOf(d)), 2);
        applyAfter = sensitive(buttonOf(d, "gtk-apply"));
        gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
      });
  Uigtk2::editProfile(nullptr, "ex");
  EXPECT_EQ(s.done(), 7);
  EXPECT_EQ(question, "Preference Deletion\n\nDo you really want to delete preference root?");
  EXPECT_EQ(valuesOffered, (Values{"a", "b"}));
  EXPECT_EQ(rowsAfter, (Values{"false", "a, b"}));
  // The refused deletion and the cancelled edit leave nothing to save, so Apply stays off and the
  // file keeps its original text.
  EXPECT_FALSE(applyAfter);
  EXPECT_EQ(p.dir().readFile("ex.prf"), examplePrefs);
}

}  // namespace
