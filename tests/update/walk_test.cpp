// The walk of a root to its paths to synchronize, on real trees, and the
// rescans driven by the file watcher zintra-fsmonitor.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fs/case.hpp"
#include "fs/fswatch.hpp"
#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "support/update_results.hpp"
#include "update/fpcache.hpp"
#include "update/fswatchold.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;
using TestSupport::applyUpdate;
using TestSupport::show;
using Common::updateInfo;

Path P(const std::string& s) { return Path::fromString(s); }
Name N(const std::string& s) { return Name::fromString(s); }

// Renders a path tree as text so the tables below can compare it: "-" for no tree, "*" for a whole
// subtree, otherwise each child as name, colon, subtree and semicolon. A change at b/c gives
// "{b:{c:*;};}".
std::string showTree(const std::optional<pathTree>& t) {
  if (!t) return "-";
  if (std::holds_alternative<WholeSubtree>(*t)) return "*";
  std::string s = "{";
  std::get<SomeChildren>(*t).children.iter(
      [&](const Name& n, const pathTree& sub) { s += n.toString() + ":" + showTree(sub) + ";"; });
  return s + "}";
}

class WalkTest : public testing::Test {
 protected:
  // Both clocks are pinned to constants, so what a scan decides does not depend on when the test
  // runs.
  void SetUp() override {
    Prefs::resetToDefaults();
    ::mkdir(tmp_.sub("state").c_str(), 0700);
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    Os::setZintraDirForTests(tmp_.sub("state"));
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    setStatusClockForTests([] { return 0.0; });
    // The first hook records a path before it calls onExamine_, so a test's callback already finds
    // the path in examined_. The hooks capture this fixture, which is why TearDown must take them
    // out.
    setScanHooksForTests({[this](const Path& p) {
                            examined_.push_back(p.toString());
                            if (onExamine_) onExamine_(p);
                          },
                          [this](const Path& p) {
                            if (p.toString() == unlistable_) throw Util::Transient("cannot list " + unlistable_);
                          },
                          nullptr});
    install(root_);
  }
  // Preferences, clocks, hooks, archives and the case mode are process-wide, so whatever a test
  // changed has to be put back here or it leaks into the next one.
  void TearDown() override {
    setScanHooksForTests({});
    setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Fpcache::finish();
    for (const auto& g : installed_) {
      archives().erase(g);
      archiveProperties().erase(g);
    }
    watcherTable().clear();
    Case::init(false, false);
    Os::setZintraDirForTests(std::nullopt);
    Prefs::resetToDefaults();
  }

  // Gives the root an empty starting state: no archive and no properties, so a first scan reports
  // everything it finds as new. The name is kept because TearDown erases exactly the entries
  // listed in installed_.
  void install(const Fspath& root) {
    std::string g = thisRootsGlobalName(root);
    setArchiveLocal(g, NoArchive{});
    setArchivePropsLocal(g, Proplist::empty());
    installed_.push_back(g);
  }
  void write(const std::string& rel, const std::string& contents = "x") { tmp_.writeFile("r/" + rel, contents); }
  // A failed assertion returns from this helper only; the test body carries on after it.
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(tmp_.sub("r/" + rel).c_str(), 0755), 0); }

  // Runs one scan on root_. The record of examined paths is emptied first, so examined() and
  // examined_ speak of the latest call only. The result is not taken into the archive until a test
  // passes it to commit().
  std::vector<FoundUpdate> find(const std::vector<std::string>& paths, bool watcher = false,
                                const PreviousPaths& previous = std::nullopt) {
    std::vector<Path> ps;
    for (const auto& p : paths) ps.push_back(P(p));
    examined_.clear();
    return findLocal(watcher, root_, ps, previous);
  }
  archive current() { return getArchive(thisRootsGlobalName(root_)); }
  // Takes in what a scan of the whole root found.
  void commit(const FoundUpdate& u) { setArchiveLocal(thisRootsGlobalName(root_), applyUpdate(current(), u.update)); }
  // Matches the exact path: an entry for d/x does not make d count as examined, or the other way
  // round.
  bool examined(const std::string& p) const {
    return std::find(examined_.begin(), examined_.end(), p) != examined_.end();
  }

  TestSupport::TempDir tmp_;
  // Must stay below tmp_, since members are initialized in the order of declaration and this one
  // is built from tmp_.
  Fspath root_ = Fspath::fromTrusted(tmp_.sub("r"));
  std::vector<std::string> installed_;
  std::vector<std::string> examined_;
  std::function<void(const Path&)> onExamine_;
  // Starts as a name that no test creates, so the second hook throws for nothing until a test
  // names a directory here.
  std::string unlistable_ = "\x01";
};

