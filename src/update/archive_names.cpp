// Archive names: the global names of roots, the roots name of a run, the
// archive hash and the file names made from it.
#include <algorithm>

#include "fs/fingerprint.hpp"
#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "system/system.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

// Gives roots their global names and derives the archive file names from them. A local root is
// rewritten with this host's canonical name, then replaced through the rootalias rules; the sorted
// names of the run's roots are joined and kept in the rootsName preference. The hash covers one
// root's name, that joined name and the archive format, and a two-letter prefix per file kind
// completes the file name. initArchiveNames must run before the accessors, and rootsName must be
// set before a hash is taken, since the hash reads it.
struct NamePrefs {
  Prefs::Pref<std::string> rootsName;
  Prefs::Pref<std::vector<std::string>> rootalias;
  Prefs::Pref<bool> showarchive;
};
std::optional<NamePrefs>& namePrefs() {
  static std::optional<NamePrefs> p;
  return p;
}

Remote::RootCaller<ArchiveFileKind, std::tuple<std::string, std::string, bool>>& archiveNameCaller() {
  static Remote::RootCaller<ArchiveFileKind, std::tuple<std::string, std::string, bool>> c;
  return c;
}

// Parses the whole preference on each call, so one malformed rule fails every name lookup, even
// for a root it does not mention. Splitting must give exactly two parts: "a -> b" passes, while
// "a" or "a -> b -> c" is fatal.
std::vector<std::pair<std::string, std::string>> parseAliases() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& s : Prefs::read(rootaliasPref())) {
    std::vector<std::string> parts = Util::splitIntoWordsByString(s, " -> ");
    if (parts.size() != 2) throw Util::Fatal(Util::sprintf("rootalias %s should be two strings separated by ' -> '", s));
    out.emplace_back(Util::trimWhitespace(parts[0]), Util::trimWhitespace(parts[1]));
  }
  return out;
}

// The root as seen from anywhere: a local root named by this host.
Common::root globalRoot(const Common::root& r) {
  if (std::holds_alternative<Common::LocalHost>(r.first))
    return Common::root(Common::RemoteHost{Os::myCanonicalHostName()}, r.second);
  return r;
}

}  // namespace

void initArchiveNames() {
  // A second call returns here, so the preferences and the root command are registered once.
  if (namePrefs()) return;
  auto rootsName = Prefs::createString("rootsName", "", "*Canonical root names", "");
  auto rootalias = Prefs::createStringList(
      "rootalias", "!register alias for canonical root names",
      "When calculating the name of the archive files for a given pair of roots, Zintra replaces any root "
      "that matches the left-hand string of a rule in this list by the corresponding right-hand string. "
      "Each entry is written as two root names separated by \\verb| -> |.");
  auto showarchive = Prefs::createBool(
      "showarchive", false, "!show 'true names' (for rootalias) of roots and archive",
      "When this preference is set, Zintra will print out the 'true names' of the roots, in the same form as "
      "is expected by the {\\tt rootalias} preference.");
  Prefs::alias(showarchive, "showArchiveName");
  namePrefs().emplace(NamePrefs{rootsName, rootalias, showarchive});

  archiveNameCaller() = Remote::registerRootCmd<ArchiveFileKind, std::tuple<std::string, std::string, bool>>(
      "archiveName", [](std::pair<Fspath, ArchiveFileKind> a) {
        const std::string name = archiveName(a.first, a.second).first;
        // The check runs on the host that owns the root, against its own state directory, which is
        // why the host name travels back with the answer.
        const bool exists = System::file_exists(Os::fileInZintraDir(name));
        return Lwt::return_(std::tuple<std::string, std::string, bool>(name, Os::myCanonicalHostName(), exists));
      });
}

// These three accessors dereference the optional without a check, so initArchiveNames must have
// filled it.
const Prefs::Pref<std::string>& rootsNamePref() { return namePrefs()->rootsName; }
const Prefs::Pref<std::vector<std::string>>& rootaliasPref() { return namePrefs()->rootalias; }
const Prefs::Pref<bool>& showarchivePref() { return namePrefs()->showarchive; }

