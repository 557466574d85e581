// The scan of a subtree with fast checking and directory stamps, on real
// trees in a temporary directory.  The clocks of Fileinfo and of the status
// line are the tests' own, so nothing waits for a second to pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>

#include "fs/case.hpp"
#include "remote/globals.hpp"
#include "support/temp_dir.hpp"
#include "support/update_results.hpp"
#include "support/zutil.hpp"
#include "lwt/lwt_unix.hpp"
#include "system/work_pool.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;
using TestSupport::applyUpdate;
using Common::updateInfo;

Path P(const std::string& s) { return Path::fromString(s); }
Name N(const std::string& s) { return Name::fromString(s); }

archive commit(const archive& old, const ScanResult& r) { return applyUpdate(r.first ? *r.first : old, r.second); }

// "NoChange", "ScanError: ...", or the kind of what was found.
std::string kindOf(const updateInfo& u) {
  if (std::holds_alternative<Common::NoChange>(u)) return "NoChange";
  if (auto* e = std::get_if<Common::ScanError>(&u)) return "ScanError: " + e->message;
  const auto& c = std::get<Common::Updated>(u).content;
  if (std::holds_alternative<Common::NoContent>(c)) return "Deleted";
  if (auto* f = std::get_if<Common::FileContent>(&c))
    return std::holds_alternative<Common::DataChanged>(f->dataChange) ? "FileChanged" : "PropsChanged";
  if (std::holds_alternative<Common::SymlinkContent>(c)) return "Symlink";
  return "Dir";
}
const Common::DirContent& dirContent(const updateInfo& u) {
  return std::get<Common::DirContent>(std::get<Common::Updated>(u).content);
}
// The child updates of a directory's update as "name:kind".
std::vector<std::string> childKinds(const updateInfo& u) {
  std::vector<std::string> out;
  if (!std::holds_alternative<Common::Updated>(u)) return out;
  for (const auto& [n, cu] : dirContent(u).children) out.push_back(n.toString() + ":" + kindOf(cu));
  return out;
}
archive at(const archive& a, const std::string& path) { return getPathInArchive(a, Path::empty(), P(path)).second; }