TEST_F(WalkTest, AScanFindsTheTreeAndAfterTheCommitNothing) {
  write("a");
  mkdir("d");
  write("d/x");
  auto r = find({""});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(show(r[0].update), "Dir[ a:File d:Dir[ x:File ] ]");
  EXPECT_TRUE(r[0].ancestors.empty());
  commit(r[0]);
  EXPECT_EQ(show(find({""})[0].update), "NoChange");
  // The cache of this scan's fingerprints is where the archive names it.
  EXPECT_TRUE(System::file_exists(
      Os::fileInZintraDir(archiveName(root_, ArchiveFileKind::FingerprintCache).first)));
}

TEST_F(WalkTest, AnswersComeInTheOrderOfThePathsWithTheirAncestors) {
  mkdir("d");
  mkdir("d/e");
  write("d/e/f");
  write("b");
  // The paths are deliberately not in alphabetical order, so an answer list that had been sorted
  // would fail the checks below.
  auto r = find({"d/e/f", "b", "gone/x"});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].path.toString(), "d/e/f");
  EXPECT_EQ(show(r[0].update), "File");
  // The root, d and d/e.
  ASSERT_EQ(r[0].ancestors.size(), 3u);
  // Ancestors run from the root downwards, so index 2 is the directory directly above f.
  EXPECT_EQ(Props::length(r[0].ancestors[2]), Props::length(Fileinfo::get(false, root_, P("d/e")).props));
  EXPECT_EQ(show(r[1].update), "File");
  EXPECT_EQ(r[1].ancestors.size(), 1u);
  // Below a missing directory nothing exists and no ancestor does.
  EXPECT_EQ(show(r[2].update), "NoChange");
  // Only the root is listed for gone/x, because gone itself does not exist.
  EXPECT_EQ(r[2].ancestors.size(), 1u);
  // The archive holds what the scans refreshed only: nothing new was taken in.
  EXPECT_TRUE(std::holds_alternative<NoArchive>(current()));
}

// Creating both a and A needs a temporary directory on a case-sensitive file system; elsewhere the
// second mkdir fails.
TEST_F(WalkTest, PathsThatCannotBeReachedOrNamed) {
  write("f");
  mkdir("a");
  mkdir("A");
  write("con");
  Prefs::set(Globals::someHostIsRunningWindows(), true);
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  struct Case {
    std::string path, answer;
  } cases[] = {
      {"f/g", "ScanError: path f/g is not valid because f is not a directory in one of the replicas"},
      {"a/x",
       "ScanError: The path a/x is ambiguous at filename a (i.e., the name of this path is the same, modulo "
       "capitalization, as another path in a case-sensitive filesystem, and you are synchronizing this filesystem "
       "with a case-insensitive filesystem."},
      {"con/x", "ScanError: The filename con in path con/x is not allowed under Windows"},
  };
  // Each path is scanned in a call of its own, and the error comes back as that path's answer
  // instead of as an exception.
  for (const auto& c : cases) EXPECT_EQ(show(find({c.path})[0].update), c.answer) << c.path;

  TestSupport::TempDir other;
  other.writeFile("file", "");
  Fspath fileRoot = Fspath::fromTrusted(other.sub("file"));
  install(fileRoot);
  EXPECT_EQ(show(findLocal(false, fileRoot, {P("x")}, std::nullopt)[0].update),
            "ScanError: path x is not valid because the root of one of the replicas is not a directory");
}

