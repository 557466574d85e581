// The text interface's console primitives: the status texts, the pager, and
// key input through a real pseudo-terminal (a child process of its own).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "ui/uitext.hpp"
#include "zbase/errors.hpp"

// Handed to execve in start(), so the helper sees the environment of the test. POSIX leaves this
// declaration to the program.
extern char** environ;

namespace {

// ---------------------------------------------------------------- status texts

TEST(UitextStatus, FormatStatusIndentsMinorsUnderTheirMajor) {
  // formatStatus remembers the last major text between calls, so the cases need a known start and
  // must leave nothing behind.
  Uitext::resetStatusForTests();
  struct Case {
    const char* major;
    const char* minor;
    const char* text;
  };
  // The order of the rows matters. A minor text under the same major is printed alone and
  // indented; a new major is printed first, on its own line. The last row repeats the first text
  // after "Propagating", so it counts as new again.
  const std::vector<Case> cases = {
      {"Looking for changes", "", "Looking for changes"},
      {"Looking for changes", "a/b", "  a/b"},
      {"Looking for changes", "a/c", "  a/c"},
      {"Propagating", "x", "Propagating\n  x"},
      {"Looking for changes", "", "Looking for changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.major) + "/" + c.minor);
    EXPECT_EQ(Uitext::formatStatus(c.major, c.minor), c.text);
  }
  Uitext::resetStatusForTests();
}

TEST(UitextStatus, SpinnerTurnsFourStepsASecondAndCutsLongPaths) {
  // The time in quarter seconds picks the sign: 10.0 is step 40, which is 0 modulo 4 and gives
  // '-', and 10.25 is step 41 and gives the backslash.
  EXPECT_EQ(Uitext::spinnerLine("a/b", 10.0), "- a/b");
  EXPECT_EQ(Uitext::spinnerLine("a/b", 10.25), "\\ a/b");
  EXPECT_EQ(Uitext::spinnerLine("a/b", 10.5), "| a/b");
  EXPECT_EQ(Uitext::spinnerLine("a/b", 10.75), "/ a/b");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  std::string line = Uitext::spinnerLine(hundred, 0.0);
  // The cut keeps 34 characters from the front and 33 from the end; with the three dots that makes
  // 70, and with the spinner and its space 72.
  EXPECT_EQ(line, "- " + hundred.substr(0, 34) + "..." + hundred.substr(67));
  EXPECT_EQ(line.size(), 72u);
  // 70 characters stay whole.
  EXPECT_EQ(Uitext::spinnerLine(hundred.substr(0, 70), 0.0), "- " + hundred.substr(0, 70));
}

// ---------------------------------------------------------------- pager

class UitextProcessPager : public ::testing::Test {
 protected:
  // The commands use redirection, so they rely on the pager being run through a shell.
  void setPager(const std::string& cmd) { ::setenv("PAGER", cmd.c_str(), 1); }
  void TearDown() override { ::unsetenv("PAGER"); }
  TestSupport::TempDir tmp;
};

TEST_F(UitextProcessPager, FramesTheTextForThePagerAndForStandardOutput) {
  setPager("cat > '" + tmp.sub("paged") + "'");
  Uitext::pagerPrinter("diff a b", "-x\n+y");
  // The file is read right after the call, so pagerPrinter must have waited for the pager to
  // finish.
  EXPECT_EQ(tmp.readFile("paged"), "\ndiff a b\n\n-x\n+y\n\n");
  ::unsetenv("PAGER");
  testing::internal::CaptureStdout();
  Uitext::pagerPrinter("t", "body");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nt\n\nbody\n\n");
}

TEST_F(UitextProcessPager, APagerThatQuitsEarlyEndsOnlyThePaging) {
  // The pager reads nothing: the writes fail with EPIPE, which ends the
  // paging and nothing else.
  setPager("exec true");
  // At 4 MiB the text is far larger than a pipe buffer, so the writer is sure to meet the closed
  // pipe. An unhandled SIGPIPE would kill the test program here.
  std::string big(4 << 20, 'x');
  EXPECT_NO_THROW(Uitext::pagerPrinter("title", big));
  setPager("cat > '" + tmp.sub("after") + "'");
  Uitext::pagerPrinter("next", "ok");
  EXPECT_EQ(tmp.readFile("after"), "\nnext\n\nok\n\n");
}

// ---------------------------------------------------------------- the terminal

std::string helperPath() {
  const char* b = std::getenv("ZINTRA_BUILD_DIR");
  return std::string(b ? b : ".") + "/tests/zintra_test_terminal";
}

// The helper on a fresh pseudo-terminal that is its controlling terminal;
// we keep the slave side open to read its modes after the child is gone.
class UitextProcessTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test itself, and
    // O_CLOEXEC keeps the helper from inheriting the master side.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied.
    slaveName = ::ptsname(master);
    slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
  }
  void TearDown() override {
    // finish() sets pid to -1 once the child is reaped. The check matters, because kill with -1
    // would signal every process we may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(master);
    ::close(slave);
  }

