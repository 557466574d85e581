// Copy: the copying of file contents, on one host or between the two hosts
// of a run.
//
// On one host (copy_local.cpp): opening the data or the resource fork of a
// file for reading or writing, giving a written file its properties,
// copying one file or a whole tree, and closing channels when a copy fails.
// Backups, merges and the moved-file shortcut copy files with localFile;
// conflict copies use recursively.  These are synchronous and hold the
// scheduler's thread, except lwt_protect and localFileOnPool, whose bytes
// are copied on the work pool.  Long copies poll the user's
// interrupt (^C) between blocks and between the entries of a tree, raising
// UserInterrupt.
//
// Between hosts (copy_transfer.cpp): file writes the contents of one file
// into a temporary file beside the target.  The target's host drives the
// transfer ("transferFile") and pulls each file part from the source's
// host ("compress"), whole or by the rsync method against the target's old
// version; the source streams the token pieces back
// ("processTransferInstruction").  The written file is then proved by its
// fingerprint and the source is checked for changes
// ("checkForChangesToSource"); a badly transferred file is kept under a
// "-bad" name ("saveTempFile").
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fs/common.hpp"
#include "fs/fileinfo.hpp"
#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "lwt/lwt.hpp"
#include "remote/remote.hpp"
#include "remote/transfer.hpp"
#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace Copy {

// ------------------------------------------------------------ file parts and update modes

// The data fork, written from offset 0 into a new file.
struct DataPart {
  bool operator==(const DataPart&) const = default;
};
// The resource fork.
struct RessPart {
  bool operator==(const RessPart&) const = default;
};
// The data fork from byte `offset` on, appended to a kept prefix of that
// many bytes.
struct DataAppendPart {
  std::int64_t offset = 0;
  bool operator==(const DataAppendPart&) const = default;
};
using filePart = std::variant<DataPart, RessPart, DataAppendPart>;

// Nothing is replaced: the written file starts from the default properties
// of a new file.
struct CopyNew {
  bool operator==(const CopyNew&) const = default;
};
// The copy replaces an existing file of these two lengths; the written
// file starts from that file's properties.
struct ReplaceExisting {
  std::int64_t dataLength = 0;
  std::int64_t ressLength = 0;
  bool operator==(const ReplaceExisting&) const = default;
};
using update = std::variant<CopyNew, ReplaceExisting>;

ZINTRA_CODEC_FIELDS(DataPart)
ZINTRA_CODEC_FIELDS(RessPart)
ZINTRA_CODEC_FIELDS(DataAppendPart, offset)
ZINTRA_CODEC_VARIANT(filePart, 0, 1, 2)
ZINTRA_CODEC_FIELDS(CopyNew)
ZINTRA_CODEC_FIELDS(ReplaceExisting, dataLength, ressLength)
ZINTRA_CODEC_VARIANT(update, 0, 1)

// ------------------------------------------------------------ opening parts

// DataPart: fspath/path read-only; RessPart: its resource fork;
// DataAppendPart n: as DataPart, positioned at n.  Errors of the layers
// below (OsError, SysError, Util::Transient of Osx).
System::in_chan openFileIn(const Fspath& fspath, const Path& path, const filePart& part);

// DataPart: a new file, mode 0600, created exclusively: an existing name
// (a link included) is refused with OsError EEXIST and left alone.  A file
// system that cannot create exclusively (EOPNOTSUPP, or error 524) gets a
// plain create-and-truncate, but only when nothing exists at the name.
// RessPart: the resource fork, of `length` bytes.  DataAppendPart n: the
// existing file, made mode 0600, positioned at n.
System::out_chan openFileOut(const Fspath& fspath, const Path& path, const filePart& part, std::int64_t length);

// ------------------------------------------------------------ properties and old files

// Gives fspathTo/pathTo the props desc, over the safe defaults of a new file
// (CopyNew) or over the current props of fspathTo/realPathTo
// (ReplaceExisting).
void setFileinfo(const Fspath& fspathTo, const Path& pathTo, const Path& realPathTo, const update& u,
                 const Props::t& desc);

