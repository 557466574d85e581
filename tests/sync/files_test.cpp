#include "sync/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "sync/copy.hpp"
#include "sync/abort.hpp"
#include "sync/stasher.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"

namespace {

Path p(const std::string& s) { return Path::fromString(s); }

std::string kind(const std::string& file) {
  struct stat sb {};
  if (::lstat(file.c_str(), &sb) != 0) return "absent";
  if (S_ISDIR(sb.st_mode)) return "dir";
  if (S_ISLNK(sb.st_mode)) return "link";
  return "file";
}

int modeOf(const std::string& file) {
  struct stat sb {};
  ::lstat(file.c_str(), &sb);
  return static_cast<int>(sb.st_mode & 07777);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const Name& n : Os::allChildrenOf(Fspath::fromTrusted(dir), Path())) out.push_back(n.toString());
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
T run(Lwt::Promise<T> pr) {
  return Lwt_unix::run(pr);
}

// Two local replicas with real archives: sync() records both as they are,
// detect() is update detection at a path, and the operations run against
// the archives of this process.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Far from every file's time, so that no guard against racy times fires.
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    Update::setStatusClockForTests([] { return 0.0; });
    ::mkdir(tmp_.sub("r1").c_str(), 0755);
    ::mkdir(tmp_.sub("r2").c_str(), 0755);
    Files::setCommitLogNameForTests(tmp_.sub("DANGER.README"));
    Stasher::initBackupsLocal();
    sync();
  }
  void TearDown() override {
    Files::setHooksForTests({});
    Files::setCommitLogNameForTests(std::nullopt);
    for (const Common::root* r : {&r1_, &r2_}) Update::archives().erase(Update::thisRootsGlobalName(r->second));
    Update::setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Abort::reset();
    Prefs::resetToDefaults();
  }
  static const Fspath& fs(const Common::root& r) { return r.second; }
  // Both replicas recorded as they are now.
  void sync() {
    for (const Common::root* r : {&r1_, &r2_}) {
      Update::archive a = Update::NoArchive{};
      for (int i = 0; i < 2; ++i) {
        Update::ScanResult res = Update::buildUpdateRec(a, fs(*r), Path::empty(), settings_);
        a = Update::updateArchiveRec(res.second, res.first ? *res.first : a);
      }
      Update::setArchiveLocal(Update::thisRootsGlobalName(fs(*r)), a);
    }
  }
  Update::archive heldAt(const Common::root& r, const std::string& path) {
    Update::archive a = Update::getArchive(Update::thisRootsGlobalName(fs(r)));
    return Update::getPathInArchive(a, Path::empty(), p(path)).second;
  }
  Common::updateInfo detect(const Common::root& r, const std::string& path) {
    return Update::buildUpdateRec(heldAt(r, path), fs(r), p(path), settings_).second;
  }
  // The copy of a new path from replica 1, as propagation starts it.
  Lwt::Promise<Lwt::Unit> copyNew(const std::string& path, std::vector<Props::t> fromParents = {},
                                  std::vector<Props::t> toParents = {}) {
    return Files::copy(Copy::CopyNew{}, r1_, p(path), detect(r1_, path), fromParents, r2_, p(path),
                       detect(r2_, path), toParents, false, Zutil::ItemId{});
  }
  Lwt::Promise<Lwt::Unit> replace(const std::string& path, bool notDefault, Common::updateInfo toUpdate) {
    std::int64_t len = Fileinfo::get(false, fs(r2_), p(path)).props.length;
    return Files::copy(Copy::ReplaceExisting{len, 0}, r1_, p(path), detect(r1_, path), {}, r2_, p(path), toUpdate,
                       {}, notDefault, Zutil::ItemId{});
  }
  bool logExists() { return kind(tmp_.sub("DANGER.README")) != "absent"; }

  TestSupport::TempDir tmp_;
  Common::root r1_{Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r1"))};
  Common::root r2_{Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r2"))};
  Update::ScanSettings settings_;
};

const std::string updatedText = "Destination updated during synchronization\n";

// ------------------------------------------------------------ deletions

TEST_F(FilesTest, DeleteForgetsThePathOnBothSides) {
  tmp_.writeFile("r1/f", "same");
  tmp_.writeFile("r2/f", "same");
  sync();
  ::unlink(tmp_.sub("r1/f").c_str());
  run(Files::delete_(r1_, p("f"), r2_, p("f"), detect(r2_, "f"), false));
  EXPECT_EQ(kind(tmp_.sub("r2/f")), "absent");
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r2_, "f")));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "f")));
}

TEST_F(FilesTest, DeletingATargetChangedSinceDetectionDeletesNothing) {
  ::mkdir(tmp_.sub("r2/d").c_str(), 0755);
  tmp_.writeFile("r2/d/x", "old");
  sync();
  Common::updateInfo u = detect(r2_, "d");
  tmp_.writeFile("r2/d/x", "changed since");
  Prefs::set(Files::copyonconflictPref(), true);
  std::string err =
      TestSupport::transientText([&] { run(Files::delete_(r1_, p("d"), r2_, p("d"), u, true)); });
  EXPECT_EQ(err.rfind(updatedText, 0), 0u) << err;
  EXPECT_EQ(tmp_.readFile("r2/d/x"), "changed since");
  // Neither archive lost the path, and no conflict copy was left behind.
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveDir>(heldAt(r2_, "d")));
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"d"});
}

// ------------------------------------------------------------ copies

