// The text interface's review, prompts and propagation passes, in this
// process: forced answers and batch mode stand in for the keyboard (the
// keys themselves are driven through a pseudo-terminal in the end-to-end
// tests).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fileinfo.hpp"
#include "fs/props.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "ui/uicommon.hpp"
#include "ui/uitext.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

using Common::replicaStatus;
using Fileinfo::typ;

Common::root localRoot(const std::string& p) { return {Common::LocalHost{}, Fspath::fromTrusted(p)}; }

// An absent side gets dummy properties and any other kind the default file properties. The first
// number of updateSize is 1 for every kind, and only the second follows the size argument.
Common::replicaContent content(typ k, replicaStatus s, std::int64_t size = 0) {
  Common::replicaContent rc;
  rc.kind = k;
  rc.changeStatus = s;
  rc.props = k == typ::ABSENT ? Props::dummy() : Props::defaultFileProps();
  rc.updateSize = {1, size};
  return rc;
}

// Builds an item whose first side is a created or deleted file and whose second side is an
// unchanged one. The direction d goes in twice, as the default and as the current one, so the item
// looks untouched by the user until a test overwrites one of them through current().
Common::reconItem item(const std::string& path, Common::direction d, bool deletion = false, bool partial = false) {
  Common::replicaContent c1 = deletion ? content(typ::ABSENT, replicaStatus::Deleted)
                                       : content(typ::FILE, replicaStatus::Created, 10);
  Common::replicaDiff diff{c1, content(typ::FILE, replicaStatus::Unchanged), {}, {}, d, d};
  // One entry in the error list is enough to make the item partial: its arrow then carries a '?',
  // and doTransport reports its path among the partial ones.
  if (partial) diff.errorList1 = {"unreadable x"};
  return {Path::fromString(path), Path::fromString(path), Common::Different{diff}};
}

// Gives a reference into the item itself, so assigning to it changes the item. The item must hold
// Common::Different; for a Problematic one std::get throws std::bad_variant_access.
Common::direction& current(Common::reconItem& ri) {
  return std::get<Common::Different>(ri.outcome).diff.currentDirection;
}

