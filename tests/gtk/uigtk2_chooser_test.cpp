// The profiles of the state directory, their shortcut digits, and the
// chooser worked on screen, up to a profile made, edited, chosen, used by
// zintra-text and deleted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs/os.hpp"
#include "gtk/profiles_fixture.hpp"
#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"
#include "support/program_run.hpp"

namespace {

using Uigtk2::profileInfo;

// Checks the scan of profile files and the chooser built on it, from single choices up to a whole
// life cycle. The scan tests write files, call scanProfiles and read the shared results from
// profileList and profileKeymap, which keep their contents until the next scan. The on-screen
// tests queue handlers on a Script before calling getProfile, which blocks until a choice or a
// cancel. Handlers run in the order queued, one per dialog met, so a title that comes back several
// times has several handlers, and done() tells how many were reached.
std::vector<std::string> listed() {
  std::vector<std::string> names;
  for (const auto& [n, info] : Uigtk2::profileList()) names.push_back(n);
  return names;
}

// Gives the message of the fatal error that stopped the scan. An exception of another type passes
// through and fails the test.
std::string scanError() {
  try {
    Uigtk2::scanProfiles();
  } catch (const Util::Fatal& e) {
    return e.what();
  }
  return "";
}

// The scan sorts by name, keeps the roots in file order and takes the first of two labels, so b is
// Bee and not second.
TEST(ChooserTest, TheScanListsProfilesWithTheirRootsLabelsAndKeys) {
  TestSupport::ProfileDir p;
  // The key may be written in hexadecimal: 0x3 binds digit 3, the one slot expected to be filled
  // below.
  p.dir().writeFile("b.prf", "root = /x\nlabel = Bee\nlabel = second\nroot = ssh://h/y\nkey = 0x3\n");
  p.dir().writeFile("a.prf", "root = /only\n");
  // Names that begin with .# or .zintra. are skipped despite their suffix, so their contents
  // cannot stop the scan or appear in the list.
  p.dir().writeFile(".#a.prf", "garbled");
  p.dir().writeFile(".zintra.x.prf", "garbled");
  p.dir().writeFile("a", "not a profile");  // beside a.prf: not read
  p.dir().writeFile("notes.txt", "x");
  Uigtk2::scanProfiles();
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));
  const profileInfo b{{"/x", "ssh://h/y"}, "Bee"};
  // A profile without a label has no value at all, which is different from an empty one.
  EXPECT_EQ(Uigtk2::profileList()[0].second, (profileInfo{{"/only"}, std::nullopt}));
  EXPECT_EQ(Uigtk2::profileList()[1].second, b);
  for (int d = 0; d < 10; d++)
    if (d == 3) {
      ASSERT_TRUE(Uigtk2::profileKeymap()[d]);
      EXPECT_EQ(*Uigtk2::profileKeymap()[d], std::make_pair(std::string("b"), b));
    } else {
      EXPECT_FALSE(Uigtk2::profileKeymap()[d]) << d;
    }
  // A rescan starts from scratch.
  ::unlink(p.dir().sub("b.prf").c_str());
  // The file of b is gone, so its entry and its digit must both go; leftovers of the earlier scan
  // would show here.
  Uigtk2::scanProfiles();
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});
  EXPECT_FALSE(Uigtk2::profileKeymap()[3]);
}

TEST(ChooserTest, BadOrSharedKeysStopTheScan) {
  TestSupport::ProfileDir p;
  // Each turn overwrites the same file. The message repeats the value as written, so 10 is
  // reported as 10 and not as a parsed number.
  for (const char* key : {"10", "x", "-1", ""}) {
    p.dir().writeFile("a.prf", std::string("key = ") + key + "\n");
    EXPECT_EQ(scanError(), "Error scanning profile " + Os::fileInZintraDir("a.prf") +
                               ":\nValue of 'key' preference must be a single digit (0-9), not " + key);
  }
  p.dir().writeFile("a.prf", "key = 1\n");
  // 01 reads as 1, the digit a already has. Files are scanned by name, so b is the one blamed, and
  // the message quotes its key as written.
  p.dir().writeFile("b.prf", "key = 01\n");
  EXPECT_EQ(scanError(), "Error scanning profile " + Os::fileInZintraDir("b.prf") +
                             ":\nshortcut key 01 is already bound to profile a");
}

