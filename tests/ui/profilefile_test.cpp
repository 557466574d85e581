// Profiles are written through a temporary file moved into place.
#include <cerrno>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "ui/profilefile.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace {

using Profilefile::Mode;

// Counts everything but "." and "..", hidden names included, so a temporary file left behind is
// noticed whatever it is called.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
  ::closedir(d);
  return n;
}

// The two hooks are global to the process and would leak into later tests. Resetting them in a
// destructor also covers a test that a failed ASSERT or an exception ends early.
struct HookReset {
  ~HookReset() {
    Profilefile::writeHookForTests() = nullptr;
    Profilefile::linkFailureForTests() = 0;
  }
};

TEST(Profilefile, ReplacesAndCreatesWithMode0600) {
  TestSupport::TempDir dir;
  dir.writeFile("a.prf", "old\n");
  ::chmod(dir.sub("a.prf").c_str(), 0644);
  // The old file has mode 0644 and the result must have 0600, so a replaced profile does not keep
  // the permissions it had.
  Profilefile::write(dir.sub("a.prf"), "new\n", Mode::Replace);
  EXPECT_EQ(dir.readFile("a.prf"), "new\n");
  Profilefile::write(dir.sub("b.prf"), "fresh", Mode::CreateNew);
  EXPECT_EQ(dir.readFile("b.prf"), "fresh");
  for (const char* f : {"a.prf", "b.prf"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.sub(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(entries(dir.path()), 2);  // no temporary left
}

TEST(Profilefile, CreatingOverAnExistingProfileFailsAndLeavesIt) {
  TestSupport::TempDir dir;
  dir.writeFile("a.prf", "root = x\n");
  try {
    Profilefile::write(dir.sub("a.prf"), "other\n", Mode::CreateNew);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EEXIST);
  }
  EXPECT_EQ(dir.readFile("a.prf"), "root = x\n");
  // One entry means that the refused write also took its temporary file away.
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(Profilefile, AFailedWriteLeavesTheOldProfileIntact) {
  HookReset reset;
  TestSupport::TempDir dir;
  dir.writeFile("a.prf", "# Zintra preferences\nroot = a\nroot = b\n");
  // A full disk shows only once part of the text is written.
  Profilefile::writeHookForTests() = [](const std::string& temp) { throw OsError(ENOSPC, "write", temp); };
  for (Mode m : {Mode::Replace, Mode::CreateNew}) {
    EXPECT_THROW(Profilefile::write(dir.sub("a.prf"), "# Zintra preferences\n", m), OsError);
    EXPECT_EQ(dir.readFile("a.prf"), "# Zintra preferences\nroot = a\nroot = b\n");
    EXPECT_EQ(entries(dir.path()), 1);
  }
  EXPECT_THROW(Profilefile::write(dir.sub("new.prf"), "x", Mode::CreateNew), OsError);
  // Neither new.prf nor a temporary file may remain, so the only entry is still a.prf.
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(Profilefile, WithoutHardLinksANewProfileIsCreatedInPlace) {
  HookReset reset;
  TestSupport::TempDir dir;
  // Makes the link step fail with EPERM, as on a file system that has no hard links. It stays set
  // for the second write below, which therefore takes the same fallback and still has to refuse
  // the existing file.
  Profilefile::linkFailureForTests() = EPERM;
  Profilefile::write(dir.sub("a.prf"), "text\n", Mode::CreateNew);
  EXPECT_EQ(dir.readFile("a.prf"), "text\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("a.prf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1);
  // Still never over an existing one.
  EXPECT_THROW(Profilefile::write(dir.sub("a.prf"), "other\n", Mode::CreateNew), OsError);
  EXPECT_EQ(dir.readFile("a.prf"), "text\n");
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(Profilefile, AnUnwritableDirectoryIsAnError) {
  TestSupport::TempDir dir;
  EXPECT_THROW(Profilefile::write(dir.sub("missing/a.prf"), "x", Mode::Replace), OsError);
  // The explicit length 3 keeps the zero byte in the name. A C call would stop at it and write to
  // "a" instead, so such a path has to be refused.
  EXPECT_THROW(Profilefile::write(dir.sub(std::string("a\0b", 3)), "x", Mode::Replace), OsError);
}

TEST(Profilefile, FormatRefusesLineBreaksInValues) {
  EXPECT_EQ(Profilefile::format("# Zintra preferences", {{"batch", "true"}, {"root", "a b"}}),
            "# Zintra preferences\nbatch = true\nroot = a b\n");
  EXPECT_EQ(Profilefile::format("# h", {}), "# h\n");
  // Written as it stands, the first value would end its line early and add a root preference of
  // its own. A lone carriage return is refused too.
  for (const char* bad : {"a\nroot = /etc", "a\r", "\n"}) {
    try {
      Profilefile::format("# h", {{"label", bad}});
      FAIL() << "accepted a line break";
    } catch (const Util::Transient& e) {
      // The error has to name the preference at fault, so that the user can tell which value to
      // correct.
      EXPECT_NE(std::string(e.what()).find("label"), std::string::npos);
    }
  }
  // Keys are held to the same rule as values, since a break in either would split the line.
  EXPECT_THROW(Profilefile::format("# h", {{"a\nb", "x"}}), Util::Transient);
}

}  // namespace
