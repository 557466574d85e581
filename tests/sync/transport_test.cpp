/*
 * Sends hand-built reconciliation items through Transport::propagate between the local directories
 * r1 and r2, then checks the files, the log lines and the conflict copies. The fixture replaces
 * the archive operations with ones that just look at the disk, so items need not agree with a
 * stored archive. Copies go through the function installed by gateCopies, which has to be called
 * before a copying item is propagated, since work starts as soon as propagate is called and not
 * only when the scheduler runs. The log arrives through the trace hook and is collected in log_.
 * Operations, hooks and preferences are process-wide and are put back after use.
 */
#include "sync/transport.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "sync/abort.hpp"
#include "sync/stasher.hpp"
#include "zbase/trace.hpp"

namespace {

using namespace Common;

Path p(const std::string& s) { return Path::fromString(s); }

bool exists(const std::string& f) {
  struct stat sb {};
  return ::lstat(f.c_str(), &sb) == 0;
}

int modeOf(const std::string& f) {
  // Zero-initialised, so a path that cannot be examined gives mode 0.
  struct stat sb {};
  ::lstat(f.c_str(), &sb);
  return static_cast<int>(sb.st_mode & 07777);
}

// The archive entry of the file or nothing on disk now.
Update::archive scan(const Fspath& root, const Path& path) {
  Fileinfo::t info = Fileinfo::get(false, root, path);
  // Directories and links count as no archive too, not just a path with nothing there.
  if (info.kind != Fileinfo::typ::FILE) return Update::NoArchive{};
  return Update::ArchiveFile(info.props, Os::fingerprint(root, path, info), Fileinfo::stampOf(info),
                             Fileinfo::ressStamp(info));
}

Props::t propsOfLength(std::int64_t n) { return Props::setLength(Props::defaultFileProps(), n); }

// The item of a file that the archive does not know. Fingerprint and stamp stay empty, which works
// because the copy function of gateCopies ignores both; only the length has to fit the file on
// disk.
replicaContent newFile(std::int64_t length) {
  Props::t props = propsOfLength(length);
  return {Fileinfo::typ::FILE, replicaStatus::Created, props,
          Updated{FileContent{props, DataChanged{{}, {}, Osx::Stamp::NoRess{}}}, NotArchived{}}, {1, length}, {}};
}
replicaContent unchangedFile(std::int64_t length) {
  return {Fileinfo::typ::FILE, replicaStatus::Unchanged, propsOfLength(length), NoChange{}, {0, 0}, {}};
}
// A file the archive still knows, with length 3, but that is gone from the replica. This update is
// what sets it apart from absent(), where nothing was there and nothing changed.
replicaContent deleted() {
  return {Fileinfo::typ::ABSENT, replicaStatus::Deleted, Props::dummy(),
          Updated{NoContent{}, WasArchived{Fileinfo::typ::FILE, propsOfLength(3), {}, Osx::Stamp::NoRess{}}},
          {0, 0}, {}};
}
replicaContent absent() { return {Fileinfo::typ::ABSENT, replicaStatus::Unchanged, Props::dummy(), NoChange{}, {0, 0}, {}}; }

// The direction is entered twice, as the proposed one and as the current one, so the item looks as
// if nobody had overridden it. Tests of overriding change currentDirection afterwards.
reconItem item(const std::string& path, replicaContent c1, replicaContent c2, direction d) {
  return {p(path), p(path), Different{replicaDiff{std::move(c1), std::move(c2), {}, {}, d, d}}};
}

// Two local replicas with the archive operations, the log and the copy function under the test's
// control.
class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Has to be read before setUpdateOps below replaces the operations, or TearDown would have
    // nothing genuine to restore.
    if (!savedOps_) savedOps_ = Files::updateOps();
    ::mkdir(tmp_.sub("r1").c_str(), 0755);
    ::mkdir(tmp_.sub("r2").c_str(), 0755);
    // Only log lines are kept; other kinds of message would upset the exact comparisons of log_.
    Trace::setForwardHook([this](const Trace::Message& m) {
      if (m.kind == Trace::msgKind::LogLine) log_.push_back(m.text);
    });
    Files::UpdateOps ops;
    // Notes which replica was checked and accepts whatever is on disk. It never reports a
    // concurrent change, so an item may describe a file only roughly.
    ops.checkNoUpdates = [this](const Fspath& root, const Path& path, const updateInfo&) {
      checked_.push_back(root.toString());
      return scan(root, path);
    };
    ops.updateArchive = [](const Fspath& root, const Path& path, const updateInfo&) { return scan(root, path); };
    // The operations that would write to the archive do nothing, so a test observes the file
    // system alone.
    ops.replaceArchiveLocal = [](const Fspath&, const Path&, const Update::archive&) {};
    ops.updateProps = [](const Fspath&, const Path&, const std::optional<Props::t>&, const updateInfo&) {};
    ops.translatePathLocal = [](const Fspath&, const Path& path) { return path; };
    ops.translatePath = [](root, Path path) { return Lwt::return_(path); };
    ops.replaceArchive = [](root, Path, Update::archive) { return Lwt::return_unit(); };
    Files::setUpdateOps(ops);
    // Comes after the reset of the preferences, so that the backup settings are the defaults.
    Stasher::initBackupsLocal();
  }
  void TearDown() override {
    // Later tests get update detection's own operations back.
    Files::setUpdateOps(*savedOps_);
    Files::setCopyFile({});
    // The hook refers to this fixture's log_, so it has to go before the fixture is destroyed.
    Trace::setForwardHook(std::nullopt);
    Abort::reset();
    Prefs::resetToDefaults();
  }
  // Copies wait for the gate, then are local copies; with a message they
  // fail instead.
  void gateCopies(Lwt::Promise<Lwt::Unit> gate, std::string failure = "") {
    // Gate and message are captured by value because the function runs long after gateCopies has
    // returned.
    Files::setCopyFile([gate, failure](root from, Path pathFrom, root, Fspath fspathTo, Path pathTo, Path realPathTo,
                                       Copy::update u, Props::t desc, Os::fullfingerprint,
                                       std::optional<Fileinfo::stamp>, Osx::ressStamp, Zutil::ItemId) {
      // The inner function may run only once the gate opens, when the outer call is over, so it
      // copies the arguments as well.
      return Lwt::bind(gate, [=](const Lwt::Unit&) {
        // Thrown after the gate and not at the call, so the failure arrives through the promise as
        // that of a real transfer would.
        if (!failure.empty()) throw Util::Transient(failure);
        Copy::localFile(from.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, 0);
        // The caller expects the state of the file just written, so it is read back from the
        // target.
        return Lwt::return_(Fileinfo::get(false, fspathTo, pathTo));
      });
    });
  }
  // Passes no callback for merge results; the test that needs one calls Transport::propagate
  // itself.
  Lwt::Promise<Lwt::Unit> propagate(const reconItem& ri) { return Transport::propagate(r1_, r2_, ri, 1, nullptr); }
  // The entries of a replica's top directory.
  std::set<std::string> names(const std::string& replica) const {
    std::set<std::string> out;
    for (const Name& n : Os::allChildrenOf(Fspath::fromTrusted(tmp_.sub(replica)), Path())) out.insert(n.toString());
    return out;
  }
  int begun() const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line. The comparison
    // adds 1 or 0.
    for (const auto& l : log_) n += l.rfind("[BGN] ", 0) == 0;
    return n;
  }

  std::optional<Files::UpdateOps> savedOps_;
  TestSupport::TempDir tmp_;
  // Both roots use tmp_ and must stay declared after it.
  root r1_{LocalHost{}, Fspath::fromTrusted(tmp_.sub("r1"))};
  root r2_{LocalHost{}, Fspath::fromTrusted(tmp_.sub("r2"))};
  std::vector<std::string> log_;
  std::vector<std::string> checked_;
};

