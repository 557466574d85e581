#include "fs/fs.hpp"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/raised.hpp"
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

// Writes into a directory that earlier writes reached go on only to the
// directory at that path now: one moved away (its descriptor goes with it)
// never takes them, and a link put in its place still stops them.
TEST_F(FsTest, AWrittenDirectoryChangedSinceServesNoFurtherWrite) {
  const std::string root = tmp_.sub("r");
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* expected;  // the failure of the next write, or "(no failure)"
    bool landsInD;         // whether that write is then found at r/d/f2
  };
  const std::string d = root + "/d";
  const std::string away = tmp_.sub("away");
  const std::string outside = tmp_.sub("outside");
  const Case cases[] = {
      {"moved out, a link to elsewhere in its place",
       [&] {
         ASSERT_EQ(::rename(d.c_str(), away.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), d.c_str()), 0);
       },
       "is now a symbolic link", false},
      {"moved out, another directory in its place",
       [&] {
         ASSERT_EQ(::rename(d.c_str(), away.c_str()), 0);
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
       },
       "(no failure)", true},
      {"a directory above it moved out, a link in its place",
       [&] {
         ASSERT_EQ(::rename(root.c_str(), away.c_str()), 0);
         ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
         ASSERT_EQ(::symlink((away + "/d").c_str(), d.c_str()), 0);
       },
       "is now a symbolic link", false},
      {"removed and made again", [&] {
         TestSupport::removeTree(d);
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
       },
       "(no failure)", true},
      {"moved out, nothing in its place", [&] { ASSERT_EQ(::rename(d.c_str(), away.c_str()), 0); },
       "No such file or directory",
       false},
  };
  ::mkdir(root.c_str(), 0755);
  Fs::noteReplicaRoot(Fspath::fromTrusted(root));
  ::mkdir(outside.c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::mkdir(d.c_str(), 0755);
    auto write = [&](const char* name) {
      System::out_chan out = Fs::open_out_gen(
          {System::ChannelFlag::wronly, System::ChannelFlag::creat, System::ChannelFlag::excl}, 0600,
          at(std::string("r/d/") + name));
      out->output("new", 3);
      out->close();
      Fs::chmod(at(std::string("r/d/") + name), 0644);
    };
    write("f1");
    c.change();
    std::string err;
    try {
      err = TestSupport::transientText([&] { write("f2"); });
    } catch (const SysError& e) {
      err = e.what();
    } catch (const OsError& e) {
      err = e.what();
    }
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    struct stat sb;
    EXPECT_EQ(::lstat((away + "/f2").c_str(), &sb), -1);
    EXPECT_EQ(::lstat((away + "/d/f2").c_str(), &sb), -1);
    EXPECT_EQ(::lstat((outside + "/f2").c_str(), &sb), -1);
    EXPECT_EQ(::stat((d + "/f2").c_str(), &sb) == 0, c.landsInD);
    ::unlink(d.c_str());
    TestSupport::removeTree(d);
    if (::lstat(root.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) ::unlink(root.c_str());
    TestSupport::removeTree(away);
  }
}


// A new file placed on one thread and made on another goes only into its
// directory as the walk found it: a directory moved away (or a link in the
// way) between the placing and the making takes nothing, and the caller is
// told to take the ordinary way.
TEST_F(FsTest, ANewFilePlacedForAnotherThreadIsMadeOnlyWhereItsDirectoryStillIs) {
  const std::string root = tmp_.sub("nr");
  const std::string away = tmp_.sub("away2"), outside = tmp_.sub("outside2");
  ::mkdir(root.c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  Fs::noteReplicaRoot(Fspath::fromTrusted(root));
  struct Case {
    const char* what;
    bool heldBefore;  // an earlier write reached the directory
    // between the placing and the making, on the directory's path
    std::function<void(const std::string&)> change;
    bool made;
  };
  auto swapForLink = [&](const std::string& d) {
    ASSERT_EQ(::rename(d.c_str(), away.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), d.c_str()), 0);
  };
  auto swapForDir = [&](const std::string& d) {
    ASSERT_EQ(::rename(d.c_str(), away.c_str()), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  };
  auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"held, unchanged", true, nothing, true},
      {"walked to, unchanged", false, nothing, true},
      {"held, swapped for a link", true, swapForLink, false},
      {"walked to, swapped for a link", false, swapForLink, false},
      {"held, swapped for another directory", true, swapForDir, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = root + "/d" + std::to_string(n++);
    ::mkdir(d.c_str(), 0755);
    if (c.heldBefore) Fs::mkdir(Fspath::fromTrusted(d + "/x"), 0755);
    Fs::NewFilePlace p = Fs::placeNewFile(Fspath::fromTrusted(d + "/f"));
    c.change(d);
    const System::file_descr fd = Fs::createNewFile(p);
    EXPECT_EQ(fd >= 0, c.made);
    if (fd >= 0) {
      System::closeQuietly(fd);
      Fs::chmodNewFile(p, 0640);
      EXPECT_EQ(Fs::lstatNewFile(p).st_perm, 0640);
    }
    struct stat sb;
    EXPECT_EQ(::lstat((d + "/f").c_str(), &sb) == 0, c.made);
    EXPECT_EQ(::lstat((away + "/f").c_str(), &sb), -1);
    EXPECT_EQ(::lstat((outside + "/f").c_str(), &sb), -1);
    ::unlink(d.c_str());
    TestSupport::removeTree(d);
    TestSupport::removeTree(away);
  }
  // A link on the way is never followed by the walk of another thread.
  ::mkdir((root + "/real").c_str(), 0755);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/ln").c_str()), 0);
  Fs::NewFilePlace p = Fs::placeNewFile(Fspath::fromTrusted(root + "/ln/f"));
  EXPECT_EQ(Fs::createNewFile(p), -1);
  struct stat sb;
  EXPECT_EQ(::lstat((outside + "/f").c_str(), &sb), -1);
}

}  // namespace
