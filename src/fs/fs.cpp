#include "fs/fs.hpp"

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "system/system_impl.hpp"
#include "zbase/util.hpp"

namespace Fs {

namespace R = System_impl::ReplicaFs;

namespace {

struct State {
  std::vector<std::string> roots;
  std::function<void(const std::string&)> writeHook;
};

State& st() {
  static auto* s = new State;  // lives as long as the process
  return *s;
}

// A directory descriptor that closes itself.
struct Held {
  System::file_descr fd = R::noDir;
  Held() = default;
  explicit Held(System::file_descr f) : fd(f) {}
  Held(Held&& o) noexcept : fd(std::exchange(o.fd, R::noDir)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (fd >= 0) System::closeQuietly(fd);
  }
};

// The noted root that s lies strictly below (the longest), and the
// components of s below it.  None for a path with an empty, "." or ".."
// component there: no canonical path has one.
struct UnderRoot {
  std::string root;
  std::vector<std::string> names;
};
std::optional<UnderRoot> underRoot(const std::string& s) {
  const std::string* best = nullptr;
  std::size_t bestPrefix = 0;
  for (const std::string& r : st().roots) {
    const std::size_t prefix = r.back() == '/' ? r.size() : r.size() + 1;
    if (s.size() <= prefix || s.compare(0, r.size(), r) != 0 || s[prefix - 1] != '/') continue;
    if (!best || prefix > bestPrefix) {
      best = &r;
      bestPrefix = prefix;
    }
  }
  if (!best) return std::nullopt;
  UnderRoot u{*best, {}};
  for (std::size_t start = bestPrefix;;) {
    const std::size_t end = s.find('/', start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    u.names.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return u;
}

// Walks the first count names from the directory fd (which it takes over),
// rel being fd's path in the replica.  The descriptor of the last one, or
// -errno as openParentDir says; *stopped tells at which name it stopped.
System::file_descr walk(System::file_descr fd, Path rel, const std::vector<std::string>& names, std::size_t count,
                        std::size_t* stopped) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& n = names[i];
    rel = Path::child(rel, Name::fromTrusted(n));
    System::file_descr sub = -1;
    int e = 0;
    try {
      sub = R::openDirAt(fd, n, false, n);
    } catch (const OsError& x) {
      e = x.code;
    }
    // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then
    // refuses with ENOTDIR: look at what is there.
    if (sub < 0 && (e == ENOTDIR || e == ELOOP)) {
      bool isLink = false;
      try {
        isLink = R::lstatAt(fd, n, n).st_kind == System::file_kind::symlink;
      } catch (const OsError&) {
      }
      if (!isLink) {
        e = ENOENT;
      } else if (Path::followLink(rel)) {
        try {
          sub = R::openDirAt(fd, n, true, n);
        } catch (const OsError& x) {
          e = x.code;
        }
      } else {
        e = ELOOP;
      }
    }
    System::closeQuietly(fd);
    if (sub < 0) {
      if (stopped) *stopped = i;
      return -(e == ENOTDIR ? ENOENT : e);
    }
    fd = sub;
  }
  return fd;
}

// The directories that writes walked to last, held open for the writes
// that follow in them (a tree's files go into one directory after
// another).  A descriptor keeps its directory wherever it goes: one moved
// away from its place, perhaps outside the replica, with a link put in
// its stead, would still take writes through the descriptor.  So a held
// directory serves a write only while the system places it where the walk
// found it (which then holds every component, none of them a link, as a
// new walk would see it); otherwise the write walks again.  A walk that
// went through a link that "follow" names is not held: the link may have
// been pointed elsewhere since.
struct HeldDir {
  std::string dir;  // the directory's path, as the writes name it
  std::string at;   // where the system placed it once walked to
  std::shared_ptr<Held> fd;
};
struct HeldDirs {
  std::mutex m;
  std::deque<HeldDir> recent;  // most recent first
};
constexpr std::size_t heldDirsKept = 16;
HeldDirs& heldDirs() {
  static auto* h = new HeldDirs;  // lives as long as the process
  return *h;
}

// The held directory for dir, with where it must be.  Checked that it is
// still there unless check is false: the caller then looks itself once it
// has done its work there.
std::shared_ptr<Held> takeHeld(const std::string& dir, bool check, std::string* where) {
  HeldDirs& h = heldDirs();
  std::shared_ptr<Held> fd;
  std::string at;
  {
    std::lock_guard<std::mutex> g(h.m);
    for (auto it = h.recent.begin(); it != h.recent.end(); ++it) {
      if (it->dir != dir) continue;
      fd = it->fd;
      at = it->at;
      if (it != h.recent.begin()) {
        HeldDir e = std::move(*it);
        h.recent.erase(it);
        h.recent.push_front(std::move(e));
      }
      break;
    }
  }
  if (!fd) return nullptr;
  if (!check || System_impl::heldDirPath(fd->fd) == at) {
    *where = std::move(at);
    return fd;
  }
  std::lock_guard<std::mutex> g(h.m);
  for (auto it = h.recent.begin(); it != h.recent.end(); ++it)
    if (it->fd == fd) {
      h.recent.erase(it);
      break;
    }
  return nullptr;
}

// Held only when the walk found the directory where the root's own place
// and the names below it put it: not through a followed link, not moved
// while it was walked to.
bool keepHeld(const std::string& dir, const std::shared_ptr<Held>& fd, const std::string& expected) {
  std::optional<std::string> at = System_impl::heldDirPath(fd->fd);
  if (at != expected) return false;
  HeldDirs& h = heldDirs();
  std::lock_guard<std::mutex> g(h.m);
  for (auto it = h.recent.begin(); it != h.recent.end(); ++it)
    if (it->dir == dir) {
      h.recent.erase(it);
      break;
    }
  h.recent.push_front(HeldDir{dir, std::move(*at), fd});
  if (h.recent.size() > heldDirsKept) h.recent.pop_back();
  return true;
}

// Where a write of the item f goes: its directory, reached from the noted
// root above it, and its name there; for a path under no noted root, the
// whole path with no directory.
struct Place {
  std::shared_ptr<Held> held;
  std::string name;
  bool follow = true;  // whether a link at the item itself may be followed
  std::optional<std::string> at;  // where the directory was found, when known
  System::file_descr dir() const { return held ? held->fd : R::noDir; }
};

Place place(const Fspath& f, const char* call, bool checkHeld = true) {
  const std::string& s = f.toSysPath();
  std::optional<UnderRoot> u = underRoot(s);
  if (!u) return Place{nullptr, s, true, std::nullopt};
  if (st().writeHook) st().writeHook(s);
  std::string rel;
  for (const std::string& n : u->names) rel = rel.empty() ? n : rel + "/" + n;
  const bool follow = Path::followLink(Path::fromTrusted(rel));
  const std::string dirPath = s.substr(0, s.size() - u->names.back().size() - 1);
  std::string heldAt;
  if (std::shared_ptr<Held> held = takeHeld(dirPath, checkHeld, &heldAt))
    return Place{std::move(held), u->names.back(), follow, std::move(heldAt)};
  std::size_t stopped = 0;
  const System::file_descr rootFd = R::openDirForLookup(u->root);
  std::optional<std::string> expected = System_impl::heldDirPath(rootFd);
  System::file_descr d = walk(rootFd, Path::empty(), u->names, u->names.size() - 1, &stopped);
  if (d == -ELOOP) {
    std::string dir = u->root;
    for (std::size_t i = 0; i <= stopped; ++i) dir = System::fspathConcat(dir, u->names[i]);
    throw Util::Transient(Util::sprintf("Refusing to write %s: %s is now a symbolic link", s, dir));
  }
  if (d < 0) throw OsError(-d, call, s);
  auto held = std::make_shared<Held>(d);
  if (expected) {
    for (std::size_t i = 0; i + 1 < u->names.size(); ++i) {
      if (expected->back() != '/') *expected += '/';
      *expected += u->names[i];
    }
    if (!keepHeld(dirPath, held, *expected)) expected.reset();
  }
  return Place{std::move(held), u->names.back(), follow, std::move(expected)};
}

bool writes(const std::vector<System::DescrFlag>& flags) {
  using F = System::DescrFlag;
  for (F x : flags)
    if (x == F::wronly || x == F::rdwr || x == F::creat || x == F::trunc || x == F::append) return true;
  return false;
}

bool has(const std::vector<System::DescrFlag>& flags, System::DescrFlag f) {
  for (System::DescrFlag x : flags)
    if (x == f) return true;
  return false;
}

}  // namespace

void symlink(const std::string& target, const Fspath& link) {
  Place p = place(link, "symlink");
  R::symlinkAt(target, p.dir(), p.name, link.toSysPath());
}
std::string readlink(const Fspath& f) { return R::readlink(f.toSysPath()); }
void chown(const Fspath& f, int uid, int gid) {
  Place p = place(f, "chown");
  R::chownAt(p.dir(), p.name, uid, gid, f.toSysPath());
}
void chmod(const Fspath& f, int perm) {
  Place p = place(f, "chmod");
  R::chmodAt(p.dir(), p.name, perm, f.toSysPath());
}
void utimes(const Fspath& f, double atime, double mtime) {
  Place p = place(f, "utimes");
  R::utimesAt(p.dir(), p.name, atime, mtime, p.follow, f.toSysPath());
}
void unlink(const Fspath& f) {
  Place p = place(f, "unlink");
  R::unlinkAt(p.dir(), p.name, f.toSysPath());
}
void rmdir(const Fspath& f) {
  Place p = place(f, "rmdir");
  R::rmdirAt(p.dir(), p.name, f.toSysPath());
}
void mkdir(const Fspath& f, int perm) {
  Place p = place(f, "mkdir");
  R::mkdirAt(p.dir(), p.name, perm, f.toSysPath());
}
void rename(const Fspath& oldPath, const Fspath& newPath) {
  Place from = place(oldPath, "rename");
  Place to = place(newPath, "rename");
  R::renameAt(from.dir(), from.name, to.dir(), to.name, oldPath.toSysPath());
}
System::stats stat(const Fspath& f) { return R::stat(f.toSysPath()); }
System::stats lstat(const Fspath& f) { return R::lstat(f.toSysPath()); }
System::file_descr openDirForLookup(const Fspath& f) { return R::openDirForLookup(f.toSysPath()); }
System::stats lstatAt(System::file_descr dir, const std::string& name, const Fspath& full) {
  return R::lstatAt(dir, name, full.toSysPath());
}
System::dirListing opendir(const Fspath& f) { return R::opendir(f.toSysPath()); }

System::file_descr openfile(const Fspath& f, const std::vector<System::DescrFlag>& flags, int perm) {
  if (!writes(flags)) return R::openfile(f.toSysPath(), flags, perm);
  Place p = place(f, "open");
  std::vector<System::DescrFlag> fl = flags;
  // A new file made exclusively never follows anyway.
  if (!p.follow && !(has(flags, System::DescrFlag::creat) && has(flags, System::DescrFlag::excl)))
    fl.push_back(System::DescrFlag::nofollow);
  return R::openfileAt(p.dir(), p.name, fl, perm, f.toSysPath());
}

System::in_chan open_in_gen(const std::vector<System::ChannelFlag>& flags, int perm, const Fspath& f) {
  return R::open_in_gen(flags, perm, f.toSysPath());
}

System::out_chan open_out_gen(const std::vector<System::ChannelFlag>& flags, int perm, const Fspath& f) {
  Place p = [&] {
    try {
      return place(f, "open");
    } catch (const OsError&) {
      System::sys_error(std::current_exception());
    }
  }();
  return R::open_out_at(p.dir(), p.name, flags, perm, f.toSysPath(), !p.follow);
}

System::in_chan open_in_bin(const Fspath& f) {
  return open_in_gen({System::ChannelFlag::rdonly, System::ChannelFlag::binary}, 0, f);
}

bool file_exists(const Fspath& f) {
  try {
    stat(f);
    return true;
  } catch (const OsError& e) {
    if (e.code == ENOENT || e.code == ENOTDIR) return false;
    throw;
  }
}

std::string fingerprint(const Fspath& f) { return R::fingerprint(f.toSysPath()); }
bool canSetTime(const Fspath& f) { return R::canSetTime(f.toSysPath()); }
bool hasInodeNumbers() { return R::hasInodeNumbers(); }
void setUnicodeEncoding(bool flag) { System_impl::setUnicodeEncoding(flag); }

void noteReplicaRoot(const Fspath& root) {
  auto& t = st().roots;
  const std::string& s = root.toSysPath();
  if (s.empty()) return;
  for (const std::string& r : t)
    if (r == s) return;
  t.push_back(s);
}

System::file_descr openParentDir(const Fspath& base, const Path& path) {
  std::string start = base.toSysPath();
  std::vector<std::string> names;
  if (std::optional<UnderRoot> u = underRoot(start)) {
    start = u->root;
    names = std::move(u->names);
  }
  for (const Name& n : Path::toNames(path)) names.push_back(n.toString());
  System::file_descr fd;
  try {
    fd = R::openDirForLookup(start);
  } catch (const OsError& e) {
    return -e.code;
  }
  return walk(fd, Path::empty(), names, names.empty() ? 0 : names.size() - 1, nullptr);
}

NewFilePlace placeNewFile(const Fspath& f) {
  const std::string& s = f.toSysPath();
  std::optional<UnderRoot> u = underRoot(s);
  if (!u) return NewFilePlace{nullptr, R::noDir, s, std::nullopt, s, {}, {}, {}};
  if (st().writeHook) st().writeHook(s);
  const std::string dirPath = s.substr(0, s.size() - u->names.back().size() - 1);
  NewFilePlace p{nullptr, R::noDir, u->names.back(), std::nullopt, s, std::move(u->root), std::move(u->names), dirPath};
  std::string at;
  if (std::shared_ptr<Held> held = takeHeld(dirPath, false, &at)) {
    p.dir = held->fd;
    p.held = std::move(held);
    p.at = std::move(at);
  }
  return p;
}

namespace {
// The walk of a worker: it follows no link at all, and gives -1 where
// anything stops it (the ordinary walk then meets it and reports).
System::file_descr walkNoLinks(System::file_descr fd, const std::vector<std::string>& names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    System::file_descr sub = -1;
    try {
      sub = R::openDirAt(fd, names[i], false, names[i]);
    } catch (const OsError&) {
    }
    System::closeQuietly(fd);
    if (sub < 0) return -1;
    fd = sub;
  }
  return fd;
}

// The directory of a place whose directory was not held, walked to.
bool walkToPlace(NewFilePlace& p) {
  const System::file_descr rootFd = R::openDirForLookup(p.root);
  std::optional<std::string> expected = System_impl::heldDirPath(rootFd);
  const System::file_descr d = walkNoLinks(rootFd, p.names, p.names.size() - 1);
  if (d < 0) return false;
  auto held = std::make_shared<Held>(d);
  if (!expected) return false;
  for (std::size_t i = 0; i + 1 < p.names.size(); ++i) {
    if (expected->back() != '/') *expected += '/';
    *expected += p.names[i];
  }
  if (!keepHeld(p.dirPath, held, *expected)) return false;
  p.dir = d;
  p.at = std::move(expected);
  p.held = std::move(held);
  return true;
}
}  // namespace

System::file_descr createNewFile(NewFilePlace& p) {
  if (!p.root.empty() && !p.held && !walkToPlace(p)) return -1;
  using F = System::DescrFlag;
  const System::file_descr fd = R::openfileAt(p.dir, p.name, {F::wronly, F::creat, F::excl}, 0600, p.full);
  if (p.root.empty() || System_impl::heldDirPath(p.dir) == p.at) return fd;
  System::closeQuietly(fd);
  try {
    R::unlinkAt(p.dir, p.name, p.full);
  } catch (const OsError&) {
  }
  return -1;
}

void chmodNewFile(const NewFilePlace& p, int perm) { R::chmodAt(p.dir, p.name, perm, p.full); }
System::stats lstatNewFile(const NewFilePlace& p) { return R::lstatAt(p.dir, p.name, p.full); }

void setWriteHookForTests(std::function<void(const std::string&)> hook) { st().writeHook = std::move(hook); }

}  // namespace Fs
