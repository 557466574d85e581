/*
 * Starts the test server in two ways, through a generated shell script in the place of ssh or as a
 * socket process, and takes client connections down again. Socket servers share one spawn and one
 * bounded read of standard error, which collects text until an expected phrase appears. Teardown
 * works from the connection tables: it ends each output side, then turns the scheduler until every
 * receive loop has reported its loss.
 */
#include "support/remote_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote/remote.hpp"
#include "system/system.hpp"
#include "zbase/util.hpp"

namespace TestSupport {

std::string testServer() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zintra_test_server";
  std::string s(self, static_cast<std::size_t>(n));
  return s.substr(0, s.rfind('/')) + "/zintra_test_server";
}

std::string writeFakeSsh(const TempDir& dir, const std::string& home, const std::string& exports) {
  // Runs once before the host and once after it. For "-p 22 host -e none prog x" the first pass
  // drops "-p 22", the shift drops "host", the second pass drops "-e none", and "prog x" is
  // executed.
  const std::string skipOptions =
      "while [ $# -gt 0 ]; do case \"$1\" in -l|-p|-e) shift 2;; -*) shift;; *) break;; esac; done\n";
  dir.writeFile("fakessh", "#!/bin/sh\n" + skipOptions + "shift\n" + skipOptions + "HOME=" + home +
                               "; export HOME\n" + exports + "exec \"$@\"\n");
  ::chmod(dir.sub("fakessh").c_str(), 0755);
  return dir.sub("fakessh");
}

namespace {

// Starts the test server as "-socket <port>" and the extra arguments, its
// standard error on a pipe whose read end goes to *errR.
int spawnSocketServer(int port, const std::vector<std::string>& extra, int* errR) {
  auto [r, w] = System::pipe();
  *errR = r;
  std::vector<std::string> args{testServer(), "-socket", std::to_string(port)};
  for (const auto& a : extra) args.push_back(a);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int pid = System::create_process(args[0], args, null, null, w);
  ::close(null);
  ::close(w);
  return pid;
}

// Appends what fd gives to *said until it holds text, for 10 s at most.
void readInto(int fd, std::string* said, const std::string& text) {
  // The search covers all of *said, so a phrase split over two reads is found, and one already
  // there returns without reading. A silent turn lasts 10 ms, hence 1000 turns for 10 s.
  for (int i = 0; i < 1000 && said->find(text) == std::string::npos; i++) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    said->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int startSocketServer(int port, std::string* said) {
  int r = -1;
  int pid = spawnSocketServer(port, {}, &r);
  said->clear();
  readInto(r, said, "server started");
  ::close(r);
  return pid;
}

SocketServerProcess::~SocketServerProcess() {
  // The test matters because kill with 0 or -1 would signal a whole group of processes.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    System::waitpid(pid);
  }
  if (errR >= 0) ::close(errR);
}

void SocketServerProcess::start(int onPort, const std::vector<std::string>& extra) {
  port = onPort;
  pid = spawnSocketServer(port, extra, &errR);
}

std::string SocketServerProcess::readUntil(const std::string& text) {
  readInto(errR, &err, text);
  return err;
}

int countFds(const std::string& fdDir) {
  int n = 0;
  if (DIR* d = ::opendir(fdDir.c_str())) {
    // Skips "." and "..". When the folder is the calling process's own, the descriptor that
    // opendir holds is counted too.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

void closeConnections() {
  std::vector<Remote::Connection> conns;
  // A connection may stand in both tables; the shared output buffer identifies it, so it is ended
  // and counted once.
  auto add = [&](const Remote::Connection& c) {
    for (auto& k : conns)
      if (k.outputBuffer == c.outputBuffer) return;
    conns.push_back(c);
  };
  for (auto& [r, rc] : Remote::rootConnections()) add(rc.connection);
  for (auto& [h, c] : Remote::hostConnectionTable()) add(c);
  Remote::rootConnections().clear();
  Remote::hostConnectionTable().clear();
  for (auto& c : conns) {
    // Nothing more is written, not even the write token of a half-duplex
    // connection.
    c.outputBuffer->isOpen = false;
    // With one descriptor for both directions, closing it here would also take the input away from
    // the receive loop, so only the writing half is ended.
    if (c.inputBuffer->fd == c.outputBuffer->fd)
      ::shutdown(Lwt_unix::unix_fd(c.outputBuffer->fd), SHUT_WR);
    else
      Lwt_unix::close(c.outputBuffer->fd);
  }
  std::size_t lost = 0;
  // An exception leaves the run it is raised from, so each turn counts one loss at most; three
  // connections need at least three turns.
  for (int i = 0; i < 1000 && lost < conns.size(); i++) {
    try {
      Lwt_unix::run(Lwt_unix::sleep(0.01));
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.text, "Lost connection with the server");
      lost++;
    }
  }
  EXPECT_EQ(lost, conns.size());
  // Input ends are closed last, since the receive loops read from them until their loss is raised.
  for (auto& c : conns) Lwt_unix::close(c.inputBuffer->fd);
}

}  // namespace TestSupport
