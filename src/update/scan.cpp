// The scan of a subtree: what changed at a path and below it since the
// archive was written, with the archive entry that records the bookkeeping
// that changed while the contents did not.
//
// An unchanged tree costs one lstat per file: directories whose mark says
// unchanged are not listed, files whose time, length and inode agree are not
// read, and a directory's children map is rebuilt only along the entries
// that changed.
#include <algorithm>
#include <unordered_set>

#include "fs/fs.hpp"
#include "fs/fswatch.hpp"
#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "remote/xferhint.hpp"
#include "support/zutil.hpp"
#include "system/work_pool.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

// ---------------------------------------------------------------- status line

constexpr int statusBudgetThreshold = 10240;
constexpr std::int64_t statusSizeThreshold = 10240;
constexpr int statusCharge = 1024;

// The budget is each scanning thread's own; the clock is shared.
struct StatusState {
  int budget = 0;
  double lastTime = 0.0;
};
StatusState& status() {
  thread_local StatusState s;
  return s;
}
std::function<double()>& statusClock() {
  static std::function<double()> now;
  return now;
}

ScanHooks& hooks() {
  static ScanHooks h;
  return h;
}

template <class F>
void debugLine(const char* category, F&& makeText) {
  if (!Trace::debugging()) return;
  Util::debug(category, [&] { Util::msgText(makeText()); });
}

std::string localPath(const Fspath& root, const Path& path) {
  return Util::escaped(Fspath::concat(root, path).toString());
}

bool isIgnored(const Path& p) { return Globals::shouldIgnore(p); }

bool isBad(ChildStatus s) { return s == ChildStatus::Dup || s == ChildStatus::BadEnc || s == ChildStatus::BadName; }

// The directory whose entries are being examined, held open so that each
// entry is looked up by its name rather than by its whole path; -1 when it
// could not be opened (the entries are then looked up by path).  Only so
// many are held at once, so that a deep tree cannot use up the descriptors
// that fingerprinting needs.
class LookupDir {
 public:
  LookupDir(const Fspath& root, const Path& path) {
    if (held() >= maxHeld) return;
    try {
      fd_ = Fs::openDirForLookup(Fspath::concat(root, path));
      ++held();
    } catch (const OsError&) {
    }
  }
  ~LookupDir() {
    if (fd_ < 0) return;
    --held();
    try {
      System::close(fd_);
    } catch (const OsError&) {
    }
  }
  LookupDir(const LookupDir&) = delete;
  LookupDir& operator=(const LookupDir&) = delete;
  int fd() const { return fd_; }

 private:
  static constexpr int maxHeld = 32;
  // Per thread: each replica's scan has its own share.
  static int& held() {
    thread_local int n = 0;
    return n;
  }
  int fd_ = -1;
};

ScanResult buildUpdateIn(const archive& a, const Fspath& root, const Path& path, const ScanSettings& settings,
                         int dir, const Name* name, const Fileinfo::t* seen = nullptr);
Listing listed(const Fspath& root, const Path& path);

// How many hashes may wait ahead of the scan at once, across directories,
// and how many new directories may be looked into ahead of it.
constexpr std::size_t hashesAheadLimit = 1024;
constexpr std::size_t dirsAheadLimit = 1024;

// The new directories whose files were hashed ahead, until the scan
// reaches them; each scanning thread has its own.
std::unordered_set<std::string>& dirsAhead() {
  thread_local std::unordered_set<std::string> s;
  return s;
}

