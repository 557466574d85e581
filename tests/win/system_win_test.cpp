// The Windows system interface on the real system (run under wine here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::TempDir;
using F = System::DescrFlag;

// Truncating lets a second call on the same path replace the contents. The descriptor is closed
// before returning, so the stat, rename and unlink that follow work on a finished file that is no
// longer open here.
void writeFile(const std::string& p, const std::string& contents) {
  const int fd = System::openfile(p, {F::wronly, F::creat, F::trunc}, 0644);
  System::writeAll(fd, contents.data(), contents.size(), p);
  System::close(fd);
}

// The end of a listing arrives as an EndOfFile exception from readdir, the loop's only normal way
// out. Sorting makes the result comparable with a literal list, whatever order the directory
// gives.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  System::dirListing d = System::opendir(dir);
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

TEST(WindowsSystem, OsKindIsWin32) { EXPECT_EQ(Util::osKind(), Util::OsKind::Win32); }

TEST(WindowsSystem, PathsPastMaxPathAreCreatedListedRenamedAndDeleted) {
  TempDir t;
  std::string dir = t.path();
  while (dir.size() < 300) dir += "/" + std::string(40, 'd');
  // Each level made on its way down: the whole path is past MAX_PATH.
  std::string made = t.path();
  // Here at is the start of a component and end the slash after it. With a 30-character temporary
  // path, the first round has at 31 and end 71, so made is the first 71 characters; the next round
  // starts at 72.
  for (std::size_t at = t.path().size() + 1; at <= dir.size(); at = dir.find('/', at + 1) + 1) {
    std::size_t end = dir.find('/', at);
    made = dir.substr(0, end == std::string::npos ? dir.size() : end);
    System::mkdir(made, 0755);
    // Needed on the last component: find would give npos there, and adding 1 wraps it to 0, which
    // restarts the walk from the front.
    if (end == std::string::npos) break;
  }
  ASSERT_GT(made.size(), 300u);
  writeFile(made + "/f", "long");
  EXPECT_EQ(names(made), std::vector<std::string>{"f"});
  EXPECT_EQ(System::stat(made + "/f").st_size, 4);
  System::rename(made + "/f", made + "/g");
  EXPECT_EQ(names(made), std::vector<std::string>{"g"});
  System::unlink(made + "/g");
  EXPECT_TRUE(names(made).empty());
  // The directory has to be empty by now, hence the unlink before it.
  System::rmdir(made);
  EXPECT_FALSE(System::file_exists(made));
}

TEST(WindowsSystem, NonAsciiNamesRoundTripThroughUtf16) {
  TempDir t;
  // Listed in byte order, as names() sorts: 0x63 comes before 0xe6.
  const std::vector<std::string> want = {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac.txt"};  // é, 日本
  for (const std::string& n : want) writeFile(t.sub(n), n);
  EXPECT_EQ(names(t.path()), want);
  // Each file holds its own name, so the sizes are UTF-8 byte counts: 5 and 10.
  for (const std::string& n : want) EXPECT_EQ(System::stat(t.sub(n)).st_size, static_cast<std::int64_t>(n.size()));
}

TEST(WindowsSystem, InvalidUtf8IsRefusedBeforeAnyCall) {
  TempDir t;
  const std::string bad = t.sub("a\xff");
  EXPECT_EQ(TestSupport::raisedText<SysError>([&] { System::stat(bad); }),
            "The file path '" + bad + "' is not encoded in Unicode.");
  EXPECT_EQ(TestSupport::raisedText<SysError>([&] { System::mkdir(bad, 0755); }),
            "The file path '" + bad + "' is not encoded in Unicode.");
  // Here the value is at fault, not a path, so the message speaks of a text and has no full stop.
  EXPECT_EQ(TestSupport::raisedText<SysError>([] { System::putenv("ZINTRA_TEST", "\xff"); }),
            "The text '\xff' is not encoded in Unicode");
}

TEST(WindowsSystem, ReadOnlyAttributeIsThePermission) {
  TempDir t;
  writeFile(t.sub("f"), "x");
  EXPECT_EQ(System::stat(t.sub("f")).st_perm, 0666);
  System::chmod(t.sub("f"), 0444);
  EXPECT_EQ(System::stat(t.sub("f")).st_perm, 0444);
  // Only the write permission survives: 0600 is writable and so reads back as 0666.
  System::chmod(t.sub("f"), 0600);
  EXPECT_EQ(System::stat(t.sub("f")).st_perm, 0666);
  const System::stats d = System::stat(t.path());
  EXPECT_EQ(d.st_kind, System::file_kind::directory);
  EXPECT_EQ(d.st_perm, 0777);
}

TEST(WindowsSystem, TimesAreWholeSeconds) {
  TempDir t;
  writeFile(t.sub("f"), "x");
  // Access time first, then modification time. The fractions would both round up, so the expected
  // values show that they are cut off; the differing seconds would reveal a swap.
  System::utimes(t.sub("f"), 1000000001.9, 1000000000.7);
  const System::stats s = System::stat(t.sub("f"));
  EXPECT_EQ(s.st_mtime_, 1000000000.0);
  EXPECT_EQ(s.st_atime_, 1000000001.0);
}

TEST(WindowsSystem, MissingDirectoryListsAsEnoentWithItsPath) {
  TempDir t;
  try {
    System::opendir(t.sub("none/deeper"));
    ADD_FAILURE() << "listed";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.call, "opendir");
    EXPECT_EQ(e.arg, t.sub("none/deeper"));
  }
  try {
    // A star is a wildcard to the Windows directory search; here it must count as a missing name,
    // not match the directory's entries.
    System::opendir(t.sub("*"));
    ADD_FAILURE() << "listed a pattern";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ENOENT);
  }
}

