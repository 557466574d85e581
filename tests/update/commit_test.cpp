// Loading, locking, crash recovery and the two-phase commit over two local
// roots, each with its own archive files in the one state directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "update/lock.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace {

using namespace Update;
using TestSupport::fatalText;

Name nm(const std::string& s) { return Name::fromString(s); }

// The contents string goes into the data fingerprint and nothing else: properties, stamp and
// resource fork are fixed. Two archives built from the same string are therefore equal, and
// sample("old") differs from sample("new") by that fingerprint alone.
archive fileArchive(const std::string& contents) {
  return ArchiveFile(Props::dummy(), {Fingerprint::string(contents), Fingerprint::dummy()}, Fileinfo::ByCtime{0.0},
                     Osx::ressStamp{});
}

// A replica's archive: one directory holding a file of the given contents.
archive sample(const std::string& contents) {
  // The names must already be in order, "d" before "f", because ofSortedVector is handed the
  // vector as sorted. ACorruptedArchiveIsNeverWritten builds a wrongly ordered one on purpose, and
  // it is the commit that refuses it.
  std::vector<std::pair<Name, archive>> kids{{nm("d"), ArchiveDir(Props::dummy(), ChildrenMap())},
                                             {nm("f"), fileArchive(contents)}};
  return ArchiveDir(Props::dummy(), ChildrenMap::ofSortedVector(std::move(kids)));
}

// The driver's part: the optimized load, and when the roots disagree the
// recovery and full load under the locks.
Lwt::Promise<Lwt::Unit> driverLoad() {
  Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> quick = loadArchives(true);
  std::pair<bool, std::vector<ArchiveId>> r = co_await quick;
  // A true first member ends the load here, before a lock is asked for. FirstRunCommitAndReloads
  // depends on this when it installs a link hook that throws.
  if (r.first) co_return;
  // The locks are taken before the recovery, which removes and replaces archive files. This stands
  // outside the try block: when locking fails there is no full set of locks to give back, and
  // lockArchives has already released those it took.
  Lwt::Promise<Lwt::Unit> locking = lockArchives();
  co_await locking;
  // A co_await is not allowed inside a catch handler, so the failure is stored here, the unlocking
  // is awaited on the common path below, and the failure is thrown again afterwards.
  std::exception_ptr err;
  try {
    Lwt::Promise<Lwt::Unit> recovering = doArchiveCrashRecovery();
    co_await recovering;
    // The pair this load answers is not looked at. Roots that still disagree show themselves to
    // the tests as an exception, which takes the same way out through the unlocking.
    Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> full = loadArchives(false);
    co_await full;
  } catch (...) {
    err = std::current_exception();
  }
  Lwt::Promise<Lwt::Unit> unlocking = unlockArchives();
  co_await unlocking;
  // Thrown again after the unlocking, so a test that catches the error can already expect
  // archivesLocked() to be false and the lock files to be gone.
  if (err) std::rethrow_exception(err);
}

