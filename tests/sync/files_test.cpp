#include "sync/files.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "sync/abort.hpp"
#include "sync/stasher.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"

namespace {

Path p(const std::string& s) { return Path::fromString(s); }

// The archive entry of what is on disk now.
Update::archive scan(const Fspath& root, const Path& path) {
  Fileinfo::t info = Fileinfo::get(false, root, path);
  switch (info.kind) {
    case Fileinfo::typ::FILE:
      return Update::ArchiveFile(info.props, Os::fingerprint(root, path, info), Fileinfo::stampOf(info),
                                 Fileinfo::ressStamp(info));
    case Fileinfo::typ::SYMLINK:
      return Update::ArchiveSymlink{Os::readLink(root, path)};
    case Fileinfo::typ::DIRECTORY: {
      Update::ChildrenMap m;
      for (const Name& n : Os::childrenOf(root, path)) m = m.add(n, scan(root, Path::child(path, n)));
      return Update::ArchiveDir(info.props, m);
    }
    default:
      return Update::NoArchive{};
  }
}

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

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    ::mkdir(tmp_.sub("r1").c_str(), 0755);
    ::mkdir(tmp_.sub("r2").c_str(), 0755);
    Files::setCommitLogNameForTests(tmp_.sub("DANGER.README"));
    Files::UpdateOps ops;
    ops.checkNoUpdates = [this](const Fspath& root, const Path& path, const Common::updateInfo&) {
      checked_.push_back(path.toString());
      if (changed_.count(path.toString()))
        throw Util::Transient("The file " + path.toString() + " has been modified during synchronization.");
      return scan(root, path);
    };
    ops.updateArchive = [this](const Fspath&, const Path& path, const Common::updateInfo&) {
      return given_.at(path.toString());
    };
    ops.replaceArchiveLocal = [this](const Fspath& root, const Path& path, const Update::archive& a) {
      replaced_.emplace_back(root.toString(), path.toString(), a);
    };
    ops.updateProps = [this](const Fspath& root, const Path& path, const std::optional<Props::t>& props,
                             const Common::updateInfo&) {
      propsUpdated_.emplace_back(root.toString() + ":" + path.toString() + (props ? "+props" : ""));
    };
    Files::setUpdateOps(ops);
    Stasher::initBackupsLocal();
  }
  void TearDown() override {
    Files::setHooksForTests({});
    Files::setCommitLogNameForTests(std::nullopt);
    Abort::reset();
    Prefs::resetToDefaults();
  }
  // The archive entry to copy from r1 at path, as it is on disk now.
  void give(const std::string& path) { given_[path] = scan(r1_.second, p(path)); }
  Lwt::Promise<Lwt::Unit> copyNew(const std::string& path, std::vector<Props::t> fromParents = {},
                                  std::vector<Props::t> toParents = {}) {
    return Files::copy(Copy::CopyNew{}, r1_, p(path), Common::NoChange{}, fromParents, r2_, p(path),
                       Common::NoChange{}, toParents, false, Zutil::ItemId{});
  }
  // The replaced archive entries of root at path, in order.
  std::vector<Update::archive> replacedAt(const std::string& root, const std::string& path) {
    std::vector<Update::archive> out;
    for (auto& [r, pa, a] : replaced_)
      if (r == tmp_.sub(root) && pa == path) out.push_back(a);
    return out;
  }
  bool logExists() { return kind(tmp_.sub("DANGER.README")) != "absent"; }

  TestSupport::TempDir tmp_;
  Common::root r1_{Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r1"))};
  Common::root r2_{Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r2"))};
  std::set<std::string> changed_;
  std::vector<std::string> checked_;
  std::map<std::string, Update::archive> given_;
  std::vector<std::tuple<std::string, std::string, Update::archive>> replaced_;
  std::vector<std::string> propsUpdated_;
};

// ------------------------------------------------------------ deletions

TEST_F(FilesTest, DeleteRecordsNothingOnBothSides) {
  tmp_.writeFile("r2/f", "old");
  run(Files::delete_(r1_, p("f"), r2_, p("f"), Common::NoChange{}, false));
  EXPECT_EQ(kind(tmp_.sub("r2/f")), "absent");
  EXPECT_EQ(checked_, std::vector<std::string>{"f"});
  ASSERT_EQ(replacedAt("r2", "f").size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(replacedAt("r2", "f")[0]));
  EXPECT_EQ(replacedAt("r1", "f").size(), 1u);
}

TEST_F(FilesTest, DeletingATargetChangedSinceDetectionDeletesNothing) {
  ::mkdir(tmp_.sub("r2/d").c_str(), 0755);
  tmp_.writeFile("r2/d/x", "changed");
  changed_.insert("d");
  Prefs::set(Files::copyonconflictPref(), true);
  EXPECT_EQ(TestSupport::transientText(
                [&] { run(Files::delete_(r1_, p("d"), r2_, p("d"), Common::NoChange{}, true)); }),
            "The file d has been modified during synchronization.");
  EXPECT_EQ(tmp_.readFile("r2/d/x"), "changed");
  // Neither archive was touched, and no conflict copy was left behind.
  EXPECT_TRUE(replaced_.empty());
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"d"});
}

