// The check before propagation changes a replica, on real trees: each case
// synchronizes a tree, runs update detection, changes the tree between
// detection and the check, and looks at what the check says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "fs/case.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "support/zutil.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;
using Common::updateInfo;

// Runs checkNoUpdates against a real tree in a temporary directory. sync scans the tree and
// installs the result as the root's archive, detect scans one path against that archive, and check
// passes the finding to checkNoUpdates and returns the failure text. A change made before detect
// is part of the finding and passes; one made after it must be reported. Clocks, scan hooks and
// the archive table are global, so they are set before each test and cleared after it. The last
// test has no archive loaded at all.
Path P(const std::string& s) { return Path::fromString(s); }

const std::string updatedText = "Destination updated during synchronization\n";
// Expected only where the fast check can miss the change: a file whose length changed is reported
// without it.
const std::string hintText =
    "  (if this happens repeatedly on a file that has not been changed, \n"
    "  try running once with 'fastcheck' set to false)";

class ChecksTest : public testing::Test {
 public:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Far from every file's time, so that no guard against racy times
    // fires.
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    setStatusClockForTests([] { return 0.0; });
    // The hook is called with the path of each file whose contents are read. It keeps a list for
    // the tests and can make one chosen file fail.
    setScanHooksForTests({nullptr, nullptr, [this](const Path& p) {
                            fingerprinted_.push_back(p.toString());
                            // Throwing here stands in for a read error and works even for root,
                            // whom permission bits would not stop.
                            if (p.toString() == unreadable_) throw Util::Transient("cannot read " + unreadable_);
                          }});
    // These settings steer the scans made by the tests themselves; checkNoUpdates is not given
    // them.
    settings_.fastCheck = true;
    settings_.dirSkipping = true;
    settings_.unchangedDirStamp = 1000000;
  }
  void TearDown() override {
    // The hook holds a pointer to this object and must be gone before the object is.
    setScanHooksForTests({});
    setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    archives().erase(thisRootsGlobalName(root_));
    Zutil::setUpdateStatusPrinter(std::nullopt);
    Prefs::resetToDefaults();
  }

  std::string at(const std::string& rel) const { return tmp_.sub("r/" + rel); }
  void write(const std::string& rel, const std::string& contents) { tmp_.writeFile("r/" + rel, contents); }
  // Inside the class this name hides the system call, hence the leading colons. A failed ASSERT in
  // a helper ends the helper only, not the test that called it.
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(at(rel).c_str(), 0755), 0); }
  void remove(const std::string& rel) { ASSERT_EQ(::unlink(at(rel).c_str()), 0); }
  // Arguments are in the order of the system call: what the link points to, then where the link
  // is.
  void symlink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
  }
  // lstat, so that a link gives its own time and not that of its target.
  double mtime(const std::string& rel) {
    struct stat s {};
    EXPECT_EQ(::lstat(at(rel).c_str(), &s), 0);
    return static_cast<double>(s.st_mtim.tv_sec) + s.st_mtim.tv_nsec * 1e-9;
  }
  void setMtime(const std::string& rel, double t) {
    struct timespec ts[2];
    // Rounding down keeps the nanoseconds from going negative: 12.5 becomes 12 s and 500000000 ns,
    // and -0.5 becomes -1 s and 500000000 ns.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(t));
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // New contents in the same inode with the old time: what the fast check
  // cannot see.
  void rewriteKeepingTime(const std::string& rel, const std::string& contents) {
    // Read before the file is opened, because truncating and writing change the time.
    double t = mtime(rel);
    // Opening the existing file, not replacing it, keeps the inode. The caller must pass contents
    // of the old length, or the fast check would notice.
    int fd = ::open(at(rel).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
    setMtime(rel, t);
  }

  archive held() { return getArchive(thisRootsGlobalName(root_)); }
  archive heldAt(const std::string& path) { return getPathInArchive(held(), Path::empty(), P(path)).second; }
  ScanResult scan(const archive& a, const std::string& path) {
    // Cleared first, so that afterwards the list holds just what this scan read.
    fingerprinted_.clear();
    return buildUpdateRec(a, root_, P(path), settings_);
  }
  // The tree as two synchronizations leave it, installed as the root's
  // archive.
  void sync() {
    // Starting from no archive makes the first pass record everything as new; the second pass
    // scans the same tree against that result.
    archive a = NoArchive{};
    for (int i = 0; i < 2; ++i) {
      ScanResult r = scan(a, "");
      // The finding is applied to the archive the scan handed back, or to the previous one if it
      // handed back none.
      a = updateArchiveRec(r.second, r.first ? *r.first : a);
    }
    setArchiveLocal(thisRootsGlobalName(root_), a);
  }
  // Update detection at path, as the fast scan of a run finds it.
  updateInfo detect(const std::string& path) { return scan(heldAt(path), path).second; }
  // Gives "(no failure)" when nothing is thrown, so one comparison covers passing and failing
  // cases.
  std::string check(const std::string& path, const updateInfo& u) {
    return TestSupport::transientText([&] { checkNoUpdates(root_, P(path), u); });
  }

  TestSupport::TempDir tmp_;
  // Members are initialized in the order they are declared, so tmp_ must stay above this one: the
  // directory is made inside it.
  Fspath root_ = [this] {
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    return Fspath::fromTrusted(tmp_.sub("r"));
  }();
  ScanSettings settings_;
  // No test uses a file of this name, so by default no read fails.
  std::string unreadable_ = "\x01";
  std::vector<std::string> fingerprinted_;
};

// Every case starts from a new tree with a/b, a directory a and a link l. Detection and the check
// look at the same path, and the whole message is compared, so a second finding in the text would
// fail the case.
TEST_F(ChecksTest, DestinationChangedBetweenDetectionAndTheCheck) {
  using Step = std::function<void(ChecksTest&)>;
  auto nothing = [](ChecksTest&) {};
  struct Case {
    const char* what;
    Step before;  // between synchronization and detection
    Step after;   // between detection and the check
    const char* path;
    std::string text;
  } cases[] = {
      {"changed before detection only", [](ChecksTest& t) { t.write("a/b", "new contents"); }, nothing, "a/b",
       "(no failure)"},
      {"contents, new length", nothing, [](ChecksTest& t) { t.write("a/b", "longer contents"); }, "a/b",
       updatedText + "The contents of file a/b have been modified\n"},
      {"contents after a change found at detection", [](ChecksTest& t) { t.write("a/b", "second"); },
       [](ChecksTest& t) { t.write("a/b", "third!!"); }, "a/b",
       updatedText + "The contents of file a/b have been modified\n"},
      {"props", nothing, [](ChecksTest& t) { ::chmod(t.at("a/b").c_str(), 0600); }, "a/b",
       updatedText + "The properties of file a/b have been modified\n"},
      {"a new file", nothing, [](ChecksTest& t) { t.write("a/new", "n"); }, "a/new",
       updatedText + "The file a/new has been created\n"},
      {"a deletion", nothing, [](ChecksTest& t) { t.remove("a/b"); }, "a/b",
       updatedText + "The file a/b has been deleted\n"},
      {"a file become a directory", nothing,
       [](ChecksTest& t) {
         // Only what stands at the path now is reported: the directory created, not the file
         // deleted.
         t.remove("a/b");
         t.mkdir("a/b");
       },
       "a/b", updatedText + "The directory a/b has been created\n"},
      {"a directory become a file", nothing,
       [](ChecksTest& t) {
         // The directory has to be empty before rmdir can remove it.
         t.remove("a/b");
         ::rmdir(t.at("a").c_str());
         t.write("a", "now a file");
       },
       "a", updatedText + "The file a has been created\n"},
      {"a child of the directory deleted", nothing, [](ChecksTest& t) { t.remove("a/b"); }, "a",
       updatedText + "The file a/b has been deleted\n"},
      {"directory props", nothing, [](ChecksTest& t) { ::chmod(t.at("a").c_str(), 0700); }, "a",
       updatedText + "The properties of directory a have been modified\n"},
      {"a link's target", nothing,
       [](ChecksTest& t) {
         t.remove("l");
         t.symlink("elsewhere", "l");
       },
       "l", updatedText + "The symlink l has been modified\n"},
      {"a new link", nothing, [](ChecksTest& t) { t.symlink("x", "a/l2"); }, "a/l2",
       updatedText + "The symlink a/l2 has been created\n"},
      {"unreadable", nothing, [](ChecksTest& t) { t.unreadable_ = "a/b"; }, "a/b",
       "Could not check destination:\ncannot read a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The archive left by the previous case needs no clearing: sync scans from nothing and
    // replaces it.
    TestSupport::removeTree(tmp_.sub("r"));
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    // Must come before sync, whose scans go through the same hook.
    unreadable_ = "\x01";
    mkdir("a");
    // The modes are set explicitly after this, so the umask has no say and the later 0600 and 0700
    // are real changes.
    write("a/b", "old");
    ::chmod(at("a/b").c_str(), 0644);
    ::chmod(at("a").c_str(), 0755);
    symlink("target", "l");
    sync();
    c.before(*this);
    // The finding is what the check will accept; whatever the next step does is not in it.
    updateInfo u = detect(c.path);
    c.after(*this);
    EXPECT_EQ(check(c.path, u), c.text);
  }
}

TEST_F(ChecksTest, AnUnchangedPathAnswersTheExpectedEntry) {
  mkdir("d");
  write("d/x", "x");
  sync();
  // Made before detection, so the new file is part of the finding and must not count as a change.
  write("d/y", "new");
  updateInfo u = detect("d");
  // Forgets what detection read, leaving only the reads of the check.
  fingerprinted_.clear();
  archive expected = checkNoUpdates(root_, P("d"), u);
  // The answer is the old entry with the finding applied, so here it includes d/y.
  EXPECT_TRUE(archiveEqual(expected, updateArchiveRec(u, heldAt("d"))));
  // Every file was read again, the fast check notwithstanding.
  std::sort(fingerprinted_.begin(), fingerprinted_.end());
  EXPECT_EQ(fingerprinted_, (std::vector<std::string>{"d/x", "d/y"}));
}

TEST_F(ChecksTest, AChangeTheFastCheckMissedIsReportedWithTheHintAndMarked) {
  mkdir("a");
  write("a/b", "old");
  sync();
  // Taken now because the failing check below replaces the stamp in the held archive.
  Fileinfo::stamp before = std::get<ArchiveFile>(heldAt("a/b")).stamp();
  // Same length, inode and time as "old", so only reading the file shows the difference.
  rewriteKeepingTime("a/b", "OLD");
  updateInfo u = detect("a/b");
  ASSERT_TRUE(std::holds_alternative<Common::NoChange>(u));  // the fast check missed it
  EXPECT_EQ(check("a/b", u), updatedText + "The contents of file a/b have been modified\n" + hintText);
  // No real file has this inode, so the stamp cannot match and the next scan has to read the file.
  EXPECT_EQ(std::get<ArchiveFile>(heldAt("a/b")).stamp(), Fileinfo::stamp(Fileinfo::ByInode{impossibleInode}));
  EXPECT_NE(before, Fileinfo::stamp(Fileinfo::ByInode{impossibleInode}));

  // The next scan reads the file and finds the change.
  ScanResult r = scan(held(), "");
  EXPECT_EQ(fingerprinted_, std::vector<std::string>{"a/b"});
  EXPECT_FALSE(std::holds_alternative<Common::NoChange>(r.second));

  // With fast checking off no hint: the change could not have been missed.
  Prefs::set(fastcheckPref(), Prefs::BoolWithDefaultValue::False);
  // settings_ still has fast checking on: the hint follows the preference.
  EXPECT_EQ(check("a/b", Common::NoChange{}), updatedText + "The contents of file a/b have been modified\n");
}

// Only f is rewritten and marked. The first scan reads nothing and misses the change; after the
// mark f is read and g still is not.
TEST_F(ChecksTest, MarkPossiblyUpdatedMakesTheNextScanReadTheFile) {
  write("f", "same");
  write("g", "same");
  sync();
  rewriteKeepingTime("f", "SAME");
  EXPECT_TRUE(std::holds_alternative<Common::NoChange>(scan(held(), "").second));
  EXPECT_TRUE(fingerprinted_.empty());
  markPossiblyUpdated(root_, P("f"));
  ScanResult r = scan(held(), "");
  EXPECT_EQ(fingerprinted_, std::vector<std::string>{"f"});
  const auto& dc = std::get<Common::DirContent>(std::get<Common::Updated>(r.second).content);
  // g is unchanged and so is left out of the children altogether.
  ASSERT_EQ(dc.children.size(), 1u);
  EXPECT_EQ(dc.children[0].first.toString(), "f");
}

// A pseudo fingerprint (fastercheckUNSAFE) records the length the file had,
// nothing of its contents: a file of that length passes, any other length
// is a change.
TEST_F(ChecksTest, PseudoFingerprintsAcceptOnlyTheirLength) {
  write("f", "12345");
  sync();
  archive entry = heldAt("f");
  // A reference into entry, which therefore has to live as long as it is used.
  const ArchiveFile& real = std::get<ArchiveFile>(entry);
  archive pseudo = ArchiveFile(real.props(), Os::pseudoFingerprint("f", 5), real.stamp(), real.ress());
  replaceArchiveLocal(root_, P("f"), pseudo);

  // Five characters again, so other contents pass; the six written next do not.
  rewriteKeepingTime("f", "abcde");
  EXPECT_EQ(check("f", Common::NoChange{}), "(no failure)");
  write("f", "123456");
  EXPECT_EQ(check("f", Common::NoChange{}), updatedText + "The contents of file f have been modified\n");
}

// The children are taken in order: a has no change and is passed over, b is reported, and the
// deletion of c is never reached.
TEST_F(ChecksTest, ExplainUpdateReportsTheFirstFindingInOrder) {
  // Only the fingerprint depends on the argument; the other values are fillers.
  auto file = [](const char* contents) {
    return Common::Updated{
        Common::FileContent{
            Props::setLength(Props::dummy(), 1),
            Common::DataChanged{
                {Fingerprint::string(contents), Fingerprint::dummy()}, Fileinfo::ByInode{1}, Osx::Stamp::NoRess{}}},
        Common::NotArchived{}};
  };
  Common::DirContent d;
  d.props = Props::dummy();
  d.children = {{Name::fromString("a"), Common::NoChange{}},
                {Name::fromString("b"), file("b")},
                {Name::fromString("c"), Common::Updated{Common::NoContent{}, Common::NotArchived{}}}};
  EXPECT_EQ(TestSupport::transientText([&] {
              explainUpdate(P("top"), Common::Updated{d, Common::NotArchived{}});
            }),
            updatedText + "The file top/b has been created\n");
  EXPECT_EQ(TestSupport::transientText([] { explainUpdate(P("x"), Common::NoChange{}); }), "(no failure)");
  EXPECT_EQ(TestSupport::transientText([] { reportUpdate(true, "T\n"); }), updatedText + "T\n" + hintText);
}

}  // namespace

// A peer may ask for a check or an archive update before this host has
// loaded the root's archive: each such request gets an error of its own.
TEST(ArchiveNotLoaded, RequestsOutOfTurnAreTransientErrors) {
  TestSupport::TempDir tmp;
  // A new directory, so no other test can have installed an archive for this root.
  const Fspath root = Fspath::fromTrusted(tmp.path());
  const std::string text =
      "The archive of " + Fspath::toDebugString(root) + " is not loaded: its updates have not been looked for yet";
  // Even a request that would change nothing is refused.
  const updateInfo none = Common::NoChange{};
  EXPECT_EQ(TestSupport::transientText([&] { checkNoUpdates(root, P("a"), none); }), text);
  EXPECT_EQ(TestSupport::transientText([&] { updateArchive(root, P("a"), none); }), text);
  EXPECT_EQ(TestSupport::transientText([&] { translatePathLocal(root, P("a")); }), text);
}
