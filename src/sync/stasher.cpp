/*
 * Keeps older copies of files before they are replaced or removed, and finds a kept copy again by
 * its fingerprint. Settings are registered by init at start-up; initBackups then has each root's
 * host derive the naming functions and ignore patterns from them. Backups and stashed current
 * versions both go through backupPath, which picks the stash, skips unchanged contents, shifts
 * older versions up by one number and returns the free place for version 0. The caller then moves
 * or copies the object there. All of this shares one process-wide state, which must be filled
 * before paths are handled.
 */
#include "sync/stasher.hpp"

#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/fingerprint.hpp"
#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "remote/xferhint.hpp"
#include "sync/copy.hpp"
#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Stasher {

namespace {

const char* const kTag = "$VERSION";

// The preferences are optionals because they have no value until init creates them. The accessors
// dereference them without a check, so init must come before any other use. The functions prefix
// and suffix stay empty until initBackupsLocal sets them, which makeBackupName tests for.
struct State {
  std::optional<Prefs::Pref<std::string>> backuploc, backupprefix, backupsuffix, backupdir;
  std::optional<Prefs::Pref<bool>> backups;
  std::optional<Prefs::Pref<std::int64_t>> maxbackups;
  std::optional<Pred> backup, backupnot, backupcurr, backupcurrnot;
  std::function<std::string(int)> prefix, suffix;
  Remote::RootCaller<std::monostate, std::monostate> initBackupsCmd;
  std::function<void(const Fspath&, const Fspath&)> moveHook;
};

// The object is allocated on first use and never deleted, so code that runs during process exit
// can still reach it.
State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

// Messages come as functions, so costly text such as a file fingerprint is built inside the call
// to Util::debug and not before it.
void debug(const std::function<void()>& f) { Util::debug("stasher", f); }
void debugV(const std::function<void()>& f) { Util::debug("stasher+", f); }

std::string fsp(const Fspath& f) { return Fspath::toDebugString(f); }
std::string pth(const Path& p) { return p.toString(); }

// Turns the NotFound exception of an unset variable into an empty optional, so that
// backupDirectory can try its sources one after the other.
std::optional<std::string> envVar(const std::string& name) {
  try {
    return System::getenv(name);
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

std::int64_t maxbackups() { return Prefs::read(*st().maxbackups); }

// The contents text of the rotation's debug line.
std::string describe(const Fileinfo::t& info, const Fspath& f, const Path& p) {
  switch (info.kind) {
    case Fileinfo::typ::FILE:
      return Fingerprint::toString(Fingerprint::file(f, p));
    case Fileinfo::typ::SYMLINK:
      return Os::readLink(f, p);
    case Fileinfo::typ::DIRECTORY:
      return "DIR";
    default:
      return "ABSENT";
  }
}

// Every directory from S down to the parent of path below it.
void mkdirectories(const Fspath& stash, const Path& path) {
  debugV([&] { Util::msg("mkdirectories %s %s\n", fsp(stash), pth(path)); });
  if (!Os::exists(stash, Path::empty())) Os::createDir(stash, Path::empty(), Props::defaultDirProps());
  std::vector<Name> names = Path::toNames(Path::parent(path));
  // Read after the root has been created, so there is something to read. Directories below the
  // root take over its permission bits, masked with 07777, where the root itself was made with the
  // default properties.
  Props::t rootProps = Fileinfo::get(false, stash, Path::empty()).props;
  Props::t bits = Props::templateProps(Props::perms(rootProps), 07777);
  Path cur;
  for (const Name& n : names) {
    cur = Path::child(cur, n);
    if (!Os::exists(stash, cur)) Os::createDir(stash, cur, bits);
  }
}

// Removes the original when the caller asked for a move; for a copy it does nothing. The backup
// function calls it on each path where the object was not renamed away, which is how ByMoving
// keeps its promise that the object is gone.
void dispose(const Fspath& root, const Path& path, how h) {
  if (h == how::ByMoving) Os::delete_(root, path);
}

// "regexp_to_rx": the pattern engine takes the group-free form.
std::string regexpToRx(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i];
      out += s[++i];
    } else if (s[i] != '(' && s[i] != ')') {
      out += s[i];
    }
  }
  return out;
}

