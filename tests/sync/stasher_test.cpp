/*
 * Backs up files of a small replica in a temporary directory and checks which versions then exist
 * on disk and what they contain. The fixture starts from default preferences, a central backup
 * directory and a backup predicate matching all names; tests of local backups change the location.
 * Preferences have to be set before init(), because naming patterns are checked there and ignore
 * patterns depend on the chosen location. After that, store() writes r/a/f and backs it up, so
 * repeated calls rotate the versions of one file. Preferences, predicates, the environment and the
 * move hook belong to the whole process, which is why they are reset around the tests.
 */
#include "sync/stasher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "remote/xferhint.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"

namespace {

Path p(const std::string& s) { return Path::fromString(s); }

class StasherTest : public testing::Test {
 protected:
  void SetUp() override {
    // The environment is cleared along with the preferences because ZINTRABACKUPDIR takes
    // precedence over the backupdir preference set below; a value inherited from the shell would
    // send the backups elsewhere.
    Prefs::resetToDefaults();
    ::unsetenv("ZINTRABACKUPDIR");
    ::unsetenv("ZINTRAMIRRORDIR");
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    ::mkdir(tmp_.sub("r/a").c_str(), 0755);
    Prefs::set(Stasher::backupdirPref(), tmp_.sub("central"));
    Pred::intern(Stasher::backupPred(), {"Name *"});
  }
  void TearDown() override {
    // The hook installed by a test captures that test's local counter by reference, so it must not
    // outlive the test.
    Stasher::setBackupMoveHookForTests(nullptr);
    ::unsetenv("ZINTRABACKUPDIR");
    Prefs::resetToDefaults();
  }
  // Kept out of SetUp so that a test can change preferences first.
  void init() { Stasher::initBackupsLocal(); }
  // Writes r/a/f and backs it up by copying.
  void store(const std::string& contents, Stasher::how h = Stasher::how::ByCopying) {
    // The file is written anew on each call, as a preceding backup by moving has removed it.
    tmp_.writeFile("r/a/f", contents);
    Stasher::backup(root_, p("a/f"), h, Update::NoArchive{});
  }
  std::string read(const std::string& rel) { return tmp_.readFile(rel); }
  bool exists(const std::string& rel) {
    struct stat sb {};
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return ::lstat(tmp_.sub(rel).c_str(), &sb) == 0;
  }
  TestSupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order and this one uses the
  // directory's path.
  Fspath root_ = Fspath::fromTrusted(tmp_.sub("r"));
};

TEST_F(StasherTest, CentralRotationKeepsMaxbackupsVersions) {
  ::mkdir(tmp_.sub("central").c_str(), 0700);
  init();
  // The newest version has the plain name and older ones are numbered from 1. After v3 the order
  // is f=v3, 1=v2, 2=v1; storing v4 shifts v3 and v2 up by one and drops v1, which would have
  // become number 3.
  store("v1");
  EXPECT_EQ(read("central/a/f"), "v1");
  store("v2");
  EXPECT_EQ(read("central/a/f"), "v2");
  EXPECT_EQ(read("central/a/.bak.1.f"), "v1");
  store("v3");
  store("v4");
  EXPECT_EQ(read("central/a/f"), "v4");
  EXPECT_EQ(read("central/a/.bak.1.f"), "v3");
  EXPECT_EQ(read("central/a/.bak.2.f"), "v2");
  EXPECT_FALSE(exists("central/a/.bak.3.f"));
  // By copying: the replica keeps its file.
  EXPECT_EQ(read("r/a/f"), "v4");
  // Only temporary backups are ignored with central backups.
  EXPECT_TRUE(Globals::shouldIgnore(p("x.zintra.bak")));
  // Central versions live outside the replica, so a replica file that happens to have such a name
  // is ordinary data and must still be synchronized.
  EXPECT_FALSE(Globals::shouldIgnore(p("a/.bak.1.f")));
}

TEST_F(StasherTest, LocalRotationAndIgnorePattern) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  init();
  for (std::string v : {"v1", "v2", "v3", "v4"}) store(v);
  // Beside the original the plain name is taken, so version zero carries its number too. The limit
  // still leaves three versions in all.
  EXPECT_EQ(read("r/a/.bak.0.f"), "v4");
  EXPECT_EQ(read("r/a/.bak.1.f"), "v3");
  EXPECT_EQ(read("r/a/.bak.2.f"), "v2");
  EXPECT_FALSE(exists("r/a/.bak.3.f"));
  // The pattern takes a number of several digits and works at any depth, but a letter in the
  // number's place does not match.
  EXPECT_TRUE(Globals::shouldIgnore(p("a/.bak.12.f")));
  EXPECT_TRUE(Globals::shouldIgnore(p(".bak.0.g")));
  EXPECT_FALSE(Globals::shouldIgnore(p("a/.bak.x.f")));
  EXPECT_FALSE(Globals::shouldIgnore(p("a/f")));
}

