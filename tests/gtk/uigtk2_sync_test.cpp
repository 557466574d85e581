// The main window at work, on made-up detection, reconciliation and
// propagation: the status lines, the commits, the propagation passes, the
// summary, and the rules that keep the lines still while threads write
// them.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

namespace {

using Common::replicaStatus;
using Fileinfo::typ;
using TestSupport::content;
using TestSupport::different;
using Uigtk2::rowState;

Common::reconItem copyItem(const std::string& path, Common::direction d = Common::Replica1ToReplica2{}) {
  return different(path, content(typ::FILE, replicaStatus::Modified), content(typ::FILE, replicaStatus::Unchanged), d);
}

Common::reconItem deletion(const std::string& path) {
  return different(path, content(typ::ABSENT, replicaStatus::Deleted), content(typ::FILE, replicaStatus::Unchanged),
                   Common::Replica1ToReplica2{});
}

rowState row(Common::reconItem item, std::optional<Uigtk2::RowResult> result = std::nullopt) {
  return {std::move(item), 0, 0, std::move(result)};
}

const Uigtk2::RowResult ok{};
Uigtk2::RowResult failed(const std::string& m) { return {true, m, std::nullopt}; }

std::vector<std::string> paths(const std::vector<Path>& ps) {
  std::vector<std::string> out;
  for (const Path& p : ps) out.push_back(p.toString());
  return out;
}

// ---------------------------------------------------------------- texts

TEST(SyncTest, SummaryClassesAndTexts) {
  Common::reconItem userSkipped = copyItem("s");
  std::get<Common::Different>(userSkipped.outcome).diff.currentDirection = Common::Conflict{""};
  Common::reconItem partial =
      different("p", content(typ::FILE, replicaStatus::Modified), content(typ::FILE, replicaStatus::Unchanged),
                Common::Replica1ToReplica2{}, true);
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
    if (c.message) {
      EXPECT_EQ(Uigtk2::summaryMessage(c.f, c.p, c.s), c.message);
    }
  }
}

TEST(SyncTest, MessageLines) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", V{}}, {"\n", V{}}, {"one", V{"one"}}, {"\none\ntwo\n", V{"one", "two"}}, {"a\n\nb", V{"a", "", "b"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(Uigtk2::messageLines(text), lines) << text;
}

TEST(SyncTest, RecheckPathsAndPropagateLabels) {
  Common::reconItem skipped = copyItem("s");
  std::get<Common::Different>(skipped.outcome).diff.currentDirection = Common::Conflict{""};
  const std::vector<rowState> rows = {
      row(copyItem("done"), ok), row(copyItem("bad"), failed("x")), row(copyItem("new")), row(skipped, ok),
      row({Path::fromString("p"), Path::fromString("p"), Common::Problematic{"m"}}, ok)};
  // The last line first.
  EXPECT_EQ(paths(Uigtk2::recheckPaths(rows)), (std::vector<std::string>{"p", "s", "new", "bad"}));
  EXPECT_TRUE(Uigtk2::recheckPaths({row(copyItem("done"), ok)}).empty());

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Uigtk2::propagateLabels(true, "local", "h"), P("Left to Right", "Right to Left"));
  EXPECT_EQ(Uigtk2::propagateLabels(false, "local", "local"), P("Left to Right", "Right to Left"));
  EXPECT_EQ(Uigtk2::propagateLabels(false, "local", "h"), P("from local to h", "from h to local"));
}

// ---------------------------------------------------------------- the window at work

class SyncGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    ZINTRA_NEED_DISPLAY();
    Uigtk2::resetForTests();
    Uigtk2::resetRunForTests();
    Globals::setRootsForTests({{Common::LocalHost{}, Fspath::fromTrusted("/tmp/one")},
                               {Common::LocalHost{}, Fspath::fromTrusted("/tmp/two")}});
    w = &Uigtk2::createToplevelWindow();
    Uigtk2::setToplevelWindow(w->window);
    // Another test of this process may have put the defaults back.
    Trace::setMessageDisplayer(Uigtk2::displayStatus);
    Trace::setStatusFormatter(Uigtk2::formatStatus);
    Zutil::setProgressPrinter(Uigtk2::showProgress);
    savedPropagation = Uitext::propagation();
    Prefs::set(Globals::batch(), false);
    auto& run = Uigtk2::runSeams();
    run.findUpdatesOnPaths = [this](bool, const std::vector<Path>&, const Update::PreviousPaths& previous) {
      previousSeen = previous;
      return std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>>{};
    };
    run.reconcile = [this](std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>>) { return next; };
    run.archivesExisted = [this] { return existed; };
    run.commitUpdates = [this] {
      commits.push_back(w->list->rows());
      log.push_back("commit");
    };
    Uitext::propagation() =
        Uitext::Propagation{[this](Common::root, Common::root, Common::reconItem ri, Zutil::ItemId,
                                   Uitext::MergeConfirm) { return propagate(ri); },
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

  // The made-up propagation: "bad" fails, the others succeed a little
  // later, each start and end logged.
  Lwt::Promise<Lwt::Unit> propagate(const Common::reconItem& ri) {
    const std::string p = ri.firstPath.toString();
    log.push_back("start " + p);
    if (during) during();
    if (p == "bad") return Lwt::fail<Lwt::Unit>(Util::Transient("disk full\nno space left"));
    return Lwt::bind(Lwt_unix::sleep(0.02), [this, p](const Lwt::Unit&) {
      log.push_back("end " + p);
      return Lwt::return_unit();
    });
  }

  std::string status() const { return gtk_label_get_text(GTK_LABEL(w->statusBar->label)); }
  static std::string shown(const std::string& s) { return Uigtk2::formatStatus(s, ""); }
  bool goSensitive() const { return GTK_WIDGET_SENSITIVE(w->groups.go.front()); }

  Uigtk2::MainWindow* w = nullptr;
  Uitext::Propagation savedPropagation;
  Recon::reconcileResult next;
  bool existed = true;
  std::vector<int> commits;  // the lines shown at each commit
  std::vector<std::string> log;
  std::function<void()> during;
  Update::PreviousPaths previousSeen;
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
    EXPECT_EQ(paths(Uigtk2::unsynchronizedPaths()->first).size(), c.items.size());
  }
  // The next detection is handed the items found.
  Uigtk2::detectCmd();
  ASSERT_TRUE(previousSeen.has_value());
  EXPECT_EQ(paths(previousSeen->first), (std::vector<std::string>{"a", "b"}));
  // Nothing to synchronize on an empty list.
  next = Recon::reconcileResult{};
  Uigtk2::detectCmd();
  Uigtk2::getLock(Uigtk2::synchronize);
  EXPECT_EQ(status(), shown("Nothing to synchronize"));
}

TEST_F(SyncGuiTest, SynchronizationPassesStatusAndSummary) {
  next = Recon::reconcileResult{
      {deletion("gone"), copyItem("a"), copyItem("bad"), copyItem("c", Common::Conflict{"both changed"})}, false, {}};
  Uigtk2::detectCmd();
  log.clear();
  std::string message, details;
  TestSupport::Responder r(TestSupport::Answer::Return, "", "", [&](const TestSupport::DialogView& v) {
    message = v.labels.front();
    for (GtkWidget* d : TestSupport::shownDialogs())
      for (GtkWidget* t : TestSupport::widgetsOf(d, GTK_TYPE_TEXT_VIEW)) details = TestSupport::textOf(t);
  });
  Uigtk2::getLock(Uigtk2::synchronize);
  EXPECT_EQ(r.answered(), 1);
  // Every copy has ended before the deletion starts; the commit follows.
  const std::vector<std::string> order(log.begin(), log.end());
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_EQ(order.front(), "logStart");
  EXPECT_LT(at("end a"), at("start gone"));
  EXPECT_LT(at("end c"), at("start gone"));
  EXPECT_LT(at("end gone"), at("logFinish"));
  EXPECT_LT(at("logFinish"), at("commit"));
  EXPECT_EQ(status(), shown("Synchronization complete         1 failure, 1 skipped"));
  EXPECT_EQ(message,
            "Synchronization summary\n\nThe replicas are not fully synchronized.\nThere were:\n  - one "
            "failure;\n  - one skipped item.");
  EXPECT_EQ(details, "bad \u2014 transport failure\n\u2022 disk full\nno space left\nc \u2014 conflict\n");
  const auto& rows = Uigtk2::displayedRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(w->list->image(0, 3), w->success.get());
  EXPECT_EQ(w->list->image(2, 3), w->failure.get());
  EXPECT_EQ(w->list->text(2, 4), std::string("bad") + Uigtk2::failedSuffix);
  EXPECT_FALSE(goSensitive());
  EXPECT_TRUE(GTK_WIDGET_SENSITIVE(w->groups.rescan.front()));
  ASSERT_TRUE(Uigtk2::unsynchronizedPaths().has_value());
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
    e->key.window = GDK_WINDOW(g_object_ref(GTK_WIDGET(w->list->view())->window));
    e->key.keyval = GDK_KEY_Left;
    gboolean handled = FALSE;
    g_signal_emit_by_name(w->list->view(), "key-press-event", e, &handled);
    EXPECT_TRUE(handled);
    gdk_event_free(e);
  };
  Prefs::set(Globals::batch(), true);
  Uigtk2::detectCmd();
  EXPECT_FALSE(Prefs::read(Globals::batch()));
  EXPECT_EQ(busyDuring, (std::vector<bool>{true, true}));
  for (const rowState& r : Uigtk2::displayedRows()) {
    ASSERT_TRUE(r.result.has_value());
    EXPECT_FALSE(r.result->failed);
    const auto& d = std::get<Common::Different>(r.item.outcome).diff;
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
    Trace::status("");
    EXPECT_NO_THROW(Uigtk2::addRegExpByPath(pattern));
    EXPECT_EQ(status(), shown("Can't ignore the root path!"));
    EXPECT_EQ(Uigtk2::displayedRows().size(), 1u);
  }
}

}  // namespace