TEST_F(FilesTest, CopyOfATreeArrivesWholeAndIsRecorded) {
  ::mkdir(tmp_.sub("r1/d").c_str(), 0750);
  ::mkdir(tmp_.sub("r1/d/sub").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "aa");
  tmp_.writeFile("r1/d/sub/b", "bb");
  ::symlink("a", tmp_.sub("r1/d/l").c_str());
  run(copyNew("d"));
  EXPECT_EQ(tmp_.readFile("r2/d/a"), "aa");
  EXPECT_EQ(tmp_.readFile("r2/d/sub/b"), "bb");
  EXPECT_EQ(kind(tmp_.sub("r2/d/l")), "link");
  EXPECT_EQ(modeOf(tmp_.sub("r2/d")), 0750);
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"d"});  // no temporary left
  EXPECT_FALSE(logExists());
  // Both archives hold the tree, and a new detection finds nothing to do.
  EXPECT_EQ(std::get<Update::ArchiveDir>(heldAt(r2_, "d")).children().size(), 3u);
  EXPECT_EQ(std::get<Update::ArchiveDir>(heldAt(r1_, "d")).children().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(r2_, "d")));
  EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(r1_, "d")));
}

TEST_F(FilesTest, DirectoryCopyWithOneUnreadableFile) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  for (std::string n : {"a", "b", "c"}) tmp_.writeFile("r1/d/" + n, n);
  Common::updateInfo from = detect(r1_, "d"), to = detect(r2_, "d");
  ::unlink(tmp_.sub("r1/d/b").c_str());  // b cannot be read any more
  std::string err = TestSupport::transientText([&] {
    run(Files::copy(Copy::CopyNew{}, r1_, p("d"), from, {}, r2_, p("d"), to, {}, false, Zutil::ItemId{}));
  });
  EXPECT_NE(err.find("copying locally"), std::string::npos) << err;
  EXPECT_EQ(entries(tmp_.sub("r2/d")), (std::vector<std::string>{"a", "c"}));
  // The target records what arrived; the source forgets the failed path.
  EXPECT_EQ(std::get<Update::ArchiveDir>(heldAt(r2_, "d")).children().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "d/b")));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(heldAt(r1_, "d/a")));
}

// A tree's copies start as the copy region frees slots, so that a big tree
// never holds a waiting copy for each of its files.
TEST_F(FilesTest, TreeCopyStartsChildrenAsTheRegionFreesSlots) {
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  for (std::string s : {"x", "y"}) {
    ::mkdir(tmp_.sub("r1/d/" + s).c_str(), 0755);
    for (int i = 0; i < 10; ++i) tmp_.writeFile("r1/d/" + s + "/f" + std::to_string(i), "data" + s);
  }
  const Lwt_util::region& reg = Files::copyRegion();
  const int savedSize = reg->size;
  Lwt_util::resize_region(reg, 3);
  // Each copy is held until the test lets it finish, oldest first.
  std::deque<std::function<void()>> held;
  int started = 0;
  Files::setCopyFile([&](Common::root from, Path pathFrom, Common::root, Fspath fspathTo, Path pathTo,
                         Path realPathTo, Copy::update u, Props::t desc, Os::fullfingerprint,
                         std::optional<Fileinfo::stamp>, Osx::ressStamp, Zutil::ItemId) {
    ++started;
    Lwt::Promise<Fileinfo::t> w = Lwt::wait<Fileinfo::t>();
    held.push_back([=] {
      Copy::localFile(from.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, 0);
      Lwt::wakeup(w, Fileinfo::get(false, fspathTo, pathTo));
    });
    return w;
  });
  Lwt::Promise<Lwt::Unit> copy = copyNew("d");
  std::size_t mostWaiting = 0;
  while (!held.empty()) {
    mostWaiting = std::max(mostWaiting, reg->waiters.size());
    EXPECT_LE(held.size(), 3u);
    std::function<void()> finish = held.front();
    held.pop_front();
    finish();
  }
  run(copy);
  Lwt_util::resize_region(reg, savedSize);
  Files::setCopyFile({});
  // At most one step waits for each of the three directories.
  EXPECT_LE(mostWaiting, 3u);
  EXPECT_EQ(started, 20);
  EXPECT_EQ(entries(tmp_.sub("r2/d/y")).size(), 10u);
  EXPECT_EQ(tmp_.readFile("r2/d/y/f9"), "datay");
  EXPECT_EQ(std::get<Update::ArchiveDir>(heldAt(r2_, "d/x")).children().size(), 10u);
}

TEST_F(FilesTest, ItemFailsWithTheEarliestError) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  for (std::string n : {"a", "b", "c"}) tmp_.writeFile("r1/d/" + n, n);
  Common::updateInfo from = detect(r1_, "d"), to = detect(r2_, "d");
  ::unlink(tmp_.sub("r1/d/a").c_str());
  ::unlink(tmp_.sub("r1/d/c").c_str());
  std::string err = TestSupport::transientText([&] {
    run(Files::copy(Copy::CopyNew{}, r1_, p("d"), from, {}, r2_, p("d"), to, {}, false, Zutil::ItemId{}));
  });
  EXPECT_NE(err.find("r1/d/a"), std::string::npos) << err;
  EXPECT_EQ(entries(tmp_.sub("r2/d")), std::vector<std::string>{"b"});
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "d/a")));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "d/c")));
}

TEST_F(FilesTest, FailedTopNodeMovesNothingAndAbortedTopSaysSo) {
  tmp_.writeFile("r1/f", "x");
  Common::updateInfo from = detect(r1_, "f"), to = detect(r2_, "f");
  ::unlink(tmp_.sub("r1/f").c_str());
  EXPECT_NE(TestSupport::transientText([&] {
              run(Files::copy(Copy::CopyNew{}, r1_, p("f"), from, {}, r2_, p("f"), to, {}, false, Zutil::ItemId{}));
            }).find("copying locally"),
            std::string::npos);
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r2_, "f")));
  // With maxerrors 0 every node stops before it starts: no error is
  // recorded, and the item fails with "Aborted".
  tmp_.writeFile("r1/f", "x");
  Prefs::set(Abort::maxerrors(), std::int64_t{0});
  EXPECT_EQ(TestSupport::transientText([&] { run(copyNew("f")); }), "Aborted");
  EXPECT_EQ(kind(tmp_.sub("r2/f")), "absent");
}