TEST_F(StasherTest, PrefixWithDirectory) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  // The part up to the slash becomes a directory beside the file and the rest goes before the
  // file's name: version 1 of a/f is a/bak/1-f.
  Prefs::set(Stasher::backupprefixPref(), std::string("bak/$VERSION-"));
  ::chmod(tmp_.sub("r").c_str(), 0750);
  init();
  store("v1");
  store("v2");
  EXPECT_EQ(read("r/a/bak/0-f"), "v2");
  EXPECT_EQ(read("r/a/bak/1-f"), "v1");
  struct stat sb {};
  ::stat(tmp_.sub("r/a/bak").c_str(), &sb);
  // The mask drops the file type bits. r/a was made with 0755 and the root changed to 0750, so the
  // result shows which of the two is copied.
  EXPECT_EQ(sb.st_mode & 07777, 0750u);  // the stash root's bits
  EXPECT_TRUE(Globals::shouldIgnore(p("bak")));
  EXPECT_TRUE(Globals::shouldIgnore(p("x/y/bak")));
  // The ignore pattern covers the whole name bak, not names that merely begin with it.
  EXPECT_FALSE(Globals::shouldIgnore(p("x/bakery")));
}

TEST_F(StasherTest, MaxbackupsZeroKeepsOnlyVersionZero) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Prefs::set(Stasher::maxbackupsPref(), std::int64_t{0});
  init();
  // A limit of zero does not turn backups off: each store replaces version zero and nothing is
  // shifted to number 1.
  store("v1");
  store("v2");
  store("v3");
  EXPECT_EQ(read("r/a/.bak.0.f"), "v3");
  EXPECT_FALSE(exists("r/a/.bak.1.f"));
}

TEST_F(StasherTest, NamingPreferencesAtStartUp) {
  struct Case {
    std::string prefix, suffix, fatal;
  };
  for (const Case& c : std::vector<Case>{
           {"$VERSION.$VERSION", "", "The tag $VERSION should only appear once in the backupprefix and backupsuffix "
                                     "preferences."},
           {".bak.", "$VERSION$VERSION", "The tag $VERSION should only appear once in the backupprefix and "
                                         "backupsuffix preferences."},
           {"bak-", "", "Either backupprefix or backupsuffix must contain '$VERSION'"},
           // The tag in the directory part does not count.
           {"$VERSION/bak-", "", "Either backupprefix or backupsuffix must contain '$VERSION'"},
       }) {
    // Both preferences are set in each round, so no tag is left over from the round before.
    Prefs::set(Stasher::backupprefixPref(), c.prefix);
    Prefs::set(Stasher::backupsuffixPref(), c.suffix);
    EXPECT_EQ(TestSupport::fatalText([&] { init(); }), c.fatal) << c.prefix << " " << c.suffix;
  }
  // The tag alone is the number alone.
  Prefs::set(Stasher::backupprefixPref(), std::string(""));
  Prefs::set(Stasher::backupsuffixPref(), std::string("$VERSION"));
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  init();
  // With an empty prefix, version 3 of f is f followed by 3, without any separator.
  EXPECT_EQ(Stasher::makeBackupName(p("a/f"), 3).toString(), "a/f3");
}

TEST_F(StasherTest, OldBackupsPreference) {
  // Drops the backup predicate filled by SetUp, which would clash with the old preference.
  Prefs::resetToDefaults();
  Prefs::set(Stasher::backupsPref(), true);
  init();
  EXPECT_EQ(Pred::extern_(Stasher::backupPred()), std::vector<std::string>{"Name *"});
  EXPECT_EQ(Prefs::read(Stasher::backuplocPref()), "local");
  // The old preference is still on while the newer predicates now have contents, and init()
  // refuses that mixture.
  Pred::intern(Stasher::backupnotPred(), {"Name x"});
  EXPECT_EQ(TestSupport::fatalText([&] { init(); }),
            "Both old 'backups' preference and new 'backup' preference are set!");
}

TEST_F(StasherTest, BadLocationIsFatalAtFirstBackup) {
  Prefs::set(Stasher::backuplocPref(), std::string("nearby"));
  // An unknown location passes here; it is looked at only when a backup needs a place to go.
  init();
  EXPECT_EQ(TestSupport::fatalText([&] { store("v1"); }), "backuplocation preference should be setto central or local.");
  EXPECT_EQ(read("r/a/f"), "v1");
}

TEST_F(StasherTest, MovingFallsBackToCopyAndDelete) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  init();
  int moves = 0;
  // The counter proves that the move was tried, exactly once, before the copy took over.
  Stasher::setBackupMoveHookForTests([&](const Fspath&, const Fspath&) {
    moves++;
    throw Util::Transient("cross-device move");
  });
  store("v1", Stasher::how::ByMoving);
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(read("r/a/.bak.0.f"), "v1");
  EXPECT_FALSE(exists("r/a/f"));
}

