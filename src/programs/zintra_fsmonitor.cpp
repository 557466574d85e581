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
// Events are read before the commands of the same wake-up, and the kernel
// queues an event before the call that caused it returns: so a command sees
// every change made before it was sent (directories created meanwhile are
// watched by then too).
//
// Test hook: with ZINTRA_FSMONITOR_TEST_OVERFLOW=1 in the environment the
// first batch of events read is treated as a queue overflow.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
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
  std::set<std::string> changes;
  bool rescan = false;  // report the whole root
  bool waiting = false;
};

bool debugOn = false;
bool testOverflow = false;
int inotifyFd = -1;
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
    inotify_rm_watch(inotifyFd, wd);  // fails harmlessly for a watch the kernel dropped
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

// Watches one object at path; false when that failed (then reported).
bool addWatch(const std::string& hash, const std::string& path, bool follow) {
  Root& r = roots[hash];
  std::uint32_t mask = kEvents | (follow ? 0 : IN_DONT_FOLLOW | IN_ONLYDIR);
  int wd = inotifyFd < 0 ? -1 : inotify_add_watch(inotifyFd, fsOf(r, path).c_str(), mask);
  if (wd < 0) {
    int e = inotifyFd < 0 ? ENOSYS : errno;
    debugf("cannot watch " + fsOf(r, path) + ": " + std::strerror(e));
    // A directory that vanished is reported by its parent; rescanning its
    // path is enough.  Any other failure leaves a hole: rescan everything.
    if (e == ENOENT || e == ENOTDIR)
      noteChange(hash, path);
    else
      noteRescan(hash);
    return false;
  }
  auto old = r.watched.find(path);
  if (old != r.watched.end() && old->second != wd) removeLoc(old->second, Loc{hash, path});
  r.watched[path] = wd;
  auto& locs = watches[wd];
  Loc loc{hash, path};
  if (std::find(locs.begin(), locs.end(), loc) == locs.end()) locs.push_back(loc);
  return true;
}

// Watches dir and every directory below it that is not watched yet.  The
// watch comes before the listing, so an entry made meanwhile is either
// listed or reported.
void addTree(const std::string& hash, const std::string& dir, bool followTop) {
  std::vector<std::string> todo{dir};
  bool top = true;
  while (!todo.empty()) {
    std::string p = todo.back();
    todo.pop_back();
    Root& r = roots[hash];
    if (!top && r.watched.count(p)) continue;
    bool follow = top && followTop;
    top = false;
    if (!addWatch(hash, p, follow)) continue;
    std::string full = fsOf(roots[hash], p);
    // Listed without following a link put there since the watch was added
    // (only a followed link's own target is entered through the link).
    int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;  // reported by the watch when it goes away
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat cst;
        isDir = ::lstat((full + "/" + name).c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
      }
      if (isDir) todo.push_back(join(p, name));
    }
    ::closedir(d);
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
      addTree(l.hash, child, false);
    }
  }
}

// Drains the queue (bounded, so that commands are not starved).
void readEvents() {
  alignas(inotify_event) static char buf[65536];
  for (int round = 0; round < 64; round++) {
    ssize_t n = ::read(inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      debugf(std::string("inotify read: ") + std::strerror(errno));
      for (auto& [hash, r] : roots) noteRescan(hash);
      return;
    }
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
    if (!args(rest, 3, a) || a[1].empty() || a[1][0] != '/') return error("malformed START command");
    Root& r = roots[a[0]];
    if (!r.fspath.empty() && r.fspath != a[1]) {
      dropSubtree(a[0], "");
      r.changes.clear();
      r.rescan = true;  // a new place: nothing known about it
    }
    r.fspath = a[1];
    scanning = true;
    scanHash = a[0];
    scanPath = a[2];
    send("OK");
  } else if (word == "DIR" || word == "LINK") {
    if (!args(rest, 1, a)) return error("malformed " + word + " command");
    if (!scanning) return error(word + " outside a scan");
    addTree(scanHash, join(scanPath, a[0]), word == "LINK");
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
  inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) std::perror("zintra-fsmonitor: inotify_init1");  // then every root is rescanned
  std::string in;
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
      char buf[4096];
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
      for (std::size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1)
        command(in.substr(start, nl - start));
      in.erase(0, start);
    }
    flush();
  }
}