// The files of a new directory and of the new directories below it, hashed
// in the order the scan will take them while it is still in the directory
// above: a first sync's directories often hold a few files each, and
// hashes started only when the scan enters each one would leave the pool
// idle at every directory's end.  Each file's own turn examines it again
// and takes the hash only if the file is still as it was here.  Anything
// that stops this is met again, and reported, in the file's turn.
void hashNewDirectoryAhead(const Fspath& root, const Path& path, const ScanSettings& settings) {
  if (Fpcache::hashesAhead() >= hashesAheadLimit || dirsAhead().size() >= dirsAheadLimit) return;
  if (!dirsAhead().insert(path.toString()).second) return;
  Listing names;
  try {
    names = listed(root, path);
  } catch (const Util::Transient&) {
    return;
  } catch (const OsError&) {
    return;
  }
  std::vector<Path> below;
  {
    LookupDir dir(root, path);
    for (const auto& [name, status] : names) {
      if (Fpcache::hashesAhead() >= hashesAheadLimit) return;
      const Path p = Path::child(path, name);
      if (isBad(status) || isIgnored(p)) continue;
      try {
        Fileinfo::t info =
            dir.fd() >= 0 ? Fileinfo::getAt(dir.fd(), name, true, root, p) : Fileinfo::get(true, root, p);
        if (info.kind == Fileinfo::typ::FILE)
          Fpcache::hashAhead(true, settings.fastCheck, root, p, info);
        else if (info.kind == Fileinfo::typ::DIRECTORY)
          below.push_back(p);
      } catch (const Util::Transient&) {
      }
    }
  }
  for (const Path& p : below) hashNewDirectoryAhead(root, p, settings);
}

// A child examined ahead of its turn, so that the hashes of a directory's
// files run on the work pool while the scan goes on in name order; null
// when it could not be examined (its turn examines it again and meets the
// error where the scan reports it).
std::optional<Fileinfo::t> lookAhead(const archive& child, const Fspath& root, const Path& p,
                                     const ScanSettings& settings, int dir, const Name& name) {
  try {
    if (hooks().examine) hooks().examine(p);
    Fileinfo::t info = dir >= 0 ? Fileinfo::getAt(dir, name, true, root, p) : Fileinfo::get(true, root, p);
    if (info.kind == Fileinfo::typ::FILE) {
      if (auto* f = std::get_if<ArchiveFile>(&child)) {
        if (!Fpcache::dataClearlyUnchanged(settings.fastCheck, p, info, f->props(), f->stamp()))
          Fpcache::hashAhead(false, settings.fastCheck, root, p, info);
      } else {
        Fpcache::hashAhead(true, settings.fastCheck, root, p, info);
      }
    } else if (info.kind == Fileinfo::typ::DIRECTORY && std::holds_alternative<NoArchive>(child)) {
      hashNewDirectoryAhead(root, p, settings);
    }
    return info;
  } catch (const Util::Transient&) {
    return std::nullopt;
  }
}

// How many children are examined ahead of their turn: enough to keep the
// pool's hashes going, few enough that a directory of a million entries
// does not hold a million examinations at once.
constexpr std::size_t lookAheadWindow = 256;

// The replaced and respelled entries of one directory, applied at the end
// so that an unchanged directory keeps its map as it is.
struct ChildChanges {
  std::vector<std::pair<Name, archive>> entries;
  ChildrenMap apply(const ChildrenMap& m) const {
    ChildrenMap r = m;
    for (const auto& [k, v] : entries) r = r.add(k, v);
    return r;
  }
};

// One file the archive does not hold as a file.
ScanResult newFile(const archive& a, const Fspath& root, const Path& path, const Fileinfo::t& info,
                   const ScanSettings& settings) {
  debugLine("update", [] { return std::string("  buildUpdate -> New file\n"); });
  showStatusAddLength(settings, info);
  if (hooks().fingerprint) hooks().fingerprint(path);
  Fpcache::FpcacheEntry e = Fpcache::fingerprint(true, settings.fastCheck, root, path, info, std::nullopt);
  Xferhint::insertEntry(root, path, e.fingerprint);
  return {std::nullopt, Common::Updated{Common::FileContent{e.props, Common::DataChanged{e.fingerprint, e.stamp, e.ress}},
                                        oldInfoOf(a)}};
}

