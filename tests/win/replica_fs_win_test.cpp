// The replica file system on Windows: the Unicode flag picks, at each call,
// the wide calls with extended-length paths or the run time's 8-bit calls;
// the program's own files (System) take plain paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"

namespace {

using TestSupport::TempDir;
namespace R = System_impl::ReplicaFs;

// Sets the flag for one test and puts the one found back.
struct UnicodeFlag {
  bool saved = System_impl::unicodeEncoding();
  explicit UnicodeFlag(bool on) { System_impl::setUnicodeEncoding(on); }
  ~UnicodeFlag() { System_impl::setUnicodeEncoding(saved); }
  void set(bool on) { System_impl::setUnicodeEncoding(on); }
};

std::vector<std::string> replicaNames(const std::string& dir) {
  std::vector<std::string> out;
  System::dirListing d = R::opendir(dir);
  try {
    for (;;) {
      std::string n = d.readdir();
      if (n != "." && n != "..") out.push_back(n);
    }
  } catch (const EndOfFile&) {
  }
  d.closedir();
  std::sort(out.begin(), out.end());
  return out;
}

// "" when p is missing, "not Unicode" for the encoding error, else the
// kind of failure.
std::string statOutcome(const std::string& p) {
  try {
    R::stat(p);
    return "found";
  } catch (const OsError& e) {
    return e.code == ENOENT ? "" : "OsError " + std::to_string(e.code);
  } catch (const SysError& e) {
    return e.text == "The file path '" + p + "' is not encoded in Unicode." ? "not Unicode" : e.text;
  }
}

TEST(ReplicaFsWin, TheFlagIsReadAtEachCall) {
  TempDir t;
  const std::string bad = t.sub("a\xff");  // not UTF-8
  UnicodeFlag flag(false);
  // Off, the bytes reach the 8-bit call, which finds nothing there.
  EXPECT_EQ(statOutcome(bad), "");
  flag.set(true);
  EXPECT_EQ(statOutcome(bad), "not Unicode");
  flag.set(false);
  EXPECT_EQ(statOutcome(bad), "");
  // The program's own files always take UTF-8.
  EXPECT_EQ(TestSupport::raisedText<SysError>([&] { System::stat(bad); }),
            "The file path '" + bad + "' is not encoded in Unicode.");
}

TEST(ReplicaFsWin, EightBitCallsTakeAndGiveTheAnsiCodePage) {
  TempDir t;
  const std::string latin1 = "caf\xe9";  // é in the ANSI code page wine starts with
  UnicodeFlag flag(false);
  R::mkdir(t.sub(latin1), 0755);
  EXPECT_EQ(replicaNames(t.path()), std::vector<std::string>{latin1});
  flag.set(true);
  EXPECT_EQ(replicaNames(t.path()), std::vector<std::string>{"caf\xc3\xa9"});
  EXPECT_EQ(statOutcome(t.sub("caf\xc3\xa9")), "found");
}

// The generic calls and the wide ones differ where the run time does:
// file identity, setting the times of a read-only file, links and owners.
TEST(ReplicaFsWin, GenericAndWideCallsDiffer) {
  TempDir t;
  const std::string ro = t.sub("ro");
  R::mkdir(t.sub("d"), 0755);
  System::close(System::openfile(ro, {System::DescrFlag::wronly, System::DescrFlag::creat}, 0444));
  struct Case {
    bool unicode;
    bool inodes, setTimeOnReadOnly;
    std::string symlinkFailure, readlinkFailure, chownFailure;
  };
  const Case cases[] = {
      {false, false, false, "Unix.symlink not implemented", "Unix.readlink not implemented",
       "Unix.chown not implemented"},
      {true, true, true, "OsError symlink", "OsError readlink", "OsError chown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unicode ? "wide" : "generic");
    UnicodeFlag flag(c.unicode);
    EXPECT_EQ(R::hasInodeNumbers(), c.inodes);
    EXPECT_EQ(R::canSetTime(ro), c.setTimeOnReadOnly);
    EXPECT_TRUE(R::canSetTime(t.sub("d")));
    auto failure = [](const std::function<void()>& f) -> std::string {
      try {
        f();
      } catch (const InvalidArgument& e) {
        return e.text;
      } catch (const OsError& e) {
        return e.code == ENOSYS ? "OsError " + e.call : "OsError other";
      }
      return "none";
    };
    EXPECT_EQ(failure([&] { R::symlink("d", t.sub("l")); }), c.symlinkFailure);
    EXPECT_EQ(failure([&] { R::readlink(t.sub("d")); }), c.readlinkFailure);
    EXPECT_EQ(failure([&] { R::chown(t.sub("d"), 0, 0); }), c.chownFailure);
  }
  System::chmod(ro, 0644);
}

// An extended-length path reaches the file system as it is written; a
// plain one is normalised first (a final dot dropped).  So replica paths
// with the flag on are extended and the program's own are plain.
TEST(ReplicaFsWin, ReplicaPathsAreExtendedAndOwnFilesPlain) {
  TempDir t;
  {
    UnicodeFlag flag(true);
    R::mkdir(t.sub("replica."), 0755);
  }
  System::mkdir(t.sub("own."), 0755);
  {
    UnicodeFlag flag(false);  // the 8-bit calls take plain paths too
    R::mkdir(t.sub("generic."), 0755);
  }
  UnicodeFlag flag(true);
  EXPECT_EQ(replicaNames(t.path()), (std::vector<std::string>{"generic", "own", "replica."}));
  R::rmdir(t.sub("replica."));
}

}  // namespace