// Two local roots, r1 and r2, with a state directory and a home of their own, all under one
// temporary directory. A test drives load and commit in this one process and calls newProcess() to
// forget what is in memory, so that the next run() has to work from the files. Warnings are
// collected in warnings_, and reads of existing archive files are counted in reads_.
class ArchiveRun : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // The fixed host name makes the texts predictable: lockText and the missing-archive message
    // both expect "on host h".
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
    ::mkdir(tmp_.sub("state").c_str(), 0700);
    ::mkdir(tmp_.sub("home").c_str(), 0700);
    // Archives, locks and scratch files land in the temporary directory, which is also the one
    // that state() lists and file() points into.
    Os::setZintraDirForTests(tmp_.sub("state"));
    // getenv answers null for an unset variable, and a std::string must not be built from null,
    // hence the test first.
    savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", tmp_.sub("home").c_str(), 1);
    for (const char* r : {"r1", "r2"}) {
      ::mkdir(tmp_.sub(r).c_str(), 0700);
      // A file of the user's in each root. TearDown compares it after each test, so a commit or
      // recovery that strays out of the state directory and into a replica is noticed.
      tmp_.writeFile(std::string(r) + "/user-file", std::string("data of ") + r);
    }
    Globals::setRootsForTests({root(1), root(2)});
    storeRootsName();
    // The printer and the hook below hold this fixture's address, so TearDown has to take both out
    // before the object goes away.
    Util::setWarnPrinter([this](const std::string& t) { warnings_.push_back(t); });
    newProcess();
    // The hook is told the name of each point reached. A read is named "read " and the path, so
    // substr(5) is the path itself. Looking for an archive that does not exist is not counted,
    // which is why a first run leaves reads_ at 0.
    setCommitPointHookForTests([this](const std::string& p) {
      if (Util::startswith(p, "read ") && System::file_exists(p.substr(5))) reads_++;
    });
  }
  void TearDown() override {
    // Hooks set by the tests may hold references to locals of a test body that has already ended.
    // They go first, before anything below could reach a commit point.
    setCommitPointHookForTests(nullptr);
    setArchiveLinkForTests(nullptr);
    detail::setArchiveWriteHookForTests(nullptr);
    Lock::setLinkForTests(nullptr);
    Util::setWarnPrinter(nullptr);
    newProcess();
    Globals::setRootsForTests({});
    Os::setZintraDirForTests(std::nullopt);
    ::setenv("HOME", savedHome_.c_str(), 1);
    Prefs::resetToDefaults();
    // The user's files are never touched.
    EXPECT_EQ(tmp_.readFile("r1/user-file"), "data of r1");
    EXPECT_EQ(tmp_.readFile("r2/user-file"), "data of r2");
  }

  Common::root root(int i) const {
    return {Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r" + std::to_string(i)))};
  }
  std::string g(int i) const { return thisRootsGlobalName(root(i).second); }
  std::string file(int i, ArchiveFileKind k) const {
    return Os::fileInZintraDir(archiveName(root(i).second, k).first);
  }
  // What a new process starts with.
  void newProcess() {
    // Memory alone is emptied; the files in the state directory stay. Without this call a later
    // run() may answer from the archives it kept, and would prove nothing about what is on disk.
    archives().clear();
    archiveProperties().clear();
    archiveFileInfos().clear();
    resetLoadStateForTests();
  }
  void run() { Lwt_unix::run(driverLoad()); }
  std::string runFatal() {
    return fatalText([this] { run(); });
  }
  void setArchives(const archive& a1, const archive& a2) {
    // This changes the archives in memory and writes no file. The disk follows when
    // commitUpdates() is called.
    setArchiveLocal(g(1), a1);
    setArchiveLocal(g(2), a2);
  }
  // The state directory's files, each named by its prefix and root number.
  std::set<std::string> state() const {
    // A file in the state directory is named by a two-letter prefix and the hash of its root.
    // Mapping the hash to the root's number turns "ar" plus the hash of r1 into "ar1", so expected
    // sets can be written by hand.
    std::map<std::string, std::string> hashes{{archiveHash(root(1).second), "1"},
                                              {archiveHash(root(2).second), "2"}};
    std::set<std::string> out;
    DIR* d = ::opendir(tmp_.sub("state").c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // A name of one or two characters has no hash part and is looked up as the empty string. A
      // name that matches neither root is kept whole, so an unexpected leftover makes the
      // comparison fail instead of vanishing.
      auto it = hashes.find(n.size() > 2 ? n.substr(2) : "");
      out.insert(it == hashes.end() ? n : n.substr(0, 2) + it->second);
    }
    ::closedir(d);
    return out;
  }
  // The main archives as a fresh process reads them: both present with the
  // same checksum and magic, each archive the expected one.
  void expectConsistent(const archive& expected) {
    auto l1 = loadArchiveLocal(file(1, ArchiveFileKind::MainArchive), g(1));
    auto l2 = loadArchiveLocal(file(2, ArchiveFileKind::MainArchive), g(2));
    // Both results are dereferenced below, so both must be there. The assertion leaves this helper
    // only, and the test that called it goes on.
    ASSERT_TRUE(l1 && l2);
    // The two files must agree on checksum and magic to count as a pair. A mismatch is what ends
    // the run with "On-disk archives are not identical" in FirstRunCommitAndReloads.
    EXPECT_EQ(l1->checksum, l2->checksum);
    EXPECT_EQ(l1->magic, l2->magic);
    EXPECT_TRUE(archiveEqual(l1->arch, expected));
    EXPECT_TRUE(archiveEqual(l2->arch, expected));
  }
  std::string lockText(const std::vector<int>& held) const {
    std::string t = "Warning: the archives are locked.  \n"
                    "If no other instance of zintra is running, the locks should be removed.\n";
    // One line for each root whose lock is in the way, in the order given. The text must match to
    // the letter, including the two spaces after "locked.", since the tests compare it whole.
    for (int i : held) t += "The file " + file(i, ArchiveFileKind::LockFile) + " on host h should be deleted\n";
    return t + "Please delete lock files as appropriate and try again.";
  }
  // A committed pair of archives holding `a`, as a fresh process finds it.
  void committed(const archive& a) {
    // The load comes first because it fills the archives in memory; setArchives then replaces what
    // it loaded. The other way round, the load of a fresh process would put the contents of the
    // disk over `a`.
    run();
    setArchives(a, a);
    commitUpdates();
    newProcess();
    // Drops what the preparation itself said, such as the first run's warning that no archive
    // files were found, so that a test sees its own warnings.
    warnings_.clear();
  }

  static std::string someHosts() {
    return "Warning: zintra may have terminated abnormally last time.\n"
           "A new archive exists on some hosts only; it will be ignored.\n";
  }
  static std::string allHosts() {
    return "Warning: zintra may have terminated abnormally last time.\n"
           "A new archive exists on all hosts: I'll use them.\n";
  }

  TestSupport::TempDir tmp_;
  std::string savedHome_;
  std::vector<std::string> warnings_;
  // Counted up by the hook from SetUp and never reset by newProcess(), so a test that needs the
  // reads of one run sets it to 0 first.
  int reads_ = 0;
};