ScanResult symlink(const archive& a, const Fspath& root, const Path& path) {
  std::string target = Os::readLink(root, path);
  if (auto* l = std::get_if<ArchiveSymlink>(&a)) {
    bool same = l->target == target;
    debugLine("update", [&] {
      return same ? Util::sprintf("  buildUpdate -> Symlink %s (unchanged)\n", target)
                  : Util::sprintf("  buildUpdate -> Symlink %s (previously: %s)\n", target, l->target);
    });
    if (same) return {std::nullopt, Common::NoChange{}};
    return {std::nullopt, Common::Updated{Common::SymlinkContent{target}, oldInfoOf(a)}};
  }
  debugLine("update", [&] { return Util::sprintf("  buildUpdate -> New symlink %s\n", target); });
  return {std::nullopt, Common::Updated{Common::SymlinkContent{target}, oldInfoOf(a)}};
}

ScanResult archivedDirectory(const archive& a, const ArchiveDir& dir, const Fspath& root, const Path& path,
                             const Fileinfo::t& info, const ScanSettings& settings) {
  debugLine("update+", [] { return std::string("  buildUpdate -> Directory\n"); });
  Props::t archProps = dir.props();
  bool propsChanged = !Props::similar(info.props, archProps);
  // A directory's time is never synchronized, but `force newer` compares
  // it: report the current one, not the one of the last synchronization.
  const Props::t newProps = propsChanged ? info.props : Props::setTime(archProps, Props::time(info.props));
  bool clear = dirContentsClearlyUnchanged(info, archProps, settings);
  ChildrenScan cs = buildUpdateChildren(root, path, dir.children(), clear, settings);
  Props::t keptProps = archProps;
  bool stampChanged = true;
  if (!cs.ignoredArchived)
    std::tie(keptProps, stampChanged) =
        directoryCheckContentUnchanged(root, path, info, archProps, cs.updates, settings);
  Common::updateInfo update = Common::NoChange{};
  if (!cs.updates.empty() || propsChanged)
    update = Common::Updated{
        Common::DirContent{newProps, std::move(cs.updates),
                           propsChanged ? Common::dirPropsChange::DirPropsChanged : Common::dirPropsChange::DirPropsSame,
                           cs.emptied},
        oldInfoOf(a)};
  std::optional<archive> replacement;
  if (cs.children)
    replacement = ArchiveDir(keptProps, *cs.children);
  else if (stampChanged)
    replacement = ArchiveDir(keptProps, dir.children());
  return {std::move(replacement), std::move(update)};
}

// dir and name: the path's parent held open and the path's last name, or
// -1 and null; seen: the path as examined ahead, or null.
ScanResult scanPath(const archive& a, const Fspath& root, const Path& path, const ScanSettings& settings, int dir,
                    const Name* name, const Fileinfo::t* seen) {
  debugLine("update", [&] { return Util::sprintf("buildUpdateRec: %s\n", localPath(root, path)); });
  if (!seen && hooks().examine) hooks().examine(path);
  Fileinfo::t info = seen                 ? *seen
                     : dir >= 0 ? Fileinfo::getAt(dir, *name, true, root, path)
                                : Fileinfo::get(true, root, path);
  switch (info.kind) {
    case Fileinfo::typ::ABSENT:
      if (std::holds_alternative<NoArchive>(a)) {
        debugLine("update", [] { return std::string("  buildUpdate -> Absent and no archive\n"); });
        return {std::nullopt, Common::NoChange{}};
      }
      debugLine("update", [] { return std::string("  buildUpdate -> Deleted\n"); });
      return {std::nullopt, Common::Updated{Common::NoContent{}, oldInfoOf(a)}};
    case Fileinfo::typ::FILE:
      if (auto* f = std::get_if<ArchiveFile>(&a))
        return checkContentsChange(root, path, info, a, f->props(), f->fingerprint(), f->stamp(), f->ress(),
                                   settings);
      return newFile(a, root, path, info, settings);
    case Fileinfo::typ::SYMLINK: return symlink(a, root, path);
    case Fileinfo::typ::DIRECTORY: break;
  }
  if (auto* d = std::get_if<ArchiveDir>(&a)) return archivedDirectory(a, *d, root, path, info, settings);
  debugLine("update", [] { return std::string("  buildUpdate -> New directory\n"); });
  ChildrenScan cs = buildUpdateChildren(root, path, ChildrenMap(), false, settings);
  return {std::nullopt,
          Common::Updated{Common::DirContent{info.props, std::move(cs.updates), Common::dirPropsChange::DirPropsChanged,
                                             false},
                          oldInfoOf(a)}};
}

