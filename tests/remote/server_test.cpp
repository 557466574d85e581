// A socket server attacked by a hostile peer: forged paths in root
// commands, a client after another, a connection of another user, broken
// messages, requests out of turn, and a thousand clients in a row.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <climits>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/remote.hpp"
#include "support/raised.hpp"
#include "support/program_run.hpp"
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "update/update.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::countFds;
using TestSupport::runWithin;
using TestSupport::TempDir;
using TestSupport::transientText;

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Resident memory of a process, in kB.
long residentKb(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The test server listening on a loopback port, with its standard error.
struct Server : TestSupport::SocketServerProcess {
  explicit Server(const std::string& home) {
    System::putenv("HOME", home);
    // A sanitized server keeps freed memory in quarantine, which would hide
    // whether it still holds what it no longer needs.
    const char* asan = std::getenv("ASAN_OPTIONS");
    System::putenv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
    start(TestSupport::freeLoopbackPort());
    EXPECT_NE(readUntil("server started\n").find("server started"), std::string::npos) << err;
  }
  std::string root() const { return fmt::format("socket://127.0.0.1:{}/", port); }
  // What the server said, and how it ended if it has: for failure reports.
  std::string report() {
    std::string s = readUntil("\x01");
    if (auto st = System::waitpid(pid, true)) {
      s += fmt::format("[ended: {} {}]", st->kind == System::process_status::Kind::Exited ? "exit" : "signal",
                       st->code);
      pid = -1;
    }
    return s;
  }
};

// A peer that speaks the protocol byte by byte over a blocking socket: it
// takes the header and the write token, then switches to full duplex, so
// it may send whenever it likes.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { ::close(fd_); }

  // Header, write token, full duplex; false when the server hangs up.
  bool open() {
    if (!connected_ || read(Remote::connectionHeader().size()) != Remote::connectionHeader()) return false;
    if (!readTokenOrMessage()) return false;
    const int id = sendRequest("negociateFlowControl", std::monostate{}, true);
    return await(id).kind == Reply::Ok;
  }
  // Header and write token only: the server may not answer before it gets
  // the token back.
  bool openHalfDuplex() {
    return connected_ && read(Remote::connectionHeader().size()) == Remote::connectionHeader() &&
           readTokenOrMessage();
  }

  template <class A>
  int sendRequest(const std::string& name, const A& args, bool withToken = false) {
    Bytearray tag = Bytearray::of_string(name + "-args");
    Remote::Message body = Remote::safeMarshal<A>(Remote::defaultMarshaling<A>().marshal, tag, args, {});
    return sendRaw(name, body, withToken);
  }
  // A request whose argument packet carries the given payload bytes.
  int sendPayload(const std::string& name, const std::string& payload) {
    Bytearray packet = Bytearray::of_string(name + "-args" + payload);
    Remote::Message body{Remote::encodeInt(static_cast<int>(packet.length())),
                         Bytearray::Slice{packet, 0, packet.length()}};
    return sendRaw(name, body, false);
  }
  void sendBytes(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }

  struct Reply {
    enum Kind { Ok, Transient, Fatal, Closed } kind;
    std::string text;
    Bytearray packet;
  };
  // The reply to id; the server's own requests and tokens are skipped.
  Reply await(int id) {
    for (;;) {
      std::string idBytes = read(Remote::intSize);
      if (idBytes.size() < Remote::intSize) return {Reply::Closed, "", {}};
      const int got = Remote::decodeInt(Bytearray::of_string(idBytes), 0);
      if (got == 0) continue;
      std::optional<Bytearray> h = packet();
      if (!h) return {Reply::Closed, "", {}};
      Remote::MessageHeader header = Remote::headerMarshaling().unmarshal(*h);
      std::optional<Bytearray> body;
      if (std::holds_alternative<Remote::ReplyOk>(header) || std::holds_alternative<Remote::CallRequest>(header) ||
          std::holds_alternative<Remote::CallStream>(header)) {
        body = packet();
        if (!body) return {Reply::Closed, "", {}};
      }
      if (got != id) continue;
      if (auto* t = std::get_if<Remote::ReplyTransient>(&header)) return {Reply::Transient, t->text, {}};
      if (auto* f = std::get_if<Remote::ReplyFatal>(&header)) return {Reply::Fatal, f->text, {}};
      if (body) return {Reply::Ok, "", *body};
    }
  }
  template <class R>
  R result(const std::string& name, const Reply& r) {
    return Remote::safeUnmarshal<R>(Remote::defaultMarshaling<R>().unmarshal, Bytearray::of_string(name + "-res"),
                                    r.packet);
  }
  // Whether the server closes the connection (10 s at most).
  bool closedByServer() {
    for (int i = 0; i < 1000; i++) {
      struct pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      if (::read(fd_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

 private:
  int sendRaw(const std::string& name, Remote::Message body, bool withToken) {
    const int id = nextId_++;
    Remote::Message m = Remote::headerMarshaling().marshal(Remote::CallRequest{name}, std::move(body));
    m.insert(m.begin(), Remote::encodeInt(id));
    if (withToken) m.push_back(Remote::encodeInt(0));
    std::string bytes;
    for (const auto& s : m) bytes += Bytearray::sub(s.array, s.offset, s.length);
    sendBytes(bytes);
    return id;
  }
  // n bytes, or fewer when the server hangs up or is silent for 10 s.
  std::string read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      struct pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t k = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (k <= 0) break;
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }
  std::optional<Bytearray> packet() {
    std::string len = read(Remote::intSize);
    if (len.size() < Remote::intSize) return std::nullopt;
    const int l = Remote::packetLength(Bytearray::of_string(len), 0);
    std::string bytes = read(static_cast<std::size_t>(l));
    if (bytes.size() < static_cast<std::size_t>(l)) return std::nullopt;
    return Bytearray::of_string(bytes);
  }
  bool readTokenOrMessage() { return read(Remote::intSize).size() == Remote::intSize; }

  int fd_ = -1;
  bool connected_ = false;
  int nextId_ = 2;
};

using CanonArgs = std::pair<std::optional<std::string>, bool>;
using CanonResult = std::pair<std::string, Fspath>;

class HostilePeerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::serverCommands();
    ASSERT_EQ(::mkdir(dir.sub("r").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.sub("sibling").c_str(), 0700), 0);
    dir.writeFile("sibling/keep", "precious");
    root = realPath(dir.sub("r"));
    sibling = realPath(dir.sub("sibling"));
  }
  void TearDown() override { closeConnections(); }

  // A client of this process that had the server canonise `path`.
  Remote::Connection canonised(const std::string& path) {
    const std::string text = server.root() + "/" + path;
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
    runWithin(p);
    return Remote::rootConnections().front().second.connection;
  }
  // The failure text of a root command sent with forged arguments.
  template <class A>
  std::string refusal(const Remote::Connection& c, const std::string& name, const std::string& rootPath, A args) {
    using Args = std::pair<Fspath, A>;
    Bytearray tag = Bytearray::of_string(name + "-args");
    Remote::Message m = Remote::safeMarshal<Args>(Remote::defaultMarshaling<Args>().marshal, tag,
                                                  Args(Fspath::fromTrusted(rootPath), std::move(args)), {});
    Lwt::Promise<Bytearray> reply = Remote::client(c, name, std::move(m));
    return transientText([&] { runWithin(reply); });
  }

  TempDir dir;
  Server server{dir.path()};
  std::string root, sibling;
};

const std::string served = "(no failure)";

std::string outside(const std::string& path) {
  return path + " lies under no root canonised on this host";
}

TEST_F(HostilePeerSocket, EveryPathOfARootCommandMustLieUnderTheRoots) {
  Remote::Connection c = canonised(root);
  const Fspath sib = Fspath::fromTrusted(sibling);
  const Props::t props = Props::dummy();
  const Common::updateInfo none = Common::NoChange{};
  EXPECT_EQ(refusal(c, "mkdir", root, std::make_pair(sib, Path::fromString("made"))),
            "mkdir refused: " + outside(sibling + "/made"));
  EXPECT_EQ(refusal(c, "setDirProp", root, std::make_tuple(sib, Path::empty(), props, props)),
            "setDirProp refused: " + outside(sibling));
  EXPECT_EQ(refusal(c, "makeSymlink", root, std::make_tuple(sib, Path::fromString("l"), std::string("/etc"))),
            "makeSymlink refused: " + outside(sibling + "/l"));
  EXPECT_EQ(refusal(c, "deleteSpuriousChildren", root, std::make_tuple(sib, Path::empty(), std::vector<Name>{})),
            "deleteSpuriousChildren refused: " + outside(sibling));
  EXPECT_EQ(refusal(c, "rename", root,
                    std::make_tuple(Path::fromString("x"), sib, Path::fromString("keep"), Path::fromString("moved"),
                                    none, std::optional<Update::archive>{}, false)),
            "rename refused: " + outside(sibling + "/keep"));
  EXPECT_EQ(dir.readFile("sibling/keep"), "precious");
  struct stat st;
  for (const char* name : {"sibling/made", "sibling/l", "sibling/moved"})
    EXPECT_NE(::lstat(dir.sub(name).c_str(), &st), 0) << name;

  // Inside the root the same commands are served.
  EXPECT_EQ(refusal(c, "mkdir", root, std::make_pair(Fspath::fromTrusted(root), Path::fromString("made"))), served);
  EXPECT_EQ(::stat(dir.sub("r/made").c_str(), &st), 0);
}

// The copy of a whole replica works in the root's parent: there the peer
// may name only the names handed out for that copy.
TEST_F(HostilePeerSocket, AWorkingDirectoryOutsideTheRootsServesOnlyItsCopy) {
  Remote::Connection c = canonised(root);
  // The root's archive as update detection leaves it before a first copy.
  Update::archive none = Update::NoArchive{};
  runWithin(TestSupport::serverCommands().archive(c, {Fspath::fromTrusted(root), none}));
  using Setup = std::pair<Fspath, Path>;
  Bytearray tag = Bytearray::of_string("setupTargetPaths-args");
  Remote::Message m = Remote::safeMarshal<Setup>(Remote::defaultMarshaling<Setup>().marshal, tag,
                                                 Setup(Fspath::fromTrusted(root), Path::empty()), {});
  Lwt::Promise<Bytearray> reply = Remote::client(c, "setupTargetPaths", std::move(m));
  Bytearray packet = runWithin(reply);
  auto tp = Remote::safeUnmarshal<std::tuple<Fspath, Path, Path, Path>>(
      Remote::defaultMarshaling<std::tuple<Fspath, Path, Path, Path>>().unmarshal,
      Bytearray::of_string("setupTargetPaths-res"), packet);
  const Fspath parent = std::get<0>(tp);
  EXPECT_EQ(parent.toString(), realPath(dir.path()));
  const Path temp = std::get<2>(tp);
  EXPECT_EQ(refusal(c, "mkdir", root, std::make_pair(parent, temp)), served);
  EXPECT_EQ(refusal(c, "mkdir", root, std::make_pair(parent, Path::child(temp, Name::fromString("sub")))), served);
  EXPECT_EQ(refusal(c, "deleteSpuriousChildren", root,
                    std::make_tuple(parent, Path::fromString("sibling"), std::vector<Name>{})),
            "deleteSpuriousChildren refused: " + outside(sibling));
  EXPECT_EQ(dir.readFile("sibling/keep"), "precious");
}

TEST_F(HostilePeerSocket, ALaterClientInheritsNoRoots) {
  Remote::Connection first = canonised(root);
  EXPECT_EQ(refusal(first, "mkdir", root, std::make_pair(Fspath::fromTrusted(root), Path::fromString("a"))), served);
  closeConnections();
  Remote::Connection second = canonised(sibling);
  EXPECT_EQ(refusal(second, "mkdir", root, std::make_pair(Fspath::fromTrusted(root), Path::fromString("b"))),
            "mkdir refused: " + outside(root));
}

// Malformed input and unknown commands end that client's connection only.
TEST_F(HostilePeerSocket, AProtocolErrorEndsOnlyItsConnection) {
  struct Case {
    const char* what;
    std::function<void(RawPeer&)> send;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a bad check byte", [](RawPeer& p) { p.sendBytes(std::string("\x07\0\0\0\x01", 5)); },
       "Connection to a client ended by an error: Protocol error"},
      {"a header packet of another tag",
       [](RawPeer& p) {
         std::string bytes = Bytearray::sub(Remote::encodeInt(5).array, 0, 5) +
                             Bytearray::sub(Remote::encodeInt(7).array, 0, 5) + "xyzjunk";
         p.sendBytes(bytes);
       },
       "Connection to a client ended by an error: [safeUnmarshal] expected 'rsp'"},
      {"an unknown command", [](RawPeer& p) { p.sendPayload("noSuchCommand", ""); },
       "Connection to a client ended by an error: noSuchCommand not registered!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(server.port);
    ASSERT_TRUE(peer.open());
    c.send(peer);
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_NE(server.readUntil(c.logged).find(c.logged), std::string::npos) << server.err;
    // The next client is served.
    RawPeer next(server.port);
    ASSERT_TRUE(next.open());
    const int id = next.sendRequest("canonizeOnServer", CanonArgs(root, true));
    EXPECT_EQ(next.await(id).kind, RawPeer::Reply::Ok);
  }
}

// A request the server cannot serve yet gets an error, and it goes on.
TEST_F(HostilePeerSocket, TranslatePathBeforeAnyArchiveIsAnError) {
  RawPeer peer(server.port);
  ASSERT_TRUE(peer.open());
  int id = peer.sendRequest("canonizeOnServer", CanonArgs(root, true));
  ASSERT_EQ(peer.await(id).kind, RawPeer::Reply::Ok);
  id = peer.sendRequest("translatePath", std::make_pair(Fspath::fromTrusted(root), Path::fromString("a")));
  RawPeer::Reply r = peer.await(id);
  EXPECT_EQ(r.kind, RawPeer::Reply::Transient);
  EXPECT_EQ(r.text, "The archive of " + root + " is not loaded: its updates have not been looked for yet");
  id = peer.sendRequest("canonizeOnServer", CanonArgs(root, true));
  EXPECT_EQ(peer.await(id).kind, RawPeer::Reply::Ok);
}

// Well-formed requests of every registered command with random argument
// bytes (bounded in count and time): the server answers or drops each
// client, and serves the next one.
TEST_F(HostilePeerSocket, RandomWellFormedRequestsLeaveTheServerServing) {
  std::vector<std::string> names;
  for (const auto& [name, f] : Remote::commandTable())
    // These ask the client and wait for its answer, which this peer never
    // gives; the last one stops the server on purpose.
    if (name != "showWarningOnClient" && name != "forwardMsgToClient" && name != "testSay" &&
        name != "testKillserver")
      names.push_back(name);
  std::sort(names.begin(), names.end());
  std::mt19937 rng(20261227);
  const Fspath r = Fspath::fromTrusted(root);
  const std::vector<std::string> wellFormed = {
      Bytearray::to_string(Bytearray::marshal(std::make_pair(r, Path::fromString("a")))),
      Bytearray::to_string(Bytearray::marshal(std::make_pair(r, Path::empty()))),
      Bytearray::to_string(Bytearray::marshal(std::make_pair(r, std::string("a")))),
      Bytearray::to_string(Bytearray::marshal(r)),
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int sent = 0;
  for (int client = 0; client < 100 && std::chrono::steady_clock::now() < deadline; client++) {
    RawPeer peer(server.port);
    ASSERT_TRUE(peer.open()) << "client " << client << "\n" << server.report();
    int id = peer.sendRequest("canonizeOnServer", CanonArgs(root, true));
    ASSERT_EQ(peer.await(id).kind, RawPeer::Reply::Ok);
    for (int i = 0; i < 50; i++, sent++) {
      std::string payload(rng() % 40, '\0');
      for (char& ch : payload) ch = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : rng() % 8);
      // Half of them well formed as far as a root and a path go, the
      // arguments of many root commands.
      if (rng() % 2) payload = wellFormed[rng() % wellFormed.size()];
      id = peer.sendPayload(names[rng() % names.size()], payload);
    }
    // The last answer shows the server still serves this client.
    id = peer.sendRequest("canonizeOnServer", CanonArgs(root, true));
    peer.await(id);
  }
  EXPECT_GT(sent, 0);
  RawPeer last(server.port);
  ASSERT_TRUE(last.open()) << server.err;
  const int id = last.sendRequest("canonizeOnServer", CanonArgs(root, true));
  EXPECT_EQ(last.await(id).kind, RawPeer::Reply::Ok) << server.err;
  EXPECT_EQ(::kill(server.pid, 0), 0);
}

TEST_F(HostilePeerSocket, AThousandClientsLeaveMemoryAndDescriptorsFlat) {
  const std::string fds = fmt::format("/proc/{}/fd", server.pid);
  // Every other client leaves without handing back the write token, so
  // the reply to its request is still waiting for it.
  int n = 0;
  auto oneClient = [&] {
    RawPeer peer(server.port);
    if (n++ % 2) {
      if (!peer.openHalfDuplex()) return false;
      peer.sendRequest("canonizeOnServer", CanonArgs(root, true));
      return true;
    }
    if (!peer.open()) return false;
    const int id = peer.sendRequest("canonizeOnServer", CanonArgs(root, true));
    return peer.await(id).kind == RawPeer::Reply::Ok;
  };
  // Measured while one more client is connected, which the server serves
  // only once it is done with the one before.
  auto settled = [&] {
    RawPeer probe(server.port);
    EXPECT_TRUE(probe.open());
    return std::make_pair(residentKb(server.pid), countFds(fds));
  };
  for (int i = 0; i < 200; i++) ASSERT_TRUE(oneClient()) << "client " << i << "\n" << server.report();
  const auto before = settled();
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(oneClient()) << "client " << i << "\n" << server.report();
  const auto after = settled();
  // 1 000 leaked connection buffers would be 16 MB or more.
  EXPECT_LT(after.first - before.first, 4000);
  EXPECT_EQ(after.second, before.second);
}

// A canonisation the server refuses leaves no connection behind here (and
// so none open on the server).
TEST_F(HostilePeerSocket, ARefusedCanonisationClosesItsConnection) {
  const int before = countFds("/proc/self/fd");
  const std::string text = server.root() + "/" + dir.sub("nowhere/deeper");
  for (int i = 0; i < 3; i++) {
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
    EXPECT_NE(TestSupport::fatalText([&] { runWithin(p); }), "");
  }
  // Let the receive loops of the abandoned connections end.
  for (int i = 0; i < 10; i++) Lwt_unix::run(Lwt_unix::sleep(0.01));
  EXPECT_EQ(countFds("/proc/self/fd"), before);
  EXPECT_TRUE(Remote::rootConnections().empty());
}

// On loopback only this user's processes are served: a connection of
// another uid is closed before the header, with a line naming the uid.
TEST_F(HostilePeerSocket, AnotherUsersConnectionIsClosedBeforeTheHeader) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to the user nobody needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The child counts the bytes it receives before the server hangs up.
  const std::string script = fmt::format(
      "exec 3<>/dev/tcp/127.0.0.1/{}; n=$(timeout 10 cat <&3 | wc -c); echo \"$n\"", server.port);
  TestSupport::ProgramResult r = TestSupport::runProgram(
      "/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash", "-c", script}, {});
  EXPECT_EQ(r.out, "0\n") << r.err;
  const int nobody = 65534;
  const std::string line = fmt::format("Refused a connection from uid {}: this server serves only its own user (uid 0)",
                                       nobody);
  EXPECT_NE(server.readUntil(line).find(line), std::string::npos) << server.err;
  // This user's clients are still served.
  RawPeer mine(server.port);
  EXPECT_TRUE(mine.open());
}

}  // namespace
