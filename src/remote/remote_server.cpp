// Remote: the server side.  A server sends the version header, then only
// receives: everything it does for its replica happens inside the commands
// its client calls.  Its warnings and messages go to the client.
#include <cerrno>

#include <fmt/format.h>

#include "remote/remote.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "zbase/trace.hpp"

namespace Trace {
ZINTRA_CODEC_ENUM(msgKind, msgKind::LogLine)
ZINTRA_CODEC_FIELDS(Message, kind, text)
}  // namespace Trace

namespace Remote {

using Lwt::Promise;
using Lwt::Unit;

Prefs::Pref<bool> killserver;

namespace {

ServerCaller<std::string, std::monostate>& showWarningCaller() {
  static auto* c = new ServerCaller<std::string, std::monostate>();
  return *c;
}

ServerCaller<Trace::Message, std::monostate>& forwardMsgCaller() {
  static auto* c = new ServerCaller<Trace::Message, std::monostate>();
  return *c;
}

bool isLostConnection(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return f.text == "Lost connection with the server";
  } catch (...) {
    return false;
  }
}

// The server's code goes on only once the client has handled the warning
// or message; the other threads of the server run meanwhile.
void installForwarding(Connection c) {
  Util::setWarnPrinter([c](const std::string& text) {
    Promise<std::monostate> shown = showWarningCaller()(c, text);
    Lwt_unix::run(shown);
  });
  Trace::setForwardHook([c](const Trace::Message& m) {
    Promise<std::monostate> shown = forwardMsgCaller()(c, m);
    Lwt_unix::run(shown);
  });
}

// Once its client has gone, nothing of the server speaks to it any more
// (nor holds on to its connection).
void removeForwarding() {
  Util::setWarnPrinter(nullptr);
  Trace::setForwardHook(std::nullopt);
}

Promise<Unit> serve(Connection c) {
  Bytearray header = Bytearray::of_string(connectionHeader());
  Promise<Unit> sent = dump(c, Message{Bytearray::Slice{header, 0, header.length()}});
  co_await sent;
  installForwarding(c);
  Promise<Unit> loop = receive(c);
  co_await loop;
  // The receive loop never ends normally.
  Promise<Unit> never = Lwt::wait<Unit>();
  co_await never;
}

// The command loop on a connection the caller made.
Promise<Unit> serveConnection(Connection c) {
  Trace::setServerMode(true);
  // The places this client may name are its own.
  setServedConnection(c);
  std::exception_ptr err;
  try {
    Promise<Unit> served = serve(c);
    co_await served;
  } catch (...) {
    err = std::current_exception();
  }
  removeForwarding();
  if (!err) co_return;
  if (!isLostConnection(err)) std::rethrow_exception(err);
  Util::debug("remote", [] { Util::msg("Connection closed by the client\n"); });
  // Replies of commands still running are dropped from now on.
  dropOutput(c);
  for (int i = 0; i < 10; i++) {
    Promise<Unit> turn = Lwt_unix::yield();
    co_await turn;
  }
}

}  // namespace

Promise<Unit> commandLoop(Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out) {
  return serveConnection(makeConnection(true, std::move(in), std::move(out)));
}

namespace {

std::string failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return f.text;
  } catch (const Util::Transient& t) {
    return t.text;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The run of one client.  The loss of the client may also escape from a
// thread of the loop rather than through the loop's promise.  Any other
// failure (a protocol error, an unknown command) ends the connection; a
// socket server (`others`) reports it and goes on to its next client,
// while for the one client of a shell server it is the server's failure.
void serveClient(Connection c, bool others) {
  std::exception_ptr err;
  try {
    Promise<Unit> loop = serveConnection(c);
    Lwt_unix::run(loop);
  } catch (const UserInterrupt&) {
    throw;
  } catch (const Util::Fatal& f) {
    if (f.text != "Lost connection with the server")
      err = std::current_exception();
    else
      Util::debug("remote", [] { Util::msg("Connection closed by the client\n"); });
  } catch (...) {
    err = std::current_exception();
  }
  // What still runs for this client writes nothing more.
  dropOutput(c);
  removeForwarding();
  setServedConnection(std::nullopt);
  if (!err) return;
  if (!others) std::rethrow_exception(err);
  Util::msg("Connection to a client ended by an error: %s\n", failureText(err));
}

// On a loopback address the server serves only processes of its own user:
// anyone else on a shared machine could otherwise read and write every
// file of that user.  Asked before a byte of the connection is read.
bool admitted(const Lwt_unix::wrappedFd& s, const Lwt_unix::SockAddr& peer) {
  System_impl::TcpPeer who = System_impl::tcpPeer(Lwt_unix::getsockname(s).raw, peer.raw);
  if (!who.loopback || (who.uid && *who.uid == who.ownUid)) return true;
  if (who.uid)
    Util::msg("Refused a connection from uid %d: this server serves only its own user (uid %d)\n", *who.uid,
              who.ownUid);
  else
    Util::msg("Refused a connection whose owner cannot be found: this server serves only its own user (uid %d)\n",
              who.ownUid);
  return false;
}

}  // namespace