TEST_F(WalkTest, IgnoredPathsAreAnsweredUnchangedInTheArchivesSpelling) {
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  mkdir("Ign");
  write("Ign/x");
  auto first = find({""});
  commit(first[0]);
  // Added only after the commit, so that the archive already holds Ign and can supply its
  // spelling. The pattern, the request and the directory differ in case, so matching has to ignore
  // case too.
  Globals::addRegexpToIgnore("Name ign");
  auto r = find({"IGN"});
  EXPECT_EQ(r[0].path.toString(), "Ign");
  EXPECT_EQ(show(r[0].update), "NoChange");
  EXPECT_FALSE(examined("Ign/x"));
}

TEST_F(WalkTest, ANameRespelledInTheFileSystemReKeysTheArchive) {
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  mkdir("Docs");
  write("Docs/f");
  commit(find({""})[0]);
  ASSERT_EQ(::rename(tmp_.sub("r/Docs").c_str(), tmp_.sub("r/docs").c_str()), 0);
  // Three spellings are in play: Docs in the archive, docs on disk and DOCS in the request. The
  // answer shows that the one on disk wins.
  auto r = find({"DOCS/f"});
  EXPECT_EQ(r[0].path.toString(), "docs/f");
  EXPECT_EQ(show(r[0].update), "NoChange");
  // No commit follows the rename, so the new key can only have been stored by the scan itself. The
  // lookup ignores case and returns the key as it is held.
  archive now = current();
  EXPECT_EQ(std::get<ArchiveDir>(now).children().findi(N("DOCS")).first.toString(), "docs");
}

TEST_F(WalkTest, AMissingMountpointIsFatalAfterTheArchiveWasStored) {
  write("a");
  commit(find({""})[0]);
  write("b");
  Prefs::set(mountpointPref(), {"mnt"});
  EXPECT_EQ(TestSupport::fatalText([&] { find({""}); }),
            "Path " + root_.toString() + " / mnt is designated as a mountpoint, but points to nothing on host " +
                Os::myCanonicalHostName() + "\n");
  mkdir("mnt");
  // The file b is still reported as new, so the scan that ended in the fatal error did not take it
  // in. The file a is absent because it was committed before.
  EXPECT_EQ(show(find({""})[0].update), "Dir[ b:File mnt:Dir[ ] ]");
}

TEST_F(WalkTest, AnErrorOnTheWayDownFailsTheScanAndKeepsTheArchive) {
  mkdir("d");
  write("d/x");
  commit(find({""})[0]);
  archive before = current();
  write("d/y");
  // The walk to d/y has to pass through d, where the hook now throws. The error leaves findLocal
  // as an exception, unlike the ScanError answers above.
  unlistable_ = "d";
  EXPECT_EQ(TestSupport::transientText([&] { find({"d/y"}); }), "cannot list d");
  EXPECT_TRUE(archiveEqual(current(), before));
}

TEST(WalkFilter, EachPathTakesTheChangesNotTakenByAnEarlierOne) {
  // There is one expected tree for each path, in the order of the paths. In the third row c lies
  // under neither b nor a and is dropped, while b/y goes to the first path although it was
  // reported second. In the last row the path itself changed, which gives the whole subtree "*".
  struct Case {
    std::vector<std::string> paths, changed, trees;
  } cases[] = {
      // a/b lies inside a: the change is rescanned under a.
      {{"a", "a/b"}, {"a/b/c"}, {"{b:{c:*;};}", "-"}},
      {{"a/b", "a"}, {"a/b/c"}, {"-", "{b:{c:*;};}"}},
      {{"b", "a"}, {"a/x", "b/y", "c"}, {"{y:*;}", "{x:*;}"}},
      {{"a"}, {}, {"-"}},
      {{""}, {"x", "y/z"}, {"{x:*;y:{z:*;};}"}},
      {{"a"}, {"a"}, {"*"}},
  };
  for (const auto& c : cases) {
    std::vector<Path> paths, changed;
    for (const auto& p : c.paths) paths.push_back(P(p));
    for (const auto& p : c.changed) changed.push_back(P(p));
    auto r = filterPaths(paths, changed);
    std::vector<std::string> trees;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_TRUE(r[i].first.sameBytes(paths[i]));
      trees.push_back(showTree(r[i].second));
    }
    EXPECT_EQ(trees, c.trees) << testing::PrintToString(c.paths) << " " << testing::PrintToString(c.changed);
  }
}