// ---------------------------------------------------------------- on screen

class ChooserGuiTest : public TestSupport::ProfileGuiTest {};

// Both the number of roots and the selected row decide what is usable: Open needs a selection, and
// the summary needs a profile with exactly two roots.
TEST_F(ChooserGuiTest, TheListTheSummaryAndTheChoice) {
  using namespace TestSupport;
  p.dir().writeFile("work.prf", "label = At work\nroot = /w1\nroot = /w2\n");
  p.dir().writeFile("one.prf", "root = /o\n");
  p.dir().writeFile("three.prf", "root = /1\nroot = /2\nroot = /3\n");
  std::vector<std::string> names, labels, summary;
  std::vector<std::string> buttons;
  // Each flag starts as the opposite of what is expected, so a handler that never ran makes the
  // test fail.
  bool openAtStart = true, summaryOnForOne = true, summaryOnForThree = true, summaryOnForTwo = false;
  Script s("chooser");
  s.on("Profile Selection", [&](GtkWidget* d) {
    GtkTreeView* v = listOf(d);
    names = columnOf(gtk_tree_view_get_model(v), 0);
    labels = columnOf(gtk_tree_view_get_model(v), 1);
    buttons = viewOf(d).buttons;
    openAtStart = sensitive(buttonOf(d, "gtk-open"));
    GtkWidget* table = widgetsOf(d, GTK_TYPE_TABLE).at(0);
    // Reads the texts of the summary table, headings as well as values.
    auto values = [&] {
      auto ls = widgetsOf(table, GTK_TYPE_LABEL);
      std::vector<std::string> out;
      for (GtkWidget* l : ls) out.push_back(gtk_label_get_text(GTK_LABEL(l)));
      return out;
    };
    // Rows follow the sorted names: 0 is one, 1 is three and 2 is work, with one, three and two
    // roots.
    selectRow(v, 0);  // one
    summaryOnForOne = sensitive(table);
    selectRow(v, 1);  // three
    summaryOnForThree = sensitive(table);
    selectRow(v, 2);  // work
    summaryOnForTwo = sensitive(table);
    summary = values();
    // A double click on the row chooses it.
    GtkTreePath* path = gtk_tree_path_new_from_indices(2, -1);
    // Emits the signal that a double click would, which ends the chooser with this row. The path
    // stays the caller's and is freed after the call.
    gtk_tree_view_row_activated(v, path, gtk_tree_view_get_column(v, 0));
    gtk_tree_path_free(path);
  });
  // The argument decides whether the button for leaving is Quit or Cancel; true gives gtk-quit.
  EXPECT_EQ(Uigtk2::getProfile(true), std::optional<std::string>("work"));
  EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "work"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"", "", "At work"}));
  EXPECT_FALSE(openAtStart);
  EXPECT_FALSE(summaryOnForOne);
  EXPECT_FALSE(summaryOnForThree);
  EXPECT_TRUE(summaryOnForTwo);
  // Table children come newest first.
  std::sort(summary.begin(), summary.end());
  EXPECT_EQ(summary, (std::vector<std::string>{"/w1", "/w2", "First root:", "Second root:"}));
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "gtk-quit"), buttons.end());
}

TEST_F(ChooserGuiTest, CancellingChoosesNothing) {
  using namespace TestSupport;
  p.dir().writeFile("one.prf", "root = /o\n");
  for (bool quit : {true, false}) {
    std::vector<std::string> buttons;
    Script s;
    s.on("Profile Selection", [&](GtkWidget* d) {
      buttons = viewOf(d).buttons;
      // With a row selected there is something that could be returned, so an empty result proves
      // that leaving discards the selection.
      selectRow(listOf(d), 0);
      gtk_button_clicked(GTK_BUTTON(buttonOf(d, quit ? "gtk-quit" : "gtk-cancel")));
    });
    EXPECT_EQ(Uigtk2::getProfile(quit), std::nullopt);
    EXPECT_EQ(s.done(), 1);
    // The two buttons exclude each other: the chooser shows just the one that fits the argument.
    EXPECT_EQ(std::find(buttons.begin(), buttons.end(), quit ? "gtk-cancel" : "gtk-quit"), buttons.end());
  }
}