// A whole replica copied to a root not yet there goes to a temporary tree
// beside the root: its writes are guarded like the root's own, so a
// directory of that tree swapped for a link during the copy takes nothing.
TEST_F(FilesTest, TheTemporaryTreeOfAWholeRootTakesNoWriteThroughASwappedDirectory) {
  struct Restore {
    ~Restore() { Copy::setExclusiveOpenForTests(nullptr); }
  } restore;
  Fs::noteReplicaRoot(fs(r2_));
  ::mkdir(tmp_.sub("outside").c_str(), 0755);
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "aa");
  ::rmdir(tmp_.sub("r2").c_str());
  Common::updateInfo from = detect(r1_, ""), to = detect(r2_, "");
  bool swapped = false;
  Copy::setExclusiveOpenForTests([&](const Fspath& f) -> System::file_descr {
    const std::string s = f.toSysPath();
    const std::string dir = s.substr(0, s.rfind('/'));
    if (!swapped && dir != tmp_.path() && dir.size() > 2 && dir.compare(dir.size() - 2, 2, "/d") == 0) {
      swapped = true;
      EXPECT_EQ(::rename(dir.c_str(), tmp_.sub("away").c_str()), 0);
      EXPECT_EQ(::symlink(tmp_.sub("outside").c_str(), dir.c_str()), 0);
    }
    return Fs::openfile(f, {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::excl}, 0600);
  });
  std::string err = TestSupport::transientText([&] {
    run(Files::copy(Copy::CopyNew{}, r1_, Path::empty(), from, {}, r2_, Path::empty(), to, {}, false,
                    Zutil::ItemId{}));
  });
  EXPECT_TRUE(swapped);
  EXPECT_NE(err.find("is now a symbolic link"), std::string::npos) << err;
  EXPECT_TRUE(entries(tmp_.sub("outside")).empty());
}

TEST_F(FilesTest, StaleTemporaryDirectoryIsReused) {
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "new");
  Path temp = Os::genTempPath(false, fs(r2_), p("d"), Os::tempNamePrefix, Os::currentTempSuffix());
  std::string t = tmp_.sub("r2/" + temp.toString());
  ::mkdir(t.c_str(), 0755);
  tmp_.writeFile("r2/" + temp.toString() + "/a", "partial");
  tmp_.writeFile("r2/" + temp.toString() + "/junk", "spurious");
  ::chmod(t.c_str(), 0500);
  run(copyNew("d"));
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"d"});
  EXPECT_EQ(entries(tmp_.sub("r2/d")), std::vector<std::string>{"a"});
  EXPECT_EQ(tmp_.readFile("r2/d/a"), "new");
  EXPECT_EQ(modeOf(tmp_.sub("r2/d")), 0755);
}

// Whatever else holds the directory's temporary name is removed first;
// a link there is not followed.
TEST_F(FilesTest, ALeftoverAtTheTemporaryNameMakesWayForTheDirectory) {
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "new");
  ::mkdir(tmp_.sub("outside").c_str(), 0755);
  const Path temp = Os::genTempPath(false, fs(r2_), p("d"), Os::tempNamePrefix, Os::currentTempSuffix());
  const std::string t = tmp_.sub("r2/" + temp.toString());
  struct Case {
    std::string what;
    std::function<void()> leave;
  } cases[] = {
      {"a file", [&] { tmp_.writeFile("r2/" + temp.toString(), "left by a crash"); }},
      {"a link to a directory", [&] { ::symlink(tmp_.sub("outside").c_str(), t.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::removeTree(tmp_.sub("r2/d"));
    sync();
    c.leave();
    run(copyNew("d"));
    EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"d"});
    EXPECT_EQ(kind(tmp_.sub("r2/d")), "dir");
    EXPECT_EQ(tmp_.readFile("r2/d/a"), "new");
    EXPECT_TRUE(entries(tmp_.sub("outside")).empty());
  }
}

// The source file is replaced by another one of the same length and time
// while its directory is copied: only its inode tells, and the file fails.
TEST_F(FilesTest, ASourceReplacedDuringADirectoryCopyFailsThatFile) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "first");
  tmp_.writeFile("r1/d/b", "other");
  Common::updateInfo from = detect(r1_, "d"), to = detect(r2_, "d");
  Files::setCopyFile([this](Common::root rf, Path pf, Common::root rt, Fspath ft, Path pt, Path real, Copy::update u,
                            Props::t desc, Os::fullfingerprint fp, std::optional<Fileinfo::stamp> stamp,
                            Osx::ressStamp ress, Zutil::ItemId id) {
    if (pf.toString() == "d/a") {
      struct stat sb {};
      ::lstat(tmp_.sub("r1/d/a").c_str(), &sb);
      tmp_.writeFile("r1/d/.a.new", "secnd");
      const struct timespec times[2] = {sb.st_atim, sb.st_mtim};
      ::utimensat(AT_FDCWD, tmp_.sub("r1/d/.a.new").c_str(), times, 0);
      ::rename(tmp_.sub("r1/d/.a.new").c_str(), tmp_.sub("r1/d/a").c_str());
    }
    return Copy::file(rf, pf, rt, ft, pt, real, u, desc, fp, stamp, ress, id);
  });
  std::string err = TestSupport::transientText([&] {
    run(Files::copy(Copy::CopyNew{}, r1_, p("d"), from, {}, r2_, p("d"), to, {}, false, Zutil::ItemId{}));
  });
  Files::setCopyFile({});
  EXPECT_EQ(err, "The source file " + tmp_.sub("r1/d/a") +
                     "\nhas been modified during synchronization.  Transfer aborted.");
  EXPECT_EQ(entries(tmp_.sub("r2/d")), std::vector<std::string>{"b"});
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "d/a")));
}