// The children of a directory whose mark says unchanged: not listed, each
// archived child checked on its own (a vanished one is found deleted).
ChildrenScan walkArchivedChildren(const Fspath& root, const Path& path, const ChildrenMap& children,
                                  const ScanSettings& settings) {
  ChildrenScan out;
  ChildChanges changes;
  LookupDir dir(root, path);
  struct Child {
    Name name;
    archive arch;
    std::optional<Fileinfo::t> seen = std::nullopt;
  };
  std::vector<Child> todo;
  children.iter([&](const Name& name, const archive& child) {
    Path p = Path::child(path, name);
    debugLine("update+", [&] { return Util::sprintf("buildUpdateChildren(handleChild): %s\n", p.toString()); });
    if (isIgnored(p)) {
      debugLine("ignore", [&] { return Util::sprintf("buildUpdateChildren: ignoring path %s\n", p.toString()); });
      return;
    }
    todo.push_back(Child{name, child, std::nullopt});
  });
  std::size_t ahead = 0;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    for (; ahead < std::min(todo.size(), i + lookAheadWindow); ++ahead) {
      Child& a = todo[ahead];
      a.seen = lookAhead(a.arch, root, Path::child(path, a.name), settings, dir.fd(), a.name);
    }
    Child& c = todo[i];
    Path p = Path::child(path, c.name);
    showStatus(settings, p);
    ScanResult r = buildUpdateIn(c.arch, root, p, settings, dir.fd(), &c.name, c.seen ? &*c.seen : nullptr);
    if (!std::holds_alternative<Common::NoChange>(r.second)) out.updates.emplace_back(c.name, std::move(r.second));
    if (r.first) changes.entries.emplace_back(c.name, std::move(*r.first));
    c.arch = NoArchive{};
    c.seen.reset();
  }
  if (!changes.entries.empty()) out.children = changes.apply(children);
  // The updates live until the run ends, one per new file on a first
  // sync: without the room the vector grew into.
  out.updates.shrink_to_fit();
  return out;
}

