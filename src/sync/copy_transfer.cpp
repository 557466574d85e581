// Copy between hosts: the transfer of one file's contents, its check by
// fingerprint and the check of the source afterwards.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/xferhint.hpp"
#include "sync/abort.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "sync/copy.hpp"
#include "system/digest.hpp"
#include "system/work_pool.hpp"
#include "zbase/trace.hpp"

namespace Copy {

using Lwt::Promise;
using Lwt::Unit;

namespace {

void debug(const std::function<void()>& f) { Util::debug("copy", f); }


// ------------------------------------------------------------ the commands as they travel

using TransferArgs = wire::TransferArgs;
// "checkForChangesToSource": (pathFrom, desc, fp, stamp, ress, new
// fingerprint, paranoid), on the source's root.
using SourceCheckArgs = std::tuple<Path, Props::t, Os::fullfingerprint, std::optional<Fileinfo::stamp>,
                                   Osx::ressStamp, std::optional<Os::fullfingerprint>, bool>;
// "saveTempFile": (pathTo, realPathTo, reason), on the working directory.
using SaveTempArgs = std::tuple<Path, Path, std::string>;

// Used with FingerprintEq for State::queues. Fingerprints that compare equal must hash equal,
// otherwise two transfers of the same contents would land in different queues.
struct FingerprintHash {
  std::size_t operator()(const Os::fullfingerprint& f) const {
    return static_cast<std::size_t>(Os::fullfingerprintHash(f));
  }
};
struct FingerprintEq {
  bool operator()(const Os::fullfingerprint& a, const Os::fullfingerprint& b) const {
    return Os::fullfingerprintEqual(a, b);
  }
};

// The two channels of a part being written, filled on first use.
struct Slots {
  // A null channel means not open. referenceFd and destinationFd open on that condition and
  // close_all sets it again, so a part can close its reference after signing it and reopen it when
  // pieces arrive.
  System::in_chan in;
  System::out_chan out;
};
using SlotsPtr = std::shared_ptr<Slots>;

// The digest of a data part taken as it is written, so that the check
// after the transfer need not read the whole file again.  Past the first
// MiB the hashing moves to a thread of its own, fed in 1 MiB batches, so
// that it overlaps the writing instead of adding to it; the thread touches
// nothing but the batches and the digest.
class WrittenDigest {
 public:
  WrittenDigest() = default;
  WrittenDigest(const WrittenDigest&) = delete;
  WrittenDigest& operator=(const WrittenDigest&) = delete;
  ~WrittenDigest() { stop(); }

  // A batch goes out whole once it reaches 1 MiB. A file of 300 KiB therefore stays in pending_
  // and is hashed by finish without a thread, while 2.5 MiB added in 64 KiB pieces is handed over
  // at 1 MiB and 2 MiB, with the last half MiB left for finish.
  void add(const char* p, std::size_t n) {
    bytes_ += static_cast<std::int64_t>(n);
    pending_.append(p, n);
    if (pending_.size() >= batch) hand();
  }
  // The digest of everything added; the object is spent afterwards.
  std::string finish() {
    if (worker_.joinable()) {
      // The rest must be queued before stop sets done_, or it would be missing from the digest. An
      // empty rest does no harm, since hashing no bytes changes nothing.
      hand();
      // Joining the thread is what makes md5_ usable here: until then the worker may still be
      // updating it.
      stop();
    } else {
      md5_.update(pending_);
    }
    pending_.clear();
    return md5_.final();
  }
  // Kept beside the digest so that paranoidCheck can tell whether the digest covers the whole file
  // on disk.
  std::int64_t bytes() const { return bytes_; }
  // The digest of a part hashed elsewhere as it was written.
  void set(std::string d, std::int64_t bytes) {
    digest = std::move(d);
    bytes_ = bytes;
  }
  // Empty until then, which paranoidCheck takes as a sign to read the file itself.
  std::optional<std::string> digest;  // once the part is complete

 private:
  static constexpr std::size_t batch = 1 << 20;
  // With 1 MiB batches this bounds the waiting data to about 8 MiB, besides the batch being filled
  // and the one being hashed.
  static constexpr std::size_t maxQueued = 8;

