// The dialogs on a real X server, answered through it as a person would.
#include <gtest/gtest.h>

#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"
#include "remote/globals.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::Answer;
using TestSupport::Responder;

// Runs each dialog for real and checks what it showed and what the call gave back. The dialog
// functions mostly block in a main loop of their own, so a Responder is created first and its
// timer answers from inside that loop; a batch warning does not block and is looked up afterwards.
// The fixture resets the shared GTK+ state around each test. Fatal errors end the process, so they
// are tested in a separate program on its own X server.
class DialogGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    ZINTRA_NEED_DISPLAY();
    Uigtk2::resetForTests();
  }
  // Batch mode is a global preference that one of the tests turns on; left on, it would change how
  // warnings behave in the next test.
  void TearDown() override {
    Uigtk2::resetForTests();
    Prefs::set(Globals::batch(), false);
  }
};

// Anything but the affirmative button must give false, including Enter and closing the window, so
// that a hasty answer does not confirm.
TEST_F(DialogGuiTest, TwoBoxAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    const char* button;
    bool result;
  };
  const Case cases[] = {
      {"Enter takes the default, the other button", Answer::Return, "", false},
      {"the affirmative button", Answer::Click, "gtk-yes", true},
      {"the other button", Answer::Click, "gtk-no", false},
      {"closing the window", Answer::Close, "", false},
  };
  // ZINTRA_GUI_SCREENSHOTS names a folder to keep a picture of the dialog in.
  const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
  for (const Case& c : cases) {
    // Must exist before twoBox is called, because that call returns only after an answer. An empty
    // path means no picture, and each case writes over the same one.
    Responder r(c.answer, c.button, keep ? std::string(keep) + "/twobox.png" : "");
    const bool result = Uigtk2::twoBox(nullptr, "Delete <&> profile", "gtk-yes", "gtk-no", "Really delete \"a&b\"?");
    EXPECT_EQ(result, c.result) << c.name;
    // Without an answer nothing would have been recorded, so the checks on the view below would
    // mean little.
    ASSERT_EQ(r.answered(), 1) << c.name;
    const auto& v = r.seen();
    EXPECT_TRUE(v.modal);
    // The affirmative button stands on the right, although it comes first in the call.
    EXPECT_EQ(v.buttons, (std::vector<std::string>{"gtk-no", "gtk-yes"})) << c.name;
    // The title's "<&" is shown literally, not read as mark-up.
    ASSERT_FALSE(v.labels.empty());
    EXPECT_EQ(v.labels.back(), "Delete <&> profile\n\nReally delete \"a&b\"?");
  }
  EXPECT_TRUE(TestSupport::shownDialogs().empty());
}

TEST_F(DialogGuiTest, OkBoxShowsItsMessageUntilClosed) {
  Responder r(Answer::Return);
  Uigtk2::okBox(nullptr, "Error", GTK_MESSAGE_ERROR, "Please enter a port");
  ASSERT_EQ(r.answered(), 1);
  EXPECT_EQ(r.seen().title, "Error");
  EXPECT_EQ(r.seen().buttons, std::vector<std::string>{"gtk-ok"});
  bool shown = false;
  // The message may be any of the labels, so they are all searched.
  for (const auto& l : r.seen().labels) shown = shown || l == "Please enter a port";
  EXPECT_TRUE(shown);
  EXPECT_TRUE(TestSupport::shownDialogs().empty());
}

// In batch mode nobody may be there to answer, so warnBox must not wait. The other warning test
// covers the waiting kind.
TEST_F(DialogGuiTest, BatchWarningStaysOnScreenWhileTheRunGoesOn) {
  Prefs::set(Globals::batch(), true);
  Uigtk2::warnBox(nullptr, "Warning", "archive <old> & locked");
  // Returned at once: the dialog is still there.
  std::vector<GtkWidget*> shown;
  // At most 100 turns of 10 ms, about a second. The events must be run here, since no main loop is
  // active after warnBox has returned.
  for (int i = 0; i < 100 && shown.empty(); i++) {
    Uigtk2::gtk_sync(true);
    g_usleep(10000);
    shown = TestSupport::shownDialogs();
  }
  ASSERT_EQ(shown.size(), 1u);
  const auto v = TestSupport::viewOf(shown[0]);
  EXPECT_EQ(v.buttons, std::vector<std::string>{"gtk-close"});
  EXPECT_EQ(v.labels.back(), "Warning\n\narchive <old> & locked");
  // Its button takes it away.
  gtk_dialog_response(GTK_DIALOG(shown[0]), GTK_RESPONSE_CLOSE);
  // Runs the pending events so that the closed dialog is gone before the next look.
  Uigtk2::gtk_sync(true);
  EXPECT_TRUE(TestSupport::shownDialogs().empty());
}

