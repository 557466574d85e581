// The root dialogs' root texts and errors, and the password dialog on a
// connection through a stand-in for ssh.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtk/gtkglue.hpp"
#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/xvfb.hpp"
#include "remote/clroot.hpp"
#include "remote/remote.hpp"
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "zbase/prefs.hpp"

namespace {

using Uigtk2::RootKind;

// Turns what is typed in the root dialogs into root texts or errors, first by direct calls and
// then through the dialogs themselves on a display. A dialog call does not return until the dialog
// is answered, so a Responder set up beforehand plays the user meanwhile and leaves what it saw in
// variables that the test reads afterwards. The last test runs a connection through a fake ssh
// script, so that a prompt written to the terminal reaches the password dialog and the typed
// answer goes back. The GUI tests start and end with resetForTests, so that no dialog state passes
// between them.
TEST(RootsTest, SecondRootTextsAndErrors) {
  struct Case {
    RootKind kind;
    const char *dir, *host, *user, *port;
    const char* root;   // nullptr: refused
    const char* error;  // its text, or a part of it
  };
  const Case cases[] = {
      {RootKind::SSH, "d", "h", "", "", "ssh://h/d", ""},
      {RootKind::SSH, "d", "h", "u", "22", "ssh://u@h:22/d", ""},
      {RootKind::Socket, "d", "h", "", "4040", "socket://h:4040/d", ""},
      {RootKind::Socket, "d", "h", "", "", nullptr, "Please enter a port"},
      {RootKind::Socket, "d", "h", "", "x1", nullptr, "The port you specify must be an integer"},
      // A port typed for a socket still counts once SSH is chosen.
      {RootKind::SSH, "d", "h", "", "4040", "ssh://h:4040/d", ""},
      {RootKind::Local, "C:/data", "h", "u", "1", "C:/data", ""},
      {RootKind::Local, "/home/me/a b", "", "", "", "/home/me/a b", ""},
      // Texts the parser refuses would fail every later start.
      {RootKind::RSH, "d", "h", "u", "22", nullptr, "rsh"},
      {RootKind::SSH, "d", "", "", "", nullptr, ""},
      {RootKind::SSH, "d", "-oProxyCommand=x", "", "", nullptr, ""},
      {RootKind::Local, "", "", "", "", nullptr, "Please enter a directory"},
      {RootKind::Socket, "", "h", "", "4040", nullptr, "Please enter a directory"},
  };
  for (const Case& c : cases) {
    const auto a = Uigtk2::secondRoot({c.kind, c.dir, c.host, c.user, c.port});
    const std::string what = std::string(c.dir) + " " + c.host + " " + c.user + " " + c.port;
    if (c.root) {
      EXPECT_EQ(a.root, std::optional<std::string>(c.root)) << what << ": " << a.error;
    } else {
      // The text after << is evaluated only when the expectation fails, that is, when a.root holds
      // a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(a.root) << what << ": " << *a.root;
      EXPECT_FALSE(a.error.empty()) << what;
      // An expected text of "" is found at position 0 of whatever came back, so for those rows the
      // check above, that the error is not empty, is the one that counts.
      EXPECT_NE(a.error.find(c.error), std::string::npos) << what << ": " << a.error;
    }
  }
  EXPECT_EQ(Uigtk2::firstRoot("/tmp/x").root, std::optional<std::string>("/tmp/x"));
  EXPECT_FALSE(Uigtk2::firstRoot("").root);
}

TEST(RootsTest, IntroductionTextsCarryTheProgramName) {
  // rfind with start position 0 can match at the very beginning only, so this is a test of the
  // prefix.
  EXPECT_EQ(Uigtk2::firstRootText().rfind("You can use Zintra to synchronize a local directory", 0), 0u);
  const std::string& h = Uigtk2::pickingRootsHelp();
  EXPECT_NE(h.find("(Use \"Zintra -socket xxx\" on the remote machine to\nstart the Zintra server.)"),
            std::string::npos);
  EXPECT_NE(h.find("\nZintra server running on that machine)."), std::string::npos);
}

class RootsGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    ZINTRA_NEED_DISPLAY();
    Uigtk2::resetForTests();
  }
  void TearDown() override { Uigtk2::resetForTests(); }
};

// Walks the tree depth first, a parent before its children. The counter is shared by reference
// through the recursion and goes down only on a widget of the right type: with n = 1 the first
// entry lowers it to 0 and the second is returned.
GtkWidget* nthOf(GtkWidget* w, GType t, int& n) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, t) && n-- == 0) return w;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    // The list belongs to the caller and is freed below; the widgets in it stay with their
    // container.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l && !found; l = l->next) found = nthOf(GTK_WIDGET(l->data), t, n);
    g_list_free(kids);
  }
  return found;
}
// Takes n by value to give the walk its own counter. The result is null when the tree has n or
// fewer widgets of that type.
GtkWidget* nth(GtkWidget* w, GType t, int n) { return nthOf(w, t, n); }

GtkWidget* modalDialog() {
  for (GtkWidget* d : TestSupport::shownDialogs())
    if (gtk_window_get_modal(GTK_WINDOW(d))) return d;
  return nullptr;
}

