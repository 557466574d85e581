// The event integration without a display: the drain throttle on a fake
// clock, the bounded drain, the pump, the action lock and the exits with
// fake dialogs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "zbase/prefs.hpp"

namespace {

// Tests the event integration with its outside calls replaced by fakes. The fixture puts them into
// Uigtk2::seams(), where they count drains and write questions, status texts and unlocks into one
// list in the order they happen. A test sets now, answer or duringQuestion, calls the function and
// compares what was recorded. The code does not expect an exit to return, so the fake one notes
// its status and throws Exited, which the tests that reach it catch. The last test leaves the
// fixture aside and runs a callback on the GLib main context.
struct Exited {
  int status;
};

class StateTest : public testing::Test {
 protected:
  void SetUp() override {
    Uigtk2::init();
    // The reset puts the real functions back, so it has to come before the fakes are installed.
    Uigtk2::resetForTests();
    auto& s = Uigtk2::seams();
    s.clock = [this] { return now; };
    s.drain = [this] { drains++; };
    s.exit = [this](int status) {
      exits.push_back(status);
      throw Exited{status};
    };
    s.unlockArchives = [this] { events.push_back("unlock"); };
    s.twoBox = [this](GtkWindow*, const std::string& title, const std::string& astock, const std::string& bstock,
                      const std::string& message) {
      events.push_back("ask " + title + " [" + astock + "/" + bstock + "] " + message);
      // Runs while the question counts as open, as an event arriving in a dialog's own loop would.
      // An empty std::function would throw when called, hence the test.
      if (duringQuestion) duringQuestion();
      return answer;
    };
    s.status = [this](const std::string& text) { events.push_back("status " + text); };
    s.haveDisplay = [] { return true; };
  }
  void TearDown() override {
    // The fakes hold a pointer to this fixture, so they are taken out before it is destroyed.
    Uigtk2::resetForTests();
    Prefs::set(Globals::batch(), false);
  }

  double now = 100.0;
  int drains = 0;
  std::vector<int> exits;
  std::vector<std::string> events;
  // True stands for the first button of a question, gtk-yes or gtk-ok; false for the second button
  // or a closed window.
  bool answer = false;
  std::function<void()> duringQuestion;
};

TEST_F(StateTest, DrainsAtMostOncePerIntervalUnlessForced) {
  // Each step: clock, forced, whether it drains.
  struct Step {
    double t;
    bool forced;
    bool drains;
  };
  // The forced drain at 100.03 restarts the interval: 100.07 is 0.04 s after it and is held back,
  // 100.0801 is 0.0501 s after it and drains.
  const Step steps[] = {
      {100.0, false, true},    // the first drain of the process always runs
      {100.02, false, false},  // within 0.05 s
      {100.05, false, false},  // exactly 0.05 s is not more than it
      {100.03, true, true},    // forced
      {100.07, false, false},  // measured from the forced drain
      {100.0801, false, true},
      {100.0802, true, true},
  };
  int expected = 0;
  for (const Step& s : steps) {
    now = s.t;
    Uigtk2::gtk_sync(s.forced);
    expected += s.drains ? 1 : 0;
    EXPECT_EQ(drains, expected) << "at " << s.t << (s.forced ? " forced" : "");
  }
}

TEST_F(StateTest, SyncHookRunsBeforeEachDrain) {
  std::vector<std::string> order;
  Uigtk2::syncHook() = [&] { order.push_back("hook"); };
  Uigtk2::seams().drain = [&] { order.push_back("drain"); };
  Uigtk2::gtk_sync(false);
  Uigtk2::gtk_sync(false);  // throttled: neither runs
  Uigtk2::gtk_sync(true);
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "drain", "hook", "drain"}));
}

TEST_F(StateTest, DrainOfAnAlwaysReadySourceEnds) {
  Uigtk2::resetForTests();  // the real drain and clock
  int runs = 0;
  // A source that returns true stays installed and ready, so a drain that went on until nothing is
  // pending would never end.
  const guint id = Gtkglue::addIdle([&] {
    runs++;
    return true;  // ready again at once, forever
  });
  Uigtk2::gtk_sync(true);
  g_source_remove(id);
  EXPECT_GT(runs, 0);
  EXPECT_LE(runs, Uigtk2::drainLimit);
}

TEST_F(StateTest, PumpDrainsWhileAnActionRunsTheScheduler) {
  Uigtk2::seams().clock = [] { return 5.0; };  // a stopped clock: only forced drains can run
  Lwt::Promise<Lwt::Unit> pump = Uigtk2::tick();
  EXPECT_EQ(drains, 1);  // the first round runs at once
  Lwt::Promise<Lwt::Unit> action = Lwt_unix::sleep(0.3);
  // Returns when the sleep is over, although the pump is still pending; the rounds counted below
  // ran as part of this call.
  Lwt_unix::run(action);
  EXPECT_GE(drains, 2);
  EXPECT_LE(drains, 8);
  EXPECT_TRUE(pump.is_pending());
  Uigtk2::stopTickForTests();
  // Lets the stopped pump finish, so that no pending round is left to the tests that follow.
  Lwt_unix::run(pump);
}

