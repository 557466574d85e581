// The update detection driver end to end over the library: archives
// loaded, repaired and kept in memory, both roots scanned and paired; with
// two local roots, and with one root on a server of the test server
// program reached over a loopback socket.
#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/remote_server.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/update_results.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

using namespace Update;
using TestSupport::applyUpdate;
using TestSupport::show;
using Common::updateInfo;

Path P(const std::string& s) { return Path::fromString(s); }

// "first | second" for each pair.
std::vector<std::string> show(const std::vector<std::pair<FoundUpdate, FoundUpdate>>& r) {
  std::vector<std::string> out;
  for (const auto& [a, b] : r) out.push_back(show(a.update) + " | " + show(b.update));
  return out;
}

// The prefixes of a state directory's files.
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

void clearTables() {
  archives().clear();
  archiveProperties().clear();
  archiveFileInfos().clear();
  watcherTable().clear();
  resetLoadStateForTests();
}

// Takes in what the last scan found on the first root, on both: the
// replicas are equal, as after a synchronization.
void takeIn(const std::vector<std::pair<FoundUpdate, FoundUpdate>>& found) {
  auto [r1, r2] = Globals::roots();
  std::string g1 = thisRootsGlobalName(r1.second), g2 = thisRootsGlobalName(r2.second);
  ASSERT_EQ(found.size(), 1u);
  archive synced = applyUpdate(getArchive(g1), found[0].first.update);
  setArchiveLocal(g1, synced);
  setArchiveLocal(g2, synced);
}

// The same file in both replicas, with the same time.
void writeBoth(const TestSupport::TempDir& tmp, const std::string& name, const std::string& contents) {
  for (const char* r : {"r1/", "r2/"}) {
    tmp.writeFile(r + name, contents);
    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, tmp.sub(r + name).c_str(), ts, 0);
  }
}

class FindUpdatesTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
    for (const char* d : {"state", "home", "r1", "r2"}) ::mkdir(tmp_.sub(d).c_str(), 0700);
    writeBoth(tmp_, "a", "in both");
    // Far from every file's time: no scan waits for a racy time to pass.
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    Os::setZintraDirForTests(tmp_.sub("state"));
    savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", tmp_.sub("home").c_str(), 1);
    Globals::setRootsForTests({root(1), root(2)});
    storeRootsName();
    Util::setWarnPrinter([this](const std::string& t) { warnings_.push_back(t); });
    clearTables();
    setCommitPointHookForTests([this](const std::string& p) {
      if (Util::startswith(p, "read ") && System::file_exists(p.substr(5))) reads_++;
    });
  }
  void TearDown() override {
    setCommitPointHookForTests(nullptr);
    setScanHooksForTests({});
    Fileinfo::setClockForTests(nullptr, nullptr);
    Util::setWarnPrinter(nullptr);
    clearTables();
    Globals::setRootsForTests({});
    Os::setZintraDirForTests(std::nullopt);
    ::setenv("HOME", savedHome_.c_str(), 1);
    Prefs::resetToDefaults();
  }
  Common::root root(int i) const {
    return {Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r" + std::to_string(i)))};
  }
  std::string file(int i, ArchiveFileKind k) const {
    return Os::fileInZintraDir(archiveName(root(i).second, k).first);
  }
  std::vector<std::pair<FoundUpdate, FoundUpdate>> findAll() {
    reads_ = 0;
    warnings_.clear();
    return findUpdatesOnPaths(false, {Path::empty()}, std::nullopt);
  }

  TestSupport::TempDir tmp_;
  std::string savedHome_;
  std::vector<std::string> warnings_;
  int reads_ = 0;
};

