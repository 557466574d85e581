// The main window at work, on made-up detection, reconciliation and
// propagation: the status lines, the commits, the propagation passes, the
// summary, and the rules that keep the lines still while threads write
// them.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "gtk/profiles_fixture.hpp"
#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/recon_items.hpp"
#include "ui/uitext.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/zarg.hpp"

namespace {

using Common::replicaStatus;
using Fileinfo::typ;
using TestSupport::content;
using TestSupport::different;
using Uigtk2::rowState;

// Drives the real main window through detection, synchronization and its commands while the work
// beneath is made up. A test puts items into next; detectCmd gets them through the faked scan and
// reconciliation and shows them as lines, and synchronize passes lines to the fixture's propagate,
// which logs their starts and ends. Commits go into the same log, so the order of the steps can be
// compared. Selections, directions and synchronization work on the displayed lines, so a detection
// has to come before them. The tests of plain texts at the start call their functions directly,
// without a window.
Common::reconItem copyItem(const std::string& path, Common::direction d = Common::Replica1ToReplica2{}) {
  return different(path, content(typ::FILE, replicaStatus::Modified), content(typ::FILE, replicaStatus::Unchanged), d);
}

// The first replica's file is gone and that side wins, so propagating this item removes the file
// from the second replica. Synchronization leaves such lines for its second pass.
Common::reconItem deletion(const std::string& path) {
  return different(path, content(typ::ABSENT, replicaStatus::Deleted), content(typ::FILE, replicaStatus::Unchanged),
                   Common::Replica1ToReplica2{});
}

// A line without a result is one that still waits; a result, even a successful one, marks it as
// dealt with.
rowState row(Common::reconItem item, std::optional<Uigtk2::RowResult> result = std::nullopt) {
  return {std::move(item), 0, 0, std::move(result)};
}

const Uigtk2::RowResult ok{};
// The three fields are the failed flag, the message and the detail, which stays empty here; the
// value-initialized ok above counts as a success.
Uigtk2::RowResult failed(const std::string& m) { return {true, m, std::nullopt}; }

std::vector<std::string> paths(const std::vector<Path>& ps) {
  std::vector<std::string> out;
  for (const Path& p : ps) out.push_back(p.toString());
  return out;
}

// ---------------------------------------------------------------- texts

TEST(SyncTest, SummaryClassesAndTexts) {
  // Only the current direction is changed to a conflict, as when a user skips an item that had a
  // direction. That is what separates the label "skipped" from "conflict", which the item "c" gets
  // because it was a conflict from the start.
  Common::reconItem userSkipped = copyItem("s");
  std::get<Common::Different>(userSkipped.outcome).diff.currentDirection = Common::Conflict{""};
  Common::reconItem partial =
      different("p", content(typ::FILE, replicaStatus::Modified), content(typ::FILE, replicaStatus::Unchanged),
                Common::Replica1ToReplica2{}, true);
  // A successful result does not settle the class of a line: "c" and the partial directory both
  // have one, yet they are counted as skipped and as partial. "done" falls in no class.
  const std::vector<rowState> rows = {
      row(copyItem("done"), ok), row(copyItem("bad"), failed("disk full")),
      row(partial, ok),          row(copyItem("c", Common::Conflict{"both changed"}), ok),
      row(userSkipped),          row({Path::fromString("x"), Path::fromString("x"), Common::Problematic{"unreadable"}}),
  };
  const Uigtk2::Summary s = Uigtk2::summaryOf(rows);
  ASSERT_EQ(s.failures.size(), 1u);
  EXPECT_EQ(s.failures[0].row, 1);
  EXPECT_EQ(s.failures[0].messages, std::vector<std::string>{"disk full"});
  EXPECT_EQ(s.failures[0].label, "transport failure");
  ASSERT_EQ(s.partials.size(), 1u);
  EXPECT_EQ(s.partials[0].messages, std::vector<std::string>{"unreadable x"});
  EXPECT_EQ(s.partials[0].label, "partial transfer (errors during update detection)");
  // The skipped lines keep the order of the list: "c", then "s", then "x".
  ASSERT_EQ(s.skipped.size(), 3u);
  EXPECT_EQ(s.skipped[0].label, "conflict");
  EXPECT_EQ(s.skipped[1].label, "skipped");
  EXPECT_EQ(s.skipped[2].label, "error during update detection");
  EXPECT_EQ(s.skipped[2].messages, std::vector<std::string>{"unreadable"});

  struct Case {
    int f, p, s;
    const char* status;
    const char* message;
  };
  // Kinds with a count of zero are left out. A single kind is told in one sentence and several
  // become a list, so {2, 0, 0} gives "There were 2 failures." and {1, 0, 1} gives two items. The
  // sentence about success appears when there are no failures, even if lines were skipped. The run
  // of blanks after "complete" is part of the status text.
  const Case cases[] = {
      {0, 0, 0, "Synchronization complete         ", nullptr},
      {1, 0, 1, "Synchronization complete         1 failure, 1 skipped",
       "The replicas are not fully synchronized.\nThere were:\n  - one failure;\n  - one skipped item."},
      {2, 0, 0, "Synchronization complete         2 failures",
       "The replicas are not fully synchronized.\nThere were 2 failures."},
      {0, 0, 1, "Synchronization complete         1 skipped",
       "The synchronization was successful.\n\nThe replicas are not fully synchronized.\nThere was one skipped "
       "item."},
      {0, 2, 3, "Synchronization complete         2 partially transferred, 3 skipped",
       "The synchronization was successful.\n\nThe replicas are not fully synchronized.\nThere were:\n  - 2 "
       "partially transferred directories;\n  - 3 skipped items."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Uigtk2::completionText(c.f, c.p, c.s), c.status);
    // Without failures, partial transfers or skipped items there is no summary text to compare, so
    // the function is not called for that row.
    if (c.message) {
      EXPECT_EQ(Uigtk2::summaryMessage(c.f, c.p, c.s), c.message);
    }
  }
}

TEST(SyncTest, MessageLines) {
  using V = std::vector<std::string>;
  // Line breaks at the two ends are dropped, while an empty line in the middle is kept: "a\n\nb"
  // gives three lines, and "\n" gives none.
  const std::pair<const char*, V> cases[] = {
      {"", V{}}, {"\n", V{}}, {"one", V{"one"}}, {"\none\ntwo\n", V{"one", "two"}}, {"a\n\nb", V{"a", "", "b"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(Uigtk2::messageLines(text), lines) << text;
}

TEST(SyncTest, RecheckPathsAndPropagateLabels) {
  Common::reconItem skipped = copyItem("s");
  std::get<Common::Different>(skipped.outcome).diff.currentDirection = Common::Conflict{""};
  // Only "done" is finished. The skipped item and the problematic one have a successful result
  // too, but their differences remain, so they are scanned again.
  const std::vector<rowState> rows = {
      row(copyItem("done"), ok), row(copyItem("bad"), failed("x")), row(copyItem("new")), row(skipped, ok),
      row({Path::fromString("p"), Path::fromString("p"), Common::Problematic{"m"}}, ok)};
  // The last line first.
  EXPECT_EQ(paths(Uigtk2::recheckPaths(rows)), (std::vector<std::string>{"p", "s", "new", "bad"}));
  EXPECT_TRUE(Uigtk2::recheckPaths({row(copyItem("done"), ok)}).empty());

  using P = std::pair<std::string, std::string>;
  // Left and right are used when the first argument is true or when both names are the same, since
  // "from local to local" would not tell the sides apart.
  EXPECT_EQ(Uigtk2::propagateLabels(true, "local", "h"), P("Left to Right", "Right to Left"));
  EXPECT_EQ(Uigtk2::propagateLabels(false, "local", "local"), P("Left to Right", "Right to Left"));
  EXPECT_EQ(Uigtk2::propagateLabels(false, "local", "h"), P("from local to h", "from h to local"));
}

// ---------------------------------------------------------------- the window at work

class SyncGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    ZINTRA_NEED_DISPLAY();
    // The resets come before the window is built, so that it does not start with lines, a lock or
    // a run left by an earlier test.
    Uigtk2::resetForTests();
    Uigtk2::resetRunForTests();
    // With both roots on the local host the direction entries read left and right. The tests that
    // need host names set other roots.
    Globals::setRootsForTests({{Common::LocalHost{}, Fspath::fromTrusted("/tmp/one")},
                               {Common::LocalHost{}, Fspath::fromTrusted("/tmp/two")}});
    w = &Uigtk2::createToplevelWindow();
    Uigtk2::setToplevelWindow(w->window);
    // Another test of this process may have put the defaults back.
    Trace::setMessageDisplayer(Uigtk2::displayStatus);
    Trace::setStatusFormatter(Uigtk2::formatStatus);
    Zutil::setProgressPrinter(Uigtk2::showProgress);
    // The propagation functions are global to the process; the copy lets TearDown put them back
    // before the fixture they point to is gone.
    savedPropagation = Uitext::propagation();
    Prefs::set(Globals::batch(), false);
    auto& run = Uigtk2::runSeams();
    // Records what the scan was asked for and returns no updates. The faked reconciliation ignores
    // its input, so the empty list does no harm.
    run.findUpdatesOnPaths = [this](bool, const std::vector<Path>& paths, const Update::PreviousPaths& previous) {
      previousSeen = previous;
      pathsSeen = paths;
      // Read during the scan, because a recheck changes this preference for the scan alone and has
      // restored it by the time the test can look.
      confirmbigdelSeen = Prefs::read(Globals::confirmbigdel());
      return std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>>{};
    };
    // Hands out a copy of next, so repeated detections show the same items until a test changes
    // it.
    run.reconcile = [this](std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>>) { return next; };
    run.archivesExisted = [this] { return existed; };
    run.commitUpdates = [this] {
      // The number of lines tells where in the detection the commit fell: 0 on a first run means
      // before the items were shown.
      commits.push_back(w->list->rows());
      log.push_back("commit");
    };
    Uitext::propagation() =
        Uitext::Propagation{[this](Common::root, Common::root, Common::reconItem ri, Zutil::ItemId,
                                   Uitext::MergeConfirm confirm) { return propagate(ri, confirm); },
                            [this] { log.push_back("logStart"); }, [this] { log.push_back("logFinish"); }};
  }
  void TearDown() override {
    Uitext::propagation() = savedPropagation;
    Uigtk2::resetRunForTests();
    Prefs::set(Globals::batch(), false);
    Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
    Trace::setStatusFormatter(Trace::defaultStatusFormatter);
    Zutil::setProgressPrinter(nullptr);
    Globals::setRootsForTests({});
    Uigtk2::displayedRows().clear();
    Uigtk2::selection().clear();
  }

  // The made-up propagation: "bad" fails, a merge asks before it commits,
  // the others succeed a little later, each start and end logged.
  Lwt::Promise<Lwt::Unit> propagate(const Common::reconItem& ri, const Uitext::MergeConfirm& confirm) {
    const std::string p = ri.firstPath.toString();
    log.push_back("start " + p);
    // Called while the line is being propagated, so a test can act as a user who clicks or types
    // in the middle of a synchronization.
    if (during) during();
    // The message has two lines, so that the summary's treatment of the second one can be seen.
    if (p == "bad") return Lwt::fail<Lwt::Unit>(Util::Transient("disk full\nno space left"));
    const auto& d = std::get<Common::Different>(ri.outcome).diff;
    // The question is put for merges alone, as the && stops before confirm for other directions. A
    // false answer makes the line fail.
    if (std::holds_alternative<Common::Merge>(d.currentDirection) &&
        !confirm("Results of merging " + p, "merged " + p))
      return Lwt::fail<Lwt::Unit>(Util::Transient("Merge command canceled by the user"));
    // The short sleep makes an item end later than it starts. If everything ended at once, the log
    // could not show whether the deletions wait for the copies.
    return Lwt::bind(Lwt_unix::sleep(0.02), [this, p](const Lwt::Unit&) {
      log.push_back("end " + p);
      return Lwt::return_unit();
    });
  }

  std::string status() const { return gtk_label_get_text(GTK_LABEL(w->statusBar->label)); }
  // Expected texts go through the same formatter as the displayed ones, so the comparisons do not
  // depend on how it lays them out.
  static std::string shown(const std::string& s) { return Uigtk2::formatStatus(s, ""); }
  // The first widget of the group speaks for the others, which share its sensitivity.
  bool goSensitive() const { return GTK_WIDGET_SENSITIVE(w->groups.go.front()); }

  Uigtk2::MainWindow* w = nullptr;
  Uitext::Propagation savedPropagation;
  Recon::reconcileResult next;
  bool existed = true;
  std::vector<int> commits;  // the lines shown at each commit
  std::vector<std::string> log;
  std::function<void()> during;
  Update::PreviousPaths previousSeen;
  std::vector<Path> pathsSeen;
  bool confirmbigdelSeen = false;
};

TEST_F(SyncGuiTest, DetectionStatusAndCommits) {
  struct Case {
    const char* name;
    bool existed;
    bool anyEqual;
    std::vector<Common::reconItem> items;
    const char* status;
    std::vector<int> commits;
  };
  const Case cases[] = {
      {"unchanged", true, false, {}, "Everything is up to date", {}},
      // Reconciliation committed once itself; the window commits again.
      {"identical", true, true, {}, "Replicas have been changed only in identical ways since last sync", {0}},
      // A first run commits before the user sees the items.
      {"first run",
       false,
       false,
       {copyItem("a"), copyItem("b")},
       "Check and/or adjust selected actions; then press Go",
       {0}},
  };
  // The rounds share one window and the same state, so a later case also replaces the lines left
  // by the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    existed = c.existed;
    next = Recon::reconcileResult{c.items, c.anyEqual, {}};
    commits.clear();
    Uigtk2::detectCmd();
    EXPECT_EQ(status(), shown(c.status));
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(w->list->rows(), static_cast<int>(c.items.size()));
    EXPECT_EQ(goSensitive(), !c.items.empty());
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(w->groups.rescan.front()));
    ASSERT_TRUE(Uigtk2::unsynchronizedPaths().has_value());
    // After a detection nothing has been propagated yet, so the paths left to synchronize are as
    // many as the items found.
    EXPECT_EQ(paths(Uigtk2::unsynchronizedPaths()->first).size(), c.items.size());
  }
  // The next detection is handed the items found.
  Uigtk2::detectCmd();
  ASSERT_TRUE(previousSeen.has_value());
  EXPECT_EQ(paths(previousSeen->first), (std::vector<std::string>{"a", "b"}));
  // Nothing to synchronize on an empty list.
  next = Recon::reconcileResult{};
  Uigtk2::detectCmd();
  // Synchronization expects the action lock to be held, as it is when the command comes from the
  // window.
  Uigtk2::getLock(Uigtk2::synchronize);
  EXPECT_EQ(status(), shown("Nothing to synchronize"));
}