// Deletes whatever lies at fspath/path.
void removeOldTempFile(const Fspath& fspath, const Path& path);

// ------------------------------------------------------------ local copies

// What is written to the data part of a copy, in order (for a digest taken
// on the way).
using WriteTap = std::function<void(const char*, std::size_t)>;

// Copies exactly `length` bytes of one part into a file opened by
// openFileOut, reporting progress under id with the tag "l", and handing
// the bytes written to tap when one is given.  On failure both channels are
// closed, and a data part opened is removed, before the error goes on.
void copyContents(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
                  const filePart& part, std::int64_t length, std::optional<Zutil::ItemId> id = std::nullopt,
                  const WriteTap& tap = nullptr);

// Copies a file to fspathTo/pathTo (removing what was there first): the
// data (the length of desc), the resource fork when ressLength > 0, then
// the props (setFileinfo).  System errors become Util::Transient with the
// context "copying locally"; a data part that fails once written to is
// removed.  No
// fingerprint is checked; tap sees the data written (not the fork).
void localFile(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
               const Path& realPathTo, const update& u, const Props::t& desc, std::int64_t ressLength,
               std::optional<Zutil::ItemId> id = std::nullopt, const WriteTap& tap = nullptr);

// The data of a local copy read and written on the work pool, so that
// several copies keep the disk busy at once; localFile's steps otherwise,
// with its texts.  A worker opens the source, creates the target in the
// directory the scheduler's thread placed it in (Fs::placeNewFile), and
// copies (and hashes) the bytes; where it cannot open them so, the
// scheduler's thread removes an old temporary file, opens both channels
// itself and reports as localFile does, and the bytes still go to a worker.
// The permissions of a new copy are set on the worker when they are all
// its props to set; otherwise the props are set on the scheduler's thread.
// Either way they are checked there.  The result is the MD5 of the data
// written and its length.  Only for a file without resource fork;
// pooledCopyFits says which files go this way.
struct PooledCopy {
  std::string digest;
  std::int64_t bytes = 0;
};
Lwt::Promise<PooledCopy> localFileOnPool(Fspath fspathFrom, Path pathFrom, Fspath fspathTo, Path pathTo,
                                         Path realPathTo, update u, Props::t desc, std::optional<Zutil::ItemId> id);
// Whether a file of this data length and fork length is copied on the
// pool: a larger one keeps the scheduler's thread, which shows its progress
// as it goes and polls ^C between blocks.
bool pooledCopyFits(std::int64_t length, std::int64_t ressLength);

// Recreates the tree at pathFrom (links followed as `follow` says) at
// pathTo: files by localFile with CopyNew and their own props, links as
// links, directories with their props and then their children in listing
// order.  An absent path copies nothing.
void recursively(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo);

// ------------------------------------------------------------ clean-up on failure

namespace detail {
// A system error or Util::Transient: the failures that clean up.
bool cleansUp(const std::exception_ptr& e);
// Runs the clean-up; its system errors are dropped, others pass.
void runCleanup(const std::function<void()>& cleanup);
}  // namespace detail

// Runs f; when it fails with a system error or Util::Transient, runs the
// clean-up (dropping a system error of its own) and raises f's error again.
// Other errors pass without the clean-up.
template <typename F>
auto protect(F&& f, const std::function<void()>& cleanup) -> decltype(f()) {
  std::exception_ptr failure;
  try {
    return f();
  } catch (const OsError&) {
    failure = std::current_exception();
  } catch (const SysError&) {
    failure = std::current_exception();
  } catch (const Util::Transient&) {
    failure = std::current_exception();
  }
  detail::runCleanup(cleanup);
  std::rethrow_exception(failure);
}

