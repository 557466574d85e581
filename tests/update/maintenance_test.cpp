// Archive maintenance on archives built in memory: applying updates,
// recording equal paths, replacing entries, props, sizes and the walk over
// the files of an entry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "fs/case.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "sync/recon.hpp"
#include "update/update.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

using namespace Update;
using Common::updateInfo;

Path P(const std::string& s) { return Path::fromString(s); }
Name N(const std::string& s) { return Name::fromString(s); }

// The mask 07777 makes every permission bit count, the setuid bit included, so tests can see which
// bits survive.
Props::t propsOf(std::int64_t length, int perm = 0644) {
  return Props::setLength(Props::templateProps(perm, 07777), length);
}
// The second fingerprint is a dummy throughout, so two of these are equal exactly when the
// fingerprints of their contents are.
Os::fullfingerprint fp(const std::string& contents) { return {Fingerprint::string(contents), Fingerprint::dummy()}; }
// The length follows from the contents, so the two cannot disagree. Inode 7 differs from the 9 in
// newFile, which lets a test tell a kept stamp from a newly recorded one.
archive file(const std::string& contents, int perm = 0644) {
  return ArchiveFile(propsOf(static_cast<std::int64_t>(contents.size()), perm), fp(contents), Fileinfo::ByInode{7},
                     Osx::Stamp::NoRess{});
}
// Adding the children one by one lets callers list them in any order.
archive dir(std::vector<std::pair<std::string, archive>> kids, int perm = 0755) {
  ChildrenMap m;
  for (auto& [k, v] : kids) m = m.add(N(k), v);
  return ArchiveDir(propsOf(0, perm), m);
}

Common::FileContent newFile(const std::string& contents) {
  return {propsOf(static_cast<std::int64_t>(contents.size())),
          Common::DataChanged{fp(contents), Fileinfo::ByInode{9}, Osx::Stamp::NoRess{}}};
}
// The old state is given as not archived even where a test applies the update over an existing
// entry; the entry itself is passed separately.
updateInfo updated(Common::foundContent c) { return Common::Updated{std::move(c), Common::NotArchived{}}; }
// Children go in as listed, without the sorting that dir gets from its map, so the callers here
// write them in name order.
updateInfo dirUpdate(std::vector<std::pair<std::string, updateInfo>> kids, int perm = 0755) {
  Common::DirContent d;
  d.props = propsOf(0, perm);
  for (auto& [k, u] : kids) d.children.emplace_back(N(k), std::move(u));
  return updated(std::move(d));
}

// "a/b=F(contents-digest)" lines, depth first, to compare whole archives.
void describe(const archive& a, const std::string& prefix, std::vector<std::string>& out) {
  if (auto* d = std::get_if<ArchiveDir>(&a)) {
    // Permissions are printed in octal to match the literals in the tests: 0755 becomes "D755".
    // The top entry has an empty prefix, so its line begins with "=".
    out.push_back(prefix + "=D" + fmt::format("{:o}", d->props().perm.bits));
    d->children().iter([&](const Name& n, const archive& c) {
      describe(c, prefix.empty() ? n.toString() : prefix + "/" + n.toString(), out);
    });
  } else if (auto* f = std::get_if<ArchiveFile>(&a)) {
    // Only the length is shown, so two files of equal length look alike here. Tests that care
    // about contents compare fingerprints instead.
    out.push_back(prefix + "=F" + std::to_string(Props::length(f->props())));
  } else if (auto* l = std::get_if<ArchiveSymlink>(&a)) {
    out.push_back(prefix + "=L" + l->target);
  } else {
    out.push_back(prefix + "=none");
  }
}
std::vector<std::string> describe(const archive& a) {
  std::vector<std::string> out;
  describe(a, "", out);
  return out;
}
using Lines = std::vector<std::string>;