// Two deletions in one chooser session: a succeeds, then b fails because its file has vanished.
// Each question or error closes before the chooser is met again.
TEST_F(ChooserGuiTest, DeletionRemovesTheListedFileOnlyAndAFailureIsShown) {
  using namespace TestSupport;
  p.dir().writeFile("a.prf", "root = /a\n");
  p.dir().writeFile("a", "not a profile");
  p.dir().writeFile("b.prf", "root = /b\n");
  std::vector<std::string> afterDelete;
  bool openAfterDelete = true;
  std::string question, failure;
  Script s("chooser-delete");
  s.on("Profile Selection",
       [&](GtkWidget* d) {
         selectRow(listOf(d), 0);
         // Deleting opens the question, and the next handler has to answer it. A direct
         // gtk_button_clicked would run the button's handler inside this one.
         clickLater(buttonOf(d, "gtk-delete"));
       })
      .on("Profile Deletion",
          [&](GtkWidget* d) {
            // The question is the last label and holds the title, an empty line and the message in
            // a single text.
            question = viewOf(d).labels.back();
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
          })
      .on("Profile Selection",
          [&](GtkWidget* d) {
            afterDelete = columnOf(gtk_tree_view_get_model(listOf(d)), 0);
            // Deleting the selected profile leaves no selection, so Open must be off although b is
            // still listed.
            openAfterDelete = sensitive(buttonOf(d, "gtk-open"));
            // b goes behind the chooser's back: its deletion fails.
            ::unlink(p.dir().sub("b.prf").c_str());
            selectRow(listOf(d), 0);
            clickLater(buttonOf(d, "gtk-delete"));
          })
      .on("Profile Deletion", [&](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES); })
      .on("Could not delete profile",
          [&](GtkWidget* d) {
            // The texts of all labels are joined, so the search below does not depend on which one
            // carries the cause.
            for (GtkWidget* l : widgetsOf(d, GTK_TYPE_LABEL)) failure += gtk_label_get_text(GTK_LABEL(l));
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
          })
      .on("Profile Selection", [&](GtkWidget* d) {
        // A failed deletion leaves the list as it was, with b still in it.
        EXPECT_EQ(columnOf(gtk_tree_view_get_model(listOf(d)), 0), std::vector<std::string>{"b"});
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      });
  EXPECT_EQ(Uigtk2::getProfile(false), std::nullopt);
  // Three meetings with the chooser, two questions and one error make six.
  EXPECT_EQ(s.done(), 6);
  EXPECT_EQ(question, "Profile Deletion\n\nDo you really want to delete profile a?");
  EXPECT_EQ(afterDelete, std::vector<std::string>{"b"});
  EXPECT_FALSE(openAfterDelete);
  EXPECT_EQ(p.dir().readFile("a.prf"), "");
  // The file named a, without the suffix, must survive the deletion of profile a, which is stored
  // in a.prf.
  EXPECT_EQ(p.dir().readFile("a"), "not a profile");
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
}