TEST_F(SyncGuiTest, SynchronizationPassesStatusAndSummary) {
  // The deletion stands first in the list, so an order that simply followed the lines would start
  // it before the copies.
  next = Recon::reconcileResult{
      {deletion("gone"), copyItem("a"), copyItem("bad"), copyItem("c", Common::Conflict{"both changed"})}, false, {}};
  Uigtk2::detectCmd();
  // Forgets what the detection logged, so that the first entry below belongs to the
  // synchronization.
  log.clear();
  std::string message, details;
  TestSupport::Responder r(TestSupport::Answer::Return, "", "", [&](const TestSupport::DialogView& v) {
    message = v.labels.front();
    for (GtkWidget* d : TestSupport::shownDialogs())
      for (GtkWidget* t : TestSupport::widgetsOf(d, GTK_TYPE_TEXT_VIEW)) details = TestSupport::textOf(t);
  });
  Uigtk2::getLock(Uigtk2::synchronize);
  // One dialog in all, the summary: the failed line opens no box of its own.
  EXPECT_EQ(r.answered(), 1);
  // Every copy has ended before the deletion starts; the commit follows.
  const std::vector<std::string> order(log.begin(), log.end());
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_EQ(order.front(), "logStart");
  EXPECT_LT(at("end a"), at("start gone"));
  // The conflict is handed to the propagation as well and ends in the first pass; the summary
  // still counts it as skipped.
  EXPECT_LT(at("end c"), at("start gone"));
  EXPECT_LT(at("end gone"), at("logFinish"));
  EXPECT_LT(at("logFinish"), at("commit"));
  EXPECT_EQ(status(), shown("Synchronization complete         1 failure, 1 skipped"));
  EXPECT_EQ(message,
            "Synchronization summary\n\nThe replicas are not fully synchronized.\nThere were:\n  - one "
            "failure;\n  - one skipped item.");
  // A failure is followed by its message, with the bullet on the first line only. The conflict
  // gets its label alone, and its text "both changed" is not shown.
  EXPECT_EQ(details, "bad \u2014 transport failure\n\u2022 disk full\nno space left\nc \u2014 conflict\n");
  const auto& rows = Uigtk2::displayedRows();
  ASSERT_EQ(rows.size(), 4u);
  // Column 3 holds the state image and column 4 the path, to which a failed line adds a suffix.
  EXPECT_EQ(w->list->image(0, 3), w->success.get());
  EXPECT_EQ(w->list->image(2, 3), w->failure.get());
  EXPECT_EQ(w->list->text(2, 4), std::string("bad") + Uigtk2::failedSuffix);
  // The lines now have results, so Go is off, while a rescan is possible again.
  EXPECT_FALSE(goSensitive());
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(w->groups.rescan.front()));
  ASSERT_TRUE(Uigtk2::unsynchronizedPaths().has_value());
  // "bad" failed and "c" was skipped, so these two are kept for the next run, in the order of the
  // list.
  EXPECT_EQ(paths(Uigtk2::unsynchronizedPaths()->first), (std::vector<std::string>{"bad", "c"}));
}

