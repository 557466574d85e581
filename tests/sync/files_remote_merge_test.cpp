// Merges and differences with replica 1 on the test server program,
// reached through a fake remote shell: the version on this host is CURRENT1
// of a merge, and the server's version is copied beside it for a diff.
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
class FilesMergeDiffProcess : public testing::Test {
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
    Globals::setRootsForTests({remote_, local_});
    // Update detection's own operations on the archives.
    Files::UpdateOps ops;
    ops.checkNoUpdates = Update::checkNoUpdates;
    ops.updateArchive = Update::updateArchive;
    ops.replaceArchiveLocal = Update::replaceArchiveLocal;
    ops.updateProps = Update::updateProps;
    ops.translatePathLocal = Update::translatePathLocal;
    ops.replaceArchive = Update::replaceArchive;
    ops.translatePath = Update::translatePath;
    ops.useFastChecking = Update::useFastChecking;
    Files::setUpdateOps(ops);
  }
  void TearDown() override {
    Pred::intern(Globals::merge(), {});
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

TEST_F(FilesMergeDiffProcess, MergeWithReplicaOneOnTheServer) {
  dir_.writeFile("a/f", "base\n");
  dir_.writeFile("b/f", "base\n");
  sync();
  dir_.writeFile("a/f", "here\n");
  dir_.writeFile("b/f", "there\n");
  dir_.writeFile("m.sh", "cat \"$1\" \"$2\" > \"$3\"");
  Pred::intern(Globals::merge(), {"Name f -> sh " + dir_.sub("m.sh") + " CURRENT1 CURRENT2 NEW"});
  Prefs::set(Stasher::backupdirPref(), dir_.sub("backup"));
  Lwt::Promise<Lwt::Unit> pp = Globals::propagatePrefs();
  runWithin(pp);
  Lwt::Promise<Lwt::Unit> ib = Stasher::initBackups();
  runWithin(ib);
  Update::archive la = Update::getArchive(Update::thisRootsGlobalName(local_.second));
  Common::updateInfo u1 = detect(remote_.second, serverArchive(), "f"), u2 = detect(local_.second, la, "f");
  std::string title;
  Files::merge(remote_, p("f"), u1, local_, p("f"), u2, 1, [&](const std::string& t, const std::string&) {
    title = t;
    return true;
  });
  EXPECT_EQ(title, "Results of merging f");
  // CURRENT1 is the version on this host.
  EXPECT_EQ(dir_.readFile("a/f"), "here\nthere\n");
  EXPECT_EQ(dir_.readFile("b/f"), "here\nthere\n");
  for (const Name& n : Os::allChildrenOf(local_.second, Path())) EXPECT_EQ(n.toString(), "f");
  // The result is the new common version in both archives.
  Fileinfo::t info = Fileinfo::get(false, local_.second, p("f"));
  Os::fullfingerprint merged = Os::fingerprint(local_.second, p("f"), info);
  for (const Update::archive& a : {entryIn(serverArchive(), "f"),
                                   entryIn(Update::getArchive(Update::thisRootsGlobalName(local_.second)), "f")})
    EXPECT_TRUE(Os::fullfingerprintEqual(std::get<Update::ArchiveFile>(a).fingerprint(), merged));
}

TEST_F(FilesMergeDiffProcess, DiffCopiesTheServersVersionBesideTheLocalFile) {
  dir_.writeFile("a/f", "base\n");
  dir_.writeFile("b/f", "base\n");
  sync();
  dir_.writeFile("a/f", "here\n");
  dir_.writeFile("b/f", "there\n");
  Prefs::set(Files::diffPref(), std::string("ls CURRENT1; cat CURRENT1 CURRENT2"));
  Update::archive la = Update::getArchive(Update::thisRootsGlobalName(local_.second));
  Common::updateInfo u1 = detect(remote_.second, serverArchive(), "f"), u2 = detect(local_.second, la, "f");
  std::string out;
  Files::diff(remote_, p("f"), u1, local_, p("f"), u2, [&](const std::string&, const std::string& o) { out = o; }, 1);
  EXPECT_EQ(out, dir_.sub("a/f#zintradiff-") + "\nthere\nhere");
  struct stat sb {};
  EXPECT_NE(::lstat(dir_.sub("a/f#zintradiff-").c_str(), &sb), 0);
}

}  // namespace
