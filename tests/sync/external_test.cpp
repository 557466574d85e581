#include "sync/external.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "lwt/lwt_unix.hpp"
#include "support/temp_dir.hpp"
#include "zbase/util.hpp"

namespace {

using Kind = System::process_status::Kind;

External::Result run(const std::string& command) {
  Lwt::Promise<External::Result> p = External::runExternalProgram(command);
  return Lwt_unix::run(p);
}

TEST(ExternalProcess, TextsAndStatuses) {
  const std::string big(70000, 'e');
  struct Case {
    std::string command;
    Kind kind;
    int code;
    std::string text;
  } cases[] = {
      {"exit 0", Kind::Exited, 0, ""},
      {"echo x; exit 3", Kind::Exited, 3, "x\n\nExited with status 3"},
      {"echo b >&2", Kind::Exited, 0, "b"},
      {"echo a; echo b >&2", Kind::Exited, 0, "a\n\nError Output:b"},
      {"printf '  a\\nlast  \\n\\n'", Kind::Exited, 0, "a\nlast"},  // trimmed, no final line end
      {"kill -9 $$", Kind::Signaled, 9, "\n\nKilled by signal 9"},
      // The error pipe fills first: both pipes must be read at once.
      {"head -c 70000 /dev/zero | tr '\\0' e >&2; head -c 70000 /dev/zero | tr '\\0' o", Kind::Exited, 0,
       std::string(70000, 'o') + "\n\nError Output:" + big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    External::Result r = run(c.command);
    EXPECT_EQ(r.first.kind, c.kind);
    EXPECT_EQ(r.first.code, c.code);
    EXPECT_EQ(r.second, c.text);
  }
}

// Even while our own standard input is a pipe that never ends, a program
// that reads its input sees the end at once.
TEST(ExternalProcess, ProgramReadingItsInputEnds) {
  int saved = ::dup(0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::dup2(fds[0], 0);
  External::Result r = run("if timeout 5 cat; then echo done; else echo hung; fi");
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(r.second, "done");
}

TEST(ExternalProcess, MissingProgramIsAStatusNotAFailure) {
  External::Result r = run("/nonexistent/zintra-no-such-program");
  EXPECT_EQ(r.first.kind, Kind::Exited);
  EXPECT_EQ(r.first.code, 127);
  EXPECT_NE(r.second.find("\n\nExited with status 127"), std::string::npos) << r.second;
}

// The command runs while other threads go on: it waits for a file that only
// another cooperative thread makes.
TEST(ExternalProcess, OtherThreadsRunMeanwhile) {
  TestSupport::TempDir tmp;
  std::string flag = tmp.sub("flag");
  Lwt::Promise<External::Result> p = External::runExternalProgram(
      "i=0; while [ ! -e '" + flag + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
      "[ -e '" + flag + "' ] && echo seen");
  Lwt::Promise<Lwt::Unit> s = Lwt_unix::sleep(0.02);
  Lwt_unix::run(s);
  tmp.writeFile("flag", "");
  EXPECT_EQ(Lwt_unix::run(p).second, "seen");
}

// Native Windows quotes the command line, reads only its output and starts
// the text with the command itself.
TEST(ExternalProcess, WindowsStyleText) {
  TestSupport::TempDir tmp;
  tmp.writeFile("x.sh", "#!/bin/sh\necho x\nexit 3\n");
  tmp.writeFile("quiet.sh", "#!/bin/sh\n");
  ::chmod(tmp.sub("x.sh").c_str(), 0700);
  ::chmod(tmp.sub("quiet.sh").c_str(), 0700);
  Util::ScopedOsKind win(Util::OsKind::Win32);
  EXPECT_EQ(run(tmp.sub("quiet.sh")).second, tmp.sub("quiet.sh"));
  External::Result r = run(tmp.sub("x.sh"));
  EXPECT_EQ(r.first.code, 3);
  EXPECT_EQ(r.second, tmp.sub("x.sh") + "\n\nx\n\nExited with status 3");
}

TEST(ExternalProcess, CygwinRunsTheUnixWay) {
  Util::ScopedOsKind cyg(Util::OsKind::Win32, true);
  EXPECT_EQ(run("echo a; echo b >&2").second, "a\n\nError Output:b");
}

TEST(External, ReadChannelTillEofJoinsLines) {
  TestSupport::TempDir tmp;
  struct Case {
    std::string contents, text;
  } cases[] = {{"", ""}, {"a\nb\n", "a\nb"}, {"a\nb", "a\nb"}, {"a\n\n", "a\n"}, {"\n", ""}};
  for (const auto& c : cases) {
    tmp.writeFile("f", c.contents);
    System::in_chan ch = System::open_in_bin(System::fspathFromString(tmp.sub("f")));
    EXPECT_EQ(External::readChannelTillEof(ch), c.text) << Util::escaped(c.contents);
  }
}

}  // namespace

namespace {

// Values are shown as <name>; the scan never re-reads what it inserted.
TEST(ExternalTemplate, OnePassLongestNameFirst) {
  const std::vector<std::string> names = {"NEW", "NEW1", "CURRENTARCH", "CURRENTARCHOPT", "CURRENT1"};
  auto tag = [](const std::string& n) { return n == "NEW" ? std::string("CURRENT1 NEW") : "<" + n + ">"; };
  struct Case {
    std::string tmpl, out;
  } cases[] = {
      {"m CURRENTARCHOPT CURRENTARCH", "m <CURRENTARCHOPT> <CURRENTARCH>"},
      {"NEW1 NEW NEWX", "<NEW1> CURRENT1 NEW CURRENT1 NEWX"},
      {"CURRENT1CURRENT1", "<CURRENT1><CURRENT1>"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(External::fillTemplate(c.tmpl, names, tag), c.out) << c.tmpl;
  EXPECT_FALSE(External::templateUses("x CURRENTARCHOPT", names, "CURRENTARCH"));
  EXPECT_TRUE(External::templateUses("x CURRENTARCHOPT CURRENTARCH", names, "CURRENTARCH"));
}

}  // namespace