// The lines are written by the propagation's threads: a batch-mode
// synchronization holds the lock, and the direction commands wait.
TEST_F(SyncGuiTest, BatchSynchronizationHoldsTheLockAndDirectionsStay) {
  next = Recon::reconcileResult{{copyItem("a"), copyItem("b")}, false, {}};
  std::vector<bool> busyDuring;
  during = [&] {
    busyDuring.push_back(Uigtk2::busy());
    Uigtk2::select(1, false);
    Uigtk2::leftAction();
    // The list's own arrow key, as the user presses it.
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    // Freeing the event drops a reference to its window, so the event is given one of its own;
    // without it the list's window would lose a reference that it still needs.
    e->key.window = GDK_WINDOW(g_object_ref(GTK_WIDGET(w->list->view())->window));
    e->key.keyval = GDK_KEY_Left;
    gboolean handled = FALSE;
    g_signal_emit_by_name(w->list->view(), "key-press-event", e, &handled);
    // The list takes the key even though no line changes, so it is not passed on to another
    // handler.
    EXPECT_TRUE(handled);
    gdk_event_free(e);
  };
  Prefs::set(Globals::batch(), true);
  // In batch mode the detection goes on to the synchronization by itself, so both are over when
  // this returns.
  Uigtk2::detectCmd();
  // Batch mode covers that one run and is off afterwards, so the later detection in this test
  // stops and waits for the user.
  EXPECT_FALSE(Prefs::read(Globals::batch()));
  EXPECT_EQ(busyDuring, (std::vector<bool>{true, true}));
  for (const rowState& r : Uigtk2::displayedRows()) {
    ASSERT_TRUE(r.result.has_value());
    EXPECT_FALSE(r.result->failed);
    const auto& d = std::get<Common::Different>(r.item.outcome).diff;
    // The left command and the arrow key would have turned the selected line to Replica2ToReplica1
    // had they been let through.
    EXPECT_TRUE(std::holds_alternative<Common::Replica1ToReplica2>(d.currentDirection));
  }
  EXPECT_EQ(status(), shown("Synchronization complete         "));
  // Idle again, the arrow key changes a line without a result.
  next = Recon::reconcileResult{{copyItem("a")}, false, {}};
  Uigtk2::detectCmd();
  Uigtk2::select(0, false);
  Uigtk2::leftAction();
  EXPECT_TRUE(std::holds_alternative<Common::Replica2ToReplica1>(
      std::get<Common::Different>(Uigtk2::displayedRows()[0].item.outcome).diff.currentDirection));
  EXPECT_EQ(w->list->image(0, 1), w->left.blue.get());
}

