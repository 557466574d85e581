// Update: the archives of the local roots and the detection of what changed
// in a replica since they were written.
//
// An archive is what one replica looked like at the end of the last
// successful synchronization.  Each process keeps, for each of its local
// roots, the current archive, its properties and what it knows of the
// archive file in memory, keyed by the root's global name; the files live
// in the state directory under names made from the archive hash.
//
// Everything here runs on the scheduler thread; nothing needs a lock.
//
// The header is split into sections, one per concern, each owned by the
// source file named in its title.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fs/common.hpp"
#include "fs/fileinfo.hpp"
#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/name.hpp"
#include "fs/osx.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "lwt/lwt.hpp"
#include "support/codec.hpp"
#include "zbase/mymap.hpp"
#include "zbase/prefs.hpp"
#include "zbase/proplist.hpp"
#include "zbase/util.hpp"

namespace WorkPool {
class Pool;
}

namespace Update {

// Module start-up: the archive properties' keys, the preferences, the
// remote commands.  Called by initModules.
void init();

// ======================================================================
// The archive model (archive.cpp)
// ======================================================================

// The order of every children map: Name::compare of the case mode active at
// the time of the call.
struct NameOrder {
  int operator()(const Name& a, const Name& b) const { return Name::compare(a, b); }
};

struct NoArchive;
struct ArchiveDir;
struct ArchiveFile;
struct ArchiveSymlink;

// Nothing archived (NoArchive), a directory with its archived children, a
// regular file, or a symbolic link.  A default archive is NoArchive.
using archive = std::variant<NoArchive, ArchiveDir, ArchiveFile, ArchiveSymlink>;

// The children of an archived directory by name.  Copying is O(1): every
// change makes a new map sharing the untouched nodes, so an archive is never
// deep-copied and an old version stays valid for as long as it is held.
using ChildrenMap = MyMap::Make<Name, archive, NameOrder>;

// Props as archives hold them.
using PackedProps = Props::Packed;

struct NoArchive {
  bool operator==(const NoArchive&) const = default;
};

// For a directory the length of its props is the change stamp of fast
// checking, not a size.
struct ArchiveDir {
  ArchiveDir() = default;
  ArchiveDir(const Props::t& props, ChildrenMap children) : props_(props), children_(std::move(children)) {}
  ArchiveDir(const PackedProps& props, ChildrenMap children) : props_(props), children_(std::move(children)) {}

  Props::t props() const { return props_.get(); }
  const PackedProps& packedProps() const { return props_; }
  const ChildrenMap& children() const { return children_; }

  // Same props and the same children (names by bytes, archives by ==).
  bool operator==(const ArchiveDir& o) const;

 private:
  PackedProps props_;
  ChildrenMap children_;
};

// A regular file: props, the fingerprint of data and resource fork, the
// fast-check stamp and the resource fork's stamp.  Kept in 56 bytes: the
// digest inline, the rare parts (pseudo fingerprints, resource forks,
// non-zero ByCtime times) in a block of their own.
struct ArchiveFile {
  ArchiveFile();
  ArchiveFile(const Props::t& props, const Os::fullfingerprint& fingerprint, const Fileinfo::stamp& stamp,
              const Osx::ressStamp& ress);
  ArchiveFile(const ArchiveFile& o);
  ArchiveFile& operator=(const ArchiveFile& o);
  ArchiveFile(ArchiveFile&&) noexcept;
  ArchiveFile& operator=(ArchiveFile&&) noexcept;
  ~ArchiveFile();

  Props::t props() const { return props_.get(); }
  const PackedProps& packedProps() const { return props_; }
  Os::fullfingerprint fingerprint() const;
  Fileinfo::stamp stamp() const;
  Osx::ressStamp ress() const;

  bool operator==(const ArchiveFile& o) const;

