/*
 * Looks at one path of a replica and turns its status record into a kind, a masked inode,
 * properties and Mac information, and later tells whether that picture still holds. get and getAt
 * share getWith, which takes its record from statFn, while getPrime queries the system directly.
 * set builds the wanted properties on a base chosen by the action, applies them and verifies them
 * through check. Preferences and the replaceable clock live in one State behind st(); init() has
 * to register the preferences before init(bool) derives linksAux from links.
 */
#include "fs/fileinfo.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "fs/fs.hpp"
#include "fs/fswatch.hpp"
#include "zbase/util.hpp"

namespace Fileinfo {

namespace {

struct State {
  Prefs::Pref<Prefs::BoolWithDefaultValue> links;
  Prefs::Pref<bool> linksAux, ignoreInodeNumbers;
  std::function<double()> now;
  std::function<void()> sleepOneSecond;
};

State& st() {
  static State s;
  return s;
}

// ENOTDIR counts too: when a in a/b has become a plain file, b cannot exist, though the lookup
// does not report ENOENT.
bool missing(const OsError& e) { return e.code == ENOENT || e.code == ENOTDIR; }

constexpr int inodeMask = 0x3FFFFFFF;

// Keeps bits 0 to 29, so the result is never negative and fits an int. Inodes that differ only
// above them collide: 0x40000005 and 5 both give 5.
int maskInode(std::uint64_t ino) { return static_cast<int>(ino & inodeMask); }

// The entry is looked up through dir (a descriptor of its parent) when one
// is given, else by its whole path.
System::stats statFn(bool followLinks, const Fspath& fspath, const Path& path, int dir = -1,
                     const std::string* name = nullptr) {
  Fspath abs = Fspath::concat(fspath, path);
  System::stats s = dir >= 0 ? Fs::lstatAt(dir, *name, abs) : Fs::lstat(abs);
  if (followLinks && s.st_kind == System::file_kind::symlink && Path::followLink(path)) {
    Fswatch::followLink(path);  // the watcher must watch the target too
    try {
      return Fs::stat(abs);
    } catch (const OsError& e) {
      if (!missing(e)) throw;
    }
    // Raised as Transient rather than as the OsError, so that getWith does not take a link with a
    // lost target for an absent path.
    throw Util::Transient(Util::sprintf("Path %s is marked 'follow' but its target is missing", abs.toPrintString()));
  }
  return s;
}

double now() { return st().now ? st().now() : Util::time(); }

void sleepOneSecond() {
  if (st().sleepOneSecond)
    st().sleepOneSecond();
  else
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

std::string type2string(typ k) {
  switch (k) {
    case typ::FILE: return "file";
    case typ::DIRECTORY: return "dir";
    case typ::SYMLINK: return "symlink";
    case typ::ABSENT: return "nonexistent";
  }
  return "nonexistent";
}

namespace {
t getWith(bool followLinks, const Fspath& fspath, const Path& path, int dir, const std::string* name) {
  return Util::convertUnixErrorsToTransient("querying file information", [&]() -> t {
    Fspath abs = Fspath::concat(fspath, path);
    System::stats s;
    try {
      s = statFn(followLinks, fspath, path, dir, name);
    } catch (const OsError& e) {
      // Other system errors, such as a refused permission, must not pass for a deletion, so they
      // go on to the wrapper.
      if (!missing(e)) throw;
      return t{typ::ABSENT, 0, Props::dummy(), Osx::getFileInfos(fspath, path, typ::ABSENT)};
    }
    Util::debug("fileinfo+", [&] {
      Util::msg("%s: %s %f %f\n", Fspath::toDebugString(abs), followLinks ? "true" : "false", s.st_ctime_, s.st_mtime_);
    });
    typ kind;
    switch (s.st_kind) {
      case System::file_kind::regular:
        Util::debug("fileinfo+", [] { Util::msg("get: FILE\n"); });
        kind = typ::FILE;
        break;
      case System::file_kind::directory: kind = typ::DIRECTORY; break;
      case System::file_kind::symlink:
        // Reached only for a link that was not followed, since stat on a followed one reports the
        // target's kind. Callers that pass false, such as set, get the link whatever linksAux
        // says.
        if (followLinks && !Prefs::read(st().linksAux))
          throw Util::Transient(Util::sprintf("path %s is a symbolic link", abs.toPrintString()));
        kind = typ::SYMLINK;
        break;
      default: throw Util::Transient("path " + abs.toPrintString() + " has unknown file type");
    }
    Osx::fileInfos mac = Osx::getFileInfos(fspath, path, kind);
    return t{kind, maskInode(s.st_ino), Props::get(s, mac), mac};
  });
}
}  // namespace

t get(bool followLinks, const Fspath& fspath, const Path& path) {
  return getWith(followLinks, fspath, path, -1, nullptr);
}

t getAt(int dir, const Name& name, bool followLinks, const Fspath& fspath, const Path& path) {
  return getWith(followLinks, fspath, path, dir, &name.toString());
}

t getPrime(const Fspath& fspath) {
  return Util::convertUnixErrorsToTransient("querying file information", [&]() -> t {
    System::stats s;
    try {
      s = System::stat(fspath.toSysPath());
    } catch (const OsError& e) {
      if (!missing(e)) throw;
      return t{typ::ABSENT, 0, Props::dummy(), Osx::defaultInfos(typ::ABSENT)};
    }
    Osx::fileInfos mac = Osx::defaultInfos(typ::FILE);
    return t{typ::FILE, maskInode(s.st_ino), Props::get(s, mac), mac};
  });
}

void check(const Fspath& fspath, const Path& path, const Props::t& props) {
  Util::convertUnixErrorsToTransient("checking file information", [&] {
    System::stats s = statFn(false, fspath, path);
    Props::check(fspath, path, s, props);
  });
}

void set(const Fspath& fspath, const Path& path, const action& a, const Props::t& props) {
  Props::t newProps;
  Props::setKind kind = Props::setKind::Set;
  if (auto* s = std::get_if<Set>(&a)) {
    newProps = Props::override(s->oldProps, props);
  } else if (auto* c = std::get_if<Copy>(&a)) {
    newProps = Props::override(get(false, fspath, c->otherPath).props, props);
  } else {
    // Only the difference between the old and the wanted properties is laid over what the file has
    // now, so the current state, not oldProps, is the base.
    Props::t d = Props::diff(std::get<Update>(a).oldProps, props);
    newProps = Props::override(get(false, fspath, path).props, d);
    kind = Props::setKind::Update;
  }
  Props::set(fspath, path, kind, newProps);
  // Compares with newProps, the merged value that was applied, not with the caller's props.
  check(fspath, path, newProps);
}

// With ByCtime both sides hold 0.0 and compare equal, so unchanged then decides on the
// modification time alone. A ByInode never equals a ByCtime, so a stamp made under the other
// setting does not match.
stamp stampOf(const t& info) {
  if (Prefs::read(st().ignoreInodeNumbers)) return ByCtime{0.0};
  if (Fs::hasInodeNumbers()) return ByInode{info.inode};
  return ByCtime{0.0};
}

Osx::ressStamp ressStamp(const t& info) { return Osx::stamp(info.macInfo); }

std::tuple<t, bool, bool> unchanged(const Fspath& fspath, const Path& path, const t& info) {
  // The clock is read before the file. If a file stamped 100.5 were inspected at 100.9 and the
  // clock read only at 101.0, t0 would be 101 and the racy case below would miss a write at
  // 100.95.
  double t0 = Util::convertUnixErrorsToTransient("time", [] { return std::trunc(now()); });
  t info2 = get(true, fspath, path);
  bool dataUnchanged = Props::same_time(info.props, info2.props) && stampOf(info) == stampOf(info2);
  // Modification times carry nanoseconds: the racy case is a time within
  // the current second, not one equal to it.
  if (dataUnchanged && std::trunc(Props::time(info2.props)) == t0) {
    // With t0 at 100 and a time of 100.2 the file is reported as changed; after the pause the
    // clock has reached a later second, so a repeated look can accept it.
    sleepOneSecond();
    dataUnchanged = false;
  }
  // Comes after the racy case so that the fork check receives the final verdict on the data.
  bool ressUnchanged = Osx::ressUnchanged(info.macInfo.forkInfo, info2.macInfo.forkInfo, t0, dataUnchanged);
  return {info2, dataUnchanged, ressUnchanged};
}

// getWith consults linksAux alone, so until this has run it sees the registered default, true,
// whatever links says.
void init(bool someHostIsRunningWindows) {
  switch (Prefs::read(st().links)) {
    case Prefs::BoolWithDefaultValue::True: Prefs::set(st().linksAux, true); break;
    case Prefs::BoolWithDefaultValue::False: Prefs::set(st().linksAux, false); break;
    case Prefs::BoolWithDefaultValue::Default: Prefs::set(st().linksAux, !someHostIsRunningWindows); break;
  }
}

const Prefs::Pref<Prefs::BoolWithDefaultValue>& linksPref() { return st().links; }
const Prefs::Pref<bool>& linksAuxPref() { return st().linksAux; }
const Prefs::Pref<bool>& ignoreInodeNumbersPref() { return st().ignoreInodeNumbers; }

void setClockForTests(std::function<double()> now, std::function<void()> sleepOneSecond) {
  st().now = std::move(now);
  st().sleepOneSecond = std::move(sleepOneSecond);
}

void init() {
  State& s = st();
  s.links = Prefs::createBoolWithDefault(
      "links", "!allow the synchronization of symbolic links (true/false/default)",
      "When set to {\\tt true}, this flag causes Zintra to synchronize symbolic links.  When the flag is set to "
      "{\\tt false}, symbolic links will result in an error during update detection.  Ordinarily, when the flag "
      "is set to {\\tt default}, symbolic links are synchronized except when one of the hosts is running Windows.");
  s.linksAux = Prefs::createBool("links-aux", true, "*Pseudo-preference for internal use only", "");
  s.ignoreInodeNumbers = Prefs::createBool(
      "ignoreinodenumbers", false, "!ignore inode number changes when detecting updates",
      "When set to true, this preference makes Zintra not take advantage of inode numbers during fast update "
      "detection.  This switch should be used with care, as it is less safe than the standard update detection "
      "method, but it can be useful with filesystems which do not support inode numbers.");
  // A second name for the same preference, so setting it also makes stampOf give ByCtime.
  Prefs::alias(s.ignoreInodeNumbers, "pretendwin");
}

}  // namespace Fileinfo