TEST_F(StasherTest, WhatNeedsNoBackupIsStillDisposedOf) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupnotPred(), {"Name g"});
  init();
  store("v1");
  // Equal to version 0: no new version, but moving still removes it.
  store("v1", Stasher::how::ByMoving);
  EXPECT_FALSE(exists("r/a/f"));
  EXPECT_FALSE(exists("r/a/.bak.1.f"));
  // The name g matches the backup predicate, but backupnot takes it out again, so the file is
  // removed without a version being kept.
  tmp_.writeFile("r/a/g", "x");
  Stasher::backup(root_, p("a/g"), Stasher::how::ByMoving, Update::NoArchive{});
  EXPECT_FALSE(exists("r/a/g"));
  EXPECT_FALSE(exists("r/a/.bak.0.g"));
  // Nothing there: nothing happens.
  Stasher::backup(root_, p("a/none"), Stasher::how::ByMoving, Update::NoArchive{});
}

TEST_F(StasherTest, MovedBackupEntersTheTransferHints) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  init();
  tmp_.writeFile("r/a/f", "hinted contents");
  Os::fullfingerprint fp{Fingerprint::file(root_, p("a/f")), Fingerprint::dummy()};
  // The archive entry carries the fingerprint under which the moved contents are then looked up.
  Update::ArchiveFile af(Fileinfo::get(false, root_, p("a/f")).props, fp, Fileinfo::ByInode{1},
                         Osx::Stamp::NoRess{});
  Stasher::backup(root_, p("a/f"), Stasher::how::ByMoving, af);
  auto hint = Xferhint::lookup(fp);
  ASSERT_TRUE(hint.has_value());
  // The hint has to name the backup, since a/f no longer exists after the move.
  EXPECT_EQ(std::get<1>(*hint).toString(), "a/.bak.0.f");
  // The table of hints outlasts the test, so the entry is taken out by hand.
  Xferhint::deleteEntry(std::get<2>(*hint));
}

TEST_F(StasherTest, CurrentVersionsAndTheirLookup) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupcurrPred(), {"Name *"});
  Pred::intern(Stasher::backupcurrnotPred(), {"Name skip"});
  init();
  ::mkdir(tmp_.sub("r/d").c_str(), 0755);
  tmp_.writeFile("r/d/x", "x1");
  tmp_.writeFile("r/d/skip", "s");
  // Stashing a directory goes through its children, leaving out those that backupcurrnot matches.
  Stasher::stashCurrentVersion(root_, p("d"), std::nullopt);
  EXPECT_EQ(read("r/d/.bak.0.x"), "x1");
  EXPECT_FALSE(exists("r/d/.bak.0.skip"));
  tmp_.writeFile("r/d/x", "x2");
  // x2 differs from version zero, so x1 moves on to number 1.
  Stasher::stashCurrentVersion(root_, p("d/x"), std::nullopt);
  EXPECT_EQ(read("r/d/.bak.1.x"), "x1");
  Fileinfo::t info = Fileinfo::get(false, root_, p("d/.bak.1.x"));
  Os::fullfingerprint fp1 = Os::fingerprint(root_, p("d/.bak.1.x"), info);
  // The search goes by contents, not by age: x1 is found although version zero is newer.
  auto found = Stasher::getRecentVersion(root_, p("d/x"), fp1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->toString(), tmp_.sub("r/d/.bak.1.x"));
  tmp_.writeFile("r/other", "nothing like it");
  Os::fullfingerprint none = Os::fingerprint(root_, p("other"), Fileinfo::get(false, root_, p("other")));
  EXPECT_FALSE(Stasher::getRecentVersion(root_, p("d/x"), none).has_value());
  // A separate source: the path's own file decides, the source's contents
  // are kept.
  tmp_.writeFile("r/d/merged", "m");
  Stasher::stashCurrentVersion(root_, p("d/x"), p("d/merged"));
  EXPECT_EQ(read("r/d/.bak.0.x"), "x2");  // d/x equals version 0
  tmp_.writeFile("r/d/x", "x3");
  // Now d/x holds x3 and version zero x2, so a version is made: x2 moves to number 1, and the
  // contents of d/merged, not x3, become version zero.
  Stasher::stashCurrentVersion(root_, p("d/x"), p("d/merged"));
  EXPECT_EQ(read("r/d/.bak.0.x"), "m");
  EXPECT_EQ(read("r/d/.bak.1.x"), "x2");
}

// The backupdir preference still names the central directory here, so finding the backup under env
// shows that the variable wins.
TEST_F(StasherTest, CentralDirectoryFromTheEnvironment) {
  ::mkdir(tmp_.sub("env").c_str(), 0700);
  ::setenv("ZINTRABACKUPDIR", tmp_.sub("env").c_str(), 1);
  init();
  store("v1");
  EXPECT_EQ(read("env/a/f"), "v1");
}

}  // namespace
