// A live server for the tests that talk to one: the test server program
// (zintra_test_server, built beside every test binary), reached through a
// stand-in for ssh or on a loopback socket, and the end of its connections.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/temp_dir.hpp"

namespace TestSupport {

// The test server program beside the running test binary.
std::string testServer();

// The value of p, or a test failure after a minute instead of a hang when
// a server never answers.
template <class T>
T runWithin(const Lwt::Promise<T>& p) {
  Lwt::Promise<Lwt::Unit> timer = Lwt_unix::sleep(60);
  Lwt::Promise<T> late = Lwt::bind(timer, [](const Lwt::Unit&) {
    return Lwt::fail<T>(std::runtime_error("no answer from the server within 60 s"));
  });
  Lwt_unix::run(Lwt::choose(std::vector<Lwt::Promise<T>>{p, late}));
  return Lwt_unix::run(p);
}

// Writes dir/fakessh, a stand-in for ssh that skips the options and the
// host it is given and runs the server command here with HOME set to home;
// `exports` are more shell lines (each ending in a newline) run before it.
// Returns the script's path, for Remote::sshcmd.
std::string writeFakeSsh(const TempDir& dir, const std::string& home, const std::string& exports = "");

// Starts the test server program as "-socket <port>" and waits (10 s at
// most) until it says "server started" on its standard error, which is
// returned in *said.  The caller reaps the returned pid.
int startSocketServer(int port, std::string* said);

// The test server program run by start() as "-socket <port>" and the extra
// arguments, its standard input and output on /dev/null and its standard
// error on a pipe read here; killed and reaped when this object goes,
// unless pid is set to -1 once it has been reaped.
class SocketServerProcess {
 public:
  SocketServerProcess() = default;
  ~SocketServerProcess();
  SocketServerProcess(const SocketServerProcess&) = delete;
  SocketServerProcess& operator=(const SocketServerProcess&) = delete;

  void start(int port, const std::vector<std::string>& extra = {});
  // Standard error up to and including the line holding text (10 s at most).
  std::string readUntil(const std::string& text);

  int port = 0, pid = -1, errR = -1;
  std::string err;
};

// The descriptors open in a process: the entries of its fd folder
// ("/proc/<pid>/fd"), or 0 when it cannot be read.
int countFds(const std::string& fdDir);

// Every connection a test opened, in the root and host tables, goes: our
// output end is closed (a socket is shut down for writing), the server sees
// the end of its input and ends, and each client receive loop then fails
// with "Lost connection with the server", raised out of a scheduler run.
// Waits (up to 10 s) for every loss and empties both tables.
void closeConnections();

}  // namespace TestSupport
