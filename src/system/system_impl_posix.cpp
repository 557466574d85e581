// The POSIX back end of System.
#include <dirent.h>
#include <netdb.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <optional>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "system/system_impl.hpp"

// Carries out the file, process, terminal and address services of System and System_impl with
// POSIX and Linux calls. Many plain path functions hand over to their At forms with noDir, which
// atDir turns into the current directory. Most failures become an OsError, but the helpers of the
// removal walk return errno values instead. Children start through spawn or, when they need a
// controlling terminal, through startOnTerminal, which forks. The console functions share the
// saved terminal modes with the signal handlers, so the modes must be saved before the handlers
// can use them.
extern char** environ;

namespace {

// A C path for `call`; a NUL inside would silently name another file.
const char* cpath(const char* call, const std::string& p) {
  if (p.find('\0') != std::string::npos) throw OsError(EINVAL, call, p);
  return p.c_str();
}

// Reads errno, so it has to come straight after the failed call. Code that must close something
// first saves errno and throws OsError itself.
[[noreturn]] void fail(const char* call, const std::string& arg) { throw OsError(errno, call, arg); }

// An absolute name ignores the directory, so noDir suits both relative and absolute paths.
int atDir(System::file_descr dir) { return dir == System::noDir ? AT_FDCWD : dir; }

// Near 1.7e9 seconds a double moves in steps of about 0.24 microseconds, so the nanoseconds are
// rounded and a time read here need not match the file's exactly.
double toSeconds(const struct timespec& ts) { return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9; }

System::stats fromStat(const struct stat& st) {
  System::stats s;
  s.st_dev = st.st_dev;
  s.st_ino = st.st_ino;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: s.st_kind = System::file_kind::directory; break;
    case S_IFCHR: s.st_kind = System::file_kind::char_device; break;
    case S_IFBLK: s.st_kind = System::file_kind::block_device; break;
    case S_IFLNK: s.st_kind = System::file_kind::symlink; break;
    case S_IFIFO: s.st_kind = System::file_kind::fifo; break;
    case S_IFSOCK: s.st_kind = System::file_kind::socket; break;
    // Takes in regular files and also a type that none of the cases names.
    default: s.st_kind = System::file_kind::regular; break;
  }
  // The mask keeps the set-uid, set-gid and sticky bits along with the nine permission bits.
  s.st_perm = int(st.st_mode & 07777);
  s.st_nlink = st.st_nlink;
  s.st_uid = st.st_uid;
  s.st_gid = st.st_gid;
  s.st_rdev = st.st_rdev;
  s.st_size = st.st_size;
  s.st_atime_ = toSeconds(st.st_atim);
  s.st_mtime_ = toSeconds(st.st_mtim);
  s.st_ctime_ = toSeconds(st.st_ctim);
  return s;
}

struct timespec toTimespec(double t) {
  // Rounding down keeps the nanoseconds from going negative for times before 1970: -1.25 becomes
  // -2 seconds and 750000000 nanoseconds.
  double whole = std::floor(t);
  auto nsec = static_cast<long>(std::llround((t - whole) * 1e9));
  auto sec = static_cast<time_t>(whole);
  // Rounding can reach a full second: 0.9999999999 gives 1000000000 nanoseconds, which the kernel
  // refuses, so it is carried and becomes second 1 and 0 nanoseconds.
  if (nsec >= 1000000000L) {
    sec += 1;
    nsec -= 1000000000L;
  }
  return {sec, nsec};
}

int descrFlags(const std::vector<System::DescrFlag>& flags) {
  using F = System::DescrFlag;
  // Set on each descriptor opened with these flags, so that a child gets only what spawn places on
  // 0, 1 and 2.
  int f = O_CLOEXEC;
  for (F x : flags) switch (x) {
      case F::rdonly: f |= O_RDONLY; break;
      case F::wronly: f |= O_WRONLY; break;
      case F::rdwr: f |= O_RDWR; break;
      case F::nonblock: f |= O_NONBLOCK; break;
      case F::append: f |= O_APPEND; break;
      case F::creat: f |= O_CREAT; break;
      case F::trunc: f |= O_TRUNC; break;
      case F::excl: f |= O_EXCL; break;
      case F::noctty: f |= O_NOCTTY; break;
      case F::dsync: f |= O_DSYNC; break;
      case F::sync: f |= O_SYNC; break;
      case F::rsync: f |= O_RSYNC; break;
      case F::nofollow: f |= O_NOFOLLOW; break;
    }
  return f;
}