// Puts a backslash before each character that is special in a pattern, so the text matches itself.
// The tag is changed too, to \$VERSION, which is why addBackupFilesToIgnorePref looks for the
// quoted tag in quoted text.
std::string quote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".*+?[]()^$|\\{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replaceAll(std::string s, const std::string& what, const std::string& by) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + by.size()))
    s.replace(at, what.size(), by);
  return s;
}

}  // namespace

// These references point into the shared state, so a caller sees the current setting when it reads
// through them.
const Prefs::Pref<std::string>& backuplocPref() { return *st().backuploc; }
const Pred& backupPred() { return *st().backup; }
const Pred& backupnotPred() { return *st().backupnot; }
const Prefs::Pref<std::string>& backupprefixPref() { return *st().backupprefix; }
const Prefs::Pref<std::string>& backupsuffixPref() { return *st().backupsuffix; }
const Prefs::Pref<bool>& backupsPref() { return *st().backups; }
const Prefs::Pref<std::int64_t>& maxbackupsPref() { return *st().maxbackups; }
const Prefs::Pref<std::string>& backupdirPref() { return *st().backupdir; }
const Pred& backupcurrPred() { return *st().backupcurr; }
const Pred& backupcurrnotPred() { return *st().backupcurrnot; }

void setBackupMoveHookForTests(std::function<void(const Fspath&, const Fspath&)> f) { st().moveHook = std::move(f); }

// ------------------------------------------------------------ naming

std::function<std::string(int)> makeFun(const std::string& value) {
  std::size_t at = value.find(kTag);
  if (at == std::string::npos) return [value](int) { return value; };
  if (value.find(kTag, at + 1) != std::string::npos)
    throw Util::Fatal("The tag $VERSION should only appear once in the backupprefix and backupsuffix preferences.");
  std::string before = value.substr(0, at), after = value.substr(at + std::string(kTag).size());
  return [before, after](int i) { return before + std::to_string(i) + after; };
}

// With the default prefix and an empty suffix, version 1 of docs/a.txt is docs/.bak.1.a.txt.
// Version 0 in a central stash keeps the plain path, because it lies in a separate tree; beside
// the original it needs the decorated name docs/.bak.0.a.txt to avoid a clash.
Path makeBackupName(const Path& path, int i) {
  if (i == 0 && Prefs::read(backuplocPref()) == "central") return path;
  if (!st().prefix || !st().suffix) throw Util::Fatal("Stasher: backup names used before initBackups");
  return Path::addSuffixToFinalName(Path::addPrefixToFinalName(path, st().prefix(i)), st().suffix(i));
}

// ------------------------------------------------------------ places

Fspath backupDirectory() {
  // The first source that is set wins, so both environment variables override the preference.
  // Errors raised while making the path canonical reach the caller as Util::Transient.
  return Util::convertUnixErrorsToTransient("backupDirectory()", [&] {
    if (auto d = envVar("ZINTRABACKUPDIR")) return Fspath::canonize(*d);
    if (auto d = envVar("ZINTRAMIRRORDIR")) return Fspath::canonize(*d);
    const std::string& dir = Prefs::read(backupdirPref());
    if (!dir.empty()) return Fspath::canonize(dir);
    return Fspath::canonize(Os::fileInZintraDir("backup"));
  });
}

// The location is read at each call, so translateOldPrefs must have run before the first backup if
// it is to switch the location to local.
Fspath stashDirectory(const Fspath& root) {
  const std::string& loc = Prefs::read(backuplocPref());
  if (loc == "local") return root;
  if (loc == "central") return backupDirectory();
  throw Util::Fatal("backuplocation preference should be setto central or local.");
}