TEST_F(RootsGuiTest, SecondDialogRefusesABadRootAndStaysOpen) {
  // SSH with an empty host first: the error box, the dialog still there;
  // then a host, and the root is accepted.
  std::vector<std::string> errors;
  int step = 0;
  // Answer::None leaves the answering to the callback, which must respond to both the error box
  // and the root dialog itself.
  TestSupport::Responder r(TestSupport::Answer::None, "", "", [&](const TestSupport::DialogView& v) {
    if (v.title == "Error") {
      std::string shown;
      // The labels are joined, so the comparison with the parser's error further down also shows
      // that the box says nothing else.
      for (const auto& l : v.labels) shown += l;
      errors.push_back(shown);
      for (GtkWidget* d : TestSupport::shownDialogs())
        if (gtk_window_get_title(GTK_WINDOW(d)) == std::string("Error")) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      return;
    }
    GtkWidget* d = nullptr;
    for (GtkWidget* x : TestSupport::shownDialogs())
      if (gtk_window_get_title(GTK_WINDOW(x)) == std::string("Root selection")) d = x;
    ASSERT_TRUE(d);
    step++;
    // The fields are found by their place in the widget tree: entry 0 is the directory, 1 the
    // host, 3 the port, and radio button 1 is SSH. A new entry placed before them would shift
    // these numbers.
    GtkWidget* dir = nth(d, GTK_TYPE_ENTRY, 0);
    GtkWidget* host = nth(d, GTK_TYPE_ENTRY, 1);
    GtkWidget* port = nth(d, GTK_TYPE_ENTRY, 3);
    GtkWidget* ssh = nth(d, GTK_TYPE_RADIO_BUTTON, 1);
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(host));  // Local at first
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(ssh), TRUE);
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(host));
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(port));
    gtk_entry_set_text(GTK_ENTRY(dir), "d");
    // Outside the responder's own turn, so that it can answer the error box.
    Gtkglue::addIdle([d, host] {
      // The response is handled inside this call, error box included, so the host is filled in
      // only after the box is gone.
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);  // empty host: refused, an error box runs
      // The error box was answered; the dialog is still here.
      gtk_entry_set_text(GTK_ENTRY(host), "h");
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      // Returning false removes the idle source, so the two responses are sent once.
      return false;
    });
  });
  const auto root = Uigtk2::getSecondRoot();
  // One turn for the root dialog means that it stayed open through the refusal and was not shown
  // anew.
  EXPECT_EQ(step, 1);
  ASSERT_EQ(errors.size(), 1u);
  // The parser's own words.
  EXPECT_EQ(errors[0], Uigtk2::secondRoot({RootKind::SSH, "d", "", "", ""}).error);
  EXPECT_FALSE(errors[0].empty());
  EXPECT_EQ(root, std::optional<std::string>("ssh://h/d"));
}

TEST_F(RootsGuiTest, PasswordReachesTheRemoteShell) {
  TestSupport::serverCommands();
  TestSupport::TempDir dir;
  ::mkdir(dir.sub("home").c_str(), 0700);
  // The script prompts and reads on /dev/tty, which leaves its standard streams to the connection.
  // IFS= and -r keep blanks and backslashes of the typed line, and a wrong password ends the
  // script with status 1.
  const std::string ssh = TestSupport::writeFakeSsh(
      dir, dir.sub("home"),
      "printf 'joe@fakehost'\"'\"'s password: ' >/dev/tty; IFS= read -r pw </dev/tty;"
      " [ \"$pw\" = 'open <sesame>' ] || { echo denied >&2; exit 1; }\n");
  const std::string oldSsh = Prefs::read(Remote::sshcmd), oldServer = Prefs::read(Remote::servercmd);
  Prefs::set(Remote::sshcmd, ssh);
  Prefs::set(Remote::servercmd, TestSupport::testServer());

  bool hidden = false;
  const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
  // Return presses Enter once the callback has filled in the password; with no screenshot
  // directory set the file name stays empty.
  TestSupport::Responder r(TestSupport::Answer::Return, "", keep ? std::string(keep) + "/password.png" : "",
                           [&](const TestSupport::DialogView&) {
                             GtkWidget* d = modalDialog();
                             ASSERT_TRUE(d);
                             GtkWidget* e = nth(d, GTK_TYPE_ENTRY, 0);
                             hidden = !gtk_entry_get_visibility(GTK_ENTRY(e));
                             gtk_entry_set_text(GTK_ENTRY(e), "open <sesame>");
                           });
  // The outer function is given the root text and returns the one that answers prompts, so the
  // dialog can name the root beside a prompt that comes later.
  Remote::TerminalDialog dialog = [](const std::string& rootText) {
    return [rootText](const std::string& prompt) { return Uigtk2::getPassword(rootText, prompt); };
  };
  const std::string text = "ssh://fakehost//" + dir.sub("a");
  Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), dialog);
  Common::root root = TestSupport::runWithin(p);
  EXPECT_EQ(r.answered(), 1);
  EXPECT_TRUE(hidden);
  EXPECT_EQ(r.seen().title, "Zintra: SSH connection");
  ASSERT_FALSE(r.seen().labels.empty());
  EXPECT_EQ(r.seen().labels.front(), "Connecting to '" + text + "'...\n\njoe@fakehost's password: ");
  EXPECT_EQ(r.seen().buttons, (std::vector<std::string>{"gtk-quit", "gtk-ok"}));
  EXPECT_NE(root.second.toString().find("/a"), std::string::npos);
  TestSupport::closeConnections();
  Prefs::set(Remote::sshcmd, oldSsh);
  Prefs::set(Remote::servercmd, oldServer);
}

}  // namespace