System::process_status fromWaitStatus(int status) {
  using K = System::process_status::Kind;
  if (WIFEXITED(status)) return {K::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {K::Signaled, WTERMSIG(status)};
  // Reached only when the child neither exited nor was killed, as WSTOPSIG means something only
  // for a stopped one.
  return {K::Stopped, WSTOPSIG(status)};
}

// Whether fd is open and close-on-exec (a closed one is passed on closed).
bool closeOnExec(int fd) {
  int fl = ::fcntl(fd, F_GETFD);
  return fl >= 0 && (fl & FD_CLOEXEC);
}

// posix_spawn with in/out/err as the child's 0/1/2.  Sources that are
// themselves 0-2 but not in their own place are first copied above 2 so that
// one dup2 cannot clobber the source of the next; so is one already in its
// place but close-on-exec (a pipe made while the standard descriptor was
// closed), which the exec would otherwise take from the child.
System::pid_type spawn(const char* call, const std::string& program, bool searchPath,
                       const std::vector<std::string>& args, int in, int out, int err) {
  // The new program receives C strings, so a NUL would cut an argument short. The check comes
  // before any descriptor is copied, so there is nothing to clean up.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) throw OsError(EINVAL, call, program);
  cpath(call, program);
  int src[3] = {in, out, err};
  // Holds only the copies made here, with -1 for none. The caller's own descriptors are not closed
  // by this function.
  int extra[3] = {-1, -1, -1};
  auto cleanupExtra = [&] {
    for (int fd : extra)
      if (fd >= 0) ::close(fd);
  };
  // With in = 1 and out = 0 both are copied, say to 5 and 6, and later 5 goes to 0 and 6 to 1.
  // Without the copies the first dup2 would overwrite descriptor 0 before it is used as the source
  // for 1.
  for (int i = 0; i < 3; i++)
    if (src[i] >= 0 && src[i] <= 2 && (src[i] != i || closeOnExec(src[i]))) {
      // The copy is itself close-on-exec, so the child does not keep it beside its 0, 1 or 2.
      extra[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (extra[i] < 0) {
        // Saved first, since the closes may change errno.
        int e = errno;
        cleanupExtra();
        throw OsError(e, call, program);
      }
      src[i] = extra[i];
    }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the target, so the child keeps it. A descriptor already in its
  // place is inherited as it is.
  for (int i = 0; i < 3; i++)
    if (src[i] != i) posix_spawn_file_actions_adddup2(&actions, src[i], i);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  // An ignored signal stays ignored across exec, and init() ignores SIGPIPE; without this a child
  // would not die from writing to a closed pipe. The empty mask likewise undoes signals blocked in
  // the calling thread.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargs;
  // The pointers lead into the strings of args, which outlive the call. The first of them is what
  // the child sees as its own name; the file to run is given by program.
  for (const auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  pid_t pid = 0;
  int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, cargs.data(), environ)
                      : posix_spawn(&pid, program.c_str(), &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  cleanupExtra();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw OsError(rc, call, program);
  return pid;
}

// Shared by the two closures of a directory listing. If the listing is dropped without being
// closed, the last closure to go closes the directory here.
struct DirState {
  DIR* dir = nullptr;
  ~DirState() {
    if (dir) ::closedir(dir);
  }
};

// A signal may interrupt the call before the modes are set, so EINTR means trying again.
void setAttrs(int fd, int when, const struct termios& t) {
  while (tcsetattr(fd, when, &t) < 0)
    if (errno != EINTR) fail("tcsetattr", "");
}

}  // namespace

namespace System {

stats stat(const fspath& p) {
  struct stat st;
  if (::stat(cpath("stat", p), &st) < 0) fail("stat", p);
  return fromStat(st);
}

stats lstat(const fspath& p) {
  struct stat st;
  if (::lstat(cpath("lstat", p), &st) < 0) fail("lstat", p);
  return fromStat(st);
}

// An O_PATH descriptor needs no read permission on the directory. It serves as the starting point
// for the At calls and cannot be used to list entries.
file_descr openDirForLookup(const fspath& p) {
  const char* c = cpath("open", p);
  int fd;
  do fd = ::open(c, O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open", p);
  return fd;
}

// The directory goes to the kernel without atDir, so it has to be an open descriptor. Errors show
// fullPath, because name alone would not tell where the entry is.
stats lstatAt(file_descr dir, const std::string& name, const fspath& fullPath) {
  struct stat st;
  if (::fstatat(dir, cpath("lstat", name), &st, AT_SYMLINK_NOFOLLOW) < 0) fail("lstat", fullPath);
  return fromStat(st);
}

void symlink(const std::string& target, const fspath& link) { symlinkAt(target, noDir, link, link); }

std::string readlink(const fspath& p) {
  const char* c = cpath("readlink", p);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(c, buf.data(), buf.size());
    if (n < 0) fail("readlink", p);
    // readlink cuts a long target silently and adds no NUL, so only a result shorter than the
    // buffer is known to be whole. A target of exactly 256 bytes fills the first buffer and is
    // read again with 512.
    if (std::size_t(n) < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut: try a bigger buffer
  }
}

// These three treat a symbolic link differently: chown changes the link itself, chmod refuses it
// with ELOOP, and utimes follows it because of the true passed here.
void chown(const fspath& p, int uid, int gid) { chownAt(noDir, p, uid, gid, p); }
void chmod(const fspath& p, int perm) { chmodAt(noDir, p, perm, p); }
void utimes(const fspath& p, double atime, double mtime) { utimesAt(noDir, p, atime, mtime, true, p); }
void unlink(const fspath& p) { unlinkAt(noDir, p, p); }
void rmdir(const fspath& p) { rmdirAt(noDir, p, p); }
void mkdir(const fspath& p, int perm) { mkdirAt(noDir, p, perm, p); }
void rename(const fspath& oldPath, const fspath& newPath) { renameAt(noDir, oldPath, noDir, newPath, oldPath); }

void link(const fspath& existing, const fspath& newPath) {
  const char* e = cpath("link", existing);
  // With flags 0 an existing symbolic link gets a second name itself; its target is not followed.
  if (::linkat(AT_FDCWD, e, AT_FDCWD, cpath("link", newPath), 0) < 0) fail("link", newPath);
}

bool canSetTime(const fspath&) { return true; }
bool hasInodeNumbers() { return true; }

dirListing opendir(const fspath& p) {
  auto state = std::make_shared<DirState>();
  state->dir = ::opendir(cpath("opendir", p));
  if (!state->dir) fail("opendir", p);
  dirListing l;
  // Names come as the system gives them, "." and ".." included. The end is reported by EndOfFile,
  // and reading after closedir gives EBADF instead of touching a freed stream.
  l.readdir = [state]() -> fspath {
    if (!state->dir) throw OsError(EBADF, "readdir", "");
    // readdir returns null both at the end and on an error; only an errno that was cleared
    // beforehand tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(state->dir);
    if (!e) {
      if (errno != 0) fail("readdir", "");
      throw EndOfFile();
    }
    return e->d_name;
  };
  l.closedir = [state] {
    if (!state->dir) return;
    DIR* d = state->dir;
    // Cleared before closing, so that a failed close is not repeated by a second call or by the
    // destructor.
    state->dir = nullptr;
    if (::closedir(d) < 0) fail("closedir", "");
  };
  return l;
}

file_descr openfile(const fspath& p, const std::vector<DescrFlag>& flags, int perm) {
  return openfileAt(noDir, p, flags, perm, p);
}

stats fstat(file_descr fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) fail("fstat", "");
  return fromStat(st);
}

void close(file_descr fd) {
  // On Linux the descriptor is already released when close reports EINTR. A second try could close
  // one that another thread has just been given.
  if (::close(fd) < 0 && errno != EINTR) fail("close", "");
}

std::pair<file_descr, file_descr> pipe() {
  int fds[2];
  // Sets close-on-exec in the same step, leaving no moment in which a child started by another
  // thread could inherit the ends. The read end comes first in the pair.
  if (::pipe2(fds, O_CLOEXEC) < 0) fail("pipe", "");
  return {fds[0], fds[1]};
}

// ---------------------------------------------------------------- relative to a directory

file_descr openDirAt(file_descr dir, const std::string& name, bool follow, const fspath& shown) {
  const char* c = cpath("open", name);
  int fd;
  // O_NOFOLLOW concerns only the last component of name; links in earlier components are still
  // followed.
  do fd = ::openat(atDir(dir), c, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open", shown);
  return fd;
}

void mkdirAt(file_descr dir, const std::string& name, int perm, const fspath& shown) {
  // The process's umask takes bits away from perm: 0777 under a umask of 022 makes 0755.
  if (::mkdirat(atDir(dir), cpath("mkdir", name), mode_t(perm)) < 0) fail("mkdir", shown);
}

void symlinkAt(const std::string& target, file_descr dir, const std::string& name, const fspath& shown) {
  // The target is stored as text and need not exist, so it is checked only for a NUL.
  cpath("symlink", target);
  if (::symlinkat(target.c_str(), atDir(dir), cpath("symlink", name)) < 0) fail("symlink", shown);
}

void unlinkAt(file_descr dir, const std::string& name, const fspath& shown) {
  if (::unlinkat(atDir(dir), cpath("unlink", name), 0) < 0) fail("unlink", shown);
}

void rmdirAt(file_descr dir, const std::string& name, const fspath& shown) {
  // AT_REMOVEDIR turns the same system call into rmdir, which accepts only an empty directory.
  if (::unlinkat(atDir(dir), cpath("rmdir", name), AT_REMOVEDIR) < 0) fail("rmdir", shown);
}

void renameAt(file_descr oldDir, const std::string& oldName, file_descr newDir, const std::string& newName,
              const fspath& shownOld) {
  const char* n = cpath("rename", newName);
  // An existing file under the new name is replaced; renameNoReplace is the variant that refuses.
  if (::renameat(atDir(oldDir), cpath("rename", oldName), atDir(newDir), n) < 0) fail("rename", shownOld);
}

// The object is pinned first with O_PATH|O_NOFOLLOW; the mode is then set
// through /proc/self/fd, which names exactly that object.  Without /proc,
// a descriptor opened without following and checked to be the same object
// serves instead.
void chmodAt(file_descr dir, const std::string& name, int perm, const fspath& shown) {
  const char* c = cpath("chmod", name);
  int fd;
  // Opening with O_PATH works without permission on the object itself, even at mode 000, and does
  // not wait on a FIFO or touch a device.
  do fd = ::openat(atDir(dir), c, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("chmod", shown);
  struct stat st;
  int rc = ::fstat(fd, &st);
  int e = errno;
  // A symbolic link is refused, so neither it nor its target changes.
  if (rc == 0 && S_ISLNK(st.st_mode)) {
    rc = -1;
    e = ELOOP;
  } else if (rc == 0) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    rc = ::chmod(proc.c_str(), mode_t(perm));
    e = errno;
    // The descriptor is open, so a missing name under /proc/self/fd is taken to mean that /proc is
    // not mounted.
    if (rc < 0 && e == ENOENT) {
      int rfd;
      // O_NONBLOCK keeps a FIFO without a writer from holding up the open, and O_NOCTTY keeps a
      // terminal from becoming this process's own. Unlike the first open, this one needs read
      // permission.
      do rfd = ::openat(atDir(dir), c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      while (rfd < 0 && errno == EINTR);
      // If this open failed, rc is still negative from the chmod above, and this is the error
      // reported.
      e = errno;
      if (rfd >= 0) {
        struct stat rst;
        // The name may have come to mean another file between the two opens. Because fd still
        // holds the first object, its inode number cannot have been reused, so equal device and
        // inode prove it is the same one.
        if (::fstat(rfd, &rst) == 0 && rst.st_dev == st.st_dev && rst.st_ino == st.st_ino) {
          rc = ::fchmod(rfd, mode_t(perm));
          e = errno;
        } else {
          e = ENOENT;  // replaced meanwhile
        }
        ::close(rfd);
      }
    }
  }
  ::close(fd);
  if (rc < 0) throw OsError(e, "chmod", shown);
}

void chownAt(file_descr dir, const std::string& name, int uid, int gid, const fspath& shown) {
  // An id of -1 leaves that owner or group as it is, by the rule of the system call.
  if (::fchownat(atDir(dir), cpath("chown", name), uid_t(uid), gid_t(gid), AT_SYMLINK_NOFOLLOW) < 0)
    fail("chown", shown);
}

void utimesAt(file_descr dir, const std::string& name, double atime, double mtime, bool follow,
              const fspath& shown) {
  // A time from a peer may be anything: one that no time_t holds is refused
  // before it is converted.
  for (double t : {atime, mtime})
    if (!std::isfinite(t) || std::fabs(t) > 9.0e15) throw OsError(EINVAL, "utimes", shown);
  // The call expects the access time first and the modification time second.
  struct timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::utimensat(atDir(dir), cpath("utimes", name), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW) < 0)
    fail("utimes", shown);
}

file_descr openfileAt(file_descr dir, const std::string& name, const std::vector<DescrFlag>& flags, int perm,
                      const fspath& shown) {
  const char* c = cpath("open", name);
  int fd;
  // perm counts only when the file is created, and then the umask is applied to it.
  do fd = ::openat(atDir(dir), c, descrFlags(flags), mode_t(perm));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open", shown);
  return fd;
}

std::string getenv(const std::string& name) {
  // No variable can have such a name, so the answer is that it is not set; putenv refuses the same
  // name with EINVAL.
  if (name.find('\0') != std::string::npos) throw NotFound();
  const char* v = ::getenv(name.c_str());
  if (!v) throw NotFound();
  // Returned as a copy, since a later setenv may invalidate the pointer.
  return v;
}

void putenv(const std::string& name, const std::string& value) {
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
    throw OsError(EINVAL, "putenv", name);
  // The 1 replaces a value already set. An empty name or one containing '=' is refused by setenv
  // itself.
  if (::setenv(name.c_str(), value.c_str(), 1) < 0) fail("putenv", name);
}

// Reads the arguments back from the kernel, so it works without having been handed those of main.
std::vector<std::string> argv() {
  int fd;
  do fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("argv", "");
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw OsError(e, "argv", "");
    }
    if (n == 0) break;
    all.append(buf, std::size_t(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a NUL: the bytes of "a", "" and "b" are a, NUL, NUL, b, NUL and give
    // three entries, the empty one kept. The last NUL moves start to the end, so no extra entry
    // follows.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void chdir(const fspath& p) {
  // Any failure, a NUL in the path included, is handed to sys_error as the current exception.
  try {
    if (::chdir(cpath("chdir", p)) < 0) fail("chdir", p);
  } catch (...) {
    sys_error(std::current_exception());
  }
}

fspath getcwd() {
  try {
    std::string buf(4096, '\0');
    // ERANGE means only that the path is longer than the buffer, so the buffer doubles until it
    // fits; other errors are final.
    while (!::getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) fail("getcwd", "");
      buf.resize(buf.size() * 2);
    }
    // Going through c_str drops the unused zero bytes behind the path.
    return buf.c_str();
  } catch (...) {
    sys_error(std::current_exception());
  }
}

pid_type create_process(const std::string& program, const std::vector<std::string>& args, file_descr in,
                        file_descr out, file_descr err) {
  // As in a shell, "ls" is looked up in PATH, while "./ls" or "/bin/ls" is run as given.
  return spawn("create_process", program, program.find('/') == std::string::npos, args, in, out, err);
}

std::optional<process_status> waitpid(pid_type pid, bool nohang) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, nohang ? WNOHANG : 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) fail("waitpid", "");
  // Happens only with nohang: the child exists but has not changed state yet.
  if (r == 0) return std::nullopt;
  return fromWaitStatus(status);
}

// The modes found at this call are the ones defaultTerminal restores later, so it must be called
// while the terminal is still in its ordinary state.
terminal_functions terminalStateFunctions(file_descr fd) {
  struct termios saved;
  if (tcgetattr(fd, &saved) < 0) fail("tcgetattr", "");
  struct termios raw = saved;
  // Input arrives byte by byte without waiting for Enter and is not echoed. ISIG is left alone, so
  // Ctrl-C still raises its signal if it did before.
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  // A read waits for at least one byte and has no time limit.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  terminal_functions t;
  // The restore must not wait for pending output to drain (it runs on the
  // way out, when nobody may be reading).
  t.defaultTerminal = [fd, saved] { setAttrs(fd, TCSANOW, saved); };
  // Waits until output already written has gone out under the old modes.
  t.rawTerminal = [fd, raw] { setAttrs(fd, TCSADRAIN, raw); };
  t.beginRead = [] {};
  t.endRead = [] {};
  return t;
}

// A write to a closed pipe or socket then fails with EPIPE instead of ending the process. spawn
// and runChild undo this for their children.
void init() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace System

namespace System_impl {

// One set of calls serves both encodings here.
ReplicaCall::ReplicaCall() : saved_(0) {}
ReplicaCall::~ReplicaCall() = default;

// May return fewer bytes than asked for; 0 means the end of the input. BlockedIo tells the caller
// of a non-blocking descriptor to wait and try again.
std::size_t readFd(System::file_descr fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw BlockedIo();
    fail("read", "");
  }
}

// May write only part of the buffer, so the caller goes on from the returned count. len must be
// above zero, because a result of 0 counts as an error.
std::size_t writeFd(System::file_descr fd, const char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::write(fd, buf, len);
    if (n > 0) return std::size_t(n);
    // Without this a caller that loops until everything is written could spin without progress.
    if (n == 0) throw OsError(EIO, "write", "");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw BlockedIo();
    fail("write", "");
  }
}

std::int64_t seekFd(System::file_descr fd, std::int64_t pos) {
  off_t r = ::lseek(fd, off_t(pos), SEEK_SET);
  if (r < 0) fail("lseek", "");
  return r;
}

std::int64_t sizeFd(System::file_descr fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) fail("fstat", "");
  return st.st_size;
}