  // Starts the worker with the first batch and queues pending_ for it. It may block the writing
  // thread while the queue is full.
  void hand() {
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> l(m_);
    // Bounded, so a slow digest holds back the writer, not the memory.
    room_.wait(l, [this] { return queue_.size() < maxQueued; });
    queue_.push_back(std::move(pending_));
    // A moved-from string has no specified contents, so it is replaced before it is filled again.
    pending_ = std::string();
    pending_.reserve(batch);
    ready_.notify_one();
  }
  void run() {
    for (;;) {
      std::string b;
      {
        std::unique_lock<std::mutex> l(m_);
        ready_.wait(l, [this] { return !queue_.empty() || done_; });
        // Reached with an empty queue only after done_ was set. Testing the queue and not done_
        // lets the worker finish what was queued before stop.
        if (queue_.empty()) return;
        // Taken out under the lock but hashed after its release, so the writer can queue the next
        // batch meanwhile.
        b = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      md5_.update(b);
    }
  }
  void stop() {
    // Makes a second call harmless: after finish has joined the thread, the destructor comes here
    // again. The destructor needs the join because destroying a joinable std::thread ends the
    // program.
    if (!worker_.joinable()) return;
    {
      // Set under the lock. Otherwise the worker could find done_ false, miss the notification
      // before it starts to wait, and sleep on while join waits for it.
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

  Digest::Md5 md5_;
  std::int64_t bytes_ = 0;
  std::string pending_;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  bool done_ = false;
  std::thread worker_;
};
using WrittenDigestPtr = std::shared_ptr<WrittenDigest>;

// Applies one piece; true once the part's stream has ended.
using Decompressor = std::function<bool(const Transfer::TransferInstruction&)>;

// The receiving end of one part, found by stream id. receivePart puts it in place before it asks
// for the contents and removes it once that request has ended, and processTransferInstruction
// looks it up for each piece.
struct DecompressorEntry {
  // The input buffer of the connection the pieces must come on.
  const void* connection;
  Decompressor apply;
};

struct State {
  // Empty until init has run. rsyncPref dereferences it without a test, so init has to come first.
  std::optional<Prefs::Pref<bool>> rsync;
  std::map<int, DecompressorEntry> decompressors;
  // A key is present while a transfer of that fingerprint runs, and its deque holds the turns of
  // those waiting, oldest first. An empty deque thus means running with nobody waiting, not idle.
  std::unordered_map<Os::fullfingerprint, std::deque<Promise<Unit>>, FingerprintHash, FingerprintEq> queues =
      std::unordered_map<Os::fullfingerprint, std::deque<Promise<Unit>>, FingerprintHash, FingerprintEq>(17);
  // Shared by the parts received with rsync, weighted by Transfer::memoryFootprint of the new and
  // old lengths.
  Lwt_util::region rsyncRegion = Lwt_util::make_region(40960);
  // Weighted by bufferSize, which gives at most 72. Six of the largest weights make 432 and fit, a
  // seventh would exceed 440.
  Lwt_util::region bufferRegion = Lwt_util::make_region(440);
  // Sources of the transfers this process asked a peer to fetch: a peer
  // may read those and nothing else of ours.
  std::map<std::pair<std::string, std::string>, int> pendingSources;

  // This and the callers below are set by init. They hide whether the work runs in this process or
  // on the peer.
  Remote::RootCallerWithConnection<TransferArgs, transferReply> transferFile;
  Remote::ServerCaller<wire::CompressArgs, std::monostate> compress;
  Remote::ServerCaller<wire::FingerprintSubfileArgs, std::vector<Fingerprint::t>> fingerprintSubfile;
  Remote::StreamCaller<wire::Instruction> processTransferInstruction;
  Remote::RootCaller<SourceCheckArgs, std::monostate> checkForChangesToSource;
  Remote::RootCaller<SaveTempArgs, std::monostate> saveTempFile;

  // The three hooks are null unless a test sets them, and are tested before each call.
  std::function<void(const Fspath&, const Path&)> sourceOpenedHook;
  std::function<void(const Fspath&, const Path&)> referenceSignedHook;
  std::function<void(const Fspath&)> oldTargetSnapshotHook;
};

State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

bool bothLocal(const Common::root& a, const Common::root& b) {
  return std::holds_alternative<Common::LocalHost>(a.first) && std::holds_alternative<Common::LocalHost>(b.first);
}

// An archived fork stamp as fork information (its place plays no part in
// the comparison).
Osx::forkInfo forkOfStamp(const Osx::ressStamp& s) {
  if (const auto* h = std::get_if<Osx::Stamp::HfsFork>(&s)) return Osx::HfsFork{h->length};
  if (const auto* a = std::get_if<Osx::Stamp::AppleDoubleFork>(&s)) {
    Osx::AppleDoubleFork f;
    f.inode = a->inode;
    f.mtime = a->mtime;
    f.ctime = a->ctime;
    f.length = a->length;
    return f;
  }
  return Osx::NoRess{};
}

// Operating-system errors of the promise become Util::Transient "Error in
// <ctx>: ..."; everything else passes unchanged.
template <class T>
Promise<T> convertToTransient(std::string ctx, std::function<Promise<T>()> f) {
  std::exception_ptr err;
  std::optional<T> v;
  try {
    Promise<T> p = Lwt::apply(f);
    T r = co_await p;
    v.emplace(std::move(r));
  } catch (...) {
    err = std::current_exception();
  }
  // Has to throw in every case, because v is empty whenever err is set. Doing it after the handler
  // leaves the exception as a plain value to convert.
  if (err) Util::convertUnixErrorsToExn(ctx, Util::ErrorKind::Transient, err);
  co_return std::move(*v);
}

// ------------------------------------------------------------ what a peer may touch

// A peer reads a file of ours only when it is the source of a transfer we
// asked it to fetch, or, on a server, when it lies under a root the client
// had us canonise.
void checkReadable(const Fspath& fspath, const Path& path, const char* what) {
  // The two strings are compared as a pair, in the split in which PendingSource recorded them. A
  // file registered as /a with b/c does not match a request for /a/b with c, even though both name
  // the same file.
  if (st().pendingSources.count({fspath.toString(), path.toString()})) return;
  if (Remote::underCanonisedRoot(fspath)) return;
  throw Util::Transient(Util::sprintf("Refusing %s of %s: it is not a file this host was asked to send", what,
                                      Fspath::toDebugString(Fspath::concat(fspath, path))));
}

// A server writes and inspects files only under the roots it canonised.
void checkServed(const Fspath& fspath, const char* what) {
  if (Remote::underCanonisedRoot(fspath)) return;
  throw Util::Transient(Util::sprintf("Refusing %s in %s: it is not under a root of this run", what,
                                      Fspath::toDebugString(fspath)));
}

// A server writes a transferred file only for a target under a root it
// canonised: into the tree below that root, or, when the target is a root
// that does not exist yet (the first copy of a whole replica), into the
// temporary tree beside it, whose working directory is the root's parent.
void checkServedTarget(const Fspath& fspathTo, const Path& pathTo, const Path& realPathTo, const char* what) {
  if (Remote::underCanonisedRoot(fspathTo)) return;
  // For a root /srv/new that does not exist yet, fspathTo is /srv, realPathTo starts with new and
  // pathTo starts with a temporary name. The child /srv/new is what the client had canonised, so
  // it is tested in place of /srv. An empty path has no first name and falls through to the
  // refusal.
  auto real = Path::deconstruct(realPathTo);
  auto temp = Path::deconstruct(pathTo);
  if (real && temp && Util::startswith(temp->first.toString(), Os::tempNamePrefix) &&
      Remote::underCanonisedRoot(Fspath::child(fspathTo, real->first)))
    return;
  // The same test has already failed at the top, so this call throws, with the message the other
  // checks use.
  checkServed(fspathTo, what);
}

// Holds one count in pendingSources for its lifetime, so the permission ends on an exception as
// well as on a normal return. It cannot be copied, because a copy would take away a count it had
// not added.
class PendingSource {
 public:
  PendingSource(const Fspath& f, const Path& p) : key_(f.toString(), p.toString()) { st().pendingSources[key_]++; }
  ~PendingSource() {
    auto it = st().pendingSources.find(key_);
    // Two transfers of one source bring the count to 2. The first to end lowers it to 1 and the
    // file stays readable for the other, and the second removes the entry.
    if (it != st().pendingSources.end() && --it->second == 0) st().pendingSources.erase(it);
  }
  PendingSource(const PendingSource&) = delete;
  PendingSource& operator=(const PendingSource&) = delete;

 private:
  std::pair<std::string, std::string> key_;
};

// ------------------------------------------------------------ closing a part's channels

void close_all(const SlotsPtr& s) {
  Util::convertUnixErrorsToTransient("closing files", [&] {
    if (s->in) {
      // The slot is emptied before closing, so if close throws, the close_all_no_error that
      // follows does not close the same channel twice. It also makes a repeated close_all do
      // nothing, which receivePart relies on.
      System::in_chan c = std::move(s->in);
      s->in = nullptr;
      c->close();
    }
    if (s->out) {
      System::out_chan c = std::move(s->out);
      s->out = nullptr;
      c->close();
    }
  });
}

// For clean-up while another error is on its way, which a failure to close must not replace. The
// two channels have separate handlers so that trouble with the first does not leave the second
// open.
void close_all_no_error(const SlotsPtr& s) {
  try {
    if (s->in) s->in->close();
  } catch (...) {
  }
  try {
    if (s->out) s->out->close();
  } catch (...) {
  }
  s->in = nullptr;
  s->out = nullptr;
}

// ------------------------------------------------------------ the post-transfer check

}  // namespace

std::pair<bool, Fileinfo::t> fileIsTransferred(const Fspath& fspathTo, const Path& pathTo, const Props::t& desc,
                                               const Os::fullfingerprint& fp, const Osx::ressStamp& ress) {
  // The status is returned even when the answer is no: transferFileLocal hands it on as tempInfo,
  // from which validFilePrefix judges whether the leftover file can be continued.
  Fileinfo::t info = Fileinfo::get(false, fspathTo, pathTo);
  // The conditions go from cheap to dear. The contents are read for the fingerprint only if the
  // kind and both lengths already agree.
  const bool transferred = info.kind == Fileinfo::typ::FILE && Props::length(info.props) == Props::length(desc) &&
                           Osx::ressLength(info.macInfo.forkInfo) == ressStampLength(ress) &&
                           Os::fullfingerprintEqual(Os::fingerprint(fspathTo, pathTo, info), fp);
  return {transferred, info};
}

namespace {

// The old target of a local copy, hashed on the pool while the new version
// is written: the check before the rename takes this digest as long as the
// file's status is unchanged since the hash began (Digest::remember).  Not
// worth a thread for a small file.
using AheadDigest = std::pair<Digest::Snapshot, std::string>;
constexpr std::int64_t hashAheadFrom = 64 * 1024;

std::optional<Promise<AheadDigest>> hashOldTargetAhead(const Fspath& fspathTo, const Path& realPathTo,
                                                       const update& u) {
  const auto* r = std::get_if<ReplaceExisting>(&u);
  // Without an old target there is nothing to hash. The caller gets an empty result, which
  // rememberAhead accepts.
  if (!r || r->dataLength < hashAheadFrom) return std::nullopt;
  const Fspath target = Fspath::concat(fspathTo, realPathTo);
  // Copied before the job is submitted, so that the pool thread does not touch the shared state.
  std::function<void(const Fspath&)> hook = st().oldTargetSnapshotHook;
  return WorkPool::shared().submit<AheadDigest>([target, hook]() {
    System::in_chan c = Fs::open_in_bin(target);
    try {
      // Taken from the open file before its first byte is read. A change made during the reading
      // then leaves the file's status different from the snapshot, and the digest is not used for
      // it.
      Digest::Snapshot s = Digest::snapshot(c->fd());
      if (hook) hook(target);
      std::string d = Digest::channel(*c, -1);
      c->close();
      return AheadDigest(s, std::move(d));
    } catch (...) {
      // An error from closing is dropped here so that the one that stopped the hashing is the one
      // rethrown.
      try {
        c->close();
      } catch (...) {
      }
      throw;
    }
  });
}

// Records the digest taken ahead for the check before the rename.  A hash
// that failed records nothing: the check then reads the file itself, and
// reports.
Promise<Unit> rememberAhead(std::optional<Promise<AheadDigest>> pending) {
  if (!pending) co_return;
  std::optional<AheadDigest> ahead;
  try {
    Promise<AheadDigest> p = *pending;
    AheadDigest d = co_await p;
    ahead.emplace(std::move(d));
  } catch (const std::exception&) {
  }
  if (ahead) Digest::remember(ahead->first, ahead->second);
}

// Compares what is on disk with the fingerprint the archive gave. The result is a match, a
// mismatch with its reason, or, where fp says nothing about the contents, the new fingerprint for
// a check against the source.
transferStatus paranoidCheck(const Fspath& fspathTo, const Path& pathTo, const Os::fullfingerprint& fp,
                             const WrittenDigestPtr& written = nullptr) {
  Fileinfo::t info = Fileinfo::get(false, fspathTo, pathTo);
  Os::fullfingerprint fp2;
  // The digest counts only if it covers the whole file. When a kept beginning was continued,
  // destinationFd sets no tap, so bytes() is 0 while the file is longer, and the fingerprint is
  // computed from the file instead. The resource fork is read from disk in both cases.
  if (written && written->digest && info.kind == Fileinfo::typ::FILE && Props::length(info.props) == written->bytes())
    fp2 = Os::fullfingerprint(Fingerprint::t::ofDigest(*written->digest),
                              Osx::ressFingerprint(fspathTo, pathTo, info.macInfo));
  else
    fp2 = Os::fingerprint(fspathTo, pathTo, info);
  // A pseudo-fingerprint cannot be compared with real contents. The caller passes fp2 to the
  // source check, which reads the source and compares the two.
  if (Os::isPseudoFingerprint(fp)) return TransferCheckSource{info, fp2};
  if (!Os::fullfingerprintEqual(fp2, fp)) return TransferMismatch{Os::reasonForFingerprintMismatch(fp, fp2)};
  return TransferOk{info};
}

// ------------------------------------------------------------ the source check

void checkForChangesToSourceLocal(const Fspath& root, const SourceCheckArgs& a) {
  const auto& [pathFrom, desc, fp, stamp, ress, newFp, paranoid] = a;
  const std::string full = Fspath::concat(root, pathFrom).toString();
  Fileinfo::t info = Fileinfo::get(true, root, pathFrom);
  // With a new fingerprint the question is whether the source now has the contents that were
  // written. It is read in full, and lengths, times and stamp play no part.
  if (newFp) {
    if (!Os::fullfingerprintEqual(Os::fingerprint(root, pathFrom, info), *newFp))
      throw Util::Transient(
          Util::sprintf("Current source file %s\n not same as transferred file.  Transfer aborted.", full));
    return;
  }
  // Looks at the kind and the two lengths, without reading contents. Any difference here is final
  // and leads to the error at the end.
  const bool dataChanged = info.kind != Fileinfo::typ::FILE || Props::length(info.props) != Props::length(desc) ||
                           Osx::ressLength(info.macInfo.forkInfo) != ressStampLength(ress);
  // Without a stamp this stays false, which forces the comparison by contents below. A stamp that
  // holds no inode gives nothing to compare and counts as matching.
  bool stampMatches = false;
  if (stamp) {
    if (const auto* i = std::get_if<Fileinfo::ByInode>(&*stamp))
      stampMatches = i->inode == info.inode;
    else
      stampMatches = true;
  }
  // Files picked out by excelFile do not take the fast way even if their time is unchanged; their
  // contents are compared below.
  const bool fastUnchanged =
      !dataChanged && Props::same_time(info.props, desc) && !Fpcache::excelFile(pathFrom.toString()) && stampMatches;
  const bool ressUnchanged =
      !dataChanged && Osx::ressUnchanged(forkOfStamp(ress), info.macInfo.forkInfo, std::nullopt, true);
  if (fastUnchanged && ressUnchanged) {
    // file sets paranoid after a mismatch at the target. The contents are then read although
    // length, time and stamp agree, to tell a source that changed unnoticed from a faulty
    // transfer. If the source still has fp, this returns and file goes on to keep the bad copy.
    if (!paranoid || Os::isPseudoFingerprint(fp)) return;
    if (!Os::fullfingerprintEqual(Os::fingerprint(root, pathFrom, info), fp)) {
      try {
        // The cheap tests said unchanged and the contents say otherwise, so the archive is marked
        // before the error leaves.
        Update::markPossiblyUpdated(root, pathFrom);
      } catch (const NotFound&) {
        // No archive of this root is loaded here: nothing to mark.
      }
      throw Util::Transient(Util::sprintf(
          "The source file %s\nhas been modified but the fast update detection mechanism\nfailed to detect it.  "
          "Try running once with the fastcheck\noption set to 'no'.",
          full));
    }
    return;
  }
  // Covers a source that was touched or replaced without a change of contents: the time or inode
  // differs, but an equal fingerprint means the copy is still right.
  if (!dataChanged && Os::fullfingerprintEqual(Os::fingerprint(root, pathFrom, info), fp)) return;
  throw Util::Transient(
      Util::sprintf("The source file %s\nhas been modified during synchronization.  Transfer aborted.", full));
}

// ------------------------------------------------------------ keeping a bad file

[[noreturn]] void saveTempFileLocal(const Fspath& fspathTo, const SaveTempArgs& a) {
  const auto& [pathTo, realPathTo, reason] = a;
  std::optional<Name> n = Path::finalName(realPathTo);
  // Built from the last name alone, so docs/report.txt gives report.txt-bad in the working
  // directory. A target that is the root itself has no last name and gives plain bad.
  const Path name = n ? Path::fromString(n->toString() + "-bad") : Path::fromString("bad");
  const Path savepath = Os::genTempPath(true, fspathTo, name, Os::tempNamePrefix, Os::currentTempSuffix());
  // A rename within the working directory. It frees pathTo, so a later attempt does not find the
  // bad contents there and take them for a beginning worth keeping.
  Os::rename("save temp", fspathTo, pathTo, fspathTo, savepath);
  throw Util::Transient(
      Util::sprintf("The file %s was incorrectly transferred  (fingerprint mismatch in %s) -- temp file saved as %s",
                    pathTo.toString(), reason, Fspath::toDebugString(Fspath::concat(fspathTo, savepath))));
}

// ------------------------------------------------------------ one part, target side

System::out_chan& destinationFd(const Fspath& fspathTo, const Path& pathTo, const filePart& part,
                                std::int64_t length, const SlotsPtr& s, Zutil::ItemId id,
                                const WrittenDigestPtr& written) {
  // The file is opened with the first piece. The test for an abort therefore happens once per
  // part, before anything is written, and is left out for a resource fork.
  if (s->out) return s->out;
  if (!std::holds_alternative<RessPart>(part)) Abort::check(id);
  s->out = openFileOut(fspathTo, pathTo, part, length);
  // A new data file is written from its start to its end, in order.
  if (written && std::holds_alternative<DataPart>(part))
    s->out->setTap([written](const char* p, std::size_t n) { written->add(p, n); });
  // The kept bytes are counted at once. With 3 MiB kept of 10 MiB, the progress starts at 3 MiB
  // and the pieces add the other 7.
  if (const auto* a = std::get_if<DataAppendPart>(&part)) Zutil::showProgress(id, a->offset, "r");
  return s->out;
}

System::in_chan& referenceFd(const Fspath& fspathTo, const Path& realPathTo, const filePart& part,
                             const SlotsPtr& s) {
  // Opens the old version under realPathTo, while destinationFd writes the new one under pathTo.
  // The old file stays in place as the reference during the whole transfer.
  if (!s->in) s->in = openFileIn(fspathTo, realPathTo, part);
  return s->in;
}

// All that is needed to receive one part. It is copied into the closures below, which go on
// running after the function that built the job has returned.
struct PartJob {
  Remote::Connection conn;
  Fspath sourceFspath;
  Path pathFrom;
  Fspath fspathTo;
  Path pathTo;
  Path realPathTo;
  update u;
  filePart part;
  // The length of this part: that of the data, or that of the fork for a RessPart.
  std::int64_t srcLength;
  Zutil::ItemId id;
  WrittenDigestPtr written;  // for the data part, or null
};

// Receives one part in this order: sign the old version if rsync is used, register a decompressor
// under a fresh stream id, ask the source's host for the contents, wait until that request ends,
// then unregister and close. The pieces arrive through processTransferInstruction in the meantime.
Promise<Unit> receivePart(PartJob j, bool useRsync) {
  SlotsPtr slots = std::make_shared<Slots>();
  Transfer::ProgressFn progress = [id = j.id](std::int64_t n) { Zutil::showProgress(id, n, "r"); };
  std::optional<Transfer::RsyncSignatures> sigs;
  Decompressor decompress;
  if (useRsync) {
    // transferFileContents sets useRsync only for an old length above the threshold, and takes 0
    // as the old length when u is not a ReplaceExisting. For any other update std::get would
    // throw.
    const std::int64_t oldLength =
        std::holds_alternative<RessPart>(j.part) ? std::get<ReplaceExisting>(j.u).ressLength
                                                 : std::get<ReplaceExisting>(j.u).dataLength;
    std::function<Promise<Transfer::Preprocessed>()> pre = [j, slots, oldLength]() {
      return Lwt::apply([&]() {
        System::in_chan& ref = referenceFd(j.fspathTo, j.realPathTo, j.part, slots);
        return Transfer::rsyncPreprocess(ref, j.srcLength, oldLength);
      });
    };
    // Closes the channels if signing fails, before convertToTransient turns the error into a
    // Transient one.
    std::function<Promise<Transfer::Preprocessed>()> protectedPre = [pre, slots]() {
      return lwt_protect<Transfer::Preprocessed>(pre, [slots] { close_all_no_error(slots); });
    };
    Promise<Transfer::Preprocessed> preprocessing =
        convertToTransient<Transfer::Preprocessed>("preprocessing file", protectedPre);
    Transfer::Preprocessed preprocessed = co_await preprocessing;
    // The reference is not held open while the peer works on the signatures. The first piece opens
    // it again.
    Util::convertUnixErrorsToTransient("preprocessing file", [&] { close_all(slots); });
    sigs = std::move(preprocessed.signatures);
    const std::int64_t blockSize = preprocessed.blockSize;
    if (st().referenceSignedHook) st().referenceSignedHook(j.fspathTo, j.realPathTo);
    // Captures by value, and the slots through a shared pointer, so successive pieces continue on
    // the same two channels.
    decompress = [j, slots, progress, blockSize](const Transfer::TransferInstruction& ti) {
      System::in_chan& ref = referenceFd(j.fspathTo, j.realPathTo, j.part, slots);
      System::out_chan& out = destinationFd(j.fspathTo, j.pathTo, j.part, j.srcLength, slots, j.id, j.written);
      const bool done = Transfer::rsyncDecompress(blockSize, *ref, *out, progress, ti);
      // Closes with the last piece, so an error from closing is raised while that piece is being
      // processed.
      if (done) close_all(slots);
      return done;
    };
  } else {
    decompress = [j, slots, progress](const Transfer::TransferInstruction& ti) {
      System::out_chan& out = destinationFd(j.fspathTo, j.pathTo, j.part, j.srcLength, slots, j.id, j.written);
      const bool done = Transfer::receive(*out, progress, ti);
      if (done) close_all(slots);
      return done;
    };
  }
  const int streamId = Remote::newMsgId();
  // Must come before the request: pieces can arrive while it is still unanswered, and one without
  // an entry is refused as an unknown stream.
  st().decompressors[streamId] = DecompressorEntry{j.conn.inputBuffer.get(), std::move(decompress)};
  std::exception_ptr err;
  try {
    Promise<std::monostate> compressed = st().compress(
        j.conn, wire::CompressArgs(sigs, j.sourceFspath, j.pathFrom, j.part, j.srcLength, j.id, streamId));
    co_await compressed;
  } catch (...) {
    err = std::current_exception();
  }
  // Done on success and on failure alike, which is why the exception is kept in err first. A piece
  // that comes later finds no entry and cannot write.
  st().decompressors.erase(streamId);
  if (err) {
    close_all_no_error(slots);
    std::rethrow_exception(err);
  }
  // Does nothing if the last piece has already closed both channels.
  close_all(slots);
  // Comes after closing, when nothing more can pass through the tap. finish uses the object up,
  // hence the test that no digest is there yet.
  if (j.written && !j.written->digest) j.written->digest = j.written->finish();
}

Promise<Unit> transferFileContents(PartJob j) {
  std::int64_t oldLength = 0;
  if (const auto* r = std::get_if<ReplaceExisting>(&j.u))
    oldLength = std::holds_alternative<RessPart>(j.part) ? r->ressLength : r->dataLength;
  // Both lengths have to be above the threshold. For a new file the old length is 0, so there is
  // no reference to work from and the whole contents are sent.
  const bool useRsync = Prefs::read(rsyncPref()) && Transfer::aboveRsyncThreshold(oldLength) &&
                        Transfer::aboveRsyncThreshold(j.srcLength);
  if (!useRsync) return receivePart(std::move(j), false);
  // The region takes an int, so a larger footprint is cut to INT_MAX before the cast, which would
  // otherwise change its value.
  const std::int64_t weight = std::min<std::int64_t>(Transfer::memoryFootprint(j.srcLength, oldLength), INT_MAX);
  return Lwt_util::run_in_region(st().rsyncRegion, static_cast<int>(weight),
                                 [j]() { return receivePart(j, true); });
}

// The resource fork, the props and the check, once the data is written.
Promise<transferStatus> transferRessAndSet(Remote::Connection conn, TransferArgs a, WrittenDigestPtr written) {
  auto [sourceFspath, pathFrom, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id] = a;
  const std::int64_t ressLength = ressStampLength(ress);
  if (ressLength > 0) {
    // No digest is passed for the fork: written describes the data alone, and paranoidCheck reads
    // the fork from disk.
    Promise<Unit> fork = transferFileContents(
        PartJob{conn, sourceFspath, pathFrom, fspathTo, pathTo, realPathTo, u, RessPart{}, ressLength, id, nullptr});
    co_await fork;
  }
  // Comes after the fork, because writing to the file afterwards would change the modification
  // time just set. The check follows last and so reports the file in its final state.
  setFileinfo(fspathTo, pathTo, realPathTo, u, desc);
  co_return paranoidCheck(fspathTo, pathTo, fp, written);
}

// Settles first whether the leftover temporary file can be continued, then receives the data, and
// leaves the fork, the props and the check to transferRessAndSet.
Promise<transferStatus> transferAndCheck(Remote::Connection conn, TransferArgs a, Fileinfo::t tempInfo) {
  auto [sourceFspath, pathFrom, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id] = a;
  debug([&] {
    Util::msg("reallyTransferFile(%s,%s) -> (%s,%s,%s,%s)\n", Fspath::toDebugString(sourceFspath),
              pathFrom.toString(), Fspath::toDebugString(fspathTo), pathTo.toString(), realPathTo.toString(),
              Props::toString(desc));
  });
  Promise<std::optional<std::int64_t>> prefix =
      validFilePrefix(conn, sourceFspath, pathFrom, fspathTo, pathTo, tempInfo, desc);
  std::optional<std::int64_t> kept = co_await prefix;
  filePart dataPart = DataPart{};
  if (kept) {
    debug([&] { Util::msg("Keeping %d bytes previously transferred for file %s\n", *kept, pathFrom.toString()); });
    dataPart = DataAppendPart{*kept};
  } else {
    // A leftover that cannot be continued is removed, so that the data part starts a new file.
    removeOldTempFile(fspathTo, pathTo);
  }
  WrittenDigestPtr written = std::make_shared<WrittenDigest>();
  Promise<Unit> data = transferFileContents(PartJob{conn, sourceFspath, pathFrom, fspathTo, pathTo, realPathTo, u,
                                                    dataPart, Props::length(desc), id, written});
  co_await data;
  Promise<transferStatus> rest = transferRessAndSet(conn, a, written);
  transferStatus status = co_await rest;
  co_return status;
}

// The old target is hashed on the pool alongside the transfer, as for a
// local copy, rather than in the read that signs it: the signatures, which
// the peer waits for, then take no longer than the reading.
Promise<transferStatus> reallyTransferFile(Remote::Connection conn, TransferArgs a, Fileinfo::t tempInfo) {
  // Reads from a the working directory, the real path and the update, and so must stand before the
  // call below, which moves a away.
  std::optional<Promise<AheadDigest>> oldDigest = hashOldTargetAhead(std::get<2>(a), std::get<4>(a), std::get<5>(a));
  std::optional<transferStatus> status;
  std::exception_ptr err;
  try {
    Promise<transferStatus> p = transferAndCheck(std::move(conn), std::move(a), std::move(tempInfo));
    transferStatus s = co_await p;
    status.emplace(std::move(s));
  } catch (...) {
    err = std::current_exception();
  }
  // Awaited on failure too: the hash holds the old target open.
  Promise<Unit> remembered = rememberAhead(oldDigest);
  // The error kept in err waits until the hash has ended. By then the pool has closed its channel
  // on the old target, and the caller is free to act on the failure.
  co_await remembered;
  if (err) std::rethrow_exception(err);
  co_return std::move(*status);
}

// One transfer per fingerprint at a time on this host: a later one with the
// same contents usually finds the first one's file in the hints.
void wakeupNextTransfer(const Os::fullfingerprint& fp) {
  // Called once at the end of each queued transfer. With A running and B and C waiting, the end of
  // A wakes B, the end of B wakes C, and the end of C finds the deque empty and removes the key.
  auto it = st().queues.find(fp);
  if (it == st().queues.end()) return;
  if (it->second.empty()) {
    st().queues.erase(it);
    return;
  }
  Promise<Unit> next = it->second.front();
  // Taken off before the wakeup, which may run the waiting transfer at once and change or erase
  // this very queue. For the same reason the iterator is not used after it.
  it->second.pop_front();
  Lwt::wakeup(next, Lwt::unit);
}

// Runs the work and passes on its result or its error. The caller must already own the queue entry
// for fp, by having created it or by having been woken.
Promise<transferReply> executeTransfer(Os::fullfingerprint fp, std::function<Promise<transferReply>()> work) {
  std::exception_ptr err;
  std::optional<transferReply> r;
  try {
    Promise<transferReply> p = Lwt::apply(work);
    transferReply v = co_await p;
    r.emplace(std::move(v));
  } catch (...) {
    err = std::current_exception();
  }
  // Also reached after a failure, otherwise the transfers waiting for these contents would never
  // get their turn.
  wakeupNextTransfer(fp);
  if (err) std::rethrow_exception(err);
  co_return std::move(*r);
}

Promise<transferReply> registerFileTransfer(Path pathTo, Os::fullfingerprint fp,
                                            std::function<Promise<transferReply>()> work) {
  // Waiting pays only if the finished file can be copied, so without that preference the transfers
  // run side by side.
  if (!Prefs::read(Xferhint::xferbycopying())) return Lwt::apply(work);
  auto it = st().queues.find(fp);
  if (it == st().queues.end()) {
    // The empty deque marks the fingerprint as busy. It goes in before the work starts, so that a
    // second request arriving meanwhile queues up.
    st().queues.emplace(fp, std::deque<Promise<Unit>>());
    return executeTransfer(fp, std::move(work));
  }
  debug([&] { Util::msg("delaying tranfer of file %s\n", pathTo.toString()); });
  Promise<Unit> turn = Lwt::wait<Unit>();
  it->second.push_back(turn);
  // Once woken, the work begins with tryCopyMovedFile. It looks for the hint that the transfer
  // before it recorded, and can then copy locally without fetching the contents again.
  return Lwt::bind(turn, [fp, work](const Unit&) { return executeTransfer(fp, work); });
}

// Runs on the target's host and tries the cheapest way first: a temporary file that is already
// complete, a local file with the same contents, the external copy program, and last the transfer
// over the connection.
Promise<transferReply> transferFileLocal(Remote::Connection conn, TransferArgs a) {
  const auto& [sourceFspath, pathFrom, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id] = a;
  auto [transferred, tempInfo] = fileIsTransferred(fspathTo, pathTo, desc, fp, ress);
  if (transferred) {
    const std::string msg = Util::sprintf("%s/%s has already been transferred\n", fspathTo.toString(), pathTo.toString());
    // No piece will be received for this file, so its data and fork are counted here in one step.
    Zutil::showProgress(id, Props::length(desc) + ressStampLength(ress), "alr");
    setFileinfo(fspathTo, pathTo, realPathTo, u, desc);
    Xferhint::insertEntry(fspathTo, pathTo, fp);
    // As written, with the props just set.
    Fileinfo::t info = Fileinfo::get(false, fspathTo, pathTo);
    return Lwt::return_(transferReply(TransferDone{TransferOk{info}, msg}));
  }
  // Everything is captured by value, because the work may start much later, when its turn comes.
  return registerFileTransfer(pathTo, fp, [conn, a, tempInfo]() -> Promise<transferReply> {
    const auto& [sourceFspath, pathFrom, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id] = a;
    if (auto moved = tryCopyMovedFile(fspathTo, pathTo, realPathTo, u, desc, fp, ress, id)) {
      Xferhint::insertEntry(fspathTo, pathTo, fp);
      return Lwt::return_(transferReply(TransferDone{TransferOk{moved->first}, moved->second}));
    }
    // The program is not started here. The reply tells transferFileBody, on the client, to run it.
    if (shouldUseExternalCopyprog(u, desc))
      return Lwt::return_(transferReply(TransferExternal{prepareExternalTransfer(fspathTo, pathTo)}));
    Promise<transferStatus> p = reallyTransferFile(conn, a, tempInfo);
    return Lwt::bind(p, [a](const transferStatus& status) {
      // Recorded whatever the status, a mismatch included. A hint is only a suggestion:
      // copyFromCandidate checks the length and the fingerprint and drops an entry that proves
      // wrong.
      Xferhint::insertEntry(std::get<2>(a), std::get<3>(a), std::get<7>(a));
      return Lwt::return_(transferReply(TransferDone{status, std::nullopt}));
    });
  });
}

// The entry for requests from a peer. The place and the lengths are tested here because they come
// from outside. For a local root init calls transferFileLocal directly, without these tests.
Promise<transferReply> transferFileServed(Remote::Connection conn, TransferArgs a) {
  checkServedTarget(std::get<2>(a), std::get<3>(a), std::get<4>(a), "writing a transferred file");
  const std::int64_t length = Props::length(std::get<6>(a)), ressLength = ressStampLength(std::get<8>(a));
  if (length < 0 || ressLength < 0)
    throw Util::Transient(Util::sprintf("Invalid lengths %d and %d asked for %s", length, ressLength,
                                        std::get<4>(a).toString()));
  return transferFileLocal(std::move(conn), std::move(a));
}

// ------------------------------------------------------------ one part, source side

// (Promises of Unit cannot carry a value through the generic stream and
// clean-up wrappers, hence std::monostate.)
Promise<std::monostate> sendPart(wire::CompressArgs a, Remote::StreamCaller<wire::Instruction>::Send send) {
  // Opens the source and streams one part as instructions tagged with streamId, which lead the
  // receiver to its decompressor.
  auto [sigs, fspath, pathFrom, part, length, id, streamId] = a;
  if (!std::holds_alternative<RessPart>(part)) Abort::check(id);
  System::in_chan in = openFileIn(fspath, pathFrom, part);
  if (st().sourceOpenedHook) st().sourceOpenedHook(fspath, pathFrom);
  if (const auto* ap = std::get_if<DataAppendPart>(&part)) Zutil::showProgress(id, ap->offset, "r");
  Transfer::ProgressFn progress = [id](std::int64_t n) { Zutil::showProgress(id, n, "r"); };
  Transfer::TransmitFn transmit = [send, streamId](Transfer::TransferInstruction ti) {
    return send(wire::Instruction(streamId, std::move(ti)));
  };
  // Signatures are present exactly when receivePart chose rsync, so the kind of instructions sent
  // fits the decompressor waiting for them.
  std::function<Promise<std::monostate>()> body = [sigs, in, length, progress, transmit]() {
    Promise<Unit> p = sigs ? Transfer::rsyncCompress(*sigs, in, length, progress, transmit)
                           : Transfer::send(in, length, progress, transmit);
    return Lwt::bind(p, [](const Unit&) { return Lwt::return_(std::monostate{}); });
  };
  // Closes the source if sending fails. After success the close below does it, where an error from
  // closing is not swallowed.
  Promise<std::monostate> sent = lwt_protect<std::monostate>(body, [in] { in->close(); });
  co_await sent;
  in->close();
  co_return std::monostate{};
}

// Tests the whole request before a file is opened or a stream begun, then sends the part back on
// the connection the request came on.
Promise<std::monostate> compressLocal(Remote::Connection conn, wire::CompressArgs a) {
  const auto& [sigs, fspath, pathFrom, part, length, id, streamId] = a;
  checkReadable(fspath, pathFrom, "sending the contents");
  // The peer's numbers decide what is read and how far.
  if (length < 0) throw Util::Transient(Util::sprintf("Invalid length %d asked for %s", length, pathFrom.toString()));
  // An offset equal to the length is valid and leaves nothing to send. For a length of 100 the
  // offsets 0 to 100 are accepted and 101 is refused.
  if (const auto* ap = std::get_if<DataAppendPart>(&part); ap && (ap->offset < 0 || ap->offset > length))
    throw Util::Transient(Util::sprintf("Invalid offset %d asked for %s", ap->offset, pathFrom.toString()));
  if (streamId < 0)
    throw Util::Transient(Util::sprintf("Invalid transfer stream %d asked for %s", streamId, pathFrom.toString()));
  Remote::StreamCaller<wire::Instruction> stream = st().processTransferInstruction;
  // The request is copied into the closures, because the stream outlives this call.
  std::function<Promise<std::monostate>()> run = [conn, a, stream]() {
    std::function<Promise<std::monostate>(Remote::StreamCaller<wire::Instruction>::Send)> producer =
        [a](Remote::StreamCaller<wire::Instruction>::Send send) { return sendPart(a, send); };
    return stream(conn, producer);
  };
  return convertToTransient<std::monostate>("transferring file contents", run);
}

void processTransferInstruction(Remote::Connection conn, wire::Instruction i) {
  Util::convertUnixErrorsToTransient("processing a transfer instruction", [&] {
    auto it = st().decompressors.find(i.first);
    // A known id on the wrong connection is answered like an unknown one, so one peer cannot add
    // pieces to a part that another is sending.
    if (it == st().decompressors.end() || it->second.connection != conn.inputBuffer.get())
      throw Util::Transient(Util::sprintf("unknown transfer stream %d", i.first));
    // The entry stays until the part's "compress" has completed.
    Decompressor d = it->second.apply;
    // Called through the copy d, so the closure stays alive even if the entry is erased meanwhile.
    // The result is not needed, since receivePart learns of the end from the answer to its
    // request.
    d(i.second);
  });
}

// The stream id as 5 bytes, then the piece's bytes as they are.
Remote::MarshalingFunctions<wire::Instruction> instructionMarshaling() {
  Remote::MarshalingFunctions<wire::Instruction> f;
  f.marshal = [](const wire::Instruction& i, Remote::Message rest) {
    // Both go to the front, so the piece is inserted first and the id, inserted second, ends up
    // before it. A piece of 1000 bytes is announced as 1005.
    rest.insert(rest.begin(), i.second);
    rest.insert(rest.begin(), Remote::encodeInt(i.first));
    return std::make_pair(std::move(rest), static_cast<std::size_t>(Remote::intSize) + i.second.length);
  };
  f.unmarshal = [](const Bytearray& a, std::size_t offset) {
    // The offset is compared first because the subtraction is unsigned: an offset beyond the end
    // would wrap to a huge number and pass the second test.
    if (offset > a.length() || a.length() - offset < static_cast<std::size_t>(Remote::intSize))
      throw Util::Transient("Corrupt file transfer data: a piece without its stream id");
    const int id = Remote::decodeInt(a, offset);
    const std::size_t start = offset + Remote::intSize;
    // Everything after the id belongs to the piece. With 1005 bytes from offset 0 it starts at 5
    // and is 1000 long, and with nothing after the id its length is 0.
    return wire::Instruction(id, Transfer::TransferInstruction{a, start, a.length() - start});
  };
  return f;
}

// ------------------------------------------------------------ the client side

Promise<transferStatus> transferFileBody(Common::root rootFrom, Path pathFrom, Common::root rootTo, Fspath fspathTo,
                                         Path pathTo, Path realPathTo, update u, Props::t desc,
                                         Os::fullfingerprint fp, Osx::ressStamp ress, Zutil::ItemId id) {
  // Runs when the transfer is admitted, not when it was asked for, so an abort made during a wait
  // in the region still stops it.
  Abort::check(id);
  const bool targetRemote = std::holds_alternative<Common::RemoteHost>(rootTo.first);
  std::optional<PendingSource> pending;
  // Registered before the request goes out, because the peer asks for fingerprints and contents
  // while it is still working on it. With a local target the transfer runs in this process, so no
  // peer has to read a file of ours.
  if (targetRemote) pending.emplace(rootFrom.second, pathFrom);
  Promise<transferReply> asked =
      st().transferFile(rootTo, rootFrom,
                        TransferArgs(rootFrom.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id));
  transferReply reply = co_await asked;
  if (const auto* ext = std::get_if<TransferExternal>(&reply)) {
    // The source stays readable by the peer: the finish may fetch its
    // resource fork.
    Promise<transferStatus> copied = transferFileUsingExternalCopyprog(rootFrom, pathFrom, rootTo, fspathTo, pathTo,
                                                                       realPathTo, u, desc, fp, ress, id, ext->resume);
    transferStatus status = co_await copied;
    co_return status;
  }
  // The peer has finished reading by the time it replies, so the permission ends here and not at
  // the end of the function.
  pending.reset();
  TransferDone done = std::get<TransferDone>(reply);
  if (done.message) {
    // A message means that no contents crossed the connection, so no piece has moved the progress.
    // The whole length is counted at once for a remote target; on a local one transferFileLocal
    // works in this process and shows its own.
    if (targetRemote) Zutil::showProgress(id, Props::length(desc) + ressStampLength(ress), "rem");
    Trace::log(*done.message);
  }
  co_return done.status;
}

Promise<transferStatus> transferFileClient(Common::root rootFrom, Path pathFrom, Common::root rootTo,
                                           Fspath fspathTo, Path pathTo, Path realPathTo, update u, Props::t desc,
                                           Os::fullfingerprint fp, Osx::ressStamp ress, Zutil::ItemId id) {
  std::function<Promise<transferStatus>()> body = [=]() {
    return transferFileBody(rootFrom, pathFrom, rootTo, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id);
  };
  // In streaming mode the transfers are not held back by the region.
  if (Prefs::read(Remote::stream)) return Lwt::apply(body);
  // The larger of the two lengths suffices, since the data and the fork are sent one after the
  // other.
  const int weight = bufferSize(std::max(Props::length(desc), ressStampLength(ress)));
  return Lwt_util::run_in_region(st().bufferRegion, weight, body);
}

}  // namespace

// ------------------------------------------------------------ offered

const Prefs::Pref<bool>& rsyncPref() { return *st().rsync; }

// The weight of a transfer in bufferRegion: 8 plus the length in KiB, rounded up and capped at 64.
// Thus 0 bytes give 8, 1 and 1024 give 9, 1025 gives 10, and 65536 and more give 72.
int bufferSize(std::int64_t n) {
  // Subtracting before the division rounds up without the overflow that adding 1023 to a very
  // large n could cause.
  const std::int64_t kib = n <= 0 ? 0 : (n - 1) / 1024 + 1;
  return static_cast<int>(8 + std::min<std::int64_t>(64, kib));
}

// 0 stands for no fork as well as an empty one, and transferRessAndSet then skips the fork.
std::int64_t ressStampLength(const Osx::ressStamp& s) {
  if (const auto* h = std::get_if<Osx::Stamp::HfsFork>(&s)) return h->length;
  if (const auto* a = std::get_if<Osx::Stamp::AppleDoubleFork>(&s)) return a->length;
  return 0;
}

// Lists the chunks last one first, followed by acc. For a length of two and a half chunks that is
// the half chunk, the second, the first. Source and target both build their lists here, so a
// change of order or chunk length must reach both hosts together. A length of 0 returns acc
// unchanged.
std::vector<Fingerprint::t> fingerprintPrefix(const Fspath& fspath, const Path& path, std::int64_t offset,
                                              std::int64_t length, std::vector<Fingerprint::t> acc) {
  const Fspath full = Fspath::concat(fspath, path);
  std::vector<Fingerprint::t> chunks;
  while (length > 0) {
    const std::int64_t l = std::min(length, prefixChunkLength);
    chunks.push_back(Fingerprint::subfile(full, offset, l));
    offset += l;
    length -= l;
  }
  std::reverse(chunks.begin(), chunks.end());
  chunks.insert(chunks.end(), acc.begin(), acc.end());
  return chunks;
}

// The null digest makes paranoidCheck read the data from disk, since nothing in this process saw
// it being written.
Lwt::Promise<transferStatus> transferResourceForkAndSetFileinfo(Remote::Connection conn, wire::TransferArgs a) {
  return transferRessAndSet(std::move(conn), std::move(a), nullptr);
}

// Together with the two functions below, shows what is still registered. Both counts are back at 0
// when no part is being received and no fingerprint is queued.
std::size_t decompressorsInUse() { return st().decompressors.size(); }
std::size_t fingerprintsInTransfer() { return st().queues.size(); }
std::vector<int> streamsInUse() {
  std::vector<int> ids;
  for (const auto& [id, d] : st().decompressors) ids.push_back(id);
  return ids;
}

// Puts the contents at pathTo in the working directory, still under the temporary name, and
// returns their status only after the source has been checked too. Every other outcome leaves as
// an exception.
Lwt::Promise<Fileinfo::t> file(Common::root rootFrom, Path pathFrom, Common::root rootTo, Fspath fspathTo, Path pathTo,
                               Path realPathTo, update u, Props::t desc, Os::fullfingerprint fp,
                               std::optional<Fileinfo::stamp> stamp, Osx::ressStamp ress, Zutil::ItemId id) {
  debug([&] {
    Util::msg("copyRegFile(%s,%s) -> (%s,%s,%s,%s,%s)\n", Common::root2string(rootFrom), pathFrom.toString(),
              Common::root2string(rootTo), realPathTo.toString(), Fspath::toDebugString(fspathTo),
              pathTo.toString(), Props::toString(desc));
  });
  const Trace::Timer timer = Trace::startTimer("Transmitting file");
  transferStatus status;
  if (bothLocal(rootFrom, rootTo)) {
    std::optional<Promise<AheadDigest>> oldDigest = hashOldTargetAhead(fspathTo, realPathTo, u);
    WrittenDigestPtr written = std::make_shared<WrittenDigest>();
    // On the pool the copy brings its digest and byte count with it. Otherwise the copy runs here
    // and the tap feeds written, so paranoidCheck can do without a second reading in both cases.
    if (pooledCopyFits(Props::length(desc), ressStampLength(ress))) {
      Promise<PooledCopy> copied =
          localFileOnPool(rootFrom.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, id);
      PooledCopy c = co_await copied;
      written->set(std::move(c.digest), c.bytes);
    } else {
      localFile(rootFrom.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, ressStampLength(ress), id,
                [written](const char* p, std::size_t n) { written->add(p, n); });
      written->digest = written->finish();
    }
    status = paranoidCheck(fspathTo, pathTo, fp, written);
    // Comes after the check but before the result is looked at, so the old target's digest is
    // recorded before the caller goes on to the rename.
    Promise<Unit> remembered = rememberAhead(oldDigest);
    co_await remembered;
  } else {
    Promise<transferStatus> remote =
        transferFileClient(rootFrom, pathFrom, rootTo, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id);
    status = co_await remote;
  }
  Trace::showTimer(timer);
  if (const auto* ok = std::get_if<TransferOk>(&status)) {
    // The target matches fp, so it is enough to know that the source is still the file desc
    // describes. No fingerprint and no paranoid flag means that the contents are read only if the
    // cheap tests fail.
    Promise<std::monostate> checked = st().checkForChangesToSource(
        rootFrom, SourceCheckArgs(pathFrom, desc, fp, stamp, ress, std::nullopt, false));
    co_await checked;
    co_return ok->info;
  }
  if (const auto* cs = std::get_if<TransferCheckSource>(&status)) {
    debug([&] { Util::msg("Archive data for %s is a pseudo-fingerprint: double-checking...\n", realPathTo.toString()); });
    // Passing the fingerprint of the written file makes the source check read the source in full
    // and compare the two.
    Promise<std::monostate> checked = st().checkForChangesToSource(
        rootFrom, SourceCheckArgs(pathFrom, desc, fp, stamp, ress, cs->fingerprint, false));
    co_await checked;
    co_return cs->info;
  }
  const std::string reason = std::get<TransferMismatch>(status).reason;
  // Paranoid, to find where the mismatch comes from. If the source has changed, this throws its
  // own error and nothing is renamed; the file is kept as badly transferred only if the source
  // still has fp.
  Promise<std::monostate> checked =
      st().checkForChangesToSource(rootFrom, SourceCheckArgs(pathFrom, desc, fp, stamp, ress, std::nullopt, true));
  co_await checked;
  Promise<std::monostate> saved =
      st().saveTempFile(Common::root(rootTo.first, fspathTo), SaveTempArgs(pathTo, realPathTo, reason));
  co_await saved;
  throw Util::Transient("saveTempFile returned");  // it never succeeds
}

namespace wire {
// This and the two below hand out what init has set, so they must not be called before it.
Remote::ServerCaller<CompressArgs, std::monostate> compress() { return st().compress; }
Remote::ServerCaller<FingerprintSubfileArgs, std::vector<Fingerprint::t>> fingerprintSubfile() {
  return st().fingerprintSubfile;
}
Remote::StreamCaller<Instruction> processTransferInstruction() { return st().processTransferInstruction; }
}  // namespace wire

void setSourceOpenedHookForTests(std::function<void(const Fspath&, const Path&)> f) {
  st().sourceOpenedHook = std::move(f);
}
void setReferenceSignedHookForTests(std::function<void(const Fspath&, const Path&)> f) {
  st().referenceSignedHook = std::move(f);
}
// The hook runs on a pool thread, between the snapshot and the reading of the old target. One that
// is set after the job was submitted does not affect that job.
void setOldTargetSnapshotHookForTests(std::function<void(const Fspath&)> f) {
  st().oldTargetSnapshotHook = std::move(f);
}

// Sets the preference and the callers in State that the rest relies on. A second call does
// nothing, so the commands are registered once.
void init() {
  static bool done = false;
  if (done) return;
  done = true;
  State& s = st();
  s.rsync = Prefs::createBool(
      "rsync", true, "!activate the rsync transfer mode",
      "Zintra uses the 'rsync algorithm' for 'diffs-only' transfer of updates to large files.  Setting this flag "
      "to false makes Zintra use whole-file transfers instead.  Under normal circumstances, there is no reason to "
      "do this, but if you are having trouble with repeated 'rsync failure' errors, setting it to false should "
      "permit you to synchronize the offending files.");

  // A request from the peer is served only for what the run gave it; a call
  // from this process for a local root runs directly.
  Remote::ServerCaller<TransferArgs, transferReply> transferRemote =
      Remote::registerServerCmd<TransferArgs, transferReply>("transferFile", transferFileServed);
  s.transferFile = [transferRemote](Common::root rootTo, Common::root rootFrom, TransferArgs a) {
    return Lwt::apply([&] {
      // An empty host name means this process. The target is then local and the work gets the
      // connection to the source's host, from which it fetches the contents.
      if (Remote::hostOfRoot(rootTo).empty())
        return transferFileLocal(Remote::hostConnection(Remote::hostOfRoot(rootFrom)), std::move(a));
      return transferRemote(Remote::connectionToRoot(rootTo), std::move(a));
    });
  };
  s.compress = Remote::registerServerCmd<wire::CompressArgs, std::monostate>("compress", compressLocal);
  initExternal();
  s.processTransferInstruction = Remote::registerStreamCmd<wire::Instruction>(
      "processTransferInstruction", instructionMarshaling(), processTransferInstruction);
  // The peer's half of validFilePrefix. The order matters: the right to read and the length are
  // tested before the file is opened.
  s.fingerprintSubfile = Remote::registerServerCmd<wire::FingerprintSubfileArgs, std::vector<Fingerprint::t>>(
      "fingerprintSubfile", [](Remote::Connection, wire::FingerprintSubfileArgs a) {
        const auto& [fspath, path, length] = a;
        checkReadable(fspath, path, "fingerprinting");
        if (length < 0)
          throw Util::Transient(Util::sprintf("Invalid prefix length %d asked for %s", length, path.toString()));
        return Lwt::return_(fingerprintPrefix(fspath, path, 0, length, {}));
      });

  using SourceCheck = std::pair<Fspath, SourceCheckArgs>;
  Remote::ServerCaller<SourceCheck, std::monostate> sourceCheckRemote =
      Remote::registerServerCmd<SourceCheck, std::monostate>("checkForChangesToSource", [](Remote::Connection,
                                                                                           SourceCheck a) {
        checkServed(a.first, "checking a source");
        checkForChangesToSourceLocal(a.first, a.second);
        return Lwt::return_(std::monostate{});
      });
  s.checkForChangesToSource = [sourceCheckRemote](Common::root r, SourceCheckArgs a) {
    // Lwt::apply turns an exception of the local check into a failed promise, so the caller sees
    // local and remote failures in the same way.
    return Lwt::apply([&] {
      if (Remote::hostOfRoot(r).empty()) {
        checkForChangesToSourceLocal(r.second, a);
        return Lwt::return_(std::monostate{});
      }
      return sourceCheckRemote(Remote::connectionToRoot(r), SourceCheck(r.second, std::move(a)));
    });
  };

  using SaveTemp = std::pair<Fspath, SaveTempArgs>;
  Remote::ServerCaller<SaveTemp, std::monostate> saveRemote =
      Remote::registerServerCmd<SaveTemp, std::monostate>("saveTempFile", [](Remote::Connection, SaveTemp a) {
        // Tested like the writing of the file, because in a first copy the working directory is
        // the parent of the root and not itself under one.
        checkServedTarget(a.first, std::get<0>(a.second), std::get<1>(a.second), "keeping a badly transferred file");
        saveTempFileLocal(a.first, a.second);
        return Lwt::return_(std::monostate{});
      });
  s.saveTempFile = [saveRemote](Common::root r, SaveTempArgs a) {
    return Lwt::apply([&]() -> Promise<std::monostate> {
      // Does not return for a local root: it throws after the rename, and so the line below is
      // reached for a remote one alone.
      if (Remote::hostOfRoot(r).empty()) saveTempFileLocal(r.second, a);
      return saveRemote(Remote::connectionToRoot(r), SaveTemp(r.second, std::move(a)));
    });
  };
}

}  // namespace Copy
