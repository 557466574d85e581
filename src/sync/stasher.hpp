// Stasher: backups of the files that propagation replaces or deletes, and
// the kept current versions that merges look their common ancestor up in.
//
// Backups live on the host that owns the replica: beside the file
// (backuploc "local") or below one central directory of the host
// ("central"), under names made of a prefix and a suffix carrying a
// version number.  Version 0 is the newest; at most maxbackups + 1
// versions of a path exist.  Everything here is synchronous and runs on the
// replica's host; operating-system errors become Util::Transient with the
// context of the operation ("backup", "stashCurrentVersion",
// "getRecentVersion").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "fs/pred.hpp"
#include "lwt/lwt.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace Stasher {

// Registers the preferences and the root command "initBackups"; called by
// initModules.
void init();

const Prefs::Pref<std::string>& backuplocPref();     // "backuploc", alias "backuplocation"
const Pred& backupPred();                            // "backup", alias "mirror"
const Pred& backupnotPred();                         // "backupnot", alias "mirrornot"
const Prefs::Pref<std::string>& backupprefixPref();  // "backupprefix"
const Prefs::Pref<std::string>& backupsuffixPref();  // "backupsuffix"
const Prefs::Pref<bool>& backupsPref();              // "backups" (the older form)
const Prefs::Pref<std::int64_t>& maxbackupsPref();   // "maxbackups", aliases "mirrorversions", "backupversions"
const Prefs::Pref<std::string>& backupdirPref();     // "backupdir"
const Pred& backupcurrPred();                        // "backupcurr", alias "backupcurrent"
const Pred& backupcurrnotPred();                     // "backupcurrnot", alias "backupcurrentnot"

// ByMoving: the file is gone from the replica afterwards in every case.
// ByCopying: a copy is kept and the file stays.
enum class how { ByMoving, ByCopying };

// Keeps the object at root/path (described by its archive entry, whose
// files are entered into the transfer hints at their backup place) when
// backup selects it; with ByMoving it is removed in every case.  A failure
// comes before anything is removed.
void backup(const Fspath& root, const Path& path, how h, const Update::archive& arch);

// For paths that backupcurr selects: keeps the current version of
// root/path (drawn from root/source when given) as version 0.
void stashCurrentVersion(const Fspath& root, const Path& path, const std::optional<Path>& source);

bool shouldBackup(const Path& path);
bool shouldBackupCurrent(const Path& path);

// The newest kept version of root/path with that fingerprint.
std::optional<Fspath> getRecentVersion(const Fspath& root, const Path& path, const Os::fullfingerprint& fp);

// ZINTRABACKUPDIR, ZINTRAMIRRORDIR, backupdir, else "backup" in the state
// directory, canonised.
Fspath backupDirectory();
// The replica root for "local", backupDirectory for "central";
// Util::Fatal for any other backuploc.
Fspath stashDirectory(const Fspath& root);

// Runs "initBackups" on each root in turn.
Lwt::Promise<Lwt::Unit> initBackups();
// Translates "backups", adds the backup names to `ignore`, sets the naming
// functions from backupprefix and backupsuffix.
void initBackupsLocal();
void translateOldPrefs();
void addBackupFilesToIgnorePref();

// A naming function from a prefix or suffix value: "$VERSION" replaced by
// the version number.  Util::Fatal when the tag appears more than once.
std::function<std::string(int)> makeFun(const std::string& value);
// Version i of path below its stash root.
Path makeBackupName(const Path& path, int i);
// The place for a new version 0 of root/path after rotating the older
// ones, or nothing when version 0 already holds the same contents.
std::optional<std::pair<Fspath, Path>> backupPath(const Fspath& root, const Path& path);

// Enters every file of the archive a, located at root/path, with its
// archived fingerprint into the transfer hints.
void enterHints(const Fspath& root, const Path& path, const Update::archive& a);

// What update detection runs for each path it records as equal on both
// replicas.
void stasherFun(const Fspath& root, const Path& path);

// Tests: called with the source and target of every move into a backup
// place, before it; may raise.  Empty: none.
void setBackupMoveHookForTests(std::function<void(const Fspath&, const Fspath&)> f);

}  // namespace Stasher
