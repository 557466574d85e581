// The optimised reload of repeat and watch modes: an archive file is
// trusted only as it was when its reading started.
#include <gtest/gtest.h>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace {

using namespace Update;

archive withFile(const std::string& name, const std::string& contents) {
  std::vector<std::pair<Name, archive>> kids{
      {Name::fromString(name), ArchiveFile(Props::dummy(), {Fingerprint::string(contents), Fingerprint::dummy()},
                                           Fileinfo::ByCtime{0.0}, Osx::ressStamp{})}};
  return ArchiveDir(Props::dummy(), ChildrenMap::ofSortedVector(std::move(kids)));
}

class ReloadTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
    ::mkdir(tmp_.sub("r").c_str(), 0700);
    ::mkdir(tmp_.sub("state").c_str(), 0700);
    Os::setZintraDirForTests(tmp_.sub("state"));
    g_ = archiveName(root_, ArchiveFileKind::MainArchive).second;
    file_ = Os::fileInZintraDir(archiveName(root_, ArchiveFileKind::MainArchive).first);
    resetTables();
  }
  void TearDown() override {
    setCommitPointHookForTests(nullptr);
    resetTables();
    Os::setZintraDirForTests(std::nullopt);
    Prefs::resetToDefaults();
  }
  static void resetTables() {
    archives().clear();
    archiveProperties().clear();
    archiveFileInfos().clear();
  }
  // Writes a as the root's archive file, as a commit of another run would.
  int store(const archive& a, const std::string& stamp) {
    const int sum = checkArchive({}, a, 0);
    storeArchiveLocal(file_, g_, a, sum, magic(stamp), Proplist::empty());
    return sum;
  }
  static std::string magic(const std::string& stamp) { return Case::ops().modeDesc() + std::string(1, '\0') + stamp; }
  ArchiveId reload() { return Lwt_unix::run(loadArchiveForRoot(root_, true)); }

  TestSupport::TempDir tmp_;
  Fspath root_ = Fspath::fromTrusted(tmp_.sub("r"));
  std::string g_, file_;
};

TEST_F(ReloadTest, AnArchiveRewrittenWhileReadIsNotTrusted) {
  store(withFile("a", "one"), "1.1");
  // Another run commits while this one reads.
  int rewrites = 0;
  setCommitPointHookForTests([&](const std::string& point) {
    if (point == "read " + file_ && rewrites++ == 0) store(withFile("another", "two"), "2.2");
  });
  EXPECT_EQ(reload(), ArchiveId());
  EXPECT_EQ(rewrites, 1);
  EXPECT_EQ(archives().count(g_), 0u);
  EXPECT_EQ(archiveFileInfos().count(g_), 0u);
  // Read again once it stands still, then kept while it does.
  const int sum = checkArchive({}, withFile("another", "two"), 0);
  EXPECT_EQ(reload(), ArchiveId(std::make_pair(sum, magic("2.2"))));
  EXPECT_TRUE(archiveEqual(getArchive(g_), withFile("another", "two")));
  EXPECT_EQ(reload(), ArchiveId(std::make_pair(0, std::string())));
  EXPECT_EQ(rewrites, 2);
}

}  // namespace