// Roots installed, batch and the other flags back to their defaults after
// each test.
class UitextReview : public ::testing::Test {
 protected:
  void SetUp() override {
    Globals::setRootsForTests({localRoot("/one"), localRoot("/two")});
    // Keep the hook before replacing it, since TearDown puts this copy back. The seams are shared
    // by the process, and a replacement left in place would reach later tests.
    existed = Uicommon::seams().archivesExisted;
    Uicommon::seams().archivesExisted = [] { return true; };
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so a preference that a test
  // switched on is off again for the next one.
  void TearDown() override {
    Globals::setRootsForTests({});
    Uicommon::seams().archivesExisted = existed;
    Prefs::set(Globals::batch(), false);
    Prefs::set(Uicommon::autoPref(), false);
    Prefs::set(Trace::terse(), false);
    Prefs::set(Uitext::silent(), false);
  }
  std::function<bool()> existed;
};

// ---------------------------------------------------------------- prompts

TEST(UitextPrompt, HelpLinesLineUpAtColumn24) {
  struct Case {
    std::vector<std::string> keys;
    std::string line;
  };
  // The text starts after 24 columns: "  p or b" takes 8 and gets 16 spaces, "  <ret> or f or
  // <spc>" takes 21 and gets 3. The two ten-letter names already reach column 26, so padding gives
  // way to two fixed spaces.
  const std::vector<Case> cases = {
      {{"p", "b"}, "  p or b" + std::string(16, ' ') + "go\n"},
      {{"", "f", " "}, "  <ret> or f or <spc>   go\n"},
      {{"/"}, "  /" + std::string(21, ' ') + "go\n"},
      // Longer than 20: two spaces whatever the length.
      {{"aaaaaaaaaa", "bbbbbbbbbb"}, "  aaaaaaaaaa or bbbbbbbbbb  go\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uitext::helpLine(c.keys, "go"), c.line);
  // The empty name is the Return key and a space would be invisible in the help, so both have
  // spelled-out forms. Other names stand as they are.
  EXPECT_EQ(Uitext::formatname(""), "<ret>");
  EXPECT_EQ(Uitext::formatname(" "), "<spc>");
  EXPECT_EQ(Uitext::formatname("x"), "x");
}

TEST(UitextPrompt, DispatchRunsTheFirstMatchOrSaysWhy) {
  // "y" appears in the first and the last command on purpose: index 0 must win, while the help
  // still lists all three in order.
  const std::vector<std::vector<std::string>> keys = {{"y", "g"}, {"n"}, {"y"}};
  const std::vector<std::string> helps = {"Yes", "No", "never reached"};
  struct Case {
    std::string input;
    bool chosen;
    int index;
    std::string out;
  };
  // Only a matching key returns true and runs the callback. Help, an empty answer and an unknown
  // key return false and print a message instead, which tells the caller to ask again. A quote or
  // a control character is escaped in that message, so byte 1 appears as \001.
  const std::vector<Case> cases = {
      {"g", true, 0, ""},
      {"y", true, 0, ""},
      {"n", true, 1, ""},
      {"?", false, -1, "Commands:\n  y or g                Yes\n  n                     No\n  y                     never reached\n"},
      {"", false, -1, "No default command [type '?' for help]\n"},
      {"z", false, -1, "Unrecognized command 'z': try again  [type '?' for help]\n"},
      {"\"", false, -1, "Unrecognized command '\\\"': try again  [type '?' for help]\n"},
      {"\x01", false, -1, "Unrecognized command '\\001': try again  [type '?' for help]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Stays -1 when the callback is not run, which is what the rows with chosen false expect.
    int ran = -1;
    testing::internal::CaptureStdout();
    bool chosen = Uitext::detail::dispatch(c.input, keys, helps, [&](std::size_t i) { ran = static_cast<int>(i); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(ran, c.index);
  }
}

TEST(UitextPrompt, AForcedAnswerIsTakenWithoutAQuestion) {
  std::vector<Uitext::Command<int>> commands{{{"y"}, "Yes", [] { return 1; }}, {{"n"}, "No", [] { return 2; }}};
  testing::internal::CaptureStdout();
  // The forced answer picks the second command, and the result is what its action returns, 2. The
  // last callback would put the question again, so reaching it fails the test.
  EXPECT_EQ(Uitext::selectAction<int>(std::string("n"), commands, [] { FAIL() << "asked again"; }), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------- item lines

TEST_F(UitextReview, ArrowsShowWhatTheUserChanged) {
  struct Case {
    Common::direction dflt, now;
    bool partial;
    std::string arrow;
  };
  // The shaft is drawn with '-' while the current direction equals the default and with '=' once
  // they differ. A partial item gets a '?' in the shaft: default 2 to 1, now 1 to 2, with an error
  // gives "==?=>". Conflicts and merges have marks of their own and follow the same rule for the
  // shaft.
  const std::vector<Case> cases = {
      {Common::Replica1ToReplica2{}, Common::Replica1ToReplica2{}, false, "---->"},
      {Common::Replica2ToReplica1{}, Common::Replica1ToReplica2{}, false, "====>"},
      {Common::Replica1ToReplica2{}, Common::Replica1ToReplica2{}, true, "--?->"},
      {Common::Replica2ToReplica1{}, Common::Replica1ToReplica2{}, true, "==?=>"},
      {Common::Replica2ToReplica1{}, Common::Replica2ToReplica1{}, false, "<----"},
      {Common::Replica1ToReplica2{}, Common::Replica2ToReplica1{}, false, "<===="},
      {Common::Replica2ToReplica1{}, Common::Replica2ToReplica1{}, true, "<-?--"},
      {Common::Replica1ToReplica2{}, Common::Replica2ToReplica1{}, true, "<=?=="},
      {Common::Conflict{"x"}, Common::Conflict{"x"}, false, "<-?->"},
      {Common::Replica1ToReplica2{}, Common::Conflict{"skip requested"}, false, "<=?=>"},
      {Common::Merge{}, Common::Merge{}, false, "<-M->"},
      {Common::Conflict{"x"}, Common::Merge{}, false, "<=M=>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrow);
    // The item is built with the default direction in both places; the next line then changes only
    // the current one, as a user's choice would.
    Common::reconItem ri = item("a", c.dflt, false, c.partial);
    current(ri) = c.now;
    EXPECT_EQ(Uitext::arrowOf(ri), c.arrow);
  }
  Common::reconItem problem{Path::fromString("p"), Path::fromString("p"), Common::Problematic{"bad"}};
  EXPECT_EQ(Uitext::arrowOf(problem), "error");
  // Only the first side has a change to name. The column for the unchanged second side stays
  // blank, which is the wide gap before the path.
  EXPECT_EQ(Uitext::itemLine(item("d/f", Common::Replica1ToReplica2{})), "new file ---->            d/f  ");
}

// ---------------------------------------------------------------- the review

TEST_F(UitextReview, BatchShowsEveryItemWithDetailsAndKeepsConflicts) {
  Prefs::set(Globals::batch(), true);
  // One item of each sort: a settled direction, a conflict and a problem that has no direction at
  // all.
  std::vector<Common::reconItem> items{item("a", Common::Replica1ToReplica2{}), item("b", Common::Conflict{"both"}),
                                       {Path::fromString("c"), Path::fromString("c"), Common::Problematic{"bad c"}}};
  testing::internal::CaptureStdout();
  auto [mode, out] = Uitext::interact(items);
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mode, Uitext::ProceedMode::AskBeforePropagating);
  // Fatal on a mismatch, because the lines below index into the result.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].firstPath.toString(), "a");
  // Batch mode does not settle the conflict; it comes back as a conflict.
  EXPECT_TRUE(Common::isConflict(current(out[1])));
  EXPECT_NE(shown.find("---->            a  \n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<-?->            b  \n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("error            c  \nbad c\n"), std::string::npos) << shown;
  // Batch mode asks nothing and shows no header.
  EXPECT_EQ(shown.find("["), std::string::npos) << shown;
  // The newline escape ends before "one": the details start on a new line with the label of the
  // first root, /one.
  EXPECT_NE(shown.find("b  \none          : new file"), std::string::npos) << "details follow: " << shown;
}

TEST_F(UitextReview, SilentShowsOnlyConflictsAndProblems) {
  Prefs::set(Globals::batch(), true);
  Prefs::set(Uitext::silent(), true);
  std::vector<Common::reconItem> items{item("a", Common::Replica1ToReplica2{}), item("b", Common::Conflict{"both"})};
  testing::internal::CaptureStdout();
  Uitext::interact(items);
  std::string shown = testing::internal::GetCapturedStdout();
  // The whole output is compared, so this also shows that item a left no line and that no details
  // follow b.
  EXPECT_EQ(shown, "new file <-?->            b  ") << shown;
}

// ---------------------------------------------------------------- progress

TEST(UitextProgress, RemainingTimeForms) {
  struct Case {
    double percent, elapsed;
    std::string text;
  };
  // The estimate is elapsed * (100 - percent) / percent: 25% after 20 s leaves 60 s, shown as
  // 01:00. Minutes do not roll over into hours, so 1% after 6100 s leaves 603900 s, or 10065:00.
  // With no progress there is nothing to divide by and dashes appear; from 100% on the answer is
  // zero.
  const std::vector<Case> cases = {
      {0, 10, "--:--"}, {-1, 10, "--:--"}, {100, 10, "00:00"}, {150, 10, "00:00"},
      {50, 10, "00:10"}, {25, 20, "01:00"}, {1, 6100, "10065:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uitext::remainingTime(c.percent, c.elapsed), c.text) << c.percent;
}

TEST(UitextProgress, BytesAccountToTheItemAndTheTotal) {
  Uitext::ProgressTable t;
  // The last number of each entry is its size; the two add up to the total of 400 set below.
  t.entries = {{{}, 0, 100}, {{}, 0, 300}};
  t.total = 400;
  t.start = 1000;
  // Adds 100 bytes to the entry at index 1, ten seconds after the start. Both the entry and the
  // total must move.
  Uitext::showProgress(t, 1, 100, 1010);
  EXPECT_EQ(t.entries[1].done, 100);
  EXPECT_EQ(t.totalDone, 100);
  // Unknown items are ignored.
  Uitext::showProgress(t, 7, 100, 1010);
  EXPECT_EQ(t.totalDone, 100);
  // Nothing to transfer: done at once.
  Uitext::ProgressTable empty;
  // With a size and a total of zero, a plain percentage would be 0 / 0.
  empty.entries = {{{}, 0, 0}};
  Uitext::showProgress(empty, 0, 0, 0);
  EXPECT_EQ(empty.totalDone, 0);
  Util::set_infos("");
}

// ---------------------------------------------------------------- the passes

class UitextPropagation : public UitextReview {
 protected:
  void SetUp() override {
    // The base fixture goes first here and last in TearDown, so the roots and seams are in place
    // for as long as the propagation is replaced.
    UitextReview::SetUp();
    saved = Uitext::propagation();
    Prefs::set(Trace::terse(), true);
  }
  void TearDown() override {
    // The tests install lambdas that capture their local log by reference. Putting the saved value
    // back keeps such a lambda from being called after its log is gone.
    Uitext::propagation() = saved;
    UitextReview::TearDown();
  }
  Uitext::Propagation saved;
};

// Every item takes a turn of the scheduler; deletions start only once the
// rest is over.
Lwt::Promise<Lwt::Unit> slowly(std::vector<std::string>* log, std::string name, bool fail, bool fatal) {
  // The name is taken by value because the coroutine outlives the call that made it; the log is a
  // pointer and must outlive the propagation.
  log->push_back("start " + name);
  // Suspends the item so that the others can start before it ends. Without this pause the log
  // could not show which items overlap.
  Lwt::Promise<Lwt::Unit> nap = Lwt_unix::sleep(0.01);
  co_await nap;
  log->push_back("end " + name);
  // Thrown after the pause, so the error reaches the caller through the promise and not from the
  // call itself.
  if (fatal) throw Util::Fatal("broken " + name);
  if (fail) throw Util::Transient("cannot " + name);
}

TEST_F(UitextPropagation, DeletionsRunAfterEverythingElseAndFailuresAreCollected) {
  std::vector<std::string> log;
  Uitext::propagation().propagate = [&log](Common::root, Common::root, Common::reconItem ri, Zutil::ItemId,
                                           Uitext::MergeConfirm) {
    std::string p = ri.firstPath.toString();
    return slowly(&log, p, p == "b", false);
  };
  // The deletion is listed first, so its place at the end of the log cannot come from the order of
  // the list. Item c carries an error but does not fail.
  std::vector<Common::reconItem> items{item("del1", Common::Replica1ToReplica2{}, true),
                                       item("a", Common::Replica1ToReplica2{}),
                                       item("b", Common::Replica2ToReplica1{}),
                                       item("c", Common::Replica1ToReplica2{}, false, true)};
  testing::internal::CaptureStdout();
  auto [failed, partial] = Uitext::doTransport(items);
  std::string shown = testing::internal::GetCapturedStdout();
  // All three other items overlap, and del1 starts only after the last of them has ended, even
  // though b failed.
  std::vector<std::string> expected{"start a", "start b", "start c", "end a", "end b", "end c", "start del1", "end del1"};
  EXPECT_EQ(log, expected);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].toString(), "b");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].toString(), "c");
  EXPECT_NE(shown.find("Failed [b]: cannot b\n"), std::string::npos) << shown;
}

TEST_F(UitextPropagation, AFatalErrorOfAnItemEndsThePropagation) {
  std::vector<std::string> log;
  Uitext::propagation().propagate = [&log](Common::root, Common::root, Common::reconItem ri, Zutil::ItemId,
                                           Uitext::MergeConfirm) {
    return slowly(&log, ri.firstPath.toString(), false, true);
  };
  std::vector<Common::reconItem> items{item("a", Common::Replica1ToReplica2{})};
  // A Transient is collected as a failed path, but a Fatal leaves doTransport as an exception.
  EXPECT_THROW(Uitext::doTransport(items), Util::Fatal);
  // An item whose propagation cannot even start is a failure of that item.
  Uitext::propagation().propagate = [](Common::root, Common::root, Common::reconItem, Zutil::ItemId,
                                       Uitext::MergeConfirm) -> Lwt::Promise<Lwt::Unit> {
    // Thrown by the call itself, before any promise exists; doTransport must still count it as one
    // failed item.
    throw Util::Transient("no start");
  };
  testing::internal::CaptureStdout();
  auto [failed, partial] = Uitext::doTransport(items);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.size(), 1u);
}

TEST(UitextRun, RepeatValues) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> interval;
  };
  // An empty value gives -1. Signs, the 0x and 0b prefixes and underscores between digits are
  // accepted. A word, "watch" included, gives no interval, and neither does a number too large for
  // 64 bits.
  const std::vector<Case> cases = {{"", -1},         {"60", 60},   {"-5", -5},          {"0", 0},
                                   {"0x10", 16},     {"0b101", 5}, {"1_000", 1000},     {"abc", std::nullopt},
                                   {"watch", std::nullopt},        {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(Uitext::repeatInterval(c.value), c.interval) << c.value;
}

}  // namespace
