// Files: the effect of one recon item on the replicas.
//
// The client drives every operation; each step that touches a replica is a
// root command run on the host that owns it, which also records the new
// state in that host's archive in memory.  A copy is built whole under a
// temporary name beside the target and only the final "rename" replaces
// the target; every replacement or deletion first rescans the target
// (checkNoUpdates), so a target changed since update detection fails the
// item instead of being overwritten.
//
// Sources: files_ops.cpp (delete, properties, copies and their root
// commands), files_rename.cpp (the rename into place and the commit log),
// files_conflict.cpp (conflict copies), files_diff.cpp (differences and
// listings), files_merge.cpp (merges).
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fs/common.hpp"
#include "fs/fileinfo.hpp"
#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "lwt/lwt.hpp"
#include "lwt/lwt_util.hpp"
#include "support/zutil.hpp"
#include "sync/copy.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace Files {

// Registers "copyonconflict" and the root and host commands; called by
// initModules.
void init();

// "copyonconflict" (boolean, default false).
const Prefs::Pref<bool>& copyonconflictPref();

// ------------------------------------------------------------ operations of propagation

// Deletes to path on toRoot (after rescanning it) and records NoArchive
// there and on fromRoot.
Lwt::Promise<Lwt::Unit> delete_(Common::root fromRoot, Path fromPath, Common::root toRoot, Path toPath,
                                Common::updateInfo toUpdate, bool notDefault);
// Gives the target the source's props and records both as synchronized.
Lwt::Promise<Lwt::Unit> setProp(Common::root fromRoot, Path fromPath, Common::root toRoot, Path toPath,
                                Props::t newProps, Props::t oldProps, Common::updateInfo fromUpdate,
                                Common::updateInfo toUpdate);
// Copies the file, link or tree at fromPath to toPath.  Parent props are
// outermost first (as update detection gives them); ReplaceExisting copies
// pass none.  Fails with the earliest error recorded; failed sub-paths are
// left not synchronized in the source's archive.
Lwt::Promise<Lwt::Unit> copy(Copy::update mode, Common::root fromRoot, Path fromPath, Common::updateInfo fromUpdate,
                             std::vector<Props::t> fromParentProps, Common::root toRoot, Path toPath,
                             Common::updateInfo toUpdate, std::vector<Props::t> toParentProps, bool notDefault,
                             Zutil::ItemId id);
// The root command "updateProps".
Lwt::Promise<Lwt::Unit> updateProps(Common::root r, Path path, std::optional<Props::t> props,
                                    Common::updateInfo u);

// The region every node of a copy is admitted to (weight 1); created with
// size 50, resized by propagation before each action.
const Lwt_util::region& copyRegion();

// (working directory, final path, temporary path, local path).
using targetPaths = std::tuple<Fspath, Path, Path, Path>;

// The parent props to send for the directories a copy must create: the
// source's beyond the depth the target already has, outermost first.
std::vector<Props::t> parentPropsToCreate(const std::vector<Props::t>& fromParents,
                                          const std::vector<Props::t>& toParents);
// Creates the missing parents of path below root, outermost first, each
// with the permission bits of the entry of props at the same depth counted
// from the innermost; stops when props run out.  Util::Transient with the
// context "creating parent directories".
void createParentDirectories(const Fspath& root, const Path& path, const std::vector<Props::t>& props);

// ------------------------------------------------------------ rename into place

// The root command "rename" on r's host.
Lwt::Promise<Lwt::Unit> rename(Common::root r, Path localPath, Fspath workingDir, Path tempPath, Path finalPath,
                               Common::updateInfo u, std::optional<Update::archive> arch, bool notDefault);
// Its body on this host.
void renameLocal(const Fspath& root, const Path& localPath, const Fspath& workingDir, const Path& tempPath,
                 const Path& finalPath, const Common::updateInfo& u, const std::optional<Update::archive>& arch,
                 bool notDefault);
// Moves workingDir/tempPath onto workingDir/finalPath, in one step where
// the system can replace the target, else in two with the commit log.
void performRename(const Fspath& root, const Path& localPath, const Fspath& workingDir, const Path& tempPath,
                   const Path& finalPath, const Update::archive& old);

// "DANGER.README" in the home directory.
std::string commitLogName();
// A path as the commit log writes it.
std::string escape(const std::string& s);
// Creates the commit log, exclusively, mode 0600, synced; Util::Fatal
// (context "writing commit log"), an existing one included.
void writeCommitLog(const std::string& source, const std::string& target, const std::string& tempPath);
// Util::Fatal (context "clearing commit log").
void clearCommitLog();
// Util::Fatal with the warning when this host has a commit log.
void processCommitLog();
// processCommitLog on every root's host, in turn.
Lwt::Promise<Lwt::Unit> processCommitLogs();

// ------------------------------------------------------------ conflict copies

// A copy of a target made before it is replaced, not yet named.
struct PendingCopy {
  Fspath fspath;
  Path path;
  Path tempPath;
};
// With notDefault and copyonconflict on, copies what exists at fspath/path
// to a fresh temporary name beside it.
std::optional<PendingCopy> prepareCopy(const Fspath& fspath, const Path& path, bool notDefault);
// Gives a pending copy the first free conflict-copy name of today, never
// replacing a name that appeared meanwhile.
void finishCopy(const std::optional<PendingCopy>& c);
// Deletes a pending copy whose target could not be replaced.
void discardCopy(const std::optional<PendingCopy>& c);
// path with " (conflict on YYYY-MM-DD)" (n = 0) or " (conflict #n on
// YYYY-MM-DD)" before its extension.
Path conflictCopyName(const Path& path, int n, const std::tm& date);