TEST_F(FilesTest, MissingParentsAreCreatedOutermostFirstWithTheirOwnBits) {
  for (auto [d, m] : std::vector<std::pair<std::string, int>>{{"x", 0711}, {"x/y", 0750}, {"x/y/z", 0705}}) {
    ::mkdir(tmp_.sub("r1/" + d).c_str(), m);
    ::chmod(tmp_.sub("r1/" + d).c_str(), m);
  }
  ::mkdir(tmp_.sub("r2/x").c_str(), 0755);
  tmp_.writeFile("r1/x/y/z/f", "deep");
  auto propsOf = [&](const std::string& d) { return Fileinfo::get(false, fs(r1_), p(d)).props; };
  std::vector<Props::t> from{propsOf("x"), propsOf("x/y"), propsOf("x/y/z")}, to{propsOf("x")};
  run(copyNew("x/y/z/f", from, to));
  EXPECT_EQ(tmp_.readFile("r2/x/y/z/f"), "deep");
  EXPECT_EQ(modeOf(tmp_.sub("r2/x")), 0755);  // existed: left alone
  EXPECT_EQ(modeOf(tmp_.sub("r2/x/y")), 0750);
  EXPECT_EQ(modeOf(tmp_.sub("r2/x/y/z")), 0705);
}

TEST_F(FilesTest, ParentsThatCannotBeCreatedFailTheItem) {
  tmp_.writeFile("r2/x", "a file where a directory should be");
  std::vector<Props::t> props{Props::defaultDirProps(), Props::defaultDirProps()};
  EXPECT_NE(TestSupport::transientText([&] { Files::createParentDirectories(fs(r2_), p("x/y/f"), props); })
                .find("Error in creating parent directories"),
            std::string::npos);
}

TEST_F(FilesTest, SetPropOnChangedDataStashesTheCurrentVersion) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupcurrPred(), {"Name f"});
  Stasher::initBackupsLocal();
  tmp_.writeFile("r1/f", "source data");
  tmp_.writeFile("r2/f", "target data");
  ::chmod(tmp_.sub("r1/f").c_str(), 0600);
  ::chmod(tmp_.sub("r2/f").c_str(), 0644);
  sync();
  tmp_.writeFile("r2/f", "target data, changed");
  Common::updateInfo to = detect(r2_, "f"), from = detect(r1_, "f");
  Props::t newProps = Fileinfo::get(false, fs(r1_), p("f")).props;
  Props::t oldProps = Fileinfo::get(false, fs(r2_), p("f")).props;
  run(Files::setProp(r1_, p("f"), r2_, p("f"), newProps, oldProps, from, to));
  EXPECT_EQ(modeOf(tmp_.sub("r2/f")), 0600);
  EXPECT_EQ(tmp_.readFile("r2/.bak.0.f"), "target data, changed");
  EXPECT_EQ(Props::perms(std::get<Update::ArchiveFile>(heldAt(r2_, "f")).props()), 0600);
}

// ------------------------------------------------------------ local copies on the work pool

// An archive as text, without the fast-check stamps of its files: a copy
// made twice gets new inodes, and nothing else may differ.
std::string archiveText(const Update::archive& a) {
  if (const auto* f = std::get_if<Update::ArchiveFile>(&a))
    return "file " + Props::toString(f->props()) + " " + Os::fullfingerprint_to_string(f->fingerprint());
  if (const auto* d = std::get_if<Update::ArchiveDir>(&a)) {
    std::string out = "dir " + Props::toString(d->props()) + " {";
    d->children().iter([&](const Name& n, const Update::archive& c) { out += n.toString() + ": " + archiveText(c) + "; "; });
    return out + "}";
  }
  if (const auto* l = std::get_if<Update::ArchiveSymlink>(&a)) return "link " + l->target;
  return "none";
}

// Every entry under dir: its kind, bits, time, and contents or target.
std::string treeOf(const std::string& dir, const std::string& rel = "") {
  std::string out;
  for (const std::string& n : entries(dir)) {
    const std::string f = dir + "/" + n, r = rel + "/" + n;
    struct stat sb {};
    ::lstat(f.c_str(), &sb);
    out += r + " " + kind(f) + " " + std::to_string(modeOf(f));
    if (S_ISLNK(sb.st_mode)) {
      char buf[256];
      const ssize_t k = ::readlink(f.c_str(), buf, sizeof buf);
      out += " -> " + std::string(buf, std::size_t(std::max<ssize_t>(k, 0))) + "\n";
    } else if (S_ISDIR(sb.st_mode)) {
      out += "\n" + treeOf(f, r);
    } else {
      std::string data;
      if (int fd = ::open(f.c_str(), O_RDONLY); fd >= 0) {
        char buf[65536];
        for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, std::size_t(k));
        ::close(fd);
      }
      out += " t" + std::to_string(sb.st_mtim.tv_sec) + " " + std::to_string(data.size()) + " " +
             std::to_string(std::hash<std::string>{}(data)) + "\n";
    }
  }
  return out;
}

std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + i / 4096);
  return s;
}

