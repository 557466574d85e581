// An interactive zintra-text session on a real pseudo-terminal: the item
// prompts, changed directions, skip, ignore, going through the selections
// again, quitting, and the terminal as it was afterwards.  Also: the
// program links no graphical library.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

// Plays the user of an interactive run: the program is forked onto the slave side of a
// pseudo-terminal while the test types and reads on the master side. All output gathers in one
// buffer, and a cursor moves past each matched text, so a test must name its expected texts in the
// order they are printed. Waiting for a prompt before sending a key keeps the two processes in
// step. Once the child is reaped, the terminal's settings are compared with those saved before it
// started. A separate check reads the binary's dynamic section.
extern char** environ;

namespace {

class TextSyncProcessTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "state", "a", "b"}) ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
    // O_NOCTTY keeps the test process from acquiring this terminal as its own; O_CLOEXEC keeps the
    // descriptor out of the programs it starts.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slaveName = ::ptsname(master);
    // Held open for the whole test: the settings can still be read after the child exits, and
    // reads on the master do not fail for want of an open slave.
    slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
  }
  void TearDown() override {
    // Still positive only when finish() has not reaped the child, for example after a failed
    // assertion; a waiting program must not outlive its test.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(master);
    ::close(slave);
  }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(tmp.sub(rel), std::ios::binary | std::ios::trunc) << text;
  }
  // Leaves archives behind, so that a following start() asks about later changes only, without the
  // first run's pause.
  int batchSync() {
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), {tmp.sub("a"), tmp.sub("b"), "-batch"},
                                   {{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("state")}})
        .status;
  }

  // zintra-text on the replicas, the pseudo-terminal its controlling one.
  void start(std::vector<std::string> extra = {}) {
    std::string prog = TestSupport::programPath("zintra-text");
    std::vector<std::string> args{prog, tmp.sub("a"), tmp.sub("b")};
    args.insert(args.end(), extra.begin(), extra.end());
    // putenv() stores the pointer, not a copy, so these strings must live until execve(); built
    // before the fork, they do.
    std::string home = "HOME=" + tmp.sub("home"), state = "ZINTRA=" + tmp.sub("state");
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      // After setsid() the child has no controlling terminal, which TIOCSCTTY needs in order to
      // make this one its own.
      int fd = ::open(slaveName.c_str(), O_RDWR);
      // _exit() skips the exit handlers and stdio buffers inherited from the test process; 126 and
      // 127 reach finish() as the exit status.
      if (fd < 0) ::_exit(126);
      ::ioctl(fd, TIOCSCTTY, 0);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::putenv(home.data());
      ::putenv(state.data());
      ::unsetenv("EMACS");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(prog.c_str(), argv.data(), environ);
      ::_exit(127);
    }
  }
  void drain(int timeoutMs) {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, n);
      // Only the first wait is long: drain(100) allows up to 100 ms for output to begin, then
      // takes just what is ready.
      timeoutMs = 0;
    }
  }
  // Waits for needle after the position of the last match.
  bool expect(const std::string& needle, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // Searching again from the old cursor finds a needle split between two reads. On a timeout
      // the cursor stays put.
      std::size_t at = out.find(needle, pos);
      if (at != std::string::npos) {
        pos = at + needle.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      drain(100);
    }
  }
  // No newline is added, so a lone "f" counts as an answer only if the program reads key by key.
  void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), (ssize_t)keys.size()); }
  int finish(int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int status;
      // Polled rather than blocking, since a child stuck writing to a full terminal could not exit
      // unless the loop went on draining it. A timeout or death by signal gives -1.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Keeps TearDown() from signalling a process ID that the system may have given to another
        // process.
        pid = -1;
        drain(50);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      drain(50);
    }
  }
  void expectRestored() {
    struct termios now {};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    // Equality alone would also hold had the terminal begun in raw mode; these two checks rule
    // that out.
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_lflag & ECHO);
  }
  std::string rest() const { return out.substr(pos); }

  TestSupport::TempDir tmp;
  int master = -1, slave = -1;
  std::string slaveName;
  struct termios before {};
  pid_t pid = -1;
  std::string out;
  // Index just past the last match. It stays valid because out only grows.
  std::size_t pos = 0;
};

