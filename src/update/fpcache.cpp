/*
 * Remembers file fingerprints from one scan to the next, so that a file that looks unchanged need
 * not be read again. init loads the old cache file into a table and then rewrites that same file;
 * fingerprint answers from the table, from a hash that hashAhead started, or by reading the file,
 * and passes each result to save, which groups entries into checksummed chunks. All of this acts
 * on one state, the cache bound to the thread by Use or else the process-wide one. finish has to
 * run to write the last partial chunk. Errors in reading or writing the cache file go to the debug
 * log and do not stop the scan.
 */
#include "update/fpcache.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "update/update.hpp"
#include "system/work_pool.hpp"
#include "system/digest.hpp"
#include "system/system.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Fpcache {

namespace {

// One element of a chunk as it is stored.
struct Stored {
  // Number of leading bytes shared with the key stored just before this one; suffix holds the
  // rest. An entry can therefore be read only after all those before it.
  std::uint32_t prefix = 0;
  std::string suffix;
  FpcacheEntry entry;
};
ZINTRA_CODEC_FIELDS(Stored, prefix, suffix, entry)

struct Writer {
  System::out_chan channel;
  int entryCount = 0;
  // Sums the lengths of the files described, not the size of the cache file, so a few huge files
  // fill a chunk as surely as many small ones.
  std::int64_t byteCount = 0;
  // Kept when a chunk is written, because the first entry of the next chunk is shortened against
  // it too. The loader carries its own copy across chunks in the same way.
  std::string lastKey;
  std::vector<Stored> pending;  // in saving order
};

// A hash started ahead: a promise on the scheduler's thread, a slot that
// the pool fills for a scan running on a thread of its own.
struct Slot {
  std::mutex m;
  std::condition_variable done;
  std::optional<Fingerprint::t> value;
  std::exception_ptr error;
  // Set for success and failure alike, so a waiter is woken even when the hash raised an error and
  // value stays empty.
  bool ready = false;
};
// hashAhead fills exactly one of promise and slot, depending on the thread the scan runs on, and
// taken relies on that.
struct Ahead {
  std::optional<Lwt::Promise<Fingerprint::t>> promise;
  std::shared_ptr<Slot> slot;
  Fileinfo::t info;  // the file as examined before the hash started
};

}  // namespace

struct Cache::State {
  // The entries packed as archives pack them: the old cache of a scan that
  // fingerprinted everything holds an entry for every file of the replica,
  // 272 bytes each unpacked.
  std::unordered_map<std::string, Update::ArchiveFile> table;
  std::unordered_map<std::string, Ahead> ahead;  // by path text
  // Empty when no cache file is open for output; save then does nothing.
  std::optional<Writer> writer;
  bool offScheduler = false;
};