std::int64_t tellFd(System::file_descr fd) {
  off_t r = ::lseek(fd, 0, SEEK_CUR);
  // A pipe or socket has no position; it counts as 0 instead of failing.
  return r < 0 ? 0 : r;
}

// With O_APPEND each write goes to the end wherever the offset stands: for a 100-byte file just
// opened this gives 100, not 0. Finding that out also moves the offset to the end.
std::int64_t writePosFd(System::file_descr fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_APPEND)) {
    off_t r = ::lseek(fd, 0, SEEK_END);
    if (r >= 0) return r;
  }
  return tellFd(fd);
}

void closeFd(System::file_descr fd) { System::close(fd); }

void truncateFd(System::file_descr fd, std::int64_t len) {
  int rc;
  do rc = ::ftruncate(fd, off_t(len));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) fail("ftruncate", "");
}

std::int64_t blockSizeFd(System::file_descr fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) fail("fstat", "");
  // The block size the file system prefers for input and output, not the space the file occupies.
  return st.st_blksize;
}

// ---------------------------------------------------------------- platform services

void fsyncFd(System::file_descr fd, const std::string& shown) {
  if (::fsync(fd) != 0) fail("fsync", shown);
}

// Makes names just created or renamed in the directory last through a crash. It is a best effort:
// a directory that cannot be opened or synced is passed over silently.
void syncDirectory(const System::fspath& dir) {
  if (dir.find('\0') != std::string::npos) return;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// True means moved, false that the new name is taken. An empty result means that the kernel or
// file system turned the flag down and nothing was moved, so the caller has to find another way.
std::optional<bool> renameNoReplace(const System::fspath& from, const System::fspath& to) {
  const char* t = cpath("rename", to);
  if (::renameat2(AT_FDCWD, cpath("rename", from), AT_FDCWD, t, RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EEXIST) return false;
  if (e == EINVAL || e == ENOSYS) return std::nullopt;
  throw OsError(e, "rename", from);
}

// Waits until no one else holds the lock. The returned descriptor is the lock: closing it releases
// it, and so does the end of the process.
System::file_descr lockDirectory(const System::fspath& dir) {
  int fd;
  // Opened for reading because flock does not accept an O_PATH descriptor. Close-on-exec matters
  // too, since a child that inherited the descriptor would keep the lock held.
  do fd = ::open(cpath("open", dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open", dir);
  int r;
  while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    int e = errno;
    ::close(fd);
    throw OsError(e, "flock", dir);
  }
  return fd;
}

long processId() { return static_cast<long>(::getpid()); }

// Signal 0 delivers nothing and only checks. Refusal for lack of permission still proves that the
// process exists, so ESRCH alone gives false. A true answer may concern a later process with the
// same number.
bool processMayRun(long pid) { return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// pid must be above zero, as zero and negative values address whole groups of processes.
void killProcess(System::pid_type pid) { ::kill(pid, SIGKILL); }

// SIGKILL cannot be caught, so no destructor runs and no buffer is flushed. The fallback status
// 137 is 128 + 9, as a shell reports a process killed this way.
void killSelf() {
  ::raise(SIGKILL);
  ::_exit(137);
}

int effectiveUid() { return static_cast<int>(::geteuid()); }

int fileCreationMask() {
  // Reading the umask means setting it; start-up runs before any thread
  // that could create files meanwhile.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<int>(mask);
}

std::string hostName() {
  // The spare zero byte ends the text even if the system cuts a long name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Resolves symbolic links, "." and "..", for which each component has to exist; a path that cannot
// be resolved gives an empty result.
std::optional<std::string> realPath(const System::fspath& p) {
  if (p.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Tells where an open directory is now, which differs from the path it was opened by if it has
// been renamed since.
std::optional<std::string> heldDirPath(System::file_descr dir) {
  if (dir < 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A full buffer may be a cut path; a removed directory's ends in
  // " (deleted)", and one outside this process's root lacks the leading '/'.
  if (n <= 0 || std::size_t(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string p(buf, std::size_t(n));
  static const std::string deleted = " (deleted)";
  // A live directory whose name really ends like this gets an empty result too.
  if (p.size() >= deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  return p;
}

System::fspath makeTempDir(const std::string& pattern) {
  // mkdtemp writes the chosen name over the pattern's trailing XXXXXX, so it works on a copy. The
  // directory is made with mode 0700.
  std::string buf = pattern;
  cpath("mkdtemp", buf);
  if (::mkdtemp(buf.data()) == nullptr) fail("mkdtemp", pattern);
  return buf;
}

namespace {

// The reentrant lookups want a buffer large enough for the whole entry;
// ERANGE asks for a larger one (groups with many members need it).
template <typename F>
bool lookupEntry(F&& f) {
  // Tries six sizes at most, from 16 KiB by fours to 16 MiB: 16384 * 4^5 = 2^24.
  for (std::size_t size = 16384; size <= (std::size_t{1} << 24); size *= 4) {
    // The strings of the entry found lie in this buffer, so f has to copy what it wants before it
    // returns.
    std::vector<char> buf(size);
    int rc = f(buf);
    if (rc != ERANGE) return rc == 0;
  }
  return false;
}

}  // namespace

std::optional<int> userIdOfName(const std::string& name) {
  std::optional<int> r;
  if (name.find('\0') != std::string::npos) return r;
  lookupEntry([&](std::vector<char>& buf) {
    struct passwd pw, *res = nullptr;
    int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    // An unknown name is no error: the call returns 0 and leaves res null, so both are tested. The
    // same holds for the three lookups below.
    if (rc == 0 && res) r = static_cast<int>(res->pw_uid);
    return rc;
  });
  return r;
}

std::optional<int> groupIdOfName(const std::string& name) {
  std::optional<int> r;
  if (name.find('\0') != std::string::npos) return r;
  lookupEntry([&](std::vector<char>& buf) {
    struct group gr, *res = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == 0 && res) r = static_cast<int>(res->gr_gid);
    return rc;
  });
  return r;
}

std::optional<std::string> userNameOfId(int uid) {
  std::optional<std::string> r;
  lookupEntry([&](std::vector<char>& buf) {
    struct passwd pw, *res = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
    if (rc == 0 && res) r = std::string(res->pw_name);
    return rc;
  });
  return r;
}

std::optional<std::string> groupNameOfId(int gid) {
  std::optional<std::string> r;
  lookupEntry([&](std::vector<char>& buf) {
    struct group gr, *res = nullptr;
    int rc = getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &res);
    if (rc == 0 && res) r = std::string(res->gr_name);
    return rc;
  });
  return r;
}

std::thread threadWithoutSignals(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits the mask of its creator. Blocking before it starts leaves no moment in
  // which it could take a signal, which a block inside body would.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  // Gives the creating thread its own mask back, also when std::thread throws because no thread
  // can be made.
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};
  return std::thread(std::move(body));
}

// ---------------------------------------------------------------- the link-safe removal walk

namespace {
// Must wrap the system call directly, so that errno is still the one that call set.
int errorOf(int rc) { return rc == 0 ? 0 : errno; }
}  // namespace

// Opens for reading, as listing requires, and refuses a symbolic link in the last component. On
// success the caller owns fd.
int openListableDirAt(System::file_descr dir, const std::string& name, System::file_descr& fd) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  fd = ::openat(atDir(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

int chmodNoFollowAt(System::file_descr dir, const std::string& name, int perm) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  return errorOf(::fchmodat(atDir(dir), name.c_str(), mode_t(perm), AT_SYMLINK_NOFOLLOW));
}

int chmodFd(System::file_descr fd, int perm) { return errorOf(::fchmod(fd, mode_t(perm))); }

int removeEntryAt(System::file_descr dir, const std::string& name, bool directory) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  // The flag has to match the entry: rmdir fails on a file and unlink fails on a directory.
  // isDirectoryAt supplies the answer.
  return errorOf(::unlinkat(atDir(dir), name.c_str(), directory ? AT_REMOVEDIR : 0));
}

// A link to a directory counts as no directory, so that a walk removes the link and does not
// descend into its target. isDir is set only when 0 is returned.
int isDirectoryAt(System::file_descr dir, const std::string& name, bool& isDir) {
  if (name.find('\0') != std::string::npos) return EINVAL;
  struct stat sb;
  if (::fstatat(atDir(dir), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  isDir = S_ISDIR(sb.st_mode);
  return 0;
}

struct DirStream {
  DIR* dir;
};

void DirStreamCloser::operator()(DirStream* d) const {
  ::closedir(d->dir);
  delete d;
}

// Takes over fd whether it succeeds or fails: the stream closes it later, or it is closed here.
// The caller must not close it again.
DirStreamPtr openDirStream(System::file_descr fd, int& err) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  err = 0;
  return DirStreamPtr(new DirStream{d});
}

// An error sets end as well, so the returned code has to be looked at first. The names include "."
// and "..", which a removal walk has to skip.
int readDirStream(DirStream& d, std::string& name, bool& end) {
  errno = 0;
  struct dirent* e = ::readdir(d.dir);
  end = e == nullptr;
  if (!e) return errno;
  name = e->d_name;
  return 0;
}

// The descriptor still belongs to the stream and must not be closed separately.
System::file_descr dirStreamFd(DirStream& d) { return ::dirfd(d.dir); }

System::pid_type startShell(const std::string& command, System::file_descr in, System::file_descr out,
                            System::file_descr err) {
  // The command is one argument after -c, so the shell does all the splitting and quoting.
  return spawn("create_process", "/bin/sh", false, {"/bin/sh", "-c", command}, in, out, err);
}

// ---------------------------------------------------------------- pseudo-terminals

std::pair<int, int> openPty() {
  // O_NOCTTY keeps the new terminal from becoming this process's controlling one; the child takes
  // it over in runChild.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw OsError(errno, "openpty", "");
  char name[256];
  // The slave can be opened only once it has been granted and unlocked.
  if (::grantpt(master) < 0 || ::unlockpt(master) < 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    ::close(master);
    throw OsError(e, "openpty", "");
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    ::close(master);
    throw OsError(e, "openpty", "");
  }
  // Both belong to the caller until startOnTerminal, which closes the slave on the parent's side.
  return {master, slave};
}

namespace {

// In the child, after fork: only async-signal-safe calls from here on.
// False on failure (errno set).
bool setControllingTerminal(int fd) { return ::ioctl(fd, TIOCSCTTY, 0) == 0; }

// Leaves by _exit, because exit would run the parent's exit handlers in the child and write its
// copied output buffers a second time.
[[noreturn]] void childFailed() {
  static const char text[] = "Some error in create_session child\n";
  ssize_t ignored = ::write(2, text, sizeof text - 1);
  (void)ignored;
  ::_exit(255);
}

// fd copied to a number of 3 or more, so that moving the three onto 0, 1
// and 2 cannot overwrite one still to be moved.
int dupAbove2(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) childFailed();
  return d;
}

[[noreturn]] void runChild(int master, int slave, const char* program, char* const* argv, int in, int out,
                           int err) {
  // This process ignores SIGPIPE and may block signals; the shell should not inherit that.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::close(master);
  // A new session detaches the child from the parent's terminal and makes it the session leader,
  // which TIOCSCTTY requires; the order of these two calls matters.
  if (::setsid() < 0) childFailed();
  if (!setControllingTerminal(slave)) childFailed();
  struct termios t;
  if (::tcgetattr(slave, &t) < 0) childFailed();
  // Otherwise everything written to the master would come back as if the program had printed it.
  t.c_lflag &= ~tcflag_t(ECHO);
  if (::tcsetattr(slave, TCSANOW, &t) < 0) childFailed();
  // The program keeps the slave open from the start: with no slave open the
  // master reads as ended, before the program has opened its terminal.
  if (::fcntl(slave, F_DUPFD, 3) < 0) childFailed();
  ::close(slave);

  // All three are copied before an original is closed, so the same descriptor may be given for two
  // of them.
  int fds[3] = {dupAbove2(in), dupAbove2(out), dupAbove2(err)};
  ::close(in);
  ::close(out);
  ::close(err);
  for (int i = 0; i < 3; i++) {
    // The descriptors made by dup2 lack close-on-exec and so reach the program.
    if (::dup2(fds[i], i) < 0) childFailed();
    ::close(fds[i]);
  }
  ::execvp(program, argv);
  // Reached only when execvp failed, as it does not return otherwise.
  childFailed();
}

}  // namespace

System::pid_type startOnTerminal(int master, int slave, const std::string& program,
                                 const std::vector<std::string>& args, int in, int out, int err) {
  // Everything the child needs is made before fork.
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  // The pointers lead into argStore, which must not change from here on.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // If another thread held the allocator's lock at this moment, the child's copy of the lock would
  // never be released, so allocating in the child could hang.
  pid_t pid = ::fork();
  if (pid == 0) runChild(master, slave, program.c_str(), argv.data(), in, out, err);
  // Kept because the closes may change errno. The parent must give up the slave, or the master
  // would not read as ended once the child is gone. After success the caller keeps the master;
  // after a failed fork both are closed.
  int forkErrno = errno;
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    throw OsError(forkErrno, "fork", "");
  }
  return pid;
}

bool readableNow(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  // A hang-up or error on fd counts as readable too, since a read would then return at once. A
  // failed poll gives false.
  return r > 0;
}

// ---------------------------------------------------------------- the text interface's console

namespace {

// The modes the signal handlers switch between: plain data, so that a
// handler needs nothing but tcsetattr.
struct termios savedMode, rawMode;
// Set only after rawMode has been filled, so a handler does not use half-written modes. savedMode
// has to be filled earlier still, by saveShellTerminalMode.
volatile sig_atomic_t haveModes = 0;

void onStop(int);

// Called again after each continue, because onStop puts the default action back to let the process
// stop.
void installStopHandler() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &sa, nullptr);
}

// Ctrl-Z: give the shell its terminal back, then stop for real.
void onStop(int) {
  // The signal may arrive between a failed call and the code that reads errno, so errno is put
  // back at the end. SIGTSTP is blocked while its handler runs, so the one sent here takes effect
  // only on return, when everything is restored.
  int saved = errno;
  if (haveModes) ::tcsetattr(0, TCSANOW, &savedMode);
  ::signal(SIGTSTP, SIG_DFL);
  ::kill(::getpid(), SIGTSTP);
  errno = saved;
}

void onContinue(int) {
  int saved = errno;
  // onStop removed the handler, so without this a second Ctrl-Z would leave the shell in raw mode.
  installStopHandler();
  if (haveModes) ::tcsetattr(0, TCSANOW, &rawMode);
  errno = saved;
}

}  // namespace

void saveShellTerminalMode() {
  struct termios before {};
  if (::tcgetattr(0, &before) != 0) fail("tcgetattr", "");
  // Copied only after a successful read, so a failure leaves the earlier modes intact.
  savedMode = before;
}

// To be called once the terminal is in raw mode, since what is read here is what onContinue sets.
// A failure is silent and leaves haveModes as it was.
void saveRawTerminalMode() {
  if (::tcgetattr(0, &rawMode) == 0) haveModes = 1;
}

// From here on stopping and continuing leave the terminal's modes alone.
void forgetTerminalModes() { haveModes = 0; }

void installJobControlHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onContinue;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &sa, nullptr);
  installStopHandler();
}

void resetJobControlHandlers(bool continueToo) {
  // With false, onContinue stays in place and installs the stop handler again at the next SIGCONT.
  if (continueToo) ::signal(SIGCONT, SIG_DFL);
  ::signal(SIGTSTP, SIG_DFL);
}

// Waits for one byte from standard input; an empty result is the end of input.
std::optional<char> readConsoleByte(const std::function<void()>& checkInterrupt) {
  // SIGINT stays blocked except inside ppoll, so a Ctrl-C that comes just
  // before the wait still ends it instead of being noticed only at the
  // next key.
  sigset_t intr, old;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &intr, &old);
  sigset_t during = old;
  sigdelset(&during, SIGINT);
  // Restores the caller's mask on each way out, including an exception from checkInterrupt.
  struct Unblock {
    sigset_t mask;
    ~Unblock() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } unblock{old};
  for (;;) {
    // A Ctrl-C during the wait makes ppoll fail with EINTR, and the loop comes back here, where
    // the callback can act on it by throwing.
    checkInterrupt();
    struct pollfd p {0, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, &during) < 0) {
      if (errno == EINTR) continue;
      fail("ppoll", "");
    }
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    // The byte may be gone by now, for instance taken by another reader of a non-blocking input,
    // so the wait starts over.
    if (errno == EINTR || errno == EAGAIN) continue;
    fail("read", "");
  }
}

// ---------------------------------------------------------------- address resolution

std::vector<ResolvedAddress> resolveAddresses(const std::string& host, const std::string& port, bool passive,
                                              std::string& failure) {
  // Stays empty on failure, with the reason in failure; on success failure is not touched.
  std::vector<ResolvedAddress> out;
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) {
    failure = std::strerror(EINVAL);
    return out;
  }
  addrinfo hints{};
  // Without a socket type each address would be listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host becomes null, which means all local addresses when passive is set and the
  // loopback address otherwise.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno; the other codes have texts of their own.
    failure = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    ResolvedAddress x;
    x.family = a->ai_family == AF_INET    ? ResolvedAddress::Family::Inet
               : a->ai_family == AF_INET6 ? ResolvedAddress::Family::Inet6
                                          : ResolvedAddress::Family::Other;
    x.protocol = a->ai_protocol;
    // The socket address byte for byte, its size included, in the form that tcpEnd takes apart.
    x.raw = std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
    char hostbuf[NI_MAXHOST], servbuf[NI_MAXSERV];
    // The numeric flags avoid a name lookup. If the conversion fails, the entry is still returned,
    // with numeric and port left as they were.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, hostbuf, sizeof hostbuf, servbuf, sizeof servbuf,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      x.numeric = hostbuf;
      x.port = std::atoi(servbuf);
    }
    out.push_back(std::move(x));
  }
  ::freeaddrinfo(res);
  return out;
}

