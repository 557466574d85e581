// The check before a local copy replaces its target, when the target's old
// version was hashed alongside the copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "sync/copy.hpp"
#include "sync/files.hpp"
#include "sync/stasher.hpp"
#include "system/digest.hpp"

namespace {

Path p(const std::string& s) { return Path::fromString(s); }

class FilesCheckAhead : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Far from every file's time: no guard against racy times fires.
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    Update::setStatusClockForTests([] { return 0.0; });
    Digest::setClockForTests([] { return 4e9; });
    ::mkdir(tmp_.sub("r1").c_str(), 0755);
    ::mkdir(tmp_.sub("r2").c_str(), 0755);
    Files::setCommitLogNameForTests(tmp_.sub("DANGER.README"));
    Stasher::initBackupsLocal();
  }
  void TearDown() override {
    Copy::setOldTargetSnapshotHookForTests(nullptr);
    Files::setCommitLogNameForTests(std::nullopt);
    for (const Common::root* r : {&r1_, &r2_}) Update::archives().erase(Update::thisRootsGlobalName(r->second));
    Digest::setClockForTests(nullptr);
    Update::setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Prefs::resetToDefaults();
  }
  // Both replicas recorded as they are now.
  void sync() {
    for (const Common::root* r : {&r1_, &r2_}) {
      Update::archive a = Update::NoArchive{};
      for (int i = 0; i < 2; ++i) {
        Update::ScanResult res = Update::buildUpdateRec(a, r->second, Path::empty(), settings_);
        a = Update::updateArchiveRec(res.second, res.first ? *res.first : a);
      }
      Update::setArchiveLocal(Update::thisRootsGlobalName(r->second), a);
    }
  }
  Common::updateInfo detect(const Common::root& r, const std::string& path) {
    Update::archive a = Update::getArchive(Update::thisRootsGlobalName(r.second));
    return Update::buildUpdateRec(Update::getPathInArchive(a, Path::empty(), p(path)).second, r.second, p(path),
                                  settings_)
        .second;
  }
  std::string replace(const std::string& path) {
    const std::int64_t len = Fileinfo::get(false, r2_.second, p(path)).props.length;
    Lwt::Promise<Lwt::Unit> done = Files::copy(Copy::ReplaceExisting{len, 0}, r1_, p(path), detect(r1_, path), {},
                                               r2_, p(path), detect(r2_, path), {}, false, Zutil::ItemId{});
    return TestSupport::transientText([&] { Lwt_unix::run(done); });
  }

  TestSupport::TempDir tmp_;
  Common::root r1_{Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r1"))};
  Common::root r2_{Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("r2"))};
  Update::ScanSettings settings_;
};

// The old target is hashed while the copy is made; the check takes that
// digest when the target is as it was when the hash began, and a change
// made after that fails the item, whatever the change keeps.
TEST_F(FilesCheckAhead, AChangeAfterTheHashBeganFailsTheItem) {
  const std::string oldData(200000, 'o'), newData(200000, 'n');
  const std::string target = tmp_.sub("r2/f");
  struct Case {
    const char* what;
    std::function<void()> change;  // on the worker, after the first look
    bool fails;
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr, false},
      {"grown", [&] { tmp_.writeFile("r2/f", oldData + "!"); }, true},
      {"replaced by a file of the same size and time",
       [&] {
         struct stat st;
         ::stat(target.c_str(), &st);
         tmp_.writeFile("r2/g", std::string(oldData.size(), 'x'));
         struct timespec ts[2] = {st.st_mtim, st.st_mtim};
         ::utimensat(AT_FDCWD, tmp_.sub("r2/g").c_str(), ts, 0);
         ::rename(tmp_.sub("r2/g").c_str(), target.c_str());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp_.writeFile("r1/f", oldData);
    tmp_.writeFile("r2/f", oldData);
    sync();
    tmp_.writeFile("r1/f", newData);
    int looks = 0;
    Copy::setOldTargetSnapshotHookForTests([&](const Fspath&) {
      ++looks;
      if (c.change) c.change();
    });
    const std::int64_t used = Digest::rememberedUsedForTests();
    const std::string err = replace("f");
    EXPECT_EQ(looks, 1);
    if (c.fails) {
      EXPECT_EQ(err.rfind("Destination updated during synchronization\nThe contents of file f have been modified\n", 0),
                0u)
          << err;
      EXPECT_NE(tmp_.readFile("r2/f"), newData);
      EXPECT_EQ(Digest::rememberedUsedForTests(), used);
    } else {
      EXPECT_EQ(err, "(no failure)");
      EXPECT_EQ(tmp_.readFile("r2/f"), newData);
      // The check took the digest made alongside the copy.
      EXPECT_EQ(Digest::rememberedUsedForTests() - used, 1);
    }
  }
}

}  // namespace