TEST_F(TransportTest, RegionSizeFollowsMaxthreadsAndStream) {
  struct Case {
    std::int64_t maxthreads;
    bool stream;
    int size;
  } cases[] = {{0, true, 1000}, {0, false, 20}, {1, true, 1}, {7, false, 7}};
  // A maxthreads of 0 leaves the choice to the program: 1000 with streaming and 20 without. Any
  // other value in the table is used as it is, whatever the streaming setting.
  for (const auto& c : cases) {
    Prefs::set(Transport::maxthreadsPref(), c.maxthreads);
    Prefs::set(Remote::stream, c.stream);
    EXPECT_EQ(Transport::regionSize(), c.size) << c.maxthreads << " " << c.stream;
  }
}

// Two copies whose transfers wait: how many have begun shows what the
// regions admit.
TEST_F(TransportTest, RegionsAdmitAsManyActionsAsTheirSize) {
  for (std::int64_t maxthreads : {0, 1}) {
    SCOPED_TRACE(maxthreads);
    log_.clear();
    Prefs::set(Transport::maxthreadsPref(), maxthreads);
    // The second round needs the targets absent again, since the first one created them.
    tmp_.writeFile("r1/a", "a");
    tmp_.writeFile("r1/b", "b");
    ::unlink(tmp_.sub("r2/a").c_str());
    ::unlink(tmp_.sub("r2/b").c_str());
    Lwt::Promise<Lwt::Unit> gate = Lwt::wait<Lwt::Unit>();
    gateCopies(gate);
    Lwt::Promise<Lwt::Unit> a = propagate(item("a", newFile(1), absent(), Replica1ToReplica2{}));
    Lwt::Promise<Lwt::Unit> b = propagate(item("b", newFile(1), absent(), Replica1ToReplica2{}));
    // No scheduler has run yet. With size 1 the first copy holds the region while it waits at the
    // gate, so the second item cannot even log its begin line; with the default size both are
    // inside.
    EXPECT_EQ(begun(), maxthreads == 1 ? 1 : 2);
    // Opening the gate lets the first copy end and leave the region, which then admits the second
    // one.
    Lwt::wakeup(gate, Lwt::unit);
    Lwt_unix::run(a);
    Lwt_unix::run(b);
    EXPECT_EQ(begun(), 2);
    EXPECT_EQ(tmp_.readFile("r2/b"), "b");
  }
}