TEST_F(SyncGuiTest, IgnoringTheRootIsRefusedInTheStatusBar) {
  next = Recon::reconcileResult{{copyItem("")}, false, {}};
  Uigtk2::detectCmd();
  Uigtk2::select(0, false);
  for (auto pattern : {Uicommon::ignorePath, Uicommon::ignoreName}) {
    // Clears the status before each pattern, so the second round cannot pass on the text left by
    // the first.
    Trace::status("");
    // The refusal is said in the status bar and must not leave the command as an exception.
    EXPECT_NO_THROW(Uigtk2::addRegExpByPath(pattern));
    EXPECT_EQ(status(), shown("Can't ignore the root path!"));
    EXPECT_EQ(Uigtk2::displayedRows().size(), 1u);
  }
}

// ---------------------------------------------------------------- menus, toolbar and keys

// One line per entry: mnemonic label, accelerator ("S-" Shift, "C-"
// Control), stock image, group; "-" for a separator.
std::vector<std::string> entriesOf(GtkMenu* menu, const Uigtk2::ActionGroups& g) {
  // Names the first group that holds the widget, or "none". The group decides when an entry is
  // greyed out, so an entry in the wrong group shows up in the comparison.
  auto groupOf = [&g](GtkWidget* w) -> std::string {
    const std::pair<const char*, const std::vector<GtkWidget*>*> groups[] = {
        {"action", &g.action}, {"diff", &g.diff}, {"go", &g.go}, {"rescan", &g.rescan}, {"details", &g.details}};
    for (const auto& [name, members] : groups)
      if (std::find(members->begin(), members->end(), w) != members->end()) return name;
    return "none";
  };
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("-");
      continue;
    }
    std::string line = gtk_label_get_label(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))));
    // Every key that activates the entry, its own and the extra ones.
    std::set<std::string> keys;
    // The list of closures is the caller's to free; the closures belong to their accelerator
    // groups.
    GList* closures = gtk_widget_list_accel_closures(item);
    for (GList* k = closures; k; k = k->next) {
      GClosure* closure = static_cast<GClosure*>(k->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      // A closure does not tell its key, so its group is searched for the entry with the same
      // pointer. The result points into the group and is not freed.
      GtkAccelKey* key = group ? gtk_accel_group_find(
                                     group, [](GtkAccelKey*, GClosure* c, gpointer data) -> gboolean { return c == data; }, closure)
                               : nullptr;
      if (key && key->accel_key != 0)
        keys.insert(std::string(key->accel_mods & GDK_SHIFT_MASK ? "S-" : "") +
                    (key->accel_mods & GDK_CONTROL_MASK ? "C-" : "") + gdk_keyval_name(key->accel_key));
    }
    g_list_free(closures);
    // The set sorts the keys by character code and so puts capitals first, which gives "S-greater
    // greater period" whatever the order in which they were added.
    for (const std::string& k : keys) line += " " + k;
    if (GTK_IS_IMAGE_MENU_ITEM(item)) {
      GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item));
      gchar* stock = nullptr;
      // A stock name can be asked only of an image made from a stock item. The name stays with the
      // image and is not freed.
      if (image && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_STOCK) {
        gtk_image_get_stock(GTK_IMAGE(image), &stock, nullptr);
        line += std::string(" ") + stock;
      }
    }
    out.push_back(line + " [" + groupOf(item) + "]");
  }
  g_list_free(children);
  return out;
}

