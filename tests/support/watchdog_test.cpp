// The test main's watchdog: a test that never finishes fails the binary
// with its name instead of hanging the run.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

// Run only by the check below: waits for ever, as a lost completion would.
TEST(WatchdogHang, DISABLED_NeverEnds) {
  for (;;) ::poll(nullptr, 0, -1);
}

TEST(TestWatchdogProcess, HangingTestFailsWithItsName) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=WatchdogHang.DISABLED_NeverEnds";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  std::vector<std::string> env = {"ZINTRA_TEST_TIMEOUT=1"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ZINTRA_TEST_TIMEOUT=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // Read until the child closes its output; without the watchdog it never
  // does, so give up (and kill it) after a minute.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The child's output closes a moment before it can be reaped: give it a
  // few seconds to become a zombie before calling it a hang.
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the hanging test was not stopped:\n" << text;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_NE(text.find("[  TIMEOUT ] WatchdogHang.DISABLED_NeverEnds did not finish within 1 seconds"),
            std::string::npos)
      << text;
}

}  // namespace
