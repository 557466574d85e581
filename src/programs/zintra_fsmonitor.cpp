// zintra-fsmonitor: the file watcher that Fswatch drives, on Linux inotify.
//
// It reads commands on standard input and answers on standard output, one
// line each (see fs/fswatch.hpp for the protocol), and ends with status 0 at
// the end of its input.  Per root (named by its archive hash) it keeps the
// watched directories and the paths changed since the last CHANGES:
//  - DIR puts a watch on the directory and on every directory below it that
//    has none yet, before it answers OK, so nothing created during the walk
//    is missed;
//  - LINK watches the target of a followed link under the link's path;
//  - a directory created or moved into a watched one gets its watches at
//    once and is reported as a change of its parent's entry;
//  - a kernel queue overflow, or a watch that cannot be added, makes the next
//    CHANGES report the whole root (an empty path), i.e. a full rescan;
//  - CHANGES answers "RECURSIVE <path>" for each changed path not below
//    another one, then "DONE", and forgets them; RESET forgets them too (a
//    full scan follows); WAIT is answered by "CHANGES <hash>" at the next
//    change, at once when changes are already known.
//
// Events are read before the commands of the same wake-up, every event
// queued at that moment, and the kernel queues an event before the call that
// caused it returns: so a command sees every change made before it was sent
// (directories created meanwhile are watched by then too).
//
// Only the tree below a root is watched: DIR, LINK and START paths with
// "..", "." or empty components are refused, and directories are opened
// from the root one component at a time without following links (except
// the paths announced by LINK), then watched through their descriptor, so
// depth costs nothing and no link swapped in leads outside.  Arguments
// holding a NUL and lines over 1 MiB are refused with ERROR.
//
// Watches of a subtree that left the tree are removed in batches with the
// queue drained between them: each removal queues an acknowledgement, and a
// big subtree would otherwise overflow the queue by itself.
//
// Test hooks: with ZINTRA_FSMONITOR_TEST_OVERFLOW=1 in the environment the
// first batch of events read is treated as a queue overflow; with
// ZINTRA_FSMONITOR_TEST_SMALL_READS=1 the queue is read a few events at a
// time.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/fswatch.hpp"
#include "zbase/errors.hpp"

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF;

struct Loc {
  std::string hash;
  std::string path;  // relative to the root
  bool operator==(const Loc&) const = default;
};

struct Root {
  std::string fspath;
  std::map<std::string, int> watched;  // path -> watch descriptor
  std::set<std::string> links;         // paths announced by LINK: followed
  std::set<std::string> changes;
  bool rescan = false;  // report the whole root
  bool waiting = false;
};

constexpr std::size_t kMaxLine = std::size_t(1) << 20;
constexpr std::size_t kRemovalBatch = 4096;

bool debugOn = false;
bool testOverflow = false;
bool smallReads = false;
bool procFd = false;  // /proc/self/fd names an open descriptor's object
int inotifyFd = -1;
std::set<int> pendingRemoval;  // watches no longer ours, still the kernel's
std::string out;
std::map<std::string, Root> roots;
std::map<int, std::vector<Loc>> watches;
bool scanning = false;
std::string scanHash, scanPath;

void debugf(const std::string& s) {
  if (debugOn) std::fprintf(stderr, "zintra-fsmonitor: %s\n", s.c_str());
}

void send(const std::string& line) {
  debugf("<< " + line);
  out += line;
  out += '\n';
}

void flush() {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // the client is gone
    done += static_cast<std::size_t>(n);
  }
  out.clear();
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  return dir + "/" + name;
}

std::string fsOf(const Root& r, const std::string& path) {
  if (path.empty()) return r.fspath;
  if (!r.fspath.empty() && r.fspath.back() == '/') return r.fspath + path;
  return r.fspath + "/" + path;
}

void notify(const std::string& hash, Root& r) {
  if (!r.waiting) return;
  r.waiting = false;
  send("CHANGES " + Fswatch::quote(hash));
}

void noteChange(const std::string& hash, const std::string& path) {
  Root& r = roots[hash];
  if (path.empty())
    r.rescan = true;
  else if (!r.rescan)
    r.changes.insert(path);
  notify(hash, r);
}

void noteRescan(const std::string& hash) { noteChange(hash, ""); }