GtkMenu* menuOf(const Uigtk2::MainWindow& w, const std::string& label) {
  for (const auto& [l, m] : w.submenus)
    if (l == label) return m.first;
  return nullptr;
}

TEST_F(SyncGuiTest, MenusAndToolbar) {
  using V = std::vector<std::string>;
  EXPECT_EQ(entriesOf(menuOf(*w, "_Synchronization"), w->groups),
            (V{"_Go g gtk-execute [go]", "_Rescan r gtk-refresh [rescan]",
               "_Detect Updates and Proceed (Without Waiting) a [rescan]", "Re_check Unsynchronized Items f [rescan]",
               "-", "Change _Profile... p gtk-open [rescan]", "-", "Show _Statistics [none]", "-",
               "_Quit C-q q gtk-quit [none]"}));
  const V actions{"Select _All C-a gtk-select-all [rescan]",
                  "_Deselect All S-C-a [rescan]",
                  "-",
                  "Propagate Left to Right S-greater greater period gtk-go-forward [action]",
                  "Propagate Right to Left S-comma S-less less gtk-go-back [action]",
                  "Do _Not Propagate Changes S-minus slash gtk-no [action]",
                  "_Merge the Files m gtk-add [action]",
                  "-",
                  "Resolve Conflicts in Favor of First Root [action]",
                  "Resolve Conflicts in Favor of Second Root [action]",
                  "Resolve Conflicts in Favor of Most Recently Modified [action]",
                  "Resolve Conflicts in Favor of Least Recently Modified [action]",
                  "-",
                  "Force Newer Files to Replace Older Ones [action]",
                  "Force Older Files to Replace Newer Ones [action]",
                  "-",
                  "_Revert to Zintra's Recommendations [action]",
                  "Revert to the Merging Default, if Available [action]",
                  "-",
                  "Show _Diffs d gtk-dialog-info [diff]",
                  "Detailed _Information i gtk-info [details]"};
  // The hook sets the texts that depend on the roots, so it runs before the menu is read and again
  // after the roots change.
  w->profileLoadHook();
  EXPECT_EQ(entriesOf(menuOf(*w, "_Actions"), w->groups), actions);
  EXPECT_EQ(entriesOf(menuOf(*w, "_Ignore"), w->groups),
            (V{"Permanently Ignore This _Path S-i [action]", "Permanently Ignore Files with this _Extension S-e [action]",
               "Permanently Ignore Files with this _Name (in any Dir) S-n [action]"}));
  EXPECT_EQ(entriesOf(menuOf(*w, "S_ort"), w->groups),
            (V{"Sort by _Name [rescan]", "Sort by _Size [rescan]", "Sort Ne_w Entries First [rescan]",
               "_Default Ordering [rescan]"}));
  // With the second root on another host the two entries name the hosts;
  // their keys stay.
  Globals::setRootsForTests({{Common::LocalHost{}, Fspath::fromTrusted("/tmp/one")},
                             {Common::RemoteHost{"far"}, Fspath::fromTrusted("/tmp/two")}});
  w->profileLoadHook();
  V remote = actions;
  // Entries 3 and 4 are the two directions, counted from 0 with the separator at 2. The rest of
  // the menu is expected to stay as it was.
  remote[3] = "Propagate from local to far S-greater greater period gtk-go-forward [action]";
  remote[4] = "Propagate from far to local S-comma S-less less gtk-go-back [action]";
  EXPECT_EQ(entriesOf(menuOf(*w, "_Actions"), w->groups), remote);

  V tools;
  for (int i = 0; i < gtk_toolbar_get_n_items(w->toolbar); i++) {
    GtkToolItem* t = gtk_toolbar_get_nth_item(w->toolbar, i);
    if (GTK_IS_SEPARATOR_TOOL_ITEM(t)) {
      tools.push_back("space");
      continue;
    }
    gchar* stock = nullptr;
    gtk_image_get_stock(GTK_IMAGE(gtk_tool_button_get_icon_widget(GTK_TOOL_BUTTON(t))), &stock, nullptr);
    // The tooltip is a fresh copy, freed below, and may be null; the stock name above belongs to
    // the image.
    gchar* tip = gtk_widget_get_tooltip_text(gtk_bin_get_child(GTK_BIN(t)));
    tools.push_back(std::string(gtk_tool_button_get_label(GTK_TOOL_BUTTON(t))) + "|" + (tip ? tip : "") + "|" + stock);
    g_free(tip);
  }
  EXPECT_EQ(tools, (V{"Left to Right|Propagate selected items\nfrom the left replica to the right one|gtk-go-forward",
                      "Skip|Skip selected items|gtk-no",
                      "Right to Left|Propagate selected items\nfrom the right replica to the left one|gtk-go-back",
                      "Merge|Merge selected files|gtk-add", "space",
                      "Diff|Compare the two files at each replica|gtk-dialog-info",
                      "Details|Show detailed information about\nan item, when available|gtk-info", "space",
                      "Go|Perform the synchronization|gtk-execute", "Rescan|Check for updates|gtk-refresh", "space",
                      "Change Profile|Select a different profile|gtk-open"}));
}