// The whole road: made with the assistant, edited, chosen, synchronized by
// zintra-text, deleted.
TEST_F(ChooserGuiTest, AProfileMadeEditedChosenUsedAndDeleted) {
  using namespace TestSupport;
  const std::string one = p.dir().sub("one"), two = p.dir().sub("two");
  ::mkdir(one.c_str(), 0700);
  ::mkdir(two.c_str(), 0700);
  p.dir().writeFile("one/file", "contents");
  // Gives up after 300 turns without telling so; a page that stayed incomplete shows up in the
  // checks on the result.
  auto waitFor = [](const std::function<bool()>& f) {
    for (int i = 0; i < 300 && !f(); i++) {
      settle();
      g_usleep(10000);
    }
  };
  std::vector<std::string> afterCreate;
  {
    Script s("profile-road");
    s.on("Profile Selection", [&](GtkWidget* d) { clickLater(buttonOf(d, "gtk-add")); })
        .on("Profile Creation",
            [&](GtkWidget* a) {
              GtkAssistant* as = GTK_ASSISTANT(a);
              GtkWidget* p2 = gtk_assistant_get_nth_page(as, 1);
              gtk_entry_set_text(GTK_ENTRY(inputOf(p2, "Profile _name:")), "mine");
              GtkWidget* p4 = gtk_assistant_get_nth_page(as, 3);
              gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(inputOf(p4, "_First directory:")), one.c_str());
              gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(inputOf(p4, "Se_cond directory:")), two.c_str());
              // Both choosers load in the background, and the page becomes complete only when two
              // different folders are in place.
              waitFor([&] { return gtk_assistant_get_page_complete(as, p4); });
              gtk_assistant_set_current_page(as, 5);
              settle();
              gtk_button_clicked(GTK_BUTTON(buttonOf(a, "gtk-apply")));
            })
        .on("Profile Selection",
            [&](GtkWidget* d) {
              afterCreate = columnOf(gtk_tree_view_get_model(listOf(d)), 0);
              // The new profile is the one selected.
              EXPECT_EQ(selectedRows(listOf(d)), std::vector<int>{0});
              clickLater(buttonOf(d, "gtk-edit"));
            })
        .on("mine - Profile Editor", [&](GtkWidget* e) { clickLater(buttonOf(e, "gtk-add")); })
        .on("Add a Preference",
            [&](GtkWidget* d) {
              // In a lambda a failed ASSERT leaves just the lambda, not the test; the dialogs that
              // follow are then missing from the count.
              ASSERT_TRUE(selectRowOf(listOf(d), 0, "batch"));
              clickLater(buttonOf(d, "gtk-add"));
            })
        .on("Edit the Preference",
            [&](GtkWidget* d) {
              // Sets the preference to true in the value dialog, which becomes the line batch =
              // true in the file.
              gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(buttonOf(d, "_True")), TRUE);
              gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-ok")));
            })
        .on("mine - Profile Editor", [&](GtkWidget* e) { gtk_button_clicked(GTK_BUTTON(buttonOf(e, "gtk-ok"))); })
        .on("Profile Selection", [&](GtkWidget* d) { gtk_button_clicked(GTK_BUTTON(buttonOf(d, "gtk-open"))); });
    EXPECT_EQ(Uigtk2::getProfile(true), std::optional<std::string>("mine"));
    // Four meetings are with the chooser or the assistant and four with the editor and its
    // dialogs, so eight in all.
    EXPECT_EQ(s.done(), 8);
  }
  EXPECT_EQ(afterCreate, std::vector<std::string>{"mine"});
  // The edit adds its line at the end and leaves the assistant's header and roots untouched.
  EXPECT_EQ(p.dir().readFile("mine.prf"),
            "# Zintra preferences\nroot = " + one + "\nroot = " + two + "\nbatch = true\n");

  // zintra-text reads the profile as written: batch mode, and the roots.
  ::mkdir(p.dir().sub("home").c_str(), 0700);
  // ZINTRA points to the directory the profile was saved in, and HOME to an empty one, so the run
  // does not depend on the real home directory.
  auto run = runProgram(programPath("zintra-text"), {"mine"}, {{"HOME", p.dir().sub("home")}, {"ZINTRA", p.dir().path()}},
                        60);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The file existed only under the first root, so finding it under the second proves that the
  // roots were read and the change carried over without a question.
  EXPECT_EQ(p.dir().readFile("two/file"), "contents");

  {
    Script s;
    s.on("Profile Selection",
         [&](GtkWidget* d) {
           selectRow(listOf(d), 0);
           clickLater(buttonOf(d, "gtk-delete"));
         })
        .on("Profile Deletion", [&](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_YES); })
        .on("Profile Selection", [&](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(Uigtk2::getProfile(false), std::nullopt);
    EXPECT_EQ(s.done(), 3);
  }
  struct stat st {};
  // Asks the system directly, since reading the file could not tell a missing profile from an
  // empty one.
  EXPECT_NE(::stat(p.dir().sub("mine.prf").c_str(), &st), 0);
}

}  // namespace