class PooledCopyTest : public FilesTest {
 protected:
  void TearDown() override {
    Copy::setPooledCopyLimitForTests(std::nullopt);
    Copy::setPooledBlockHookForTests({});
    FilesTest::TearDown();
  }
  struct Outcome {
    std::string tree, error, target, source;
  };
  // Copies r1/d into r2 with files up to limit on the pool; r2 and both
  // archives are put back afterwards.  between runs after detection.
  Outcome copyWith(std::int64_t limit, const std::function<void()>& between) {
    Copy::setPooledCopyLimitForTests(limit);
    Common::updateInfo from = detect(r1_, "d"), to = detect(r2_, "d");
    between();
    Outcome o;
    o.error = TestSupport::transientText([&] {
      run(Files::copy(Copy::CopyNew{}, r1_, p("d"), from, {}, r2_, p("d"), to, {}, false, Zutil::ItemId{}));
    });
    o.tree = treeOf(tmp_.sub("r2"));
    o.target = archiveText(heldAt(r2_, "d"));
    o.source = archiveText(heldAt(r1_, "d"));
    targetArchive = heldAt(r2_, "d");
    TestSupport::removeTree(tmp_.sub("r2/d"));
    return o;
  }
  Update::archive targetArchive;
  void mkdirs(std::initializer_list<std::pair<const char*, int>> dirs) {
    for (auto [d, m] : dirs) {
      ::mkdir(tmp_.sub(std::string("r1/") + d).c_str(), 0755);
      ::chmod(tmp_.sub(std::string("r1/") + d).c_str(), m);
    }
  }
};

// Whatever the tree, the copies on the pool leave the same replica, the
// same archives and the same error as the copies one after the other.
TEST_F(PooledCopyTest, PooledAndSerialCopiesAgree) {
  Prefs::set(Abort::maxerrors(), std::int64_t{100});
  // The copies keep the sources' times, so that the two runs compare
  // equal whatever second each of them writes in.
  Prefs::set(Props::timesPref(), true);
  struct Case {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> gone = {};  // taken away after detection
    std::int64_t limit = 1 << 20;        // of the pooled copies
  } cases[] = {
      {"forty files of many sizes",
       [&] {
         mkdirs({{"d", 0755}});
         const std::size_t sizes[] = {0, 1, 4095, 65536, 262143, 262144, 262145, 700001};
         for (int i = 0; i < 40; ++i)
           tmp_.writeFile("r1/d/f" + std::to_string(i), bytes(sizes[i % 8], char('a' + i)));
       }},
      {"nested, with links, bits and a read-only directory",
       [&] {
         mkdirs({{"d", 0750}, {"d/x", 0755}, {"d/x/ro", 0555}, {"d/y", 0711}});
         for (const char* f : {"d/a", "d/x/b", "d/y/c"}) tmp_.writeFile(std::string("r1/") + f, bytes(5000, f[2]));
         ::chmod(tmp_.sub("r1/d/x").c_str(), 0755);
         ::chmod(tmp_.sub("r1/d/x/ro").c_str(), 0755);
         tmp_.writeFile("r1/d/x/ro/in", "inside");
         ::chmod(tmp_.sub("r1/d/x/ro").c_str(), 0555);
         ::chmod(tmp_.sub("r1/d/a").c_str(), 0640);
         ::chmod(tmp_.sub("r1/d/y/c").c_str(), 0755);
         ::symlink("a", tmp_.sub("r1/d/la").c_str());
         ::symlink("nowhere", tmp_.sub("r1/d/x/dangling").c_str());
       }},
      {"files above and below the limit, two of them gone",
       [&] {
         mkdirs({{"d", 0755}, {"d/s", 0755}});
         for (int i = 0; i < 12; ++i)
           tmp_.writeFile("r1/d/s/f" + std::to_string(i), bytes(i % 2 ? 300000 : 900, char('k' + i)));
       },
       {"d/s/f3", "d/s/f8"},
       100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::removeTree(tmp_.sub("r1/d"));
    c.make();
    // Moved away and back, so that the source stays as detected; their
    // directories keep one time, whatever second the moves happen in.
    auto pinParents = [&] {
      const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
      for (const std::string& g : c.gone)
        ::utimensat(AT_FDCWD, tmp_.sub("r1/" + g.substr(0, g.rfind('/'))).c_str(), fixed, 0);
    };
    auto away = [&] {
      for (const std::string& g : c.gone) ::rename(tmp_.sub("r1/" + g).c_str(), tmp_.sub(g.substr(4)).c_str());
      pinParents();
    };
    auto back = [&] {
      for (const std::string& g : c.gone) ::rename(tmp_.sub(g.substr(4)).c_str(), tmp_.sub("r1/" + g).c_str());
      pinParents();
    };
    pinParents();
    sync();
    const Outcome serial = copyWith(-1, away);
    back();
    sync();
    const Outcome pooled = copyWith(c.limit, away);
    back();
    EXPECT_EQ(pooled.tree, serial.tree);
    EXPECT_EQ(pooled.error, serial.error);
    EXPECT_EQ(pooled.target, serial.target);
    EXPECT_EQ(pooled.source, serial.source);
    EXPECT_NE(serial.tree.find("/d dir"), std::string::npos) << serial.tree;
    sync();
  }
}

// A pooled copy failing in its middle fails that file alone: the others
// arrive, no partial or temporary file stays, the source is untouched.
TEST_F(PooledCopyTest, AFailureInTheMiddleFailsItsOwnFileOnly) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  mkdirs({{"d", 0755}});
  const std::string big = bytes(700000, 'b');
  for (std::string n : {"a", "c"}) tmp_.writeFile("r1/d/" + n, n);
  tmp_.writeFile("r1/d/b", big);
  struct Case {
    std::string what;
    int code;
    const char* call;
  } cases[] = {{"an unreadable source", EIO, "read"}, {"a full target", ENOSPC, "write"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sync();
    const std::string source = tmp_.sub("r1/d/b");
    Copy::setPooledBlockHookForTests([c, source](const std::string& from, std::int64_t offset) {
      if (from == source && offset > 0) throw OsError(c.code, c.call, from);
    });
    const Outcome o = copyWith(1 << 20, [] {});
    EXPECT_EQ(o.error, "Error in readWriteBounded:\n" + OsError(c.code, c.call, source).message() + " [" + c.call +
                           "(" + source + ")]");
    EXPECT_EQ(o.tree.find("/d/b "), std::string::npos) << o.tree;
    EXPECT_NE(o.tree.find("/d/a "), std::string::npos) << o.tree;
    EXPECT_NE(o.tree.find("/d/c "), std::string::npos) << o.tree;
    EXPECT_EQ(o.tree.find(".zintra."), std::string::npos) << o.tree;
    EXPECT_EQ(std::get<Update::ArchiveDir>(targetArchive).children().size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "d/b")));
    EXPECT_EQ(tmp_.readFile("r1/d/b"), big);
  }
  // A single file failing so leaves no partial temporary file either.
  tmp_.writeFile("r1/f", big);
  sync();
  Copy::setPooledCopyLimitForTests(1 << 20);
  Copy::setPooledBlockHookForTests([](const std::string&, std::int64_t offset) {
    if (offset > 0) throw OsError(ENOSPC, "write", "f");
  });
  EXPECT_NE(TestSupport::transientText([&] { run(copyNew("f")); }).find("readWriteBounded"), std::string::npos);
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{});
  EXPECT_EQ(tmp_.readFile("r1/f"), big);
}