TEST_F(WalkTest, APathTreeScansOnlyWhatWasReported) {
  mkdir("d");
  write("d/x");
  write("d/y");
  mkdir("e");
  write("e/z");
  commit(find({""})[0]);
  commit(find({""})[0]);
  write("d/x", "changed");
  // This file really differs on disk but is left out of the tree below, so its absence from the
  // result proves that the scan follows the tree alone.
  write("e/z", "changed too");
  write("d/new");
  write("d/.zintra.x.zintra.tmp");
  // Two of the reported paths must leave no trace in the result: the temporary file, which is not
  // even examined, and d/vanished, which is neither on disk nor in the archive.
  std::optional<pathTree> tree =
      pathTreeOfList({P("d/x"), P("d/new"), P("d/.zintra.x.zintra.tmp"), P("d/vanished")});
  ScanSettings settings;
  // The test calls the scan directly instead of through findLocal, so it has to pass on the
  // directory stamp kept in the archive's properties itself.
  settings.unchangedDirStamp = Proplist::find(dirStampKey(), getArchiveProps(thisRootsGlobalName(root_)));
  // Cleared by hand because find(), which normally does this, is not used here.
  examined_.clear();
  ScanResult r = buildUpdatePathTree(current(), root_, Path::empty(), *tree, settings);
  EXPECT_EQ(show(r.second), "Dir[ d:Dir[ new:File x:File ] ]");
  EXPECT_FALSE(examined("e/z"));
  EXPECT_FALSE(examined("d/y"));
  EXPECT_FALSE(examined("d/.zintra.x.zintra.tmp"));
}

// ---------------------------------------------------------------- with the watcher program

// The real watcher behind a wrapper that notes the pid of each one started.
class WalkProcessTest : public WalkTest {
 protected:
  // Needs ZINTRA_BUILD_DIR to name the build tree that holds the real watcher. If it is unset, the
  // assertion fails the setup and the test body is not run.
  void SetUp() override {
    WalkTest::SetUp();
    const char* b = std::getenv("ZINTRA_BUILD_DIR");
    ASSERT_NE(b, nullptr);
    ::mkdir(tmp_.sub("bin").c_str(), 0755);
    // The wrapper ends in exec, so the watcher keeps the shell's pid and the noted number is the
    // one to kill. The list is written to bin, outside the scanned root r, and so never shows up
    // as a change.
    tmp_.writeFile("bin/zintra-fsmonitor", "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/pids\"\nexec '" +
                                               std::string(b) + "/src/programs/zintra-fsmonitor'\n");
    ::chmod(tmp_.sub("bin/zintra-fsmonitor").c_str(), 0755);
    Fswatch::resetForTests({tmp_.sub("bin")});
    Fswatchold::resetForTests();
  }
  void TearDown() override {
    Fswatch::resetForTests({});
    Fswatchold::resetForTests();
    WalkTest::TearDown();
  }
  // Oldest first, since the wrapper appends. Before any watcher has started the file is missing
  // and the list is empty.
  std::vector<int> pids() {
    std::vector<int> out;
    std::ifstream in(tmp_.sub("bin/pids"));
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
  // Returns once the watcher has ended, so that its pipes are closed: a
  // killed process still being torn down on a busy machine takes the next
  // command as if it were alive.
  void killWatcher() {
    ASSERT_FALSE(pids().empty());
    const int pid = pids().back();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Polls every millisecond and gives up after 10000 tries, at least ten seconds.
    for (int i = 0; i < 10000 && alive(pid); ++i) ::usleep(1000);
    ASSERT_FALSE(alive(pid));
  }
  // Neither gone nor a zombie.
  static bool alive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. In "42 (sh) S 1" the state letter S is two
    // characters after it.
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'X';
  }
  // The previous run found no differences.
  const PreviousPaths none_ = PreviousPaths(std::pair<std::vector<Path>, std::vector<Path>>());
};