// The root command "setupTargetPaths" on r's host.
Lwt::Promise<targetPaths> setupTargetPaths(Common::root r, Path path);

// ------------------------------------------------------------ differences and listings

// "diff" (string, default "diff -u CURRENT2 CURRENT1").
const Prefs::Pref<std::string>& diffPref();

// Shows a command's output under the command text as title.
using displayFn = std::function<void(const std::string& command, const std::string& output)>;

// Runs the diff program on replica 1's and replica 2's versions of a file
// (both updates describe regular files) and hands its output to display.
// A remote version is first copied into a temporary file beside the local
// one (named after it with "#zintradiff-" or ".zintra.diff-" appended),
// which is deleted again however the display ends.  Drives the scheduler
// itself.  Util::Transient (context "diffing files", or the transfer's).
void diff(Common::root root1, Path path1, Common::updateInfo ui1, Common::root root2, Path path2,
          Common::updateInfo ui2, displayFn display, Zutil::ItemId id);

// The command text for the two files: the diff template with CURRENT1 and
// CURRENT2 replaced by the quoted paths, or, when it does not name
// CURRENT1, the template followed by both quoted paths.
std::string diffCommand(const std::string& current1, const std::string& current2);
// What the command interpreter is handed for a command text (native
// Windows adds one more pair of double quotes).
std::string shellCommandText(const std::string& command);
// Runs the diff command on the two files, reads its output to the end,
// displays it, then waits for the program (its exit status is ignored).
void displayDiff(const Fspath& current1, const Fspath& current2, const displayFn& display);

// The names of a local directory's entries ("." and ".." included) in
// increasing byte order.
std::vector<std::string> get_files_in_directory(const std::string& dir);
// Those names that the glob pattern matches as a whole (a leading dot
// must be matched explicitly).  Util::Transient (context "listing files").
std::vector<std::string> ls(const std::string& dir, const std::string& pattern);

// ------------------------------------------------------------ merges

// "keeptempfilesaftermerge" (boolean, default false, hidden).
const Prefs::Pref<bool>& keeptempfilesaftermergePref();

// Asked after the merge program ran, with the title "Results of merging
// <path>" and the program's output: true goes on, false cancels.
using mergeCallback = std::function<bool(const std::string& title, const std::string& text)>;

// Merges the two versions of a file (both sides are files) with the
// program the `merge` preference names for the path, in a working
// directory beside the version local to this host: copies of both versions
// (and of the last synchronized one, when a backup holds it) are handed to
// the program, its outputs analysed, the result copied back into both
// replicas and, when a common version resulted and an archive copy exists,
// recorded in both archives.  The temporary files are removed unless
// keeptempfilesaftermerge is set.  Drives the scheduler itself; every
// failure is Util::Transient and leaves the replicas as they were, unless
// it struck while copying back.
void merge(Common::root root1, Path path1, Common::updateInfo ui1, Common::root root2, Path path2,
           Common::updateInfo ui2, Zutil::ItemId id, mergeCallback showMergeFn);

// The command text: the template of the first `merge` pattern matching
// path, its variables (CURRENT1, CURRENT2, CURRENTARCHOPT, CURRENTARCH,
// NEW1, NEW2, NEWARCH, NEW, PATH) replaced in one pass by quoted values.
// Util::Transient when no pattern matches, none has a template, or
// CURRENTARCH is asked for without an archive version.
std::string formatMergeCmd(const Path& path, const std::string& current1, const std::string& current2,
                           const std::optional<std::string>& currentArch, const std::string& new1,
                           const std::string& new2, const std::string& newArch);

// ------------------------------------------------------------ services of other modules

// Update detection's operations on this host's archives (Update's own by
// default); tests replace them to fake a replica's history.  Members left
// empty keep the current ones.
struct UpdateOps {
  std::function<Update::archive(const Fspath&, const Path&, const Common::updateInfo&)> checkNoUpdates;
  std::function<Update::archive(const Fspath&, const Path&, const Common::updateInfo&)> updateArchive;
  std::function<void(const Fspath&, const Path&, const Update::archive&)> replaceArchiveLocal;
  std::function<void(const Fspath&, const Path&, const std::optional<Props::t>&, const Common::updateInfo&)>
      updateProps;
  std::function<Path(const Fspath&, const Path&)> translatePathLocal;
  // The root commands "replaceArchive" and "translatePath".
  std::function<Lwt::Promise<Lwt::Unit>(Common::root, Path, Update::archive)> replaceArchive;
  std::function<Lwt::Promise<Path>(Common::root, Path)> translatePath;
  // Whether fast checking is in use.
  std::function<bool()> useFastChecking;
};
void setUpdateOps(UpdateOps ops);
const UpdateOps& updateOps();

// The transfer of one file's contents: Copy::file, replaceable by tests.
using CopyFileFn = std::function<Lwt::Promise<Fileinfo::t>(
    Common::root, Path, Common::root, Fspath, Path, Path, Copy::update, Props::t, Os::fullfingerprint,
    std::optional<Fileinfo::stamp>, Osx::ressStamp, Zutil::ItemId)>;
void setCopyFile(CopyFileFn f);

// ------------------------------------------------------------ test hooks

struct Hooks {
  // Before each move of a two-step rename (step 1 or 2); may raise.
  std::function<void(int step)> beforeMove;
  // The date of conflict copies (empty: local time now).
  std::function<std::tm()> today;
  // Before the final rename of a conflict copy to name; may create it.
  std::function<void(const Fspath&, const Path&)> beforeKeepCopy;
};
void setHooksForTests(Hooks h);
// The commit log's path from now on (none: the home directory's).
void setCommitLogNameForTests(std::optional<std::string> name);

}  // namespace Files