// The item's error is its first failure in the order of the tree, even
// when a later file fails sooner (here at its opening, while the earlier
// one is still being copied).
TEST_F(PooledCopyTest, TheItemFailsWithItsFirstErrorInTreeOrder) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  mkdirs({{"d", 0755}});
  tmp_.writeFile("r1/d/b", bytes(700000, 'b'));
  tmp_.writeFile("r1/d/c", "c");
  sync();
  const std::string source = tmp_.sub("r1/d/b");
  Copy::setPooledBlockHookForTests([source](const std::string& from, std::int64_t offset) {
    if (from == source && offset > 0) throw OsError(EIO, "read", from);
  });
  const Outcome o = copyWith(1 << 20, [&] { ::unlink(tmp_.sub("r1/d/c").c_str()); });
  EXPECT_NE(o.error.find("readWriteBounded"), std::string::npos) << o.error;
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(heldAt(r1_, "d/c")));
}

// The source rewritten while the pool copies it: the written data no longer
// matches the detected fingerprint, and the source check names the file.
TEST_F(PooledCopyTest, ASourceChangedDuringThePooledCopyIsCaught) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  mkdirs({{"d", 0755}});
  tmp_.writeFile("r1/d/a", "a");
  tmp_.writeFile("r1/d/b", bytes(700000, 'b'));
  sync();
  const std::string source = tmp_.sub("r1/d/b"), changed = bytes(700000, 'z');
  std::atomic<int> rewritten{0};
  Copy::setPooledBlockHookForTests([&, source](const std::string& from, std::int64_t offset) {
    if (from != source || offset == 0 || rewritten.exchange(1) != 0) return;
    const int fd = ::open(source.c_str(), O_WRONLY);
    if (fd >= 0 && ::pwrite(fd, changed.data(), changed.size(), 0) == ssize_t(changed.size())) ::close(fd);
  });
  const Outcome o = copyWith(1 << 20, [] {});
  EXPECT_EQ(rewritten.load(), 1);
  EXPECT_EQ(o.error, "The source file " + source + "\nhas been modified during synchronization.  Transfer aborted.");
  EXPECT_EQ(o.tree.find("/d/b "), std::string::npos) << o.tree;
  EXPECT_NE(o.tree.find("/d/a "), std::string::npos) << o.tree;
  EXPECT_EQ(o.tree.find(".zintra."), std::string::npos) << o.tree;
  EXPECT_EQ(tmp_.readFile("r1/d/b"), changed);
}

// A directory of the copy swapped for a link after the scheduler's thread
// placed a file in it and before the worker made the file: nothing goes
// through the link or into the directory moved away, and the item fails
// as a write through a swapped directory does.  The directory is walked to
// for the first file and held for the later ones.
TEST_F(PooledCopyTest, ADirectorySwappedForALinkBeforeTheWorkerOpensTakesNoWrite) {
  struct Restore {
    ~Restore() { Copy::setPooledStepHookForTests(nullptr); }
  } restore;
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  Fs::noteReplicaRoot(fs(r2_));
  mkdirs({{"d", 0755}, {"d/s", 0755}});
  for (const char* f : {"a", "b", "c"}) tmp_.writeFile(std::string("r1/d/s/") + f, bytes(20000, f[0]));
  ::mkdir(tmp_.sub("outside").c_str(), 0755);
  for (const char* victim : {"a", "c"}) {
    SCOPED_TRACE(victim);
    bool swapped = false;
    Copy::setPooledStepHookForTests([&, victim](const std::string& step, const std::string& target) {
      const std::string dir = target.substr(0, target.rfind('/'));
      if (swapped || step != "create" || target.substr(target.rfind('/') + 1) != victim) return;
      swapped = true;
      EXPECT_EQ(::rename(dir.c_str(), tmp_.sub("away").c_str()), 0);
      EXPECT_EQ(::symlink(tmp_.sub("outside").c_str(), dir.c_str()), 0);
    });
    const Outcome o = copyWith(1 << 20, [] {});
    EXPECT_TRUE(swapped);
    // A later victim's item fails first on the files made before the swap,
    // which moved away with their directory.
    if (std::string(victim) == "a") {
      EXPECT_NE(o.error.find("is now a symbolic link"), std::string::npos) << o.error;
    }
    EXPECT_FALSE(o.error.empty());
    EXPECT_TRUE(entries(tmp_.sub("outside")).empty());
    for (const std::string& e : entries(tmp_.sub("away"))) EXPECT_NE(e, victim);
    TestSupport::removeTree(tmp_.sub("away"));
    for (const std::string& e : entries(tmp_.sub("r2"))) TestSupport::removeTree(tmp_.sub("r2/" + e));
  }
}