// An exception in backupnot wins over a match in backup. The given path alone is tested, not its
// parents.
bool shouldBackup(const Path& path) {
  return Pred::test(backupPred(), path.toString()) && !Pred::test(backupnotPred(), path.toString());
}

bool shouldBackupCurrent(const Path& path) {
  return Pred::test(backupcurrPred(), path.toString()) && !Pred::test(backupcurrnotPred(), path.toString());
}

// This has lasting effects: when it returns a place, older versions have already been renamed and
// possibly one deleted. Call it when a new version 0 is about to be written, not to ask where a
// backup would go.
std::optional<std::pair<Fspath, Path>> backupPath(const Fspath& root, const Path& path) {
  Fspath stash = stashDirectory(root);
  Path n0 = makeBackupName(path, 0);
  Fileinfo::t cur = Fileinfo::get(true, root, path);
  Fileinfo::t old = Fileinfo::get(false, stash, n0);
  // Stays false when the kinds differ or either side is a directory, so a directory is rotated
  // each time. Files are compared by fingerprint and links by target, so a change of permissions
  // alone makes no new version.
  bool same = false;
  if (cur.kind == Fileinfo::typ::FILE && old.kind == Fileinfo::typ::FILE)
    same = Fingerprint::equal(Fingerprint::file(root, path), Fingerprint::file(stash, n0));
  else if (cur.kind == Fileinfo::typ::SYMLINK && old.kind == Fileinfo::typ::SYMLINK)
    same = Os::readLink(root, path) == Os::readLink(stash, n0);
  if (same) {
    debug([&] {
      Util::msg("[%s / %s] = [%s / %s] = %s: no need to back up\n", fsp(root), pth(path), fsp(stash), pth(n0),
                describe(cur, root, path));
    });
    return std::nullopt;
  }
  debug([&] {
    Util::msg("stashed [%s / %s] = %s is not equal to new [%s / %s] = %s (or one is a dir): stash!\n", fsp(stash),
              pth(n0), describe(old, stash, n0), fsp(root), pth(path), describe(cur, root, path));
  });
  // Walk up to the first free version, then move each one up a number from
  // the oldest down; the one beyond maxbackups is dropped.
  std::int64_t top = 0;
  // With maxbackups 2 and versions 0, 1 and 2 present, the walk stops at 2 and deletes it. With
  // just version 0 present it stops at the free number 1 and deletes nothing. With maxbackups 0
  // the old version 0 itself is deleted.
  for (;; top++) {
    Path ni = makeBackupName(path, static_cast<int>(top));
    debugV([&] { Util::msg("backupPath f %s %d\n", pth(ni), static_cast<int>(top)); });
    if (!Os::exists(stash, ni)) break;
    if (top >= maxbackups()) {
      Os::delete_(stash, ni);
      break;
    }
    debugV([&] { Util::msg("need to rename backup file\n"); });
  }
  // Going down from top means each target is free when it is used: for top 2, version 1 becomes 2
  // and then 0 becomes 1. Going upwards would move 0 onto 1 before 1 had been moved away.
  for (std::int64_t i = top; i > 0; i--) {
    Path from = makeBackupName(path, static_cast<int>(i - 1)), to = makeBackupName(path, static_cast<int>(i));
    if (!Os::exists(stash, from)) continue;
    Util::convertUnixErrorsToTransient("backupPath", [&] { Os::rename("backupPath", stash, from, stash, to); });
  }
  // A first backup in a central stash may have no parent directories yet, and a prefix that names
  // a directory adds another level. The caller's rename or copy needs them in place.
  mkdirectories(stash, n0);
  return std::make_pair(stash, n0);
}

// ------------------------------------------------------------ backups