// ---------------------------------------------------------------- peers of a TCP server

namespace {

// An address as the kernel's tables spell it: 16 bytes, an IPv4 one
// mapped into IPv6, and a port.
struct TcpEnd {
  std::array<unsigned char, 16> addr{};
  int port = -1;
  bool operator==(const TcpEnd&) const = default;
};

// Gives an empty result for an address that is neither IPv4 nor IPv6, or too short for its family.
std::optional<TcpEnd> tcpEnd(const std::string& raw) {
  TcpEnd e;
  if (raw.size() >= sizeof(sockaddr_in) && reinterpret_cast<const sockaddr*>(raw.data())->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, raw.data(), sizeof a);
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
    return e;
  }
  if (raw.size() >= sizeof(sockaddr_in6) && reinterpret_cast<const sockaddr*>(raw.data())->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, raw.data(), sizeof a);
    std::memcpy(e.addr.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
    return e;
  }
  return std::nullopt;
}

bool isLoopback(const TcpEnd& e) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // For IPv4 the whole 127.x.x.x range counts; for IPv6, below, only ::1 does, fifteen zero bytes
  // and a 1.
  if (std::memcmp(e.addr.data(), mapped, 12) == 0) return e.addr[12] == 127;
  for (int i = 0; i < 15; i++)
    if (e.addr[i] != 0) return false;
  return e.addr[15] == 1;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): the address
