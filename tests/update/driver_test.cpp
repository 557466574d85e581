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

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/xferhint.hpp"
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
  // The first root stands left of the bar and the second right, as in the pairs themselves; the
  // expected strings in the tests are read this way.
  for (const auto& [a, b] : r) out.push_back(show(a.update) + " | " + show(b.update));
  return out;
}

// The prefixes of a state directory's files.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Just the two-letter prefix is kept, so the archives of both roots count as one "ar". The set
    // tells which kinds of file exist, not how many, and a lock left behind would show as another
    // entry.
    if (n != "." && n != "..") out.insert(n.substr(0, 2));
  }
  ::closedir(d);
  return out;
}

// Stands for the start of a new process: the archives and load state in memory go, along with the
// watcher table, while the state directory is not touched.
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
  // The first root's findings are applied to its archive, and the result is stored for both roots.
  // The commit needs this, as it refuses new archives that differ between the roots.
  archive synced = applyUpdate(getArchive(g1), found[0].first.update);
  setArchiveLocal(g1, synced);
  setArchiveLocal(g2, synced);
}

// Writes rel under t, making its directories first.
void writeDeep(const TestSupport::TempDir& t, const std::string& rel, const std::string& contents) {
  // Makes each leading directory in turn: for "made/b/c" first "made", then "made/b". A mkdir that
  // fails because the directory exists is ignored, so files can be added to one directory
  // repeatedly.
  for (std::size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1))
    ::mkdir(t.sub(rel.substr(0, i)).c_str(), 0700);
  t.writeFile(rel, contents);
}

// The same file in both replicas, with the same time.
void writeBoth(const TestSupport::TempDir& tmp, const std::string& name, const std::string& contents) {
  for (const char* r : {"r1/", "r2/"}) {
    writeDeep(tmp, r + name, contents);
    // takeIn() gives both roots the properties found on the first. With a different time on the
    // second replica, the next scan there would report a change that no test made.
    struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, tmp.sub(r + name).c_str(), ts, 0);
  }
}