TEST_F(TransportTest, LogLinesOfEachKindOfItem) {
  const std::string d1 = tmp_.sub("r1"), d2 = tmp_.sub("r2");
  // The gate is already open, so copies do not wait.
  gateCopies(Lwt::return_unit());
  tmp_.writeFile("r1/new", "abc");
  tmp_.writeFile("r1/gone", "x");
  struct Case {
    reconItem ri;
    std::vector<std::string> lines;
  } cases[] = {
      {item("new", newFile(3), absent(), Replica1ToReplica2{}),
       {"[BGN] Copying new from " + d1 + " to " + d2 + "\n", "[END] Copying new\n"}},
      // Right to left: replica 1 is the target.
      {item("gone", unchangedFile(1), deleted(), Replica2ToReplica1{}),
       {"[BGN] Deleting gone from " + d1 + "\n", "[END] Deleting gone\n"}},
      {item("c", newFile(1), newFile(2), Conflict{"contents changed on both sides"}),
       {"[CONFLICT] Skipping c\n  contents changed on both sides\n"}},
      {reconItem{p("e"), p("e"), Problematic{"scan failed"}}, {"[ERROR] Skipping e\n  scan failed\n"}},
  };
  for (auto& c : cases) {
    log_.clear();
    // Cleared for each case, since the other items may record checks as well.
    checked_.clear();
    // Conflicts and problems are logged and skipped; the promise still succeeds, so run does not
    // throw for them.
    Lwt_unix::run(propagate(c.ri));
    EXPECT_EQ(log_, c.lines);
    if (c.lines[0].find("Deleting") != std::string::npos) {
      // A deletion checks the replica it deletes from, once, and leaves the other alone. Here that
      // is r1, as the item goes from right to left.
      EXPECT_EQ(checked_, std::vector<std::string>{d1});
    }
  }
  EXPECT_EQ(tmp_.readFile("r2/new"), "abc");
  EXPECT_FALSE(exists(tmp_.sub("r1/gone")));
  EXPECT_TRUE(exists(tmp_.sub("r1/new")));
}

