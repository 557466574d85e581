/*
 * Starts child programs through one spawn function and watches them in two ways. runProgram drains
 * both output pipes until they end or the deadline passes, then reaps the child. RunningProgram
 * keeps the child alive between calls, discards its standard output and cuts its standard error
 * into lines. In both, the parent closes its copies of the write ends right after the spawn,
 * because a read reports the end only when no writer is left.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <cerrno>

extern char** environ;

namespace TestSupport {

namespace {

// Builds the child's environment from this process's entries whose names env does not mention,
// then env's own non-empty ones. With A=1 inherited, an env of A to "2" gives A=2 once, and A to
// "" gives no A.
std::vector<std::string> environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) out.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

// A child ended by a signal has no exit code and gives -1, which a real code (0 to 255) cannot be.
int statusOf(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1; }

}  // namespace

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int outFd, int errFd) {
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<std::string> envS = environment(env);
  // These pointers lead into the strings of argvS and envS, so both vectors must stay unchanged
  // until the spawn. Both arrays end in a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 do not inherit close-on-exec, so the child keeps them while descriptors
  // opened with O_CLOEXEC vanish at the exec.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // The default signal set is ignored unless this flag is set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number, so the message is made from rc and not from errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  return pid;
}

std::string programPath(const std::string& name) {
  const char* b = std::getenv("ZINTRA_BUILD_DIR");
  return std::string(b ? b : ".") + "/src/programs/" + name;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, int seconds) {
  int outP[2], errP[2];
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawnProgram(program, args, env, outP[1], errP[1]);
  ::close(outP[1]);
  ::close(errP[1]);
  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd fds[2] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each turn, so a child that keeps writing cannot extend its time.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      r.timedOut = true;
      break;
    }
    // Waiting on both pipes at once keeps a child from blocking on one full pipe while the other
    // is being read.
    if (::poll(fds, 2, left) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone may report POLLHUP without POLLIN; the read then returns 0,
      // which marks its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[4096];
      ssize_t n = ::read(fds[i].fd, b, sizeof b);
      if (n > 0) {
        sinks[i]->append(b, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The kill must come before the wait, which would otherwise last as long as the hung child.
  if (r.timedOut) ::kill(pid, SIGKILL);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = r.timedOut ? -1 : statusOf(ws);
  return r;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  int errP[2];
  if (::pipe2(errP, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawnProgram(program, args, env, devnull, errP[1]);
  ::close(devnull);
  ::close(errP[1]);
  err_ = errP[0];
}

RunningProgram::~RunningProgram() {
  // After stop() pid_ is -1, so the child is not signalled or reaped twice.
  if (pid_ > 0) stop();
  if (err_ >= 0) ::close(err_);
}

std::string RunningProgram::errLine(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Buffered text is served before any wait: a read of "a\nb\n" returns "a" now and leaves "b\n"
    // for the next call.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p{err_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return "<timeout>";
    char b[512];
    ssize_t n = ::read(err_, b, sizeof b);
    if (n <= 0) return "<eof>";
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

int RunningProgram::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the process id may be reused by the system, so it is forgotten here; a second
  // stop() returns -1.
  pid_ = -1;
  return statusOf(ws);
}

}  // namespace TestSupport