// Two local replicas that start with the same file "a", and a state directory and home beside
// them. Tests call findAll() to load and scan, takeIn() to make the findings the archives of both
// roots, and commitUpdates() to write them. clearTables() in between makes the next scan start
// from the files.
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
    // The same count as in the commit tests: the path follows the five characters of "read ", and
    // attempts on files that do not exist are left out.
    setCommitPointHookForTests([this](const std::string& p) {
      if (Util::startswith(p, "read ") && System::file_exists(p.substr(5))) reads_++;
    });
  }
  void TearDown() override {
    setCommitPointHookForTests(nullptr);
    // The scan hooks and the clock are global, so they are put back here; otherwise the next test
    // would meet this one's errors or its fixed time.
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
    // Both records start afresh, so after a call they describe that scan alone, without what
    // earlier ones read or warned about.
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
  // Without archives, everything present counts as new, so the file that both replicas hold is
  // reported on both sides.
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
  // The change is made on the second replica alone, so it must show right of the bar, while the
  // left side stays NoChange.
  tmp_.writeFile("r2/c", "new");
  EXPECT_EQ(show(findAll()), std::vector<std::string>{"NoChange | Dir[ c:File ]"});
  // One read for each root. The scan before it had 0, because the tables still held what this
  // process had written.
  EXPECT_EQ(reads_, 2);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(FindUpdatesTest, EachPathPairsBothRootsAnswers) {
  tmp_.writeFile("r2/b", "in two");
  ::unlink(tmp_.sub("r2/a").c_str());
  Prefs::set(Globals::path(), {P("a"), P("b")});
  auto r = findUpdates(false, std::nullopt);
  // One pair for each path, in the order of the preference. "a" now exists on the first root alone
  // and "b" on the second alone; where a file is neither in the replica nor in the archive, the
  // answer is NoChange.
  EXPECT_EQ(show(r), (std::vector<std::string>{"File | NoChange", "NoChange | File"}));
  EXPECT_EQ(r[1].second.path.toString(), "b");
}

TEST_F(FindUpdatesTest, AStaleNewArchiveOnOneRootIsRemovedBeforeTheScan) {
  takeIn(findAll());
  commitUpdates();
  // The tables are not cleared, so the archives kept in memory must not hide this file. Its
  // contents are no archive, yet the run goes on: a new archive on one root only is dropped, and
  // the scan starts from the main archives.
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
  // The dump written by the first scan was deleted just above, so the file read below can only
  // come from this one.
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
  // The directory that cannot be listed lies on the way to the path asked for, so there is no item
  // to attach the error to and the whole call fails. In EachReplicasErrorsReachItsOwnItems the
  // failing files lie inside the scanned tree and become ScanError items.
  EXPECT_EQ(TestSupport::transientText([] { findUpdatesOnPaths(false, {P("d/x")}, std::nullopt); }),
            "cannot list d");
}

TEST_F(FindUpdatesTest, AnArchiveLoadedFromAnotherModeFillsTheFingerprintCache) {
  Fileinfo::t info = Fileinfo::get(false, root(1).second, P("a"));
  // The fingerprint of other contents: only a cache hit answers it.
  const Os::fullfingerprint cached = Os::fingerprint(root(2).second, P("a"), info);
  const Os::fullfingerprint other{Fingerprint::string("other contents"), cached.second};
  // The entry carries the properties and stamp of the real file, taken from info. The lookup below
  // passes the same info, so the file counts as unchanged and the stored fingerprint may be
  // answered.
  ChildrenMap m = ChildrenMap().add(Name::fromString("a"), ArchiveFile(info.props, other, Fileinfo::stampOf(info),
                                                                       Osx::Stamp::NoRess{}));
  populateCacheFromArchive(root(1).second, ArchiveDir(Props::dummy(), m));
  // The cache file is opened after populateCacheFromArchive has filled it, so the answer below
  // comes from what was written to disk for the first root.
  Fpcache::init(true, false, file(1, ArchiveFileKind::FingerprintCache));
  EXPECT_EQ(Fpcache::fingerprint(true, root(1).second, P("a"), info, std::nullopt).fingerprint, other);
  Fpcache::finish();
}

// ---------------------------------------------------------------- both replicas at once

// The bytes of an archive, for comparing two.
std::string encoded(const archive& a) {
  Codec::Writer w;
  encodeArchive(w, a);
  return w.str();
}

// The fingerprint found for the file at path in u.
Os::fullfingerprint foundFingerprint(const updateInfo& u, const std::string& path) {
  const updateInfo* at = &u;
  for (const std::string& name : Path::toStringList(P(path))) {
    // Walks one directory level for each name of the path. A level that is not an updated
    // directory makes std::get throw, and a missing child throws below, so a wrong path ends the
    // test with an error and not with some other file's fingerprint.
    const auto& dir = std::get<Common::DirContent>(std::get<Common::Updated>(*at).content);
    const updateInfo* next = nullptr;
    for (const auto& [n, child] : dir.children)
      if (n.toString() == name) next = &child;
    if (!next) throw std::runtime_error("nothing found at " + path);
    at = next;
  }
  const auto& file = std::get<Common::FileContent>(std::get<Common::Updated>(*at).content);
  return std::get<Common::DataChanged>(file.dataChange).fingerprint;
}

// Both local replicas scanned at once, each on a thread of its own, against
// the same archives scanned one after the other.
class AtOnceTest : public FindUpdatesTest {
 protected:
  void TearDown() override {
    // The setting and the hash hook are global and would reach later tests, so they are put back
    // before the base class takes down the rest.
    setOwnThreadScansForTests(true);
    Fpcache::setHashTakenHookForTests(nullptr);
    FindUpdatesTest::TearDown();
  }
  // Everything a scan leaves: the answers, both archives, the warnings.
  struct Outcome {
    std::vector<std::string> shown;
    std::string found, arch1, arch2;
    std::vector<std::string> warnings;
    // Where the copy hints point for contents both replicas hold.
    std::vector<std::string> hints;
  };
  // A scan from the archives on disk.
  Outcome scan(bool atOnce) {
    clearTables();
    setOwnThreadScansForTests(atOnce);
    auto f = findAll();
    auto [r1, r2] = Globals::roots();
    std::vector<std::string> hints;
    for (const char* contents : {"in both", "x", "file 1", "file 299"}) {
      // Both replicas hold files with these contents, so both scans have a hint to give for the
      // same fingerprint. Which one is kept must not depend on which thread gets there first.
      auto h = Xferhint::lookup({Fingerprint::string(contents), Fingerprint::dummy()});
      hints.push_back(h ? std::get<0>(*h).toString() + " " + std::get<1>(*h).toString() : "none");
    }
    return {show(f), Codec::encodeString(f), encoded(getArchive(thisRootsGlobalName(r1.second))),
            encoded(getArchive(thisRootsGlobalName(r2.second))), warnings_, hints};
  }
  // Both replicas synchronized and committed: the archives the scans start from.
  void baseline() {
    writeBoth(tmp_, "d/x", "x");
    writeBoth(tmp_, "d/y", "y");
    writeBoth(tmp_, "e/z", "z");
    for (int i = 0; i < 300; ++i) writeBoth(tmp_, "wide/f" + std::to_string(i), "file " + std::to_string(i));
    // The replicas are equal here, down to the times set by writeBoth, so one root's findings
    // serve both and a scan right after the commit has nothing to report.
    takeIn(findAll());
    commitUpdates();
  }
};

TEST_F(AtOnceTest, GivesWhatOneScanAfterTheOtherGives) {
  struct Case {
    const char* name;
    std::function<void(TestSupport::TempDir&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](TestSupport::TempDir&) {}},
      {"files new, changed and deleted on both sides",
       [](TestSupport::TempDir& t) {
         writeDeep(t, "r1/n1", "new on one");
         writeDeep(t, "r2/n2", "new on two");
         writeDeep(t, "r1/d/x", "changed on one");
         ::unlink(t.sub("r2/d/y").c_str());
         ::chmod(t.sub("r2/e/z").c_str(), 0600);
         writeDeep(t, "r2/wide/f7", "changed in the wide directory");
       }},
      {"directories made and removed, a link",
       [](TestSupport::TempDir& t) {
         writeDeep(t, "r2/made/a", "a");
         writeDeep(t, "r2/made/b/c", "c");
         ::unlink(t.sub("r1/e/z").c_str());
         ::rmdir(t.sub("r1/e").c_str());
         ::symlink("d/x", t.sub("r1/link").c_str());
       }},
      {"every file of the wide directory new on one side",
       [](TestSupport::TempDir& t) {
         // The contents run from empty to 299 letters, so all 300 files have different
         // fingerprints, and one replica gets a great deal of hashing while the other has none of
         // it.
         for (int i = 0; i < 300; ++i) writeDeep(t, "r1/wide2/g" + std::to_string(i), std::string(i, 'g'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearTables();
    // Each case starts from empty replicas and an empty state directory, so neither the changes
    // nor the archives of the case before can reach it.
    for (const char* d : {"r1", "r2", "state"}) TestSupport::removeTree(tmp_.sub(d));
    for (const char* d : {"state", "r1", "r2"}) ::mkdir(tmp_.sub(d).c_str(), 0700);
    writeBoth(tmp_, "a", "in both");
    // The baseline is always made by one scan after the other, so the scans compared below do not
    // start from archives that the threaded way has produced.
    setOwnThreadScansForTests(false);
    baseline();
    c.change(tmp_);
    // Neither scan takes in or commits what it found, and scan() empties the tables first, so the
    // second starts from the same archives and files as the first.
    const Outcome serial = scan(false);
    const Outcome atOnce = scan(true);
    EXPECT_EQ(atOnce.shown, serial.shown);
    EXPECT_EQ(atOnce.found, serial.found);
    EXPECT_EQ(atOnce.arch1, serial.arch1);
    EXPECT_EQ(atOnce.arch2, serial.arch2);
    EXPECT_EQ(atOnce.warnings, serial.warnings);
    EXPECT_EQ(atOnce.hints, serial.hints);
  }
}

TEST_F(AtOnceTest, EachReplicasErrorsReachItsOwnItems) {
  baseline();
  writeDeep(tmp_, "r1/bad1", "1");
  writeDeep(tmp_, "r2/bad2", "2");
  ::mkdir(tmp_.sub("r2/made").c_str(), 0700);
  // Called from both scans' threads at once: it keeps nothing.
  setScanHooksForTests({[](const Path& p) {
                          if (p.toString() == "bad1" || p.toString() == "bad2")
                            throw Util::Transient("cannot examine " + p.toString());
                        },
                        [](const Path& p) {
                          if (p.toString() == "made") throw Util::Transient("cannot list made");
                        },
                        nullptr});
  const Outcome atOnce = scan(true);
  // Each error stays with the item it struck, on its own side of the bar, and does not stop the
  // rest: the second root reports both the file and the directory that failed.
  EXPECT_EQ(atOnce.shown, std::vector<std::string>{"Dir[ bad1:ScanError: cannot examine bad1 ] | "
                                                   "Dir[ bad2:ScanError: cannot examine bad2 "
                                                   "made:ScanError: cannot list made ]"});
  // The hooks are still in place, so the scan without threads meets the same errors and can be
  // compared byte for byte.
  const Outcome serial = scan(false);
  EXPECT_EQ(atOnce.found, serial.found);
  EXPECT_EQ(atOnce.arch1, serial.arch1);
  EXPECT_EQ(atOnce.arch2, serial.arch2);
}

TEST_F(AtOnceTest, AFileChangedAfterItsHashWasTakenIsReadAgain) {
  baseline();
  writeDeep(tmp_, "r1/n", "first contents");
  writeDeep(tmp_, "r2/wide/f3", "changed");
  // Atomic because the two replicas are scanned on different threads and both can call the hook at
  // the same time.
  std::atomic<int> taken{0};
  // On the scan's own thread, once the pool's hash is in and before the
  // file is checked again.
  Fpcache::setHashTakenHookForTests([this, &taken](const Path& p) {
    // The new contents differ in length from the old, 23 characters against 14 here and 13 against
    // 7 below, so the change shows in the size even if the file times should come out equal.
    if (p.toString() == "n") writeDeep(tmp_, "r1/n", "second, longer contents");
    if (p.toString() == "wide/f3") writeDeep(tmp_, "r2/wide/f3", "changed again");
    taken++;
  });
  clearTables();
  setOwnThreadScansForTests(true);
  auto found = findAll();
  // The hook ran once for each of the two changed files. Unchanged files were not hashed this way,
  // and reading a file again does not call the hook a second time.
  EXPECT_EQ(taken.load(), 2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(foundFingerprint(found[0].first.update, "n").first, Fingerprint::string("second, longer contents"));
  EXPECT_EQ(foundFingerprint(found[0].second.update, "wide/f3").first, Fingerprint::string("changed again"));
}

// Every file of a directory with the digest of its contents.
std::map<std::string, std::string> contentsOf(const TestSupport::TempDir& t, const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(t.sub(dir).c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Keyed by the full file name, so comparing two of these maps shows files that were added or
    // removed as well as files whose bytes changed.
    if (n != "." && n != "..") out[n] = Fingerprint::toString(Fingerprint::string(t.readFile(dir + "/" + n)));
  }
  ::closedir(d);
  return out;
}

TEST_F(AtOnceTest, AnArchiveThatFailsToDecodeBesideTheOtherFailsAsOneAfterTheOtherAndKeepsEverything) {
  baseline();
  writeDeep(tmp_, "r1/n1", "new");
  // A bad tag where the second root's archive begins, after its three
  // header lines.
  const std::string damagedFile = "state/" + archiveName(root(2).second, ArchiveFileKind::MainArchive).first;
  std::string bytes = tmp_.readFile(damagedFile);
  std::size_t body = 0;
  // Each round moves body to just after the next newline. After three rounds it is the index of
  // the first byte behind the header lines, where the encoded archive starts.
  for (int i = 0; i < 3; ++i) body = bytes.find('\n', body) + 1;
  bytes[body] = '\x7f';
  tmp_.writeFile(damagedFile, bytes);
  // Taken after the damage is written, so the comparison in the loop asks whether the failed load
  // changed anything further, a forgotten lock file included.
  const auto before = contentsOf(tmp_, "state");
  std::vector<std::string> texts;
  for (bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "at once" : "one after the other");
    clearTables();
    setOwnThreadScansForTests(atOnce);
    texts.push_back(TestSupport::fatalText([this] { findAll(); }));
    EXPECT_EQ(contentsOf(tmp_, "state"), before);
    auto [r1, r2] = Globals::roots();
    // The archive that could not be decoded must not be in the table in any form, or a later scan
    // could take it for a loaded one.
    EXPECT_EQ(archives().count(thisRootsGlobalName(r2.second)), 0u);
    EXPECT_FALSE(archivesLocked());
  }
  // texts[0] comes from loading one after the other and texts[1] from loading at once; the user
  // must see the same message either way.
  EXPECT_EQ(texts[1], texts[0]);
  EXPECT_TRUE(Util::startswith(texts[1], "Archive file seems damaged (bad archive tag")) << texts[1];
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
    // The server gets a state directory of its own, srvstate, so its archives can be told apart
    // from the local ones although both run on this machine.
    for (const char* d : {"state", "srvstate", "home", "r1", "r2"}) ::mkdir(tmp_.sub(d).c_str(), 0700);
    tmp_.writeFile("r1/a", "local");
    tmp_.writeFile("r2/b", "remote");
    Os::setZintraDirForTests(tmp_.sub("state"));
    Util::setWarnPrinter([](const std::string&) {});
    clearTables();
  }
  // Connects the roots, the server's first.
  void connect(const std::string& remoteRoot) {
    // Connecting comes first, then the names worked out from the installed roots, and last the
    // preferences, which need a connection to travel over.
    Globals::setRawRoots({remoteRoot, tmp_.sub("r1")});
    Lwt_unix::run(Globals::installRoots(std::nullopt));
    storeRootsName();
    Lwt_unix::run(Globals::propagatePrefs());
  }
  void TearDown() override {
    closeConnections();
    // The guard matters: pid_ is -1 when no server was started here, and kill with -1 signals all
    // processes the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // The killed child is waited for, so it does not remain as a zombie and has ended before the
      // fixture's temporary directory is removed.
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
    // Nothing was taken into the archives before this commit, so "a" and "b" still count as new
    // afterwards. That is why the second scan reports them again, with "c" added on the server's
    // side.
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
    // The child inherits the environment as it is at this moment, which is how the server gets its
    // state directory and host name. Both variables are removed right after, so they do not apply
    // to this process or to later children.
    pid_ = TestSupport::startSocketServer(port, &err);
    ::unsetenv("ZINTRA");
    ::unsetenv("ZINTRALOCALHOSTNAME");
    // Connecting makes sense only once the server is up. If it did not report its start, SetUp
    // ends here and shows what it printed instead.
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
    // The script sets the server's state directory and host name itself, so this process's
    // environment stays as it is. pid_ also stays -1: the server is started through the
    // connection, and TearDown has no process to kill.
    Prefs::set(Remote::sshcmd, TestSupport::writeFakeSsh(tmp_, tmp_.sub("home"),
                                                         "ZINTRA=" + tmp_.sub("srvstate") + "; export ZINTRA\n"
                                                         "ZINTRALOCALHOSTNAME=srv; export ZINTRALOCALHOSTNAME\n"));
    Prefs::set(Remote::servercmd, testServer());
    connect("ssh://fakehost//" + tmp_.sub("r2"));
  }
};

// The same steps are run over a socket here and over a shell command below; the fixtures differ
// only in how the server is started and reached.
TEST_F(FindUpdatesSocket, TheServerScansItsReplicaAndKeepsItsArchive) { scanCommitScan(); }

TEST_F(FindUpdatesShellProcess, TheServerScansItsReplicaAndKeepsItsArchive) { scanCommitScan(); }

}  // namespace