 private:
  struct Rare;
  PackedProps props_;
  std::unique_ptr<const Rare> rare_;
  std::array<unsigned char, 16> digest_{};
  std::int32_t inode_ = 0;
  Fingerprint::t::Kind fpKind_ = Fingerprint::t::Kind::Dummy;
  bool byInode_ = false;
  friend std::int64_t fingerprintHashOf(const ArchiveFile& f);
};

struct ArchiveSymlink {
  std::string target;
  bool operator==(const ArchiveSymlink&) const = default;
};

// "NoArchive", "ArchiveDir", "ArchiveFile" or "ArchiveSymlink".
std::string archive2string(const archive& a);

// Structural equality (names compared by their bytes).
bool archiveEqual(const archive& a, const archive& b);

// The checksum of an archive: below 2^30, the same on every host and build.
// path lists the names from the directory of `a` up to the root, deepest
// first; h is the start value (0 for a root).  Util::Fatal "Corrupted
// archive: the file %s occurs twice in path %s" or "Corrupted archive: the
// files %s and %s are not correctely ordered in directory %s" when a
// children map is not strictly increasing under the active case mode.
// Linear in the size of the archive, in constant stack depth.
int checkArchive(const std::vector<Name>& path, const archive& a, int h);

// A load's (checksum, magic) per root; nothing for a root without archive.
using ArchiveId = std::optional<std::pair<int, std::string>>;
// True for no roots; false when the first has nothing; else whether all
// equal the first.
bool archivesIdentical(const std::vector<ArchiveId>& l);

// ---------------------------------------------------------------- archive properties

// The keys registered here, in this order.
const Proplist::Key<std::int64_t>& dirStampKey();  // "unchanged directory stamp"
const Proplist::Key<std::string>& caseModeKey();   // "case mode": Case modeDesc
using UpdatePredicates = std::vector<std::pair<std::string, std::vector<std::string>>>;
const Proplist::Key<UpdatePredicates>& updatePredicatesKey();         // "update predicates"
const Proplist::Key<Prefs::BoolWithDefaultValue>& rsrcKey();          // "rsrc pref"

// Registers a key whose values are stored with the archive (the codec
// writes them); for start-up only.
template <class T>
Proplist::Key<T> registerArchiveProperty(const std::string& name);

// The properties in the archive file's encoding, and back.  Decoding raises
// Codec::DecodeError; values under names not registered are dropped.
std::string encodeArchiveProps(const Proplist& props);
Proplist decodeArchiveProps(Codec::Reader& r);

// ---------------------------------------------------------------- in-memory tables

// One entry per local root, keyed by the root's global name
// (thisRootsGlobalName).  They live for the whole process.
Util::StringMap<archive>& archives();
Util::StringMap<Proplist>& archiveProperties();
// The main archive file as this process last read or wrote it.
Util::StringMap<Fileinfo::t>& archiveFileInfos();

// NotFound when the root has no entry.
archive getArchive(const std::string& globalName);
// The archive of a local root, or a Transient when it has not been loaded
// yet (a peer's request out of turn): an error for that request only.
archive loadedArchive(const Fspath& root);
void setArchiveLocal(const std::string& globalName, const archive& a);
Proplist getArchiveProps(const std::string& globalName);
void setArchivePropsLocal(const std::string& globalName, const Proplist& props);

// Whether two infos of a file show it unchanged: both regular files, same
// time (Props::same_time), same length, and stamps that agree (equal
// ByInode inode numbers, or both ByCtime whatever their times).
bool fileUnchanged(const Fileinfo::t& a, const Fileinfo::t& b);
// False when nothing is recorded for the root; else fileUnchanged of the
// recorded and the current info of its main archive file.
bool archiveUnchanged(const Fspath& fspath, const Fileinfo::t& current);

// ---------------------------------------------------------------- archive files

// (archive, checksum, magic, properties) as read from a file.
struct LoadedArchive {
  archive arch;
  int checksum = 0;
  std::string magic;
  Proplist props;
};

// Reads an archive file written for globalName.  Nothing when the file does
// not exist, and nothing, after a warning, when its first line names
// another format or its second line another root (the old file is then
// overwritten at the next commit).  Util::Fatal "Archive file seems damaged
// (%s): throw away archives on both machines and try again" for damaged
// contents, a file cut short before its archive (an empty one) included;
// other failures are fatal with the context "loading archive".
// The file is read with one read and decoded without recursion.
std::optional<LoadedArchive> loadArchiveLocal(const std::string& file, const std::string& globalName);
// loadArchiveLocal in two steps: the file read and its header checked (the
// warnings and the texts of a file cut before its archive are this
// step's), then the archive decoded from the bytes, which touches nothing
// else and so may run on another thread (Util::Fatal for a damaged
// archive, as loadArchiveLocal).
struct ArchiveBytes {
  std::string buf;
  std::size_t pos = 0;  // where the encoded archive starts
};
std::optional<ArchiveBytes> readArchiveHeader(const std::string& file, const std::string& globalName);
LoadedArchive decodeArchiveBytes(const ArchiveBytes& b);

// Writes an archive file (0600): to a temporary file beside it, synced,
// then renamed over it, so a crash leaves the old file or the new one.
// Failures are fatal with the context "saving archive" and name the
// archive file ("<file>: <message>").  The caller computes the checksum.
void storeArchiveLocal(const std::string& file, const std::string& globalName, const archive& a, int checksum,
                       const std::string& magic, const Proplist& props);

// Line 1 of every archive file: "Zintra archive format 22".
std::string archiveFormatLine();
inline constexpr int archiveFormat = 22;

// Prints the archive on Util's formatter: one line per entry, one more
// column of indentation per directory level.
void showArchive(const archive& a);
// Writes "zintra.dump" in the home directory with the root's archive
// (body of the root command "dumpArchive").  NotFound when the root has
// no archive in memory.
Lwt::Promise<Lwt::Unit> dumpArchiveLocal(Fspath fspath, Lwt::Unit);

namespace detail {
// A 0600 copy of from at to, written as storeArchiveLocal writes (through
// a synced temporary file renamed over to).  SysError "<file>: <message>"
// naming from or to.
void copyArchiveFile(const std::string& from, const std::string& to);
// Tests: called before each system call that writes an archive file (the
// store and the copy above), with the call's name and its file: "open",
// "write", "fsync", "close" (the temporary file), "rename" ("<temporary>
// <file>"), "fsyncdir" (the directory).  It may raise, an OsError failing
// the call as the system would.  Empty: nothing is called.
void setArchiveWriteHookForTests(std::function<void(const std::string& call, const std::string& file)> hook);
}  // namespace detail

// ======================================================================
// Archive names and root names (archive_names.cpp)
// ======================================================================

// Which file of a root is meant; its prefix starts the file name.
enum class ArchiveFileKind { MainArchive, NewArchive, ScratchArchive, LockFile, FingerprintCache };
ZINTRA_CODEC_ENUM(ArchiveFileKind, ArchiveFileKind::FingerprintCache)
// "ar", "tm", "sc", "lk", "fp".
std::string archiveFilePrefix(ArchiveFileKind k);

const Prefs::Pref<std::string>& rootsNamePref();               // "rootsName" (hidden)
const Prefs::Pref<std::vector<std::string>>& rootaliasPref();  // "rootalias"
const Prefs::Pref<bool>& showarchivePref();                    // "showarchive", alias "showArchiveName"

// The current value of rootsName.
std::string getRootsName();
// Sets rootsName from the installed roots: their global names (local roots
// named by this host), aliased, sorted by bytes and joined with ", ".  The
// interfaces call it each time the roots are installed, before any archive
// is touched.
void storeRootsName();
// The roots name of the given roots, as storeRootsName computes it.
std::string rootsNameOf(const std::vector<Common::root>& roots);
// The rendered root, replaced by the right side of the first rootalias
// entry whose left side equals it.  Util::Fatal "rootalias %s should be two
// strings separated by ' -> '" when any entry is malformed.
std::string root2stringOrAlias(const Common::root& r);
// The global name of a local root as this process sees it (this host
// named as a server names itself, a client by clientHostName).
std::string thisRootsGlobalName(const Fspath& fspath);
// Lower-case hexadecimal MD5 of "<global name>;<rootsName>;22": 6 digits
// under Win32, 32 otherwise.
std::string archiveHash(const Fspath& fspath);
// (prefix + hash, global name).
std::pair<std::string, std::string> archiveName(const Fspath& fspath, ArchiveFileKind kind);
// Temporary names made from now on carry this root's hash.
void addHashToTempNames(const Fspath& fspath);
// "Archive for root %s synchronizing roots %s": line 2 of the root's
// archive files.
std::string verboseArchiveName(const std::string& globalName);

// The root command "archiveName": on the root's host, (file name, host
// name, whether the file exists in that host's state directory).
Lwt::Promise<std::tuple<std::string, std::string, bool>> archiveNameOnRoot(Common::root r, ArchiveFileKind kind);


// ======================================================================
// Loading, locking and crash recovery (load.cpp)
// ======================================================================

// "ignorearchives": behave as on a first run of these replicas.
const Prefs::Pref<bool>& ignorearchivesPref();
// "ignorelocks": go on when lock files of an earlier run are left.
const Prefs::Pref<bool>& ignorelocksPref();

// Whether the archives existed on the roots (false on a first run); true at
// start-up, set by crash recovery and by a load under ignorearchives.  Read
// by the interfaces.
bool archivesExisted();
// Whether this run holds the lock files of every root.
bool archivesLocked();

// The mode recorded in an archive magic: the text before its first 0x00
// byte; the current modeDesc for an empty magic; for a magic without 0x00,
// "some non-Unicode" when the current mode is Unicode case insensitive,
// else the current modeDesc.
std::string archiveMode(const std::string& magic);

// Installs what was read for the root (the magic's mode as its "case mode"
// property; the file's info recorded) and answers (checksum, magic); an
// archive made in another case mode first fills the fingerprint cache.
Lwt::Promise<ArchiveId> setArchiveData(std::string globalName, Fspath fspath, LoadedArchive loaded,
                                       Fileinfo::t info);
// The root holds NoArchive with empty properties (the current "case mode")
// and no recorded file; answers (0, "").
Lwt::Promise<ArchiveId> clearArchiveData(std::string globalName);

// The fingerprint cache as loading fills it from an archive: opened on the
// root's cache file, fed every archived file, closed.  The cache module
// installs it at start-up; until then filling does nothing.
struct CacheFeed {
  std::function<void(const std::string& cacheFile)> open;
  std::function<void(const Path& path, const ArchiveFile& file)> save;
  std::function<void()> close;
};
void setCacheFeed(CacheFeed feed);
// Every ArchiveFile of the archive goes to the cache of the root, parents'
// children in increasing name order.
void populateCacheFromArchive(const Fspath& fspath, const archive& a);
void populateCacheFromArchiveRec(const Path& path, const archive& a);

// Takes the root's lock file; nothing when taken, else "The file %s on
// host %s should be deleted".  Util::Transient on system errors.
std::optional<std::string> lockArchiveLocal(const Fspath& fspath);
void unlockArchiveLocal(const Fspath& fspath);

// The root's "loadArchive" body.  With optimize, nothing when the archive
// cannot be trusted as it stands (a new archive or a lock file lies beside
// it, the file changed while read, or it is missing or rejected); (0, "")
// when the archive in memory is still that of the unchanged file.
// Without optimize, an archive file rejected for its header (format or
// roots) also answers nothing, after its warning: the caller then sets the
// archives of every root aside (see loadArchives).
Lwt::Promise<ArchiveId> loadArchiveForRoot(Fspath fspath, bool optimize);

// On the client: "loadArchive" on every root; (identical, results in the
// user's root order).  Without optimize, disagreement is Util::Fatal
// "Internal error: On-disk archives are not identical. ..."; a root whose
// archive file was rejected makes every root hold NoArchive, so the run
// goes on as a first one and its commit replaces both files.
Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> loadArchives(bool optimize);
// Takes the lock on every root.  When some lock is held elsewhere (and
// ignorelocks is off), or taking one fails, the locks taken are released
// and Util::Fatal "Warning: the archives are locked. ..." (or the failure)
// is raised.
Lwt::Promise<Lwt::Unit> lockArchives();
// Releases every root's lock when this run holds them.
Lwt::Promise<Lwt::Unit> unlockArchives();
// With the locks held: completes or discards a commit left half done,
// then judges the main archives (Util::Fatal "Warning: inconsistent
// state. ..." when some roots lack theirs; the no-archive warning when all
// do).
Lwt::Promise<Lwt::Unit> doArchiveCrashRecovery();

// The "archivesExist" body: (main archive exists, new archive exists).
std::pair<bool, bool> archivesExistLocal(const Fspath& fspath);

// ======================================================================
// Two-phase commit (commit.cpp)
// ======================================================================

// A commit's identity: the active modeDesc, 0x00, the time in whole seconds
// without decimals, ".", the process id.
std::string makeArchiveMagic();

// "prepareCommit": the checksum of the root's archive, with which, the
// magic and the properties the scratch archive is written.
Lwt::Promise<std::optional<int>> prepareCommitLocal(Fspath fspath, std::string magic);
// "commitArchive": the scratch file becomes the new one.
void commitArchiveLocal(const Fspath& fspath);
// "postCommitArchive": the new file becomes the main one (a hard link, or
// a 0600 copy where links fail); its info is recorded.
void postCommitArchiveLocal(const Fspath& fspath);
// "removeArchive": the root's file of that kind goes; a missing file is no
// error.
void removeArchiveLocal(const Fspath& fspath, ArchiveFileKind kind);

// The client's callers of the commit's root commands.
Lwt::Promise<Lwt::Unit> removeArchiveOnRoot(Common::root r, ArchiveFileKind kind);
Lwt::Promise<Lwt::Unit> postCommitArchiveOnRoot(Common::root r);
Lwt::Promise<Lwt::Unit> dumpArchiveOnRoot(Common::root r);

// Writes the archives of every root in two phases, under the locks, run to
// completion on the scheduler.  Different checksums keep the old archives:
// both hosts dump theirs and Util::Fatal "Internal error: New archives are
// not identical. ..." is raised.
void commitUpdates();

// Tests: called with the name of each point reached, in this process:
// "<cmd>Local" after a root's local step of a commit or a recovery
// ("prepareCommitLocal", "commitArchiveLocal", "postCommitArchiveLocal",
// "removeArchiveLocal"; "postCommitArchiveLocal:unlinked" between removing
// the old main archive and linking the new one), and "<round>" when the
// client finishes a round
// ("prepareCommit", "commitArchive", "postCommitArchive", "removeArchive",
// "recovery:postCommitArchive", "recovery:removeArchive").  It may raise
// or end the process.  Also called with "read <file>" before each archive
// file is read.
void setCommitPointHookForTests(std::function<void(const std::string& point)> hook);
// Tests: archivesExisted true, archivesLocked false, no tables cleared.
void resetLoadStateForTests();
// Tests: link(2) as postCommitArchive sees it, replaceable to fail as a
// file system without hard links does (empty: the real call).
void setArchiveLinkForTests(int (*link)(const char*, const char*));
namespace detail {
// Runs the test hook of setCommitPointHookForTests, if any; else
// killAtTestPoint.
void commitPointReached(const std::string& point);
// Test hook, for the whole-program tests only: when the environment
// variable ZINTRA_TEST_KILL_AT names a point (as listed above), the
// process kills itself with SIGKILL on reaching it, as a crash or a
// "kill -9" would end it.  The variable is read once; nothing else reads it.
void killAtTestPoint(const std::string& point);
}  // namespace detail

}  // namespace Update