TEST_F(TransportTest, FailedCopyLogsBeginAndFailureButNoEnd) {
  tmp_.writeFile("r1/f", "abc");
  gateCopies(Lwt::return_unit(), "disk full");
  // The copy fails inside the promise, so propagate itself returns normally and the error shows up
  // in run.
  Lwt::Promise<Lwt::Unit> pr = propagate(item("f", newFile(3), absent(), Replica1ToReplica2{}));
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(pr); }), "disk full");
  // Comparing the whole log also proves that no end line was written.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "[BGN] Copying f from " + tmp_.sub("r1") + " to " + tmp_.sub("r2") + "\n",
                      "Failed: disk full\n"}));
  EXPECT_FALSE(exists(tmp_.sub("r2/f")));
}

// The user (or force, or prefer) chose another direction than
// reconciliation proposed: with copyonconflict, every kind of action keeps
// what it overwrites or deletes as a conflict copy.
TEST_F(TransportTest, OverriddenDirectionsKeepConflictCopies) {
  Prefs::set(Files::copyonconflictPref(), true);
  // Keeps the commit log inside the temporary directory.
  Files::setCommitLogNameForTests(tmp_.sub("DANGER.README"));
  Files::Hooks h;
  // A fixed day makes the names of the copies predictable. Years count from 1900 and months from
  // 0, so 126, 11 and 20 give 2026-12-20.
  h.today = [] {
    std::tm d{};
    d.tm_year = 126;
    d.tm_mon = 11;
    d.tm_mday = 20;
    return d;
  };
  Files::setHooksForTests(h);
  gateCopies(Lwt::return_unit());
  replicaContent dir = {Fileinfo::typ::DIRECTORY, replicaStatus::Modified, Props::defaultDirProps(), NoChange{},
                        {1, 0}, {}};
  // Stands for what reconciliation proposed. It remains the default direction of the first three
  // cases.
  const direction conflict = Conflict{"contents changed on both sides"};
  struct Case {
    std::string what;
    std::function<void()> prepare;
    reconItem ri;
    std::string copy, kept;  // the conflict copy ("" for none) and its contents
  };
  Case cases[] = {
      {"replacing a file",
       [&] {
         tmp_.writeFile("r1/f.txt", "new");
         tmp_.writeFile("r2/f.txt", "old");
       },
       item("f.txt", newFile(3), newFile(3), conflict), "r2/f (conflict on 2026-12-20).txt", "old"},
      {"deleting on replica 1",
       [&] { tmp_.writeFile("r1/gone.txt", "old one"); },
       item("gone.txt", unchangedFile(7), deleted(), conflict), "r1/gone (conflict on 2026-12-20).txt", "old one"},
      {"a file over a directory",
       [&] {
         tmp_.writeFile("r1/d", "file");
         ::mkdir(tmp_.sub("r2/d").c_str(), 0755);
         tmp_.writeFile("r2/d/child", "in the old directory");
       },
       item("d", newFile(4), dir, conflict), "r2/d (conflict on 2026-12-20)/child", "in the old directory"},
      // As reconciliation proposed: nothing is kept.
      {"the default direction",
       [&] {
         tmp_.writeFile("r1/g.txt", "new");
         tmp_.writeFile("r2/g.txt", "old");
       },
       item("g.txt", newFile(3), newFile(3), Replica1ToReplica2{}), "", ""},
  };
  // Only the current direction changes. The difference from the proposed conflict is what marks
  // these items as overridden; the last case keeps both equal.
  std::get<Different>(cases[0].ri.outcome).diff.currentDirection = Replica1ToReplica2{};
  std::get<Different>(cases[1].ri.outcome).diff.currentDirection = Replica2ToReplica1{};
  std::get<Different>(cases[2].ri.outcome).diff.currentDirection = Replica1ToReplica2{};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Prepared just before its own propagation, so that the listing taken next sees the files of
    // this case.
    c.prepare();
    const std::set<std::string> before2 = names("r2");
    Lwt_unix::run(propagate(c.ri));
    if (!c.copy.empty()) {
      EXPECT_EQ(tmp_.readFile(c.copy), c.kept);
    } else {
      // g.txt is overwritten under its own name, so an extra name could only be a conflict copy.
      EXPECT_EQ(names("r2"), before2);
    }
  }
  EXPECT_EQ(tmp_.readFile("r2/f.txt"), "new");
  EXPECT_FALSE(exists(tmp_.sub("r1/gone.txt")));
  EXPECT_EQ(tmp_.readFile("r2/d"), "file");
  EXPECT_EQ(tmp_.readFile("r2/g.txt"), "new");
  // TearDown does not reset these two, so the test does it itself.
  Files::setHooksForTests({});
  Files::setCommitLogNameForTests(std::nullopt);
}