std::string archiveFilePrefix(ArchiveFileKind k) {
  switch (k) {
    case ArchiveFileKind::MainArchive:
      return "ar";
    case ArchiveFileKind::NewArchive:
      return "tm";
    case ArchiveFileKind::ScratchArchive:
      return "sc";
    case ArchiveFileKind::LockFile:
      return "lk";
    case ArchiveFileKind::FingerprintCache:
      return "fp";
  }
  // Reached only by a value outside the enumerators handled above.
  throw InvalidArgument("Update.archiveFilePrefix");
}

std::string getRootsName() { return Prefs::read(rootsNamePref()); }

std::string root2stringOrAlias(const Common::root& r) {
  const std::string s = Common::root2string(r);
  const auto aliases = parseAliases();
  // The first matching rule wins and its result is not looked up again: with "a -> b" and "b ->
  // c", root a becomes b, not c. The left side must equal the root's whole string.
  auto it = std::find_if(aliases.begin(), aliases.end(), [&s](const auto& a) { return a.first == s; });
  const std::string result = it == aliases.end() ? s : it->second;
  if (result != s)
    Util::debug("rootalias", [&] { Util::msg("Canonical root name %s is aliased to %s\n", s, result); });
  return result;
}

std::string rootsNameOf(const std::vector<Common::root>& roots) {
  std::vector<std::string> names;
  for (const Common::root& r : roots) names.push_back(root2stringOrAlias(globalRoot(r)));
  // Sorting makes the result independent of the order the roots were given in: roots B and A yield
  // "A, B", as do A and B. Aliases are applied first, so the order is that of the final names.
  std::sort(names.begin(), names.end());
  return Util::concatmap<std::string>(", ", [](const std::string& s) { return s; }, names);
}

void storeRootsName() { Prefs::set(rootsNamePref(), rootsNameOf(Globals::rootsList())); }

// Builds the same host-qualified form that globalRoot gives a local root, so a root has one
// spelling here and inside the roots name.
std::string thisRootsGlobalName(const Fspath& fspath) {
  return root2stringOrAlias(Common::root(Common::RemoteHost{Os::myCanonicalHostName()}, fspath));
}

std::string archiveHash(const Fspath& fspath) {
  // For root A in a run over A and B the hashed text is "A;A, B;" followed by the format number.
  // Changing an alias, the set of roots or archiveFormat therefore leads to different file names,
  // and archives stored under the old ones are no longer found.
  const std::string s = Util::sprintf("%s;%s;%d", thisRootsGlobalName(fspath), getRootsName(), archiveFormat);
  const std::string d = Fingerprint::toString(Fingerprint::string(s));
  Util::debug("update", [&] { Util::msg("Archive name is %s; hashcode is %s\n", s, d); });
  if (Prefs::read(showarchivePref())) Util::msg("Archive name is %s; hashcode is %s\n", s, d);
  // On Windows the hash is cut to six characters, so with the two-letter prefix a file name has
  // eight.
  return Util::osKind() == Util::OsKind::Win32 ? d.substr(0, 6) : d;
}

// Returns the file name first and the root's global name second; the latter is the key under which
// the loaded archive and its properties are held.
std::pair<std::string, std::string> archiveName(const Fspath& fspath, ArchiveFileKind kind) {
  return {archiveFilePrefix(kind) + archiveHash(fspath), thisRootsGlobalName(fspath)};
}

void addHashToTempNames(const Fspath& fspath) { Os::includeInTempNames(archiveHash(fspath)); }

std::string verboseArchiveName(const std::string& globalName) {
  return Util::sprintf("Archive for root %s synchronizing roots %s", globalName, getRootsName());
}

Lwt::Promise<std::tuple<std::string, std::string, bool>> archiveNameOnRoot(Common::root r, ArchiveFileKind kind) {
  return archiveNameCaller()(std::move(r), kind);
}

}  // namespace Update