ChildrenScan listChildren(const Fspath& root, const Path& path, const ChildrenMap& children, bool immutable,
                          const ScanSettings& settings) {
  dirsAhead().erase(path.toString());
  ChildrenScan out;
  ChildChanges changes;
  Listing listing = getChildren(root, path);
  out.emptied = !children.is_empty() && listing.empty();
  LookupDir dir(root, path);
  // The children in name order, listed or archived or both, before any is
  // examined.
  enum class Kind { New, Listed, Vanished };
  struct Child {
    Name name;
    archive arch;
    ChildStatus st;
    Kind kind;
    bool respelled = false;
    bool ignored = false;
    bool scan = false;  // reaches buildUpdateIn
    std::optional<Fileinfo::t> seen = std::nullopt;
  };
  std::vector<Child> todo;
  std::size_t next = 0;
  children.iter([&](const Name& archName, const archive& child) {
    // Names listed before this archived one are new.
    while (next < listing.size() && Name::compare(archName, listing[next].first) > 0) {
      todo.push_back(Child{listing[next].first, NoArchive{}, listing[next].second, Kind::New});
      ++next;
    }
    if (next < listing.size() && Name::compare(archName, listing[next].first) == 0) {
      const auto& [name, st] = listing[next];
      ++next;
      todo.push_back(Child{name, child, st, Kind::Listed, !archName.sameBytes(name)});
      return;
    }
    todo.push_back(Child{archName, child, ChildStatus::Abs, Kind::Vanished});
  });
  for (; next < listing.size(); ++next)
    todo.push_back(Child{listing[next].first, NoArchive{}, listing[next].second, Kind::New});
  for (Child& c : todo) {
    Path p = Path::child(path, c.name);
    if (isIgnored(p)) {
      c.ignored = true;
      if (!std::holds_alternative<NoArchive>(c.arch)) out.ignoredArchived = true;
      debugLine("ignore", [&] { return Util::sprintf("buildUpdateChildren: ignoring path %s\n", p.toString()); });
      continue;
    }
    c.scan = !isBad(c.st) && !(immutable && c.st == ChildStatus::Ok && !std::holds_alternative<NoArchive>(c.arch));
  }
  std::size_t ahead = 0;
  auto examineAhead = [&](std::size_t i) {
    for (; ahead < std::min(todo.size(), i + lookAheadWindow); ++ahead) {
      Child& a = todo[ahead];
      if (a.scan) a.seen = lookAhead(a.arch, root, Path::child(path, a.name), settings, dir.fd(), a.name);
    }
  };
  // Answers the child's new value when it changed.
  auto handle = [&](Child& c) -> std::optional<archive> {
    Path p = Path::child(path, c.name);
    showStatus(settings, p);
    if (isBad(c.st)) {
      out.updates.emplace_back(c.name, Common::ScanError{badNameMessage(c.st, p)});
      return std::nullopt;
    }
    if (!c.scan) {
      if (auto* f = std::get_if<ArchiveFile>(&c.arch)) Xferhint::insertEntry(root, p, f->fingerprint());
      return std::nullopt;
    }
    ScanResult r = buildUpdateIn(c.arch, root, p, settings, dir.fd(), &c.name, c.seen ? &*c.seen : nullptr);
    if (!std::holds_alternative<Common::NoChange>(r.second)) out.updates.emplace_back(c.name, std::move(r.second));
    return std::move(r.first);
  };
  for (std::size_t i = 0; i < todo.size(); ++i) {
    examineAhead(i);
    Child& c = todo[i];
    std::optional<archive> r;
    if (!c.ignored) r = handle(c);
    c.seen.reset();
    if (c.kind == Kind::New) continue;
    // Another spelling of the same name: the entry takes the file
    // system's.
    if (c.respelled)
      changes.entries.emplace_back(c.name, r ? std::move(*r) : c.arch);
    else if (r)
      changes.entries.emplace_back(c.name, std::move(*r));
  }
  if (!changes.entries.empty()) out.children = changes.apply(children);
  // The updates live until the run ends, one per new file on a first
  // sync: without the room the vector grew into.
  out.updates.shrink_to_fit();
  return out;
}

}  // namespace

std::string badNameMessage(ChildStatus s, const Path& p) {
  const std::string& t = p.toString();
  switch (s) {
    case ChildStatus::Dup:
      return "Two or more files on a case-sensitive system have names identical except for case.  They cannot be "
             "synchronized to a case-insensitive file system.  (File '" +
             t + "')";
    case ChildStatus::BadEnc: return "The file name is not encoded in Unicode.  (File '" + t + "')";
    case ChildStatus::BadName: return "The name of this Unix file is not allowed under Windows.  (File '" + t + "')";
    default: return "";
  }
}

// ---------------------------------------------------------------- the scan

namespace {
ScanResult buildUpdateIn(const archive& a, const Fspath& root, const Path& path, const ScanSettings& settings,
                         int dir, const Name* name, const Fileinfo::t* seen) {
  try {
    return scanPath(a, root, path, settings, dir, name, seen);
  } catch (const Util::Transient& e) {
    return {std::nullopt, Common::ScanError{e.text}};
  }
}
}  // namespace

ScanResult buildUpdateRec(const archive& a, const Fspath& root, const Path& path, const ScanSettings& settings) {
  dirsAhead().clear();
  return buildUpdateIn(a, root, path, settings, -1, nullptr);
}