// The same for the promise of f.
template <typename T>
Lwt::Promise<T> lwt_protect(std::function<Lwt::Promise<T>()> f, std::function<void()> cleanup) {
  std::exception_ptr failure;
  try {
    Lwt::Promise<T> p = f();
    T v = co_await p;
    co_return v;
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::cleansUp(failure)) detail::runCleanup(cleanup);
  std::rethrow_exception(failure);
}

// ------------------------------------------------------------ test hooks

// Replaces the exclusive creation of openFileOut's DataPart (for file
// systems that refuse it); an empty function restores the real one.
void setExclusiveOpenForTests(std::function<System::file_descr(const Fspath&)> f);
// Every file up to this length is copied on the pool (negative: none, the
// serial copy for every file); nullopt restores the default range.
void setPooledCopyLimitForTests(std::optional<std::int64_t> limit);
// Called on the worker before each block of a pooled copy is read, with
// the source's full path and the offset; it may raise, as a failing read
// or write would.  An empty function removes it.
void setPooledBlockHookForTests(std::function<void(const std::string&, std::int64_t)> f);
// Called on the worker of a pooled copy with a step and the target's path:
// "create" after the target's directory was placed and before the target is
// made there, "chmod" before its permissions are set.  It may raise, as a
// failing step would.
void setPooledStepHookForTests(std::function<void(const std::string&, const std::string&)> f);

// ------------------------------------------------------------ transfers between hosts

// Registers "rsync" and the commands of transfers; called by initModules.
void init();

// "rsync" (boolean, default true): false sends every part whole.
const Prefs::Pref<bool>& rsyncPref();

// The outcome of the check of a written file against the source's
// fingerprint fp.
struct TransferOk {  // the written file has fp
  Fileinfo::t info;
};
struct TransferCheckSource {  // fp is a pseudo fingerprint: compare the source with this
  Fileinfo::t info;
  Os::fullfingerprint fingerprint;
};
struct TransferMismatch {  // what differs
  std::string reason;
};
using transferStatus = std::variant<TransferOk, TransferCheckSource, TransferMismatch>;

// The reply of "transferFile".
struct TransferDone {
  transferStatus status;
  std::optional<std::string> message;  // for the log
};
struct TransferExternal {  // run the external copy program, resuming or not
  bool resume = false;
};
using transferReply = std::variant<TransferDone, TransferExternal>;

// Copies the regular file rootFrom/pathFrom into fspathTo/pathTo (a
// temporary name beside fspathTo/realPathTo, the final target) on rootTo,
// gives it the props desc, checks it against fp and checks that the source
// still is what desc, fp, stamp and ress say.  With both roots local the
// copy is local (progress "l"); otherwise the target's host pulls the
// contents, by the rsync method against fspathTo/realPathTo when u is
// ReplaceExisting and both lengths are above the rsync threshold.  The
// result is the written file's information.  Util::Transient: "Aborted"
// (Abort), a changed source, a fingerprint mismatch (the file then stays
// under a ".zintra.<name>-bad" name), and the errors of the steps, each in
// its context ("copying locally", "preprocessing file", "transferring file
// contents", "processing a transfer instruction", "closing files").
Lwt::Promise<Fileinfo::t> file(Common::root rootFrom, Path pathFrom, Common::root rootTo, Fspath fspathTo, Path pathTo,
                               Path realPathTo, update u, Props::t desc, Os::fullfingerprint fp,
                               std::optional<Fileinfo::stamp> stamp, Osx::ressStamp ress, Zutil::ItemId id);

// The weight of a transfer in the buffer region (used while `stream` is
// off): 8 + min(64, ceil(n / 1024)).
int bufferSize(std::int64_t n);

// The prefix fingerprint list of length bytes of fspath/path from offset:
// digests of chunks of at most 1023 MiB, last chunk first, in front of acc.
std::vector<Fingerprint::t> fingerprintPrefix(const Fspath& fspath, const Path& path, std::int64_t offset,
                                              std::int64_t length, std::vector<Fingerprint::t> acc);

// The length of the resource fork a stamp describes (0 without one).
std::int64_t ressStampLength(const Osx::ressStamp& s);

