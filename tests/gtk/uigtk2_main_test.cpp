// The main window: titles, sizes, the rules for the list, the details and
// the command groups, and the window itself with a few items.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/props.hpp"
#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"
#include "remote/globals.hpp"
#include "support/recon_items.hpp"
#include "ui/uicommon.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"

namespace {

using Common::replicaStatus;
using Fileinfo::typ;
using TestSupport::content;
using TestSupport::different;
using Uigtk2::rowState;

// Replica 1 is a modified file and replica 2 is unchanged, of kind k2. With errors set, the item
// carries scan errors, among them "unreadable <path>" for the second root. The two zeros and the
// nullopt mean no bytes counted and no result yet.
rowState row(const std::string& path, Common::direction d, typ k2 = typ::FILE, bool errors = false) {
  return {different(path, content(typ::FILE, replicaStatus::Modified), content(k2, replicaStatus::Unchanged), d,
                    errors),
          0, 0, std::nullopt};
}

// Such a row has no direction, so current() must not be called on it: std::get would throw.
rowState problem(const std::string& path, const std::string& message) {
  return {{Path::fromString(path), Path::fromString(path), Common::Problematic{message}}, 0, 0, std::nullopt};
}

// Gives a reference into the row, so assigning to it acts like the user choosing a direction. The
// default direction stays as it was, which is how arrowOf can tell that a row was changed.
Common::direction& current(rowState& r) {
  return std::get<Common::Different>(r.item.outcome).diff.currentDirection;
}

TEST(MainTest, TitlesAndLabels) {
  struct Case {
    std::optional<std::string> profile;
    const char* label;
    const char* title;
    const char* shown;
  };
  // Without a profile the label is ignored. For "default" the label stands alone, as in "Zintra
  // [Work]", while another name is kept with the label in brackets, as in "Zintra [p (x)]".
  const Case cases[] = {
      {std::nullopt, "", "Zintra", "No profile"},
      {std::nullopt, "x", "Zintra", "No profile"},
      {"default", "Work", "Zintra [Work]", "Profile: Work"},
      {"p", "", "Zintra [p]", "Profile: p"},
      {"p", "x", "Zintra [p (x)]", "Profile: p (x)"},
  };
  for (const Case& c : cases) {
    const auto t = Uigtk2::profileTexts(c.profile, c.label);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.label, c.shown);
  }
  // Each replica column is 12 characters of the header with a space added on both sides, which
  // makes 14.
  const auto blank = Uigtk2::columnTitles(std::string(34, ' '));
  EXPECT_EQ(blank, (std::vector<std::string>{std::string(14, ' '), "  Action  ", std::string(14, ' '),
                                             "  Status  ", " Path"}));
  const auto named = Uigtk2::columnTitles("local          fakehost    ");
  EXPECT_EQ(named[0], " local        ");
  EXPECT_EQ(named[2], " fakehost     ");
}

TEST(MainTest, ListHeight) {
  // The values fit (13 + 1) * 15 + 24 = 234: one pixel more than the font height for each line,
  // plus a fixed 24 that remains when there are no lines.
  EXPECT_EQ(Uigtk2::listHeight(13, 15), 234);
  EXPECT_EQ(Uigtk2::listHeight(13, 0), 24);
  // A negative height asks for no negative size; a huge one is bounded.
  EXPECT_EQ(Uigtk2::listHeight(13, -40), 24);
  // Multiplying this count by a line height would overflow, so the test asks just for a positive
  // result.
  EXPECT_GT(Uigtk2::listHeight(13, INT64_MAX), 0);
}