// ------------------------------------------------------------ copies

TEST_F(FilesTest, CopyOfATreeArrivesWholeAndIsRecorded) {
  ::mkdir(tmp_.sub("r1/d").c_str(), 0750);
  ::mkdir(tmp_.sub("r1/d/sub").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "aa");
  tmp_.writeFile("r1/d/sub/b", "bb");
  ::symlink("a", tmp_.sub("r1/d/l").c_str());
  give("d");
  run(copyNew("d"));
  EXPECT_EQ(tmp_.readFile("r2/d/a"), "aa");
  EXPECT_EQ(tmp_.readFile("r2/d/sub/b"), "bb");
  EXPECT_EQ(kind(tmp_.sub("r2/d/l")), "link");
  EXPECT_EQ(modeOf(tmp_.sub("r2/d")), 0750);
  EXPECT_EQ(entries(tmp_.sub("r2")), std::vector<std::string>{"d"});  // no temporary left
  std::vector<Update::archive> target = replacedAt("r2", "d");
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(std::get<Update::ArchiveDir>(target[0]).children().size(), 3u);
  EXPECT_EQ(replacedAt("r1", "d").size(), 1u);  // updateSourceArchive
  EXPECT_FALSE(logExists());
}

TEST_F(FilesTest, DirectoryCopyWithOneUnreadableFile) {
  Prefs::set(Abort::maxerrors(), std::int64_t{10});
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  for (std::string n : {"a", "b", "c"}) tmp_.writeFile("r1/d/" + n, n);
  give("d");
  ::unlink(tmp_.sub("r1/d/b").c_str());  // b cannot be read any more
  std::string err = TestSupport::transientText([&] { run(copyNew("d")); });
  EXPECT_NE(err.find("copying locally"), std::string::npos) << err;
  EXPECT_EQ(entries(tmp_.sub("r2/d")), (std::vector<std::string>{"a", "c"}));
  // The target records what arrived; the source forgets the failed path.
  std::vector<Update::archive> target = replacedAt("r2", "d");
  ASSERT_EQ(target.size(), 1u);
  const auto& dir = std::get<Update::ArchiveDir>(target[0]);
  EXPECT_EQ(dir.children().size(), 2u);
  ASSERT_EQ(replacedAt("r1", "d/b").size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(replacedAt("r1", "d/b")[0]));
}

TEST_F(FilesTest, FailedTopNodeMovesNothingAndAbortedTopSaysSo) {
  tmp_.writeFile("r1/f", "x");
  give("f");
  ::unlink(tmp_.sub("r1/f").c_str());
  EXPECT_NE(TestSupport::transientText([&] { run(copyNew("f")); }).find("copying locally"), std::string::npos);
  EXPECT_TRUE(replaced_.empty());
  // With maxerrors 0 every node stops before it starts: no error is
  // recorded, and the item fails with "Aborted".
  tmp_.writeFile("r1/f", "x");
  give("f");
  Prefs::set(Abort::maxerrors(), std::int64_t{0});
  EXPECT_EQ(TestSupport::transientText([&] { run(copyNew("f")); }), "Aborted");
  EXPECT_EQ(kind(tmp_.sub("r2/f")), "absent");
}