TEST_F(TextSyncProcessTerminal, AReviewWithHelpDirectionsSkipIgnoreAndQuit) {
  write("a/base", "x");
  ASSERT_EQ(batchSync(), 0);
  // New in a only, so each is recommended from left to right, and they are asked about in this
  // order.
  write("a/x", "x");
  write("a/y", "y");
  write("a/z", "z");
  start();
  ASSERT_TRUE(expect("---->            x  [f] ")) << out;
  type("?");
  ASSERT_TRUE(expect("Commands:")) << out;
  EXPECT_TRUE(expect("  <ret> or f or <spc>   follow zintra's recommendation (if any)")) << out;
  EXPECT_TRUE(expect("  p or b                go back to previous item")) << out;
  EXPECT_TRUE(expect("  > or .                propagate from left to right")) << out;
  // The question again, then a key that is no command.
  ASSERT_TRUE(expect("x  [f] ")) << out;
  type("z");
  ASSERT_TRUE(expect("Unrecognized command 'z': try again  [type '?' for help]")) << out;
  ASSERT_TRUE(expect("x  [f] ")) << out;
  // "<" turns the arrow round, shown changed; back and ">" restores it.
  type("<");
  ASSERT_TRUE(expect("<====            x  ")) << out;
  ASSERT_TRUE(expect("y  [f] ")) << out;
  // Going back shows the direction chosen before, not the original recommendation.
  type("p");
  ASSERT_TRUE(expect("<====            x  [f] ")) << out;
  type(">");
  ASSERT_TRUE(expect("---->            x  ")) << out;
  ASSERT_TRUE(expect("y  [f] ")) << out;
  type("/");
  ASSERT_TRUE(expect("<=?=>            y  ")) << out;
  ASSERT_TRUE(expect("z  [f] ")) << out;
  type("I");
  ASSERT_TRUE(expect("Permanently ignoring this path")) << out;
  ASSERT_TRUE(expect("To un-ignore, edit ")) << out;
  ASSERT_TRUE(expect("Proceed with propagating updates? ")) << out;
  // Going through the selections again: the ignored path stays out.
  type("n");
  ASSERT_TRUE(expect("---->            x  [f] ")) << out;
  type("f");
  // The skip chosen in the first round leaves y with no default, hence the empty brackets and the
  // refusal of "f" below.
  ASSERT_TRUE(expect("<=?=>            y  [] ")) << out;
  type("f");
  ASSERT_TRUE(expect("No default action [type '?' for help]")) << out;
  ASSERT_TRUE(expect("y  [] ")) << out;
  type(">");
  ASSERT_TRUE(expect("Proceed with propagating updates? ")) << out;
  // First and last occurrence coincide, so the prompt appeared exactly once over both rounds.
  EXPECT_EQ(out.rfind("z  [f]"), out.find("z  [f]")) << "z asked about once only: " << out;
  type("q");
  EXPECT_TRUE(expect("Terminated!")) << out;
  EXPECT_EQ(finish(), 3) << out;
  expectRestored();
  // Nothing was propagated; the ignore pattern is in the profile.
  EXPECT_NE(::access(tmp.sub("b/x").c_str(), F_OK), 0);
  EXPECT_NE(tmp.readFile("state/default.prf").find("\nignore = Path {z}"), std::string::npos)
      << tmp.readFile("state/default.prf");
}

// -auto takes the items with a recommendation without a question; a
// conflict has none and is still asked about.
TEST_F(TextSyncProcessTerminal, AutoStillAsksAboutAConflict) {
  write("a/base", "x");
  write("a/y", "y");
  ASSERT_EQ(batchSync(), 0);
  write("a/x", "x");
  // Different edits on both sides of a synchronized file make the conflict; x, new on one side,
  // has a recommendation.
  write("a/y", "y from a");
  write("b/y", "y from b");
  start({"-auto"});
  ASSERT_TRUE(expect("changed  <-?-> changed    y  [] ")) << out;
  type(">");
  ASSERT_TRUE(expect("Proceed with propagating updates? ")) << out;
  type("y");
  EXPECT_EQ(finish(), 0) << out;
  // The whole output is searched, because the cursor has already moved beyond the place where x
  // would have been asked about.
  EXPECT_EQ(out.find("x  [f]"), std::string::npos) << "x is taken without a question: " << out;
  EXPECT_NE(out.find("---->            x  "), std::string::npos) << out;
  expectRestored();
  EXPECT_EQ(tmp.readFile("b/x"), "x");
  EXPECT_EQ(tmp.readFile("b/y"), "y from a");
}

TEST_F(TextSyncProcessTerminal, IgnoringTheRootSaysWhyAndAsksAgain) {
  // A first run into a replica that is not there yet: the root is the item.
  ::rmdir(tmp.sub("b").c_str());
  write("a/f", "f");
  start();
  // No batch run came first, so there are no archives and the program pauses before the first
  // item.
  ASSERT_TRUE(expect("Press return to continue.")) << out;
  type("\r");
  ASSERT_TRUE(expect("/  [f] ")) << out;
  // Each key would ignore the root itself; it must give an error and return to the same prompt,
  // leaving the item to be accepted afterwards.
  for (const char* key : {"I", "E", "N"}) {
    type(key);
    ASSERT_TRUE(expect("Error: ")) << key << out;
    ASSERT_TRUE(expect("/  [f] ")) << key << out;
  }
  type("\r");
  ASSERT_TRUE(expect("Proceed with propagating updates? ")) << out;
  type("y");
  EXPECT_EQ(finish(), 0) << out;
  expectRestored();
  EXPECT_EQ(tmp.readFile("b/f"), "f");
}

TEST_F(TextSyncProcessTerminal, CtrlCAtAPromptEndsTheRunWithTheTerminalRestored) {
  write("a/base", "x");
  ASSERT_EQ(batchSync(), 0);
  write("a/x", "x");
  start();
  ASSERT_TRUE(expect("x  [f] ")) << out;
  // The byte Ctrl-C sends. Written to the master, it arrives as a key press would, and the run
  // ends as with "q": status 3, nothing copied.
  type("\x03");
  EXPECT_TRUE(expect("Terminated!")) << out;
  EXPECT_EQ(finish(), 3) << out;
  expectRestored();
  EXPECT_NE(::access(tmp.sub("b/x").c_str(), F_OK), 0);
}

TEST(TextOnlyProgramProcess, LinksNoGraphicalLibrary) {
  std::string prog = TestSupport::programPath("zintra-text");
  // Lists only the libraries the binary names itself, not those that its libraries load in turn.
  std::string cmd = "readelf -d '" + prog + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << text;
  // Without this, output listing no libraries at all would pass the checks below.
  ASSERT_NE(text.find("(NEEDED)"), std::string::npos) << text;
  // Prefixes, so that a match does not depend on the version in the library's name.
  for (const char* lib : {"libgtk", "libgdk", "libglib", "libgobject", "libpango", "libX11", "libcairo"})
    EXPECT_EQ(text.find(lib), std::string::npos) << lib << " in\n" << text;
}

}  // namespace