// The extra keys of the direction entries are not symmetric.
TEST_F(SyncGuiTest, DirectionKeys) {
  using D = Common::direction;
  struct Case {
    guint key;
    GdkModifierType mods;
    D direction;
  };
  const GdkModifierType none = GdkModifierType(0);
  const Case cases[] = {
      {GDK_KEY_period, none, Common::Replica1ToReplica2{}},  {GDK_KEY_greater, none, Common::Replica1ToReplica2{}},
      {GDK_KEY_greater, GDK_SHIFT_MASK, Common::Replica1ToReplica2{}},
      {GDK_KEY_comma, GDK_SHIFT_MASK, Common::Replica2ToReplica1{}},
      {GDK_KEY_less, GDK_SHIFT_MASK, Common::Replica2ToReplica1{}},  {GDK_KEY_less, none, Common::Replica2ToReplica1{}},
      {GDK_KEY_slash, none, Common::Conflict{""}},                   {GDK_KEY_minus, GDK_SHIFT_MASK, Common::Conflict{""}},
      {GDK_KEY_m, none, Common::Merge{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gdk_keyval_name(c.key) + std::string(c.mods ? " with Shift" : ""));
    // Each key starts from a direction it changes.
    const bool toRight = std::holds_alternative<Common::Replica1ToReplica2>(c.direction);
    // Starts from the opposite side, or from left to right for the skip and merge keys. A key that
    // did nothing would leave another direction than the expected one.
    next = Recon::reconcileResult{
        {copyItem("a", toRight ? D(Common::Replica2ToReplica1{}) : D(Common::Replica1ToReplica2{}))}, false, {}};
    Uigtk2::detectCmd();
    Uigtk2::select(0, false);
    // True means that the window has this key and modifier and that its entry was sensitive enough
    // to run.
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w->window), c.key, c.mods));
    const auto& d = std::get<Common::Different>(Uigtk2::displayedRows()[0].item.outcome).diff;
    // Compares which kind of direction it is, not the text that a conflict carries.
    EXPECT_EQ(d.currentDirection.index(), c.direction.index());
  }
  // The comma without Shift is no key of the window.
  next = Recon::reconcileResult{{copyItem("a", Common::Replica2ToReplica1{})}, false, {}};
  Uigtk2::detectCmd();
  Uigtk2::select(0, false);
  EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(w->window), GDK_KEY_comma, none));
}