class ScanTest : public testing::Test {
 public:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Far from every file's time: no guard against racy times fires unless
    // a test moves the clock.
    Fileinfo::setClockForTests([this] { return now_; }, [this] {
      if (onSleep_) onSleep_();
      now_ += 1;
    });
    setStatusClockForTests([] { return 0.0; });
    setScanHooksForTests({[this](const Path& p) { examined_.push_back(p.toString()); },
                          [this](const Path& p) {
                            listed_.push_back(p.toString());
                            if (p.toString() == unlistable_) throw Util::Transient("cannot list " + unlistable_);
                          },
                          [this](const Path& p) { fingerprinted_.push_back(p.toString()); }});
    settings_.fastCheck = true;
    settings_.dirSkipping = true;
    settings_.unchangedDirStamp = 1000000;
  }
  void TearDown() override {
    setScanHooksForTests({});
    setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Zutil::setUpdateStatusPrinter(std::nullopt);
    Case::init(false, false);
    Prefs::resetToDefaults();
  }

  void write(const std::string& rel, const std::string& contents) { tmp_.writeFile("r/" + rel, contents); }
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(tmp_.sub("r/" + rel).c_str(), 0755), 0); }
  void remove(const std::string& rel) { ASSERT_EQ(::unlink(tmp_.sub("r/" + rel).c_str()), 0); }
  double mtime(const std::string& rel) {
    struct stat s {};
    EXPECT_EQ(::lstat(tmp_.sub("r/" + rel).c_str(), &s), 0);
    return static_cast<double>(s.st_mtim.tv_sec) + s.st_mtim.tv_nsec * 1e-9;
  }
  void setMtime(const std::string& rel, double t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(t));
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp_.sub("r/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Writes new contents into the same inode and keeps its time, as a
  // file system with coarse times would show a rewrite.
  void rewriteKeepingTime(const std::string& rel, const std::string& contents) {
    double t = mtime(rel);
    int fd = ::open(tmp_.sub("r/" + rel).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
    setMtime(rel, t);
  }

  ScanResult scan(const archive& a, const std::string& path = "") {
    examined_.clear(), listed_.clear(), fingerprinted_.clear();
    return buildUpdateRec(a, root_, P(path), settings_);
  }
  // Scans until the archive holds the directory marks: what a replica
  // looks like after two synchronizations.
  archive synced() {
    archive a = commit(NoArchive{}, scan(NoArchive{}));
    return commit(a, scan(a));
  }

  TestSupport::TempDir tmp_;
  Fspath root_ = [this] {
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    return Fspath::fromTrusted(tmp_.sub("r"));
  }();
  ScanSettings settings_;
  double now_ = 4e9;
  std::function<void()> onSleep_;
  std::string unlistable_ = "\x01";
  std::vector<std::string> examined_, listed_, fingerprinted_;
};

TEST_F(ScanTest, UnchangedTreeIsExaminedOncePerPathAndNotRead) {
  write("a", "aaa");
  mkdir("d");
  write("d/x", "x");
  write("d/y", "");
  mkdir("d/e");
  write("d/e/z", "zz");
  ASSERT_EQ(::symlink("a", tmp_.sub("r/l").c_str()), 0);

  ScanResult first = scan(NoArchive{});
  EXPECT_EQ(kindOf(first.second), "Dir");
  EXPECT_FALSE(first.first);  // nothing archived, nothing to replace
  EXPECT_EQ(dirContent(first.second).dirPropsChange, Common::dirPropsChange::DirPropsChanged);
  EXPECT_EQ(childKinds(first.second), (std::vector<std::string>{"a:FileChanged", "d:Dir", "l:Symlink"}));
  std::sort(fingerprinted_.begin(), fingerprinted_.end());
  EXPECT_EQ(fingerprinted_, (std::vector<std::string>{"a", "d/e/z", "d/x", "d/y"}));
  archive a0 = commit(NoArchive{}, first);

  // The first rescan lists every directory and marks it unchanged.
  ScanResult second = scan(a0);
  EXPECT_EQ(kindOf(second.second), "NoChange");
  EXPECT_EQ(listed_, (std::vector<std::string>{"", "d", "d/e"}));
  EXPECT_TRUE(fingerprinted_.empty());
  ASSERT_TRUE(second.first);
  archive a1 = commit(a0, second);
  for (const char* d : {"", "d", "d/e"})
    EXPECT_NE(std::get<ArchiveDir>(at(a1, d)).props().length, 0) << "mark of '" << d << "'";

  // From then on: one examination per path, no listing, no read, and no
  // archive entry rebuilt.
  ScanResult third = scan(a1);
  EXPECT_EQ(kindOf(third.second), "NoChange");
  EXPECT_FALSE(third.first);
  EXPECT_TRUE(listed_.empty());
  EXPECT_TRUE(fingerprinted_.empty());
  std::sort(examined_.begin(), examined_.end());
  EXPECT_EQ(examined_, (std::vector<std::string>{"", "a", "d", "d/e", "d/e/z", "d/x", "d/y", "l"}));
}

TEST_F(ScanTest, FastCheckOfFiles) {
  struct Case {
    const char* what;
    std::function<void(ScanTest&)> change;
    const char* kind;
    bool read;         // the file was fingerprinted
    bool replacement;  // the archive entry gets a new stamp or time
  } cases[] = {
      {"untouched", [](ScanTest&) {}, "NoChange", false, false},
      {"touched, same contents", [](ScanTest& t) { t.setMtime("f", t.mtime("f") + 100); }, "NoChange", true, true},
      // Missed while fast checking: the check before any overwrite finds it.
      {"same size, time and inode", [](ScanTest& t) { t.rewriteKeepingTime("f", "FFFF"); }, "NoChange", false, false},
      {"new length", [](ScanTest& t) { t.write("f", "ffff+"); }, "FileChanged", true, false},
      {"permissions", [](ScanTest& t) { ::chmod(t.tmp_.sub("r/f").c_str(), 0600); }, "PropsChanged", false, false},
      // The directory changed: listed again, its mark cleared.
      {"deleted", [](ScanTest& t) { t.remove("f"); }, "Deleted", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("f", "ffff");
    ::chmod(tmp_.sub("r/f").c_str(), 0644);
    archive a = synced();
    c.change(*this);
    ScanResult r = scan(a);
    EXPECT_EQ(childKinds(r.second).size(), std::string(c.kind) == "NoChange" ? 0u : 1u);
    EXPECT_EQ(kindOf(std::string(c.kind) == "NoChange" ? r.second : dirContent(r.second).children[0].second), c.kind);
    EXPECT_EQ(fingerprinted_, c.read ? std::vector<std::string>{"f"} : std::vector<std::string>{});
    EXPECT_EQ(r.first.has_value(), c.replacement);
    if (c.replacement && std::string(c.kind) == "NoChange") {
      // The refreshed entry lets the next scan skip the file again.
      EXPECT_EQ(Props::time(std::get<ArchiveFile>(at(*r.first, "f")).props()), mtime("f"));
      scan(commit(a, r));
      EXPECT_TRUE(fingerprinted_.empty());
    }
    if (::access(tmp_.sub("r/f").c_str(), F_OK) == 0) remove("f");
  }
}

TEST_F(ScanTest, WithoutFastCheckingEveryFileIsReadAndEveryDirectoryListed) {
  write("f", "ffff");
  mkdir("d");
  write("d/g", "g");
  archive a = synced();
  rewriteKeepingTime("f", "FFFF");
  settings_.fastCheck = false;
  settings_.dirSkipping = false;
  ScanResult r = scan(a);
  std::sort(fingerprinted_.begin(), fingerprinted_.end());
  EXPECT_EQ(fingerprinted_, (std::vector<std::string>{"d/g", "f"}));
  EXPECT_EQ(listed_, (std::vector<std::string>{"", "d"}));
  EXPECT_EQ(childKinds(r.second), std::vector<std::string>{"f:FileChanged"});
}

TEST_F(ScanTest, SpreadsheetsAreAlwaysRead) {
  write("t.xls", "sheet");
  write("T.XLS", "sheet");
  archive a = synced();
  ScanResult r = scan(a);
  EXPECT_EQ(kindOf(r.second), "NoChange");
  EXPECT_EQ(fingerprinted_, std::vector<std::string>{"t.xls"});
}

TEST_F(ScanTest, DirectorySkipping) {
  struct Case {
    const char* what;
    bool dirSkipping;
    double dirTime;  // of d, 0 for the time it has
    bool changeStamp;
    bool seen;
  } cases[] = {
      {"mark valid, time restored", true, 0, false, false},
      {"skipping off", false, 0, false, true},
      {"archived before 1990", true, 500000000.0, false, true},
      {"another directory stamp", true, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::removeTree(tmp_.sub("r/d"));
    mkdir("d");
    write("d/old", "o");
    if (c.dirTime) setMtime("d", c.dirTime);
    settings_.dirSkipping = c.dirSkipping;
    settings_.unchangedDirStamp = 1000000;
    archive a = synced();
    double t = mtime("d");
    write("d/new", "n");
    setMtime("d", t);
    if (c.changeStamp) settings_.unchangedDirStamp = 2000000;
    ScanResult r = scan(at(a, "d"), "d");
    EXPECT_EQ(childKinds(r.second), c.seen ? std::vector<std::string>{"new:FileChanged"} : std::vector<std::string>{});
    EXPECT_EQ(std::count(listed_.begin(), listed_.end(), "d"), c.seen ? 1 : 0);
  }
}

TEST_F(ScanTest, DirectoryMarksFollowWhatChangedInside) {
  mkdir("d");
  write("d/x", "x");
  write("d/y", "y");
  archive a = synced();
  auto markOf = [](const archive& arch) { return std::get<ArchiveDir>(at(arch, "d")).props().length; };
  std::int64_t mark = markOf(a);
  ASSERT_NE(mark, 0);

  // Only a file's contents changed: the mark stays, no listing.
  write("d/x", "longer");
  ScanResult r = scan(a);
  EXPECT_EQ(childKinds(dirContent(r.second).children[0].second), std::vector<std::string>{"x:FileChanged"});
  EXPECT_TRUE(listed_.empty());
  archive b = commit(a, r);
  EXPECT_EQ(markOf(b), mark);

  // A name gone: the directory is listed again and its mark cleared.
  remove("d/y");
  r = scan(b);
  EXPECT_EQ(childKinds(dirContent(r.second).children[0].second), std::vector<std::string>{"y:Deleted"});
  ASSERT_TRUE(r.first);
  EXPECT_EQ(markOf(*r.first), 0);
}

TEST_F(ScanTest, PredicateChangesGiveFreshStamps) {
  const std::string g = thisRootsGlobalName(root_);
  setArchivePropsLocal(g, Proplist::empty());
  checkNoUpdatePredicateChange(g);
  // A known stamp survives exactly while nothing that decides what the walk
  // sees has changed.
  auto survives = [&] {
    setArchivePropsLocal(g, Proplist::add(dirStampKey(), std::int64_t{42}, getArchiveProps(g)));
    return checkNoUpdatePredicateChange(g) == 42;
  };
  EXPECT_TRUE(survives());
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"ignore", [] { Pred::intern(Globals::ignore(), {"Name *.o"}); }},
      {"ignorenot", [] { Pred::intern(Globals::ignorenot(), {"Name keep.o"}); }},
      {"immutable", [] { Pred::intern(immutablePred(), {"Path mail"}); }},
      {"immutablenot", [] { Pred::intern(immutablenotPred(), {"Path mail/x"}); }},
      {"follow", [] { Pred::intern(Path::followPred(), {"Path l"}); }},
      {"rsrc-aux", [] { Prefs::set(Osx::rsrcAux(), true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_FALSE(survives());
    EXPECT_TRUE(survives());
  }
  Prefs::set(Osx::rsrcAux(), false);
  archiveProperties().erase(g);
}

TEST_F(ScanTest, ImmutableDirectories) {
  mkdir("mail");
  write("mail/a", "a");
  archive a = synced();
  Pred::intern(immutablePred(), {"Path mail"});
  write("mail/a", "changed");  // longer: a plain scan would see it
  ScanResult r = scan(at(a, "mail"), "mail");
  EXPECT_EQ(kindOf(r.second), "NoChange");
  EXPECT_TRUE(listed_.empty());  // clearly unchanged and immutable: nothing below is examined
  write("mail/b", "b");
  r = scan(at(a, "mail"), "mail");
  EXPECT_EQ(childKinds(r.second), std::vector<std::string>{"b:FileChanged"});
  Pred::intern(immutablenotPred(), {"Path mail"});
  r = scan(at(a, "mail"), "mail");
  EXPECT_EQ(childKinds(r.second), (std::vector<std::string>{"a:FileChanged", "b:FileChanged"}));
}

TEST_F(ScanTest, NamesUnderACaseInsensitiveMode) {
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  write("Readme", "text");
  write("other", "o");
  archive a = synced();
  ASSERT_EQ(::rename(tmp_.sub("r/Readme").c_str(), tmp_.sub("r/README").c_str()), 0);
  ScanResult r = scan(a);
  EXPECT_EQ(kindOf(r.second), "NoChange");
  ASSERT_TRUE(r.first);
  EXPECT_EQ(std::get<ArchiveDir>(*r.first).children().findi(N("readme")).first.toString(), "README");

  write("OTHER", "O");
  r = scan(a);
  ASSERT_EQ(childKinds(r.second).size(), 1u);  // one error for the pair
  const auto& err = dirContent(r.second).children.back();
  EXPECT_TRUE(Name::eq(err.first, N("other")));
  EXPECT_EQ(kindOf(err.second),
            "ScanError: Two or more files on a case-sensitive system have names identical except for case.  They "
            "cannot be synchronized to a case-insensitive file system.  (File '" +
                err.first.toString() + "')");
  ASSERT_TRUE(r.first);
  EXPECT_TRUE(std::holds_alternative<ArchiveFile>(at(*r.first, "other")));  // the entry stays
}

TEST_F(ScanTest, KindsOfChange) {
  mkdir("gone");
  write("gone/a", "a");
  write("gone/b", "b");
  write("file", "f");
  ASSERT_EQ(::symlink("one", tmp_.sub("r/link").c_str()), 0);
  archive a = synced();
  remove("gone/a");
  remove("gone/b");
  remove("file");
  ::unlink(tmp_.sub("r/link").c_str());
  ASSERT_EQ(::symlink("two", tmp_.sub("r/link").c_str()), 0);
  mkdir("fresh");
  write("fresh/x", "x");
  ScanResult r = scan(a);
  EXPECT_EQ(childKinds(r.second),
            (std::vector<std::string>{"file:Deleted", "fresh:Dir", "gone:Dir", "link:Symlink"}));
  const auto& kids = dirContent(r.second).children;
  EXPECT_EQ(Common::wasArchived(std::get<Common::Updated>(kids[0].second).archived)->fileType, Fileinfo::typ::FILE);
  const auto& fresh = std::get<Common::DirContent>(std::get<Common::Updated>(kids[1].second).content);
  EXPECT_EQ(fresh.dirPropsChange, Common::dirPropsChange::DirPropsChanged);
  EXPECT_EQ(childKinds(kids[1].second), std::vector<std::string>{"x:FileChanged"});
  EXPECT_TRUE(std::holds_alternative<Common::NotArchived>(std::get<Common::Updated>(kids[1].second).archived));
  EXPECT_TRUE(dirContent(kids[2].second).emptied);
  EXPECT_EQ(std::get<Common::SymlinkContent>(std::get<Common::Updated>(kids[3].second).content).target, "two");
}

TEST_F(ScanTest, AnUnreadableDirectoryIsAnErrorOfItsOwn) {
  mkdir("bad");
  write("bad/x", "x");
  mkdir("good");
  write("good/y", "y");
  archive a = commit(NoArchive{}, scan(NoArchive{}));  // marks not set: every directory is listed
  write("bad/new", "n");
  write("good/y", "longer");
  unlistable_ = "bad";
  ScanResult r = scan(a);
  EXPECT_EQ(childKinds(r.second), (std::vector<std::string>{"bad:ScanError: cannot list bad", "good:Dir"}));
  EXPECT_EQ(childKinds(dirContent(r.second).children[1].second), std::vector<std::string>{"y:FileChanged"});
  // The archive keeps what it held for the failed directory.
  archive b = commit(a, r);
  EXPECT_TRUE(std::holds_alternative<ArchiveFile>(at(b, "bad/x")));
}

TEST_F(ScanTest, RewriteWithinTheSecondOfFingerprintingIsFound) {
  write("f", "AAAA");
  archive a = synced();
  write("f", "BBBBB");  // a new length: the next scan fingerprints it
  double t = mtime("f");
  // The scan runs within the second of the file's time.  While the guard
  // waits the second out, the file is written again with the same length
  // and time, as a file system with whole-second times shows it.
  now_ = std::trunc(t) + 0.5;
  bool rewritten = false;
  onSleep_ = [&] {
    if (rewritten) return;
    rewritten = true;
    rewriteKeepingTime("f", "CCCCC");
  };
  ScanResult r = scan(a);
  EXPECT_TRUE(rewritten);
  const auto& f = std::get<Common::FileContent>(std::get<Common::Updated>(dirContent(r.second).children[0].second).content);
  EXPECT_EQ(std::get<Common::DataChanged>(f.dataChange).fingerprint.first, Fingerprint::string("CCCCC"));
  // So the archive holds what the file holds, and the next scan cannot
  // take an older fingerprint for the file's.
  archive b = commit(a, r);
  EXPECT_EQ(std::get<ArchiveFile>(at(b, "f")).fingerprint().first, Fingerprint::string("CCCCC"));
}

TEST_F(ScanTest, StatusLineIsThrottled) {
  settings_.showStatus = true;
  std::vector<std::string> shown;
  Zutil::setUpdateStatusPrinter([&](const std::string& s) { shown.push_back(s); });
  double clock = 1.0;
  setStatusClockForTests([&] { return clock; });
  for (int i = 0; i < 9; ++i) showStatus(settings_, P("p" + std::to_string(i)));
  EXPECT_TRUE(shown.empty());
  showStatus(settings_, P("tenth"));
  EXPECT_EQ(shown, std::vector<std::string>{"tenth"});
  // Ten more within 0.05 seconds: nothing.
  for (int i = 0; i < 10; ++i) showStatus(settings_, P("soon"));
  EXPECT_EQ(shown.size(), 1u);
  clock += 1;
  Fileinfo::t big;
  big.props = Props::setLength(Props::dummy(), 10240);
  showStatusAddLength(settings_, big);
  showStatus(settings_, P("after big"));
  EXPECT_EQ(shown.back(), "after big");
  // Small files only add their length.
  clock += 1;
  big.props = Props::setLength(Props::dummy(), 100);
  showStatusAddLength(settings_, big);
  showStatus(settings_, P("after small"));
  EXPECT_EQ(shown.back(), "after big");
  // On a server nothing is shown, but the interval still counts.
  settings_.showStatus = false;
  clock += 1;
  for (int i = 0; i < 10; ++i) showStatus(settings_, P("server"));
  EXPECT_EQ(shown.back(), "after big");
}

TEST_F(ScanTest, ListingsAndNames) {
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  Case::init(true, false);
  // Descending, with equal names in listing order: the first one stays.
  Listing l = findDuplicates({N("c"), N("B"), N("b"), N("a")});
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].first.toString(), "a");
  EXPECT_EQ(l[1].first.toString(), "B");
  EXPECT_EQ(l[1].second, ChildStatus::Dup);
  EXPECT_EQ(l[2].second, ChildStatus::Ok);

  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::True);
  Case::init(false, true);  // Unicode, case sensitive
  EXPECT_EQ(checkFilename(N("caf\xc3\xa9")), ChildStatus::Ok);
  EXPECT_EQ(checkFilename(N("caf\xe9")), ChildStatus::BadEnc);
  EXPECT_EQ(checkFilename(N("con")), ChildStatus::Ok);
  Prefs::set(Globals::someHostIsRunningWindows(), true);
  EXPECT_EQ(checkFilename(N("con")), ChildStatus::BadName);
  EXPECT_EQ(checkFilename(N("a:b")), ChildStatus::BadName);
  write("a:b", "x");
  write("ok", "y");
  ScanResult r = scan(NoArchive{});
  EXPECT_EQ(childKinds(r.second),
            (std::vector<std::string>{
                "a:b:ScanError: The name of this Unix file is not allowed under Windows.  (File 'a:b')", "ok:FileChanged"}));
  write("caf\xe9", "z");
  r = scan(NoArchive{});
  auto kids = childKinds(r.second);
  EXPECT_NE(std::find(kids.begin(), kids.end(),
                      "caf\xe9:ScanError: The file name is not encoded in Unicode.  (File 'caf\xe9')"),
            kids.end());
}

TEST_F(ScanTest, IgnoredNamesStayInTheArchive) {
  write("keep", "k");
  write("skip.o", "o");
  archive a = synced();
  Pred::intern(Globals::ignore(), {"Name *.o"});
  remove("skip.o");
  write("new.o", "n");
  ScanResult r = scan(a);
  EXPECT_EQ(kindOf(r.second), "NoChange");
  archive b = commit(a, r);
  EXPECT_TRUE(std::holds_alternative<ArchiveFile>(at(b, "skip.o")));
  EXPECT_TRUE(std::holds_alternative<NoArchive>(at(b, "new.o")));
}

// ---------------------------------------------------------------- hashes on the work pool

// The hashes of new and changed files run on the work pool while the scan
// goes on; each file's own turn takes its hash and checks the file again.
class ScanAheadTest : public ScanTest {
 protected:
  void TearDown() override {
    Fpcache::setHashAheadForTests(true);
    Fpcache::setHashTakenHookForTests(nullptr);
    ScanTest::TearDown();
  }
  ScanResult scanWith(bool ahead, const archive& a) {
    Fpcache::setHashAheadForTests(ahead);
    return scan(a);
  }
  Fingerprint::t digestOf(const std::string& contents) { return Fingerprint::string(contents); }
  Fingerprint::t dataOf(const updateInfo& u) {
    const auto& f = std::get<Common::FileContent>(std::get<Common::Updated>(u).content);
    return std::get<Common::DataChanged>(f.dataChange).fingerprint.first;
  }
};

// Holds every worker of the shared pool until released, so that what the
// test does meanwhile happens before any hash queued after it.
class PoolStopper {
 public:
  PoolStopper() {
    for (int i = 0; i < WorkPool::shared().size(); ++i)
      held_.push_back(WorkPool::shared().submit<int>([this] {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return open_; });
        return 0;
      }));
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  ~PoolStopper() {
    release();
    for (auto& p : held_) Lwt_unix::run(p);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<Lwt::Promise<int>> held_;
};

TEST_F(ScanAheadTest, FindsWhatTheSerialScanFinds) {
  struct Case {
    const char* name;
    std::function<void(ScanAheadTest&)> change;
  };
  const std::vector<Case> cases = {
      {"first scan", [](ScanAheadTest&) {}},
      {"files rewritten, added, removed",
       [](ScanAheadTest& t) {
         t.write("d/x", "longer x");
         t.write("d/new", "new");
         t.remove("top");
         t.write("e/y2", "y2");
       }},
      {"same length and time, new inode", [](ScanAheadTest& t) {
         double when = t.mtime("d/y");
         t.write("d/y.new", "Y");
         t.setMtime("d/y.new", when);
         ASSERT_EQ(::rename(t.tmp_.sub("r/d/y.new").c_str(), t.tmp_.sub("r/d/y").c_str()), 0);
       }},
      {"rewritten keeping time", [](ScanAheadTest& t) { t.rewriteKeepingTime("e/big", std::string(200000, 'q')); }},
      {"file becomes a directory", [](ScanAheadTest& t) {
         t.remove("top");
         t.mkdir("top");
         t.write("top/in", "in");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"d", "e"}) ::mkdir(tmp_.sub(std::string("r/") + d).c_str(), 0755);
    write("top", "t");
    write("d/x", "x");
    write("d/y", "y");
    write("e/big", std::string(300000, 'b'));
    archive a = std::string(c.name) == "first scan" ? archive(NoArchive{}) : synced();
    c.change(*this);
    ScanResult serial = scanWith(false, a);
    ScanResult ahead = scanWith(true, a);
    EXPECT_EQ(ahead, serial) << TestSupport::show(ahead.second) << " / " << TestSupport::show(serial.second);
    EXPECT_FALSE(fingerprinted_.empty());
    std::filesystem::remove_all(tmp_.sub("r"));
    ::mkdir(tmp_.sub("r").c_str(), 0755);
  }
}

TEST_F(ScanAheadTest, FileChangedWhileItsHashRanIsReadAgain) {
  write("f", "old contents");
  Fpcache::setHashTakenHookForTests([this](const Path& p) {
    if (p.toString() == "f") write("f", "the contents written during the hash");
  });
  ScanResult r = scanWith(true, NoArchive{});
  const auto& children = dirContent(r.second).children;
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(dataOf(children[0].second), digestOf("the contents written during the hash"));
}

// Returns once every job queued on the shared pool before it has ended:
// its workers are then all here at once, so none is still in another job.
void drainPool() {
  const int n = WorkPool::shared().size();
  auto together = std::make_shared<std::latch>(n);
  auto done = std::make_shared<std::latch>(n);
  for (int i = 0; i < n; ++i)
    WorkPool::shared().run([together, done] {
      together->arrive_and_wait();
      done->count_down();
    });
  done->wait();
}

// A new directory's files are hashed while the scan is still above it;
// a file changed after that hash ran is read again in its turn.
TEST_F(ScanAheadTest, AFileOfANewDirectoryChangedAfterItsEarlyHashIsReadAgain) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    std::filesystem::remove_all(tmp_.sub("r"));
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    mkdir("d");
    mkdir("d/e");
    write("d/e/f", "old contents");
    std::size_t waitingAtItsTurn = 0;
    setScanHooksForTests({[&](const Path& p) {
                            if (p.toString() != "d/e/f") return;
                            waitingAtItsTurn = Fpcache::hashesAhead();
                            drainPool();
                            if (change) write("d/e/f", "the contents written after the early hash");
                          },
                          nullptr, nullptr});
    ScanResult r = scanWith(true, NoArchive{});
    EXPECT_EQ(waitingAtItsTurn, 1u);
    const auto& top = dirContent(r.second).children;
    ASSERT_EQ(top.size(), 1u);
    auto childrenOf = [](const updateInfo& u) -> const auto& {
      return std::get<Common::DirContent>(std::get<Common::Updated>(u).content).children;
    };
    const auto& inD = childrenOf(top[0].second);
    ASSERT_EQ(inD.size(), 1u);
    const auto& inE = childrenOf(inD[0].second);
    ASSERT_EQ(inE.size(), 1u);
    EXPECT_EQ(dataOf(inE[0].second),
              digestOf(change ? "the contents written after the early hash" : "old contents"));
  }
}

