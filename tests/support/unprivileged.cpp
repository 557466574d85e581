/*
 * Lets the tests run code and programs without root's power to bypass permission checks. The user
 * and group ids are looked up once and then shared by both ways of running: a forked child that
 * drops its privileges and sends its result back through a pipe, and a program started through
 * setpriv. Files made by root must first be handed over with giveToUnprivileged, or the switched
 * process may not reach them. When the process is not root, nothing is switched or handed over.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace TestSupport {

namespace {

uid_t lookUid() {
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) throw std::runtime_error("no user nobody");
  return pw->pw_uid;
}

// Where the group "nogroup" does not exist, the primary group of nobody serves instead.
gid_t lookGid() {
  const struct group* gr = ::getgrnam("nogroup");
  if (gr) return gr->gr_gid;
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) throw std::runtime_error("no user nobody");
  return pw->pw_gid;
}

int chownEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::lchown(path, unprivilegedUid(), unprivilegedGid());
  // A non-zero result would end the nftw walk early.
  return 0;
}

}  // namespace

bool runningAsRoot() { return ::geteuid() == 0; }

uid_t unprivilegedUid() {
  // Kept from the first call on, so the answer stays the same after a child has given up root.
  static const uid_t u = runningAsRoot() ? lookUid() : ::geteuid();
  return u;
}

gid_t unprivilegedGid() {
  static const gid_t g = runningAsRoot() ? lookGid() : ::getegid();
  return g;
}

void giveToUnprivileged(const std::string& top, const std::string& dir) {
  if (!runningAsRoot()) return;
  ::nftw(dir.c_str(), chownEntry, 16, FTW_PHYS);
  // Every directory from top down to dir's parent must be searchable.
  for (std::string d = dir; d.size() > top.size();) {
    // Cutting first leaves dir itself out: for top /tmp/t and dir /tmp/t/a/b, the loop treats
    // /tmp/t/a, then /tmp/t, and stops. dir must lie below top.
    d = d.substr(0, d.rfind('/'));
    struct stat sb;
    if (::stat(d.c_str(), &sb) == 0) ::chmod(d.c_str(), (sb.st_mode & 07777) | 0011);
  }
}

std::string runUnprivileged(const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "child: no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child: no fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order matters: groups go first and the user id last, because a process that is no longer
    // root may not change its groups.
    if (runningAsRoot() && (::setgroups(0, nullptr) != 0 || ::setresgid(unprivilegedGid(), unprivilegedGid(),
                                                                         unprivilegedGid()) != 0 ||
                            ::setresuid(unprivilegedUid(), unprivilegedUid(), unprivilegedUid()) != 0)) {
      out = std::string("child: cannot switch users: ") + std::strerror(errno);
    } else {
      try {
        out = f();
      } catch (const std::exception& e) {
        out = std::string("raised: ") + e.what();
      } catch (...) {
        out = "raised something";
      }
    }
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to end of file before waiting: a child with more output than the pipe holds would
  // otherwise block for ever. End of file comes only because the parent closed its own write end
  // above.
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exception from f does not lead here: it arrives as "raised: ..." with status 0. A signal or
  // a non-zero exit does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: died " + got;
  return got;
}

ProgramResult runProgramUnprivileged(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env, int seconds) {
  if (!runningAsRoot()) return runProgram(program, args, env, seconds);
  std::vector<std::string> all{"--reuid=" + std::to_string(unprivilegedUid()),
                               "--regid=" + std::to_string(unprivilegedGid()), "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/usr/bin/setpriv", all, env, seconds);
}

}  // namespace TestSupport