TEST_F(StateTest, ActionLockRefusesASecondActionAndClearsOnFailure) {
  int ran = 0;
  Uigtk2::getLock([&] {
    ran++;
    EXPECT_TRUE(Uigtk2::busy());
    // The second action is dropped, not queued: had it run now or later, ran would be 11 instead
    // of 1.
    Uigtk2::getLock([&] { ran += 10; });  // a command clicked while this one runs
  });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"status Synchronizer is busy, please wait.."}));
  EXPECT_FALSE(Uigtk2::busy());

  // The exception reaches the caller, and the lock is released on the way.
  EXPECT_THROW(Uigtk2::getLock([] { throw std::runtime_error("action failed"); }), std::runtime_error);
  EXPECT_FALSE(Uigtk2::busy());
  Uigtk2::getLock([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST_F(StateTest, SafeExitDecisions) {
  const std::string question = "ask Premature exit [gtk-yes/gtk-no] Zintra is working, exit anyway ?";
  struct Case {
    const char* name;
    bool busy;
    bool answer;
    std::vector<std::string> events;
    std::vector<int> exits;
  };
  const Case cases[] = {
      {"idle: leaves at once", false, false, {}, {0}},
      {"busy, yes", true, true, {question}, {0}},
      {"busy, no: goes on", true, false, {question}, {}},
  };
  for (const Case& c : cases) {
    events.clear();
    exits.clear();
    answer = c.answer;
    // Exited is caught inside the action, so getLock sees a normal return whether or not the exit
    // took place.
    auto attempt = [&] {
      try {
        Uigtk2::safeExit();
      } catch (const Exited&) {
      }
    };
    if (c.busy)
      Uigtk2::getLock(attempt);
    else
      attempt();
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(exits, c.exits) << c.name;
  }
  // None of it releases the archive locks.
  for (const auto& e : events) EXPECT_NE(e, "unlock");
}

TEST_F(StateTest, SecondExitRequestWhileTheQuestionIsOpenIsIgnored) {
  int asked = 0;
  duringQuestion = [&] {
    asked++;
    // Without a guard this request would open a second question, whose callback would ask for a
    // third, and so on without end.
    Uigtk2::safeExit();  // the window closed again meanwhile
  };
  Uigtk2::getLock([] { Uigtk2::safeExit(); });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(exits.empty());
  // The flag is down again: the next request asks again.
  Uigtk2::getLock([] { Uigtk2::safeExit(); });
  EXPECT_EQ(asked, 2);
}

TEST_F(StateTest, InteractiveWarningQuitReleasesLocksAndLeaves) {
  Prefs::set(Globals::batch(), false);
  answer = true;  // gtk-ok
  Uigtk2::warnBox(nullptr, "Warning", "disk almost full");
  EXPECT_EQ(events, (std::vector<std::string>{"ask Warning [gtk-ok/gtk-quit] disk almost full"}));
  EXPECT_TRUE(exits.empty());

  events.clear();
  answer = false;  // gtk-quit, or the window closed
  EXPECT_THROW(Uigtk2::warnBox(nullptr, "Warning", "disk full"), Exited);
  // The fake exit throws, so "unlock" can be in the list only if the locks were released before
  // leaving.
  EXPECT_EQ(events, (std::vector<std::string>{"ask Warning [gtk-ok/gtk-quit] disk full", "unlock"}));
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(StateTest, ExitRequestDuringAWarningIsIgnored) {
  // No action holds the lock here, so an exit request that was not ignored would leave at once,
  // without a question.
  duringQuestion = [] { Uigtk2::safeExit(); };
  answer = true;
  Uigtk2::warnBox(nullptr, "Warning", "w");
  EXPECT_TRUE(exits.empty());
}

TEST_F(StateTest, CurrentRowOnlyForASingleSelection) {
  EXPECT_EQ(Uigtk2::currentRow(), std::nullopt);
  Uigtk2::selection() = {4};
  EXPECT_EQ(Uigtk2::currentRow(), 4);
  Uigtk2::selection() = {10, 2};
  EXPECT_EQ(Uigtk2::currentRow(), std::nullopt);
}

// ---------------------------------------------------------------- the C boundary

TEST(GlueTest, ExceptionOfACallbackGoesToTheHandlerAndStopsTheSource) {
  std::vector<std::string> handled;
  Gtkglue::setExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      handled.push_back(x.what());
    }
  });
  int runs = 0;
  Gtkglue::addIdle([&]() -> bool {
    runs++;
    throw std::runtime_error("callback failed");
  });
  // The iterations do not block. A source still installed would run again in the later ones and
  // raise the count above 1.
  for (int i = 0; i < 5; i++) g_main_context_iteration(nullptr, FALSE);
  // The handler refers to a local of this test, so it is removed before that goes away.
  Gtkglue::setExceptionHandler(nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(handled, std::vector<std::string>{"callback failed"});
}

}  // namespace