// The roots are plain names under which archives are kept in memory; the tests that use only local
// roots make no directories for them.
class MaintenanceTest : public testing::Test {
 protected:
  void SetUp() override { Prefs::resetToDefaults(); }
  void TearDown() override {
    // A stasher set by a test refers to that test's locals, so it is replaced before anything else
    // can call it.
    setStasherFun([](const Fspath&, const Path&) {});
    Globals::setRootsForTests({});
    archives().erase(thisRootsGlobalName(root1_));
    archives().erase(thisRootsGlobalName(root2_));
    // The case mode is global and some tests switch it, which would change how names compare in
    // later tests.
    Case::init(false, false);
    Prefs::resetToDefaults();
  }
  // Archives are looked up by the global name of the root, not by its path, so reading and
  // installing must both go through the same conversion.
  archive held(const Fspath& r) { return getArchive(thisRootsGlobalName(r)); }
  void hold(const Fspath& r, const archive& a) { setArchiveLocal(thisRootsGlobalName(r), a); }

  Fspath root1_ = Fspath::fromTrusted("/replica1");
  Fspath root2_ = Fspath::fromTrusted("/replica2");
};

TEST_F(MaintenanceTest, UpdateArchiveRec) {
  // In the directory row "f" keeps the 3 bytes of "old", because the update does not name it.
  // "sub" takes the new mode 0700 and gains "y", but keeps "x".
  const archive old =
      dir({{"keep", file("k")}, {"gone", file("g")}, {"f", file("old")}, {"sub", dir({{"x", file("x")}})}});
  // A scan error gives the same result as a deletion: the entry is dropped, not kept in its old
  // state.
  struct Case {
    const char* what;
    updateInfo update;
    archive entry;
    Lines expected;
  } cases[] = {
      {"no change", Common::NoChange{}, old, describe(old)},
      {"scan error", Common::ScanError{"boom"}, old, {"=none"}},
      {"deleted", updated(Common::NoContent{}), old, {"=none"}},
      {"symlink", updated(Common::SymlinkContent{"t"}), old, {"=Lt"}},
      {"new contents", updated(newFile("12345")), file("old"), {"=F5"}},
      // The child the update deletes goes, the one it does not name stays,
      // a new one comes, the one below a changed directory changes.
      {"directory",
       dirUpdate({{"gone", updated(Common::NoContent{})},
                  {"new", updated(newFile("nn"))},
                  {"sub", dirUpdate({{"y", updated(newFile("yyy"))}}, 0700)}}),
       old,
       {"=D755", "f=F3", "keep=F1", "new=F2", "sub=D700", "sub/x=F1", "sub/y=F3"}},
      // Over a file: only what the update names, deletions dropping out.
      {"directory over a file",
       dirUpdate({{"a", updated(newFile("a"))}, {"b", updated(Common::NoContent{})}, {"c", Common::ScanError{"x"}}}),
       file("old"),
       {"=D755", "a=F1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(updateArchiveRec(c.update, c.entry)), c.expected) << c.what;

  // Only the props change: fingerprint, stamp and fork stay.
  archive props =
      updateArchiveRec(updated(Common::FileContent{propsOf(3, 0600), Common::DataUnchanged{}}), file("old"));
  // The update carries no fingerprint of its own, so these values can only come from the old
  // entry; the mode 0600 comes from the update.
  const auto& f = std::get<ArchiveFile>(props);
  EXPECT_EQ(f.fingerprint(), fp("old"));
  EXPECT_EQ(f.stamp(), Fileinfo::stamp(Fileinfo::ByInode{7}));
  EXPECT_EQ(f.props().perm.bits, 0600);
  // A directory has no file contents that could be unchanged, so this combination is an internal
  // error instead of being passed over.
  EXPECT_NE(TestSupport::fatalText([] {
              updateArchiveRec(updated(Common::FileContent{propsOf(3), Common::DataUnchanged{}}), dir({}));
            }).find("internal error"),
            std::string::npos);
}

TEST_F(MaintenanceTest, UpdateArchiveRecTakesTheReplicasSpelling) {
  // Set before init, so that the preference is already in force when the mode is chosen.
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  archive a =
      updateArchiveRec(dirUpdate({{"README", updated(newFile("r"))}}), dir({{"readme", file("r")}, {"z", file("z")}}));
  // "README" and "readme" are one name in this mode. There is one entry, not two, and it takes the
  // spelling of the update.
  EXPECT_EQ(describe(a), (Lines{"=D755", "README=F1", "z=F1"}));
}

TEST_F(MaintenanceTest, StripAndUpdateArchiveLeaveIgnoredPathsOut) {
  // The first pattern matches a final name in any directory, the second exactly one path. Both are
  // needed to see a file and a whole subtree left out.
  Globals::addRegexpToIgnore("Name *.o");
  Globals::addRegexpToIgnore("Path d/skip");
  // This gives six lines in describe: the root, "d", "a.o", "keep", "skip" and "skip/x". The count
  // is checked again below to show that stripping works on a result and leaves the held archive
  // whole.
  hold(root1_, dir({{"d", dir({{"a.o", file("o")}, {"keep", file("k")}, {"skip", dir({{"x", file("x")}})}})}}));
  EXPECT_EQ(describe(updateArchive(root1_, P("d"), Common::NoChange{})), (Lines{"=D755", "keep=F1"}));
  // Asking for an ignored path itself gives no archive, as if nothing had been recorded there.
  EXPECT_EQ(describe(updateArchive(root1_, P("d/skip"), Common::NoChange{})), (Lines{"=none"}));
  EXPECT_EQ(describe(updateArchive(root1_, P("d"), dirUpdate({{"n", updated(newFile("nn"))}}))),
            (Lines{"=D755", "keep=F1", "n=F2"}));
  // The root's archive is not touched.
  EXPECT_EQ(describe(held(root1_)).size(), 6u);
  // Props lose what is not synchronized.
  archive stripped = stripArchive(P("d/keep"), file("k", 04755));
  // The setuid bit in 04755 gives strip something to act on. The expected value is computed by the
  // same function, so the test fixes that it is applied, not which bits it removes.
  EXPECT_EQ(std::get<ArchiveFile>(stripped).props(), Props::strip(propsOf(1, 04755)));
  // A root without an archive is a transient error, not an empty result.
  EXPECT_THROW(updateArchive(Fspath::fromTrusted("/nowhere"), P("d"), Common::NoChange{}), Util::Transient);
}

Common::foundContent contentOf(const std::string& contents) { return newFile(contents); }

// An equal-path tree from (path, content) pairs, as reconciliation builds it.
EqualTree equalTree(const std::vector<std::pair<std::string, Common::foundContent>>& paths) {
  // The builder has a current position, and each path is entered from the root, so the position
  // must be back there before the next one.
  auto b = Tree::start<Name, Common::foundContent>();
  for (const auto& [p, c] : paths) {
    // Counts the names entered so that as many are left again: "docs/a" enters two and leaves two.
    // A missed leave would put the next path below this one.
    int depth = 0;
    for (const Name& n : Path::toNames(P(p))) b = Tree::enter(std::move(b), n), ++depth;
    b = Tree::add(std::move(b), c);
    while (depth-- > 0) b = Tree::leave(std::move(b));
  }
  return Tree::finish(std::move(b));
}

TEST_F(MaintenanceTest, MarkEqualLocalRecordsEachPathAfterTheStasher) {
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  // The archive spells the directory "Docs" while the update says "docs", so the test sees which
  // spelling reaches the stasher and the result.
  hold(root1_, dir({{"Docs", dir({{"a", file("old")}})}, {"x", file("x")}}));
  std::vector<std::string> stashed;
  setStasherFun([&](const Fspath& r, const Path& p) {
    EXPECT_EQ(r.toString(), root1_.toString());
    stashed.push_back(p.toString());
  });
  // "docs/a" replaces an entry, "docs/b" is added to an existing directory and "n" is added at the
  // top.
  markEqualLocal(root1_, equalTree({{"docs/a", contentOf("new!")}, {"docs/b", contentOf("b")}, {"n", contentOf("n")}}));
  // Called with the archive's spelling, in pre-order, before each entry is
  // replaced.
  EXPECT_EQ(stashed, (Lines{"Docs/a", "Docs/b", "n"}));
  // "Docs/a" goes from the 3 bytes of "old" to the 4 of "new!". "x" is not in the tree and stays.
  EXPECT_EQ(describe(held(root1_)), (Lines{"=D755", "Docs=D755", "Docs/a=F4", "Docs/b=F1", "n=F1", "x=F1"}));
}

TEST_F(MaintenanceTest, FailingStasherLeavesTheArchiveUnchanged) {
  const archive before = dir({{"a", file("a")}, {"b", file("b")}});
  hold(root1_, before);
  int calls = 0;
  // Accepts "a" and fails on "b", so one path has already been handled when the error comes.
  setStasherFun([&](const Fspath&, const Path& p) {
    ++calls;
    if (p.toString() == "b") throw Util::Transient("Error in stashCurrentVersion: disk full");
  });
  EqualTree t = equalTree({{"a", contentOf("AAAA")}, {"b", contentOf("BB")}});
  EXPECT_EQ(TestSupport::raisedText<Util::Transient>([&] { markEqualLocal(root1_, t); }),
            "Error in stashCurrentVersion: disk full");
  // Two calls show that the failure came after "a" had been accepted. The archive must still be
  // the old one, so new entries are installed only once every path has succeeded.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(archiveEqual(held(root1_), before));  // not even "a" changed

  // The same failure through the root command fails its promise.
  Lwt::Promise<Lwt::Unit> p = [&] {
    Globals::setRootsForTests({{Common::LocalHost{}, root1_}, {Common::LocalHost{}, root2_}});
    hold(root2_, before);
    // Turns the tree for one root into one for both, giving each the same names and contents,
    // since the root command takes pairs.
    EqualPairTree pairs = Tree::map([](const Name& n) { return std::pair<Name, Name>(n, n); },
                                    [](const Common::foundContent& c) { return std::pair(c, c); }, t);
    // An exception thrown inside apply becomes a failed promise, which is the form in which
    // callers of the root command would see it.
    return Lwt::apply([&] {
      markEqual(pairs);
      return Lwt::return_unit();
    });
  }();
  EXPECT_TRUE(p.is_failed());
  // The stasher still throws on "b", so the first root's archive has to survive this way in as
  // well.
  EXPECT_TRUE(archiveEqual(held(root1_), before));
}

TEST_F(MaintenanceTest, MarkEqualSendsEachRootItsShare) {
  // Nothing installed: an empty tree must not reach any root.
  int stashes = 0;
  setStasherFun([&](const Fspath&, const Path&) { ++stashes; });
  // No roots are set at this point, so an empty tree has to be dealt with before they are looked
  // up.
  markEqual(EqualPairTree());
  EXPECT_EQ(stashes, 0);

  Globals::setRootsForTests({{Common::LocalHost{}, root1_}, {Common::LocalHost{}, root2_}});
  hold(root1_, dir({}));
  hold(root2_, dir({}));
  // The same with roots and archives in place: no stash is made and the archive is the same.
  markEqual(EqualPairTree());
  EXPECT_EQ(stashes, 0);
  EXPECT_EQ(describe(held(root1_)), Lines{"=D755"});

  // The first half of each pair belongs to the first root and the second half to the other. Names
  // and contents differ on purpose, so a mix-up would show.
  auto b = Tree::start<std::pair<Name, Name>, std::pair<Common::foundContent, Common::foundContent>>();
  b = Tree::enter(std::move(b), std::pair(N("one"), N("ONE")));
  b = Tree::add(std::move(b), std::pair(contentOf("1"), contentOf("22")));
  b = Tree::leave(std::move(b));
  markEqual(Tree::finish(std::move(b)));
  // One path at two roots gives two stashes.
  EXPECT_EQ(stashes, 2);
  EXPECT_EQ(describe(held(root1_)), (Lines{"=D755", "one=F1"}));
  EXPECT_EQ(describe(held(root2_)), (Lines{"=D755", "ONE=F2"}));
}

// Reconciliation hands its equal paths to markEqual every 5000 paths and
// at the end; all of them reach both archives, each under its own path.
TEST_F(MaintenanceTest, EqualPathsOfReconciliationReachBothArchives) {
  // Both the root texts and the resolved roots are set, and they must name the same two replicas.
  Globals::setRawRoots({root1_.toString(), root2_.toString()});
  Globals::setRootsForTests({{Common::LocalHost{}, root1_}, {Common::LocalHost{}, root2_}});
  hold(root1_, dir({}));
  hold(root2_, dir({}));
  int commits = 0;
  Recon::setArchiveServices({{}, [&] { ++commits; }, {}});
  // One more than a batch of 5000, so paths are left over for the final hand-over. With 5000 or
  // fewer, losing the remainder could go unnoticed.
  const int n = 5001;
  Common::DirContent d1, d2;
  d1.props = d2.props = propsOf(0);
  d1.dirPropsChange = d2.dirPropsChange = Common::dirPropsChange::DirPropsChanged;
  for (int i = 0; i < n; ++i) {
    // Five digits with leading zeros make the name order equal to the number order, so the
    // children are listed sorted.
    d1.children.emplace_back(N(fmt::format("f{:05}", i)), updated(newFile("same")));
    d2.children.emplace_back(N(fmt::format("f{:05}", i)), updated(newFile("same")));
  }
  // The directory is "d" at one root and "D" at the other, so each archive must get its entries
  // under its own path.
  std::vector<std::pair<Recon::FoundUpdate, Recon::FoundUpdate>> pairs = {
      {Recon::FoundUpdate{P("d"), updated(d1), {}}, Recon::FoundUpdate{P("D"), updated(d2), {}}}};
  Recon::reconcileResult res = Recon::reconcileAll(pairs);
  // The counting callback refers to a local of this test. Its replacement raises an error if a
  // later test commits unexpectedly.
  Recon::setArchiveServices({{}, [] { throw Util::Fatal("internal error: no commit in these tests"); }, {}});
  EXPECT_TRUE(res.items.empty());
  EXPECT_EQ(commits, 1);
  // The count is 5001 files plus "d" and the root, 5003 in all; the bytes are 4 for each "same",
  // 20004 in all.
  EXPECT_EQ(archiveSize(held(root1_)), (Size{n + 2, 4 * n}));
  EXPECT_EQ(archiveSize(held(root2_)), (Size{n + 2, 4 * n}));
  // Looks up the last file, number 5000, since it is the one that a lost remainder would take
  // away.
  EXPECT_EQ(describe(getPathInArchive(held(root2_), Path::empty(), P("D/f05000")).second), Lines{"=F4"});
}

TEST_F(MaintenanceTest, ReplaceArchive) {
  hold(root1_, dir({{"a", file("a")}, {"b", dir({{"c", file("c")}})}}));
  Common::root r{Common::LocalHost{}, root1_};
  // Removing the only child leaves "b" behind as an empty directory; parents are not pruned.
  Lwt_unix::run(replaceArchive(r, P("b/c"), NoArchive{}));
  EXPECT_EQ(describe(held(root1_)), (Lines{"=D755", "a=F1", "b=D755"}));
  // Directories missing on the way are made up.
  Lwt_unix::run(replaceArchive(r, P("n/m/x"), file("xx")));
  EXPECT_EQ(describe(held(root1_)).back(), "n/m/x=F2");
  // The empty path means the root itself, so the whole archive is replaced.
  replaceArchiveLocal(root1_, P(""), NoArchive{});
  EXPECT_EQ(describe(held(root1_)), Lines{"=none"});
  Lwt_unix::run(inspectFilesystem(r));
  Lwt::Promise<Lwt::Unit> missing =
      replaceArchive({Common::LocalHost{}, Fspath::fromTrusted("/nowhere")}, P("a"), NoArchive{});
  // The missing archive shows up as a failed promise, not as an exception thrown from the call.
  EXPECT_TRUE(missing.is_failed());
}

TEST_F(MaintenanceTest, UpdateProps) {
  hold(root1_, dir({{"f", file("abc")}, {"d", dir({{"x", file("x")}}, 0700)}}));
  // New props laid over those of a props-only update: the fingerprint stays.
  updateProps(root1_, P("f"), propsOf(3, 0600),
              updated(Common::FileContent{propsOf(3, 0640), Common::DataUnchanged{}}));
  // Copied into a local, so that the reference taken from it stays valid while later calls change
  // the archive.
  archive entry = getPathInArchive(held(root1_), Path::empty(), P("f")).second;
  const auto& f = std::get<ArchiveFile>(entry);
  // The separate props win: 0600 is recorded, not the 0640 that the update carries.
  EXPECT_EQ(f.props().perm.bits, 0600);
  EXPECT_EQ(f.fingerprint(), fp("abc"));
  // A data change records the new fingerprint.
  updateProps(root1_, P("f"), std::nullopt, updated(newFile("wxyz")));
  EXPECT_EQ(std::get<ArchiveFile>(getPathInArchive(held(root1_), Path::empty(), P("f")).second).fingerprint(),
            fp("wxyz"));
  // A directory keeps its children.
  Common::DirContent dc;
  dc.props = propsOf(0, 0750);
  // The update lists no children and that must not empty the directory: "d" becomes 0750 and "d/x"
  // stays.
  updateProps(root1_, P("d"), std::nullopt, updated(dc));
  EXPECT_EQ(describe(held(root1_)), (Lines{"=D755", "d=D750", "d/x=F1", "f=F4"}));

  // Each row asks for props where none can be recorded: the update has none to give, or the entry
  // is of a kind they do not fit.
  struct Bad {
    const char* what;
    archive entry;
    std::optional<Props::t> props;
    updateInfo update;
  } bad[] = {
      {"link", file("a"), std::nullopt, updated(Common::SymlinkContent{"t"})},
      {"deletion", file("a"), std::nullopt, updated(Common::NoContent{})},
      {"scan error", file("a"), std::nullopt, Common::ScanError{"x"}},
      {"unchanged data on a directory", dir({}), std::nullopt,
       updated(Common::FileContent{propsOf(1), Common::DataUnchanged{}})},
      {"props on a link", ArchiveSymlink{"t"}, propsOf(1), Common::NoChange{}},
  };
  for (const auto& c : bad)
    EXPECT_NE(TestSupport::fatalText([&] { doUpdateProps(c.entry, c.props, c.update); }).find("internal error"),
              std::string::npos)
        << c.what;
}

TEST_F(MaintenanceTest, FastCheckMiss) {
  // Stands for the props found on disk; the rows vary the archived ones around it.
  Props::t now = Props::setTime(propsOf(10), 1.0e9);
  // The first row is the one where a change would go unseen: equal time, length and fork with the
  // fast check in use. Each later row breaks one of these conditions. The ".xls" row shows that
  // the name counts too, even with the preference set to True.
  struct Case {
    const char* what;
    std::string path;
    Props::t arch;
    Osx::ressStamp ress, archRess;
    Prefs::BoolWithDefaultValue fastcheck;
    bool miss;
  } cases[] = {
      {"same time and length", "f", now, Osx::Stamp::NoRess{}, Osx::Stamp::NoRess{},
       Prefs::BoolWithDefaultValue::Default, true},
      {"fastcheck off", "f", now, Osx::Stamp::NoRess{}, Osx::Stamp::NoRess{}, Prefs::BoolWithDefaultValue::False,
       false},
      {"other time", "f", Props::setTime(now, 1.0e9 + 5), Osx::Stamp::NoRess{}, Osx::Stamp::NoRess{},
       Prefs::BoolWithDefaultValue::True, false},
      {"other length", "f", Props::setLength(now, 11), Osx::Stamp::NoRess{}, Osx::Stamp::NoRess{},
       Prefs::BoolWithDefaultValue::True, false},
      {"spreadsheet", "d/t.xls", now, Osx::Stamp::NoRess{}, Osx::Stamp::NoRess{}, Prefs::BoolWithDefaultValue::True,
       false},
      {"fork changed", "f", now, Osx::Stamp::HfsFork{3}, Osx::Stamp::HfsFork{4}, Prefs::BoolWithDefaultValue::True,
       false},
  };
  for (const auto& c : cases) {
    Prefs::set(fastcheckPref(), c.fastcheck);
    EXPECT_EQ(fastCheckMiss(P(c.path), now, c.ress, c.arch, c.archRess), c.miss) << c.what;
  }
}

TEST_F(MaintenanceTest, MarkPossiblyUpdatedRec) {
  Props::t t = Props::setTime(propsOf(3), 1.0e9);
  archive a = ArchiveFile(t, fp("abc"), Fileinfo::ByInode{5}, Osx::Stamp::NoRess{});
  hold(root1_, dir({{"d", dir({{"same", a}, {"longer", a}})}, {"l", ArchiveSymlink{"x"}}}));
  // The new contents have another fingerprint but keep the archived time and inode, so the length
  // is the one visible difference a caller can choose.
  auto changed = [&](std::int64_t length) {
    return Common::Updated{
        Common::FileContent{Props::setLength(t, length),
                            Common::DataChanged{fp("xyz"), Fileinfo::ByInode{5}, Osx::Stamp::NoRess{}}},
        oldInfoOf(a)};
  };
  // "same" keeps its 3 bytes, so nothing but the fingerprint tells it from the archived file;
  // "longer" grows from 3 to 4, which the length already gives away.
  markPossiblyUpdatedRec(root1_, P("d"), dirUpdate({{"longer", changed(4)}, {"same", changed(3)}}));
  // Read after the marking, because stampAt looks into this copy and not into the installed
  // archive.
  archive h = held(root1_);
  auto stampAt = [&](const char* p) {
    return std::get<ArchiveFile>(getPathInArchive(h, Path::empty(), P(p)).second).stamp();
  };
  // Only the entry whose change the fast check would miss gets the impossible inode. The other
  // keeps inode 5.
  EXPECT_EQ(stampAt("d/same"), Fileinfo::stamp(Fileinfo::ByInode{impossibleInode}));
  EXPECT_EQ(stampAt("d/longer"), Fileinfo::stamp(Fileinfo::ByInode{5}));
  // Anything but a file is left alone.
  markPossiblyUpdated(root1_, P("l"));
  EXPECT_TRUE(std::holds_alternative<ArchiveSymlink>(getPathInArchive(held(root1_), Path::empty(), P("l")).second));
}

TEST_F(MaintenanceTest, Sizes) {
  Globals::setRootsForTests({{Common::LocalHost{}, root1_}, {Common::LocalHost{}, root2_}});
  // "old" counts as 4 items: itself, two files and the link. The bytes are 4 + 2 = 6, as the link
  // and the directory add none.
  hold(root1_, dir({{"old", dir({{"a", file("aaaa")}, {"b", file("bb")}, {"l", ArchiveSymlink{"t"}}})}}));
  // The size of a file includes its fork: 5 + 100 = 105.
  archive withFork = ArchiveFile(propsOf(5), fp("fffff"), Fileinfo::ByInode{1}, Osx::Stamp::HfsFork{100});
  // A size is a number of items and a number of bytes. In the row with a replaced and a deleted
  // child, "old", "a" and the unnamed "b" remain, which makes 3 items and 7 + 2 = 9 bytes.
  struct Case {
    const char* what;
    std::string path;
    updateInfo update;
    Size size;
  } cases[] = {
      {"two new files in a new directory",
       "new",
       dirUpdate({{"x", updated(newFile(std::string(10, 'x')))}, {"y", updated(newFile(std::string(20, 'y')))}}),
       {3, 30}},
      {"unchanged directory", "old", Common::NoChange{}, {4, 6}},
      // The children no update names count as archived.
      {"one child replaced, one deleted",
       "old",
       dirUpdate({{"a", updated(newFile("1234567"))}, {"l", updated(Common::NoContent{})}}),
       {3, 9}},
      {"deleted", "old", updated(Common::NoContent{}), {0, 0}},
      {"scan error", "old", Common::ScanError{"x"}, {0, 0}},
      {"symlink", "new", updated(Common::SymlinkContent{"t"}), {1, 0}},
      {"props of a file", "old/a", updated(Common::FileContent{propsOf(4, 0600), Common::DataUnchanged{}}), {1, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(updateSize(P(c.path), c.update), c.size) << c.what;
  EXPECT_EQ(archiveSize(withFork), (Size{1, 105}));
  // A props-only update says nothing about the fork, so its 100 bytes must be taken from the
  // archived entry.
  EXPECT_EQ(updateSizeRec(withFork, updated(Common::FileContent{propsOf(5), Common::DataUnchanged{}})), (Size{1, 105}));
  EXPECT_EQ(archiveSize(NoArchive{}), (Size{0, 0}));
}

TEST_F(MaintenanceTest, IterFilesVisitsFilesInNameOrder) {
  // The children are listed out of order, so the sorted visit below cannot come from the order in
  // which they were added.
  archive a = dir({{"e", file("e")},
                   {"b", dir({{"d", file("d")}, {"c", file("c")}})},
                   {"a", file("a")},
                   {"l", ArchiveSymlink{"a"}}});
  std::vector<std::string> seen;
  iterFiles(root1_, P("top"), a, [&](const Fspath& r, const Path& p, const Os::fullfingerprint& f) {
    EXPECT_EQ(r.toString(), root1_.toString());
    // Each file's contents are its own name, so the fingerprint passed in can be checked against
    // the path passed in. ":1" means that they belong together.
    seen.push_back(p.toString() + ":" + std::to_string(f == fp(Path::finalName(p)->toString())));
  });
  // The link "l" is not visited, and the paths start with the "top" given by the caller.
  EXPECT_EQ(seen, (Lines{"top/a:1", "top/b/c:1", "top/b/d:1", "top/e:1"}));
}

// ---------------------------------------------------------------- with a server process

// The second root on a server of the test server program, reached through
// a stand-in for ssh that runs the server command here.
class MaintenanceProcess : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    TestSupport::serverCommands();
    ::mkdir(dir_.sub("home").c_str(), 0700);
    ::mkdir(dir_.sub("home/r2").c_str(), 0700);
    // These settings must be in place before the root is canonized below, since that is what
    // starts the server.
    Prefs::set(Remote::sshcmd, TestSupport::writeFakeSsh(dir_, dir_.sub("home")));
    Prefs::set(Remote::servercmd, testServer());
    const std::string text = "ssh://fakehost/r2";
    // The path in the address is resolved below the home directory made above, so "r2" is the
    // directory just created there.
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
    remote_ = runWithin(p);
    Globals::setRootsForTests({{Common::LocalHost{}, root1_}, remote_});
  }
  void TearDown() override {
    // Connections go first, while the settings and the temporary home that the server runs with
    // are still there.
    closeConnections();
    Prefs::set(Remote::sshcmd, std::string("ssh"));
    Prefs::set(Remote::servercmd, std::string());
    MaintenanceTest::TearDown();
  }
  Remote::Connection connection() { return Remote::hostConnection(Remote::hostOfRoot(remote_)); }
  // With an argument the server installs that archive before answering; without one it only
  // reports what it holds. This is how a test sees the other process's memory.
  archive serverArchive(std::optional<archive> install = std::nullopt) {
    Lwt::Promise<archive> p = TestSupport::serverCommands().archive(connection(), {remote_.second, install});
    return runWithin(p);
  }

  TestSupport::TempDir dir_;
  // Only a starting value; SetUp replaces it with the canonized root before a test body runs.
  Common::root remote_{Common::LocalHost{}, Fspath::fromTrusted("/")};
};

TEST_F(MaintenanceProcess, MarkEqualAndReplaceArchiveReachTheServersArchive) {
  hold(root1_, dir({}));
  // Gives the server an entry that the local archive lacks, so the two cannot be mistaken for each
  // other.
  serverArchive(dir({{"old", file("o")}}));
  auto b = Tree::start<std::pair<Name, Name>, std::pair<Common::foundContent, Common::foundContent>>();
  // This directory is entered but gets no content of its own. Both sides therefore have to make it
  // up on the way to the file, and it shows as "D0", without permissions.
  b = Tree::enter(std::move(b), std::pair(N("d"), N("D")));
  b = Tree::enter(std::move(b), std::pair(N("x"), N("X")));
  b = Tree::add(std::move(b), std::pair(contentOf("1"), contentOf("22")));
  b = Tree::leave(std::move(b));
  b = Tree::leave(std::move(b));
  markEqual(Tree::finish(std::move(b)));
  // Each host got its own spelling and contents.
  EXPECT_EQ(describe(held(root1_)), (Lines{"=D755", "d=D0", "d/x=F1"}));
  EXPECT_EQ(describe(serverArchive()), (Lines{"=D755", "D=D0", "D/X=F2", "old=F1"}));

  // Removes one entry and replaces another on the server: "X" goes from the 2 bytes of "22" to the
  // 3 of "xyz".
  runWithin(replaceArchive(remote_, P("old"), NoArchive{}));
  runWithin(replaceArchive(remote_, P("D/X"), file("xyz")));
  EXPECT_EQ(describe(serverArchive()), (Lines{"=D755", "D=D0", "D/X=F3"}));
  runWithin(inspectFilesystem(remote_));
  // The local archive is not touched by commands for the other root.
  EXPECT_EQ(describe(held(root1_)), (Lines{"=D755", "d=D0", "d/x=F1"}));
}

}  // namespace
