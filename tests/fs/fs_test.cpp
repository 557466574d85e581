#include "fs/fs.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

class FsTest : public testing::Test {
 protected:
  void SetUp() override { tmp_.writeFile("file", "contents"); }
  Fspath at(const std::string& rel) { return Fspath::fromTrusted(tmp_.sub(rel)); }
  TestSupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FsTest, FileExistsIsFalseBelowARegularFile) {
  EXPECT_TRUE(Fs::file_exists(at("file")));
  EXPECT_FALSE(Fs::file_exists(at("missing")));
  EXPECT_FALSE(Fs::file_exists(at("file/below")));
}

TEST_F(FsTest, OtherErrorsPassUnchanged) {
  // A path holding NUL is refused by the system layer, and that is not
  // "does not exist".
  try {
    Fs::file_exists(Fspath::fromTrusted(dir_ + std::string("/a\0b", 4)));
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EINVAL);
  }
}

TEST_F(FsTest, CallsReachTheReplica) {
  Fs::mkdir(at("d"), 0755);
  Fs::rename(at("file"), at("d/moved"));
  EXPECT_EQ(Fs::stat(at("d/moved")).st_size, 8);
  Fs::symlink("moved", at("d/link"));
  EXPECT_EQ(Fs::readlink(at("d/link")), "moved");
  EXPECT_EQ(Fs::fingerprint(at("d/link")).size(), 16u);
  Fs::unlink(at("d/link"));
  Fs::unlink(at("d/moved"));
  Fs::rmdir(at("d"));
  EXPECT_FALSE(Fs::file_exists(at("d")));
}

}  // namespace