TEST(MainTest, ArrowsFollowTheDirection) {
  using I = Uigtk2::ArrowIcon;
  struct Case {
    rowState r;
    I icon;
  };
  // The same direction appears with and without scan errors: the errors turn the arrow orange but
  // do not change where it points.
  std::vector<Case> cases = {
      {row("a", Common::Replica1ToReplica2{}), I::Right},
      {row("a", Common::Replica2ToReplica1{}), I::Left},
      {row("a", Common::Replica1ToReplica2{}, typ::FILE, true), I::OrangeRight},
      {row("a", Common::Replica2ToReplica1{}, typ::FILE, true), I::OrangeLeft},
      {row("a", Common::Conflict{""}), I::Question},
      {row("a", Common::Merge{}), I::Merge},
      {problem("a", "no"), I::Failure},
  };
  for (auto& c : cases) {
    std::vector<rowState> rows{c.r};
    const auto cols = Uigtk2::columnsOf(rows, 0);
    const auto a = Uigtk2::arrowOf(rows[0], cols.action);
    EXPECT_EQ(a.icon, c.icon) << rows[0].item.firstPath.toString();
    // Every row here still has the direction it was built with, so none may count as changed.
    EXPECT_FALSE(a.changed);
  }
  // A direction the user changed shows in light blue, until changed back.
  rowState r = row("a", Common::Replica1ToReplica2{});
  current(r) = Common::Replica2ToReplica1{};
  EXPECT_TRUE(Uigtk2::arrowOf(r, Uigtk2::columnsOf({r}, 0).action).changed);
  current(r) = Common::Replica1ToReplica2{};
  EXPECT_FALSE(Uigtk2::arrowOf(r, Uigtk2::columnsOf({r}, 0).action).changed);
}

TEST(MainTest, StatusCodesAndPaths) {
  std::vector<rowState> rows = {row("d", Common::Replica1ToReplica2{}), row("d/f", Common::Replica1ToReplica2{}),
                                row("d/g", Common::Conflict{"x"})};
  // Status 0 means no result yet, 1 a finished row and 2 a failed one. The first field of
  // RowResult is the failure flag, so a default RowResult is a success.
  EXPECT_EQ(Uigtk2::columnsOf(rows, 0).status, 0);
  rows[0].result = Uigtk2::RowResult{};
  rows[1].result = Uigtk2::RowResult{true, "disk full", std::nullopt};
  rows[2].result = Uigtk2::RowResult{true, "x", std::nullopt};
  EXPECT_EQ(Uigtk2::columnsOf(rows, 0).status, 1);
  EXPECT_EQ(Uigtk2::columnsOf(rows, 1).status, 2);
  EXPECT_EQ(Uigtk2::columnsOf(rows, 2).status, 0);  // a conflict has no status
  // Indented under the previous line.
  EXPECT_EQ(Uigtk2::columnsOf(rows, 1).path, "   f");
}

TEST(MainTest, GroupSensitivity) {
  std::vector<rowState> rows = {row("a", Common::Replica1ToReplica2{}), row("b", Common::Replica1ToReplica2{}),
                                problem("c", "cannot read"), row("d", Common::Replica1ToReplica2{}, typ::DIRECTORY),
                                row("e", Common::Replica1ToReplica2{}, typ::FILE, true)};
  rows[1].result = Uigtk2::RowResult{};
  using G = Uigtk2::GroupStates;
  struct Case {
    std::set<int> sel;
    G g;
  };
  // The three flags stand for the action, diff and details groups, in that order.
  const Case cases[] = {
      {{}, {false, false, false}},
      {{0}, {true, true, false}},
      {{1}, {false, false, false}},  // propagated: nothing more to change
      {{2}, {false, false, true}},   // a problem: only its details
      {{3}, {true, false, false}},   // a directory: no diff
      {{4}, {true, true, true}},     // scan errors: details
      {{0, 1}, {true, false, false}},
      {{1, 2}, {false, false, false}},
  };
  // For {0, 1} the action group stays on because row 0 can still change, although row 1 is done.
  // In {1, 2} neither row can change. Diff and details are off in both, as they describe a single
  // row.
  for (const Case& c : cases) EXPECT_EQ(Uigtk2::groupStates(rows, c.sel), c.g) << c.sel.size();
}