// The progress of a comparison counts the bytes of the side to fetch, as
// detection recorded them; a failed comparison is said in the status bar.
TEST_F(SyncGuiTest, DiffsCountTheFetchedSideAndReportFailures) {
  const auto savedDiff = Uicommon::seams().diff;
  Common::reconItem item = copyItem("a");
  auto& d = std::get<Common::Different>(item.outcome).diff;
  d.content1.updateSize = {1, 111};
  d.content2.updateSize = {1, 222};
  // The lengths differ from the recorded sizes, so a total taken from them would be 5 instead of
  // 111 or 222.
  d.content1.props.length = d.content2.props.length = 5;
  struct Case {
    bool firstRemote;
    bool fails;
    Zutil::ByteCount size;
  };
  // With both roots local the second side is the one counted, 222; with the first root remote it
  // is the first, 111. A failure does not change the total set beforehand.
  for (const Case c : {Case{false, false, 222}, Case{true, false, 111}, Case{false, true, 222}}) {
    SCOPED_TRACE(c.firstRemote ? "first root remote" : "both local");
    Globals::setRootsForTests(
        {{c.firstRemote ? Common::host(Common::RemoteHost{"far"}) : Common::host(Common::LocalHost{}),
          Fspath::fromTrusted("/tmp/one")},
         {Common::LocalHost{}, Fspath::fromTrusted("/tmp/two")}});
    next = Recon::reconcileResult{{item}, false, {}};
    Uigtk2::detectCmd();
    Uigtk2::select(0, false);
    std::optional<Zutil::ByteCount> total;
    Uicommon::seams().diff = [&](Common::root, Path, Common::updateInfo, Common::root, Path, Common::updateInfo,
                                 Uicommon::DiffDisplay display, Zutil::ItemId) {
      // Read inside the comparison, which shows that the total was set before any byte could be
      // counted.
      total = Uigtk2::displayedRows()[0].bytesTotal;
      if (c.fails) throw Util::Transient("diff went wrong");
      display("Diff of a", "- one\n+ two");
    };
    Uigtk2::diffCmd();
    EXPECT_EQ(total, c.size);
    if (c.fails) {
      EXPECT_EQ(status(), shown("diff went wrong"));
    }
    GtkWidget* shownBox = nullptr;
    GList* tops = gtk_window_list_toplevels();
    // The diff window is found by its title among the visible top-level windows. The title may be
    // null and is tested before a string is made of it.
    for (GList* t = tops; t; t = t->next)
      if (GTK_WIDGET_VISIBLE(t->data) && gtk_window_get_title(GTK_WINDOW(t->data)) &&
          std::string(gtk_window_get_title(GTK_WINDOW(t->data))) == "Diff of a")
        shownBox = GTK_WIDGET(t->data);
    g_list_free(tops);
    EXPECT_EQ(shownBox != nullptr, !c.fails);
    // Removed at once, so that the failing round cannot find the window of an earlier one.
    if (shownBox) gtk_widget_destroy(shownBox);
  }
  Uicommon::seams().diff = savedDiff;
}

// A merge's report becomes its line's detail; with confirmmerge the user
// is asked first, and saying no fails the line.
TEST_F(SyncGuiTest, MergesAskAndKeepTheirReport) {
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmmerge" : "no question");
    Prefs::set(Uicommon::confirmmerge(), confirm);
    next = Recon::reconcileResult{{copyItem("m", Common::Merge{})}, false, {}};
    Uigtk2::detectCmd();
    std::vector<TestSupport::DialogView> seen;
    // Enter answers the question's default (no) and closes the summary.
    TestSupport::Responder r(TestSupport::Answer::Return, "", "",
                             [&](const TestSupport::DialogView& v) { seen.push_back(v); });
    // The question comes up while a line is being propagated, so the Responder has to be in place
    // before this call.
    Uigtk2::getLock(Uigtk2::synchronize);
    const auto& result = Uigtk2::displayedRows().at(0).result;
    ASSERT_TRUE(result.has_value());
    // The report is kept in both rounds, so a user who refused the merge can still read what it
    // did.
    EXPECT_EQ(result->detail, std::optional<std::string>("merged m"));
    EXPECT_EQ(result->failed, confirm);
    // With the question there are two dialogs, the question and then the summary of the failure.
    // Without it the run succeeds fully, and such a run shows no summary.
    ASSERT_EQ(seen.size(), confirm ? 2u : 0u);
    if (confirm) {
      EXPECT_EQ(seen[0].labels.front(), "Results of merging m\n\nDo you want to commit the changes to the replicas ?");
      EXPECT_EQ(result->message, "Merge command canceled by the user");
      EXPECT_EQ(status(), shown("Synchronization complete         1 failure"));
    }
  }
  Prefs::set(Uicommon::confirmmerge(), false);
}

// A dangerous deletion stops batch mode: the user is warned and nothing is
// propagated.
TEST_F(SyncGuiTest, DangerousPathsStopBatchMode) {
  std::vector<std::string> warnings;
  // Warnings go into the list in place of a dialog. The printer refers to a local, so it is
  // removed at the end of the test.
  Util::setWarnPrinter([&](const std::string& text) { warnings.push_back(text); });
  // The empty path is the root of the replica, so the deletion would take everything.
  const std::vector<Path> dangerous{Path::empty()};
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirmbigdel" : "no question");
    warnings.clear();
    log.clear();
    Prefs::set(Globals::confirmbigdel(), confirm);
    Prefs::set(Globals::batch(), true);
    next = Recon::reconcileResult{{deletion("gone")}, false, dangerous};
    Uigtk2::detectCmd();
    // Batch mode is off in both rounds, once because the warning stopped it and once because its
    // run is over.
    EXPECT_FALSE(Prefs::read(Globals::batch()));
    EXPECT_EQ(warnings, confirm ? std::vector<std::string>{Uicommon::dangerousPathMsg(dangerous)}
                                : std::vector<std::string>{});
    // With the question on, the line still waits for the user; with it off, the deletion was
    // propagated and has a result.
    EXPECT_EQ(Uigtk2::displayedRows().at(0).result.has_value(), !confirm);
    EXPECT_EQ(std::count(log.begin(), log.end(), "start gone"), confirm ? 0 : 1);
  }
  Util::setWarnPrinter(nullptr);
  Prefs::set(Globals::confirmbigdel(), true);
}