TEST_F(ArchiveRun, FirstRunCommitAndReloads) {
  run();
  EXPECT_FALSE(archivesExisted());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(Util::startswith(warnings_[0], "No archive files were found for these roots, whose canonical names "
                                             "are:\n\t" +
                                                 Common::root2string(root(1)) + "\n\t" +
                                                 Common::root2string(root(2)) + "\nThis can happen either\n"))
      << warnings_[0];
  EXPECT_TRUE(archiveEqual(getArchive(g(1)), NoArchive{}));
  // With nothing to load and nothing committed, the run leaves no file at all, neither a lock nor
  // an empty archive.
  EXPECT_EQ(state(), std::set<std::string>{});
  EXPECT_FALSE(archivesLocked());

  setArchives(sample("one"), sample("one"));
  commitUpdates();
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2"}));
  expectConsistent(sample("one"));
  struct stat sb;
  ASSERT_EQ(::stat(file(1, ArchiveFileKind::MainArchive).c_str(), &sb), 0);
  // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the file
  // type, so the archive must be readable and writable by its owner and nothing more.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  auto l = loadArchiveLocal(file(1, ArchiveFileKind::MainArchive), g(1));
  const std::string mode = Case::ops().modeDesc();
  // The magic is the case mode's description, a zero byte, and then a stamp. The stamp is a run of
  // digits, a dot and the process id, such as "123.456" when process 456 commits.
  EXPECT_EQ(l->magic.substr(0, mode.size() + 1), mode + std::string(1, '\0'));
  const std::string stamp = l->magic.substr(mode.size() + 1);
  const std::string pid = "." + std::to_string(::getpid());
  // The stamp must be longer than ".pid" for there to be digits in front of it. This also keeps
  // the unsigned subtraction in the next lines from wrapping round.
  ASSERT_GT(stamp.size(), pid.size());
  EXPECT_EQ(stamp.substr(stamp.size() - pid.size()), pid);
  EXPECT_EQ(stamp.substr(0, stamp.size() - pid.size()).find_first_not_of("0123456789"), std::string::npos) << stamp;
  EXPECT_FALSE(archivesLocked());

  // The same process: the files it wrote are its archives, nothing is read.
  reads_ = 0;
  warnings_.clear();
  run();
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(archiveEqual(getArchive(g(2)), sample("one")));
  EXPECT_TRUE(warnings_.empty());

  // A new process reads each file once, and takes no lock.
  newProcess();
  Lock::setLinkForTests([](const char*, const char*) -> int { throw std::logic_error("a lock was taken"); });
  run();
  // One read for each root: the optimized load is enough when the two files agree, and no full
  // load follows it.
  EXPECT_EQ(reads_, 2);
  EXPECT_TRUE(archivesExisted());
  EXPECT_TRUE(archiveEqual(getArchive(g(1)), sample("one")));
  EXPECT_EQ(Proplist::find(caseModeKey(), getArchiveProps(g(1))), mode);
  Lock::setLinkForTests(nullptr);

  // And again: loaded once, kept while the file is unchanged.
  reads_ = 0;
  run();
  EXPECT_EQ(reads_, 0);
  // A file changed by another run is read again.
  setArchives(sample("two"), sample("two"));
  // Only the first root's file is rewritten, with checksum 5 and magic "other", so it no longer
  // matches the second root's. The load has to notice the changed file and then refuse the pair,
  // although the process holds archives in memory.
  storeArchiveLocal(file(1, ArchiveFileKind::MainArchive), g(1), sample("one"), 5, "other", Proplist::empty());
  const std::string text = runFatal();
  EXPECT_TRUE(Util::startswith(text, "Internal error: On-disk archives are not identical.\n\n"
                                     "This can happen when both machines have the same hostname.\n"))
      << text;
  EXPECT_NE(text.find("\n     The archive files on this machine are in the directory\n       " + tmp_.sub("state") +
                      "\n     and have names of the form\n       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Util::endswith(text, "  c) Run zintra again to synchronize from scratch.\n")) << text;
  // A refused pair is left for the user to deal with: the locks are given back and both archive
  // files are still there.
  EXPECT_FALSE(archivesLocked());
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2"}));
}

TEST_F(ArchiveRun, NewArchivesLeftBehind) {
  // This local type hides the namespace of the same name, so the case mode below has to be reached
  // as ::Case::ops().
  struct Case {
    std::vector<int> withNew;
    std::string warning;
    const char* result;  // the archive the roots end with
  } cases[] = {
      {{1}, someHosts(), "old"},
      {{2}, someHosts(), "old"},
      {{1, 2}, allHosts(), "new"},
  };
  committed(sample("old"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning + c.result);
    // What an interrupted commit of "new" leaves: the same magic everywhere.
    const int sum = checkArchive({}, sample("new"), 0);
    // The length 4 in std::string("\0new", 4) is needed: built from the bare literal, the string
    // would end at the zero byte and be empty. The result has the shape of a real magic: mode,
    // zero byte, stamp.
    for (int i : c.withNew)
      storeArchiveLocal(file(i, ArchiveFileKind::NewArchive), g(i), sample("new"), sum, ::Case::ops().modeDesc() + std::string("\0new", 4), Proplist::empty());
    run();
    EXPECT_EQ(warnings_, std::vector<std::string>{c.warning});
    // No new archive survives either way. With one on a single root it is dropped and "old" stays;
    // with one on both they become the main archives.
    EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2"}));
    expectConsistent(sample(c.result));
    EXPECT_TRUE(archiveEqual(getArchive(g(1)), sample(c.result)));
    EXPECT_TRUE(archiveEqual(getArchive(g(2)), sample(c.result)));
    EXPECT_TRUE(archivesExisted());
    // Put the old pair back.
    setArchives(sample("old"), sample("old"));
    // Each case must start from the old pair, also after the one that ended with "new", and with
    // empty tables, so that the next run() reads the planted files.
    commitUpdates();
    newProcess();
    warnings_.clear();
  }
}

TEST_F(ArchiveRun, AForeignLockStopsTheRunAndLeavesNothingOfOurs) {
  committed(sample("a"));
  // An empty lock file names no owner. Nothing can then be said about who holds it or whether that
  // process still runs, so the text is the plain one.
  tmp_.writeFile("state/" + archiveName(root(2).second, ArchiveFileKind::LockFile).first, "");
  EXPECT_EQ(runFatal(), lockText({2}));
  // lk2 was there before the run and stays. lk1 is absent, since a run that cannot have both locks
  // keeps neither.
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2", "lk2"}));
  EXPECT_FALSE(archivesLocked());

  // The commit stops the same way, changing no file.
  const std::string before = tmp_.readFile("state/" + archiveName(root(1).second, ArchiveFileKind::MainArchive).first);
  setArchives(sample("b"), sample("b"));
  EXPECT_EQ(fatalText([] { commitUpdates(); }), lockText({2}));
  // Neither a scratch file nor a new archive has appeared, so the refusal came before the commit
  // wrote anything to the state directory.
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2", "lk2"}));
  EXPECT_EQ(tmp_.readFile("state/" + archiveName(root(1).second, ArchiveFileKind::MainArchive).first), before);

  // With ignorelocks the run goes on, and the stale lock goes with ours.
  Prefs::set(ignorelocksPref(), true);
  // The failed commit left sample("b") in memory. Forgetting it makes the run read the files,
  // which is what shows that "a" is still the archive.
  newProcess();
  run();
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2"}));
  EXPECT_TRUE(archiveEqual(getArchive(g(2)), sample("a")));
}

// A lock that names its owner stops the run unless that owner is a
// process of this host that has gone; the text says who holds it.
TEST_F(ArchiveRun, ALiveOrForeignLockStopsTheRunNamingItsOwner) {
  committed(sample("a"));
  const std::string lk2 = file(2, ArchiveFileKind::LockFile);
  // In the first case this very process holds the lock, so the owner the message must name is
  // known from here, and it is certainly still running.
  const Lock::Owner me = Lock::self();
  struct Case {
    std::function<void()> make;
    std::string owner;
  } cases[] = {
      {[&] { ASSERT_TRUE(Lock::acquire(lk2)); },
       " (it is held by process " + std::to_string(me.pid) + " on host " + me.host + ", which is still running)"},
      {[&] { tmp_.writeFile("state/" + archiveName(root(2).second, ArchiveFileKind::LockFile).first,
                            Lock::ownerText({"elsewhere", 4242, "1"})); },
       " (it is held by process 4242 on host elsewhere)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    c.make();
    std::string expected = lockText({2});
    const std::string line = "on host h should be deleted";
    // The owner's words go right after "should be deleted" on the line of the second root.
    // lockText({2}) has just one such line, so the first match is the right one.
    expected.insert(expected.find(line) + line.size(), c.owner);
    EXPECT_EQ(runFatal(), expected);
    EXPECT_TRUE(warnings_.empty());
    EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2", "lk2"}));
    // Takes away the lock this case made, which would otherwise be in the way of the next one.
    Lock::release(lk2);
    newProcess();
  }
}

// The failing root's lock is refused with an error, not a text.
std::string failingLock;
// The hook receives two paths and nothing else, so the test passes its choice through failingLock.
// The other root's lock is made with a real link, which gives lockArchives a lock it has to hand
// back.
int linkFailingFor(const char* from, const char* to) {
  if (std::string(to) == failingLock) throw OsError(EIO, "link", to);
  return ::link(from, to);
}

TEST_F(ArchiveRun, ALockErrorReleasesTheLocksTaken) {
  // The failure is tried on either root, so the lock that did succeed is once the second root's
  // and once the first's.
  for (int bad : {1, 2}) {
    failingLock = file(bad, ArchiveFileKind::LockFile);
    Lock::setLinkForTests(linkFailingFor);
    Lwt::Promise<Lwt::Unit> p = lockArchives();
    std::string text = TestSupport::transientText([&] { Lwt_unix::run(p); });
    EXPECT_TRUE(Util::startswith(text, "Error in Lock.acquire:")) << text;
    EXPECT_FALSE(archivesLocked());
    std::set<std::string> left = state();
    EXPECT_EQ(left.count("lk1") + left.count("lk2"), 0u);
    // Nothing is left locked: the next attempt works.
    Lock::setLinkForTests(nullptr);
    // state() keeps the full name of a file that matches neither root's hash, so such a leftover
    // can be unlinked by the name it gave. After that the directory can be expected to be empty at
    // the end.
    for (const std::string& n : left) ::unlink(tmp_.sub("state/" + n).c_str());
    Lwt_unix::run(lockArchives());
    EXPECT_TRUE(archivesLocked());
    Lwt_unix::run(unlockArchives());
    EXPECT_EQ(state(), std::set<std::string>{});
  }
}

TEST_F(ArchiveRun, DifferingNewArchivesKeepTheOldOnes) {
  committed(sample("a"));
  run();
  const std::string ar1 = tmp_.readFile("state/" + archiveName(root(1).second, ArchiveFileKind::MainArchive).first);
  // Different contents on the two roots give different fingerprints, so the commit finds that the
  // new archives disagree and must not let either replace a main archive.
  setArchives(sample("b"), sample("c"));
  testing::internal::CaptureStderr();
  const std::string text = fatalText([] { commitUpdates(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text,
            "Internal error: New archives are not identical.\n"
            "Retaining original archives.  Please run Zintra again to bring them up to date.\n");
  EXPECT_NE(err.find("Dumping archives to ~/zintra.dump on both hosts\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Finished dumping archives\n"), std::string::npos) << err;
  EXPECT_TRUE(Util::startswith(tmp_.readFile("home/zintra.dump"), "Contents of archive for "));
  // The scratch files sc1 and sc2 remain from the abandoned commit, but no tm file was made. The
  // run below shows that scratch files alone cause no warning and do not affect the load.
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2", "sc1", "sc2"}));
  EXPECT_EQ(tmp_.readFile("state/" + archiveName(root(1).second, ArchiveFileKind::MainArchive).first), ar1);
  EXPECT_FALSE(archivesLocked());
  newProcess();
  run();
  EXPECT_TRUE(warnings_.empty());
  expectConsistent(sample("a"));
}

TEST_F(ArchiveRun, IgnoreArchives) {
  committed(sample("a"));
  Prefs::set(ignorearchivesPref(), true);
  run();
  // Nothing has reset the count, so it covers committed() too. That first load found no existing
  // archive to read, and this run must not open the two that exist now.
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(archivesExisted());
  EXPECT_TRUE(archiveEqual(getArchive(g(1)), NoArchive{}));
  EXPECT_TRUE(archiveEqual(getArchive(g(2)), NoArchive{}));
  EXPECT_TRUE(warnings_.empty());
  // Ignoring the archives does not remove them; both files are still there for a run without the
  // preference.
  EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2"}));
}

TEST_F(ArchiveRun, ARejectedArchiveStartsBothRootsAfresh) {
  struct Case {
    int root;
    std::string from, to, warning;
  } cases[] = {
      {2, "Zintra archive format 22", "Zintra archive format 21", "Archive format mismatch: found\n 'Zintra archive format 21'"},
      {1, "Archive for root", "Archive for ROOT", "Archive mismatch: found\n 'Archive for ROOT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    committed(sample("a"));
    const std::string rel = "state/" + archiveName(root(c.root).second, ArchiveFileKind::MainArchive).first;
    std::string bytes = tmp_.readFile(rel);
    // from and to have equal lengths, so the rest of the file keeps its place. If the header did
    // not contain from, find would answer npos and replace would throw, so the test cannot pass on
    // an undamaged file.
    bytes.replace(bytes.find(c.from), c.from.size(), c.to);
    tmp_.writeFile(rel, bytes);
    run();
    // How many warnings there are is left open; there must be at least one, and each must be about
    // this damage.
    ASSERT_FALSE(warnings_.empty());
    for (const std::string& w : warnings_) {
      EXPECT_TRUE(Util::startswith(w, c.warning)) << w;
      EXPECT_NE(w.find("I will delete the old archive and start from scratch.\n"), std::string::npos);
    }
    // One rejected file is enough to make both roots start without an archive, the undamaged one
    // included. Both files stay on disk until the commit below replaces them.
    EXPECT_FALSE(archivesExisted());
    EXPECT_TRUE(archiveEqual(getArchive(g(1)), NoArchive{}));
    EXPECT_TRUE(archiveEqual(getArchive(g(2)), NoArchive{}));
    EXPECT_EQ(state(), (std::set<std::string>{"ar1", "ar2"}));
    // The next commit replaces both.
    setArchives(sample("b"), sample("b"));
    commitUpdates();
    newProcess();
    warnings_.clear();
    run();
    EXPECT_TRUE(warnings_.empty());
    EXPECT_TRUE(archiveEqual(getArchive(g(c.root)), sample("b")));
    newProcess();
  }
}

TEST_F(ArchiveRun, AMainArchiveMissingOnOneRoot) {
  committed(sample("a"));
  ::unlink(file(2, ArchiveFileKind::MainArchive).c_str());
  // Unlike a rejected archive, a missing one does not lead to a fresh start: the run stops and
  // leaves the decision to the user. The text lists both roots, the one with a copy to delete and
  // the one without.
  EXPECT_EQ(runFatal(), "Warning: inconsistent state.  \n"
                        "The archive file is missing on some hosts.\n"
                        "For safety, the remaining copies should be deleted.\n"
                        "  Archive " + archiveName(root(1).second, ArchiveFileKind::MainArchive).first +
                            " on host h should be DELETED\n"
                            "  Archive " + archiveName(root(2).second, ArchiveFileKind::MainArchive).first +
                            " on host h is MISSING\n"
                            "Please delete archive files as appropriate and try again\n"
                            "or invoke Zintra with -ignorearchives flag.");
  EXPECT_EQ(state(), std::set<std::string>{"ar1"});
  EXPECT_FALSE(archivesLocked());
}

// Behaves as link does on a file system without hard links: it answers -1 with EPERM and does not
// throw. The commit has to take this as a reason to copy, not as a failure.
int noLinks(const char*, const char*) {
  errno = EPERM;
  return -1;
}

TEST_F(ArchiveRun, WithoutHardLinksTheMainArchiveIsACopy) {
  run();
  setArchiveLinkForTests(noLinks);
  std::vector<std::uint64_t> links;
  setCommitPointHookForTests([&](const std::string& p) {
    // The point is reached once for each root, first root first, so links.size() + 1 is the number
    // of the root in hand. A hard link to the new archive would show a count of 2 here; a copy of
    // its own shows 1.
    if (p == "postCommitArchiveLocal") links.push_back(System::stat(file(links.size() + 1, ArchiveFileKind::MainArchive)).st_nlink);
  });
  // The copy reaches the disk before it takes the main archive's name.
  std::vector<std::string> calls;
  const std::string main1 = file(1, ArchiveFileKind::MainArchive);
  const std::string base1 = main1.substr(main1.rfind('/') + 1);
  detail::setArchiveWriteHookForTests([&](const std::string& call, const std::string& f) {
    // base1 is the name of the first root's main archive, with its "ar" prefix, so calls on the
    // other root's files and on this root's lock, scratch and new archive are passed over.
    if (f.find(base1) == std::string::npos) return;
    // Successive writes to one file are recorded as one, since how many there are depends on the
    // size of the pieces and not on the order being tested.
    if (call == "write" && !calls.empty() && calls.back() == "write " + f) return;
    calls.push_back(call + " " + f);
  });
  setArchives(sample("a"), sample("a"));
  commitUpdates();
  detail::setArchiveWriteHookForTests(nullptr);
  const std::string t = tmp_.sub("state/.zintra." + base1 + ".tmp");
  // The data is flushed under a temporary name before the rename. With the rename first, a system
  // crash could leave the main archive's name on a file whose contents never reached the disk.
  EXPECT_EQ(calls, (std::vector<std::string>{"open " + t, "write " + t, "fsync " + t, "close " + t,
                                             "rename " + t + " " + main1}));
  EXPECT_EQ(links, (std::vector<std::uint64_t>{1, 1}));
  struct stat sb;
  ASSERT_EQ(::stat(file(2, ArchiveFileKind::MainArchive).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  expectConsistent(sample("a"));
  // The copy is known as this process's own.
  reads_ = 0;
  // The hook set earlier in this test replaced the counting one from SetUp. This one also counts
  // reads of files that do not exist, so the 0 below means that no read was even tried.
  setCommitPointHookForTests([this](const std::string& p) { reads_ += Util::startswith(p, "read "); });
  run();
  EXPECT_EQ(reads_, 0);
}

TEST_F(ArchiveRun, ACorruptedArchiveIsNeverWritten) {
  committed(sample("a"));
  run();
  // "z" before "a" breaks the order that ofSortedVector takes for granted. Building the map does
  // not complain, so the fault is first met when the archive is checked during the commit.
  std::vector<std::pair<Name, archive>> kids{{nm("z"), NoArchive{}}, {nm("a"), NoArchive{}}};
  setArchives(sample("b"), ArchiveDir(Props::dummy(), ChildrenMap::ofSortedVector(std::move(kids))));
  const std::string text = fatalText([] { commitUpdates(); });
  EXPECT_TRUE(Util::startswith(text, "Corrupted archive: the files z and a are not correctely ordered")) << text;
  std::set<std::string> s = state();
  // sc1 is left out of the sum because the first root's archive is in order and may have been
  // written before the second was refused. The tm files would mean that the commit had gone on
  // past that.
  EXPECT_EQ(s.count("sc2") + s.count("lk1") + s.count("lk2") + s.count("tm1") + s.count("tm2"), 0u);
  newProcess();
  run();
  expectConsistent(sample("a"));
}

// A step that fails at each point of a commit: the locks go with the
// failure, and the next run recovers a consistent pair.
TEST_F(ArchiveRun, AFailedStepAtEveryPointReleasesTheLocks) {
  committed(sample("old"));
  int points = 0;
  for (int n = 1;; ++n) {
    run();
    setArchives(sample("new"), sample("new"));
    int seen = 0;
    setCommitPointHookForTests([&](const std::string& p) {
      // Reads are passed over before seen is raised, so n counts steps of the commit alone. With n
      // = 3 the first two points go by and the third throws.
      if (!Util::startswith(p, "read ") && ++seen == n) throw Util::Fatal("stopped at " + p);
    });
    std::string text;
    try {
      commitUpdates();
    } catch (const Util::Fatal& e) {
      text = e.text;
    }
    // The hook refers to seen, which ends with this pass of the loop, so it must be gone before
    // the recovery below reaches any point.
    setCommitPointHookForTests(nullptr);
    // No error means the commit has fewer than n points, so all of them have been tried and the
    // loop is done.
    if (text.empty()) break;
    SCOPED_TRACE(text);
    points++;
    EXPECT_TRUE(Util::startswith(text, "stopped at "));
    EXPECT_FALSE(archivesLocked());
    std::set<std::string> s = state();
    EXPECT_EQ(s.count("lk1") + s.count("lk2"), 0u);
    newProcess();
    warnings_.clear();
    run();
    // Whether the old or the new archives survive depends on how far the commit came. Either is
    // accepted, but both roots must hold the same one.
    const bool isNew = archiveEqual(getArchive(g(1)), sample("new"));
    expectConsistent(sample(isNew ? "new" : "old"));
    setArchives(sample("old"), sample("old"));
    commitUpdates();
    newProcess();
  }
  // Each root has one point to prepare, one to commit, two after the commit and one to remove: 5
  // on each of two roots, and 4 for the ends of the rounds, makes 14. A step added to the commit
  // changes this number and the one in CrashesDuringACommit.
  EXPECT_EQ(points, 14);
}

// ---------------------------------------------------------------- crash injection

// Every point a commit or a recovery reaches, one child process each
// ending there; the next run removes the locks the dead child left, with
// a warning for each, and recovers a consistent pair: the old archives or
// the new ones.
class ArchiveRunProcess : public ArchiveRun {
 protected:
  // Runs body in a child that ends at the n-th point (0: never).  True
  // when it ended there, false when body finished first.
  bool crashAt(int n, const std::function<void()>& body) {
    pid_t pid = ::fork();
    // nextRun() needs this process id, because the warning about a removed lock names the process
    // that left it.
    child_ = pid;
    if (pid == 0) {
      // The child has none of the parent's threads: its archives are
      // decoded and its replicas scanned on its own thread.
      setOwnThreadScansForTests(false);
      int seen = 0;
      setCommitPointHookForTests([&](const std::string& p) {
        if (Util::startswith(p, "read ")) return;
        // _exit runs no destructors and no exit handlers, so locks and half-finished files stay as
        // a crash would leave them, and the child does not delete the temporary directory it
        // shares with its parent.
        if (++seen == n) ::_exit(42);
      });
      // An exception must not carry the child back into the test framework, which would then run
      // on in two processes. It is turned into status 3, which the parent reports as a failure.
      try {
        body();
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 3);
    return WEXITSTATUS(st) == 42;
  }
  // The next run after a crash.  Answers the warnings it gave about
  // anything but the locks.
  std::vector<std::string> nextRun() {
    newProcess();
    warnings_.clear();
    // Taken before the run, since the recovery removes the very files from which the expected
    // warnings are worked out.
    const std::set<std::string> before = state();
    run();
    std::vector<std::string> expected;
    // The expected order is fixed: the lock of the first root, that of the second, and then what
    // is said about new archives.
    for (int i : {1, 2})
      if (before.count("lk" + std::to_string(i)))
        expected.push_back("The lock file " + file(i, ArchiveFileKind::LockFile) + " on host h was left by process " +
                           std::to_string(child_) + ", which is no longer running: it has been removed.\n");
    const std::size_t locks = expected.size();
    // A new archive on every root is used, on some only dropped.
    const std::size_t fresh = before.count("tm1") + before.count("tm2");
    if (fresh == 2) expected.push_back(allHosts());
    if (fresh == 1) expected.push_back(someHosts());
    EXPECT_EQ(warnings_, expected);
    std::set<std::string> after = state();
    after.erase("sc1");
    after.erase("sc2");
    EXPECT_EQ(after, (std::set<std::string>{"ar1", "ar2"}));
    // Cuts off the lock warnings at the front. The comparison above does not stop the function, so
    // there may be fewer warnings than expected; the minimum keeps the start from going past the
    // end.
    return std::vector<std::string>(warnings_.begin() + static_cast<std::ptrdiff_t>(std::min(locks, warnings_.size())),
                                    warnings_.end());
  }
  int points_ = 0;
  pid_t child_ = -1;
};

TEST_F(ArchiveRunProcess, CrashesDuringACommit) {
  committed(sample("old"));
  std::set<std::string> outcomes;
  for (int n = 1;; ++n) {
    // The parent loads and sets the archives before the fork, so the child starts with "new" in
    // memory and does nothing but commit. The parent's own copy is forgotten in nextRun().
    run();
    setArchives(sample("new"), sample("new"));
    const bool crashed = crashAt(n, [] { commitUpdates(); });
    if (!crashed) break;
    SCOPED_TRACE("crash at point " + std::to_string(n));
    points_++;
    std::vector<std::string> w = nextRun();
    auto l = loadArchiveLocal(file(1, ArchiveFileKind::MainArchive), g(1));
    const bool isNew = archiveEqual(l->arch, sample("new"));
    expectConsistent(sample(isNew ? "new" : "old"));
    EXPECT_TRUE(archiveEqual(getArchive(g(2)), sample(isNew ? "new" : "old")));
    // Early crashes leave no new archive and give "old". One new archive gives "old+warning" while
    // the commit is still placing them, and two give "new+warning". Once they have been promoted
    // and removed, the outcome is "new" with nothing to report.
    outcomes.insert(std::string(isNew ? "new" : "old") + (w.empty() ? "" : "+warning"));
    // Back to the old pair for the next point.
    setArchives(sample("old"), sample("old"));
    commitUpdates();
    newProcess();
  }
  // prepare, commit, post-commit (with the gap between removing the old
  // main archive and linking the new), remove: each on two roots, and the
  // ends of the four rounds.
  EXPECT_EQ(points_, 14);
  EXPECT_EQ(outcomes, (std::set<std::string>{"old", "old+warning", "new+warning", "new"}));
  std::printf("commit crash points exercised: %d\n", points_);
}

TEST_F(ArchiveRunProcess, CrashesDuringARecovery) {
  struct Case {
    std::vector<int> withNew;
    const char* result;
    int points;
  } cases[] = {
      {{1}, "old", 3},     // remove on each root, the round
      {{1, 2}, "new", 8},  // promote on each root (with its gap), the round, remove on each, the round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    committed(sample("old"));
    int points = 0;
    for (int n = 1;; ++n) {
      const int sum = checkArchive({}, sample("new"), 0);
      for (int i : c.withNew)
        storeArchiveLocal(file(i, ArchiveFileKind::NewArchive), g(i), sample("new"), sum, ::Case::ops().modeDesc() + std::string("\0new", 4),
                          Proplist::empty());
      // The tables are emptied before the fork, so the child's run() has to look at the disk and
      // meets the new archives planted above.
      newProcess();
      const bool crashed = crashAt(n, [this] { run(); });
      if (!crashed) break;
      points++;
      // The answer is not used, because nextRun() has itself compared the warnings and the
      // remaining files with what the crash left behind.
      nextRun();
      expectConsistent(sample(c.result));
      EXPECT_TRUE(archiveEqual(getArchive(g(1)), sample(c.result)));
      // Back to the old pair for the next point.
      setArchives(sample("old"), sample("old"));
      commitUpdates();
    }
    EXPECT_EQ(points, c.points);
    points_ += points;
  }
  std::printf("recovery crash points exercised: %d\n", points_);
}

}  // namespace