// ----------------------------------------------------------------------
// Template definitions

namespace Update {
namespace detail {
struct ArchivePropertyCodec {
  std::string name;
  // The encoded value when present in the list.
  std::function<std::optional<std::string>(const Proplist&)> encode;
  // Adds the decoded value to the list.
  std::function<Proplist(const std::string&, const Proplist&)> decode;
};
void addArchivePropertyCodec(ArchivePropertyCodec c);
}  // namespace detail

template <class T>
Proplist::Key<T> registerArchiveProperty(const std::string& name) {
  Proplist::Key<T> k = Proplist::register_<T>(name);
  detail::addArchivePropertyCodec(detail::ArchivePropertyCodec{
      name,
      [k](const Proplist& l) -> std::optional<std::string> {
        if (!Proplist::mem(k, l)) return std::nullopt;
        return Codec::encodeString(Proplist::find(k, l));
      },
      [k](const std::string& bytes, const Proplist& l) { return Proplist::add(k, Codec::decodeString<T>(bytes), l); }});
  return k;
}
}  // namespace Update

// An archive travels and rests as the variant it is (tags in the order
// directory, file, link, nothing); directories as their props and the
// count and (name, archive) pairs of their children in increasing order.
// Encoding and decoding walk the tree without recursion; decoding rebuilds
// each children map from its stored order without comparisons (check it
// with checkArchive) and refuses trees deeper than Update::maxArchiveDepth.
namespace Update {
inline constexpr std::size_t maxArchiveDepth = 4096;
void encodeArchive(Codec::Writer& w, const archive& a);
archive decodeArchive(Codec::Reader& r);
}  // namespace Update
namespace Codec {
template <>
struct Traits<Update::archive> {
  static constexpr std::size_t minSize = 1;
  static void encode(Writer& w, const Update::archive& a) { Update::encodeArchive(w, a); }
  static Update::archive decode(Reader& r) { return Update::decodeArchive(r); }
};
}  // namespace Codec

