/*
 * Exercises the Os functions on a real temporary directory: temporary names, listing, deleting,
 * renaming, links, the state directory, the host name and fingerprints. Tests mostly build a tree
 * with plain system calls, call Os with a root and a relative path, then check what is left with
 * lstat or compare the text of the error raised. Races are staged through hooks that Os calls in
 * the middle of a delete or of creating the state directory, where the test swaps or creates
 * something. Preferences, hooks, environment variables and the umask belong to the whole process,
 * so whatever a test changes has to be put back for the next one.
 */
#include "fs/os.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.hpp"
#include "fs/osx.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/unicode.hpp"
#include "system/digest.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

class OsTest : public testing::Test {
 protected:
  // Preferences are reset on both sides, so a test neither inherits a setting nor passes one on,
  // even if it stops half-way.
  void SetUp() override {
    Prefs::resetToDefaults();
    root_ = Fspath::fromTrusted(dir_);
  }
  void TearDown() override { Prefs::resetToDefaults(); }
  // Creates the file with the single byte "x". A negative mtime leaves the current time; otherwise
  // access and modification time are both set, with any fraction of a second cut off.
  void touch(const std::string& rel, double mtime = -1) {
    tmp_.writeFile(rel, "x");
    if (mtime >= 0) {
      struct timespec ts[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
      ::utimensat(AT_FDCWD, tmp_.sub(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
  }
  // Looks at the name itself and not at what it points to, so a dangling link counts as present.
  bool present(const std::string& rel) {
    struct stat sb;
    return ::lstat(tmp_.sub(rel).c_str(), &sb) == 0;
  }
  std::vector<std::string> names(const std::vector<Name>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.toString());
    // The order of directory entries is not defined, so it is fixed here before comparing.
    std::sort(out.begin(), out.end());
    return out;
  }
  static Path p(const std::string& s) { return Path::fromString(s); }
  TestSupport::TempDir tmp_;
  // Initialised from tmp_, which must therefore stay declared before it.
  const std::string dir_ = tmp_.path();
  Fspath root_ = Fspath::fromTrusted("/");
};

TEST(OsNames, TemporaryAndAppleDoubleNames) {
  // A name is temporary when it has the prefix ".zintra." or the suffix ".zintra.tmp", dots
  // included. So "zintra.tmp" fails for want of the leading dot and ".zintra" for want of the
  // trailing one.
  struct Case {
    std::string name;
    bool temp;
  } cases[] = {
      {".zintra.tmp", true},            // both the prefix and the suffix
      {".zintra.a.zintra.tmp", true},
      {".zintra.a", true},              // a leftover merge or diff file of ours
      {".zintra.merge-a", true},
      {"a.zintra.tmp", true},
      {"zintra.tmp", false},
      {".zintra", false},
      {"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Os::isTempFile(c.name), c.temp) << c.name;

  EXPECT_FALSE(Os::isAppleDoubleFile("._a"));  // resource forks are not synchronised
  Prefs::set(Osx::rsrcAux(), true);
  EXPECT_TRUE(Os::isAppleDoubleFile("._a"));
  // The prefix alone names no file it could belong to, so at least one more character is needed;
  // the prefix must also stand at the very start.
  EXPECT_FALSE(Os::isAppleDoubleFile("._"));
  EXPECT_FALSE(Os::isAppleDoubleFile("a._b"));
  // This test runs outside the fixture, so nothing else would reset the preference.
  Prefs::resetToDefaults();
}

TEST_F(OsTest, GenTempPath) {
  const std::string suffix = Os::tempNameBaseSuffix;
  EXPECT_EQ(Os::genTempPath(true, root_, p("a"), ".zintra.", suffix).toString(), ".zintra.a.zintra.tmp");
  touch(".zintra.a.zintra.tmp");
  // With the first argument true a taken name is passed over and a three-digit counter is
  // inserted: .001. here, .002. once that one is taken too. With false the plain name comes back
  // without a look at the disk's contents.
  EXPECT_EQ(Os::genTempPath(true, root_, p("a"), ".zintra.", suffix).toString(), ".zintra.a..001..zintra.tmp");
  EXPECT_EQ(Os::genTempPath(false, root_, p("a"), ".zintra.", suffix).toString(), ".zintra.a.zintra.tmp");
  ::symlink("nowhere", (dir_ + "/.zintra.a..001..zintra.tmp").c_str());  // a dangling link takes the name too
  EXPECT_EQ(Os::genTempPath(true, root_, p("a"), ".zintra.", suffix).toString(), ".zintra.a..002..zintra.tmp");
  // The temporary name sits in the directory of its target. That directory does not exist here,
  // which simply means that the name is free.
  EXPECT_EQ(Os::genTempPath(true, root_, p("d/e/a"), ".zintra.", suffix).toString(), "d/e/.zintra.a.zintra.tmp");
  // An empty path has no last component to build a name from.
  EXPECT_THROW(Os::genTempPath(true, root_, Path(), ".zintra.", suffix), InvalidArgument);

  std::string longName(200, 'n');
  std::string t = Os::genTempPath(true, root_, p(longName), ".zintra.", suffix).toString();
  // A long name is cut and completed by a digest: 8 bytes of prefix, 92 of the name, 32 hex digits
  // and 11 of suffix make 143. The digest covers the whole name, so long names with the same
  // beginning still differ.
  EXPECT_EQ(t.size(), 143u);
  EXPECT_EQ(t, ".zintra." + std::string(92, 'n') + Digest::toHex(Digest::string(longName)) + suffix);

  // Two-byte characters: the cut at 92 bytes falls inside the 47th
  // character when the name starts with one ASCII byte, and moves back.
  std::string utf8 = "x";
  for (int i = 0; i < 100; ++i) utf8 += "\xc3\xa9";
  std::string u = Os::genTempPath(true, root_, p(utf8), ".zintra.", suffix).toString();
  // Keeping 92 bytes would split a character, so 91 are kept: the "x" and 45 two-byte characters.
  // That gives 8 + 91 + 32 + 11 = 142.
  EXPECT_EQ(u.size(), 142u);
  EXPECT_EQ(u.substr(8, 91), utf8.substr(0, 91));
  EXPECT_TRUE(Unicode::check_utf_8(u));
}

TEST_F(OsTest, CreateTempFileNeverWritesThroughAPlantedName) {
  // Nothing exists under this name, so an open that followed the planted link and created its
  // target would give itself away by making the file.
  std::string outside = dir_ + "/outside";
  ::symlink(outside.c_str(), (dir_ + "/.zintra.a" + Os::currentTempSuffix()).c_str());
  Os::TempFile f = Os::createTempFile(root_, p("a"), 0600);
  // The planted link occupies the first name, so the file gets the one with counter 001. The
  // suffix is asked for rather than spelled out because includeInTempNames can change it.
  EXPECT_EQ(f.path.toString(), ".zintra.a.." + std::string("001.") + Os::currentTempSuffix());
  ASSERT_EQ(::write(f.fd, "data", 4), 4);
  ::close(f.fd);
  EXPECT_FALSE(present("outside"));
  struct stat sb;
  ::lstat((dir_ + "/" + f.path.toString()).c_str(), &sb);
  // Since lstat does not follow links, this shows that the returned path is itself the file that
  // received the four bytes.
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_size, 4);
}

TEST_F(OsTest, ChildrenOfHidesAndAgesTemporaryFiles) {
  // A directory that does not exist is listed as empty instead of raising an error.
  EXPECT_TRUE(Os::childrenOf(root_, p("missing")).empty());
  EXPECT_TRUE(Os::allChildrenOf(root_, p("missing")).empty());

  // Makes "tag1" part of the current suffix, which is how files of this pair of roots are told
  // from those of another.
  Os::includeInTempNames("tag1");
  double now = Util::time();
  // Thirty-one days back, which is old enough for a leftover of ours to be deleted.
  double old = now - 31 * 86400.0;
  touch("user");
  touch(".zintra.old.tag1.zintra.tmp", old);     // ours, stale: deleted
  touch(".zintra.new.tag1.zintra.tmp", now);     // ours, recent: kept
  touch(".zintra.old.tag2.zintra.tmp", old);     // another pair of roots: left alone
  touch(".zintra.merge-output", old);             // no current suffix: left alone
  touch("user-named.tag1.zintra.tmp", old);      // not our prefix: hidden, never deleted
  touch("._user", old);
  ::mkdir((dir_ + "/.zintra.olddir.tag1.zintra.tmp").c_str(), 0755);
  touch(".zintra.olddir.tag1.zintra.tmp/inside");
  // The directory's time is set after the file inside was written, because adding an entry would
  // bring it back to the present.
  struct timespec ts[2] = {{static_cast<time_t>(old), 0}, {static_cast<time_t>(old), 0}};
  ::utimensat(AT_FDCWD, (dir_ + "/.zintra.olddir.tag1.zintra.tmp").c_str(), ts, 0);

  ::mkfifo((dir_ + "/.zintra.fifo.tag1.zintra.tmp").c_str(), 0644);  // cannot be inspected: stays, hidden
  // Listing also does the cleaning: this one call hides the temporary names and deletes the stale
  // ones, which the checks below rely on.
  EXPECT_EQ(names(Os::childrenOf(root_, Path())), (std::vector<std::string>{"._user", "user"}));
  EXPECT_FALSE(present(".zintra.old.tag1.zintra.tmp"));
  EXPECT_FALSE(present(".zintra.olddir.tag1.zintra.tmp"));
  for (std::string kept : {".zintra.new.tag1.zintra.tmp", ".zintra.old.tag2.zintra.tmp", ".zintra.merge-output",
                           "user-named.tag1.zintra.tmp"})
    EXPECT_TRUE(present(kept)) << kept;
  // Nothing is hidden here. Nine entries were made and two deleted, which leaves the two shown
  // above, the four kept ones and the fifo.
  EXPECT_EQ(names(Os::allChildrenOf(root_, Path())).size(), 7u);

  // With resource forks on, "._user" is taken for a companion file and no longer listed as an
  // entry of its own.
  Prefs::set(Osx::rsrcAux(), true);
  EXPECT_EQ(names(Os::childrenOf(root_, Path())), (std::vector<std::string>{"user"}));
}

TEST_F(OsTest, DeleteRemovesTreesWithoutFollowingLinks) {
  ::mkdir((dir_ + "/outside").c_str(), 0755);
  touch("outside/keep");
  ::mkdir((dir_ + "/t").c_str(), 0755);
  ::mkdir((dir_ + "/t/a").c_str(), 0755);
  ::mkdir((dir_ + "/t/a/b").c_str(), 0755);
  touch("t/a/b/f");
  // Listing would hide this name, but the delete has to see it, or removing the directory would
  // fail as not empty.
  touch("t/.zintra.x.zintra.tmp");
  ::symlink((dir_ + "/outside").c_str(), (dir_ + "/t/a/to-outside").c_str());
  ::mkdir((dir_ + "/t/locked").c_str(), 0755);
  // Written before the modes are tightened: afterwards an ordinary user could neither enter this
  // directory nor change t/a, and the delete has to open both up itself.
  touch("t/locked/f");
  ::chmod((dir_ + "/t/locked").c_str(), 0);
  ::chmod((dir_ + "/t/a").c_str(), 0500);

  Os::delete_(root_, p("t"));
  EXPECT_FALSE(present("t"));
  EXPECT_TRUE(present("outside/keep"));

  // Deleting a link to a file removes the link and leaves the file it names.
  touch("f");
  ::symlink("f", (dir_ + "/l").c_str());
  Os::delete_(root_, p("l"));
  EXPECT_FALSE(present("l"));
  EXPECT_TRUE(present("f"));
  Os::delete_(root_, p("f"));
  EXPECT_FALSE(present("f"));
  Os::delete_(root_, p("missing"));  // nothing to do

  // A top directory we may not even read is opened up and removed.
  ::mkdir((dir_ + "/shut").c_str(), 0755);
  touch("shut/f");
  ::chmod((dir_ + "/shut").c_str(), 0);
  Os::delete_(root_, p("shut"));
  EXPECT_FALSE(present("shut"));

  // The top of the walk being a link to a directory: only the link goes.
  ::symlink((dir_ + "/outside").c_str(), (dir_ + "/top").c_str());
  Os::delete_(root_, p("top"));
  EXPECT_TRUE(present("outside/keep"));
}

// Directories swapped for links between the look at them and their opening,
// at the top of the walk, inside it and above it: whatever the delete
// reaches, the outside directory keeps everything.
TEST_F(OsTest, DeleteNeverFollowsALinkSwappedIn) {
  // Clears the hook even when a failed ASSERT leaves the test early; otherwise later deletes would
  // call a lambda whose captures are gone.
  struct Restore {
    ~Restore() { Os::setDeleteHookForTests(nullptr); }
  } restore;
  auto mkdirs = [&](std::initializer_list<const char*> ds) {
    for (const char* d : ds) ASSERT_EQ(::mkdir((dir_ + "/" + d).c_str(), 0755), 0) << d;
  };
  mkdirs({"outside", "outside/d"});
  touch("outside/keep");
  touch("outside/d/keep");
  // When the walk reaches `at`, moves rel away and puts a link to the
  // outside directory in its place.
  auto swapAt = [&](const std::string& at, const std::string& rel) {
    // The strings are captured by copy because the returned function outlives this call.
    return [this, at, rel](const std::string& shown) {
      if (shown != dir_ + "/" + at) return;
      // This works once per case: renaming the new link onto the existing "away" directory would
      // fail. The hook must therefore be shown the watched path a single time.
      ASSERT_EQ(::rename((dir_ + "/" + rel).c_str(), (dir_ + "/away").c_str()), 0);
      ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/" + rel).c_str()), 0);
    };
  };
  struct Case {
    const char* what;
    std::string item, at, swapped;
    bool fails;
  };
  // When the swapped directory is the item or lies inside it, the delete removes just the link and
  // succeeds. When it is the parent, the item can only be reached through the link, so the delete
  // must fail.
  const Case cases[] = {
      {"the top of the walk", "t", "t", "t", false},
      {"a directory inside", "t", "t/d", "t/d", false},
      {"the item's parent", "t/d", "t/d", "t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mkdirs({"t", "t/a", "t/d"});
    touch("t/a/f");
    // Has the same name as the file in outside/d, so a delete that went through the link would
    // remove that one and be noticed.
    touch("t/d/keep");
    Os::setDeleteHookForTests(swapAt(c.at, c.swapped));
    std::string err = TestSupport::transientText([&] { Os::delete_(root_, p(c.item)); });
    Os::setDeleteHookForTests(nullptr);
    EXPECT_EQ(err != "(no failure)", c.fails) << err;
    EXPECT_TRUE(present("outside/keep"));
    EXPECT_TRUE(present("outside/d/keep"));
    // Shows that the swap really took place; without it the other checks would hold trivially.
    EXPECT_TRUE(present("away"));
    // The next case creates "t" again and renames to "away" again, and both need the names to be
    // free.
    TestSupport::removeTree(dir_ + "/t");
    TestSupport::removeTree(dir_ + "/away");
  }
}

// A directory the delete may not open is made accessible first; swapped
// for a link just before that, the link's target keeps its mode.  (Run as
// a user whom the bits stop.)
TEST_F(OsTest, DeleteModeChangeNeverFollowsALinkSwappedIn) {
  // All the work happens below this directory, which is handed to the unprivileged user. For root
  // the mode bits would not bar the way, and the mode change would never be reached.
  const std::string u = dir_ + "/u";
  ASSERT_EQ(::mkdir(u.c_str(), 0755), 0);
  TestSupport::giveToUnprivileged(dir_, u);
  // The body reports through its result: an empty string means success, anything else says what
  // went wrong.
  std::string failure = TestSupport::runUnprivileged([&]() -> std::string {
    for (const char* d : {"outside", "t", "t/locked"}) ::mkdir((u + "/" + d).c_str(), 0755);
    ::chmod((u + "/outside").c_str(), 0500);
    ::chmod((u + "/t/locked").c_str(), 0);
    int calls = 0;
    Os::setDeleteHookForTests([&](const std::string& shown) {
      // Only calls for the locked directory are counted, because the path is compared first. The
      // first comes before the attempt to open it, and the swap waits for the second.
      if (shown != u + "/t/locked" || ++calls != 2) return;  // the second: before the mode change
      ::rmdir(shown.c_str());
      ::symlink((u + "/outside").c_str(), shown.c_str());
    });
    std::string err = TestSupport::transientText([&] { Os::delete_(Fspath::fromTrusted(u), p("t")); });
    Os::setDeleteHookForTests(nullptr);
    struct stat sb;
    // If the hook was not called exactly twice the race was never staged, and the checks that
    // follow would prove nothing.
    if (calls != 2) return "the mode change was not reached";
    if (::lstat((u + "/outside").c_str(), &sb) != 0) return "outside gone";
    // The mode 0500 lacks the owner's write bit, so a change made through the link to open the
    // directory up would be visible here.
    if ((sb.st_mode & 07777) != 0500) return "outside's mode changed";
    if (err != "(no failure)") return err;
    return ::lstat((u + "/t").c_str(), &sb) == 0 ? "t is still there" : "";
  });
  EXPECT_EQ(failure, "");
}

// Below a link that "follow" names, the delete goes through the link.
TEST_F(OsTest, DeleteGoesThroughAFollowedLink) {
  ::mkdir((dir_ + "/outside").c_str(), 0755);
  touch("outside/f");
  touch("outside/g");
  ::symlink((dir_ + "/outside").c_str(), (dir_ + "/ln").c_str());
  // As long as no preference names the link, a path leading through it is refused and the file
  // behind it stays.
  EXPECT_NE(TestSupport::transientText([&] { Os::delete_(root_, p("ln/f")); }), "(no failure)");
  EXPECT_TRUE(present("outside/f"));
  Pred::intern(Path::followPred(), {"Path ln"});
  Os::delete_(root_, p("ln/f"));
  // Cleared right after the delete, so that "ln" is not followed in anything that comes later.
  Pred::intern(Path::followPred(), {});
  EXPECT_FALSE(present("outside/f"));
  // Going through the link reaches only the named item; its neighbours stay.
  EXPECT_TRUE(present("outside/g"));
}

// A delete that fails half-way leaves the modes of the directories it went
// through as they were.
TEST_F(OsTest, AFailedDeleteChangesNoModes) {
  ::mkdir((dir_ + "/t").c_str(), 0755);
  ::mkdir((dir_ + "/t/a").c_str(), 0750);
  ::mkdir((dir_ + "/t/a/b").c_str(), 0755);
  touch("t/a/f");
  // Stands in for a directory that cannot be opened, deep enough that the walk has already entered
  // t and t/a when it fails.
  Os::setDeleteHookForTests([&](const std::string& shown) {
    if (shown == dir_ + "/t/a/b") throw OsError(EIO, "opendir", shown);
  });
  std::string err = TestSupport::transientText([&] { Os::delete_(root_, p("t")); });
  Os::setDeleteHookForTests(nullptr);
  EXPECT_NE(err, "(no failure)");
  struct stat sb;
  ASSERT_EQ(::stat((dir_ + "/t").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/t/a").c_str(), &sb), 0);
  // This mode differs from the 0755 of its parent, so giving both directories the same mode would
  // be noticed.
  EXPECT_EQ(sb.st_mode & 07777, 0750u);
  EXPECT_TRUE(present("t/a/b"));
}

TEST_F(OsTest, DeleteCarriesTheCompanion) {
  touch("f");
  // Writes the information to the companion "._f", which the assertion below confirms before the
  // deletes are tried.
  Osx::setFileInfos(root_, p("f"), "FTEXTttxt");
  ASSERT_TRUE(present("._f"));
  Os::delete_(root_, p("f"));
  EXPECT_TRUE(present("._f"));  // resource forks off: a plain file
  // The first delete removed the file but not its companion, so only the file has to be made
  // again.
  touch("f");
  Prefs::set(Osx::rsrcAux(), true);
  Os::delete_(root_, p("f"));
  EXPECT_FALSE(present("._f"));
}

TEST_F(OsTest, Rename) {
  touch("a");
  try {
    // Renaming a path to itself is refused with an error rather than quietly accepted, and the
    // file must survive the attempt.
    Os::rename("test", root_, p("a"), root_, p("a"));
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.text, "Rename (test): identical source and target " + dir_ + "/a");
  }
  EXPECT_TRUE(present("a"));
  touch("b");
  // An existing target is replaced.
  Os::rename("test", root_, p("a"), root_, p("b"));
  EXPECT_FALSE(present("a"));
  EXPECT_TRUE(present("b"));
  try {
    Os::rename("test", root_, p("a"), root_, p("c"));
    FAIL();
  } catch (const Util::Transient& e) {
    // Only the beginning is compared, because the reason given by the system follows on the next
    // line. The source is gone since the rename above, which is what makes this one fail.
    EXPECT_TRUE(Util::startswith(e.text, "Error in renaming " + dir_ + "/a to " + dir_ + "/c:\n")) << e.text;
  }

  Prefs::set(Osx::rsrcAux(), true);
  touch("._b");
  Os::rename("test", root_, p("b"), root_, p("c"));  // the companion moves along
  EXPECT_TRUE(present("._c"));
  EXPECT_FALSE(present("._b"));
  touch("d");
  // The new file has no companion of its own. If "._c" stayed, it would attach the old file's
  // information to the new one.
  Os::rename("test", root_, p("d"), root_, p("c"));  // a target's stale companion goes
  EXPECT_FALSE(present("._c"));
}

TEST_F(OsTest, LinksAndDirectories) {
  Os::symlink(root_, p("l"), "target");
  EXPECT_EQ(Os::readLink(root_, p("l")), "target");
  EXPECT_THROW(Os::readLink(root_, p("missing")), Util::Transient);
  {
    // Confined to this block so that the calls after it run under the real system's rules again.
    Util::ScopedOsKind win(Util::OsKind::Win32);
    try {
      Os::symlink(root_, p("w"), "target");
      FAIL();
    } catch (const Util::Transient& e) {
      EXPECT_EQ(e.text, "Cannot create symlink \"" + dir_ + "/w\": symlinks are not supported under Windows");
    }
  }
  // The refusal comes before anything is created.
  EXPECT_FALSE(present("w"));
  Os::createDir(root_, p("d"), Props::templateProps(0700, -1));
  struct stat sb;
  ::stat((dir_ + "/d").c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_TRUE(Os::exists(root_, p("d")));
  // The link's target was never created, so this shows that exists looks at the link itself.
  EXPECT_TRUE(Os::exists(root_, p("l")));
  EXPECT_FALSE(Os::exists(root_, p("nothing")));
}

TEST_F(OsTest, StateDirectory) {
  // Copied into a string, since the pointer from getenv may become invalid once the variable is
  // changed.
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("ZINTRA", (dir_ + "/state").c_str(), 1);
  EXPECT_EQ(Os::computeZintraDir(), dir_ + "/state");
  ::unsetenv("ZINTRA");
  ::setenv("HOME", dir_.c_str(), 1);
  // Without ZINTRA the directory is ".zintra" below HOME, and a trailing slash in HOME must not
  // lead to a double one.
  EXPECT_EQ(Os::computeZintraDir(), dir_ + "/.zintra");
  ::setenv("HOME", (dir_ + "/").c_str(), 1);
  EXPECT_EQ(Os::computeZintraDir(), dir_ + "/.zintra");
  ::setenv("HOME", savedHome.c_str(), 1);

  std::string saved = Os::zintraDir();
  Os::setZintraDirForTests(dir_ + "/.zintra");
  mode_t mask = ::umask(0);  // even a permissive umask gives 0700
  Os::createZintraDir();
  ::umask(mask);
  struct stat sb;
  ASSERT_EQ(::stat((dir_ + "/.zintra").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  Os::createZintraDir();  // present: nothing to do
  EXPECT_EQ(Os::fileInZintraDir("default.prf"), dir_ + "/.zintra/default.prf");

  touch("file");
  // The path leads through a plain file, so the directory cannot be created, whichever user runs
  // the test.
  Os::setZintraDirForTests(dir_ + "/file/state");
  try {
    Os::createZintraDir();
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_TRUE(Util::startswith(e.text, "Error in creating zintra directory " + dir_ + "/file/state:\n")) << e.text;
  }
  Os::setZintraDirForTests(saved);
}

// Two processes creating the state directory at once: what the other one
// made meanwhile is fine when it is a directory of ours, and refused
// otherwise.
TEST_F(OsTest, AStateDirectoryMadeMeanwhileByAnotherProcess) {
  // Takes the current directory name when constructed, before the test changes it, and puts it
  // back on every way out.
  struct Restore {
    std::string saved = Os::zintraDir();
    ~Restore() {
      Os::setCreateZintraDirHookForTests(nullptr);
      Os::setZintraDirForTests(saved);
    }
  } restore;
  struct Case {
    const char* what;
    // Returns 0 on success, as mkdir and close do. If the open fails, close gets -1 and fails as
    // well, so one check covers both.
    std::function<int(const char*)> make;
    bool fine;
  };
  const Case cases[] = {
      {"a directory", [](const char* d) { return ::mkdir(d, 0700); }, true},
      {"a file", [](const char* d) { return ::close(::open(d, O_CREAT | O_WRONLY, 0600)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance from the start of the array numbers the cases, so each has a fresh name,
    // state-0 and state-1.
    const std::string dir = dir_ + "/state-" + std::to_string(&c - cases);
    Os::setZintraDirForTests(dir);
    // Called while createZintraDir is at work, so the name is taken by the time it makes the
    // directory itself. The references stay valid because the call happens within this iteration.
    Os::setCreateZintraDirHookForTests([&] { ASSERT_EQ(c.make(dir.c_str()), 0); });
    std::string err = TestSupport::raisedText<Util::Fatal>([] { Os::createZintraDir(); }, "(no failure)");
    if (c.fine)
      EXPECT_EQ(err, "(no failure)");
    else
      EXPECT_TRUE(Util::startswith(err, "Error in creating zintra directory " + dir + ":\n")) << err;
  }
}

// ZINTRA may name anything: only a directory of our own is used.
TEST_F(OsTest, AStateDirectoryFromZintraMustBeOurs) {
  std::string saved = Os::zintraDir();
  const char* env = std::getenv("ZINTRA");
  // The text is copied because the pointer may go stale after setenv; from then on "env" only
  // tells whether the variable was set.
  std::string savedEnv = env ? env : "";
  std::vector<std::string> warnings;
  Util::setWarnPrinter([&](const std::string& w) { warnings.push_back(w); });
  // Passing nullopt drops the remembered directory, so the next zintraDir call has to read ZINTRA
  // and judge it again. The result is the error text, or an empty string when the directory is
  // accepted.
  auto use = [&](const std::string& dir) {
    ::setenv("ZINTRA", dir.c_str(), 1);
    Os::setZintraDirForTests(std::nullopt);
    return TestSupport::raisedText<Util::Fatal>([] { Os::zintraDir(); }, "");
  };
  touch("file");
  EXPECT_EQ(use(dir_ + "/file"), "The state directory " + dir_ + "/file given by ZINTRA is not a directory");
  EXPECT_EQ(use(dir_ + "/file"), "The state directory " + dir_ + "/file given by ZINTRA is not a directory");
  ::mkdir((dir_ + "/theirs").c_str(), 0700);
  std::string theirs = dir_ + "/theirs";
  // Root can give a directory to another user. Anyone else cannot, and uses "/" instead, which
  // normally belongs to root.
  if (::geteuid() == 0)
    ASSERT_EQ(::chown(theirs.c_str(), 1, 1), 0);
  else
    theirs = "/";
  EXPECT_EQ(use(theirs), "The state directory " + theirs + " given by ZINTRA is not owned by you");
  // A refusal is an error and nothing more; no warning goes with it.
  EXPECT_TRUE(warnings.empty());

  ::mkdir((dir_ + "/open").c_str(), 0700);
  ::chmod((dir_ + "/open").c_str(), 0777);
  // Being writable by others is not refused, it only brings a warning. The mode was set by chmod
  // because the umask could have removed bits from the one given to mkdir.
  EXPECT_EQ(use(dir_ + "/open"), "");
  EXPECT_EQ(warnings, std::vector<std::string>{"The state directory " + dir_ + "/open given by ZINTRA is writable by other users"});
  EXPECT_EQ(use(dir_ + "/new"), "");  // missing: made when needed
  // Accepting a missing directory does not create it; that happens only in this call.
  Os::createZintraDir();
  EXPECT_TRUE(present("new"));

  Util::setWarnPrinter(nullptr);
  if (env)
    ::setenv("ZINTRA", savedEnv.c_str(), 1);
  else
    ::unsetenv("ZINTRA");
  Os::setZintraDirForTests(saved);
}

TEST_F(OsTest, HostName) {
  Prefs::set(Os::clientHostNamePref(), std::string("clienthost"));
  EXPECT_EQ(Os::myCanonicalHostName(), "clienthost");
  Trace::setServerMode(true);
  // In server mode the client's preference is ignored and the machine's own name counts.
  EXPECT_EQ(Os::myCanonicalHostName(), Os::localHostName());
  Trace::setServerMode(false);
  EXPECT_EQ(Prefs::readDefault(Os::clientHostNamePref()), Os::localHostName());
  EXPECT_FALSE(Os::localHostName().empty());

  const char* saved = std::getenv("ZINTRALOCALHOSTNAME");
  std::string savedText = saved ? saved : "";
  ::setenv("ZINTRALOCALHOSTNAME", "given-name", 1);
  EXPECT_EQ(Os::computeLocalHostName(), "given-name");
  // It becomes part of file names.
  ::setenv("ZINTRALOCALHOSTNAME", "../x", 1);
  EXPECT_EQ(TestSupport::raisedText<Util::Fatal>([] { Os::computeLocalHostName(); }),
            "The host name ../x given by ZINTRALOCALHOSTNAME must not hold '/' or a NUL byte");
  ::unsetenv("ZINTRALOCALHOSTNAME");
  // One byte is withheld from gethostname, so the zeroed buffer ends in a NUL even if a long name
  // is cut off.
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(Os::computeLocalHostName(), buf);
  // The variable was unset above, so it needs restoring only if it had a value before.
  if (saved) ::setenv("ZINTRALOCALHOSTNAME", savedText.c_str(), 1);

  Prefs::Documentation d = Prefs::documentation("clientHostName");
  EXPECT_EQ(d.summary, "set host name of client");
  EXPECT_FALSE(d.basic);
  EXPECT_NE(d.doc.find("will not be guessed"), std::string::npos) << d.doc;
}

TEST_F(OsTest, SafeFingerprint) {
  // A time far in the past, so the file does not look freshly changed; the clock set further down
  // is placed right next to it.
  touch("f", 5000);
  Fileinfo::t info = Fileinfo::get(false, root_, p("f"));
  auto [info2, fp] = Os::safeFingerprint(root_, p("f"), info, std::nullopt);
  // The digest is that of the single byte touch writes, and the second half is the dummy value as
  // there is no resource fork.
  EXPECT_EQ(Fingerprint::toString(fp.first), Digest::toHex(Digest::string("x")));
  EXPECT_EQ(fp.second, Fingerprint::dummy());
  EXPECT_EQ(info2.inode, info.inode);

  // A known digest is trusted in the first round.
  Os::fullfingerprint known{Fingerprint::string("not the contents"), Fingerprint::dummy()};
  // The given digest does not match the contents on purpose: getting it back shows that the file
  // was not read.
  EXPECT_EQ(Os::safeFingerprint(root_, p("f"), info, known).second, known);

  // A file that looks changed at every look: ten digests, then the error.
  int rounds = 0;
  // The clock stands half a second after the file's time, too close to rule out another change
  // within the same second, so no round can settle. The second function counts the rounds.
  Fileinfo::setClockForTests([] { return 5000.5; }, [&] { ++rounds; });
  try {
    // The known digest is passed here too, yet it does not cut the rounds short: it counts only if
    // the file looks unchanged afterwards.
    Os::safeFingerprint(root_, p("f"), info, known);
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.text, "Failed to fingerprint file \"" + dir_ + "/f\": the file keeps on changing");
  }
  // Puts the real clock back before the last check, which would otherwise see the file as still
  // changing.
  Fileinfo::setClockForTests(nullptr, nullptr);
  EXPECT_EQ(rounds, 10);

  EXPECT_EQ(Os::fingerprint(root_, p("f"), info), fp);
}

}  // namespace
