// Os: the file-system operations on replicas above single system calls.
//
// Listings hide what the synchronizer itself keeps in a replica (temporary
// files and, while resource forks are synchronised, AppleDouble
// companions); deleting and renaming carry the companion along; temporary
// names are chosen beside their target; and the per-user state directory
// and the host name file this host's archives.  The pure fingerprint part
// of Os is in fingerprint.hpp.
//
// Replica operations raise Util::Transient with their context ("scanning
// directory", "deleting", "renaming <a> to <b>", "writing symbolic link",
// "creating directory", "reading symbolic link").
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/name.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "system/system.hpp"
#include "zbase/prefs.hpp"

namespace Os {

// ------------------------------------------------------------ temporary names

inline constexpr const char* tempNamePrefix = ".zintra.";
inline constexpr const char* tempNameBaseSuffix = ".zintra.tmp";

// ".zintra.tmp", or "." + tag + ".zintra.tmp" once a tag is included.
const std::string& currentTempSuffix();
// tag must not be empty (InvalidArgument "Os.includeInTempNames").
void includeInTempNames(const std::string& tag);
// While it lives, this thread's temporary names carry tag as after
// includeInTempNames, whatever the process's carry: for a replica's scan on
// a thread of its own.  InvalidArgument as includeInTempNames.
class TempNamesOnThisThread {
 public:
  explicit TempNamesOnThisThread(const std::string& tag);
  ~TempNamesOnThisThread();
  TempNamesOnThisThread(const TempNamesOnThisThread&) = delete;
  TempNamesOnThisThread& operator=(const TempNamesOnThisThread&) = delete;

 private:
  std::optional<std::string> saved_;
};
// Names the synchronizer keeps for itself: those starting with ".zintra."
// (temporary, merge and diff files) or ending with ".zintra.tmp".
bool isTempFile(const std::string& name);
// While rsrc-aux is on: longer than 2 bytes and starting with "._".
bool isAppleDoubleFile(const std::string& name);

// A Path beside path (which must not be the root) named prefix + final name
// + suffix, with a counter "..NNN." before the suffix from the second
// candidate on; names are kept to 143 bytes by cutting the final name at a
// UTF-8 boundary and appending the MD5 of the whole name.  With fresh, the
// first candidate at which nothing exists.  The name is not reserved: use
// createTempFile to create a file under it.
Path genTempPath(bool fresh, const Fspath& fspath, const Path& path, const std::string& prefix,
                 const std::string& suffix);
Path tempPath(const Fspath& fspath, const Path& path, bool fresh = true);

// Creates a new temporary file beside path, exclusively (O_CREAT|O_EXCL,
// which never follows a link at the name), trying the next candidate name
// whenever one exists meanwhile.  Returns its Path and a write-only
// descriptor that the caller closes.  Util::Transient (context "creating
// temporary file").
struct TempFile {
  Path path;
  System::file_descr fd;
};
TempFile createTempFile(const Fspath& fspath, const Path& path, int perm);

// ------------------------------------------------------------ replica operations

bool exists(const Fspath& fspath, const Path& path);
std::string readLink(const Fspath& fspath, const Path& path);
// Every entry name but "." and ".."; a missing directory has none.
std::vector<Name> allChildrenOf(const Fspath& fspath, const Path& path);
// The entries the synchronizer sees: no temporary or AppleDouble names.
// Temporary files with the current suffix older than 30 days are deleted on
// the way; those of other tags are left alone.
std::vector<Name> childrenOf(const Fspath& fspath, const Path& path);
// A file (with its AppleDouble companion), a link or a whole directory tree.
// The walk never leaves the tree: the item's parent is reached from the root
// one component at a time and directories are opened relative to their
// parent, never following a link (but one that "follow" names above the
// item), so a directory swapped for a link during the walk loses only the
// link, and a parent swapped for one fails the delete.  A directory's mode
// is changed (to 0700) only when a removal inside it was refused.
void delete_(const Fspath& fspath, const Path& path);
// Tests only: called with the absolute path of the item once it has been
// looked at, of each directory inside it about to be opened, and of one
// that refused to open again before its mode is changed; empty for none.
void setDeleteHookForTests(std::function<void(const std::string&)> hook);
// Renames (replacing the target) and moves or drops the companion.
// Util::Transient "Rename (<name>): identical source and target <path>" when
// both are one path, before anything is touched.
void rename(const std::string& name, const Fspath& sourceFspath, const Path& sourcePath, const Fspath& targetFspath,
            const Path& targetPath);
void symlink(const Fspath& fspath, const Path& path, const std::string& target);
void createDir(const Fspath& fspath, const Path& path, const Props::t& props);

// ------------------------------------------------------------ fingerprints of files

// (data digest, resource-fork digest); the fork is digested first.
fullfingerprint fingerprint(const Fspath& fspath, const Path& path, const Fileinfo::t& info);
// A fingerprint of a file that did not change while it was read, with the
// file's fresh information; at most 10 rounds, each part re-read only when
// it changed.  Util::Transient "Failed to fingerprint file \"<path>\": the
// file keeps on changing".
std::pair<Fileinfo::t, fullfingerprint> safeFingerprint(const Fspath& fspath, const Path& path,
                                                        const Fileinfo::t& info,
                                                        const std::optional<fullfingerprint>& known);

// ------------------------------------------------------------ state directory and host name

// ZINTRA, else ".zintra" in the home directory (on Mac OS X, when that is
// missing, "Library/Application Support/Zintra" there); fixed at start-up.
// A directory named by ZINTRA that exists must be a directory owned by the
// user (else Util::Fatal "The state directory <dir> given by ZINTRA is not
// a directory" / "... is not owned by you"); one writable by other users is
// warned about.
const std::string& zintraDir();
// What zintraDir is computed from: the environment as it is now.
std::string computeZintraDir();
// The state directory joined with name.
std::string fileInZintraDir(const std::string& name);
// Creates the state directory (mode 0700) when it cannot be stat'ed;
// Util::Fatal "creating zintra directory <dir>" when that fails.  One that
// another process made meanwhile is fine when it is a directory owned by
// the user.
void createZintraDir();
// Tests only: called between the look at the state directory and its
// creation; empty for none.
void setCreateZintraDirHookForTests(std::function<void()> hook);
// Tests only: the directory used from now on; none: computed again at the
// next use.
void setZintraDirForTests(const std::optional<std::string>& dir);

// ZINTRALOCALHOSTNAME, else the machine's name; read at start-up.  A name
// holding '/' or a NUL is refused: Util::Fatal "The host name <name> given
// by ZINTRALOCALHOSTNAME must not hold '/' or a NUL byte", here and from
// myCanonicalHostName (on a client that sets no clientHostName).
const std::string& localHostName();
// What localHostName is computed from: the environment and the machine now.
std::string computeLocalHostName();
const Prefs::Pref<std::string>& clientHostNamePref();  // "clientHostName"
// On a server the local host name; on a client the clientHostName value.
std::string myCanonicalHostName();

// Module start-up: registers clientHostName, reads the environment.
void init();

}  // namespace Os