TEST_F(DialogGuiTest, ClosingAnInteractiveWarningLeavesWithStatusZero) {
  // Stands for the end of the process. The real exit does not return, so its replacement throws,
  // and warnBox cannot carry on past it.
  struct Exited {};
  std::vector<std::string> events;
  Uigtk2::seams().unlockArchives = [&] { events.push_back("unlock"); };
  Uigtk2::seams().exit = [&](int status) {
    events.push_back("exit " + std::to_string(status));
    throw Exited{};
  };
  // Closing and Enter both mean leaving, so gtk-quit is the default button. The archives must be
  // unlocked before the exit, as the order of the events shows.
  for (Answer a : {Answer::Close, Answer::Return}) {
    events.clear();
    Responder r(a);
    EXPECT_THROW(Uigtk2::warnBox(nullptr, "Warning", "connection lost"), Exited);
    EXPECT_EQ(events, (std::vector<std::string>{"unlock", "exit 0"}));
    ASSERT_EQ(r.answered(), 1);
    EXPECT_EQ(r.seen().buttons, (std::vector<std::string>{"gtk-quit", "gtk-ok"}));
  }
  // With OK the call simply returns. An attempt to exit would throw Exited out of the test and
  // fail it.
  Responder ok(Answer::Click, "gtk-ok");
  Uigtk2::warnBox(nullptr, "Warning", "connection slow");
  EXPECT_EQ(ok.answered(), 1);
}

TEST_F(DialogGuiTest, FileSelectorGivesTheChosenNameOnlyOnOk) {
  for (bool ok : {true, false}) {
    std::vector<std::string> chosen;
    // The button's name matters only for the click; closing the window does not use it.
    Responder r(ok ? Answer::Click : Answer::Close, "gtk-ok");
    Uigtk2::file_dialog(nullptr, "Select a local directory",
                        [&](const std::string& name) { chosen.push_back(name); }, std::string("/tmp/zintra-choice"));
    EXPECT_EQ(r.answered(), 1);
    EXPECT_EQ(r.seen().title, "Select a local directory");
    // The callback must run exactly once with the name offered at the start, and not at all when
    // the window is closed.
    if (ok)
      EXPECT_EQ(chosen, std::vector<std::string>{"/tmp/zintra-choice"});
    else
      EXPECT_TRUE(chosen.empty());
  }
}

TEST_F(DialogGuiTest, ScrolledTextReplacesItsContents) {
  // A new widget has a floating reference; sinking it makes the test an owner, so the box stays
  // valid through its destruction and is released by the unref at the end.
  GtkWidget* box = g_object_ref_sink(gtk_vbox_new(FALSE, 0));
  Uigtk2::scrolled_text pane(false, 40, 5, [&](GtkWidget* w) { gtk_box_pack_start(GTK_BOX(box), w, TRUE, TRUE, 0); },
                             false);
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(pane.widget()));
  // Two inserts in a row show the replacing: the pane holds second text and nothing of first.
  pane.insert("first");
  pane.insert("second text");
  EXPECT_EQ(TestSupport::textOf(GTK_WIDGET(pane.text())), "second text");
  EXPECT_FALSE(gtk_text_view_get_editable(pane.text()));
  EXPECT_EQ(gtk_text_view_get_wrap_mode(pane.text()), GTK_WRAP_WORD);
  gint w = 0, h = 0;
  gtk_widget_get_size_request(GTK_WIDGET(pane.text()), &w, &h);
  // These are loose lower bounds, as the size depends on the font: 40 columns must ask for more
  // than 120 pixels and 5 lines for more than 25.
  EXPECT_GT(w, 40 * 3);
  EXPECT_GT(h, 5 * 5);
  pane.show();
  EXPECT_TRUE(GTK_WIDGET_VISIBLE(pane.widget()));
  gtk_widget_destroy(box);
  g_object_unref(box);
}