void enterHints(const Fspath& root, const Path& path, const Update::archive& a) {
  Update::iterFiles(root, path, a, [](const Fspath& f, const Path& p, const Os::fullfingerprint& fp) {
    Xferhint::insertEntry(f, p, fp);
  });
}

void backup(const Fspath& root, const Path& path, how h, const Update::archive& arch) {
  debug([&] { Util::msg("backup: %s / %s\n", fsp(root), pth(path)); });
  Util::convertUnixErrorsToTransient("backup", [&] {
    // The existence test, the rename and the removal use this resolved pair, while pattern tests
    // and the backup name use the caller's path.
    auto [workingDir, realPath] = Fspath::findWorkingDir(root, path);
    if (Fileinfo::get(false, workingDir, realPath).kind == Fileinfo::typ::ABSENT) {
      debug([&] { Util::msg("File %s in %s does not exist, so no need to back up\n", pth(realPath), fsp(workingDir)); });
      return;
    }
    if (!shouldBackup(path)) {
      debug([&] { Util::msg("Path %s / %s does not need to be backed up\n", fsp(root), pth(path)); });
      dispose(workingDir, realPath, h);
      return;
    }
    std::optional<std::pair<Fspath, Path>> place = backupPath(root, path);
    // Version 0 already holds these contents, so nothing is stored, but a move must still take the
    // original away.
    if (!place) {
      dispose(workingDir, realPath, h);
      return;
    }
    auto [stash, name] = *place;
    debug([&] { Util::msg("Backing up %s / %s to %s in %s\n", fsp(root), pth(path), pth(name), fsp(stash)); });
    bool moved = false;
    if (h == how::ByMoving) {
      // A rename can fail for ordinary reasons, such as a stash on another file system. The
      // conversion turns that error into Util::Transient, which is caught here to fall back to
      // copying. The test hook sits inside the try, so a Util::Transient it raises takes the same
      // route.
      try {
        if (st().moveHook) st().moveHook(Fspath::concat(workingDir, realPath), Fspath::concat(stash, name));
        Util::convertUnixErrorsToTransient("backup", [&] { Os::rename("backup", workingDir, realPath, stash, name); });
        moved = true;
      } catch (const Util::Transient&) {
        debug([&] { Util::msg("Rename failed -- copying instead\n"); });
      }
    }
    if (!moved) {
      // A copy must start from nothing; a failed move may leave no trace.
      Copy::recursively(root, path, stash, name);
      // Comes after the copy, so an exception from copying leaves the original where it was.
      dispose(workingDir, realPath, h);
    }
    enterHints(stash, name, arch);
  });
}

// Works through a stack instead of calling itself, so deep trees do not use up the call stack. A
// missing source, or a kind other than file, link or directory, is passed over.
void stashCurrentVersion(const Fspath& root, const Path& path, const std::optional<Path>& source) {
  if (!shouldBackupCurrent(path)) return;
  Util::convertUnixErrorsToTransient("stashCurrentVersion", [&] {
    // Directories recurse through an explicit list of paths still to do.
    std::vector<std::pair<Path, Path>> todo{{path, source ? *source : path}};
    while (!todo.empty()) {
      auto [p, src] = todo.back();
      todo.pop_back();
      // Tested again for each entry, since children can be excluded on their own. A directory that
      // fails the test is not entered, so nothing below it is stashed even if it would match.
      if (!shouldBackupCurrent(p)) continue;
      debug([&] { Util::msg("stashCurrentVersion of %s (drawn from %s) in %s\n", pth(p), pth(src), fsp(root)); });
      Fileinfo::t info = Fileinfo::get(true, root, src);
      switch (info.kind) {
        case Fileinfo::typ::FILE: {
          // An empty result means version 0 is already up to date and the copy is skipped.
          // Otherwise the place is free, because the old version 0 has been renamed or deleted.
          if (auto place = backupPath(root, p))
            Copy::localFile(root, src, place->first, place->second, place->second, Copy::CopyNew{}, info.props,
                            Osx::ressLength(info.macInfo.forkInfo));
          break;
        }
        case Fileinfo::typ::SYMLINK: {
          if (auto place = backupPath(root, p)) Os::symlink(place->first, place->second, Os::readLink(root, src));
          break;
        }
        case Fileinfo::typ::DIRECTORY: {
          debug([&] { Util::msg("Stashing recursively because file is a directory\n"); });
          std::vector<Name> children = Os::childrenOf(root, p);
          // Entries are taken from the back of the list, so pushing the children in reverse
          // handles them in the order childrenOf gave. The directory gets no backup entry of its
          // own; backupPath creates the parents its files need.
          for (auto it = children.rbegin(); it != children.rend(); ++it) {
            Path c = Path::child(p, *it);
            if (!Globals::shouldIgnore(c)) todo.emplace_back(c, c);
          }
          break;
        }
        default:
          break;
      }
    }
  });
}