// A step of the worker's work on a file that fails hands the file to the
// scheduler's thread, which does that work the ordinary way: the copy
// arrives whole with its own bits, as a copy one after the other leaves it.
TEST_F(PooledCopyTest, AWorkerStepThatFailsLeavesTheFileToTheOrdinaryWay) {
  struct Restore {
    ~Restore() { Copy::setPooledStepHookForTests(nullptr); }
  } restore;
  Prefs::set(Props::timesPref(), true);
  mkdirs({{"d", 0755}});
  tmp_.writeFile("r1/d/a", bytes(30000, 'a'));
  tmp_.writeFile("r1/d/b", bytes(3, 'b'));
  ::chmod(tmp_.sub("r1/d/a").c_str(), 0751);
  ::chmod(tmp_.sub("r1/d/b").c_str(), 0640);
  sync();
  const Outcome serial = copyWith(-1, [] {});
  // Times are kept so the two trees compare; they leave the permissions to
  // the scheduler's thread, so the chmod step is checked with them off.
  Prefs::set(Props::timesPref(), false);
  const Outcome serialNoTimes = copyWith(-1, [] {});
  for (const char* step : {"create", "chmod"}) {
    SCOPED_TRACE(step);
    Prefs::set(Props::timesPref(), std::string(step) == "create");
    std::atomic<int> failed{0};
    Copy::setPooledStepHookForTests([&, step](const std::string& s, const std::string& target) {
      if (s != step) return;
      ++failed;
      throw OsError(EACCES, s == "create" ? "open" : "chmod", target);
    });
    const Outcome o = copyWith(1 << 20, [] {});
    EXPECT_EQ(failed.load(), 2);
    const Outcome& expected = std::string(step) == "create" ? serial : serialNoTimes;
    EXPECT_EQ(o.error, expected.error);
    EXPECT_EQ(o.tree, expected.tree);
    EXPECT_EQ(o.target, expected.target);
  }
}

// ------------------------------------------------------------ rename and the commit log

class FilesRenameTest : public FilesTest {
 protected:
  void rename(const std::string& temp, const std::string& final) {
    Files::performRename(r2_.second, p(final), r2_.second, p(temp), p(final), Update::NoArchive{});
  }
  std::vector<std::string> steps_;
  std::vector<bool> logDuring_;
  void watchMoves(int failAt = 0) {
    Files::Hooks h;
    h.beforeMove = [this, failAt](int step) {
      steps_.push_back(std::to_string(step));
      logDuring_.push_back(logExists());
      if (step == failAt) throw Util::Transient("injected failure");
    };
    Files::setHooksForTests(h);
  }
};

TEST_F(FilesRenameTest, FileOverFileIsOneStepWithoutLog) {
  tmp_.writeFile("r2/.zintra.t", "new");
  tmp_.writeFile("r2/f", "old");
  watchMoves();
  rename(".zintra.t", "f");
  EXPECT_EQ(tmp_.readFile("r2/f"), "new");
  EXPECT_TRUE(steps_.empty());
  EXPECT_FALSE(logExists());
}

TEST_F(FilesRenameTest, DirectoryTakesTwoStepsWithTheLogOnlyDuringTheMoves) {
  ::mkdir(tmp_.sub("r2/.zintra.t").c_str(), 0755);
  tmp_.writeFile("r2/.zintra.t/x", "new");
  tmp_.writeFile("r2/f", "old file");
  watchMoves();
  rename(".zintra.t", "f");
  EXPECT_EQ(steps_, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(logDuring_, (std::vector<bool>{true, true}));
  EXPECT_FALSE(logExists());
  EXPECT_EQ(tmp_.readFile("r2/f/x"), "new");
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"f"});  // the old one is gone
}

TEST_F(FilesRenameTest, WindowsReplacesEvenFilesInTwoSteps) {
  Util::ScopedOsKind win(Util::OsKind::Win32);
  tmp_.writeFile("r2/.zintra.t", "new");
  tmp_.writeFile("r2/f", "old");
  watchMoves();
  rename(".zintra.t", "f");
  EXPECT_EQ(steps_.size(), 2u);
  EXPECT_EQ(tmp_.readFile("r2/f"), "new");
}

TEST_F(FilesRenameTest, FailedFirstMoveClearsTheLog) {
  ::mkdir(tmp_.sub("r2/.zintra.t").c_str(), 0755);
  tmp_.writeFile("r2/f", "old");
  watchMoves(1);
  EXPECT_EQ(TestSupport::transientText([&] { rename(".zintra.t", "f"); }), "injected failure");
  EXPECT_FALSE(logExists());
  EXPECT_EQ(tmp_.readFile("r2/f"), "old");
}

TEST_F(FilesRenameTest, FailedSecondMoveKeepsTheLogAndIsFatal) {
  ::mkdir(tmp_.sub("r2/.zintra.t").c_str(), 0755);
  tmp_.writeFile("r2/f", "old");
  watchMoves(2);
  std::string text = TestSupport::fatalText([&] { rename(".zintra.t", "f"); });
  EXPECT_NE(text.find("injected failure"), std::string::npos);
  EXPECT_TRUE(logExists());
  // The next run stops, and no other two-step rename can start.
  EXPECT_EQ(TestSupport::fatalText([] { Files::processCommitLog(); }),
            "Warning: the previous run of zintra terminated in a dangerous state.\n            Please consult the "
            "file " + tmp_.sub("DANGER.README") + ", delete it, and try again.");
  Files::setHooksForTests({});
  ::mkdir(tmp_.sub("r2/.zintra.u").c_str(), 0755);
  tmp_.writeFile("r2/g", "old");
  EXPECT_NE(TestSupport::fatalText([&] { rename(".zintra.u", "g"); }).find("writing commit log"), std::string::npos);
  EXPECT_EQ(tmp_.readFile("r2/g"), "old");
}