TEST(MainTest, DetailsAndTheirWindow) {
  // The roots are global state, so they are set for this test and emptied again at its end.
  Globals::setRootsForTests({{Common::LocalHost{}, Fspath::fromTrusted("/tmp/one")},
                             {Common::LocalHost{}, Fspath::fromTrusted("/tmp/two")}});
  rowState p = problem("a/b", "cannot read");
  const auto dp = Uigtk2::detailsOf(p);
  EXPECT_EQ(dp.path, "a/b");
  EXPECT_EQ(dp.rest, "Error: cannot read");
  EXPECT_FALSE(dp.monospace);
  // The pair is the window's title and its text. The text is the bare message, without the "Error:
  // " that the details pane puts in front.
  EXPECT_EQ(Uigtk2::detCommandOf(p), std::make_pair(std::string("Errors for file a/b"), std::string("cannot read")));

  rowState f = row("x", Common::Replica1ToReplica2{}, typ::FILE, true);
  // Replaces the error list of the first root and leaves the second root's list as row() made it,
  // so the text expected below has one known message for each root.
  f.item.outcome = [&] {
    auto d = std::get<Common::Different>(f.item.outcome);
    d.diff.errorList1 = {"e1"};
    return d;
  }();
  f.result = Uigtk2::RowResult{true, "disk full", std::nullopt};
  const auto df = Uigtk2::detailsOf(f);
  EXPECT_EQ(df.rest, "disk full");
  EXPECT_FALSE(df.monospace);
  // The result's message comes first, then the scan errors root by root. The pane showed just
  // "disk full", so this window is where the scan errors can be read.
  EXPECT_EQ(Uigtk2::detCommandOf(f).second, "disk full\n[root 1]: e1\n\n[root 2]: unreadable x\n");
  // Once a detail text is set it replaces all of that, and the window's title changes too.
  f.result->detail = "merge said no";
  EXPECT_EQ(Uigtk2::detCommandOf(f),
            std::make_pair(std::string("Merge execution details for file x"), std::string("merge said no")));

  rowState d = row("y", Common::Replica1ToReplica2{});
  const auto dd = Uigtk2::detailsOf(d);
  // A row without a result shows the properties of both replicas, in monospace so that they line
  // up. A failure message is set in the normal font.
  EXPECT_TRUE(dd.monospace);
  EXPECT_NE(dd.rest.find("modified"), std::string::npos) << dd.rest;
  Globals::setRootsForTests({});
}

