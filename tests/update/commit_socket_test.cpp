// Loading, locking and the commit with one root on a server of the test
// server program, reached over a loopback socket.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/remote_server.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

using namespace Update;
using TestSupport::fatalText;

// Commits archives between this process and a separate server process, and watches the state
// directory of each. The fixture starts the server, installs one remote and one local root and
// sends the preferences over. driverLoad then tries a quick load and, if the two sides do not
// agree, locks, recovers, loads in full and unlocks. The test takes that path with no archives,
// with a lock left on the server, and once more after the lock is removed. listing cuts file names
// to two characters, enough to tell "ar" from "lk".
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n.substr(0, 2));
  }
  ::closedir(d);
  return out;
}

Lwt::Promise<Lwt::Unit> driverLoad() {
  Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> quick = loadArchives(true);
  std::pair<bool, std::vector<ArchiveId>> r = co_await quick;
  // The two sides agree on what they hold, so no lock is needed.
  if (r.first) co_return;
  Lwt::Promise<Lwt::Unit> locking = lockArchives();
  // Outside the try: if locking fails, the error leaves at once and the unlocking below is not
  // run.
  co_await locking;
  // A handler may not contain co_await, so the error is kept here, the archives are unlocked, and
  // only then is it thrown again.
  std::exception_ptr err;
  try {
    Lwt::Promise<Lwt::Unit> recovering = doArchiveCrashRecovery();
    co_await recovering;
    Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> full = loadArchives(false);
    co_await full;
  } catch (...) {
    err = std::current_exception();
  }
  Lwt::Promise<Lwt::Unit> unlocking = unlockArchives();
  co_await unlocking;
  if (err) std::rethrow_exception(err);
}

class ArchiveSocket : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // The client's host name is fixed, and differs from the server's "srv", although both run on
    // one machine.
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
    for (const char* d : {"state", "srvstate", "home", "r1", "r2"}) ::mkdir(tmp_.sub(d).c_str(), 0700);
    Os::setZintraDirForTests(tmp_.sub("state"));
    Util::setWarnPrinter([this](const std::string& t) { warnings_.push_back(t); });
    clearTables();
    port_ = TestSupport::freeLoopbackPort();
    // The server keeps its archives in a state directory of its own and
    // names its host "srv".
    ::setenv("ZINTRA", tmp_.sub("srvstate").c_str(), 1);
    ::setenv("ZINTRALOCALHOSTNAME", "srv", 1);
    std::string err;
    // The child gets the environment as it is at this call. The variables are unset right after,
    // so this process does not pick up the server's directory and name.
    pid_ = TestSupport::startSocketServer(port_, &err);
    ::unsetenv("ZINTRA");
    ::unsetenv("ZINTRALOCALHOSTNAME");
    // A failure here ends SetUp, but TearDown still runs and stops whatever was started.
    ASSERT_NE(err.find("server started"), std::string::npos) << err;
    // The remote root is given first; remoteRoot and localRoot rely on that order.
    Globals::setRawRoots({"socket://127.0.0.1:" + std::to_string(port_) + "//" + tmp_.sub("r2"), tmp_.sub("r1")});
    Lwt_unix::run(Globals::installRoots(std::nullopt));
    storeRootsName();
    Lwt_unix::run(Globals::propagatePrefs());
  }
  void TearDown() override {
    closeConnections();
    // Until a server is started pid_ is -1, and kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Collects the killed child, so that no zombie is left behind.
      System::waitpid(pid_);
    }
    // The printer holds a pointer to this object.
    Util::setWarnPrinter(nullptr);
    clearTables();
    Globals::setRootsForTests({});
    Os::setZintraDirForTests(std::nullopt);
    Prefs::resetToDefaults();
  }
  // Forgets only what this process has in memory. Files on disk and the server's own state stay,
  // so a test can call this to act as a new client.
  void clearTables() {
    archives().clear();
    archiveProperties().clear();
    archiveFileInfos().clear();
    resetLoadStateForTests();
  }
  Common::root remoteRoot() const { return Globals::roots().first; }
  Common::root localRoot() const { return Globals::roots().second; }

  TestSupport::TempDir tmp_;
  std::vector<std::string> warnings_;
  int port_ = 0, pid_ = -1;
};

TEST_F(ArchiveSocket, LoadCommitReloadAndAForeignLockOnTheServer) {
  // The rest means nothing if both roots are local, so the test stops here in that case.
  ASSERT_TRUE(std::holds_alternative<Common::RemoteHost>(remoteRoot().first));
  Lwt_unix::run(driverLoad());
  EXPECT_FALSE(archivesExisted());
  // One warning for the pair, not one for each host.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(Util::startswith(warnings_[0], "No archive files were found")) << warnings_[0];

  commitUpdates();
  // Just the archive is left on either side: no lock outlives the load or the commit.
  EXPECT_EQ(listing(tmp_.sub("srvstate")), std::set<std::string>{"ar"});
  EXPECT_EQ(listing(tmp_.sub("state")), std::set<std::string>{"ar"});
  auto [name, host, exists] = Lwt_unix::run(archiveNameOnRoot(remoteRoot(), ArchiveFileKind::MainArchive));
  EXPECT_EQ(host, "srv");
  EXPECT_TRUE(exists);

  // Both hosts keep what they wrote: nothing is read, no lock is taken.
  warnings_.clear();
  Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> quick = loadArchives(true);
  auto [identical, results] = Lwt_unix::run(quick);
  EXPECT_TRUE(identical);
  EXPECT_EQ(results, (std::vector<ArchiveId>{std::make_pair(0, std::string()), std::make_pair(0, std::string())}));

  // A lock left on the server stops a new client; its own lock goes.
  auto [lk, lkHost, lkExists] = Lwt_unix::run(archiveNameOnRoot(remoteRoot(), ArchiveFileKind::LockFile));
  EXPECT_FALSE(lkExists);
  // An empty file is enough: its presence is the lock.
  tmp_.writeFile("srvstate/" + lk, "");
  // Without this the quick load would agree again and no lock would be tried.
  clearTables();
  EXPECT_EQ(fatalText([] { Lwt_unix::run(driverLoad()); }),
            "Warning: the archives are locked.  \n"
            "If no other instance of zintra is running, the locks should be removed.\n"
            "The file " + tmp_.sub("srvstate/" + lk) + " on host srv should be deleted\n"
            "Please delete lock files as appropriate and try again.");
  EXPECT_EQ(listing(tmp_.sub("state")), std::set<std::string>{"ar"});
  // The foreign lock is still there: a failed attempt must not remove a lock it did not take.
  EXPECT_EQ(listing(tmp_.sub("srvstate")), (std::set<std::string>{"ar", "lk"}));

  // Without it, the new client reads its own file, the server keeps its
  // archive, and the pair agrees after the full load.
  ::unlink(tmp_.sub("srvstate/" + lk).c_str());
  Lwt_unix::run(driverLoad());
  EXPECT_TRUE(archivesExisted());
  // Nothing since the last clearing has warned: the lock was a fatal error, and this time archives
  // were found.
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(listing(tmp_.sub("srvstate")), std::set<std::string>{"ar"});
  EXPECT_EQ(listing(tmp_.sub("state")), std::set<std::string>{"ar"});
}

}  // namespace