TEST_F(WalkProcessTest, AFileCreatedIsFoundByScanningOnlyWhatChanged) {
  write("a");
  mkdir("d");
  write("d/old");
  commit(find({""}, true)[0]);
  ASSERT_TRUE(Fswatch::running());
  EXPECT_TRUE(examined("a"));
  write("d/new");
  auto r = find({""}, true, none_);
  EXPECT_EQ(show(r[0].update), "Dir[ d:Dir[ new:File ] ]");
  EXPECT_TRUE(examined("d/new"));
  EXPECT_FALSE(examined("a"));
  EXPECT_FALSE(examined("d/old"));
  commit(r[0]);
  // Nothing new: nothing is examined at all.
  EXPECT_EQ(show(find({""}, true, none_)[0].update), "NoChange");
  EXPECT_TRUE(examined_.empty());
  // One pid for three scans: the same watcher process served them all.
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(WalkProcessTest, ChangedIgnoreSettingsCostAFullScan) {
  write("a");
  commit(find({""}, true)[0]);
  Globals::addRegexpToIgnore("Name skipped");
  EXPECT_EQ(show(find({""}, true, none_)[0].update), "NoChange");
  // The fresh directory stamp no longer matches the watcher's scan.
  EXPECT_TRUE(examined("a"));
  EXPECT_EQ(pids().size(), 1u);
  write("b");
  // Once the full scan is done, the next one again looks only at what the watcher reports.
  EXPECT_EQ(show(find({""}, true, none_)[0].update), "Dir[ b:File ]");
  EXPECT_FALSE(examined("a"));
}

TEST_F(WalkProcessTest, AWatcherKilledBetweenScansCostsAFullScan) {
  write("a");
  commit(find({""}, true)[0]);
  killWatcher();
  // Written while no watcher is alive, so no report can mention b and only a full scan can find
  // it.
  write("b");
  auto r = find({""}, true, none_);
  EXPECT_EQ(show(r[0].update), "Dir[ b:File ]");
  EXPECT_TRUE(examined("a"));
  // A new watcher serves the root from now on.
  EXPECT_TRUE(Fswatch::running());
  EXPECT_EQ(pids().size(), 2u);
  commit(r[0]);
  write("c");
  EXPECT_EQ(show(find({""}, true, none_)[0].update), "Dir[ c:File ]");
  EXPECT_FALSE(examined("a"));
}

TEST_F(WalkProcessTest, AWatcherKilledDuringAScanCostsAnotherFullScan) {
  write("a");
  mkdir("z");
  write("z/f");
  bool killed = false;
  onExamine_ = [&](const Path& p) {
    // The repeated scan examines a again, and the flag keeps that second visit from killing the
    // replacement watcher as well.
    if (p.toString() == "a" && !killed) {
      killed = true;
      killWatcher();
    }
  };
  auto r = find({""}, true);
  EXPECT_TRUE(killed);
  EXPECT_EQ(show(r[0].update), "Dir[ a:File z:Dir[ f:File ] ]");
  // Both visits happen within a single find() call, which shows that the scan was started over
  // from the top.
  EXPECT_EQ(std::count(examined_.begin(), examined_.end(), "a"), 2);
  EXPECT_TRUE(Fswatch::running());
  EXPECT_EQ(pids().size(), 2u);
  // The new watcher watches z, which the scan visited after it started.
  commit(r[0]);
  write("z/g");
  EXPECT_EQ(show(find({""}, true, none_)[0].update), "Dir[ z:Dir[ g:File ] ]");
  EXPECT_FALSE(examined("a"));
}

}  // namespace