  // With controlling false the child keeps our session in a process group
  // of its own, so that a stop signal is not discarded as it would be in
  // an orphaned group.
  void start(const std::string& mode, bool controlling = true) {
    std::string prog = helperPath();
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only a session leader without a terminal can take one as its controlling terminal, so
      // setsid must come before the open and the TIOCSCTTY below.
      if (controlling)
        ::setsid();
      else
        ::setpgid(0, 0);
      int fd = ::open(slaveName.c_str(), O_RDWR | (controlling ? 0 : O_NOCTTY));
      // Status 126 means the terminal could not be opened and 127 that the helper could not be
      // run. _exit skips the exit handlers and buffers copied from the test process.
      if (fd < 0) ::_exit(126);
      if (controlling) ::ioctl(fd, TIOCSCTTY, 0);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const char* args[] = {prog.c_str(), mode.c_str(), nullptr};
      ::execve(prog.c_str(), const_cast<char* const*>(args), environ);
      ::_exit(127);
    }
  }

  // Waits up to timeoutMs for the first output, then takes only what is already there.
  void drain(int timeoutMs) {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, n);
      timeoutMs = 0;
    }
  }
  // The output is never cleared, so text seen earlier matches at once. A test that waits for a
  // repeated prompt must include something new in the needle.
  bool readUntil(const std::string& needle, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      drain(100);
    }
    return true;
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
  // The exit status, or -1 for a signal or after the deadline.
  int finish(int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // Polled with WNOHANG so that the output is drained meanwhile; a child blocked on a full
      // terminal buffer would never exit. After the deadline pid is kept, and TearDown kills the
      // child.
      int status;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        drain(50);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      drain(50);
    }
  }
  // The terminal is as we gave it to the child.
  void expectRestored() {
    struct termios now {};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_cc[VMIN], before.c_cc[VMIN]);
    // Checked apart from the comparison, which would also pass if the terminal had been raw from
    // the start.
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_lflag & ECHO);
  }
  bool isRaw() {
    struct termios now {};
    return ::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON);
  }
  void expectRaw() {
    struct termios now {};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_FALSE(now.c_lflag & ICANON);
    EXPECT_FALSE(now.c_lflag & ECHO);
    EXPECT_TRUE(now.c_lflag & ISIG) << "Ctrl-C and Ctrl-Z must keep working";
  }

  int master = -1, slave = -1;
  std::string slaveName;
  struct termios before {};
  pid_t pid = -1;
  std::string out;
};

TEST_F(UitextProcessTerminal, ASingleKeyIsReadWithoutReturnAndEchoed) {
  start("answers");
  ASSERT_TRUE(readUntil("mode raw")) << out;
  // Valid only after "mode raw" has been read, since the helper switches modes in its own time.
  expectRaw();
  type("y");
  ASSERT_TRUE(readUntil("[y]")) << out;
  // The key is echoed by us, once: the terminal itself does not echo.
  EXPECT_NE(out.find("mode raw\r\ny[y]"), std::string::npos) << out;
  type("\r");
  ASSERT_TRUE(readUntil("[]")) << out;
  type("q");
  EXPECT_EQ(finish(), 0) << out;
  expectRestored();
}

TEST_F(UitextProcessTerminal, AFatalErrorRestoresTheTerminal) {
  start("fatal");
  ASSERT_TRUE(readUntil("mode raw")) << out;
  EXPECT_EQ(finish(), 1) << out;
  EXPECT_NE(out.find("Fatal error: boom"), std::string::npos) << out;
  expectRestored();
}