namespace {

struct Globals {
  std::function<void(const Path&)> hashTaken;
  bool hashAhead = true;
  Prefs::Pref<bool> fastercheck;
};
Globals& gl() {
  static Globals g;
  return g;
}

Cache::State& processCache() {
  static Cache::State s;
  return s;
}
// Each thread has its own pointer, so scans on different threads can work on separate caches at
// once. Null means the process cache.
thread_local Cache::State* current = nullptr;

// The cache of the scan running on this thread, else the process's own.
Cache::State& st() { return current ? *current : processCache(); }

// Debug lines cost nothing unless the category is on: the text is made
// inside the printer.
template <class F>
void debug(F&& makeText) {
  if (!Trace::debugging()) return;
  Util::debug("fpcache", [&] { Util::msgText(makeText()); });
}

std::string errorText(const std::exception& e) {
  if (auto* s = dynamic_cast<const SysError*>(&e)) return s->text;
  if (auto* o = dynamic_cast<const OsError*>(&e)) return o->message();
  if (dynamic_cast<const EndOfFile*>(&e)) return "end of file";
  return e.what();
}

// Counts equal leading bytes. For "src/a.c" and "src/b.c" the result is 4. Limiting the range to
// the shorter string keeps mismatch from running past its end.
std::size_t commonPrefix(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  auto m = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  return static_cast<std::size_t>(m.first - a.begin());
}

std::string pathNames(const Path& p) {
  std::string out;
  for (const auto& s : Path::toStringList(p)) {
    if (!out.empty()) out += " / ";
    out += s;
  }
  return out;
}

// ------------------------------------------------------------ the chunk format

std::string chunkHeader(std::uint64_t bodyLength, std::uint32_t count) {
  Codec::Writer w(chunkHeaderSize);
  w.bytes(Codec::tag.data(), Codec::tag.size());
  w.fixed<std::uint64_t>(bodyLength);
  w.fixed<std::uint32_t>(count);
  return w.str();
}
// The loader reads exactly chunkHeaderSize bytes, so the tag, the 8-byte body length and the
// 4-byte entry count must add up to that constant.
static_assert(Codec::tag.size() + 8 + 4 == chunkHeaderSize);

// The serialized part of a chunk: its header and body.
std::string serialize(const std::vector<Stored>& entries) {
  // The body is encoded first because the header in front of it states its length.
  Codec::Writer body;
  for (const auto& e : entries) Codec::encode(body, e);
  std::string out = chunkHeader(body.size(), static_cast<std::uint32_t>(entries.size()));
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

void closeWriter() {
  // The writer is taken out of the state before closing, so a close that fails still leaves no
  // writer behind.
  std::optional<Writer> w = std::move(st().writer);
  st().writer.reset();
  if (!w) return;
  try {
    w->channel->close();
  } catch (const std::exception& e) {
    std::string text = errorText(e);
    debug([&] { return Util::sprintf("error in closing cache file: %s\n", text); });
  }
}

// Writes two digests followed by the header and body. The first digest covers the header alone, so
// a loader can check the length before using it; the second covers header and body together. After
// a failed write the writer is closed, and later saves are dropped.
void writeChunk() {
  Writer& w = *st().writer;
  try {
    std::string part = serialize(w.pending);
    std::string headerDigest = Digest::string(std::string_view(part).substr(0, chunkHeaderSize));
    std::string bodyDigest = Digest::string(part);
    w.channel->output_string(headerDigest);
    w.channel->output_string(bodyDigest);
    w.channel->output_string(part);
    w.channel->flush();
  } catch (const std::exception& e) {
    std::string text = errorText(e);
    debug([&] { return Util::sprintf("error in writing to cache file: %s\n", text); });
    closeWriter();
  }
  // Looked up again because closeWriter may have removed the writer, in which case the reference w
  // no longer refers to a live object.
  if (st().writer) {
    st().writer->entryCount = 0;
    st().writer->byteCount = 0;
    st().writer->pending.clear();
  }
}

// ------------------------------------------------------------ loading

struct BadFile : std::exception {
  std::string text;
  explicit BadFile(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// Reads one chunk into the table; false at the end of what can be used.
bool readChunk(System::in_channel& in, std::string& lastKey) {
  // Every length is checked against the bytes that are left, so a damaged
  // header cannot make us allocate what the file does not hold.
  auto left = [&in] { return in.length() - in.pos(); };
  // The 32 bytes are the two 16-byte digests. At the regular end of the file nothing is left, and
  // this test ends the loop in load.
  if (left() < static_cast<std::int64_t>(32 + chunkHeaderSize)) return false;
  std::string headerDigest = in.really_input_string(16);
  std::string bodyDigest = in.really_input_string(16);
  std::string part = in.really_input_string(chunkHeaderSize);
  // Checked before the length and count are decoded, since a damaged length would misplace
  // everything after it.
  if (Digest::string(part) != headerDigest) {
    debug([] { return std::string("bad header checksum\n"); });
    return false;
  }
  if (std::string_view(part).substr(0, Codec::tag.size()) != Codec::tag) throw BadFile("unknown encoding");
  Codec::Reader h(part.data() + Codec::tag.size(), chunkHeaderSize - Codec::tag.size());
  std::uint64_t n = h.fixed<std::uint64_t>();
  std::uint32_t count = h.fixed<std::uint32_t>();
  if (n > static_cast<std::uint64_t>(left())) return false;  // a chunk cut short
  part += in.really_input_string(static_cast<std::size_t>(n));
  // part now holds header and body, the same bytes the writer digested.
  if (Digest::string(part) != bodyDigest) {
    debug([] { return std::string("bad chunk checksum\n"); });
    return false;
  }
  Codec::Reader r(part.data() + chunkHeaderSize, static_cast<std::size_t>(n));
  // Bounds the count by the smallest size an entry can have, so that reserve below cannot ask for
  // more entries than the body could contain.
  if (count > r.remaining() / Codec::minSize<Stored>) throw BadFile("entry count exceeds the chunk");
  std::vector<Stored> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) entries.push_back(Codec::decode<Stored>(r));
  // The whole chunk is decoded and must be used up before its entries go into the table, so a
  // chunk that fails to decode adds nothing.
  r.expectEnd();
  debug([&] { return Util::sprintf("read chunk of %d files\n", entries.size()); });
  for (auto& e : entries) {
    // Rebuilds each key from the one before. After "src/a.c", prefix 4 and suffix "b.c" give
    // "src/b.c". The first key of a file starts from an empty string, so its prefix has to be 0.
    if (e.prefix > lastKey.size()) throw BadFile("bad key prefix");
    lastKey.resize(e.prefix);
    lastKey += e.suffix;
    const FpcacheEntry& c = e.entry;
    // If a path occurs twice, the later entry wins.
    st().table.insert_or_assign(lastKey, Update::ArchiveFile(c.props, c.fingerprint, c.stamp, c.ress));
  }
  return true;
}

// Fills the table as far as the file can be read. Chunks loaded before an error stay, since each
// passed its own checks, and a missing file just leaves the table empty.
void load(const std::string& file) {
  debug([&] { return Util::sprintf("opening cache file %s for input\n", Util::escaped(file)); });
  System::in_chan in;
  try {
    in = System::open_in_bin(file);
  } catch (const std::exception& e) {
    std::string text = errorText(e);
    debug([&] { return Util::sprintf("could not open cache file %s: %s\n", file, text); });
    return;
  }
  try {
    // A bounded read: a foreign file need not hold a line end at all.
    std::string line = in->really_input_string(std::string_view(header).size() + 1);
    if (line != std::string(header) + "\n") throw BadFile("wrong header");
    std::string lastKey;
    while (readChunk(*in, lastKey)) {
    }
  } catch (const EndOfFile&) {
  } catch (const BadFile& e) {
    debug([&] { return Util::sprintf("error in loading cache file %s: %s\n", file, e.text); });
  } catch (const std::exception& e) {
    std::string text = errorText(e);
    debug([&] { return Util::sprintf("error in loading cache file %s: %s\n", file, text); });
  }
  try {
    in->close();
  } catch (const std::exception& e) {
    std::string text = errorText(e);
    debug([&] { return Util::sprintf("error in closing cache file %s: %s\n", file, text); });
  }
}

// Truncates the file, so the old contents must have been loaded before this is called.
void startWriting(const std::string& file) {
  debug([&] { return Util::sprintf("opening cache file %s for output\n", Util::escaped(file)); });
  try {
    using F = System::ChannelFlag;
    System::out_chan ch = System::open_out_gen({F::wronly, F::creat, F::trunc, F::binary}, 0600, file);
    // An existing file keeps its mode through the open.
    System::chmod(file, 0600);
    ch->output_string(header);
    ch->output_char('\n');
    ch->flush();
    // Assigned only once the header is out. If opening or writing fails, no writer exists and the
    // scan goes on without saving entries.
    st().writer = Writer{ch, 0, 0, std::string(), {}};
  } catch (const std::exception& e) {
    std::string text = errorText(e);
    debug([&] { return Util::sprintf("could not open cache file %s: %s\n", file, text); });
  }
}

}  // namespace

// ------------------------------------------------------------ interface

Cache::Cache(bool offScheduler) : s_(std::make_unique<State>()) { s_->offScheduler = offScheduler; }

// Binds this cache to the thread while finishing, since finish works on whatever st() returns and
// would otherwise flush a different cache.
Cache::~Cache() {
  Use using_(*this);
  finish();
}

// Remembers the previous binding, so uses can be nested. They must end in reverse order on the
// thread that began them, which scoped objects do by themselves. The cache must outlive the
// binding.
Use::Use(Cache& c) : saved_(current) { current = c.s_.get(); }
Use::~Use() { current = saved_; }

void finish() {
  st().table = {};
  // Results of hashes still running are given up here. A pool job shares ownership of its slot, so
  // it can finish after the entry is gone.
  st().ahead = {};
  if (!st().writer) return;
  if (st().writer->entryCount > 0) writeChunk();
  closeWriter();
}

// Closes any earlier cache before starting. Without fast checking, or with archives ignored, the
// table stays empty and no file is opened, so lookups miss and saves do nothing. Loading comes
// before startWriting because both use the same file.
void init(bool fastCheck, bool ignoreArchives, const std::string& file) {
  finish();
  if (!fastCheck || ignoreArchives) return;
  st().table.reserve(101);
  load(file);
  startWriting(file);
}

// Queues an entry and writes the chunk when it grows too large. Entries reach the disk in batches
// during the scan, so an interrupted run loses only those still pending.
void save(const Path& path, const FpcacheEntry& entry) {
  if (!st().writer) return;
  Writer& w = *st().writer;
  w.byteCount += Props::length(entry.props);
  w.entryCount += 1;
  const std::string& key = path.toString();
  std::size_t prefix = commonPrefix(w.lastKey, key);
  // With "src/a.c" saved last, "src/b.c" is stored as prefix 4 and suffix "b.c".
  w.pending.push_back(Stored{static_cast<std::uint32_t>(prefix), key.substr(prefix), entry});
  w.lastKey = key;
  // Tested after the entry is added, so a chunk can hold one entry more than chunkEntryLimit.
  if (w.entryCount > chunkEntryLimit || w.byteCount > chunkByteLimit) writeChunk();
}

bool isOpen() { return st().writer.has_value(); }

bool excelFile(const std::string& path) { return Util::endswith(path, ".xls") || Util::endswith(path, ".mpp"); }

// Judges by time and length first, then by inode if the stamp holds one. A file with equal time
// and length but inode 9 where 7 was stored is not taken as unchanged. A stamp without an inode
// leaves the decision to time and length.
bool dataClearlyUnchanged(bool fastCheck, const Path& path, const Fileinfo::t& info, const Props::t& props,
                          const Fileinfo::stamp& stamp) {
  if (!fastCheck) return false;
  if (!Props::same_time(info.props, props)) return false;
  if (Props::length(info.props) != Props::length(props)) return false;
  // These files are always read when they get this far; equal time and length are not accepted as
  // proof for them.
  if (excelFile(path.toString())) return false;
  if (auto* i = std::get_if<Fileinfo::ByInode>(&stamp)) return i->inode == info.inode;
  return true;
}

// Turns the stored stamp back into the fork description that ressUnchanged compares with the
// current one. A stamp of neither known kind is treated as having no resource fork.
bool ressStampUnchanged(const Osx::ressStamp& ress, const Osx::forkInfo& now, std::optional<double> time,
                        bool dataUnchanged) {
  Osx::forkInfo old;
  if (auto* h = std::get_if<Osx::Stamp::HfsFork>(&ress)) {
    old = Osx::HfsFork{h->length};
  } else if (auto* a = std::get_if<Osx::Stamp::AppleDoubleFork>(&ress)) {
    Osx::AppleDoubleFork f;
    f.inode = a->inode, f.mtime = a->mtime, f.ctime = a->ctime, f.length = a->length;
    old = f;
  } else {
    old = Osx::NoRess{};
  }
  return Osx::ressUnchanged(old, now, time, dataUnchanged);
}

bool ressClearlyUnchanged(bool fastCheck, const Fileinfo::t& info, const Osx::ressStamp& ress,
                          bool dataUnchanged) {
  return fastCheck && ressStampUnchanged(ress, info.macInfo.forkInfo, std::nullopt, dataUnchanged);
}

bool clearlyUnchanged(bool fastCheck, const Path& path, const Fileinfo::t& info, const Props::t& props,
                      const Fileinfo::stamp& stamp, const Osx::ressStamp& ress) {
  return dataClearlyUnchanged(fastCheck, path, info, props, stamp) && ressClearlyUnchanged(fastCheck, info, ress, true);
}

namespace {
// Returns an entry only if both data and resource fork still look unchanged, else null. The
// pointer leads into the table and is valid until the table is cleared by finish or init.
const Update::ArchiveFile* cacheHit(bool fastCheck, const Path& path, const Fileinfo::t& info) {
  if (!fastCheck) return nullptr;
  auto it = st().table.find(path.toString());
  if (it == st().table.end()) return nullptr;
  const Update::ArchiveFile& c = it->second;
  if (dataClearlyUnchanged(fastCheck, path, info, c.props(), c.stamp()) &&
      ressStampUnchanged(c.ress(), info.macInfo.forkInfo, std::nullopt, true))
    return &c;
  return nullptr;
}

// What a hash made ahead gave, or raises what it raised.
Fingerprint::t taken(const Ahead& a) {
  // On the scheduler's thread, waiting means running the scheduler until the promise settles;
  // blocking on a condition there would stop the scheduler.
  if (a.promise) return Lwt_unix::run(*a.promise);
  std::unique_lock<std::mutex> l(a.slot->m);
  // The predicate covers a hash that was ready before the wait began as well as spurious wakeups.
  a.slot->done.wait(l, [&] { return a.slot->ready; });
  if (a.slot->error) std::rethrow_exception(a.slot->error);
  return *a.slot->value;
}

bool pseudoForNew(bool newfile) { return newfile && Prefs::read(gl().fastercheck); }
}  // namespace

// Starts hashing a file that fingerprint will probably ask for, so reading can overlap with the
// scan. Nothing is started when fingerprint would not need the hash: for a new file under
// fastercheckUNSAFE, or on a cache hit.
void hashAhead(bool newfile, bool fastCheck, const Fspath& root, const Path& path, const Fileinfo::t& info) {
  if (!gl().hashAhead || pseudoForNew(newfile) || cacheHit(fastCheck, path, info)) return;
  // A hash started earlier for the file as it still is serves.
  if (auto it = st().ahead.find(path.toString()); it != st().ahead.end() && it->second.info == info) return;
  Ahead a;
  a.info = info;
  // A scan on its own thread does not go through the scheduler, so the pool hands the result over
  // in a slot guarded by a mutex.
  if (st().offScheduler) {
    auto slot = std::make_shared<Slot>();
    WorkPool::shared().run([slot, root, path] {
      std::optional<Fingerprint::t> v;
      std::exception_ptr e;
      // An exception is carried in the slot and raised again in taken, so the error appears where
      // the fingerprint is requested instead of escaping into the pool.
      try {
        v = Fingerprint::file(root, path);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard<std::mutex> g(slot->m);
      slot->value = std::move(v);
      slot->error = e;
      slot->ready = true;
      slot->done.notify_all();
    });
    a.slot = std::move(slot);
  } else {
    std::function<Fingerprint::t()> job = [root, path] { return Fingerprint::file(root, path); };
    a.promise = WorkPool::shared().submit<Fingerprint::t>(std::move(job));
  }
  // Replaces a hash started for an older state of the same path.
  st().ahead.insert_or_assign(path.toString(), std::move(a));
}

std::size_t hashesAhead() { return st().ahead.size(); }

void setHashAheadForTests(bool on) { gl().hashAhead = on; }

void setHashTakenHookForTests(std::function<void(const Path&)> hook) { gl().hashTaken = std::move(hook); }

// Tries the table first, then a pseudo-fingerprint for new files if enabled, and reads the file
// otherwise. Whichever way it goes, the result is saved for the next scan.
FpcacheEntry fingerprint(bool newfile, bool fastCheck, const Fspath& root, const Path& path,
                         const Fileinfo::t& info, const std::optional<Os::fullfingerprint>& expected) {
  std::optional<Ahead> ahead;
  if (auto it = st().ahead.find(path.toString()); it != st().ahead.end()) {
    // Taken only for the file as it was when the hash started: the check
    // after it looks for changes since info alone.
    if (it->second.info == info) ahead = std::move(it->second);
    // Removed even when it does not match info, so an outdated hash cannot be picked up later.
    st().ahead.erase(it);
  }
  const Update::ArchiveFile* cached = cacheHit(fastCheck, path, info);
  FpcacheEntry result;
  if (cached) {
    debug([&] { return Util::sprintf("cache hit for path %s\n", pathNames(path)); });
    // The properties and stamps come from the current info; only the fingerprint is taken from the
    // cache.
    result = FpcacheEntry{info.props, cached->fingerprint(), Fileinfo::stampOf(info), Osx::stamp(info.macInfo)};
  } else {
    if (fastCheck) debug([&] { return Util::sprintf("cache miss for path %s\n", pathNames(path)); });
    Fileinfo::t newInfo;
    Os::fullfingerprint fp;
    if (pseudoForNew(newfile)) {
      debug([&] {
        return Util::sprintf("skipping initial fingerprint of %s\n",
                             Util::escaped(Fspath::concat(root, path).toString()));
      });
      // Built from the path and the length without opening the file. The second part is a dummy,
      // so the resource fork is not read either.
      fp = Os::fullfingerprint(Fingerprint::pseudo(path.toString(), Props::length(info.props)), Fingerprint::dummy());
      newInfo = Fileinfo::get(false, root, path);
    } else {
      // A fingerprint given by the caller takes precedence, and the hash made ahead is then not
      // waited for.
      std::optional<Os::fullfingerprint> known = expected;
      if (ahead && !known) {
        // Raises what the hash raised; the check below re-reads the file
        // when it changed since info.
        Fingerprint::t data = taken(*ahead);
        if (gl().hashTaken) gl().hashTaken(path);
        known = Os::fullfingerprint(data, Fingerprint::dummy());
      }
      // The info passed in is the state that the known fingerprint belongs to, and the info
      // returned goes with fp, so the entry below describes a single state of the file.
      std::tie(newInfo, fp) = Os::safeFingerprint(root, path, info, known);
    }
    result = FpcacheEntry{newInfo.props, fp, Fileinfo::stampOf(newInfo), Osx::stamp(newInfo.macInfo)};
  }
  // Hits are saved too. The cache file was emptied when writing began, so an entry not saved again
  // would be missing in the next scan.
  save(path, result);
  return result;
}

const Prefs::Pref<bool>& fastercheckUNSAFE() { return gl().fastercheck; }

// Registers the preference that pseudoForNew reads, so it has to run before new files are hashed
// or fingerprinted.
void init() {
  gl().fastercheck = Prefs::createBool(
      "fastercheckUNSAFE", false, "!skip computing fingerprints for new files (experts only!)",
      "THIS FEATURE IS STILL EXPERIMENTAL AND SHOULD BE USED WITH EXTREME CAUTION.  When this flag is set to "
      "{\\tt true}, Zintra will compute a 'pseudo-fingerprint' for new files, based only on their length, "
      "instead of reading their contents.  This can make it miss conflicts between new files of equal length "
      "in the two replicas.  It is meant only for a first run on replicas that are known to be identical, so "
      "that the initial scan of a large replica does not read every file.");
}

}  // namespace Fpcache
