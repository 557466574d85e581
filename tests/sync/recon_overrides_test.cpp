/*
 * Checks how preferences such as force, prefer, nodeletion and maxsizethreshold change the
 * direction proposed for a reconciled item, and which preference values are rejected. Items are
 * built in memory from two side descriptions and a default direction, so no replica is read. A
 * test sets preferences, passes the items to Recon and compares the resulting direction as text.
 * Preferences and roots are process-wide state shared by the tests, so the fixture resets them
 * around each test and the table loops reset them again for each row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "sync/recon.hpp"

namespace {

using Common::replicaStatus;
using Fileinfo::typ;

// Both roots also appear literally in the partial patterns and in the expected error texts below,
// so a change here must be repeated there.
const char* const R1 = "/r1";
const char* const R2 = "ssh://host//r2";

// Rows fill this by position, so the field order matters. The defaults describe a modified, empty
// file with time 0, which suits rows where only the direction counts.
struct Side {
  typ kind = typ::FILE;
  replicaStatus status = replicaStatus::Modified;
  double time = 0;
  std::int64_t length = 0;
};

// Time and length are layered onto the default file properties for directories and absent sides
// too, so the kind field alone tells those apart.
Common::replicaContent content(const Side& s) {
  Common::replicaContent c;
  c.kind = s.kind;
  c.changeStatus = s.status;
  c.props = Props::setLength(Props::setTime(Props::defaultFileProps(), s.time), s.length);
  return c;
}

// The reason is a parameter because an untouched conflict must keep its own text, which differs
// from the text a filter would put in its place.
Common::direction conflict(const std::string& reason = "contents changed on both sides") {
  return Common::Conflict{reason};
}
const Common::direction oneToTwo = Common::Replica1ToReplica2{};
const Common::direction twoToOne = Common::Replica2ToReplica1{};

// Left at their defaults, the sides describe a file modified on replica 1 and unchanged on replica
// 2. The direction is stored as given and not derived from the sides, so a caller must pass a pair
// that fits together.
Common::reconItem item(const std::string& path, Common::direction dflt, Side s1 = {},
                       Side s2 = {typ::FILE, replicaStatus::Unchanged}) {
  Common::replicaDiff d;
  d.content1 = content(s1);
  d.content2 = content(s2);
  // Both fields start equal, so a later difference between them can only come from the call being
  // tested.
  d.currentDirection = d.defaultDirection = dflt;
  return Common::reconItem{Path::fromString(path), Path::fromString(path), Common::Different{d}};
}

// Works only for an item whose outcome is Different; std::get throws std::bad_variant_access for a
// Problematic one. The reference points into the item and must not outlive it.
const Common::direction& current(const Common::reconItem& i) {
  return std::get<Common::Different>(i.outcome).diff.currentDirection;
}
const Common::direction& dflt(const Common::reconItem& i) {
  return std::get<Common::Different>(i.outcome).diff.defaultDirection;
}

// Conflicts are rendered here with their reason, so that a test can tell a conflict made by a
// filter from the one the item began with.
std::string show(const Common::direction& d) {
  if (auto* c = std::get_if<Common::Conflict>(&d)) return "conflict: " + c->reason;
  return Common::direction2string(d);
}

class ReconOverrides : public testing::Test {
 protected:
  // The roots are set after the reset, and the same order is repeated wherever a test resets in
  // mid-course.
  void SetUp() override {
    Prefs::resetToDefaults();
    Globals::setRawRoots({R1, R2});
  }
  void TearDown() override { Prefs::resetToDefaults(); }
  static void set(const Prefs::Pref<std::string>& p, const std::string& v) { Prefs::set(p, v); }
  // Wraps the value in a one-element list, so list preferences can be set in the same way as
  // single-valued ones. It sets the whole list to that one root.
  static void set(const Prefs::Pref<std::vector<std::string>>& p, const std::string& v) { Prefs::set(p, {v}); }
};

// Deleted and absent are both ABSENT and differ only in status: the first was removed since the
// last sync, the second has no change to report. The filter rows pair deleted with oldFile and
// newFile with absent.
const Side deleted{typ::ABSENT, replicaStatus::Deleted};
const Side absent{typ::ABSENT, replicaStatus::Unchanged};
const Side newFile{typ::FILE, replicaStatus::Created};
const Side newDir{typ::DIRECTORY, replicaStatus::Created};
const Side oldFile{typ::FILE, replicaStatus::Unchanged};

// Force and prefer settle the direction first, and the filters then judge the result. In the last
// row a new file on replica 1 would be created on replica 2; force R2 turns that round into
// deleting it on replica 1, which nodeletion R1 then makes a conflict. An item that is already a
// conflict when the filters run keeps its own reason.
TEST_F(ReconOverrides, OverrideTable) {
  using Setter = std::function<void()>;
  // A filter looks at the replica being written to: with oneToTwo, nodeletion R2 applies and
  // nodeletion R1 does not. Replacing a file by a directory counts as a deletion.
  const std::string wouldDelete = "conflict: would delete a file with nodeletion or nodeletionpartial set";
  // This filter also stops deletions, but lets creations through.
  const std::string wouldUpdate = "conflict: would update a file with noupdate or noupdatepartial set";
  const std::string wouldCreate = "conflict: would create a file with nocreation or nocreationpartial set";
  // The threshold counts units of 1000 bytes and is itself already too big: with 1, a file of 1000
  // bytes is stopped and one of 999 passes. A directory whose properties changed passes even at 0,
  // whatever its length.
  const std::string tooBig = "conflict: would transfer a file of size greater than maxsizethreshold";
  // The item is built with the table, while preferences are still at their defaults; prefs is
  // stored as a function so that it can run later, after the reset for its own row.
  struct Case {
    std::string name;
    Setter prefs;
    Common::reconItem item;
    std::string expected;
  } cases[] = {
      {"force replica 2 turns a one-way change", [] { set(Recon::force(), R2); }, item("a", oneToTwo),
       "replica2 to replica1"},
      {"force replica 2 on a conflict", [] { set(Recon::force(), R2); }, item("a", conflict()), "replica2 to replica1"},
      {"prefer leaves a one-way change", [] { set(Recon::prefer(), R2); }, item("a", oneToTwo), "replica1 to replica2"},
      {"prefer resolves a conflict", [] { set(Recon::prefer(), R2); }, item("a", conflict()), "replica2 to replica1"},
      {"force beats prefer",
       [] {
         set(Recon::force(), R1);
         set(Recon::prefer(), R2);
       },
       item("a", conflict()), "replica1 to replica2"},
      {"partial beats global: newer below a",
       [] {
         set(Recon::force(), R1);
         // For a/x the pattern matches and times 10 and 20 make replica 2 the newer, so the result
         // goes against the global force of R1. On equal times both newer and older pick replica
         // 2. In a conflict with a deletion, newer picks the side that still has the file: the two
         // mirrored rows have equal times and opposite results.
         Pred::intern(Recon::forcepartial(), {"BelowPath a -> newer"});
       },
       item("a/x", oneToTwo, Side{typ::FILE, replicaStatus::Modified, 10}, Side{typ::FILE, replicaStatus::Modified, 20}),
       "replica2 to replica1"},
      {"partial beats global: elsewhere the global",
       [] {
         set(Recon::force(), R1);
         // Path b is not below a, so the global force applies and turns twoToOne round, although
         // replica 2 has the later time.
         Pred::intern(Recon::forcepartial(), {"BelowPath a -> newer"});
       },
       item("b", twoToOne, Side{typ::FILE, replicaStatus::Modified, 10}, Side{typ::FILE, replicaStatus::Modified, 20}),
       "replica1 to replica2"},
      {"preferpartial on a conflict", [] { Pred::intern(Recon::preferpartial(), {"Name a -> ssh://host//r2"}); },
       item("a", conflict()), "replica2 to replica1"},
      {"newer, replica 1 newer",
       [] { set(Recon::prefer(), "newer"); },
       item("a", conflict(), Side{typ::FILE, replicaStatus::Modified, 30}, Side{typ::FILE, replicaStatus::Modified, 20}),
       "replica1 to replica2"},
      {"newer, equal times go from replica 2",
       [] { set(Recon::prefer(), "newer"); },
       item("a", conflict(), Side{typ::FILE, replicaStatus::Modified, 20}, Side{typ::FILE, replicaStatus::Modified, 20}),
       "replica2 to replica1"},
      {"older, replica 1 older",
       [] { set(Recon::force(), "older"); },
       item("a", twoToOne, Side{typ::FILE, replicaStatus::Modified, 10}, Side{typ::FILE, replicaStatus::Modified, 20}),
       "replica1 to replica2"},
      {"older, equal times go from replica 2",
       [] { set(Recon::force(), "older"); },
       item("a", oneToTwo, Side{typ::FILE, replicaStatus::Modified, 20}, Side{typ::FILE, replicaStatus::Modified, 20}),
       "replica2 to replica1"},
      {"newer on a conflict where replica 1 deleted", [] { set(Recon::prefer(), "newer"); },
       item("a", conflict("conflicting updates"), deleted, Side{typ::FILE, replicaStatus::Modified, 0}),
       "replica2 to replica1"},
      {"newer on a conflict where replica 2 deleted", [] { set(Recon::prefer(), "newer"); },
       item("a", conflict("conflicting updates"), Side{typ::FILE, replicaStatus::Modified, 0}, deleted),
       "replica1 to replica2"},
      {"forced newer leaves a plain deletion", [] { set(Recon::force(), "newer"); }, item("a", oneToTwo, deleted, oldFile),
       "replica1 to replica2"},
      // Cancel filters.
      {"nodeletion: deleting a file on replica 2", [] { set(Recon::nodeletion(), R2); },
       item("a", oneToTwo, deleted, oldFile), wouldDelete},
      {"nodeletion: a file on replica 2 replaced by a directory", [] { set(Recon::nodeletion(), R2); },
       item("a", oneToTwo, newDir, oldFile), wouldDelete},
      {"nodeletion on the other root", [] { set(Recon::nodeletion(), R1); }, item("a", oneToTwo, deleted, oldFile),
       "replica1 to replica2"},
      {"nodeletion: deleting on replica 1", [] { set(Recon::nodeletion(), R1); }, item("a", twoToOne, oldFile, deleted),
       wouldDelete},
      {"noupdate also stops deletions", [] { set(Recon::noupdate(), R2); }, item("a", oneToTwo, deleted, oldFile),
       wouldUpdate},
      {"noupdate stops updates", [] { set(Recon::noupdate(), R2); }, item("a", oneToTwo), wouldUpdate},
      {"noupdate lets creations through", [] { set(Recon::noupdate(), R2); }, item("a", oneToTwo, newFile, absent),
       "replica1 to replica2"},
      {"nocreation", [] { set(Recon::nocreation(), R2); }, item("a", oneToTwo, newFile, absent), wouldCreate},
      {"nodeletionpartial matching", [] { Pred::intern(Recon::nodeletionpartial(), {"Name a -> ssh://host//r2"}); },
       item("a", oneToTwo, deleted, oldFile), wouldDelete},
      {"nodeletionpartial not matching", [] { Pred::intern(Recon::nodeletionpartial(), {"Name b -> ssh://host//r2"}); },
       item("a", oneToTwo, deleted, oldFile), "replica1 to replica2"},
      {"nocreationpartial naming the other root", [] { Pred::intern(Recon::nocreationpartial(), {"Name a -> /r1"}); },
       item("a", oneToTwo, newFile, absent), "replica1 to replica2"},
      {"maxsizethreshold 1: a new 1000-byte file", [] { Prefs::set(Recon::maxsizethreshold(), std::int64_t{1}); },
       item("a", oneToTwo, Side{typ::FILE, replicaStatus::Created, 0, 1000}, absent), tooBig},
      {"maxsizethreshold 1: a new 999-byte file", [] { Prefs::set(Recon::maxsizethreshold(), std::int64_t{1}); },
       item("a", oneToTwo, Side{typ::FILE, replicaStatus::Created, 0, 999}, absent), "replica1 to replica2"},
      {"maxsizethreshold 1: an update of 1000 bytes", [] { Prefs::set(Recon::maxsizethreshold(), std::int64_t{1}); },
       item("a", twoToOne, oldFile, Side{typ::FILE, replicaStatus::Modified, 0, 1000}), tooBig},
      {"maxsizethreshold 0 leaves a directory's props change",
       [] { Prefs::set(Recon::maxsizethreshold(), std::int64_t{0}); },
       item("d", oneToTwo, Side{typ::DIRECTORY, replicaStatus::PropsChanged, 0, 123456789},
            Side{typ::DIRECTORY, replicaStatus::Unchanged, 0, 5}),
       "replica1 to replica2"},
      {"a conflict is left alone", [] { set(Recon::nodeletion(), R2); },
       item("a", conflict("conflicting updates"), deleted, oldFile), "conflict: conflicting updates"},
      {"a cancelled item stays a conflict under force",
       [] {
         set(Recon::force(), R2);
         set(Recon::nodeletion(), R1);
       },
       item("a", oneToTwo, newFile, absent), wouldDelete},
  };
  // SetUp runs once for the whole table, so without the reset here the preferences of one row
  // would leak into the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prefs::resetToDefaults();
    Globals::setRawRoots({R1, R2});
    c.prefs();
    std::vector<Common::reconItem> items{c.item};
    // Taken as a copy, since the checks below compare against it after the item has been changed.
    Common::direction before = dflt(items[0]);
    Recon::overrideReconcilerChoices(items);
    EXPECT_EQ(show(current(items[0])), c.expected);
    // Overrides may change only the current direction. The default must survive, because reverting
    // restores the current direction from it.
    EXPECT_EQ(dflt(items[0]), before);
    Recon::revertToDefaultDirection(items[0]);
    EXPECT_EQ(current(items[0]), before);
  }
}

// A problem has no direction to override. Force and nodeletion are both set so that either would
// act on an ordinary item, and the final std::get also fails if the outcome has changed its type.
TEST_F(ReconOverrides, ProblemsAreNeverTouched) {
  set(Recon::force(), R2);
  set(Recon::nodeletion(), R2);
  std::vector<Common::reconItem> items{{Path::fromString("p"), Path::fromString("p"), Common::Problematic{"bad"}}};
  Recon::overrideReconcilerChoices(items);
  Recon::revertToDefaultDirection(items[0]);
  EXPECT_EQ(std::get<Common::Problematic>(items[0].outcome).message, "bad");
}

// Asking for a merge takes effect only for a path that a merge pattern covers. Here a.txt becomes
// a merge, while a.bin keeps its conflict and its reason, even though the request is of kind
// Force.
TEST_F(ReconOverrides, MergeOnlyWhereTheMergePatternsMatch) {
  Pred::intern(Globals::merge(), {"Name *.txt -> diff3 CURRENT1 CURRENTARCH CURRENT2 > NEW"});
  Common::reconItem txt = item("a.txt", conflict()), bin = item("a.bin", conflict());
  Recon::setDirection(txt, Recon::dirChoice::Merge, Recon::prefKind::Force);
  Recon::setDirection(bin, Recon::dirChoice::Merge, Recon::prefKind::Force);
  EXPECT_EQ(show(current(txt)), "merge");
  EXPECT_EQ(show(current(bin)), "conflict: contents changed on both sides");
}

// The preferences pile up through this test without a reset, so the order of the steps matters:
// each later setting must win over the earlier ones still in place.
TEST_F(ReconOverrides, Lookups) {
  // With nothing set, the answer is an empty root with kind Prefer, so callers must test the
  // string and not the kind.
  EXPECT_EQ(Recon::lookupPreferredRoot(), std::make_pair(std::string(), Recon::prefKind::Prefer));
  set(Recon::prefer(), R1);
  EXPECT_EQ(Recon::lookupPreferredRoot(), std::make_pair(std::string(R1), Recon::prefKind::Prefer));
  set(Recon::force(), R2);
  EXPECT_EQ(Recon::lookupPreferredRoot(), std::make_pair(std::string(R2), Recon::prefKind::Force));

  Pred::intern(Recon::preferpartial(), {"Name a -> newer"});
  EXPECT_EQ(Recon::lookupPreferredRootPartial(Path::fromString("a")),
            std::make_pair(std::string("newer"), Recon::prefKind::Prefer));
  Pred::intern(Recon::forcepartial(), {"Name a -> older"});
  EXPECT_EQ(Recon::lookupPreferredRootPartial(Path::fromString("a")),
            std::make_pair(std::string("older"), Recon::prefKind::Force));
  // Force is still R2 globally, yet the answer for b is empty: the partial lookup does not fall
  // back to the global preference.
  EXPECT_EQ(Recon::lookupPreferredRootPartial(Path::fromString("b")),
            std::make_pair(std::string(), Recon::prefKind::Prefer));

  // A root maps to the direction that copies from it, so R1 gives replica 1 to replica 2.
  EXPECT_EQ(Recon::root2direction(R1), Recon::dirChoice::Replica1ToReplica2);
  EXPECT_EQ(Recon::root2direction(R2), Recon::dirChoice::Replica2ToReplica1);
  EXPECT_EQ(Recon::root2direction("older"), Recon::dirChoice::Older);
  EXPECT_EQ(Recon::root2direction("newer"), Recon::dirChoice::Newer);
}

// A root must match exactly: r1 without its slash is refused. For a list such as nodeletion with
// R1 and /x, the message names only the bad entry. Errors in forcepartial are reported under the
// names prefer and force, while noupdatepartial is reported under its own name.
TEST_F(ReconOverrides, ValidationTexts) {
  const std::string roots = "\nis not one of the current roots:\n  /r1\n  ssh://host//r2";
  using Setter = std::function<void()>;
  struct Case {
    std::string name;
    Setter prefs;
    std::string fatal;
  } cases[] = {
      {"force", [] { set(Recon::force(), "/r3"); }, "/r3 (given as argument to 'prefer' or 'force' preference)" + roots},
      {"prefer", [] { set(Recon::prefer(), "r1"); }, "r1 (given as argument to 'prefer' or 'force' preference)" + roots},
      {"forcepartial", [] { Pred::intern(Recon::forcepartial(), {"Name a -> /x"}); },
       "/x (given as argument to 'prefer' or 'force' preference)" + roots},
      {"nodeletion", [] { Prefs::set(Recon::nodeletion(), {R1, "/x"}); },
       "/x (given as argument to 'nodeletion' preference)" + roots},
      {"noupdate", [] { set(Recon::noupdate(), "/y"); }, "/y (given as argument to 'noupdate' preference)" + roots},
      {"nocreation", [] { set(Recon::nocreation(), "/z"); }, "/z (given as argument to 'nocreation' preference)" + roots},
      {"noupdatepartial", [] { Pred::intern(Recon::noupdatepartial(), {"Name a -> /w"}); },
       "/w (given as argument to 'noupdatepartial' preference)" + roots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prefs::resetToDefaults();
    Globals::setRawRoots({R1, R2});
    c.prefs();
    EXPECT_EQ(TestSupport::fatalText([] { Recon::checkThatPreferredRootIsValid(); }), c.fatal);
  }
}

// The check for older depends on the times preference, which is off by default, and fails as a
// transient error, unlike the fatal one for an unknown root.
TEST_F(ReconOverrides, OlderNeedsTimes) {
  set(Recon::prefer(), "older");
  EXPECT_EQ(TestSupport::transientText([] { Recon::checkThatPreferredRootIsValid(); }),
            "The 'prefer=older' preference can only be used with 'times=true'");
  Prefs::set(Props::timesPref(), true);
  EXPECT_EQ(TestSupport::transientText([] { Recon::checkThatPreferredRootIsValid(); }), "(no failure)");

  // Switches times off again as well as clearing prefer, so the forcepartial case below fails for
  // its own reason.
  Prefs::resetToDefaults();
  Globals::setRawRoots({R1, R2});
  Pred::intern(Recon::forcepartial(), {"Name a -> older"});
  EXPECT_EQ(TestSupport::transientText([] { Recon::checkThatPreferredRootIsValid(); }),
            "The 'forcepartial=older' preference can only be used with 'times=true'");

  // With times off once more, this shows that newer passes without it, and that valid roots in the
  // filters and partial preferences are accepted together.
  Prefs::resetToDefaults();
  Globals::setRawRoots({R1, R2});
  set(Recon::force(), "newer");
  set(Recon::nodeletion(), R2);
  Pred::intern(Recon::nocreationpartial(), {"Name a -> /r1"});
  Pred::intern(Recon::preferpartial(), {"Name b -> ssh://host//r2"});
  EXPECT_EQ(TestSupport::transientText([] { Recon::checkThatPreferredRootIsValid(); }), "(no failure)");
}

// The validity check is not called first, so the bad root comes to light only when the pattern
// matches an item. The text is the same as the one from validation.
TEST_F(ReconOverrides, UnknownRootDuringReconciliationIsFatal) {
  std::vector<Common::reconItem> items{item("a", oneToTwo)};
  Pred::intern(Recon::forcepartial(), {"Name a -> /gone"});
  EXPECT_EQ(TestSupport::fatalText([&] { Recon::overrideReconcilerChoices(items); }),
            "/gone (given as argument to 'prefer' or 'force' preference)\nis not one of the current roots:\n  /r1\n  "
            "ssh://host//r2");
}

// The first argument is the content to be copied and the second is what it would replace. An
// absent target gives a creation and equal kinds give an update; an absent source or two different
// kinds give a deletion, since what stands at the target is lost. No preferences are involved, so
// the fixture is not needed.
TEST(Recon, ActionKinds) {
  auto k = [](typ s, typ t) {
    Common::replicaContent a, b;
    a.kind = s;
    b.kind = t;
    return Recon::actionKindOf(a, b);
  };
  EXPECT_EQ(k(typ::FILE, typ::FILE), Recon::actionKind::UPDATE);
  EXPECT_EQ(k(typ::DIRECTORY, typ::DIRECTORY), Recon::actionKind::UPDATE);
  EXPECT_EQ(k(typ::FILE, typ::ABSENT), Recon::actionKind::CREATION);
  EXPECT_EQ(k(typ::ABSENT, typ::FILE), Recon::actionKind::DELETION);
  EXPECT_EQ(k(typ::DIRECTORY, typ::FILE), Recon::actionKind::DELETION);
  EXPECT_EQ(k(typ::SYMLINK, typ::DIRECTORY), Recon::actionKind::DELETION);
}

}  // namespace