std::optional<Fspath> getRecentVersion(const Fspath& root, const Path& path, const Os::fullfingerprint& fp) {
  debug([&] { Util::msg("getRecentVersion of %s in %s\n", pth(path), fsp(root)); });
  return Util::convertUnixErrorsToTransient("getRecentVersion", [&]() -> std::optional<Fspath> {
    Fspath stash = stashDirectory(root);
    // The bound is inclusive because version 0 counts in addition to maxbackups: a setting of 2
    // looks at versions 0, 1 and 2. Searching upwards returns the newest match, and a gap in the
    // numbers is skipped instead of ending the search.
    for (std::int64_t i = 0; i <= maxbackups(); i++) {
      Path ni = makeBackupName(path, static_cast<int>(i));
      Fileinfo::t info = Fileinfo::get(false, stash, ni);
      if (info.kind == Fileinfo::typ::ABSENT) continue;
      // The fingerprint is computed from the stashed object itself, so a backup that was altered
      // later does not match.
      if (Os::fullfingerprintEqual(Os::fingerprint(stash, ni, info), fp)) {
        Fspath found = Fspath::concat(stash, ni);
        debug([&] { Util::msg("recent version %s found in %s\n", pth(ni), fsp(stash)); });
        return found;
      }
    }
    debug([&] { Util::msg("No recent version was available for %s on this root.\n", pth(path)); });
    return std::nullopt;
  });
}

// Adapts stashCurrentVersion to the two-argument form registered in init; without a source, the
// path is its own source.
void stasherFun(const Fspath& root, const Path& path) { stashCurrentVersion(root, path, std::nullopt); }

// ------------------------------------------------------------ start-up of backups

void translateOldPrefs() {
  bool patterns = !Pred::extern_(backupPred()).empty() || !Pred::extern_(backupnotPred()).empty();
  if (!Prefs::read(backupsPref())) return;
  if (patterns) throw Util::Fatal("Both old 'backups' preference and new 'backup' preference are set!");
  debug([] { Util::msg("backups preference set: translated into backup and backuplocation\n"); });
  Pred::intern(backupPred(), {"Name *"});
  Prefs::set(backuplocPref(), std::string("local"));
}

