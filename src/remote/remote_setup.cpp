// Remote: connection set-up, on the client.  A remote root is reached
// through a remote shell that starts the server with -server, or over TCP
// to a server listening with -socket; either way the client checks the
// version header, starts its receive loop, asks for full duplex and has
// the server canonise the root's path.
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "fs/case.hpp"
#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "remote/remote.hpp"
#include "remote/terminal.hpp"
#include "support/zutil.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "zbase/trace.hpp"

using Lwt_unix::closeQuietly;
using System::closeQuietly;

namespace Remote {

using Lwt::Promise;
using Lwt::Unit;

// Opens connections to remote roots and remembers them for reuse. canonizeRoot() takes the
// connection registered for a root or builds one through a shell or a socket; setUpConnection()
// then checks the header, starts the receive loop and negotiates duplex, and finishRoot() asks the
// server for its host name and path and fills both tables. The openConnection functions do the
// same in steps, for a caller that relays the shell's questions itself. canonize() afterwards just
// looks up what was registered. initSetup() has to run first, as it creates the preferences and
// remote callers used here.
Prefs::Pref<std::string> sshcmd;
Prefs::Pref<std::string> rshcmd;
Prefs::Pref<std::string> sshargs;
Prefs::Pref<std::string> rshargs;
Prefs::Pref<std::string> servercmd;
Prefs::Pref<bool> addversionno;
Prefs::Pref<bool> halfduplex;

// Both ends build this text themselves: the server sends it and checkHeader() compares it byte by
// byte. A different major version or codec tag therefore stops the connection before a message is
// decoded.
const std::string& connectionHeader() {
  static const auto* h =
      new std::string(std::string("Zintra ") + Zutil::majorVersion + " with " + std::string(Codec::tag) + "\n");
  return *h;
}

// ---------------------------------------------------------------- tables

std::vector<std::pair<Clroot::Clroot, RootConnection>>& rootConnections() {
  static auto* t = new std::vector<std::pair<Clroot::Clroot, RootConnection>>();
  return *t;
}

void registerHostConnection(const std::string& host, Connection c) {
  auto& t = hostConnectionTable();
  // Dropping the old entry first keeps at most one connection per host, with the newest at the
  // front.
  std::erase_if(t, [&](const auto& e) { return e.first == host; });
  t.insert(t.begin(), {host, std::move(c)});
}

// Replaces an earlier entry for the same root. Changing the vector invalidates pointers that
// findRootConnection() returned before.
void registerRootConnection(const Clroot::Clroot& r, RootConnection rc) {
  auto& t = rootConnections();
  std::erase_if(t, [&](const auto& e) { return e.first == r; });
  t.insert(t.begin(), {r, std::move(rc)});
}

namespace {

// The result points into the vector and is good only until the next registration. Copy what you
// need before a co_await, as canonizeRoot() does with the connection.
const RootConnection* findRootConnection(const Clroot::Clroot& r) {
  for (const auto& [root, rc] : rootConnections())
    if (root == r) return &rc;
  return nullptr;
}

// ---------------------------------------------------------------- commands

using CanonArgs = std::pair<std::optional<std::string>, bool>;
using CanonResult = std::pair<std::string, Fspath>;

// The argument pair is the path and the client's Unicode setting; the result pair is the server's
// host name and canonical path. The caller is unusable until initSetup() assigns it.
ServerCaller<CanonArgs, CanonResult>& canonizeOnServerCaller() {
  static auto* c = new ServerCaller<CanonArgs, CanonResult>();
  return *c;
}

ServerCaller<std::monostate, std::monostate>& negociateCaller() {
  static auto* c = new ServerCaller<std::monostate, std::monostate>();
  return *c;
}

// ---------------------------------------------------------------- argument vector

// A word that becomes one argument of the remote shell: anything that could
// read as an option or fall apart into several words is refused.
const std::string& checkedWord(const char* what, const std::string& w) {
  // The empty test comes first, so w[0] is read only when there is a character.
  bool bad = w.empty() || w[0] == '-';
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not negative and pass.
  // "my host" is refused for its 0x20, and "-v" for its first character.
  for (unsigned char c : w)
    if (c <= ' ' || c == 0x7f) bad = true;
  if (bad)
    throw Util::Fatal(fmt::format(
        "The {} \"{}\" cannot be given to the remote shell: it is empty, starts with '-' or holds blanks or "
        "control characters",
        what, Util::escaped(w)));
  return w;
}

// Lets one preference supply several arguments: "-C -v" adds two words. User, host and port do not
// come this way; they go through checkedWord() and stay one argument each.
void appendWords(std::vector<std::string>& out, const std::string& s) {
  for (auto& w : Util::splitIntoWords(s, ' ')) out.push_back(std::move(w));
}

// ---------------------------------------------------------------- the shell child

// Reaps the shell once it ends, without holding up the caller: the shell
// may linger a moment after its output has closed.
void reapShell(System::pid_type pid) {
  try {
    // First a try that does not block: if the shell has already ended, no thread is needed. An
    // OsError here leaves nothing to wait for.
    if (System::waitpid(pid, true)) return;
  } catch (const OsError&) {
    return;
  }
  // The blocking wait moves to a detached thread, which takes pid by value because this function
  // returns before it ends.
  std::thread([pid] {
    try {
      System::waitpid(pid);
    } catch (const OsError&) {
    }
  }).detach();
}

// The connection over (in, out): header, receive loop (whose failure runs
// onLoss first and is then raised out of the scheduler run that sees it,
// unless this side abandoned the connection), duplex negotiation.
Promise<Connection> setUpConnection(Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out, std::function<void()> onLoss) {
  Connection c = makeConnection(false, in, out);
  // One byte is enough, since checkHeader() looks at each byte before it reads the next.
  Bytearray buf = Bytearray::create(1);
  Promise<Unit> checked = checkHeader(c, buf, 0, connectionHeader().size());
  co_await checked;
  // Must follow the header check: the loop would otherwise take header bytes for a message id.
  Promise<Unit> received = receive(c);
  // The handler below keeps the shared reply state rather than the connection. It reads abandoned
  // when the loop fails, so a later abandonConnection() still counts.
  std::shared_ptr<PendingReplies> replies = c.replies;
  Promise<Unit> loop = Lwt::catch_([received] { return received; },
                                   [onLoss, replies](std::exception_ptr e) {
                                     if (onLoss) onLoss();
                                     if (replies->abandoned) return Lwt::return_unit();
                                     return Lwt::fail<Unit>(e);
                                   });
  Lwt::ignore_result(loop);
  // Needs the receive loop already running, as the answer arrives through it. It is not awaited,
  // so the connection is returned while still half duplex.
  negociateFlowControl(c);
  co_return c;
}

// Gives up a connection that just came up: nothing more is written and
// both ends are closed; its receive loop then ends quietly.
void abandonConnection(const Connection& c) {
  // Set before the descriptors are closed: closing them makes the receive loop fail, and its
  // handler then checks this flag to decide whether to raise the error.
  c.replies->abandoned = true;
  dropOutput(c);
  closeQuietly(c.outputBuffer->fd);
  closeQuietly(c.inputBuffer->fd);
}

// What a shell connection leaves behind when it is lost or never comes up:
// our pipe ends, the terminal and the shell itself.
std::function<void()> shellCleanup(System::pid_type pid, Lwt_unix::wrappedFd fromChild, Lwt_unix::wrappedFd toChild,
                                   std::optional<Lwt_unix::wrappedFd> term) {
  // Shared by the copies of the returned function. One is kept by the receive loop's handler and
  // another is called by finishShell(), and both may run after one failure; the flag lets just the
  // first close the descriptors and reap the shell.
  auto done = std::make_shared<bool>(false);
  return [pid, fromChild, toChild, term, done] {
    if (*done) return;
    *done = true;
    Util::debug("remote", [&] { Util::msg("Reaping the shell (pid %d)\n", pid); });
    // Closing our ends comes before reaping, since a shell waiting for input ends once it sees
    // that input close.
    closeQuietly(toChild);
    closeQuietly(fromChild);
    if (term) closeQuietly(*term);
    reapShell(pid);
  };
}

// The connection of a started shell; if it does not come up, our ends are
// closed (the shell then sees its input end) and the shell is reaped.
Promise<Connection> finishShell(Lwt_unix::wrappedFd fromChild, Lwt_unix::wrappedFd toChild, System::pid_type pid,
                                std::optional<Lwt_unix::wrappedFd> term) {
  std::function<void()> cleanup = shellCleanup(pid, fromChild, toChild, term);
  std::exception_ptr err;
  std::optional<Connection> c;
  try {
    // The same cleanup is handed on as the loss handler, so it also runs if the connection comes
    // up and is lost later.
    Promise<Connection> up = setUpConnection(fromChild, toChild, cleanup);
    Connection conn = co_await up;
    c.emplace(std::move(conn));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    cleanup();
    std::rethrow_exception(err);
  }
  co_return std::move(*c);
}

// The server canonises the path; the root goes into both tables.
Promise<Common::root> finishRoot(Clroot::Clroot r, std::optional<std::string> path, Connection c) {
  // The client's Unicode setting travels with the path, so that both sides treat file names alike.
  Promise<CanonResult> canon = canonizeOnServerCaller()(c, CanonArgs(path, Case::useUnicode()));
  CanonResult res = co_await canon;
  // The empty name is this host's: the root's commands would run here.
  if (res.first.empty())
    throw Util::Fatal("The server of " + Clroot::clroot2string(r) +
                      " gave no host name (is ZINTRALOCALHOSTNAME empty there?)");
  // Reached only with a usable host name, so a refused root leaves both tables as they were. The
  // host entry lets other code find the connection by name alone.
  registerRootConnection(r, RootConnection{res.first, res.second, c});
  registerHostConnection(res.first, c);
  Common::root root(Common::RemoteHost{res.first}, res.second);
  co_return root;
}

// Works for each kind of root because they all have a path member.
std::optional<std::string> pathOf(const Clroot::Clroot& r) {
  return std::visit([](const auto& x) { return x.path; }, r);
}

// ---------------------------------------------------------------- sockets

struct Address {
  System_impl::ResolvedAddress::Family family;
  int protocol;
  Lwt_unix::SockAddr addr;
  // The numeric form and the port serve the failure messages; binding and connecting use addr.
  std::string numeric;
  int port;
};

// A lookup failure is reported through the failure argument, not thrown by this code, and the list
// may then be empty. buildSocket() puts that text into its final error.
std::vector<Address> resolve(const std::string& host, const std::string& port, SocketMode mode,
                             std::string& failure) {
  std::vector<Address> out;
  for (auto& a : System_impl::resolveAddresses(host, port, mode == SocketMode::Bind, failure))
    out.push_back(Address{a.family, a.protocol, Lwt_unix::SockAddr{std::move(a.raw)}, std::move(a.numeric), a.port});
  return out;
}

}  // namespace

// ---------------------------------------------------------------- public operations

ShellCommand shellCommand(const std::string& shell, const std::string& host, const std::optional<std::string>& user,
                          const std::optional<std::string>& port) {
  std::string remoteCmd = Prefs::read(servercmd).empty() ? std::string("zintra") : Prefs::read(servercmd);
  // With the default name and a major version of 2.1, the command becomes "zintra-2.1 -server".
  if (Prefs::read(addversionno)) remoteCmd += std::string("-") + Zutil::majorVersion;
  remoteCmd += " -server";
  const bool ssh = shell == "ssh", rsh = shell == "rsh";
  // A shell name other than ssh or rsh is itself the program to run and gets no extra arguments
  // from the preferences.
  const std::string program = ssh ? Prefs::read(sshcmd) : rsh ? Prefs::read(rshcmd) : shell;
  const std::string extra = ssh ? Prefs::read(sshargs) : rsh ? Prefs::read(rshargs) : std::string();

  std::vector<std::string> words;
  appendWords(words, program);
  // A preference of blanks alone splits into no words, and words.front() below needs at least one.
  if (words.empty())
    throw Util::Fatal(fmt::format("No remote shell program to run: the preference {} is empty",
                                  ssh ? "sshcmd" : "rshcmd"));
  if (user) {
    words.push_back("-l");
    words.push_back(checkedWord("user name", *user));
  }
  if (port) {
    words.push_back("-p");
    words.push_back(checkedWord("port", *port));
  }
  words.push_back(checkedWord("host name", host));
  // Turns off the ssh escape character, so that a '~' in the binary data passes through unchanged.
  if (ssh) {
    words.push_back("-e");
    words.push_back("none");
  }
  appendWords(words, extra);
  // The remote command comes last, because ssh runs what follows the host and options. With user u
  // and port 22 on host h, the defaults give: ssh -l u -p 22 h -e none zintra -server.
  appendWords(words, remoteCmd);
  ShellCommand c;
  c.program = words.front();
  c.args = std::move(words);
  return c;
}

Fspath canonizeLocally(std::optional<std::string> path, bool unicode) {
  // The encoding is set before the path is canonised, so the root is handled under it. This
  // function serves local roots here and the server's canonizeOnServer command alike.
  Fs::setUnicodeEncoding(unicode);
  Fspath root = Fspath::canonize(path);
  Fs::noteReplicaRoot(root);
  return root;
}

// Never contacts the server. A remote root has to have been through canonizeRoot() or the
// interactive opening first, or this throws.
Common::root canonize(const Clroot::Clroot& r) {
  if (const auto* l = std::get_if<Clroot::LocalRoot>(&r))
    return Common::root(Common::LocalHost{}, canonizeLocally(l->path, Case::useUnicode()));
  const RootConnection* rc = findRootConnection(r);
  if (!rc) throw Util::Fatal("Remote.canonize");
  return Common::root(Common::RemoteHost{rc->host}, rc->path);
}

Promise<Common::root> canonizeRoot(std::string rootText, Clroot::Clroot r, std::optional<TerminalDialog> dialog) {
  if (const auto* l = std::get_if<Clroot::LocalRoot>(&r)) {
    Common::root local(Common::LocalHost{}, canonizeLocally(l->path, Case::useUnicode()));
    co_return local;
  }
  std::optional<Connection> c;
  // Copies the connection out of the table, since entries may move while this coroutine waits.
  if (const RootConnection* rc = findRootConnection(r)) c = rc->connection;
  // Remembers who opened the connection: one that was already registered may serve other roots and
  // must survive a failure here.
  const bool fresh = !c;
  if (!c) {
    if (const auto* sh = std::get_if<Clroot::ShellRoot>(&r)) {
      Promise<Connection> built = buildShellConnection(sh->shell, sh->host, sh->user, sh->port, rootText, dialog);
      Connection conn = co_await built;
      c.emplace(std::move(conn));
    } else {
      // Local and shell roots are dealt with above, so a socket root is what remains.
      const auto& so = std::get<Clroot::SocketRoot>(r);
      Promise<Connection> built = buildSocketConnection(so.host, so.port);
      Connection conn = co_await built;
      c.emplace(std::move(conn));
    }
  }
  Promise<Common::root> finished = finishRoot(r, pathOf(r), *c);
  std::exception_ptr err;
  try {
    Common::root root = co_await finished;
    co_return root;
  } catch (...) {
    err = std::current_exception();
  }
  // A connection opened for this root alone serves nothing once its root
  // is refused.
  if (fresh) abandonConnection(*c);
  std::rethrow_exception(err);
}

namespace {

// childIn and childOut are the shell's pipe ends, which the caller must close once the shell runs;
// fromChild and toChild are ours. terminal stays empty when the shell is a plain child on pipes.
struct StartedShell {
  System::file_descr childIn;
  Lwt_unix::wrappedFd fromChild;
  Lwt_unix::wrappedFd toChild;
  System::file_descr childOut;
  std::optional<Lwt_unix::wrappedFd> terminal;
  System::pid_type pid;
};

// Steps common to both openings: the pipes, the environment, the child.
StartedShell startShell(const std::string& shell, const std::string& host, const std::optional<std::string>& user,
                        const std::optional<std::string>& port, bool onTerminal) {
  ShellCommand cmd = shellCommand(shell, host, user, port);
  // Plain variables, not structured bindings: the lambdas below capture them.
  auto outPipe = Lwt_unix::pipe_out();
  // Each pipe is (read end, write end): the shell reads from the first pipe, which we write, and
  // writes to the second, which we read.
  auto inPipe = Lwt_unix::pipe_in();
  auto childIn = outPipe.first;
  auto toChild = outPipe.second;
  auto fromChild = inPipe.first;
  auto childOut = inPipe.second;
  // The shell must not inherit our ends: holding a copy of toChild itself, it would never see its
  // input end.
  Lwt_unix::set_close_on_exec(toChild);
  Lwt_unix::set_close_on_exec(fromChild);
  StartedShell s{childIn, fromChild, toChild, childOut, std::nullopt, 0};
  try {
    // Set in this process before the start, so that the child inherits it.
    System::putenv("CYGWIN", "binmode");
    Util::debug("remote", [&] {
      Util::msg("Shell connection: %s (%s)\n", cmd.program, Util::concatmap(", ", [](const std::string& w) { return w; }, cmd.args));
    });
    Util::convertUnixErrorsToFatal("starting shell connection", [&] {
      // The dialogue needs a pseudo-terminal, which Windows has not: there
      // the shell is a plain child on pipes, sharing our console.
      if (onTerminal && Util::osKind() != Util::OsKind::Win32) {
        // The pipes replace the shell's input and output, while descriptor 2 is passed on so its
        // error messages appear on ours. Questions go through the terminal.
        auto session = Terminal::create_session(cmd.program, cmd.args, childIn, childOut, 2);
        s.terminal = session.first;
        s.pid = session.second;
      } else {
        s.pid = System::create_process(cmd.program, cmd.args, childIn, childOut, 2);
      }
    });
  } catch (...) {
    // If the start fails, no StartedShell reaches a caller, so the four pipe ends are closed here.
    closeQuietly(childIn);
    closeQuietly(childOut);
    closeQuietly(fromChild);
    closeQuietly(toChild);
    throw;
  }
  return s;
}

}  // namespace

Promise<Connection> buildShellConnection(std::string shell, std::string host, std::optional<std::string> user,
                                         std::optional<std::string> port, std::string rootText,
                                         std::optional<TerminalDialog> dialog) {
  StartedShell s = startShell(shell, host, user, port, dialog.has_value());
  // Our copies must go once the child has its own: with childOut still open here, reading
  // fromChild would not reach end of file when the shell exits.
  closeQuietly(s.childIn);
  closeQuietly(s.childOut);
  // Runs beside the set-up instead of before it: the header arrives only after the shell's
  // questions are answered, and there may be none.
  if (s.terminal && dialog) Lwt::ignore_result(Terminal::handlePasswordRequests(*s.terminal, (*dialog)(rootText)));
  Promise<Connection> up = finishShell(s.fromChild, s.toChild, s.pid, s.terminal);
  co_return co_await up;
}

Promise<Connection> buildSocketConnection(std::string host, std::string port) {
  Promise<Lwt_unix::wrappedFd> connecting = buildSocket(host, port, SocketMode::Connect);
  Lwt_unix::wrappedFd s = co_await connecting;
  std::exception_ptr err;
  std::optional<Connection> c;
  try {
    // One socket serves both directions. There is no loss handler, as there is no shell to reap.
    Promise<Connection> up = setUpConnection(s, s, nullptr);
    Connection conn = co_await up;
    c.emplace(std::move(conn));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    closeQuietly(s);
    std::rethrow_exception(err);
  }
  co_return std::move(*c);
}

// Tries the resolved addresses in order and returns the first that binds or connects. Only when
// none works does it throw, with the collected failures.
Promise<Lwt_unix::wrappedFd> buildSocket(std::string host, std::string port, SocketMode mode) {
  std::string resolveFailure;
  std::vector<Address> addrs = resolve(host, port, mode, resolveFailure);
  // Each address that failed unexpectedly; they go into the final error,
  // since a warning during start-up would end the run before the next
  // address is tried.
  std::vector<std::string> failures;
  if (!resolveFailure.empty()) failures.push_back(resolveFailure);
  for (const Address& a : addrs) {
    Lwt_unix::Domain d;
    if (a.family == System_impl::ResolvedAddress::Family::Inet)
      d = Lwt_unix::Domain::Inet;
    else if (a.family == System_impl::ResolvedAddress::Family::Inet6)
      d = Lwt_unix::Domain::Inet6;
    else
      continue;
    // Stays empty if socket() itself throws, which is why it is tested before closing.
    Lwt_unix::wrappedFd s;
    std::optional<OsError> failed;
    try {
      s = Lwt_unix::socket(d, Lwt_unix::SockType::Stream, a.protocol);
      if (mode == SocketMode::Bind) {
        Lwt_unix::setsockopt(s, Lwt_unix::SockOpt::ReuseAddr, true);
        Lwt_unix::bind(s, a.addr);
        // A backlog of 1 suits a server that handles its clients one after another.
        Lwt_unix::listen(s, 1);
      } else {
        Promise<Unit> connected = Lwt_unix::connect(s, a.addr);
        co_await connected;
      }
    } catch (const OsError& e) {
      failed = e;
    }
    if (!failed) co_return s;
    if (s) closeQuietly(s);
    const int code = failed->code;
    // These codes say that this machine cannot use that kind of address, for example where IPv6 is
    // missing. The next one is tried without adding to the error text.
    if (code == EINVAL || code == EPROTONOSUPPORT || code == EAFNOSUPPORT) continue;
    if (mode == SocketMode::Bind)
      failures.push_back(fmt::format("Can't bind socket to port {} at address [{}]: {}", port, a.numeric,
                                     failed->message()));
    else
      failures.push_back(fmt::format("Can't connect to server {}[{}]:{}: {}", host, a.numeric, a.port,
                                     failed->message()));
  }
  std::string text;
  if (mode == SocketMode::Bind)
    text = host.empty() ? fmt::format("Can't bind socket to port {}", port)
                        : fmt::format("Can't bind socket to port {} on host {}", port, host);
  else
    text = fmt::format("Failed to connect to the server on host {}:{}", host, port);
  // One line for each recorded failure. If the addresses were all skipped silently, just the first
  // line remains.
  for (const auto& f : failures) text += "\n" + f;
  throw Util::Fatal(text);
}

Promise<Connection> initConnection(Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out) {
  return setUpConnection(std::move(in), std::move(out), nullptr);
}

Promise<Unit> checkHeader(Connection c, Bytearray buf, std::size_t pos, std::size_t len) {
  const std::string& header = connectionHeader();
  // Reading byte by byte stops at the first difference, instead of waiting for a full header that
  // a short error message would never fill. len must not exceed the header's length.
  for (; pos < len; ++pos) {
    Promise<Unit> got = grab(c.inputBuffer, buf, 1);
    co_await got;
    const char b = static_cast<char>(buf.data()[0]);
    if (b == header[pos]) continue;
    // The bytes that matched plus the one that did not. If a login shell prints "Zsh", 'Z'
    // matches, 's' differs at position 1, and this is "Zs".
    const std::string upTo = header.substr(0, pos) + b;
    throw Util::Fatal(
        "Received unexpected header from the server:\n expected \"" + escape(header) + "\" but received \"" +
        escape(upTo + peekWithoutBlocking(c.inputBuffer)) + "\", \n" + "which differs at \"" + escape(upTo) +
        "\".\n" + "This can happen because you have different versions of Zintra\n" +
        "installed on the client and server machines, or because\n" +
        "your connection is failing and somebody is printing an error\n" +
        "message, or because your remote login shell is printing\n" + "something itself before starting Zintra.");
  }
}

void negociateFlowControl(Connection c) {
  // Without the negotiation, both ends keep passing the write permission back and forth.
  if (Prefs::read(halfduplex)) return;
  Queue q = c.outputQueue;
  Promise<std::monostate> asked = negociateCaller()(c, std::monostate{});
  // A lost connection is reported by the receive loop; this answer then
  // simply never comes.
  Lwt::ignore_result(Lwt::try_bind(
      [asked] { return asked; },
      [q](const std::monostate&) {
        // Each end switches off flow control on its own queue: the server in its command handler,
        // the client here once the answer proves that the server has done so.
        disableFlowControl(q);
        return Lwt::return_unit();
      },
      [](std::exception_ptr) { return Lwt::return_unit(); }));
}

// ---------------------------------------------------------------- interactive opening

std::optional<OpeningState> openConnectionStart(const Clroot::Clroot& r) {
  // An empty result means the caller has no dialogue to hold. Local roots need no connection, and
  // socket roots or those already connected are completed right here, blocking until done.
  if (std::holds_alternative<Clroot::LocalRoot>(r)) return std::nullopt;
  const auto* sh = std::get_if<Clroot::ShellRoot>(&r);
  if (!sh || findRootConnection(r)) {
    Promise<Common::root> done = canonizeRoot(Clroot::clroot2string(r), r, std::nullopt);
    Lwt_unix::run(done);
    return std::nullopt;
  }
  StartedShell s = startShell(sh->shell, sh->host, sh->user, sh->port, true);
  // The caller now owns the descriptors and the child, and must finish with openConnectionEnd() or
  // openConnectionCancel().
  return OpeningState{s.childIn, s.fromChild, s.toChild, s.childOut, sh->path, s.terminal, r, s.pid};
}

std::optional<std::string> openConnectionPrompt(const OpeningState& s) {
  // Without a terminal the shell shares our console and asks there, so there is no prompt to
  // relay.
  if (!s.terminal) return std::nullopt;
  return Terminal::termInput(*s.terminal, s.fromChild);
}

std::function<void(const std::string&)> openConnectionReply(const OpeningState& s) {
  if (!s.terminal) return [](const std::string&) {};
  // The returned function keeps its own copy of the terminal, so it does not depend on s staying
  // alive.
  Lwt_unix::wrappedFd term = *s.terminal;
  return [term](const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    // A write may take only part of the line. If 4 of 9 bytes go out, the next round starts at
    // offset 4 with 5 left.
    while (done < line.size()) {
      Promise<int> w = Lwt_unix::write(term, line, static_cast<int>(done), static_cast<int>(line.size() - done));
      done += static_cast<std::size_t>(Lwt_unix::run(w));
    }
  };
}

void openConnectionEnd(const OpeningState& s) {
  // The shell has its own copies by now, and ours would hide its end from fromChild.
  closeQuietly(s.childIn);
  closeQuietly(s.childOut);
  Promise<Connection> up = finishShell(s.fromChild, s.toChild, s.pid, s.terminal);
  // On failure finishShell() has already closed our ends and seen to the shell, so the exception
  // can simply pass.
  Connection c = Lwt_unix::run(up);
  Promise<Common::root> done = finishRoot(s.root, s.path, c);
  try {
    Lwt_unix::run(done);
  } catch (...) {
    // Closing the connection ends its receive loop, whose loss handler then closes the terminal
    // and reaps the shell.
    abandonConnection(c);
    throw;
  }
}

void openConnectionCancel(const OpeningState& s) {
  // Killing comes first, so that the blocking wait below does not hang on a shell still waiting
  // for an answer.
  System_impl::killProcess(s.pid);
  closeQuietly(s.childIn);
  closeQuietly(s.fromChild);
  closeQuietly(s.toChild);
  closeQuietly(s.childOut);
  if (s.terminal) closeQuietly(*s.terminal);
  // Killed: it ends at once, so it is reaped here.
  try {
    System::waitpid(s.pid);
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------- start-up

namespace detail {

// Runs on client and server alike: requests carry the command's name, which the receiving end
// looks up in its own table, so both must register the same names.
void initSetup() {
  connectionHeader();
  sshcmd = Prefs::createString("sshcmd", "ssh", "!path to the ssh executable",
                               "This preference can be used to explicitly set the name of the ssh executable (e.g., "
                               "giving a full path name), if necessary.");
  rshcmd = Prefs::createString("rshcmd", "rsh", "*path to the rsh executable",
                               "This preference can be used to explicitly set the name of the rsh executable (e.g., "
                               "giving a full path name), if necessary.");
  rshargs = Prefs::createString(
      "rshargs", "", "*other arguments (if any) for remote shell command",
      "The string value of this preference will be passed as additional arguments (besides the host name and the "
      "name of the Zintra executable on the remote system) to the \\verb|rsh| command used to invoke the remote "
      "server. ");
  sshargs = Prefs::createString(
      "sshargs", "", "!other arguments (if any) for remote shell command",
      "The string value of this preference will be passed as additional arguments (besides the host name and the "
      "name of the Zintra executable on the remote system) to the \\verb|ssh| command used to invoke the remote "
      "server. ");
  servercmd = Prefs::createString("servercmd", "", "!name of zintra executable on remote server",
                                  "This preference can be used to explicitly set the name of the Zintra executable "
                                  "on the remote server (e.g., giving a full path name), if necessary.");
  addversionno = Prefs::createBool(
      "addversionno", false, "!add version number to name of zintra on server",
      "When this flag is set to {\\tt true}, Zintra will use \\texttt{zintra-\\ARG{currentversionnumber}} instead of "
      "just \\verb|zintra| as the remote server command.  This allows multiple binaries for different versions of "
      "zintra to coexist conveniently on the same server: whichever version is run on the client, the same version "
      "will be selected on the server.");
  halfduplex = Prefs::createBool(
      "halfduplex", false, "!force half-duplex communication with the server",
      "When this flag is set to {\\tt true}, Zintra network communication is forced to be half duplex (the client "
      "and the server never simultaneously emit data).  If you experience unstabilities with your network link, "
      "this may help.  The communication is always half-duplex when synchronizing with a Windows machine due to a "
      "limitation of Zintra current implementation that could result in a deadlock.");

  negociateCaller() = registerServerCmd<std::monostate, std::monostate>(
      "negociateFlowControl", [](Connection c, std::monostate) {
        // Runs on the end that was asked and frees its queue before the answer goes out.
        disableFlowControl(c.outputQueue);
        return Lwt::return_(std::monostate{});
      });
  canonizeOnServerCaller() =
      registerServerCmd<CanonArgs, CanonResult>("canonizeOnServer", [](Connection c, CanonArgs a) {
        // Uses the Unicode setting sent by the client, not the server's own.
        Fspath p = canonizeLocally(a.first, a.second);
        // A client serves its peer no root: its server never needs one.
        if (Trace::serverMode()) noteCanonisedRoot(c, p);
        // The host name returned here becomes the key in the client's connection table, so
        // finishRoot() refuses an empty one.
        return Lwt::return_(CanonResult(Os::myCanonicalHostName(), p));
      });
}

}  // namespace detail

}  // namespace Remote