void removeLoc(int wd, const Loc& loc) {
  auto it = watches.find(wd);
  if (it == watches.end()) return;
  auto& locs = it->second;
  std::erase(locs, loc);
  if (locs.empty()) {
    watches.erase(it);
    pendingRemoval.insert(wd);  // removed by removePending, a batch at a time
  }
}

// Forgets the watches of dir and everything below it in the root.
void dropSubtree(const std::string& hash, const std::string& dir) {
  Root& r = roots[hash];
  auto drop = [&](std::map<std::string, int>::iterator it, std::map<std::string, int>::iterator last) {
    while (it != last) {
      removeLoc(it->second, Loc{hash, it->first});
      it = r.watched.erase(it);
    }
  };
  if (dir.empty()) return drop(r.watched.begin(), r.watched.end());
  auto self = r.watched.find(dir);
  if (self != r.watched.end()) drop(self, std::next(self));
  // The paths below dir sort between dir + "/" and dir + "0" ('/' + 1).
  drop(r.watched.lower_bound(dir + "/"), r.watched.lower_bound(dir + "0"));
}

// A watch that cannot be added: a directory that vanished (or is no
// directory, or a link) is reported by its parent, rescanning its path is
// enough; any other failure leaves a hole: rescan everything.
void watchFailed(const std::string& hash, const std::string& path, int e) {
  debugf("cannot watch " + fsOf(roots[hash], path) + ": " + std::strerror(e));
  if (e == ENOENT || e == ENOTDIR || e == ELOOP)
    noteChange(hash, path);
  else
    noteRescan(hash);
}

// Watches the directory open as fd at path; false when that failed (then
// reported).
bool addWatch(const std::string& hash, const std::string& path, int fd) {
  Root& r = roots[hash];
  int wd = -1;
  int e = ENOSYS;
  if (inotifyFd >= 0) {
    if (procFd) {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      wd = inotify_add_watch(inotifyFd, self.c_str(), kEvents | IN_ONLYDIR);
    } else {
      // Without /proc, by name: only the last link is not followed.
      bool follow = r.links.count(path) > 0;
      wd = inotify_add_watch(inotifyFd, fsOf(r, path).c_str(), kEvents | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW));
    }
    e = errno;
  }
  if (wd < 0) {
    watchFailed(hash, path, e);
    return false;
  }
  pendingRemoval.erase(wd);  // the same object again: still wanted
  auto old = r.watched.find(path);
  if (old != r.watched.end() && old->second != wd) removeLoc(old->second, Loc{hash, path});
  r.watched[path] = wd;
  auto& locs = watches[wd];
  Loc loc{hash, path};
  if (std::find(locs.begin(), locs.end(), loc) == locs.end()) locs.push_back(loc);
  return true;
}

// Opens name in dirfd as a directory, without following a link unless
// `follow`; -errno on failure (-ELOOP for a link not followed).
int openDirAt(int dirfd, const std::string& name, bool follow) {
  int fd;
  do fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  int e = errno;
  if (e == ENOTDIR && !follow) {
    // O_NOFOLLOW|O_DIRECTORY on a link says ENOTDIR on some systems.
    struct stat sb;
    if (::fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode)) e = ELOOP;
  }
  return -e;
}