TEST_F(ScanAheadTest, HashErrorOnThePoolReachesItsFile) {
  write("a", "a");
  write("b", "b");
  write("c", "c");
  std::optional<PoolStopper> stopper;
  stopper.emplace();
  // b is examined after a's hash was queued: a goes before that hash runs.
  setScanHooksForTests({[this, &stopper](const Path& p) {
                          if (p.toString() != "b") return;
                          remove("a");
                          if (stopper) stopper->release();
                        },
                        nullptr, nullptr});
  ScanResult ahead = scanWith(true, NoArchive{});
  stopper.reset();
  write("a", "a");
  ScanResult serial = scanWith(false, NoArchive{});
  EXPECT_EQ(childKinds(ahead.second)[0].rfind("a:ScanError: ", 0), 0u) << TestSupport::show(ahead.second);
  // The same findings as a hash of its own (the root's time changed with a).
  Common::DirContent expected = dirContent(serial.second);
  expected.props = dirContent(ahead.second).props;
  EXPECT_TRUE(dirContent(ahead.second) == expected)
      << TestSupport::show(ahead.second) << " / " << TestSupport::show(serial.second);
  EXPECT_EQ(childKinds(ahead.second).size(), 3u);
}

}  // namespace

namespace {

TEST(FastCheckPref, DefaultMeansOn) {
  using B = Prefs::BoolWithDefaultValue;
  EXPECT_EQ(Prefs::readDefault(fastcheckPref()), B::Default);
  for (auto [v, on] : {std::pair{B::True, true}, {B::Default, true}, {B::False, false}}) {
    Prefs::set(fastcheckPref(), v);
    EXPECT_EQ(useFastChecking(), on);
  }
  Prefs::resetToDefaults();
}

}  // namespace