void beAServer() {
  // A Windows user's home is USERPROFILE; a HOME there may be a Cygwin
  // path that the system cannot enter.
  const std::string var = Util::osKind() == Util::OsKind::Win32 ? "USERPROFILE" : "HOME";
  std::optional<std::string> home;
  try {
    home = System::getenv(var);
  } catch (const NotFound&) {
  }
  if (home)
    Util::convertUnixErrorsToFatal("changing working directory", [&] { System::chdir(*home); });
  else
    Util::msg("Environment variable %s unbound: executing server in current directory\n", var);
  serveClient(makeConnection(true, Lwt_unix::wrap_fd(0), Lwt_unix::wrap_fd(1)), false);
}

void handleClients(Lwt_unix::wrappedFd listening) {
  for (;;) {
    Promise<std::pair<Lwt_unix::wrappedFd, Lwt_unix::SockAddr>> accepting = Lwt_unix::accept(listening);
    auto [s, peer] = Lwt_unix::run(accepting);
    // A refused connection is no client: killserver waits for a real one.
    const bool served = admitted(s, peer);
    if (served) {
      Lwt_unix::setsockopt(s, Lwt_unix::SockOpt::KeepAlive, true);
      serveClient(makeConnection(true, s, s), true);
    }
    try {
      Lwt_unix::close(s);
    } catch (const OsError&) {
    }
    if (served && Prefs::read(killserver)) return;
  }
}

namespace {

bool listensOnLoopback(const Lwt_unix::wrappedFd& listening) {
  const std::string self = Lwt_unix::getsockname(listening).raw;
  return System_impl::tcpPeer(self, self).loopback;
}

}  // namespace

void waitOnPort(std::optional<std::string> host, std::string port) {
  Util::convertUnixErrorsToFatal("waiting on port", [&] {
    // Without a host named, only this machine may connect.  An empty
    // -host names none.
    if (host && host->empty()) host.reset();
    const std::string where = host ? *host : std::string("127.0.0.1");
    Promise<Lwt_unix::wrappedFd> binding = buildSocket(where, port, SocketMode::Bind);
    Lwt_unix::wrappedFd listening = Lwt_unix::run(binding);
    Util::msg("server started\n");
    if (!listensOnLoopback(listening))
      Util::msg(
          "Warning: this server does not authenticate its clients: anyone who can reach port %s on %s can read and "
          "write every file this user can\n",
          port, where);
    else
      Util::msg(
          "This server listens on %s only and serves only processes of its own user (give -host to listen on "
          "another address, where it authenticates nobody, at your own risk)\n",
          where);
    handleClients(listening);
  });
}

namespace detail {

void initServer() {
  killserver = Prefs::createBool(
      "killserver", false, "!kill server when done (even when using sockets)",
      "When set to \\verb|true|, this flag causes Zintra to kill the remote server process when the synchronization "
      "is finished.  This behavior is the default for \\verb|ssh| connections, so this preference is not normally "
      "needed when running over \\verb|ssh|; it is provided so that socket-mode servers can be killed off after a "
      "single run of Zintra, rather than waiting to accept future connections.  (Some users prefer to start a "
      "remote socket server for each run of Zintra, rather than leaving one running all the time.)");
  Prefs::alias(killserver, "killServer");
  showWarningCaller() = registerServerCmd<std::string, std::monostate>("showWarningOnClient", [](Connection, std::string text) {
    Util::warn(text);
    return Lwt::return_(std::monostate{});
  });
  forwardMsgCaller() =
      registerServerCmd<Trace::Message, std::monostate>("forwardMsgToClient", [](Connection, Trace::Message m) {
        Trace::displayMessageLocally(m);
        return Lwt::return_(std::monostate{});
      });
}

}  // namespace detail

}  // namespace Remote
