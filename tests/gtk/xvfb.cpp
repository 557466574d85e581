/*
 * Starts a private X server as a child process, learns its display number through a pipe, and
 * stops it on destruction. guiReady builds on this: its first call starts the server, exports the
 * display to the environment and only then opens GTK+ on it. The outcome stays in function
 * statics, so later calls repeat the first answer, failure included.
 */
#include "gtk/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "gtk/uigtk2.hpp"

extern char** environ;

namespace TestSupport {

namespace {

std::string findXvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/Xvfb";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

Xvfb::Xvfb() {
  const std::string program = findXvfb();
  if (program.empty()) {
    failure_ = "Xvfb is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // The server writes its display number on its descriptor 3.
  const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate is numbered 10 or above, so it never equals 3 and this makes a real copy, one
  // that stays open across exec.
  posix_spawn_file_actions_adddup2(&fa, high, 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {program,   "-displayfd", "3",           "-nolisten", "tcp",
                                   "-screen", "0",          "1024x768x24", "-terminate"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(high);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling it.
    pid_ = -1;
    ::close(fds[0]);
    failure_ = "cannot run " + program;
    return;
  }
  std::string number;
  // Reads up to the newline, so "7\n" gives display ":7". End of file, an error or 20 seconds
  // without a byte also ends the loop.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    failure_ = program + " did not report a display";
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // With -1, kill would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool guiReady(std::string* why) {
  // One server for the life of the test process; GTK+ can open only one
  // display per process anyway.
  static Xvfb* server = nullptr;
  static bool ready = false;
  static std::string failure;
  if (!server) {
    static Xvfb x;
    // Set even when the start failed, so no later call tries again.
    server = &x;
    if (!x.ok()) {
      failure = x.failure();
    } else {
      ::setenv("DISPLAY", x.display().c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      // A locale other than "C" in the environment, so that a GTK+ that
      // took the whole locale from it would show in LC_NUMERIC.
      ::setenv("LC_ALL", "C.UTF-8", 1);
      Uigtk2::init();
      ready = Uigtk2::initGtk();
      if (!ready) failure = "GTK+ cannot open display " + x.display();
    }
  }
  if (!ready && why) *why = failure;
  return ready;
}

}  // namespace TestSupport
