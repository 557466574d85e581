/*
 * Runs a private sshd on a loopback port with keys, configuration and logs in its own directory.
 * The constructor does the work in a fixed order: make the keys, authorise the user key, pick a
 * port, write the configuration, start sshd, then try connections until one is accepted. A failure
 * on the way throws with the relevant log in the message. The arguments for the client side are
 * built from the same directory and port, so they fit this server alone.
 */
#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "system/system.hpp"

namespace TestSupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address are stored in network byte order, hence the conversions here and the ntohs
  // when a port is read back.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Runs a program to its end; its output goes to the file log.
int runQuietly(const std::vector<std::string>& args, const std::string& log) {
  // Appending keeps the output of earlier runs, as both key generations write to the same log.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pid = System::create_process(args[0], args, null, out, out);
  ::close(out);
  ::close(null);
  auto st = System::waitpid(pid);
  // A program ended by a signal, or one with no status, gives -1, so callers need only compare
  // with 0.
  return st && st->kind == System::process_status::Kind::Exited ? st->code : -1;
}

// A completed connect shows that something listens on the port; the connection is dropped without
// a byte sent.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the system choose a free port, which getsockname then writes into a.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    ::close(s);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

SshdServer::SshdServer() {
  const std::string keygenLog = dir_.sub("keygen.log");
  for (const char* key : {"host_key", "user_key"})
    if (runQuietly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zintra-test", "-f", dir_.sub(key)},
                   keygenLog) != 0)
      throw std::runtime_error("ssh-keygen failed: " + dir_.readFile("keygen.log"));
  // The public half of user_key becomes the one accepted login key, matching the identity file
  // that sshArgs() names.
  dir_.writeFile("authorized_keys", dir_.readFile("user_key.pub"));
  port_ = freeLoopbackPort();
  // Password and keyboard logins are off, so only the key can log in. StrictModes no turns off
  // sshd's check of the owners and modes of the key file and the folders above it.
  dir_.writeFile("sshd_config", "Port " + std::to_string(port_) +
                                    "\n"
                                    "ListenAddress 127.0.0.1\n"
                                    "HostKey " + dir_.sub("host_key") +
                                    "\n"
                                    "AuthorizedKeysFile " + dir_.sub("authorized_keys") +
                                    "\n"
                                    "PidFile " + dir_.sub("sshd.pid") +
                                    "\n"
                                    "StrictModes no\n"
                                    "UsePAM no\n"
                                    "PubkeyAuthentication yes\n"
                                    "PasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\n"
                                    "PermitRootLogin prohibit-password\n"
                                    "X11Forwarding no\n"
                                    "AllowTcpForwarding no\n");
  // sshd insists on its privilege-separation directory.
  ::mkdir("/run/sshd", 0755);
  int out = ::open(dir_.sub("sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // With -D sshd stays in the foreground, so pid_ is the server itself and not a parent that has
  // already ended. With -e its messages go to standard error and so into sshd.log.
  pid_ = System::create_process("/usr/sbin/sshd", {"/usr/sbin/sshd", "-D", "-e", "-f", dir_.sub("sshd_config")},
                                null, out, out);
  ::close(out);
  ::close(null);
  // Ready once the port accepts; given up when sshd ends or after 20 s.
  for (int i = 0; i < 2000; i++) {
    if (accepts(port_)) return;
    int st;
    // WNOHANG returns at once while sshd runs. A match means that it has ended and is now reaped,
    // so pid_ is reset.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("sshd ended at once:\n" + log());
    }
    struct timespec t{0, 10 * 1000 * 1000};
    ::nanosleep(&t, nullptr);
  }
  // A constructor that throws gets no destructor call, so the child is stopped here explicitly.
  stop();
  throw std::runtime_error("sshd does not accept on port " + std::to_string(port_) + ":\n" + log());
}

SshdServer::~SshdServer() { stop(); }

void SshdServer::stop() {
  // Makes a second call harmless, for example the destructor's after an explicit stop().
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int st;
  // A signal can interrupt the wait before the child is reaped, so it is repeated on EINTR.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string SshdServer::sshArgs() const {
  // The empty configuration file and IdentitiesOnly keep the user's own ssh settings and agent
  // keys out of the test. New host keys go to a known_hosts file in this directory, and BatchMode
  // makes ssh fail where it would otherwise prompt and hang.
  return "-F /dev/null -i " + dir_.sub("user_key") + " -p " + std::to_string(port_) +
         " -o IdentitiesOnly=yes -o UserKnownHostsFile=" + dir_.sub("known_hosts") +
         " -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR";
}

std::string SshdServer::log() const { return dir_.readFile("sshd.log"); }

}  // namespace TestSupport
