// zintra-text as the server side of a run: started through a remote shell
// by the connection set-up code, and listening on a socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fs/case.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/remote.hpp"
#include "fs/os.hpp"
#include "support/program_run.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "zbase/prefs.hpp"

namespace {

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Runs the scheduler until cond holds or 10 seconds have passed.
bool runUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) {
    Lwt::Promise<Lwt::Unit> nap = Lwt_unix::sleep(0.01);
    Lwt_unix::run(nap);
  }
  return cond();
}

// Closes our side of a connection and turns the scheduler until its
// receive loop has seen the server go.
void hangUp(const Remote::Connection& c) {
  c.outputBuffer->isOpen = false;
  const bool socket = Lwt_unix::unix_fd(c.outputBuffer->fd) == Lwt_unix::unix_fd(c.inputBuffer->fd);
  // A socket is both ends: shut our writing half only, so that the read
  // in progress sees the server go.
  if (socket)
    ::shutdown(Lwt_unix::unix_fd(c.outputBuffer->fd), SHUT_WR);
  else
    Lwt_unix::close(c.outputBuffer->fd);
  bool lost = false;
  for (int i = 0; i < 1000 && !lost; ++i) {
    try {
      Lwt::Promise<Lwt::Unit> nap = Lwt_unix::sleep(0.01);
      Lwt_unix::run(nap);
    } catch (const Util::Fatal& f) {
      EXPECT_EQ(f.text, "Lost connection with the server");
      lost = true;
    }
  }
  EXPECT_TRUE(lost) << "the connection was never lost";
  Lwt_unix::close(c.inputBuffer->fd);
}

// ---------------------------------------------------------------- -server through a remote shell

class DriverProcessShell : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSsh = Prefs::read(Remote::sshcmd);
    ASSERT_EQ(::mkdir(tmp.sub("home").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.sub("home/replica").c_str(), 0700), 0);
    // The "remote shell": whatever it is asked, it runs our server with
    // its own home and state directory and a host name of its own, and
    // records how the server ended.
    tmp.writeFile("fakessh",
                  "#!/bin/sh\n"
                  "echo \"$@\" > '" + tmp.sub("args") + "'\n"
                  "HOME='" + tmp.sub("home") + "' ZINTRA='" + tmp.sub("state") +
                      "' ZINTRALOCALHOSTNAME=serverbox '" + TestSupport::programPath("zintra-text") +
                      "' -server\n"
                      "echo $? > '" + tmp.sub("status") + "'\n");
    ASSERT_EQ(::chmod(tmp.sub("fakessh").c_str(), 0700), 0);
    Prefs::set(Remote::sshcmd, tmp.sub("fakessh"));
  }
  void TearDown() override { Prefs::set(Remote::sshcmd, savedSsh); }

  TestSupport::TempDir tmp;
  std::string savedSsh;
};

TEST_F(DriverProcessShell, AnswersCanonisationAndCommands) {
  const std::string text = "ssh://somehost/replica";
  Clroot::Clroot r = Clroot::parseRoot(text);
  Lwt::Promise<Common::root> canon = Remote::canonizeRoot(text, r, std::nullopt);
  Common::root root = Lwt_unix::run(canon);
  EXPECT_EQ(std::get<Common::RemoteHost>(root.first).name, "serverbox");
  // The server runs in its home directory and canonised the path there.
  EXPECT_EQ(root.second.toString(), realPath(tmp.sub("home/replica")));
  EXPECT_NE(tmp.readFile("args").find("somehost"), std::string::npos);

  auto& conns = Remote::rootConnections();
  ASSERT_FALSE(conns.empty());
  Remote::Connection c = conns.front().second.connection;
  // The duplex negotiation is a command too: full duplex once answered.
  EXPECT_TRUE(runUntil([&] { return !c.outputQueue->flowControl; }));

  // Canonising the same root again asks the server once more, on the same
  // connection.
  Lwt::Promise<Common::root> again = Remote::canonizeRoot(text, r, std::nullopt);
  EXPECT_EQ(Lwt_unix::run(again).second.toString(), root.second.toString());
  EXPECT_EQ(Remote::rootConnections().front().second.connection.outputBuffer, c.outputBuffer);

  // When the client goes, the server ends with status 0.
  hangUp(c);
  EXPECT_TRUE(runUntil([&] { return tmp.readFile("status").size() > 0; }));
  EXPECT_EQ(tmp.readFile("status"), "0\n");
  Remote::rootConnections().clear();
}

// ---------------------------------------------------------------- -server through a real sshd

class DriverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    savedArgs = Prefs::read(Remote::sshargs);
    savedServer = Prefs::read(Remote::servercmd);
    Prefs::set(Remote::sshargs, sshd.sshArgs());
    // The login's own state directory stays untouched: the server program
    // is reached through a script that points ZINTRA elsewhere.
    tmp.writeFile("server", "#!/bin/sh\nZINTRA='" + tmp.sub("state") + "' exec '" +
                                TestSupport::programPath("zintra-text") + "' \"$@\" 2>'" + tmp.sub("err") + "'\n");
    ASSERT_EQ(::chmod(tmp.sub("server").c_str(), 0700), 0);
    Prefs::set(Remote::servercmd, tmp.sub("server"));
    ASSERT_EQ(::mkdir(tmp.sub("replica").c_str(), 0700), 0);
  }
  void TearDown() override {
    Prefs::set(Remote::sshargs, savedArgs);
    Prefs::set(Remote::servercmd, savedServer);
    Remote::rootConnections().clear();
  }
  std::string savedArgs, savedServer;
  TestSupport::SshdServer sshd;
  TestSupport::TempDir tmp;
};