// A new file deep below the target's last existing directory: the parents
// the target lacks are made, each with its source directory's bits.
TEST_F(TransportTest, ACopyDeepBelowTheTargetMakesItsParents) {
  gateCopies(Lwt::return_unit());
  std::vector<Props::t> from;
  // The mode given to mkdir is reduced by the umask; the chmod after it sets the exact bits. The
  // three modes differ, so a mix-up between levels would show.
  for (auto [d, m] : std::vector<std::pair<std::string, int>>{{"x", 0711}, {"x/y", 0750}, {"x/y/z", 0705}}) {
    ::mkdir(tmp_.sub("r1/" + d).c_str(), m);
    ::chmod(tmp_.sub("r1/" + d).c_str(), m);
    from.push_back(Fileinfo::get(false, r1_.second, p(d)).props);
  }
  ::mkdir(tmp_.sub("r2/x").c_str(), 0755);
  tmp_.writeFile("r1/x/y/z/f", "deep");
  replicaContent source = newFile(4), target = absent();
  // Both lists run from the top down. The source has x, x/y and x/y/z, the target only x, and the
  // shorter list tells where directories have to be made.
  source.parentProps = from;
  target.parentProps = {Fileinfo::get(false, r2_.second, p("x")).props};
  Lwt_unix::run(propagate(item("x/y/z/f", source, target, Replica1ToReplica2{})));
  EXPECT_EQ(tmp_.readFile("r2/x/y/z/f"), "deep");
  // The existing x keeps its own 0755 and does not take the source's 0711; only the two new
  // directories get the source's bits.
  EXPECT_EQ(modeOf(tmp_.sub("r2/x")), 0755);
  EXPECT_EQ(modeOf(tmp_.sub("r2/x/y")), 0750);
  EXPECT_EQ(modeOf(tmp_.sub("r2/x/y/z")), 0705);
}

// Items whose propagation starts programs.
class TransportProcess : public TransportTest {};

// The merge runs the scheduler itself from inside the item's thread, and
// writes no begin or end line.
TEST_F(TransportProcess, MergeItemRunsTheMergeProgram) {
  gateCopies(Lwt::return_unit());
  tmp_.writeFile("r1/m", "a\n");
  tmp_.writeFile("r2/m", "b\n");
  // Reading CURRENT2 first makes the order visible: the result is b then a, which neither input
  // contains and which differs from the natural order.
  Pred::intern(Globals::merge(), {"Name m -> cat CURRENT2 CURRENT1 > NEW"});
  std::vector<std::string> titles;
  // The callback receives the title and text of the result and accepts it by returning true.
  Lwt::Promise<Lwt::Unit> pr = Transport::propagate(r1_, r2_, item("m", newFile(2), newFile(2), Merge{}), 1,
                                                    [&](const std::string& t, const std::string&) {
                                                      titles.push_back(t);
                                                      return true;
                                                    });
  Lwt_unix::run(pr);
  Pred::intern(Globals::merge(), {});
  EXPECT_EQ(titles, std::vector<std::string>{"Results of merging m"});
  // The merged contents go to both replicas, so each original is replaced.
  EXPECT_EQ(tmp_.readFile("r1/m"), "b\na\n");
  EXPECT_EQ(tmp_.readFile("r2/m"), "b\na\n");
  EXPECT_EQ(begun(), 0);
}