// is printed as 32-bit words in the machine's byte order.
std::optional<TcpEnd> parseProcEnd(const std::string& s) {
  const std::size_t colon = s.find(':');
  // 8 digits are one word, an IPv4 address; 32 are the four words of an IPv6 one.
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
  TcpEnd e;
  std::array<unsigned char, 16> bytes{};
  const std::size_t words = colon / 8;
  for (std::size_t w = 0; w < words; w++) {
    char* end = nullptr;
    const std::string hex = s.substr(w * 8, 8);
    const std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
    if (end != hex.c_str() + 8) return std::nullopt;
    // Copying the number as it lies in memory undoes the kernel's printing: on a little-endian
    // machine 0100007F is stored as 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(bytes.data() + 4 * w, &v, 4);
  }
  if (words == 1) {
    e.addr[10] = e.addr[11] = 0xff;
    std::memcpy(e.addr.data() + 12, bytes.data(), 4);
  } else {
    e.addr = bytes;
  }
  char* end = nullptr;
  const std::string port = s.substr(colon + 1);
  // The port is printed as a plain hexadecimal number and needs no byte swap: 1F90 is 8080.
  e.port = static_cast<int>(std::strtol(port.c_str(), &end, 16));
  if (port.empty() || *end != '\0') return std::nullopt;
  return e;
}

}  // namespace