TEST_F(FindUpdatesTest, LoadFindCommitReload) {
  auto first = findAll();
  EXPECT_EQ(show(first), std::vector<std::string>{"Dir[ a:File ] | Dir[ a:File ]"});
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(Util::startswith(warnings_[0], "No archive files were found")) << warnings_[0];
  takeIn(first);
  commitUpdates();
  EXPECT_EQ(listing(tmp_.sub("state")), (std::set<std::string>{"ar", "fp"}));

  // The archives this process wrote are kept: no file is read, no lock taken.
  EXPECT_EQ(show(findAll()), std::vector<std::string>{"NoChange | NoChange"});
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(listing(tmp_.sub("state")), (std::set<std::string>{"ar", "fp"}));

  // A new process reads both, and finds what changed since.
  clearTables();
  tmp_.writeFile("r2/c", "new");
  EXPECT_EQ(show(findAll()), std::vector<std::string>{"NoChange | Dir[ c:File ]"});
  EXPECT_EQ(reads_, 2);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(FindUpdatesTest, EachPathPairsBothRootsAnswers) {
  tmp_.writeFile("r2/b", "in two");
  ::unlink(tmp_.sub("r2/a").c_str());
  Prefs::set(Globals::path(), {P("a"), P("b")});
  auto r = findUpdates(false, std::nullopt);
  EXPECT_EQ(show(r), (std::vector<std::string>{"File | NoChange", "NoChange | File"}));
  EXPECT_EQ(r[1].second.path.toString(), "b");
}

TEST_F(FindUpdatesTest, AStaleNewArchiveOnOneRootIsRemovedBeforeTheScan) {
  takeIn(findAll());
  commitUpdates();
  tmp_.writeFile("state/" + archiveName(root(1).second, ArchiveFileKind::NewArchive).first, "left by a crash");
  tmp_.writeFile("r1/d", "new");
  EXPECT_EQ(show(findAll()), std::vector<std::string>{"Dir[ d:File ] | NoChange"});
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(Util::startswith(warnings_[0], "Warning: zintra may have terminated abnormally last time.\n"))
      << warnings_[0];
  EXPECT_EQ(listing(tmp_.sub("state")), (std::set<std::string>{"ar", "fp"}));
  EXPECT_FALSE(archivesLocked());
}

TEST_F(FindUpdatesTest, DumpedArchivesBeforeTheScan) {
  Prefs::set(dumparchivesPref(), true);
  takeIn(findAll());
  commitUpdates();
  ::unlink(tmp_.sub("home/zintra.dump").c_str());
  findAll();
  EXPECT_TRUE(Util::startswith(tmp_.readFile("home/zintra.dump"), "Contents of archive for "));
}

TEST_F(FindUpdatesTest, AScanFailingOnOneRootEndsTheRun) {
  takeIn(findAll());
  commitUpdates();
  ::mkdir(tmp_.sub("r2/d").c_str(), 0700);
  setScanHooksForTests({nullptr,
                        [](const Path& p) {
                          if (p.toString() == "d") throw Util::Transient("cannot list d");
                        },
                        nullptr});
  EXPECT_EQ(TestSupport::transientText([] { findUpdatesOnPaths(false, {P("d/x")}, std::nullopt); }),
            "cannot list d");
}

TEST_F(FindUpdatesTest, AnArchiveLoadedFromAnotherModeFillsTheFingerprintCache) {
  Fileinfo::t info = Fileinfo::get(false, root(1).second, P("a"));
  // The fingerprint of other contents: only a cache hit answers it.
  const Os::fullfingerprint cached = Os::fingerprint(root(2).second, P("a"), info);
  const Os::fullfingerprint other{Fingerprint::string("other contents"), cached.second};
  ChildrenMap m = ChildrenMap().add(Name::fromString("a"), ArchiveFile(info.props, other, Fileinfo::stampOf(info),
                                                                       Osx::Stamp::NoRess{}));
  populateCacheFromArchive(root(1).second, ArchiveDir(Props::dummy(), m));
  Fpcache::init(true, false, file(1, ArchiveFileKind::FingerprintCache));
  EXPECT_EQ(Fpcache::fingerprint(true, root(1).second, P("a"), info, std::nullopt).fingerprint, other);
  Fpcache::finish();
}

// ---------------------------------------------------------------- one root on a server

// One replica on a server of the test server program, which keeps its
// archives in a state directory of its own and names its host "srv"; the
// other replica local.
class RemoteRoot : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
    for (const char* d : {"state", "srvstate", "home", "r1", "r2"}) ::mkdir(tmp_.sub(d).c_str(), 0700);
    tmp_.writeFile("r1/a", "local");
    tmp_.writeFile("r2/b", "remote");
    Os::setZintraDirForTests(tmp_.sub("state"));
    Util::setWarnPrinter([](const std::string&) {});
    clearTables();
  }
  // Connects the roots, the server's first.
  void connect(const std::string& remoteRoot) {
    Globals::setRawRoots({remoteRoot, tmp_.sub("r1")});
    Lwt_unix::run(Globals::installRoots(std::nullopt));
    storeRootsName();
    Lwt_unix::run(Globals::propagatePrefs());
  }
  void TearDown() override {
    closeConnections();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      System::waitpid(pid_);
    }
    Util::setWarnPrinter(nullptr);
    clearTables();
    Globals::setRootsForTests({});
    Os::setZintraDirForTests(std::nullopt);
    Prefs::resetToDefaults();
  }
  // Scans, commits, then scans again after a file appeared on the server.
  void scanCommitScan() {
    ASSERT_TRUE(std::holds_alternative<Common::RemoteHost>(Globals::roots().first.first));
    testing::internal::CaptureStderr();
    auto first = findUpdatesOnPaths(false, {Path::empty()}, std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Waiting for changes from server"), std::string::npos);
    // The user's order: the server's root first.
    EXPECT_EQ(show(first), std::vector<std::string>{"Dir[ b:File ] | Dir[ a:File ]"});
    commitUpdates();
    EXPECT_EQ(listing(tmp_.sub("srvstate")), (std::set<std::string>{"ar", "fp"}));
    tmp_.writeFile("r2/c", "new on the server");
    auto again = findUpdatesOnPaths(false, {Path::empty()}, std::nullopt);
    EXPECT_EQ(show(again), std::vector<std::string>{"Dir[ b:File c:File ] | Dir[ a:File ]"});
  }

  TestSupport::TempDir tmp_;
  int pid_ = -1;
};

