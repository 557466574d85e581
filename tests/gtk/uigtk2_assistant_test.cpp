// The profile creation assistant: what it writes, when its pages are
// complete, and the assistant worked on screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtk/profiles_fixture.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"

namespace {

using Uigtk2::ConnectionKind;
using Uigtk2::NewProfile;

// Checks profile creation in two layers: first the plain functions that build a profile's text and
// decide whether a page's inputs suffice, then the real assistant on an X server. In the on-screen
// tests a Script is given its handlers before createProfile is called, because createProfile
// returns only when the assistant is finished; the handlers fill the pages from inside it. What
// they saw is kept in locals and compared afterwards, together with the returned name and the file
// on disk.
NewProfile profile(ConnectionKind k) {
  NewProfile p;
  p.name = "p";
  p.kind = k;
  p.firstDir = "/home/me/dir";
  return p;
}

// Each case fills in more fields than its kind uses, so the exact text also proves which ones are
// left out. The order of lines is part of what is compared: header, label, the two roots, then
// sshargs or fat.
TEST(AssistantTest, TheProfileWrittenForEachKind) {
  struct Case {
    const char* what;
    NewProfile p;
    const char* text;
  };
  NewProfile ssh = profile(ConnectionKind::SSH);
  ssh.host = "h";
  ssh.secondDir = "dir";
  ssh.port = "99";  // hidden for this kind: not written
  NewProfile sshUser = ssh;
  sshUser.user = "bob";
  sshUser.compression = false;
  sshUser.description = "My files";
  // Copied from ssh with compression still on, but no sshargs line is expected, since that option
  // belongs to ssh alone.
  NewProfile rsh = ssh;
  rsh.kind = ConnectionKind::RSH;
  NewProfile socket = profile(ConnectionKind::SOCKET);
  socket.host = "h";
  socket.port = "8080";
  socket.user = "ignored";
  socket.secondDir = "d";
  NewProfile local = profile(ConnectionKind::Local);
  local.secondDir = "/mnt/stick/dir";
  local.fat = true;
  const Case cases[] = {
      {"ssh", ssh, "# Zintra preferences\nroot = /home/me/dir\nroot = ssh://h/dir\nsshargs = -C\n"},
      {"ssh with user", sshUser,
       "# Zintra preferences\nlabel = My files\nroot = /home/me/dir\nroot = ssh://bob@h/dir\n"},
      {"rsh", rsh, "# Zintra preferences\nroot = /home/me/dir\nroot = rsh://h/dir\n"},
      {"socket", socket, "# Zintra preferences\nroot = /home/me/dir\nroot = socket://h:8080/d\n"},
      {"local on fat", local, "# Zintra preferences\nroot = /home/me/dir\nroot = /mnt/stick/dir\nfat = true\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Uigtk2::newProfileText(c.p), c.text) << c.what;
  NewProfile pasted = local;
  // Written as it stands, the line break would end the label and turn the rest into a root line of
  // its own, so the text must be refused with an exception.
  pasted.description = "x\nroot = /etc";
  EXPECT_THROW(Uigtk2::newProfileText(pasted), Util::Transient);
}

// The second argument of descriptionComplete tells whether the profile already exists: work passes
// with false and fails with true. The other two functions take the connection kind first, because
// it decides which inputs are required.
TEST(AssistantTest, WhenThePagesAreComplete) {
  using Uigtk2::connectionComplete;
  using Uigtk2::descriptionComplete;
  using Uigtk2::directoriesComplete;
  // A profile name becomes a file name, so path separators and leading dots are refused. A dot
  // further in is allowed, as a.b shows below.
  for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden", ".#a"})
    EXPECT_FALSE(descriptionComplete(bad, false)) << bad;
  // The length is given because a string built from the bare literal would stop at the zero byte
  // and hold just a, a valid name.
  EXPECT_FALSE(descriptionComplete(std::string("a\0b", 3), false));
  EXPECT_TRUE(descriptionComplete("work", false));
  EXPECT_TRUE(descriptionComplete("a.b", false));
  EXPECT_FALSE(descriptionComplete("work", true));

  EXPECT_TRUE(connectionComplete(ConnectionKind::Local, "", ""));
  EXPECT_FALSE(connectionComplete(ConnectionKind::SSH, "", ""));
  EXPECT_TRUE(connectionComplete(ConnectionKind::SSH, "h", ""));
  // A port must be digits throughout: 80a fails although it starts with a number. SSH above is
  // complete without a port.
  EXPECT_FALSE(connectionComplete(ConnectionKind::SOCKET, "h", "80a"));
  EXPECT_FALSE(connectionComplete(ConnectionKind::SOCKET, "h", ""));
  EXPECT_TRUE(connectionComplete(ConnectionKind::SOCKET, "h", "8080"));

  EXPECT_FALSE(directoriesComplete(ConnectionKind::Local, "", ""));
  EXPECT_FALSE(directoriesComplete(ConnectionKind::Local, "/a", ""));
  EXPECT_FALSE(directoriesComplete(ConnectionKind::Local, "", "/b"));
  // Two local directories must differ, as well as both being given.
  EXPECT_FALSE(directoriesComplete(ConnectionKind::Local, "/a", "/a"));
  EXPECT_TRUE(directoriesComplete(ConnectionKind::Local, "/a", "/b"));
  // For a remote kind the first directory is still a local one and is required; with /a given, the
  // relative dir is accepted as the second.
  EXPECT_FALSE(directoriesComplete(ConnectionKind::SSH, "", "dir"));
  EXPECT_TRUE(directoriesComplete(ConnectionKind::SSH, "/a", "dir"));

  // Leading zeros are accepted, but a sign is not, so -1 is no integer here.
  EXPECT_TRUE(Uigtk2::isInteger("0123"));
  EXPECT_FALSE(Uigtk2::isInteger("-1"));
  EXPECT_FALSE(Uigtk2::isInteger(""));
  EXPECT_EQ(Uigtk2::kindRequirement(ConnectionKind::Local), "");
  EXPECT_EQ(Uigtk2::kindInstruction(ConnectionKind::RSH), Uigtk2::kindInstruction(ConnectionKind::SSH));
  // The bytes C2 A0 are a no-break space in UTF-8, which keeps the two words on one line when the
  // label wraps.
  EXPECT_NE(Uigtk2::kindDescription(ConnectionKind::SSH).find("A\xC2\xA0remote"), std::string::npos);
}

// ---------------------------------------------------------------- on screen

class AssistantGuiTest : public TestSupport::ProfileGuiTest {};

// Pages count from 0: welcome, profile name, connection, directories, FAT option, and 5 for the
// last one, where the profile is applied.
GtkWidget* pageOf(GtkWidget* a, int n) { return gtk_assistant_get_nth_page(GTK_ASSISTANT(a), n); }
bool complete(GtkWidget* a, int n) { return gtk_assistant_get_page_complete(GTK_ASSISTANT(a), pageOf(a, n)); }

// Waits for the folder choosers, which load their folders in the background.
bool waitFor(const std::function<bool()>& f) {
  // At most 300 turns with 10 ms of sleep in each, so about three seconds or more before giving
  // up. Settling in each turn lets GTK+ handle the events that make the condition true.
  for (int i = 0; i < 300; i++) {
    if (f()) return true;
    TestSupport::settle();
    g_usleep(10000);
  }
  // One last look, since the final turn settles and sleeps after its own check.
  return f();
}

// GTK+ returns a newly allocated name, which the caller must free, or null while nothing is
// chosen.
bool chosen(GtkWidget* chooser) {
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  g_free(name);
  return name != nullptr;
}

TEST_F(AssistantGuiTest, ALocalProfileIsCreatedAndAnExistingNameIsRefused) {
  using namespace TestSupport;
  p.dir().writeFile("ex.prf", "root = a\n");
  ::mkdir(p.dir().sub("one").c_str(), 0700);
  ::mkdir(p.dir().sub("two").c_str(), 0700);
  std::vector<std::string> problems;
  // Records a failed step by its description and goes on; the list must be empty once
  // createProfile has returned.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  };
  Script s("assistant");
  s.on("Profile Creation", [&](GtkWidget* a) {
    check(complete(a, 0), "welcome complete");
    GtkWidget* p2 = pageOf(a, 1);
    GtkWidget* nameEntry = inputOf(p2, "Profile _name:");
    GtkWidget* warning = widgetsOf(p2, GTK_TYPE_LABEL).back();
    check(!complete(a, 1), "no name: incomplete");
    // With or without its suffix the name means the same file, ex.prf, and the warning repeats it
    // as typed.
    for (const char* name : {"ex", "ex.prf"}) {
      gtk_entry_set_text(GTK_ENTRY(nameEntry), name);
      check(!complete(a, 1), std::string(name) + ": incomplete");
      check(shown(warning), std::string(name) + ": warning shown");
      check(std::string(gtk_label_get_text(GTK_LABEL(warning))) == " Profile " + std::string(name) + " already exists.",
            gtk_label_get_text(GTK_LABEL(warning)));
    }
    // A malformed name blocks the page without the warning, which is kept for names already taken.
    gtk_entry_set_text(GTK_ENTRY(nameEntry), "../x");
    check(!complete(a, 1) && !shown(warning), "../x: incomplete, no warning");
    // These characters are special in Pango mark-up but ordinary in a name, so they must neither
    // block the page nor bring up the warning.
    gtk_entry_set_text(GTK_ENTRY(nameEntry), "e<&");
    check(complete(a, 1) && !shown(warning), "a new name: complete");
    gtk_entry_set_text(GTK_ENTRY(nameEntry), "mine");
    gtk_entry_set_text(GTK_ENTRY(inputOf(p2, "_Description:")), "My files");

    // Connection: the kinds' inputs.
    GtkWidget* p3 = pageOf(a, 2);
    GtkComboBox* combo = GTK_COMBO_BOX(widgetsOf(p3, GTK_TYPE_COMBO_BOX).at(0));
    GtkWidget* inputs[] = {inputOf(p3, "_Host:"), inputOf(p3, "_User:"), inputOf(p3, "_Port:")};
    check(complete(a, 2), "local: complete");
    // Entry 3 of the list is socket, 1 is ssh and 0 is local. Changing the entry must update both
    // the visible inputs and the page's completeness.
    gtk_combo_box_set_active(combo, 3);
    check(!complete(a, 2), "socket without host");
    check(!shown(inputs[1]) && shown(inputs[2]), "socket: port, no user");
    gtk_entry_set_text(GTK_ENTRY(inputs[0]), "h");
    gtk_entry_set_text(GTK_ENTRY(inputs[2]), "80a");
    check(!complete(a, 2), "port 80a");
    gtk_entry_set_text(GTK_ENTRY(inputs[2]), "8080");
    check(complete(a, 2), "port 8080");
    gtk_combo_box_set_active(combo, 1);
    check(shown(buttonOf(p3, "Enable _compression")), "ssh: compression shown");
    // The host and port typed above stay behind in their entries; the file compared at the end
    // shows that a local profile does not write them.
    gtk_combo_box_set_active(combo, 0);
    check(!shown(buttonOf(p3, "Enable _compression")), "local: no compression");

    // Directories: both, and different.
    GtkWidget* p4 = pageOf(a, 3);
    GtkWidget* choosers[] = {inputOf(p4, "_First directory:"), inputOf(p4, "Se_cond directory:")};
    check(!complete(a, 3), "no folder");
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(choosers[0]), p.dir().sub("one").c_str());
    check(waitFor([&] { return chosen(choosers[0]); }),
          "first folder chosen");
    // Lets the page react to the choice before its state is read; otherwise incomplete could
    // merely mean not yet updated.
    TestSupport::settle();
    check(!complete(a, 3), "one folder only: incomplete");
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(choosers[1]), p.dir().sub("one").c_str());
    waitFor([&] { return chosen(choosers[1]); });
    TestSupport::settle();
    check(!complete(a, 3), "the same folder twice: incomplete");
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(choosers[1]), p.dir().sub("two").c_str());
    // Waits for the page and not for a chosen name, because this chooser already had one from the
    // step before and would pass at once.
    check(waitFor([&] { return complete(a, 3); }), "two folders: complete");

    gtk_toggle_button_set_active(
        GTK_TOGGLE_BUTTON(buttonOf(pageOf(a, 4), "Synchronization involving a _FAT partition")), TRUE);
    gtk_assistant_set_current_page(GTK_ASSISTANT(a), 5);
    TestSupport::settle();
    gtk_button_clicked(GTK_BUTTON(buttonOf(a, "gtk-apply")));
  });
  auto made = Uigtk2::createProfile(nullptr);
  EXPECT_EQ(s.done(), 1);
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(made, std::optional<std::string>("mine"));
  EXPECT_EQ(p.dir().readFile("mine.prf"), "# Zintra preferences\nlabel = My files\nroot = " + p.dir().sub("one") +
                                              "\nroot = " + p.dir().sub("two") + "\nfat = true\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.dir().sub("mine.prf").c_str(), &st), 0);
  // Only the owner may read or write the new profile.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AssistantGuiTest, AProfileMadeMeanwhileIsNotReplacedAndCancelMakesNothing) {
  using namespace TestSupport;
  std::string failure;
  {
    Script s;
    s.on("Profile Creation",
         [&](GtkWidget* a) {
           gtk_entry_set_text(GTK_ENTRY(inputOf(pageOf(a, 1), "Profile _name:")), "late");
           gtk_combo_box_set_active(GTK_COMBO_BOX(widgetsOf(pageOf(a, 2), GTK_TYPE_COMBO_BOX).at(0)), 1);
           gtk_entry_set_text(GTK_ENTRY(inputOf(pageOf(a, 2), "_Host:")), "h");
           // Made after the name was entered and found free, so the clash can come up only when
           // the profile is saved.
           p.dir().writeFile("late.prf", "root = mine\n");
           gtk_assistant_set_current_page(GTK_ASSISTANT(a), 5);
           // Applying leads to the failure dialog, which the next handler answers, so the click is
           // put off until this handler is done.
           clickLater(buttonOf(a, "gtk-apply"));
         })
        .on("Could not save profile", [&](GtkWidget* d) {
          for (GtkWidget* l : widgetsOf(d, GTK_TYPE_LABEL)) failure += gtk_label_get_text(GTK_LABEL(l));
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        });
    EXPECT_EQ(Uigtk2::createProfile(nullptr), std::nullopt);
    EXPECT_EQ(s.done(), 2);
  }
  // This is the system's own text for EEXIST, so the dialog gives the real cause.
  EXPECT_NE(failure.find("File exists"), std::string::npos) << failure;
  EXPECT_EQ(p.dir().readFile("late.prf"), "root = mine\n");
  {
    Script s;
    s.on("Profile Creation", [&](GtkWidget* a) {
      gtk_entry_set_text(GTK_ENTRY(inputOf(pageOf(a, 1), "Profile _name:")), "never");
      gtk_button_clicked(GTK_BUTTON(buttonOf(a, "gtk-cancel")));
    });
    EXPECT_EQ(Uigtk2::createProfile(nullptr), std::nullopt);
  }
  EXPECT_EQ(p.dir().readFile("never.prf"), "");
}

}  // namespace