// Transfers running on this host: stream ids with a decompressor, and
// fingerprints with a transfer running (both empty when none runs).
std::size_t decompressorsInUse();
std::size_t fingerprintsInTransfer();
// Tests: the stream ids with a decompressor, in increasing order.
std::vector<int> streamsInUse();

// The commands as they travel, for tests that play a peer.
namespace wire {
// "transferFile" and "finishExternalTransfer": (source root, pathFrom,
// fspathTo, pathTo, realPathTo, update, desc, fp, ress, id).
using TransferArgs = std::tuple<Fspath, Path, Fspath, Path, Path, update, Props::t, Os::fullfingerprint,
                                Osx::ressStamp, Zutil::ItemId>;
// "compress": (signatures, source root, pathFrom, part, length, id, stream id).
using CompressArgs =
    std::tuple<std::optional<Transfer::RsyncSignatures>, Fspath, Path, filePart, std::int64_t, Zutil::ItemId, int>;
Remote::ServerCaller<CompressArgs, std::monostate> compress();
// "fingerprintSubfile": (source root, pathFrom, prefix length).
using FingerprintSubfileArgs = std::tuple<Fspath, Path, std::int64_t>;
Remote::ServerCaller<FingerprintSubfileArgs, std::vector<Fingerprint::t>> fingerprintSubfile();
// "processTransferInstruction": the stream id, then the piece.
using Instruction = std::pair<int, Transfer::TransferInstruction>;
Remote::StreamCaller<Instruction> processTransferInstruction();
}  // namespace wire

// ------------------------------------------------------------ steps shared by the target's side

// Whether fspathTo/pathTo already is the file desc, fp and ress describe (a
// regular file of both lengths with fingerprint fp), with its information
// as read (links not followed).  System errors pass.
std::pair<bool, Fileinfo::t> fileIsTransferred(const Fspath& fspathTo, const Path& pathTo, const Props::t& desc,
                                               const Os::fullfingerprint& fp, const Osx::ressStamp& ress);

// After the data part is in place at fspathTo/pathTo: fetches the resource
// fork over conn when it has bytes, gives the file its props and checks it
// against fp.
Lwt::Promise<transferStatus> transferResourceForkAndSetFileinfo(Remote::Connection conn, wire::TransferArgs a);

// ------------------------------------------------------------ shortcuts and resumption (copy_shortcuts.cpp)

// A kept prefix shorter than this is not worth a check.
inline constexpr std::int64_t minPrefixLength = 1048576;
// One digest of a prefix covers at most this much (a sub-file digest is
// limited to just under 1 GiB).
inline constexpr std::int64_t prefixChunkLength = 1072693248;

// The moved-file shortcut, on the target's host: when the transfer hints
// know a local file with contents fp, copies it to fspathTo/pathTo and
// answers the written file's information and the log line.  A hint that
// proves wrong (gone, of another length, changed, unreadable) is deleted
// and nothing is answered; whatever was written is left for the transfer
// that follows.  Nothing while `xferbycopying` is off.  System errors that
// escape the copy's own handling become Util::Transient "Error in
// tryCopyMovedFile: ...".
std::optional<std::pair<Fileinfo::t, std::string>> tryCopyMovedFile(const Fspath& fspathTo, const Path& pathTo,
                                                                   const Path& realPathTo, const update& u,
                                                                   const Props::t& desc,
                                                                   const Os::fullfingerprint& fp,
                                                                   const Osx::ressStamp& ress, Zutil::ItemId id);

// How much of an interrupted transfer's temporary file (tempInfo, as read
// before) can be kept: its length n when it is a regular file of at least
// minPrefixLength bytes, shorter than desc, and the source's host (over
// conn) gives the same prefix digests for its first n bytes.  Any failure
// of the check keeps nothing; it is not reported.
Lwt::Promise<std::optional<std::int64_t>> validFilePrefix(Remote::Connection conn, Fspath sourceFspath,
                                                          Path pathFrom, Fspath fspathTo, Path pathTo,
                                                          Fileinfo::t tempInfo, Props::t desc);

