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
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "sync/files.hpp"
#include "sync/stasher.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

Path p(const std::string& s) { return Path::fromString(s); }

// Replica a is this process's, replica b the server's; both lie in one
// temporary directory, so the test sees both.
class FilesProcess : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    TestSupport::serverCommands();
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    Update::setStatusClockForTests([] { return 0.0; });
    for (const char* d : {"a", "b", "home"}) ::mkdir(dir_.sub(d).c_str(), 0700);
    Prefs::set(Remote::servercmd, testServer());
    Prefs::set(Remote::sshcmd, TestSupport::writeFakeSsh(dir_, dir_.sub("home")));
    local_ = Common::root(Common::LocalHost{}, Fspath::canonize(dir_.sub("a")));
    std::string text = "ssh://fakehost//" + dir_.sub("b");
    Lwt::Promise<Common::root> c = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
    remote_ = runWithin(c);
    Globals::setRootsForTests({local_, remote_});
  }
  void TearDown() override {
    closeConnections();
    Globals::setRootsForTests({});
    Update::archives().erase(Update::thisRootsGlobalName(local_.second));
    Update::setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Prefs::resetToDefaults();
  }
  // The archive of what lies at the replica's root now.
  Update::archive synced(const Fspath& root) {
    Update::archive a = Update::NoArchive{};
    for (int i = 0; i < 2; ++i) {
      Update::ScanResult r = Update::buildUpdateRec(a, root, Path::empty(), settings_);
      a = Update::updateArchiveRec(r.second, r.first ? *r.first : a);
    }
    return a;
  }
  // Both replicas recorded as they are: a here, b on the server.
  void sync() {
    Update::setArchiveLocal(Update::thisRootsGlobalName(local_.second), synced(local_.second));
    serverArchive(synced(remote_.second));
  }
  Update::archive serverArchive(std::optional<Update::archive> install = std::nullopt) {
    Lwt::Promise<Update::archive> pr = TestSupport::serverCommands().archive(
        Remote::hostConnection(Remote::hostOfRoot(remote_)), {remote_.second, install});
    return runWithin(pr);
  }
  Update::archive entryIn(const Update::archive& a, const std::string& path) {
    return Update::getPathInArchive(a, Path::empty(), p(path)).second;
  }
  // Detection at path of a replica against the given archive, done here:
  // both replicas are visible to this process.
  Common::updateInfo detect(const Fspath& root, const Update::archive& a, const std::string& path) {
    return Update::buildUpdateRec(entryIn(a, path), root, p(path), settings_).second;
  }

  TestSupport::TempDir dir_;
  Common::root local_{Common::LocalHost{}, Fspath::fromTrusted("/")};
  Common::root remote_{Common::LocalHost{}, Fspath::fromTrusted("/")};
  Update::ScanSettings settings_;
};

TEST_F(FilesProcess, TreeCopiedToTheServerIsRecordedThere) {
  sync();
  ::mkdir(dir_.sub("a/d").c_str(), 0750);
  dir_.writeFile("a/d/x", "x contents");
  ::symlink("x", dir_.sub("a/d/l").c_str());
  Update::archive la = Update::getArchive(Update::thisRootsGlobalName(local_.second));
  Common::updateInfo from = detect(local_.second, la, "d"), to = detect(remote_.second, serverArchive(), "d");
  Lwt::Promise<Lwt::Unit> c = Files::copy(Copy::CopyNew{}, local_, p("d"), from, {}, remote_, p("d"), to, {}, false,
                                          Zutil::ItemId{1});
  runWithin(c);
  EXPECT_EQ(dir_.readFile("b/d/x"), "x contents");
  struct stat sb {};
  ASSERT_EQ(::lstat(dir_.sub("b/d/l").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISLNK(sb.st_mode));
  ASSERT_EQ(::stat(dir_.sub("b/d").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0750u);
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
  Update::setArchiveLocal(Update::thisRootsGlobalName(local_.second), Update::NoArchive{});
  serverArchive(Update::NoArchive{});
  Common::updateInfo from = detect(local_.second, Update::NoArchive{}, ""),
                     to = detect(remote_.second, Update::NoArchive{}, "");
  Lwt::Promise<Lwt::Unit> c = Files::copy(Copy::CopyNew{}, local_, Path::empty(), from, {}, remote_, Path::empty(),
                                          to, {}, false, Zutil::ItemId{1});
  runWithin(c);
  EXPECT_EQ(dir_.readFile("b/x"), "x contents");
  EXPECT_EQ(dir_.readFile("b/d/y"), "y contents");
  EXPECT_EQ(std::get<Update::ArchiveDir>(entryIn(serverArchive(), "")).children().size(), 2u);
}

TEST_F(FilesProcess, DeletionOnTheServerMakesItsBackupThere) {
  dir_.writeFile("a/f", "same");
  dir_.writeFile("b/f", "same");
  sync();
  ::unlink(dir_.sub("a/f").c_str());
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupPred(), {"Name *"});
  Lwt::Promise<Lwt::Unit> pp = Globals::propagatePrefs();
  runWithin(pp);
  Lwt::Promise<Lwt::Unit> ib = Stasher::initBackups();
  runWithin(ib);
  Common::updateInfo to = detect(remote_.second, serverArchive(), "f");
  Lwt::Promise<Lwt::Unit> d = Files::delete_(local_, p("f"), remote_, p("f"), to, false);
  runWithin(d);
  EXPECT_EQ(dir_.readFile("b/.bak.0.f"), "same");
  struct stat sb {};
  EXPECT_NE(::lstat(dir_.sub("b/f").c_str(), &sb), 0);
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(entryIn(serverArchive(), "f")));
}

TEST_F(FilesProcess, CommitLogOnTheServerStopsTheRun) {
  Files::setCommitLogNameForTests(dir_.sub("client-DANGER.README"));
  Lwt::Promise<Lwt::Unit> none = Files::processCommitLogs();
  runWithin(none);
  dir_.writeFile("home/DANGER.README", "left by a crash\n");
  Lwt::Promise<Lwt::Unit> stale = Files::processCommitLogs();
  std::string text = TestSupport::fatalText([&] { runWithin(stale); });
  Files::setCommitLogNameForTests(std::nullopt);
  EXPECT_EQ(text, "Server: Warning: the previous run of zintra terminated in a dangerous state.\n            Please "
                  "consult the file " + dir_.sub("home/DANGER.README") + ", delete it, and try again.");
}

}  // namespace