// ======================================================================
// Paths in the archive, path trees, fast checking and the scan of a
// subtree (paths.cpp, fastcheck.cpp, scan.cpp)
// ======================================================================

#include "fs/pred.hpp"

namespace Update {

// ---------------------------------------------------------------- paths in the archive (paths.cpp)

// (prefix joined with path as the archive spells it, the entry at path or
// NoArchive).  Names the archive does not hold keep the caller's spelling.
std::pair<Path, archive> getPathInArchive(const archive& a, const Path& prefix, const Path& path);
// path as the root's archive spells it.  Util::Transient "The archive of
// <root> is not loaded..." when no archive of the root is installed on
// this host.
Path translatePathLocal(const Fspath& root, const Path& path);
// The root command "translatePath": translatePathLocal on the root's host.
Lwt::Promise<Path> translatePath(Common::root r, Path path);

// Given the entry at the path (or NoArchive) and the path as spelled on the
// way down, the new entry; NoArchive removes it.
using ArchiveAction = std::function<archive(const archive&, const Path&)>;
// The archive with the entry at path replaced by action's answer.
// Directories missing on the way are made up with Props::dummy() (files and
// links on the way become such directories) and dropped again when they end
// with no children; real directories stay, even empty.  Untouched subtrees
// are shared with the argument.  An exception from action changes nothing.
archive updatePathInArchive(const archive& a, const Fspath& root, const Path& prefix, const Path& path,
                            const ArchiveAction& action);

// The paths a watcher reported, as a tree of names.  Absent (an empty
// optional) is the empty set of paths; SomeChildren of an empty map
// selects nothing below itself either.
struct WholeSubtree;
struct SomeChildren;
using pathTree = std::variant<WholeSubtree, SomeChildren>;
using PathTreeChildren = MyMap::Make<Name, pathTree, NameOrder>;
struct WholeSubtree {};
struct SomeChildren {
  PathTreeChildren children;
};
bool pathTreeEqual(const std::optional<pathTree>& a, const std::optional<pathTree>& b);

pathTree addPathToTree(const Path& path, const std::optional<pathTree>& tree);
std::optional<pathTree> pathTreeOfList(const std::vector<Path>& paths);
// The tree without everything at and below path; a WholeSubtree stays
// whole.
std::optional<pathTree> removePathFromTree(const Path& path, const pathTree& tree);
std::optional<pathTree> removePathsFromTree(const std::vector<Path>& paths, const std::optional<pathTree>& tree);
std::optional<pathTree> getSubTree(const Path& path, const pathTree& tree);

// ---------------------------------------------------------------- fast checking (fastcheck.cpp)

// The settings of one scan.
struct ScanSettings {
  bool fastCheck = false;
  // Fast checking on a Unix host: only then may a directory's listing be
  // skipped on the strength of its change stamp.
  bool dirSkipping = false;
  std::int64_t unchangedDirStamp = 0;
  std::string archiveHash;
  // Status lines are shown on the client only.
  bool showStatus = false;
  // Set for a scan off the scheduler's thread: takes the status line's
  // path in place of the status line, which only that thread may draw.
  std::function<void(const Path&)> statusTo;
};

using ChildUpdates = std::vector<std::pair<Name, Common::updateInfo>>;
// (replacement archive entry, if any, and the update of a path).
using ScanResult = std::pair<std::optional<archive>, Common::updateInfo>;

const Prefs::Pref<Prefs::BoolWithDefaultValue>& fastcheckPref();  // "fastcheck"
const Pred& immutablePred();                                      // "immutable"
const Pred& immutablenotPred();                                   // "immutablenot"

// fastcheck is True or Default.
bool useFastChecking();
// Directories whose archived time lies before 1990 are always listed.
inline constexpr double dirStampThresholdDate = 631152000.0;

// Once per scan: the archive's directory stamp, made fresh (and stored in
// the root's archive properties) on the first scan and whenever the
// patterns that decide what the walk sees or the resource-fork setting
// changed since it was made.  NotFound when the root has no properties.
std::int64_t checkNoUpdatePredicateChange(const std::string& globalName);
// Whether a directory need not be listed: skipping allowed, marked with
// this archive's stamp and its inode, same time, and an archived time
// from 1990 on.
bool dirContentsClearlyUnchanged(const Fileinfo::t& info, const Props::t& archProps, const ScanSettings& settings);
// After the children of a directory were scanned: the props to keep in its
// archive entry (mark set when no name was added, removed or changed kind
// and the directory itself is unchanged, cleared otherwise) and whether
// they differ from archProps.  Util::Transient as Fileinfo::unchanged.
std::pair<Props::t, bool> directoryCheckContentUnchanged(const Fspath& root, const Path& path,
                                                         const Fileinfo::t& info, const Props::t& archProps,
                                                         const ChildUpdates& updates, const ScanSettings& settings);
// Every child update is an Updated of the kind the archive held.
bool noChildChange(const ChildUpdates& updates);
bool isPropUnchanged(const Props::t& a, const Props::t& b);
Common::updateInfo checkPropChange(const Props::t& props, const archive& a, const Props::t& archProps);
// For a file the archive holds as a file: unchanged without reading it
// when the fast check allows, else fingerprinted (through Fpcache); a
// file with the same contents gets a replacement entry with its new stamp
// and time.
ScanResult checkContentsChange(const Fspath& root, const Path& path, const Fileinfo::t& info, const archive& a,
                               const Props::t& archProps, const Os::fullfingerprint& archFp,
                               const Fileinfo::stamp& archStamp, const Osx::ressStamp& archRess,
                               const ScanSettings& settings);

// ---------------------------------------------------------------- the scan of a subtree (scan.cpp)

// The status of a listed name; Abs for an archived name not listed.
enum class ChildStatus { Ok, Dup, BadEnc, BadName, Abs };
using Listing = std::vector<std::pair<Name, ChildStatus>>;

// The update of path and everything below it against its archive entry,
// with the replacement entry when only bookkeeping changed (new stamps,
// directory marks, names respelled under the case mode).  A Util::Transient
// error becomes the path's ScanError; the siblings of a failed path are
// still scanned.  Never yields.
ScanResult buildUpdateRec(const archive& a, const Fspath& root, const Path& path, const ScanSettings& settings);

struct ChildrenScan {
  std::optional<ChildrenMap> children;  // present when some child changed
  ChildUpdates updates;                 // ascending by name
  bool emptied = false;
  bool ignoredArchived = false;
};
ChildrenScan buildUpdateChildren(const Fspath& root, const Path& path, const ChildrenMap& children, bool clear,
                                 const ScanSettings& settings);

// The listing of a directory ascending by Name::compare, names equal under
// the case mode collapsed into the first listed (status Dup).
Listing getChildren(const Fspath& root, const Path& path);
ChildStatus checkFilename(const Name& name);
// The ScanError text of a name that cannot be synchronized (Dup, BadEnc,
// BadName); "" for the others.
std::string badNameMessage(ChildStatus s, const Path& p);
ChildStatus childStatus(const Name& name, int count);
// Names sorted descending by Name::compare -> (name, status) ascending.
Listing findDuplicates(const std::vector<Name>& sortedDescending);
Common::archivedState oldInfoOf(const archive& a);

// The throttled status line of the scan: one charge per examined item,
// shown at most every 0.05 seconds and only every ten items or after a
// large file.
void showStatus(const ScanSettings& settings, const Path& path);
void showStatusAddLength(const ScanSettings& settings, const Fileinfo::t& info);
// Tests: the clock of the status line (empty: the real one) and the
// throttle state back to its start.
void setStatusClockForTests(std::function<double()> now);

// Tests: observe or fail the steps of a scan.  `examine` runs before a path
// is inspected, `list` before a directory is listed, `fingerprint` before a
// file's contents are fingerprinted (or found in the cache); each may raise.
// They run on the scan's thread: with two replicas scanned at once, on two
// threads at the same time.
struct ScanHooks {
  std::function<void(const Path&)> examine, list, fingerprint;
};
void setScanHooksForTests(ScanHooks hooks);
const ScanHooks& scanHooks();

}  // namespace Update