// Keeps local backup files from being treated as ordinary files of the replica. The text is quoted
// first and the version tag replaced by a digit pattern afterwards; in the other order the digit
// pattern would be quoted too and match just itself.
void addBackupFilesToIgnorePref() {
  const std::string& prefix = Prefs::read(backupprefixPref());
  // Splits the prefix at its last separator: bak/old.$VERSION. gives the directory part bak/ and
  // the name part old.$VERSION. with the slash kept on the directory. On Windows a backslash
  // separates as well and is turned into a slash, as the patterns are written with slashes.
  std::size_t sep = prefix.find_last_of(Util::osKind() == Util::OsKind::Win32 ? "/\\" : "/");
  std::optional<std::string> dirPart;
  std::string finalPart = prefix;
  if (sep != std::string::npos) {
    std::string d = prefix.substr(0, sep);
    for (char& c : d)
      if (c == '\\') c = '/';
    dirPart = d + "/";
    finalPart = prefix.substr(sep + 1);
  }
  std::string qTag = quote(kTag), digits = "([0-9]+)";
  std::string qFinal = quote(finalPart), qSuffix = quote(Prefs::read(backupsuffixPref()));
  // The directory part does not count here: a tag that appears there alone is refused, because
  // versions would not differ in their file names.
  if ((qFinal + qSuffix).find(qTag) == std::string::npos)
    throw Util::Fatal("Either backupprefix or backupsuffix must contain '$VERSION'");
  std::string finalRx = regexpToRx(replaceAll(qFinal, qTag, digits));
  std::string suffixRx = regexpToRx(replaceAll(qSuffix, qTag, digits));
  std::optional<std::string> dirRx;
  if (dirPart) dirRx = regexpToRx(replaceAll(quote(*dirPart), qTag, digits));
  debug([&] { Util::msg("d = %s\n", dirRx ? *dirRx : std::string("/")); });
  std::string filePattern = "(.*/)?" + finalRx + ".*" + suffixRx;
  Globals::addRegexpToIgnore("Name *.zintra.bak");
  // A central stash needs no such pattern. If the prefix names a directory, the pattern is for
  // that directory, at any depth, instead of for single backup files; its last character is the
  // slash added above, which is cut off so that bak/ matches as bak.
  if (Prefs::read(backuplocPref()) == "local") {
    std::string pattern =
        "Regex " + (dirRx ? "(.*/)?" + dirRx->substr(0, dirRx->size() - 1) : filePattern);
    debug([&] { Util::msg("New pattern being added to ignore preferences (for backup files):\n   %s\n", pattern); });
    Globals::addRegexpToIgnore(pattern);
  }
}

// The order matters: translateOldPrefs may set the location to local, and the ignore patterns
// depend on that location.
void initBackupsLocal() {
  debug([] { Util::msg("initBackupsLocal\n"); });
  translateOldPrefs();
  addBackupFilesToIgnorePref();
  // Both functions are built before either is stored, so a Util::Fatal from a repeated tag in the
  // suffix does not leave a new prefix paired with an old suffix.
  std::function<std::string(int)> prefix = makeFun(Prefs::read(backupprefixPref()));
  std::function<std::string(int)> suffix = makeFun(Prefs::read(backupsuffixPref()));
  st().prefix = std::move(prefix);
  st().suffix = std::move(suffix);
  debug([] { Util::msg("Prefix and suffix regexps for backup filenames have been updated\n"); });
}

Lwt::Promise<Lwt::Unit> initBackups() {
  // The root is taken by value, so the coroutine holds its own copy while it is suspended waiting
  // for the command.
  return Globals::allRootsIter([](Common::root r) -> Lwt::Promise<Lwt::Unit> {
    Lwt::Promise<std::monostate> p = st().initBackupsCmd(r, std::monostate{});
    co_await p;
    co_return;
  });
}