// Finds which user owns the other end of a connection by looking for that end's socket in this
// machine's own tables. Both arguments are raw socket addresses.
TcpPeer tcpPeer(const std::string& local, const std::string& peer) {
  TcpPeer r;
  r.ownUid = static_cast<int>(::geteuid());
  std::optional<TcpEnd> ours = tcpEnd(local), theirs = tcpEnd(peer);
  if (!ours || !theirs) return r;
  r.loopback = isLoopback(*ours);
  // The tables are read in pieces while sockets come and go, and a read
  // may miss an entry: a peer that is not found is looked for again.
  for (int pass = 0; pass < 5; pass++) {
    // An IPv4 connection made through an IPv6 socket is listed in the second table in mapped form,
    // so both are searched.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column titles
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, localField, remoteField, st, queues, timer, retransmits, uid;
        // The two queue sizes are joined by a colon, and so are the timer's fields, which makes
        // the uid the eighth field. A shorter line is skipped.
        if (!(fields >> sl >> localField >> remoteField >> st >> queues >> timer >> retransmits >> uid)) continue;
        // Their socket is bound where they came from and connected to us.
        if (parseProcEnd(localField) != theirs || parseProcEnd(remoteField) != ours) continue;
        r.uid = std::atoi(uid.c_str());
        return r;
      }
    }
  }
  // A peer on another machine has no entry here, so it ends up here after five passes with uid
  // still at its default.
  return r;
}

}  // namespace System_impl