// ======================================================================
// Archive maintenance after reconciliation and propagation, and the checks
// against the replica before propagation changes it (maintenance.cpp,
// checks.cpp)
// ======================================================================

#include "support/tree.hpp"
#include "support/zutil.hpp"

namespace Update {

// ---------------------------------------------------------------- applying updates (maintenance.cpp)

// The entry after the update is applied to it.  A DataUnchanged update on
// anything but a file is an internal error (Util::Fatal).
archive updateArchiveRec(const Common::updateInfo& update, const archive& a);
// The entry without what is ignored at or below path, props stripped of
// what is not synchronized.
archive stripArchive(const Path& path, const archive& a);
// The entry that path of root will have once update is propagated, without
// its ignored parts.  The root's archive is not changed.  NotFound when the
// root has no archive on this host.
archive updateArchive(const Fspath& root, const Path& path, const Common::updateInfo& update);

// ---------------------------------------------------------------- the backup hook

// Called for every path recorded as equal on both replicas, just before its
// archive entry is replaced, with the root and the path as the archive
// spells it.  Does nothing until the backup module installs its own; what
// it raises (Util::Transient) leaves the root's archive as it was.
using StasherFun = std::function<void(const Fspath&, const Path&)>;
void setStasherFun(StasherFun f);
void stasherFun(const Fspath& root, const Path& path);

// ---------------------------------------------------------------- recording paths equal

// One replica's share of the paths found equal: labels are its names,
// values what was found there.
using EqualTree = Tree::t<Name, Common::foundContent>;
// Both replicas' shares in one tree: labels (name in replica 1, name in
// replica 2), values (found in replica 1, found in replica 2).
using EqualPairTree = Tree::t<std::pair<Name, Name>, std::pair<Common::foundContent, Common::foundContent>>;

// Records every path of the tree as synchronized with what was found there
// in the root's archive (the backup hook first, for each).  Whatever
// raises leaves the archive as it was for the whole call.  NotFound when
// the root has no archive on this host.
void markEqualLocal(const Fspath& root, const EqualTree& equals);
// On the client: sends each root its share ("markEqual") and runs the
// scheduler until both are done; nothing at all for an empty tree.
// Reconciliation calls it every 5000 equal paths and once at the end.
void markEqual(const EqualPairTree& equals);

// ---------------------------------------------------------------- replacing entries

// The root's archive with newEntry at path (NoArchive removes it).
void replaceArchiveLocal(const Fspath& root, const Path& path, const archive& newEntry);
// replaceArchiveLocal on the root's host (root command "replaceArchive").
Lwt::Promise<Lwt::Unit> replaceArchive(Common::root r, Path path, archive newEntry);
// The root command "inspectFilesystem": does nothing and answers at once.
Lwt::Promise<Lwt::Unit> inspectFilesystem(Common::root r);

// The entry with the props and data of update, then props (when given)
// laid over its props.  Updates of links, deletions and errors are internal
// errors (Util::Fatal), as are props for a link or nothing.
archive doUpdateProps(const archive& a, const std::optional<Props::t>& props, const Common::updateInfo& update);
// Records in the root's archive the props just set on path, without a
// rescan.
void updateProps(const Fspath& root, const Path& path, const std::optional<Props::t>& props,
                 const Common::updateInfo& update);

// ---------------------------------------------------------------- what the fast check could miss

// Whether a change of this file could pass the fast check unseen: fast
// checking on, same time and length as archived, not a file whose time and
// length are never trusted, resource fork unchanged.
bool fastCheckMiss(const Path& path, const Props::t& props, const Osx::ressStamp& ress, const Props::t& archProps,
                   const Osx::ressStamp& archRess);
// No file has the stamp ByInode(-1), so a file archived with it fails the
// next fast check and is read again.
inline constexpr int impossibleInode = -1;
archive doMarkPossiblyUpdated(const archive& a);
// The next scan of root reads the file at path whatever its time and
// length say.
void markPossiblyUpdated(const Fspath& root, const Path& path);
// markPossiblyUpdated for every changed file in update (at path and below)
// whose change fastCheckMiss says the fast check could miss.
void markPossiblyUpdatedRec(const Fspath& root, const Path& path, const Common::updateInfo& update);

// ---------------------------------------------------------------- sizes

// (number of items, number of bytes); sizes add component-wise.
using Size = std::pair<int, Zutil::ByteCount>;
Size sizeAdd(const Size& a, const Size& b);
// One item: the length of the data and of the resource fork.
Size fileSize(const Props::t& props, const Osx::ressStamp& ress);
Size archiveSize(const archive& a);
// What the update represents against the entry it applies to.
Size updateSizeRec(const archive& a, const Common::updateInfo& update);
// updateSizeRec against the entry at path in the local root's archive
// (Globals::localRoot), which serves for the updates of both replicas.
Size updateSize(const Path& path, const Common::updateInfo& update);

// action(root, path of the file, its fingerprint) for every file of the
// entry, which lies at path; directories in ascending name order.
using FileAction = std::function<void(const Fspath&, const Path&, const Os::fullfingerprint&)>;
void iterFiles(const Fspath& root, const Path& path, const archive& a, const FileAction& action);

// ---------------------------------------------------------------- checks before propagation (checks.cpp)

// On the replica's host, before propagation replaces, deletes or changes
// path: rescans it (every file read, every directory listed) against the
// entry the archive would hold if the replica were still as update
// detection found it (update), and answers that entry.  Util::Transient
// "Destination updated during synchronization\n" and the finding when
// anything differs; changed files the fast check could have missed are
// first marked possibly updated in the root's archive.
archive checkNoUpdates(const Fspath& root, const Path& path, const Common::updateInfo& update);
// Nothing for NoChange; otherwise Util::Transient with the first finding in
// found ("Could not check destination:\n" and the message for a scan
// error).
void explainUpdate(const Path& path, const Common::updateInfo& found);
// Util::Transient "Destination updated during synchronization\n" + text,
// with the advice to turn fastcheck off when hint is set.
[[noreturn]] void reportUpdate(bool hint, const std::string& text);

}  // namespace Update