// The directory at path below the root, opened one component at a time: a
// link on the way is followed only where LINK announced one.  -errno on
// failure.
int openPath(const std::string& hash, const std::string& path) {
  Root& r = roots[hash];
  int fd;
  do fd = ::open(r.fspath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    std::string name = path.substr(start, end - start);
    int sub = openDirAt(fd, name, r.links.count(path.substr(0, end)) > 0);
    ::close(fd);
    if (sub < 0) return sub;
    fd = sub;
    start = end + 1;
  }
  return fd;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Watches dir and every directory below it that is not watched yet.  The
// watch comes before the listing, so an entry made meanwhile is either
// listed or reported.  Each directory is opened relative to its parent
// without following links and watched through its descriptor; the walk
// holds one descriptor per level.
void addTree(const std::string& hash, const std::string& dir) {
  int top = openPath(hash, dir);
  if (top < 0) return watchFailed(hash, dir, -top);
  struct Frame {
    std::unique_ptr<DIR, DirCloser> d;
    std::string path;
  };
  std::vector<Frame> stack;
  auto enter = [&](int fd, const std::string& path) {
    if (!addWatch(hash, path, fd)) {
      ::close(fd);
      return;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;  // reported by the watch when it goes away
    }
    stack.push_back(Frame{std::unique_ptr<DIR, DirCloser>(d), path});
  };
  enter(top, dir);
  while (!stack.empty()) {
    Frame& f = stack.back();
    struct dirent* e = ::readdir(f.d.get());
    if (!e) {
      stack.pop_back();
      continue;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    int dfd = ::dirfd(f.d.get());
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat cst;
      isDir = ::fstatat(dfd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
    }
    if (!isDir) continue;
    std::string child = join(f.path, name);
    if (roots[hash].watched.count(child)) continue;
    int fd = openDirAt(dfd, name, false);
    if (fd < 0) {
      watchFailed(hash, child, -fd);
      continue;
    }
    enter(fd, child);  // may grow the stack: f is not used after this
  }
}

void handleEvent(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    debugf("event queue overflow");
    for (auto& [hash, r] : roots) noteRescan(hash);
    return;
  }
  auto it = watches.find(ev.wd);
  if (it == watches.end()) return;
  std::vector<Loc> locs = it->second;
  if (ev.mask & IN_IGNORED) {
    // The kernel dropped the watch (object deleted, file system unmounted).
    watches.erase(it);
    for (auto& l : locs) {
      Root& r = roots[l.hash];
      auto w = r.watched.find(l.path);
      if (w != r.watched.end() && w->second == ev.wd) r.watched.erase(w);
      noteChange(l.hash, l.path);
    }
    return;
  }
  std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
  for (auto& l : locs) {
    if (name.empty()) {
      noteChange(l.hash, l.path);
      continue;
    }
    std::string child = join(l.path, name);
    noteChange(l.hash, child);
    if (!(ev.mask & IN_ISDIR)) continue;
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) dropSubtree(l.hash, child);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (ev.mask & IN_MOVED_TO) dropSubtree(l.hash, child);
      addTree(l.hash, child);
    }
  }
}