TEST(WindowsSystem, EmptyVariableCountsAsUnset) {
  System::putenv("ZINTRA_WIN_TEST", "");
  EXPECT_THROW(System::getenv("ZINTRA_WIN_TEST"), NotFound);
  System::putenv("ZINTRA_WIN_TEST", "\xc3\xa9");
  EXPECT_EQ(System::getenv("ZINTRA_WIN_TEST"), "\xc3\xa9");
}

// The helper is looked for beside the running test program. Keeping sep + 1 characters keeps the
// separator; a program name without one gives the bare helper name.
std::string echoProgram() {
  std::string self = System::argv().at(0);
  std::size_t sep = self.find_last_of("/\\");
  return (sep == std::string::npos ? std::string() : self.substr(0, sep + 1)) + "echo_args.exe";
}

std::string runAndRead(const std::string& program, const std::vector<std::string>& args) {
  auto [r, w] = System::pipe();
  const System::pid_type pid = System::create_process(program, args, 0, w, 2);
  // Our copy of the write end must go, or the reads below would never see the end of the input.
  // Reading comes before waitpid because a child blocked on a full pipe would never exit.
  System::close(w);
  System::in_channel in(r);
  std::string out;
  char buf[4096];
  while (std::size_t n = in.input(buf, sizeof buf)) out.append(buf, n);
  in.close();
  std::optional<System::process_status> st = System::waitpid(pid);
  EXPECT_TRUE(st && st->code == 0);
  return out;
}

TEST(WindowsSystemProcess, ArgumentsReachTheChildUnchanged) {
  // Blanks, quotes, an empty argument, and backslashes at the end or before a quote are where
  // command-line quoting can go wrong.
  const std::vector<std::string> args = {"two words", "say \"hi\"", "dir\\", "", "tab\tin", "a\\\\\"b", "\xc3\xa9"};
  std::vector<std::string> argv = {echoProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string want;
  // The format echo_args writes, with lengths in bytes: "two words" gives 9:two words, and the
  // empty argument gives 0: alone.
  for (const std::string& a : args) want += std::to_string(a.size()) + ":" + a + "\n";
  EXPECT_EQ(runAndRead(echoProgram(), argv), want);
}

TEST(WindowsSystemProcess, CommandsRunThroughComspec) {
  System::in_chan c = System::open_process_in("echo hello");
  std::string line = c->input_line();
  // Only the first five characters count, so a carriage return left at the line's end does no
  // harm.
  EXPECT_EQ(line.substr(0, 5), "hello");
  EXPECT_EQ(System::close_process_in(c).code, 0);
  try {
    System::close_process_in(c);
    ADD_FAILURE() << "closed twice";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EBADF);
    EXPECT_EQ(e.call, "close_process_in");
  }
}

}  // namespace