class FindUpdatesSocket : public RemoteRoot {
 protected:
  void SetUp() override {
    RemoteRoot::SetUp();
    const int port = TestSupport::freeLoopbackPort();
    ::setenv("ZINTRA", tmp_.sub("srvstate").c_str(), 1);
    ::setenv("ZINTRALOCALHOSTNAME", "srv", 1);
    std::string err;
    pid_ = TestSupport::startSocketServer(port, &err);
    ::unsetenv("ZINTRA");
    ::unsetenv("ZINTRALOCALHOSTNAME");
    ASSERT_NE(err.find("server started"), std::string::npos) << err;
    connect("socket://127.0.0.1:" + std::to_string(port) + "//" + tmp_.sub("r2"));
  }
};

// A stand-in for ssh that skips the options and the host it is given and
// runs the server command here.
class FindUpdatesShellProcess : public RemoteRoot {
 protected:
  void SetUp() override {
    RemoteRoot::SetUp();
    Prefs::set(Remote::sshcmd, TestSupport::writeFakeSsh(tmp_, tmp_.sub("home"),
                                                         "ZINTRA=" + tmp_.sub("srvstate") + "; export ZINTRA\n"
                                                         "ZINTRALOCALHOSTNAME=srv; export ZINTRALOCALHOSTNAME\n"));
    Prefs::set(Remote::servercmd, testServer());
    connect("ssh://fakehost//" + tmp_.sub("r2"));
  }
};

TEST_F(FindUpdatesSocket, TheServerScansItsReplicaAndKeepsItsArchive) { scanCommitScan(); }

TEST_F(FindUpdatesShellProcess, TheServerScansItsReplicaAndKeepsItsArchive) { scanCommitScan(); }

}  // namespace