// With backup set, the version a rename replaces is kept, whether the
// move takes one step (a file over a file) or two.
TEST_F(FilesRenameTest, ReplacedVersionsAreBackedUp) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupPred(), {"Name *"});
  Stasher::initBackupsLocal();
  struct Case {
    std::string what, final, backup, kept;
    std::function<void()> prepare;
  } cases[] = {
      {"one step", "f", "r2/.bak.0.f", "old file",
       [&] {
         tmp_.writeFile("r2/.zintra.t", "new");
         tmp_.writeFile("r2/f", "old file");
       }},
      {"two steps", "d", "r2/.bak.0.d/x", "old child",
       [&] {
         tmp_.writeFile("r2/.zintra.t", "new");
         ::mkdir(tmp_.sub("r2/d").c_str(), 0755);
         tmp_.writeFile("r2/d/x", "old child");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    rename(".zintra.t", c.final);
    EXPECT_EQ(tmp_.readFile("r2/" + c.final), "new");
    EXPECT_EQ(tmp_.readFile(c.backup), c.kept);
  }
}

TEST_F(FilesRenameTest, VanishedTemporary) {
  tmp_.writeFile("r2/f", "old");
  EXPECT_EQ(TestSupport::transientText([&] { rename(".zintra.t", "f"); }),
            "Error while renaming " + tmp_.sub("r2/.zintra.t") + " to " + tmp_.sub("r2/f") +
                " -- source file has disappeared!");
  EXPECT_EQ(tmp_.readFile("r2/f"), "old");
}

TEST_F(FilesRenameTest, CommitLogTextAndEscapes) {
  Files::writeCommitLog("/r/caf\xc3\xa9", "/r/a\"b\\c\n", "/r/t\x01");
  EXPECT_EQ(tmp_.readFile("DANGER.README"),
            "Warning: the last run of zintra terminated abnormally while moving\n   /r/caf\\195\\169\nto\n   "
            "/r/a\\\"b\\\\c\\n\nvia\n   /r/t\\001\n\nPlease check the state of these files immediately\n(and "
            "delete this notice when you've done so).\n");
  EXPECT_EQ(modeOf(tmp_.sub("DANGER.README")), 0600);
  Files::clearCommitLog();
  EXPECT_FALSE(logExists());
  Files::processCommitLog();  // none: goes on
}

// ------------------------------------------------------------ conflict copies

TEST_F(FilesTest, ConflictCopyNames) {
  std::tm date{};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 11;
  date.tm_mday = 20;
  struct Case {
    std::string path;
    int n;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"name.ext", 0, "name (conflict on 2026-12-20).ext"},
           {"d/name.ext", 1, "d/name (conflict #1 on 2026-12-20).ext"},
           {"noext", 0, "noext (conflict on 2026-12-20)"},
           {"noext", 12, "noext (conflict #12 on 2026-12-20)"},
       })
    EXPECT_EQ(Files::conflictCopyName(p(c.path), c.n, date).toString(), c.name) << c.path;
}

TEST_F(FilesTest, ConflictCopyKeepsTheOldTargetUnderTheFirstFreeName) {
  tmp_.writeFile("r1/f.txt", "old target");
  tmp_.writeFile("r2/f.txt", "old target");
  tmp_.writeFile("r2/f (conflict on 2026-01-02).txt", "earlier copy");
  sync();
  tmp_.writeFile("r1/f.txt", "new");
  Prefs::set(Files::copyonconflictPref(), true);
  Files::Hooks h;
  h.today = [] {
    std::tm d{};
    d.tm_year = 126;
    d.tm_mon = 0;
    d.tm_mday = 2;
    return d;
  };
  // A name that appears between the look and the move is not replaced.
  h.beforeKeepCopy = [this](const Fspath&, const Path& name) {
    if (name.toString() == "f (conflict #1 on 2026-01-02).txt") tmp_.writeFile("r2/" + name.toString(), "racer");
  };
  Files::setHooksForTests(h);
  run(replace("f.txt", true, detect(r2_, "f.txt")));
  EXPECT_EQ(tmp_.readFile("r2/f.txt"), "new");
  EXPECT_EQ(tmp_.readFile("r2/f (conflict on 2026-01-02).txt"), "earlier copy");
  EXPECT_EQ(tmp_.readFile("r2/f (conflict #1 on 2026-01-02).txt"), "racer");
  EXPECT_EQ(tmp_.readFile("r2/f (conflict #2 on 2026-01-02).txt"), "old target");
  // The default direction keeps no copy.
  tmp_.writeFile("r1/f.txt", "newer");
  run(replace("f.txt", false, detect(r2_, "f.txt")));
  EXPECT_EQ(tmp_.readFile("r2/f.txt"), "newer");
  EXPECT_EQ(entries(tmp_.sub("r2")).size(), 4u);
}

TEST_F(FilesTest, ConflictCopyOfATargetThatChangedIsDropped) {
  tmp_.writeFile("r1/f", "old");
  tmp_.writeFile("r2/f", "old");
  sync();
  tmp_.writeFile("r1/f", "new");
  Common::updateInfo to = detect(r2_, "f");
  tmp_.writeFile("r2/f", "changed target");
  Prefs::set(Files::copyonconflictPref(), true);
  std::string err = TestSupport::transientText([&] { run(replace("f", true, to)); });
  EXPECT_EQ(err.rfind(updatedText, 0), 0u) << err;
  EXPECT_EQ(tmp_.readFile("r2/f"), "changed target");
  // The conflict copy is gone; only the new contents wait under their
  // temporary name for the next attempt to reuse them.
  std::vector<std::string> left = entries(tmp_.sub("r2"));
  ASSERT_EQ(left.size(), 2u);
  for (const std::string& e : left) {
    if (e == "f") continue;
    EXPECT_EQ(tmp_.readFile("r2/" + e), "new") << e;
  }
}

}  // namespace