ChildrenScan buildUpdateChildren(const Fspath& root, const Path& path, const ChildrenMap& children, bool clear,
                                 const ScanSettings& settings) {
  Fswatch::scanDirectory(path);
  const std::string& p = path.toString();
  bool immutable = Pred::test(immutablePred(), p) && !Pred::test(immutablenotPred(), p);
  if (clear && immutable) {
    if (Prefs::read(Xferhint::xferbycopying()))
      children.iter([&](const Name& name, const archive& child) {
        if (auto* f = std::get_if<ArchiveFile>(&child))
          Xferhint::insertEntry(root, Path::child(path, name), f->fingerprint());
      });
    return {};
  }
  if (clear) return walkArchivedChildren(root, path, children, settings);
  return listChildren(root, path, children, immutable, settings);
}

// ---------------------------------------------------------------- listings

ChildStatus checkFilename(const Name& name) {
  if (Name::badEncoding(name)) return ChildStatus::BadEnc;
  if (Prefs::read(Globals::someHostIsRunningWindows()) && Name::badFile(name)) return ChildStatus::BadName;
  return ChildStatus::Ok;
}

ChildStatus childStatus(const Name& name, int count) { return count > 1 ? ChildStatus::Dup : checkFilename(name); }

Listing findDuplicates(const std::vector<Name>& sorted) {
  Listing out;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && Name::compare(sorted[i], sorted[j]) == 0) ++j;
    out.emplace_back(sorted[i], childStatus(sorted[i], static_cast<int>(j - i)));
    i = j;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {
Listing listed(const Fspath& root, const Path& path) {
  std::vector<Name> names = Os::childrenOf(root, path);
  std::stable_sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return Name::compare(a, b) > 0; });
  return findDuplicates(names);
}
}  // namespace

Listing getChildren(const Fspath& root, const Path& path) {
  if (hooks().list) hooks().list(path);
  return listed(root, path);
}

Common::archivedState oldInfoOf(const archive& a) {
  if (auto* d = std::get_if<ArchiveDir>(&a))
    return Common::WasArchived{Fileinfo::typ::DIRECTORY, d->props(), Os::dummyFullfingerprint(), Osx::Stamp::NoRess{}};
  if (auto* f = std::get_if<ArchiveFile>(&a))
    return Common::WasArchived{Fileinfo::typ::FILE, f->props(), f->fingerprint(), f->ress()};
  if (std::holds_alternative<ArchiveSymlink>(a)) {
    static const Common::WasArchived link{Fileinfo::typ::SYMLINK, Props::dummy(), Os::dummyFullfingerprint(),
                                          Osx::Stamp::NoRess{}};
    return link;
  }
  return Common::NotArchived{};
}

// ---------------------------------------------------------------- status line

void showStatus(const ScanSettings& settings, const Path& path) {
  // A scan on a thread of its own ends when the process exits under it.
  if (WorkPool::abandoned()) throw Util::Transient("The scan was abandoned: the program is exiting");
  StatusState& s = status();
  s.budget += statusCharge;
  if (s.budget < statusBudgetThreshold) return;
  s.budget = 0;
  double t = statusClock() ? statusClock()() : Util::time();
  if (t - s.lastTime <= 0.05) return;
  if (settings.showStatus) {
    if (settings.statusTo)
      settings.statusTo(path);
    else
      Zutil::showUpdateStatus(path.toString());
  }
  s.lastTime = t;
}

void showStatusAddLength(const ScanSettings&, const Fileinfo::t& info) {
  StatusState& s = status();
  std::int64_t len = Props::length(info.props);
  std::int64_t ress = Osx::ressLength(info.macInfo.forkInfo);
  if (len >= statusSizeThreshold || ress >= statusSizeThreshold) {
    s.budget = statusBudgetThreshold;
    return;
  }
  s.budget = static_cast<int>(std::min<std::int64_t>(s.budget + len + ress, statusBudgetThreshold));
}

void setScanHooksForTests(ScanHooks h) { hooks() = std::move(h); }
const ScanHooks& scanHooks() { return hooks(); }

void setStatusClockForTests(std::function<double()> now) {
  status() = StatusState{};
  statusClock() = std::move(now);
}

}  // namespace Update