TEST_F(TransportTest, MergeNeedsTwoFiles) {
  // Refused before anything is logged or copied, which is why no gate is installed.
  Lwt::Promise<Lwt::Unit> pr = propagate(item("m", newFile(1), deleted(), Merge{}));
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(pr); }), "Can only merge two existing files");
  EXPECT_TRUE(log_.empty());
}

TEST(TransportSizes, ReplacedFileLengths) {
  // Each update has its own lengths, so the result shows where it came from: 10 and 4 are the
  // target's current sizes, 6 and 2 those archived with the source update, and 99 is the new
  // source length, which must not appear.
  const updateInfo dataChanged = Updated{FileContent{propsOfLength(10), DataChanged{{}, {}, Osx::Stamp::HfsFork{4}}},
                                         WasArchived{Fileinfo::typ::FILE, propsOfLength(5), {}, Osx::Stamp::NoRess{}}};
  const updateInfo propsOnly = Updated{FileContent{propsOfLength(8), DataUnchanged{}},
                                       WasArchived{Fileinfo::typ::FILE, propsOfLength(8), {}, Osx::Stamp::NoRess{}}};
  const updateInfo source = Updated{FileContent{propsOfLength(99), DataChanged{{}, {}, Osx::Stamp::NoRess{}}},
                                    WasArchived{Fileinfo::typ::FILE, propsOfLength(6), {}, Osx::Stamp::HfsFork{2}}};
  EXPECT_EQ(Transport::fileSize(source, dataChanged), (Copy::ReplaceExisting{10, 4}));
  // The target changed only its props: the archived sizes.
  EXPECT_EQ(Transport::fileSize(source, propsOnly), (Copy::ReplaceExisting{6, 2}));
  // An unchanged target has no sizes of its own either, so the archived 6 and 2 are used again.
  EXPECT_EQ(Transport::fileSize(source, NoChange{}), (Copy::ReplaceExisting{6, 2}));
  // Neither update carries a length, so there is nothing to answer with.
  EXPECT_THROW(Transport::fileSize(NoChange{}, NoChange{}), Util::Fatal);
}

TEST(TransportPhase, StartAndFinishLines) {
  // This test has no fixture and resets the preferences itself, here and at the end.
  Prefs::resetToDefaults();
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // Lets mktime find out whether daylight saving applies. The time is built as local time, so the
  // expected text does not depend on the time zone.
  tm.tm_isdst = -1;
  const double t = static_cast<double>(std::mktime(&tm));
  std::string name = Zutil::nameAndVersion();
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hundredths are cut off, not rounded: .257 gives .25, and .9999 below gives .99, where rounding
  // would have moved on to second 10.
  EXPECT_EQ(Transport::startLine(t + 0.257), "\n\n" + name + " started propagating changes at 07:08:09.25 on 05 Mar 2026\n");
  EXPECT_EQ(Transport::finishLine(t + 0.9999), name + " finished propagating changes at 07:08:09.99 on 05 Mar 2026\n\n\n");
  // Either preference alone removes the blank lines around the text. The reset in each round makes
  // sure that only one of them is on.
  for (auto* pref : {&Trace::terse(), &Globals::batch()}) {
    Prefs::resetToDefaults();
    Prefs::set(*pref, true);
    EXPECT_EQ(Transport::startLine(t), name + " started propagating changes at 07:08:09.00 on 05 Mar 2026\n");
    EXPECT_EQ(Transport::finishLine(t), name + " finished propagating changes at 07:08:09.00 on 05 Mar 2026\n");
  }
  Prefs::resetToDefaults();
}

}  // namespace