// Registers names and defaults but does not interpret them. The naming functions are still unset
// afterwards, so initBackups has to run once the preferences have their final values.
void init() {
  State& s = st();
  s.backuploc = Prefs::createString("backuploc", "central", "!where backups are stored ('local' or 'central')",
                                    "This preference determines whether backups should be kept locally, near the "
                                    "original files, or in a central directory specified by the \\texttt{backupdir} "
                                    "preference. If set to \\verb|local|, backups will be kept in the same "
                                    "directory as the original files, and if set to \\verb|central|, "
                                    "\\texttt{backupdir} will be used instead.");
  Prefs::alias(*s.backuploc, "backuplocation");
  s.backup = Pred::create("backup", false, true,
                          "Including the preference \\texttt{-backup \\ARG{pathspec}} causes Zintra to keep backup "
                          "files for each path that matches \\ARG{pathspec}; directories (nested at any level) that "
                          "match are backed up recursively.");
  Pred::alias(*s.backup, "mirror");
  s.backupnot = Pred::create("backupnot", false, true,
                             "The values of this preference specify paths or individual files or regular expressions "
                             "that should {\\em not} be backed up, even if the \\verb|backup| preference selects "
                             "them---i.e., it selectively overrides \\verb|backup|.");
  Pred::alias(*s.backupnot, "mirrornot");
  s.backupprefix = Prefs::createString("backupprefix", ".bak.$VERSION.", "!prefix for the names of backup files",
                                       "When a backup for a file \\verb|NAME| is created, it is stored in a "
                                       "directory specified by \\texttt{backuplocation}, in a file called "
                                       "\\texttt{backupprefix}\\verb|NAME|\\texttt{backupsuffix}. "
                                       "\\texttt{backupprefix} can include a directory name (causing Zintra to keep "
                                       "all backup files for a given directory in a subdirectory with this name), "
                                       "and both \\texttt{backupprefix} and \\texttt{backupsuffix} can contain the "
                                       "string\\ARG{\\$VERSION}, which will be replaced by the \\emph{age} of the "
                                       "backup (1 for the most recent, 2 for the second most recent, and so on...).");
  s.backupsuffix = Prefs::createString("backupsuffix", "", "!a suffix to be added to names of backup files",
                                       "See \\texttt{backupprefix} for full documentation.");
  s.backups = Prefs::createBool("backups", false, "!keep backup copies of all files (see also 'backup')",
                                "Setting this flag to true is equivalent to setting \\texttt{backuplocation} to "
                                "\\texttt{local} and \\texttt{backup} to \\verb|Name *|.");
  s.maxbackups = Prefs::createInt("maxbackups", 2, "!number of backed up versions of a file",
                                  "This preference specifies the number of backup versions that will be kept by "
                                  "Zintra, for each path that matches the predicate \\verb|backup|.  The default "
                                  "is 2.");
  Prefs::alias(*s.maxbackups, "mirrorversions");
  Prefs::alias(*s.maxbackups, "backupversions");
  s.backupdir = Prefs::createString("backupdir", "", "!directory for storing centralized backups",
                                    "If this preference is set, Zintra will use it as the name of the directory "
                                    "used to store backup files specified by the {\\tt backup} preference, when "
                                    "{\\tt backuplocation} is set to \\verb|central|. It is checked {\\em after} the "
                                    "{\\tt ZINTRABACKUPDIR} environment variable.");
  s.backupcurr = Pred::create("backupcurr", false, true,
                              "Including the preference \\texttt{-backupcurr \\ARG{pathspec}} causes Zintra to keep a "
                              "backup of the {\\em current} version of every file matching \\ARG{pathspec}.  This "
                              "file will be saved as a backup with version number 000. Such backups can be used as "
                              "inputs to external merging programs.");
  Pred::alias(*s.backupcurr, "backupcurrent");
  s.backupcurrnot = Pred::create("backupcurrnot", false, true,
                                 "Exceptions to \\verb|backupcurr|, like the \\verb|ignorenot| preference.");
  Pred::alias(*s.backupcurrnot, "backupcurrentnot");
  // The root passed to the command is ignored: the naming functions and ignore patterns apply to
  // the whole process that runs it, not to one replica.
  s.initBackupsCmd = Remote::registerRootCmd<std::monostate, std::monostate>(
      "initBackups", [](std::pair<Fspath, std::monostate>) -> Lwt::Promise<std::monostate> {
        return Lwt::apply([] {
          initBackupsLocal();
          return Lwt::return_(std::monostate{});
        });
      });
  Update::setStasherFun(stasherFun);
}

}  // namespace Stasher