// "Re_check Unsynchronized Items" scans what the last run left, without the
// question about big deletions, and puts the preferences back.
TEST_F(SyncGuiTest, RecheckScansWhatIsLeft) {
  next = Recon::reconcileResult{{copyItem("a"), copyItem("bad")}, false, {}};
  Uigtk2::detectCmd();
  // Closes the summary that the failure of "bad" brings up; nobody else would answer it.
  TestSupport::Responder r(TestSupport::Answer::Return);
  Uigtk2::getLock(Uigtk2::synchronize);
  // A path of the user's own, which the recheck replaces for its scan and has to put back.
  const std::vector<Path> before{Path::fromString("x")};
  Prefs::set(Globals::path(), before);
  Prefs::set(Globals::confirmbigdel(), true);
  Uigtk2::recheck();
  EXPECT_EQ(paths(pathsSeen), std::vector<std::string>{"bad"});
  // The recheck hands over no previous paths: the path preference already limits the scan to what
  // is left.
  EXPECT_FALSE(previousSeen.has_value());
  EXPECT_FALSE(confirmbigdelSeen);
  EXPECT_EQ(paths(Prefs::read(Globals::path())), std::vector<std::string>{"x"});
  EXPECT_TRUE(Prefs::read(Globals::confirmbigdel()));
  // A recheck sees a part of the replicas only, so its items are not kept as the full list of what
  // is unsynchronized.
  EXPECT_FALSE(Uigtk2::unsynchronizedPaths().has_value());
  Prefs::set(Globals::path(), std::vector<Path>{});
}

// A direction command on several lines changes only the lines that still
// wait and differ.
TEST_F(SyncGuiTest, DirectionsChangeOnlyWaitingLines) {
  next = Recon::reconcileResult{
      {copyItem("done"), {Path::fromString("p"), Path::fromString("p"), Common::Problematic{"m"}}, copyItem("wait")},
      false,
      {}};
  Uigtk2::detectCmd();
  Uigtk2::displayedRows()[0].result = ok;
  gtk_tree_selection_select_all(gtk_tree_view_get_selection(w->list->view()));
  Uigtk2::leftAction();
  auto direction = [](int i) {
    return std::get<Common::Different>(Uigtk2::displayedRows()[static_cast<std::size_t>(i)].item.outcome)
        .diff.currentDirection;
  };
  EXPECT_TRUE(std::holds_alternative<Common::Replica1ToReplica2>(direction(0)));
  EXPECT_TRUE(std::holds_alternative<Common::Replica2ToReplica1>(direction(2)));
  // The lines that the command passed over stay selected with the rest.
  EXPECT_EQ(Uigtk2::selection(), (std::set<int>{0, 1, 2}));
}

// A profile shortcut loads its profile and detects, with the lines kept
// but no command working on them meanwhile; a rescan reloads the profile
// only when its file changed, and then without the wait message.
TEST_F(SyncGuiTest, ProfileShortcutAndReload) {
  TestSupport::ProfileDir dir;
  const TestSupport::TempDir& t = dir.dir();
  for (const char* d : {"a", "b"}) ASSERT_EQ(::mkdir(t.sub(d).c_str(), 0700), 0);
  const std::string profile = "root = " + t.sub("a") + "\nroot = " + t.sub("b") + "\n";
  t.writeFile("p.prf", profile);
  Zarg::supplyArgv({"zintra"});
  // As in a new process: no profile read yet.
  Prefs::resetToDefaults();
  Uicommon::resetStartupForTests();
  next = Recon::reconcileResult{{copyItem("old")}, false, {}};
  Uigtk2::detectCmd();
  // Go has to be active before the profile is chosen, or finding it off during the load would
  // prove nothing.
  ASSERT_TRUE(goSensitive());
  const auto hook = w->profileLoadHook;
  std::vector<bool> goWhileLoading;
  // Wraps the real hook to note the state of Go just before it runs. The hook runs once for a
  // load, so the length of the list also counts the loads.
  w->profileLoadHook = [&] {
    goWhileLoading.push_back(goSensitive());
    hook();
  };
  std::vector<std::string> statuses;
  // Keeps the passing messages, since the status bar shows the last one only, and still displays
  // them.
  Trace::setMessageDisplayer([&](const std::string& s) {
    statuses.push_back(s);
    Uigtk2::displayStatus(s);
  });

  // A profile that does not exist is refused before anything is touched: no load starts and the
  // old lines can still be synchronized.
  Uigtk2::selectProfile("missing");
  EXPECT_EQ(status(), shown("Profile missing not found"));
  EXPECT_TRUE(goWhileLoading.empty());
  EXPECT_TRUE(goSensitive());

  Uigtk2::selectProfile("p");
  EXPECT_EQ(goWhileLoading, std::vector<bool>{false});
  EXPECT_EQ(Globals::roots().first.second.toString(), t.sub("a"));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), shown(Uicommon::contactingServerMsg())), statuses.end());
  EXPECT_EQ(status(), shown("Check and/or adjust selected actions; then press Go"));

  Uigtk2::reloadProfile();
  // The file has not changed since the load, so the count stays at 1.
  EXPECT_EQ(goWhileLoading.size(), 1u);
  // The added comment line changes the file but none of its settings, so the load that follows is
  // due to the file alone.
  t.writeFile("p.prf", profile + "# edited\n");
  // The first load put the contacting message into this list; it is emptied so that the last check
  // sees the reload alone.
  statuses.clear();
  Uigtk2::reloadProfile();
  EXPECT_EQ(goWhileLoading.size(), 2u);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), shown("Loading profile")), statuses.end());
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), shown(Uicommon::contactingServerMsg())), statuses.end());

  // The wrapper refers to locals of this test, so the window gets its own hook back before they go
  // away.
  w->profileLoadHook = hook;
  Prefs::resetToDefaults();
  Prefs::selectedProfile().reset();
  Uicommon::resetStartupForTests();
  Zarg::supplyArgv({"gtk_tests"});
}

}  // namespace