// ======================================================================
// The update detection walk (walk.cpp)
// ======================================================================

namespace Update {

// The answer of a scan for one path to synchronize: the path as the
// replica spells it (the file system's spelling for names that exist, the
// caller's for the others, the archive's for ignored and unreachable
// paths), its update, and the props of the existing directories above it,
// the root's first.
struct FoundUpdate {
  Path path;
  Common::updateInfo update;
  std::vector<Props::t> ancestors;
};
ZINTRA_CODEC_FIELDS(FoundUpdate, path, update, ancestors)

// The paths of the items the previous run found different, per replica;
// only the first list is read.
using PreviousPaths = std::optional<std::pair<std::vector<Path>, std::vector<Path>>>;

// "mountpoint": paths below the root that must exist after every scan.
const Prefs::Pref<std::vector<std::string>>& mountpointPref();

// The scan of one local root against its archive (the body of "find"):
// one answer per path, in their order.  The refreshed archive (new stamps,
// directory marks, respelled names) replaces the root's archive in memory
// at the end.  With wantWatcher the file watcher is started on a full
// scan; a later scan of the same paths under the same directory stamp,
// given previous, rescans only what the watcher reported and the previous
// run's differences.  A watcher that dies or fails during the scan costs a
// full scan (with a new watcher), not the run.  Util::Transient from the
// way down to a path fails the scan, leaving the archive as it was;
// Util::Fatal for a missing mountpoint (after the archive was stored).
std::vector<FoundUpdate> findLocal(bool wantWatcher, const Fspath& root, const std::vector<Path>& paths,
                                   const PreviousPaths& previous);

// Each path with its part of the tree of changed paths, in the order of
// paths; a path inside an earlier one (in Path::compare order) finds the
// changes below it taken already.
std::vector<std::pair<Path, std::optional<pathTree>>> filterPaths(const std::vector<Path>& paths,
                                                                  const std::vector<Path>& changed);

// (the archive with the entry at here + rest refreshed, the update there,
// the path as spelled, the props of the directories above it).
struct DescentResult {
  archive arch;
  Common::updateInfo update;
  Path spelled;
  std::vector<Props::t> ancestors;
};
DescentResult buildUpdate(const archive& a, const Fspath& root, const Path& fullPath, const Path& here,
                          const Path& rest, const pathTree& tree, const ScanSettings& settings);
// The subtree at path, whole or only where tree says.
ScanResult buildUpdatePathTree(const archive& a, const Fspath& root, const Path& path, const pathTree& tree,
                               const ScanSettings& settings);

// Util::Fatal "Path %s / %s is designated as a mountpoint, but points to
// nothing on host %s\n" for the first mountpoint missing below root.
void abortIfAnyMountpointsAreMissing(const Fspath& root);

// findLocal as the root command "find" runs it: when no file watcher is
// wanted or running, no previous paths are given and no debug category is
// on, the scan runs on a thread of its own and the promise settles when it
// ends, so that two local replicas are scanned at once.  The answers, the
// archive left and the errors are findLocal's; the status line shows the
// scan started first until it ends.
Lwt::Promise<std::vector<FoundUpdate>> findLocalAsync(bool wantWatcher, Fspath root, std::vector<Path> paths,
                                                      PreviousPaths previous);
// The two threads the replicas' scans, and the decoding of their
// archives, run on.
WorkPool::Pool& replicaThreads();
// Off: every scan runs as findLocal, and every archive is decoded, on the
// scheduler's thread.
bool ownThreadScans();
void setOwnThreadScansForTests(bool on);

// The root command "find": findLocalAsync on the root's host.
Lwt::Promise<std::vector<FoundUpdate>> findOnRoot(Common::root r, bool wantWatcher, std::vector<Path> paths,
                                                  PreviousPaths previous);

// Which roots have a watcher started by a full scan, by archive hash: the
// directory stamp and the paths of that scan.
Util::StringMap<std::pair<std::int64_t, std::vector<Path>>>& watcherTable();

}  // namespace Update

