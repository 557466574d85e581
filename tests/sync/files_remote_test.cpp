// File operations on a replica served by the test server program, reached
// through a fake remote shell: the root commands travel and act on the
// server's replica and archive, backups are prepared on both hosts, and a
// commit log left in the server's home directory stops the run.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "support/raised.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "sync/files.hpp"
#include "sync/files_remote_fixture.hpp"
#include "sync/stasher.hpp"

namespace {

using namespace FilesRemoteTest;
using FilesProcess = FilesRemoteFixture;

TEST_F(FilesProcess, TreeCopiedToTheServerIsRecordedThere) {
  // The replicas are recorded before d is made, so detection sees d as new on this host and absent
  // on the server.
  sync();
  ::mkdir(dir_.sub("a/d").c_str(), 0750);
  dir_.writeFile("a/d/x", "x contents");
  ::symlink("x", dir_.sub("a/d/l").c_str());
  Update::archive la = Update::getArchive(Update::thisRootsGlobalName(local_.second));
  // Each side is compared with its own archive: la for this host, the server's for the other. Both
  // results are taken before the copy changes anything.
  Common::updateInfo from = detect(local_.second, la, "d"), to = detect(remote_.second, serverArchive(), "d");
  Lwt::Promise<Lwt::Unit> c = Files::copy(Copy::CopyNew{}, local_, p("d"), from, {}, remote_, p("d"), to, {}, false,
                                          Zutil::ItemId{1});
  runWithin(c);
  EXPECT_EQ(dir_.readFile("b/d/x"), "x contents");
  struct stat sb {};
  // The link is examined with lstat, because stat would follow it to x and report a regular file.
  ASSERT_EQ(::lstat(dir_.sub("b/d/l").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  ASSERT_EQ(::stat(dir_.sub("b/d").c_str(), &sb), 0);
  // The mask drops the file type and leaves the permission bits, so 0750 must have travelled with
  // the directory.
  EXPECT_EQ(sb.st_mode & 07777, 0750u);
  // The server's archive is fetched again after the copy; its two children are x and l.
  EXPECT_EQ(std::get<Update::ArchiveDir>(entryIn(serverArchive(), "d")).children().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveDir>(
      entryIn(Update::getArchive(Update::thisRootsGlobalName(local_.second)), "d")));
}

TEST_F(FilesProcess, WholeReplicaCopiedToAServerRootNotYetThere) {
  // The root's working directory is its parent, outside the root: the
  // server still takes the files of the temporary tree beside it.
  ::mkdir(dir_.sub("a/d").c_str(), 0755);
  dir_.writeFile("a/x", "x contents");
  dir_.writeFile("a/d/y", "y contents");
  ::rmdir(dir_.sub("b").c_str());
  // Both archives are emptied so that neither side remembers the root: the whole tree counts as
  // new here, and the server has nothing recorded for a root that no longer exists.
  Update::setArchiveLocal(Update::thisRootsGlobalName(local_.second), Update::NoArchive{});
  serverArchive(Update::NoArchive{});
  Common::updateInfo from = detect(local_.second, Update::NoArchive{}, ""),
                     to = detect(remote_.second, Update::NoArchive{}, "");
  // The empty path stands for the replica itself, so the copy creates the root b and not an entry
  // inside it.
  Lwt::Promise<Lwt::Unit> c = Files::copy(Copy::CopyNew{}, local_, Path::empty(), from, {}, remote_, Path::empty(),
                                          to, {}, false, Zutil::ItemId{1});
  runWithin(c);
  EXPECT_EQ(dir_.readFile("b/x"), "x contents");
  EXPECT_EQ(dir_.readFile("b/d/y"), "y contents");
  // Only direct children count: x and d make two, while y belongs to d.
  EXPECT_EQ(std::get<Update::ArchiveDir>(entryIn(serverArchive(), "")).children().size(), 2u);
}

TEST_F(FilesProcess, DeletionOnTheServerMakesItsBackupThere) {
  dir_.writeFile("a/f", "same");
  dir_.writeFile("b/f", "same");
  // f is recorded as equal on both sides first, so removing it from a afterwards is a deletion to
  // carry over to the server.
  sync();
  ::unlink(dir_.sub("a/f").c_str());
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupPred(), {"Name *"});
  // The server makes the backup in its own process, so the location and the "Name *" rule must
  // reach it before backups are initialised and before the deletion runs.
  Lwt::Promise<Lwt::Unit> pp = Globals::propagatePrefs();
  runWithin(pp);
  Lwt::Promise<Lwt::Unit> ib = Stasher::initBackups();
  runWithin(ib);
  Common::updateInfo to = detect(remote_.second, serverArchive(), "f");
  Lwt::Promise<Lwt::Unit> d = Files::delete_(local_, p("f"), remote_, p("f"), to, false);
  runWithin(d);
  // With the location "local" the backup lies beside the deleted file in the server's root and
  // keeps its old contents.
  EXPECT_EQ(dir_.readFile("b/.bak.0.f"), "same");
  struct stat sb {};
  EXPECT_NE(::lstat(dir_.sub("b/f").c_str(), &sb), 0);
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(entryIn(serverArchive(), "f")));
}

TEST_F(FilesProcess, CommitLogOnTheServerStopsTheRun) {
  // This host's log gets a name of its own, distinct from the one in the server's home, so the
  // failure below can come only from the server's log.
  Files::setCommitLogNameForTests(dir_.sub("client-DANGER.README"));
  Lwt::Promise<Lwt::Unit> none = Files::processCommitLogs();
  // With no log on either side the check passes, which shows that the later failure is due to the
  // file written next.
  runWithin(none);
  dir_.writeFile("home/DANGER.README", "left by a crash\n");
  Lwt::Promise<Lwt::Unit> stale = Files::processCommitLogs();
  std::string text = TestSupport::fatalText([&] { runWithin(stale); });
  // The name override is global, so it is cleared to keep later tests from looking in this test's
  // directory.
  Files::setCommitLogNameForTests(std::nullopt);
  // The "Server: " prefix shows that the error was raised there and carried back, and the path is
  // the one in the server's home.
  EXPECT_EQ(text, "Server: Warning: the previous run of zintra terminated in a dangerous state.\n            Please "
                  "consult the file " + dir_.sub("home/DANGER.README") + ", delete it, and try again.");
}

}  // namespace
