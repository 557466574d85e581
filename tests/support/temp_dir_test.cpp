#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool present(const std::string& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

// Directories a test shut, at several depths, go too; a link out of the
// tree is removed, not followed.
TEST(TempDir, RemovesShutDirectoriesAndDoesNotFollowLinks) {
  TestSupport::TempDir outside;
  outside.writeFile("keep", "k");
  std::string root;
  {
    TestSupport::TempDir d;
    root = d.path();
    ASSERT_EQ(::mkdir(d.sub("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(d.sub("a/b").c_str(), 0755), 0);
    d.writeFile("a/b/f", "x");
    ASSERT_EQ(::mkdir(d.sub("a/b/c").c_str(), 0755), 0);
    d.writeFile("a/b/c/g", "y");
    ASSERT_EQ(::symlink(outside.path().c_str(), d.sub("a/out").c_str()), 0);
    EXPECT_EQ(d.readFile("a/b/f"), "x");
    ::chmod(d.sub("a/b/c").c_str(), 0);
    ::chmod(d.sub("a/b").c_str(), 0400);  // readable, not searchable
    ::chmod(d.sub("a").c_str(), 0500);    // entries cannot be removed
    ::chmod(root.c_str(), 0);
  }
  EXPECT_FALSE(present(root));
  EXPECT_EQ(outside.readFile("keep"), "k");
}

}  // namespace