// ======================================================================
// Case-mode conversion of archives (casemode.cpp)
// ======================================================================

namespace Update {

// On the client, before a scan: when the local root's archive was built
// under another case mode, rebuilds the archives of every root under the
// current one, or, when that cannot be done (archives built case
// sensitive, or a host without the conversion), fails with Util::Fatal
// "Warning: incompatible case sensitivity settings." and what to do.
Lwt::Promise<Lwt::Unit> checkArchiveCaseSensitivity();
// Whether the host of every root offers "makeCaseSensitive".
Lwt::Promise<bool> canMakeCaseSensitive();
// The root's archive in memory rebuilt under the current mode, its "case
// mode" the current one and its directory stamp fresh (so that no
// directory counts as unchanged).
void makeCaseSensitive(const std::string& globalName);
// The archive with every children map rebuilt under the current mode.  The
// old maps are only walked, never searched (their order is another mode's).
// Names that are not valid under the current mode are dropped, and so is
// every name of a group that the current mode makes equal: the next scan
// finds them new.
archive makeCaseSensitiveRec(const archive& a);
// The root command "makeCaseSensitive".
Lwt::Promise<Lwt::Unit> makeCaseSensitiveOnRoot(Common::root r);

}  // namespace Update

// ======================================================================
// The update detection driver (driver.cpp)
// ======================================================================

namespace Update {

// "dumparchives": each host writes zintra.dump right after loading.
const Prefs::Pref<bool>& dumparchivesPref();

// On the client: what changed in both replicas at each path, as pairs
// (first root's answer, second root's), in the order of paths, the roots
// in the user's order.  Loads the archives (an archive whose file is
// unchanged since this process read or wrote it is kept, without reading
// it); when the roots' archives disagree, locks them, recovers an
// interrupted commit and reloads them; converts archives of another case
// mode; then scans both roots at once.  Runs the scheduler until done.
// The failures of loading, recovery, conversion and of either scan.
std::vector<std::pair<FoundUpdate, FoundUpdate>> findUpdatesOnPaths(bool wantWatcher, const std::vector<Path>& paths,
                                                                    const PreviousPaths& previous);
// The same for the paths of the `path` preference.
std::vector<std::pair<FoundUpdate, FoundUpdate>> findUpdates(bool wantWatcher, const PreviousPaths& previous);

// Makes loading hand the files of an archive of another case mode to the
// fingerprint cache (Fpcache), as start-up does; tests that replaced the
// feed put it back with this.
void installFingerprintCacheFeed();

}  // namespace Update