TEST_F(DriverSsh, ServesThroughSsh) {
  const std::string text = "ssh://127.0.0.1//" + tmp.sub("replica");
  Clroot::Clroot r = Clroot::parseRoot(text);
  std::optional<Common::root> root;
  try {
    Lwt::Promise<Common::root> canon = Remote::canonizeRoot(text, r, std::nullopt);
    root = Lwt_unix::run(canon);
  } catch (const Util::Fatal& f) {
    FAIL() << f.text << "\nsshd:\n" << sshd.log() << "\nserver:\n" << tmp.readFile("err");
  }
  // The server names this machine as it knows it.
  EXPECT_EQ(std::get<Common::RemoteHost>(root->first).name, Os::localHostName());
  EXPECT_EQ(root->second.toString(), realPath(tmp.sub("replica")));
  Remote::Connection c = Remote::rootConnections().front().second.connection;
  EXPECT_TRUE(runUntil([&] { return !c.outputQueue->flowControl; }));
  Lwt::Promise<Common::root> again = Remote::canonizeRoot(text, r, std::nullopt);
  EXPECT_EQ(Lwt_unix::run(again).second.toString(), root->second.toString());
  hangUp(c);
}

// ---------------------------------------------------------------- -socket

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Whether a TCP connection to addr:port is accepted (addr in 127.0.0.0/8).
bool accepts(const char* addr, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class DriverSocketServer : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() {
    return {{"HOME", tmp.path()}, {"ZINTRA", tmp.sub("state")}, {"ZINTRALOCALHOSTNAME", "socketbox"}};
  }
  TestSupport::TempDir tmp;
};

TEST_F(DriverSocketServer, ListensOnLoopbackOnlyWarnsAndServes) {
  int port = freePort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     env());
  EXPECT_EQ(server.errLine(), "server started");
  EXPECT_EQ(server.errLine(),
            "This server listens on 127.0.0.1 only and serves only processes of its own user (give -host to listen "
            "on another address, where it authenticates nobody, at your own risk)");
  // Another loopback address of this machine finds nobody listening.
  EXPECT_FALSE(accepts("127.0.0.2", port));

  ASSERT_EQ(::mkdir(tmp.sub("replica").c_str(), 0700), 0);
  // A socket server stays where it was started: the path is absolute.
  const std::string text = "socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("replica");
  Lwt::Promise<Common::root> canon = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
  Common::root root = Lwt_unix::run(canon);
  EXPECT_EQ(std::get<Common::RemoteHost>(root.first).name, "socketbox");
  EXPECT_EQ(root.second.toString(), realPath(tmp.sub("replica")));
  hangUp(Remote::rootConnections().front().second.connection);
  Remote::rootConnections().clear();
  // The server goes on listening after its client has gone.
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_EQ(server.stop(), -1);  // only a signal ends it
}

TEST_F(DriverSocketServer, HostNamesTheAddress) {
  int port = freePort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"),
                                     {"-socket", std::to_string(port), "-host", "127.0.0.2"}, env());
  EXPECT_EQ(server.errLine(), "server started");
  EXPECT_EQ(server.errLine().rfind("This server listens on 127.0.0.2 only and serves only processes of its own user", 0),
            0u);
  EXPECT_TRUE(accepts("127.0.0.2", port));
  EXPECT_FALSE(accepts("127.0.0.1", port));
}

// A link the follow preference names may lead out of the server's root:
// the copy that replaces what it points to is made there, beside its
// target, and nowhere else outside the root.
TEST_F(DriverSocketServer, AFollowedLinkTakesACopyOutOfTheRoot) {
  int port = freePort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     env());
  ASSERT_EQ(server.errLine(), "server started");
  for (const char* d : {"home", "a", "a/link", "b", "outside", "outside/target"})
    ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0) << d;
  tmp.writeFile("a/link/f", "same");
  tmp.writeFile("outside/target/f", "same");
  ASSERT_EQ(::symlink(tmp.sub("outside/target").c_str(), tmp.sub("b/link").c_str()), 0);
  auto sync = [&] {
    return TestSupport::runProgram(
        TestSupport::programPath("zintra-text"),
        {tmp.sub("a"), "socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("b"), "-batch", "-follow",
         "Path link"},
        {{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("clientstate")}}, 120);
  };
  TestSupport::ProgramResult r = sync();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The directory becomes a file: it is copied to the link's target.
  ASSERT_EQ(::unlink(tmp.sub("a/link/f").c_str()), 0);
  ASSERT_EQ(::rmdir(tmp.sub("a/link").c_str()), 0);
  tmp.writeFile("a/link", "now a file");
  r = sync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tmp.readFile("outside/target"), "now a file");
  struct stat st;
  ASSERT_EQ(::lstat(tmp.sub("b/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DriverSocketServer, PortInUseEndsTheServer) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  TestSupport::ProgramResult r =
      TestSupport::runProgram(TestSupport::programPath("zintra-text"), {"-socket", port}, env());
  ::close(s);
  EXPECT_EQ(r.err.rfind("Zintra failed: Fatal error: Can't bind socket to port " + port, 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