TEST_F(DialogGuiTest, GtkLeavesTheNumberFormatAndChildSignalsAlone) {
  // GTK+ is up (the fixture started it) and has shown dialogs.
  Responder r(Answer::Return);
  Uigtk2::twoBox(nullptr, "t", "gtk-yes", "gtk-no", "m");
  // With a null name setlocale only reports the setting. A locale with a decimal comma would make
  // the number below print as 1,5.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");  // the character set is the environment's
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1.5");
  struct sigaction sa {};
  // A null new action reads the current one without changing it. Were the signal ignored, the
  // system would reap children by itself and waiting for their status would fail.
  sigaction(SIGCHLD, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST_F(DialogGuiTest, BusyCursorComesAndGoes) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Creates the underlying GDK window without showing it; before this there is no window whose
  // cursor could be read.
  gtk_widget_realize(w);
  EXPECT_EQ(gdk_window_get_cursor(w->window), nullptr);
  Uigtk2::make_busy(w);
  GdkCursor* busy = gdk_window_get_cursor(w->window);
  ASSERT_NE(busy, nullptr);
  // The busy cursor is made from a picture and is not one of the standard X shapes.
  EXPECT_EQ(gdk_cursor_get_cursor_type(busy), GDK_CURSOR_IS_PIXMAP);
  Uigtk2::make_interactive(w);
  EXPECT_EQ(gdk_window_get_cursor(w->window), nullptr);
  {
    // Pretends to be on Windows until the end of the block, where make_busy must leave the cursor
    // unset.
    Util::ScopedOsKind win(Util::OsKind::Win32);  // nothing to do there
    Uigtk2::make_busy(w);
    EXPECT_EQ(gdk_window_get_cursor(w->window), nullptr);
  }
  gtk_widget_destroy(w);
}

// ---------------------------------------------------------------- in a process of its own

TEST(FatalGuiTest, ExceptionOfACallbackEndsInTheFatalDialogAndStatusOne) {
  // The mode is passed to the probe program and picks the exception thrown. A transient error
  // shows its own message, any other one a general text.
  struct Case {
    const char* mode;
    std::string text;
  };
  const Case cases[] = {
      {"transient", "The disk <&> went away"},
      {"other", "Uncaught exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TestSupport::Xvfb x;
    // Without a display the whole test is skipped, not just this case.
    if (!x.ok()) GTEST_SKIP() << "no X server could be started: " << x.failure();
    TestSupport::TempDir dir;
    const std::string log = dir.path() + "/zintra.log";
    const std::string shot = dir.path() + "/fatal.png";
    const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
    // The mode is part of a kept picture's name, so the two cases do not overwrite each other;
    // otherwise the picture goes with the temporary directory.
    const std::string shotPath = keep ? std::string(keep) + "/fatal-" + c.mode + ".png" : shot;
    // The probe answers its own dialog and prints what it saw, which is how the view gets out of
    // the other process. NO_AT_BRIDGE keeps GTK+ from loading the accessibility bridge.
    auto res = TestSupport::runProgram(std::string(std::getenv("ZINTRA_BUILD_DIR")) + "/tests/zintra_gtk_probe",
                                       {c.mode, log, shotPath}, {{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}},
                                       60);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.out.find("label: Fatal error\n\n" + c.text), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("button: gtk-quit\n"), std::string::npos) << res.out;
    std::ifstream in(log);
    std::stringstream logText;
    logText << in.rdbuf();
    // The same message must reach the log as well, so that it can still be read once the dialog is
    // closed.
    EXPECT_NE(logText.str().find(c.text), std::string::npos) << logText.str();
    std::ifstream png(shotPath);
    EXPECT_TRUE(png.good()) << "no screenshot at " << shotPath;
  }
}

}  // namespace