// ------------------------------------------------------------ the external copy program (copy_external.cpp)

// "copyprog", "copyprogrest", "copythreshold", "copyquoterem", "copymax".
const Prefs::Pref<std::string>& copyprog();
const Prefs::Pref<std::string>& copyprogrest();
const Prefs::Pref<std::int64_t>& copythreshold();
const Prefs::Pref<Prefs::BoolWithDefaultValue>& copyquoterem();
const Prefs::Pref<std::int64_t>& copymax();

// Whether the target's host hands this copy to the external program: a
// program is set, copythreshold >= 0, the file is new and not empty, and
// at least copythreshold * 1000 bytes long.
bool shouldUseExternalCopyprog(const update& u, const Props::t& desc);

// Makes the temporary file ready for the program: a non-empty regular file
// is kept for resuming (made user-writable) and true answered; anything
// else there is deleted and false answered.
bool prepareExternalTransfer(const Fspath& fspathTo, const Path& pathTo);

// What goes in front of a file name of root's host on the program's
// command line: "" for a local root, else "[user@]host:" of the first
// remote root among the `root` preference's values.
std::string formatConnectionInfo(const Common::root& r);

// The command line that copies rootFrom's fspathFrom/pathFrom (the source
// root's path) to rootTo's fspathTo/pathTo with program.
std::string externalCopyCommand(const std::string& program, const Common::root& rootFrom, const Path& pathFrom,
                                const Common::root& rootTo, const Fspath& fspathTo, const Path& pathTo);

// On the client, after the target answered TransferExternal: runs the
// program (at most copymax at once), then has the target's host finish
// ("finishExternalTransfer") and answers its status.  The program's exit
// status is not looked at: the length and fingerprint checks decide.
Lwt::Promise<transferStatus> transferFileUsingExternalCopyprog(Common::root rootFrom, Path pathFrom,
                                                               Common::root rootTo, Fspath fspathTo, Path pathTo,
                                                               Path realPathTo, update u, Props::t desc,
                                                               Os::fullfingerprint fp, Osx::ressStamp ress,
                                                               Zutil::ItemId id, bool resume);

// The target's side of "finishExternalTransfer": Util::Transient "External
// copy program did not create target file (or bad length): <pathTo>" unless
// a regular file of desc's length is there; then as
// transferResourceForkAndSetFileinfo, recording the file in the hints.
Lwt::Promise<transferStatus> finishExternalTransferLocal(Remote::Connection conn, wire::TransferArgs a);

// Registers the preferences and "finishExternalTransfer" (from init).
void initExternal();

// ------------------------------------------------------------ test hooks

// Called on the source's host once a part is open for reading, before it
// is sent.
void setSourceOpenedHookForTests(std::function<void(const Fspath&, const Path&)> f);
// Called on the target's host after the signatures of the old version
// (fspathTo, realPathTo) were made, before they are sent.
void setReferenceSignedHookForTests(std::function<void(const Fspath&, const Path&)> f);
// Called on a worker thread when the old target of a local copy has been
// looked at, before it is hashed (alongside the copy) for the check before
// the rename.
void setOldTargetSnapshotHookForTests(std::function<void(const Fspath&)> f);

}  // namespace Copy

namespace Copy {
ZINTRA_CODEC_FIELDS(TransferOk, info)
ZINTRA_CODEC_FIELDS(TransferCheckSource, info, fingerprint)
ZINTRA_CODEC_FIELDS(TransferMismatch, reason)
ZINTRA_CODEC_VARIANT(transferStatus, 0, 1, 2)
ZINTRA_CODEC_FIELDS(TransferDone, status, message)
ZINTRA_CODEC_FIELDS(TransferExternal, resume)
ZINTRA_CODEC_VARIANT(transferReply, 0, 1)
}  // namespace Copy