TEST_F(UitextProcessTerminal, CtrlCWhileAKeyIsAwaitedIsTheInterrupt) {
  start("answers");
  ASSERT_TRUE(readUntil("mode raw")) << out;
  // The terminal turns this byte into SIGINT for its foreground process group, which works because
  // ISIG stays on in raw mode.
  type("\x03");
  EXPECT_EQ(finish(), 1) << out;
  EXPECT_NE(out.find("Terminated!"), std::string::npos) << out;
  expectRestored();
}

TEST_F(UitextProcessTerminal, StoppedWithTheTerminalRestoredAndRawAgainOnContinue) {
  start("answers", false);
  ASSERT_TRUE(readUntil("mode raw")) << out;
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child; without it the call would wait for an exit
  // that does not come.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  expectRestored();
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // The child goes raw again some time after SIGCONT, so the mode is polled for up to 20 seconds.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!isRaw() && std::chrono::steady_clock::now() < end) ::usleep(10000);
  expectRaw();
  // The key read goes on where it was.
  type("q");
  ASSERT_TRUE(readUntil("[q]")) << out;
  EXPECT_EQ(finish(), 0) << out;
  expectRestored();
}

TEST_F(UitextProcessTerminal, WarningsAskWhetherToGoOn) {
  start("warn");
  ASSERT_TRUE(readUntil("Press return to continue.[<spc>] ")) << out;
  EXPECT_NE(out.find("Warning: careful\r\nPress return"), std::string::npos) << out;
  type("?");
  // The prompt alone was already in the output, so the needle starts with the last word of the
  // help.
  ASSERT_TRUE(readUntil("Exit\r\nPress return to continue.[<spc>] ")) << out;
  EXPECT_NE(out.find("Commands:\r\n  <ret> or <spc> or y   Continue\r\n  n or q or x           Exit\r\n"),
            std::string::npos)
      << out;
  type("k");
  ASSERT_TRUE(readUntil("Unrecognized command 'k': try again  [type '?' for help]")) << out;
  type("q");
  EXPECT_EQ(finish(), 3) << out;
  EXPECT_EQ(out.find("went on"), std::string::npos) << out;
  expectRestored();
}

TEST_F(UitextProcessTerminal, ReturnAtAWarningGoesOn) {
  start("warn");
  ASSERT_TRUE(readUntil("[<spc>] ")) << out;
  // Return arrives as the empty answer, which the help lists together with space as Continue.
  type("\r");
  ASSERT_TRUE(readUntil("went on")) << out;
  EXPECT_EQ(finish(), 0) << out;
}

TEST(UitextProcessWarnings, InBatchModeAndDuringStartUp) {
  TestSupport::ProgramResult r = TestSupport::runProgram(helperPath(), {"warnbatch"});
  // In batch mode the warning is printed and the run goes on without a question; during start-up,
  // below, it is reported as an error and ends the run with status 3.
  EXPECT_EQ(r.out, "mode line\nWarning: careful\nwent on\n");
  EXPECT_EQ(r.status, 0);
  r = TestSupport::runProgram(helperPath(), {"startwarn"});
  EXPECT_EQ(r.out, "mode line\nError: careful\n\n");
  EXPECT_EQ(r.status, 3);
}

TEST(UitextProcessLines, WithoutATerminalAnswersAreLines) {
  TestSupport::TempDir tmp;
  // Only the first character of each line counts: "first line" answers f, the empty line answers
  // as Return does, and "q and more" quits.
  tmp.writeFile("in", "first line\n\nq and more\n");
  TestSupport::ProgramResult r =
      TestSupport::runProgram("/bin/sh", {"-c", "exec '" + helperPath() + "' answers < '" + tmp.sub("in") + "'"});
  EXPECT_EQ(r.out, "mode line\n[f]\n[]\n[q]\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // End of input while an answer is awaited ends the run.
  tmp.writeFile("short", "x\n");
  // The exec replaces the shell, so the status is that of the helper. The one answer is still
  // handled before the end of input stops the run with status 1.
  r = TestSupport::runProgram("/bin/sh", {"-c", "exec '" + helperPath() + "' answers < '" + tmp.sub("short") + "'"});
  EXPECT_EQ(r.out, "mode line\n[x]\n");
  EXPECT_EQ(r.err, "Zintra failed: Uncaught exception End_of_file\n\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
