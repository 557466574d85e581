// Fpcache: the fingerprint cache of a root.
//
// A scan writes every fingerprint it computes or reuses to a cache file in
// the state directory ("fp" + the root's archive hash), chunk by chunk as it
// goes; the next scan of the root loads that file first and reuses a cached
// fingerprint when the file clearly has not changed since (same time, same
// length, same inode where inodes are used, same resource fork).  So an
// interrupted run does not cost the fingerprints it had already computed.
//
// File layout: the line "Zintra fingerprint cache format 2\n", then chunks.
// A chunk is the MD5 of the first 20 bytes of its serialized part, the MD5
// of the whole serialized part, then the serialized part: a 20-byte header
// (the codec tag, the u64 length of the body, the u32 number of entries)
// and the body, one (prefix length u32, suffix, entry) per entry.  Keys are
// path texts stored as the length of the prefix they share with the key
// saved just before (in the whole file, across chunks) and the rest.
//
// Nothing here fails: an unreadable, damaged or foreign cache file is read
// up to its first bad chunk, a file that cannot be written stops being
// written, and both only leave debug lines (category "fpcache").  The
// fingerprinting itself (Os::safeFingerprint) reports its own errors.
//
// The functions below work on the cache of the calling thread: the one a
// Use made current there, else the process's own.  So the scans of two
// replicas running at once, each on a thread of its own with a Cache of its
// own, never share a table or a writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fs/fileinfo.hpp"
#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/osx.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "support/codec.hpp"
#include "zbase/prefs.hpp"

namespace Fpcache {

// The same four values an archived file holds.
struct FpcacheEntry {
  Props::t props;
  Os::fullfingerprint fingerprint;
  Fileinfo::stamp stamp;
  Osx::ressStamp ress;
  bool operator==(const FpcacheEntry&) const = default;
};
ZINTRA_CODEC_FIELDS(FpcacheEntry, props, fingerprint, stamp, ress)

inline constexpr const char* header = "Zintra fingerprint cache format 2";
// A chunk is written at the 5001st entry or past 100 MiB of file data.
inline constexpr int chunkEntryLimit = 5000;
inline constexpr std::int64_t chunkByteLimit = 104857600;
// Size of the serialized part's own header.
inline constexpr std::size_t chunkHeaderSize = 20;

// One root's cache: its table, its writer and the hashes started ahead.
// offScheduler: it is used off the scheduler's thread, so the hashes made
// ahead are awaited without the scheduler.  Destroying it finishes it.
class Cache {
 public:
  struct State;
  explicit Cache(bool offScheduler);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

 private:
  friend class Use;
  std::unique_ptr<State> s_;
};

// While it lives, the calls of this thread work on c.
class Use {
 public:
  explicit Use(Cache& c);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  Cache::State* saved_;
};

// Finishes any open cache; then, when fastCheck is on and ignoreArchives
// off, loads the old cache file into the table and starts writing a new
// one in its place.  Otherwise the cache stays closed and the table empty.
void init(bool fastCheck, bool ignoreArchives, const std::string& file);
// Empties the table, writes the pending chunk if it holds entries and
// closes the cache file.
void finish();
// Adds the entry to the pending chunk and writes the chunk once it is full;
// nothing when no cache file is open.
void save(const Path& path, const FpcacheEntry& entry);

// The entry of the file now: from the table when the file is clearly
// unchanged since it was cached, else computed (with fastercheckUNSAFE and
// newfile, a pseudo fingerprint of its length).  Always saved to the new
// cache file.  Util::Transient as Os::safeFingerprint and Fileinfo::get.
FpcacheEntry fingerprint(bool newfile, bool fastCheck, const Fspath& root, const Path& path,
                         const Fileinfo::t& info, const std::optional<Os::fullfingerprint>& expected);
inline FpcacheEntry fingerprint(bool fastCheck, const Fspath& root, const Path& path, const Fileinfo::t& info,
                                const std::optional<Os::fullfingerprint>& expected) {
  return fingerprint(false, fastCheck, root, path, info, expected);
}

// Starts on the work pool the hash of the file's data that fingerprint
// will need for it (nothing when the table or fastercheckUNSAFE will
// answer).  The next fingerprint of the path takes the hash and checks the
// file against info on the scan's thread, as after a hash of its own,
// so a change during the hash is caught; a failed hash fails that
// fingerprint with the error a hash of its own would raise.  info: the file
// as examined before the hash starts.  finish drops the hashes not taken.
// A hash already started for the file as info shows it is kept; the next
// fingerprint takes a hash only when given that same info.
void hashAhead(bool newfile, bool fastCheck, const Fspath& root, const Path& path, const Fileinfo::t& info);
// How many hashes made ahead are not yet taken, on this thread's scan.
std::size_t hashesAhead();
// Off: hashAhead starts nothing, and every hash runs where it is needed.
void setHashAheadForTests(bool on);
// Called when fingerprint takes a hash made ahead, before it checks the
// file again, on the thread of the scan (which may be one of its own);
// empty to remove.
void setHashTakenHookForTests(std::function<void(const Path&)> hook);

// Files of these kinds change without changing their time and length: the
// text ends with ".xls" or ".mpp" (exactly; ".XLS" is not one of them).
bool excelFile(const std::string& path);

// Fast checking on, same time and length as props, not an excelFile, and
// stamp ByCtime (no usable inode) or the inode of info.
bool dataClearlyUnchanged(bool fastCheck, const Path& path, const Fileinfo::t& info, const Props::t& props,
                          const Fileinfo::stamp& stamp);
// False when fastCheck is off; else whether the resource fork recorded as
// ress is unchanged in info (no racy-time check).
bool ressClearlyUnchanged(bool fastCheck, const Fileinfo::t& info, const Osx::ressStamp& ress,
                          bool dataUnchanged);
bool clearlyUnchanged(bool fastCheck, const Path& path, const Fileinfo::t& info, const Props::t& props,
                      const Fileinfo::stamp& stamp, const Osx::ressStamp& ress);

// Osx::ressUnchanged for a recorded fork stamp against the fork now (the
// stamp lacks only the location, which the comparison does not read).
bool ressStampUnchanged(const Osx::ressStamp& ress, const Osx::forkInfo& now, std::optional<double> time,
                        bool dataUnchanged);

// "fastercheckUNSAFE": new files get a pseudo fingerprint of their length.
const Prefs::Pref<bool>& fastercheckUNSAFE();

// Whether a cache file is being written.
bool isOpen();

// Module start-up: registers fastercheckUNSAFE.
void init();

}  // namespace Fpcache