TEST_F(FilesTest, StaleTemporaryDirectoryIsReused) {
  ::mkdir(tmp_.sub("r1/d").c_str(), 0755);
  tmp_.writeFile("r1/d/a", "new");
  give("d");
  Path temp = Os::genTempPath(false, r2_.second, p("d"), Os::tempNamePrefix, Os::currentTempSuffix());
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

TEST_F(FilesTest, MissingParentsAreCreatedOutermostFirstWithTheirOwnBits) {
  for (auto [d, m] : std::vector<std::pair<std::string, int>>{{"x", 0711}, {"x/y", 0750}, {"x/y/z", 0705}}) {
    ::mkdir(tmp_.sub("r1/" + d).c_str(), m);
    ::chmod(tmp_.sub("r1/" + d).c_str(), m);
  }
  ::mkdir(tmp_.sub("r2/x").c_str(), 0755);
  tmp_.writeFile("r1/x/y/z/f", "deep");
  give("x/y/z/f");
  auto propsOf = [&](const std::string& d) { return Fileinfo::get(false, r1_.second, p(d)).props; };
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
  EXPECT_NE(TestSupport::transientText([&] { Files::createParentDirectories(r2_.second, p("x/y/f"), props); })
                .find("Error in creating parent directories"),
            std::string::npos);
}

TEST_F(FilesTest, SetPropOnChangedDataStashesTheCurrentVersion) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupcurrPred(), {"Name *"});
  Stasher::initBackupsLocal();
  tmp_.writeFile("r2/f", "target data");
  ::chmod(tmp_.sub("r2/f").c_str(), 0644);
  Props::t oldProps = Fileinfo::get(false, r2_.second, p("f")).props;
  ::chmod(tmp_.sub("r2/f").c_str(), 0600);
  Props::t newProps = Fileinfo::get(false, r2_.second, p("f")).props;
  ::chmod(tmp_.sub("r2/f").c_str(), 0644);
  Common::updateInfo dataChanged = Common::Updated{
      Common::FileContent{oldProps, Common::DataChanged{Os::dummyFullfingerprint(), Fileinfo::ByCtime{0},
                                                         Osx::Stamp::NoRess{}}},
      Common::NotArchived{}};
  run(Files::setProp(r1_, p("f"), r2_, p("f"), newProps, oldProps, Common::NoChange{}, dataChanged));
  EXPECT_EQ(modeOf(tmp_.sub("r2/f")), 0600);
  EXPECT_EQ(tmp_.readFile("r2/.bak.0.f"), "target data");
  EXPECT_EQ(propsUpdated_, (std::vector<std::string>{tmp_.sub("r2") + ":f+props", tmp_.sub("r1") + ":f"}));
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
  tmp_.writeFile("r2/f.txt", "old target");
  tmp_.writeFile("r2/f (conflict on 2026-01-02).txt", "earlier copy");
  tmp_.writeFile("r1/f.txt", "new");
  give("f.txt");
  run(Files::copy(Copy::ReplaceExisting{10, 0}, r1_, p("f.txt"), Common::NoChange{}, {}, r2_, p("f.txt"),
                  Common::NoChange{}, {}, true, Zutil::ItemId{}));
  EXPECT_EQ(tmp_.readFile("r2/f.txt"), "new");
  EXPECT_EQ(tmp_.readFile("r2/f (conflict on 2026-01-02).txt"), "earlier copy");
  EXPECT_EQ(tmp_.readFile("r2/f (conflict #1 on 2026-01-02).txt"), "racer");
  EXPECT_EQ(tmp_.readFile("r2/f (conflict #2 on 2026-01-02).txt"), "old target");
  // The default direction keeps no copy.
  tmp_.writeFile("r1/f.txt", "newer");
  give("f.txt");
  run(Files::copy(Copy::ReplaceExisting{3, 0}, r1_, p("f.txt"), Common::NoChange{}, {}, r2_, p("f.txt"),
                  Common::NoChange{}, {}, false, Zutil::ItemId{}));
  EXPECT_EQ(entries(tmp_.sub("r2")).size(), 4u);
}

TEST_F(FilesTest, ConflictCopyOfATargetThatChangedIsDropped) {
  Prefs::set(Files::copyonconflictPref(), true);
  tmp_.writeFile("r2/f", "changed target");
  tmp_.writeFile("r1/f", "new");
  give("f");
  changed_.insert("f");
  EXPECT_NE(TestSupport::transientText([&] {
              run(Files::copy(Copy::ReplaceExisting{14, 0}, r1_, p("f"), Common::NoChange{}, {}, r2_, p("f"),
                              Common::NoChange{}, {}, true, Zutil::ItemId{}));
            }).find("modified during synchronization"),
            std::string::npos);
  EXPECT_EQ(tmp_.readFile("r2/f"), "changed target");
  // The conflict copy is gone; only the new contents wait under their
  // temporary name for the next attempt to reuse them.
  std::vector<std::string> left = entries(tmp_.sub("r2"));
  ASSERT_EQ(left.size(), 2u);
  for (const std::string& e : left)
    if (e != "f") EXPECT_EQ(tmp_.readFile("r2/" + e), "new") << e;
}

}  // namespace