// Reads every event queued when it is called (later ones wait for the next
// call, so that commands are not starved by a busy tree).
void readEvents() {
  alignas(inotify_event) static char buf[65536];
  // A read must hold at least one event with the longest name.
  std::size_t size = smallReads ? sizeof(inotify_event) + NAME_MAX + 1 : sizeof buf;
  int queued = 0;
  bool counted = ::ioctl(inotifyFd, FIONREAD, &queued) == 0;
  std::size_t left = counted ? static_cast<std::size_t>(queued) : SIZE_MAX;
  while (left > 0) {
    ssize_t n = ::read(inotifyFd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      debugf(std::string("inotify read: ") + std::strerror(errno));
      for (auto& [hash, r] : roots) noteRescan(hash);
      return;
    }
    left -= std::min(left, static_cast<std::size_t>(n));
    if (testOverflow) {
      testOverflow = false;
      inotify_event ov{};
      ov.wd = -1;
      ov.mask = IN_Q_OVERFLOW;
      handleEvent(ov);
    }
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      handleEvent(*ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// Removes the watches that are no longer ours, a batch at a time with the
// queue drained in between: every removal queues an IN_IGNORED, and
// removing more than the queue holds would overflow it by our own doing.
void removePending() {
  while (!pendingRemoval.empty()) {
    for (std::size_t i = 0; i < kRemovalBatch && !pendingRemoval.empty(); ++i) {
      int wd = *pendingRemoval.begin();
      pendingRemoval.erase(pendingRemoval.begin());
      inotify_rm_watch(inotifyFd, wd);  // fails harmlessly for a watch the kernel dropped
    }
    readEvents();
  }
}

// Whether path is "" or names components, none empty, "." or "..".
bool treePath(const std::string& path) {
  if (path.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string c = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The arguments of a command, unquoted; false when their number is wrong or
// one is malformed.
bool args(const std::string& rest, std::size_t count, std::vector<std::string>& res) {
  res.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t sp = rest.find(' ', pos);
    res.push_back(rest.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (res.size() != count) return false;
  try {
    for (auto& a : res) a = Fswatch::unquote(a);
  } catch (const InvalidArgument&) {
    return false;
  }
  // A NUL would cut the name short at every system call.
  for (auto& a : res)
    if (a.find('\0') != std::string::npos) return false;
  return true;
}

void error(const std::string& text) { send("ERROR " + Fswatch::quote(text)); }

void command(const std::string& line) {
  debugf(">> " + line);
  std::size_t sp = line.find(' ');
  std::string word = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  std::vector<std::string> a;
  if (word == "VERSION") {
    send("VERSION 1");
  } else if (word == "DEBUG") {
    debugOn = true;
  } else if (word == "START") {
    if (!args(rest, 3, a) || a[1].empty() || a[1][0] != '/' || !treePath(a[2]))
      return error("malformed START command");
    Root& r = roots[a[0]];
    if (!r.fspath.empty() && r.fspath != a[1]) {
      dropSubtree(a[0], "");
      r.links.clear();
      r.changes.clear();
      r.rescan = true;  // a new place: nothing known about it
    }
    r.fspath = a[1];
    scanning = true;
    scanHash = a[0];
    scanPath = a[2];
    send("OK");
  } else if (word == "DIR" || word == "LINK") {
    if (!args(rest, 1, a) || !treePath(a[0])) return error("malformed " + word + " command");
    if (!scanning) return error(word + " outside a scan");
    std::string path = join(scanPath, a[0]);
    // The root itself is opened as given: no link of the tree.
    if (word == "LINK" && !path.empty()) roots[scanHash].links.insert(path);
    addTree(scanHash, path);
    send("OK");
  } else if (word == "DONE") {
    scanning = false;
  } else if (word == "RESET") {
    if (!args(rest, 1, a)) return debugf("malformed RESET command");
    auto it = roots.find(a[0]);
    if (it != roots.end()) {
      it->second.changes.clear();
      it->second.rescan = false;
    }
  } else if (word == "WAIT") {
    if (!args(rest, 1, a)) return debugf("malformed WAIT command");
    Root& r = roots[a[0]];
    r.waiting = true;
    if (r.fspath.empty() || r.rescan || !r.changes.empty()) notify(a[0], r);
  } else if (word == "CHANGES") {
    if (!args(rest, 1, a)) {
      send("RECURSIVE ");
      send("DONE");
      return;
    }
    auto it = roots.find(a[0]);
    if (it == roots.end() || it->second.fspath.empty() || it->second.rescan) {
      // Never scanned with us, or events were lost: everything.
      send("RECURSIVE ");
    } else {
      auto& ch = it->second.changes;
      for (auto& p : ch) {
        bool covered = false;
        for (std::size_t s = p.rfind('/'); s != std::string::npos && !covered; s = p.rfind('/', s - 1)) {
          covered = ch.count(p.substr(0, s)) > 0;
          if (s == 0) break;
        }
        if (!covered) send("RECURSIVE " + Fswatch::quote(p));
      }
    }
    if (it != roots.end()) {
      it->second.changes.clear();
      it->second.rescan = false;
    }
    send("DONE");
  } else {
    error("unknown command " + word);
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* ov = std::getenv("ZINTRA_FSMONITOR_TEST_OVERFLOW");
  testOverflow = ov && std::string(ov) == "1";
  const char* sr = std::getenv("ZINTRA_FSMONITOR_TEST_SMALL_READS");
  smallReads = sr && std::string(sr) == "1";
  procFd = ::access("/proc/self/fd", X_OK) == 0;
  // A walk holds a descriptor per level of the tree.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) std::perror("zintra-fsmonitor: inotify_init1");  // then every root is rescanned
  std::string in;
  std::size_t searched = 0;  // in holds no newline before this
  bool skipping = false;     // inside a line too long to keep
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    int rc = ::poll(fds, inotifyFd < 0 ? 1 : 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::perror("zintra-fsmonitor: poll");
      return 1;
    }
    if (inotifyFd >= 0 && (fds[1].revents & POLLIN)) readEvents();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        flush();
        return 0;
      }
      in.append(buf, static_cast<std::size_t>(n));
      // Events queued between the poll and this read may predate the
      // commands just read: take them first, so a command sees every change
      // made before it was sent.
      if (inotifyFd >= 0) readEvents();
      std::size_t start = 0;
      for (;;) {
        std::size_t nl = in.find('\n', std::max(start, searched));
        if (nl == std::string::npos) break;
        if (skipping)
          skipping = false;  // the end of the refused line
        else
          command(in.substr(start, nl - start));
        start = nl + 1;
      }
      in.erase(0, start);
      searched = in.size();
      if (in.size() > kMaxLine) {
        // No command is this long: refuse the line once, drop the rest of it.
        if (!skipping) error("line too long");
        skipping = true;
        in.clear();
        searched = 0;
      }
    }
    if (inotifyFd >= 0) removePending();
    flush();
  }
}