TEST(MainTest, SelectionRules) {
  // The first part is padded to 30 characters: "Propagating" has 11, so 19 spaces follow.
  EXPECT_EQ(Uigtk2::formatStatus("Propagating", "a/b"), "Propagating" + std::string(19, ' ') + "a/b");
  // A single row would mean dividing by 5 - 4 = 1 less than the count, that is by zero, so it
  // gives 0. Otherwise the fraction is (row + 0.5) / (count - 1), capped at 1: row 4 of 5 would
  // give 4.5 / 4 = 1.125.
  EXPECT_DOUBLE_EQ(Uigtk2::scrollFraction(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(Uigtk2::scrollFraction(2, 5), 2.5 / 4);
  EXPECT_DOUBLE_EQ(Uigtk2::scrollFraction(4, 5), 1.0);
  // The values fit row / (rows + 1) of the range: 50 / 100 * 1000 = 500. Row 98 would give 980,
  // but the view cannot scroll past upper minus page size, 1000 - 100 = 900.
  EXPECT_DOUBLE_EQ(Uigtk2::rowVisibleValue(0, 1000, 100, 50, 99), 500.0);
  EXPECT_DOUBLE_EQ(Uigtk2::rowVisibleValue(0, 1000, 100, 98, 99), 900.0);

  std::vector<rowState> rows = {problem("a", "x"), row("b", Common::Replica1ToReplica2{}),
                                row("c", Common::Conflict{""}), row("d", Common::Replica1ToReplica2{})};
  // The search starts after the given row, or at the top when there is none, and does not wrap
  // around.
  EXPECT_EQ(Uigtk2::nextInterestingOf(rows, std::nullopt, false), 1);  // problems are passed over
  EXPECT_EQ(Uigtk2::nextInterestingOf(rows, 1, false), 2);
  EXPECT_EQ(Uigtk2::nextInterestingOf(rows, std::nullopt, true), 2);  // auto: conflicts only
  EXPECT_EQ(Uigtk2::nextInterestingOf(rows, 2, true), std::nullopt);
  EXPECT_EQ(Uigtk2::nextInterestingOf(rows, 3, false), std::nullopt);  // the last line

  auto ignoring = [](std::set<std::string> names) {
    // The returned function holds its own copy of the names, because the parameter is gone by the
    // time it is called.
    return [names](const Path& p) { return names.count(p.toString()) > 0; };
  };
  struct Case {
    std::optional<int> current;
    std::set<std::string> ignored;
    std::vector<std::string> kept;
    std::optional<int> sel;
  };
  // In the second case the current row is 2 and two rows above it go, so it becomes 2 - 2 = 0. In
  // the third, row 3 is removed and three rows are left, so the last valid index is 2.
  const Case cases[] = {
      {std::nullopt, {"b"}, {"a", "c", "d"}, std::nullopt},
      {2, {"a", "b"}, {"c", "d"}, 0},  // the current line moves up with the ones dropped above it
      {3, {"d"}, {"a", "b", "c"}, 2},  // the current line itself went: the last one left
      {1, {"b"}, {"a", "c", "d"}, 1},  // the current line went: the one after it
      {1, {"a", "b", "c", "d"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // rows has to stay untouched, since each case starts again from the same four.
    auto [kept, sel] = Uigtk2::dropIgnored(rows, c.current, ignoring(c.ignored));
    std::vector<std::string> names;
    for (const auto& r : kept) names.push_back(r.item.firstPath.toString());
    EXPECT_EQ(names, c.kept);
    EXPECT_EQ(sel, c.sel);
  }
}

// ---------------------------------------------------------------- the window

class MainGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    ZINTRA_NEED_DISPLAY();
    Uigtk2::resetForTests();
    // The second root is remote so that the progress test can tell bytes written there from bytes
    // written here.
    Globals::setRootsForTests({{Common::LocalHost{}, Fspath::fromTrusted("/tmp/one")},
                               {Common::RemoteHost{"fakehost"}, Fspath::fromTrusted("/tmp/two")}});
  }
  void TearDown() override {
    // Building the window hooks it into these global services. The defaults are put back so that
    // later tests in the process do not write to the window.
    Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
    Trace::setStatusFormatter(Trace::defaultStatusFormatter);
    Trace::setEchoLog(true);
    Zutil::setProgressPrinter(nullptr);
    Globals::setRootsForTests({});
    Uigtk2::displayedRows().clear();
    Uigtk2::selection().clear();
  }
};

// Keeps handling events for at least ms milliseconds, whatever happens meanwhile. The monotonic
// clock counts microseconds, hence the factor of 1000.
void pump(int ms) {
  const gint64 until = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
}

std::string detailsText() { return TestSupport::textOf(GTK_WIDGET(Uigtk2::mainWindow().details)); }

TEST_F(MainGuiTest, ListsItemsWithArrowsAndDetails) {
  Uigtk2::MainWindow& w = Uigtk2::createToplevelWindow();
  // The state right after the build.
  EXPECT_STREQ(gtk_window_get_title(w.window), "Zintra");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w.profileLabel)), "No profile");
  EXPECT_EQ(w.list->rows(), 0);
  EXPECT_EQ(detailsText(), "");
  std::vector<std::string> menus;
  for (const auto& [label, m] : w.submenus) menus.push_back(label);
  EXPECT_EQ(menus, (std::vector<std::string>{"_Synchronization", "_Actions", "_Ignore", "S_ort", "_Help"}));

  // Commands in the groups, as the actions will put them.
  GtkWidget* diff = gtk_button_new_with_label("Diff");
  GtkWidget* det = gtk_button_new_with_label("Details");
  GtkWidget* act = gtk_button_new_with_label("Left");
  // The buttons are not placed in any window: being in a group is enough for their sensitivity to
  // follow the selection, and the test destroys them itself at the end.
  w.groups.diff.push_back(diff);
  w.groups.details.push_back(det);
  w.groups.action.push_back(act);

  Uigtk2::setMainWindowColumnHeaders(Uicommon::roots2string());
  // A reference to the list the window draws from, so later changes to rows[i] are seen by the
  // display functions, but not shown until one of them is called.
  auto& rows = Uigtk2::displayedRows();
  rows = {row("docs", Common::Replica1ToReplica2{}), row("docs/a.txt", Common::Replica2ToReplica1{}),
          row("docs/b.txt", Common::Conflict{""}), row("photos", Common::Merge{}),
          problem("photos/x.jpg", "Permission denied"),
          row("zeta", Common::Replica1ToReplica2{}, typ::FILE, true)};
  current(rows[1]) = Common::Replica1ToReplica2{};  // changed by the user
  rows[3].result = Uigtk2::RowResult{};
  Uigtk2::displayMain();
  ASSERT_EQ(w.list->rows(), 6);
  // Columns follow the titles: 0 and 2 are the replicas, 1 the action, 3 the status and 4 the
  // path.
  EXPECT_EQ(w.list->text(1, 4), "   a.txt");
  // Images are compared by pointer, as the list shows the window's own pixbufs and no copies. Row
  // 1 gets the blue arrow because its direction differs from its default.
  EXPECT_EQ(w.list->image(0, 1), w.right.coloured.get());
  EXPECT_EQ(w.list->image(1, 1), w.right.blue.get());
  EXPECT_EQ(w.list->image(2, 1), w.question.coloured.get());
  EXPECT_EQ(w.list->image(3, 1), w.merge.coloured.get());
  EXPECT_EQ(w.list->image(4, 1), w.failure.get());
  EXPECT_EQ(w.list->image(5, 1), w.orangeRight.coloured.get());
  EXPECT_EQ(w.list->image(3, 3), w.success.get());
  EXPECT_EQ(w.list->text(2, 3), " ");
  // The first line needing attention is selected and described.
  EXPECT_EQ(Uigtk2::currentRow(), 0);
  // Just the start is compared: the rest describes the properties of both replicas.
  EXPECT_EQ(detailsText().rfind("docs\n", 0), 0u) << detailsText();
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(diff));
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(det));

  // The problem's line: its message word-wrapped, only the details.
  Uigtk2::select(4, true);
  EXPECT_EQ(detailsText(), "photos/x.jpg\nError: Permission denied");
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(det));
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(diff));
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(act));

  // Two lines chosen by the user: no details, no diff.
  Uigtk2::select(1, false);
  GtkTreePath* p = gtk_tree_path_new_from_indices(2, -1);
  // Goes through the tree view itself, as a click would, to check that a change made in the widget
  // finds its way back to selection(). The path belongs to the caller and is freed after use.
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(w.list->view()), p);
  gtk_tree_path_free(p);
  EXPECT_EQ(Uigtk2::selection(), (std::set<int>{1, 2}));
  EXPECT_EQ(detailsText(), "");
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(diff));
  EXPECT_FALSE(GTK_WIDGET_SENSITIVE(det));
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(act));

  // A failed line after propagation.
  Uigtk2::select(5, true);
  rows[5].result = Uigtk2::RowResult{true, "disk full", std::nullopt};
  // Setting the result alone changes nothing on screen. This redraws the line and also the
  // details, as the line is the current one.
  Uigtk2::redisplay(5);
  EXPECT_EQ(w.list->text(5, 4), std::string("zeta") + Uigtk2::failedSuffix);
  EXPECT_EQ(w.list->image(5, 3), w.failure.get());
  EXPECT_EQ(detailsText(), "zeta\ndisk full");

  // Status lines reach the status bar through the trace service.
  Trace::status("Propagating updates");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(w.statusBar->label)),
               Uigtk2::formatStatus("Propagating updates", "").c_str());
  // Gives the window time to be drawn before the optional screenshot is taken from its contents.
  pump(300);
  const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
  if (keep) {
    gint ww = 0, hh = 0;
    gdk_drawable_get_size(GTK_WIDGET(w.window)->window, &ww, &hh);
    GdkPixbuf* shot = gdk_pixbuf_get_from_drawable(nullptr, GTK_WIDGET(w.window)->window, nullptr, 0, 0, 0, 0, ww, hh);
    if (shot) {
      gdk_pixbuf_save(shot, (std::string(keep) + "/main.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }

  // A profile name that is not in the locale's character set: the title is
  // made displayable like the label.
  const auto savedProfile = Prefs::selectedProfile();
  // The byte E9 is an accented e in Latin-1 but is not valid UTF-8 at the end of a string, and GTK
  // accepts only UTF-8. The selected profile is global, so the old value is put back afterwards
  // and the title drawn again.
  Prefs::selectedProfile() = std::string("caf\xE9");
  Uigtk2::displayNewProfileLabel();
  const std::string shown = Uigtk2::transcode("caf\xE9");
  EXPECT_EQ(gtk_window_get_title(w.window), "Zintra [" + shown + "]");
  EXPECT_TRUE(g_utf8_validate(gtk_window_get_title(w.window), -1, nullptr));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(w.profileLabel)), "Profile: " + shown);
  Prefs::selectedProfile() = savedProfile;
  Uigtk2::displayNewProfileLabel();

  // Ignoring every line leaves an empty list and no selection.
  rows.clear();
  // The selection holds row numbers, which would point past the end of the emptied list.
  Uigtk2::selection().clear();
  Uigtk2::displayMain();
  EXPECT_EQ(w.list->rows(), 0);
  EXPECT_TRUE(Uigtk2::selection().empty());
  EXPECT_EQ(detailsText(), "");
  for (GtkWidget* b : {diff, det, act}) gtk_widget_destroy(b);
}

TEST_F(MainGuiTest, TransferProgressInTheBarAndTheItemCells) {
  Uigtk2::MainWindow& w = Uigtk2::createToplevelWindow();
  // Installed by the build, which ran only once in this process.
  Zutil::setProgressPrinter(Uigtk2::showProgress);
  double now = 50.0;
  // Time moves only when the test changes now, so the estimate of the time left does not depend on
  // the speed of the machine.
  Uigtk2::seams().clock = [&] { return now; };
  Uigtk2::seams().drain = [] {};
  auto& rows = Uigtk2::displayedRows();
  rows = {row("a", Common::Replica1ToReplica2{}), row("b", Common::Replica2ToReplica1{})};
  // Row 1 gets no total on purpose, to show what its cell says without one.
  rows[0].bytesTotal = 1000;
  Uigtk2::displayMain();
  // A copy, because the counters go on adding up across transfers: the checks below compare
  // differences.
  const Uigtk2::TransferStats before = Uigtk2::transferStats();

  Uigtk2::initGlobalProgress(2000);
  EXPECT_STREQ(gtk_progress_bar_get_text(w.progressBar), " ");
  EXPECT_EQ(gtk_progress_bar_get_fraction(w.progressBar), 0.0);
  // The byte count is an increment, not a running total. The cell is measured against the row's
  // total, 250 / 1000 = 25%, and the bar against the global 2000.
  Zutil::showProgress(Zutil::ItemIds::ofLine(0), 250, "t");
  EXPECT_EQ(w.list->text(0, 3), " 25%");
  EXPECT_EQ(w.list->image(0, 3), nullptr);
  // With this trace on, the cell also shows the kind of transfer, "t/". It is a global switch, so
  // it is turned off again right after the call.
  Trace::enable("progress", true);
  now += 1.0;
  Zutil::showProgress(Zutil::ItemIds::ofLine(0), 250, "t");
  Trace::enable("progress", false);
  EXPECT_EQ(w.list->text(0, 3), "t/ 50%");
  // Two steps of 250 make 500 of 2000 bytes, a quarter. They took 1 second on the test's clock, so
  // the remaining 1500 bytes need 3 seconds more.
  EXPECT_EQ(gtk_progress_bar_get_fraction(w.progressBar), 0.25);
  EXPECT_EQ(std::string(gtk_progress_bar_get_text(w.progressBar)).rfind("00:03 remaining", 0), 0u);
  Zutil::showProgress(Zutil::ItemIds::ofLine(1), 10, "t");
  EXPECT_EQ(w.list->text(1, 3), "start ");  // no total known
  // The second root is remote: left-to-right bytes were written there, the
  // others here.
  EXPECT_DOUBLE_EQ(Uigtk2::transferStats().writtenThere - before.writtenThere, 500.0);
  EXPECT_DOUBLE_EQ(Uigtk2::transferStats().writtenHere - before.writtenHere, 10.0);
  // The finished line gets its status icon back.
  rows[0].result = Uigtk2::RowResult{};
  // Progress text had replaced the icon in this cell, so the line must be drawn again once it has
  // a result.
  Uigtk2::fastRedisplay(0);
  EXPECT_EQ(w.list->image(0, 3), w.success.get());
  // Detection starts with an empty bar.
  Uigtk2::displayGlobalProgress(0.0);
  EXPECT_STREQ(gtk_progress_bar_get_text(w.progressBar), " ");
  EXPECT_EQ(gtk_progress_bar_get_fraction(w.progressBar), 0.0);
}

}  // namespace
