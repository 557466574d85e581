// A directory whose listing leaves out an archived child (now ignored) is
// never marked unchanged by that scan: its archive entry still holds the
// child, so the mark would vouch for what the scan did not look at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "remote/globals.hpp"
#include "support/temp_dir.hpp"
#include "support/update_results.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;

class ScanIgnoredTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Far from every file's time: no guard against racy times waits.
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    setStatusClockForTests([] { return 0.0; });
    settings_.fastCheck = true;
    settings_.dirSkipping = true;
    settings_.unchangedDirStamp = 1000000;
  }
  void TearDown() override {
    setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Prefs::resetToDefaults();
  }
  archive scanned(const archive& a) {
    ScanResult r = buildUpdateRec(a, root_, Path::empty(), settings_);
    return TestSupport::applyUpdate(r.first ? *r.first : a, r.second);
  }
  static archive at(const archive& a, const std::string& path) {
    return getPathInArchive(a, Path::empty(), Path::fromString(path)).second;
  }
  static std::int64_t markOf(const archive& a) { return std::get<ArchiveDir>(at(a, "d")).props().length; }

  TestSupport::TempDir tmp_;
  Fspath root_ = [this] {
    ::mkdir(tmp_.sub("r").c_str(), 0755);
    return Fspath::fromTrusted(tmp_.sub("r"));
  }();
  ScanSettings settings_;
};

TEST_F(ScanIgnoredTest, AnIgnoredArchivedChildKeepsTheDirectoryUnmarked) {
  ::mkdir(tmp_.sub("r/d").c_str(), 0755);
  tmp_.writeFile("r/d/x", "x");
  tmp_.writeFile("r/d/y", "y");
  const archive first = scanned(NoArchive{});
  ASSERT_EQ(markOf(first), 0);
  for (bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "x ignored" : "nothing ignored");
    Pred::intern(Globals::ignore(), ignored ? std::vector<std::string>{"Name x"} : std::vector<std::string>{});
    const archive second = scanned(first);
    EXPECT_EQ(markOf(second) != 0, !ignored);
    EXPECT_TRUE(std::holds_alternative<ArchiveFile>(at(second, "d/x")));
  }
}

}  // namespace
