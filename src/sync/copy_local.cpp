// Copy on one host: file parts, properties of written files, local and
// recursive copies, clean-up of channels.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "fs/osx.hpp"
#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "sync/copy.hpp"
#include "system/digest.hpp"
#include "system/work_pool.hpp"
#include "zbase/trace.hpp"

namespace Copy {

namespace {

// Linux's ENOTSUPP, which file systems may pass up and which the system
// interface has no name for.
constexpr int kNotSupp = 524;

std::function<System::file_descr(const Fspath&)>& exclusiveOpenHook() {
  static auto* h = new std::function<System::file_descr(const Fspath&)>;
  return *h;
}

void debug(const std::function<void()>& f) { Util::debug("copy", f); }

// Files up to pooledTo bytes are copied on the pool, however small: the
// worker opens, creates and fills the file and sets its permissions, which
// costs the scheduler's thread more than the hand-over does.  A larger one
// is long enough to want its progress shown as it goes, and alone keeps
// the disk busy.
constexpr std::int64_t pooledTo = 16 << 20;

std::optional<std::int64_t>& pooledLimitOverride() {
  static auto* l = new std::optional<std::int64_t>;
  return *l;
}

using BlockHook = std::function<void(const std::string&, std::int64_t)>;
BlockHook& pooledBlockHook() {
  static auto* h = new BlockHook;
  return *h;
}
using StepHook = std::function<void(const std::string&, const std::string&)>;
StepHook& pooledStepHook() {
  static auto* h = new StepHook;
  return *h;
}

// A long copy holds the scheduler's thread, which alone would notice ^C.
void pollInterrupt() {
  if (Lwt_unix_impl::take_interrupt()) throw UserInterrupt();
}

std::string show(const Fspath& f, const Path& p) {
  return fmt::format("{} / {}", Fspath::toDebugString(f), p.toString());
}

System::file_descr openExclusive(const Fspath& f) {
  if (exclusiveOpenHook()) return exclusiveOpenHook()(f);
  return Fs::openfile(f, {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::excl}, 0600);
}

// Whether anything, a dangling link included, has the name.
bool nameTaken(const Fspath& f) {
  try {
    Fs::lstat(f);
    return true;
  } catch (const OsError& e) {
    if (e.code == ENOENT || e.code == ENOTDIR) return false;
    throw;
  }
}

System::out_chan openNewFile(const Fspath& f) {
  System::file_descr fd;
  try {
    fd = openExclusive(f);
  } catch (const OsError& e) {
    if (e.code != EOPNOTSUPP && e.code != kNotSupp) throw;
    // This file system cannot create exclusively.  The plain creation that
    // replaces it must still not write through a file or link planted at
    // the name.
    if (nameTaken(f)) throw OsError(EEXIST, "open", f.toString());
    fd = Fs::openfile(f, {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::trunc}, 0600);
  }
  return std::make_shared<System::out_channel>(fd);
}

void closeInQuietly(const System::in_chan& c) {
  Util::ignoreTransientErrors([&] {
    try {
      c->close();
    } catch (const OsError&) {
    } catch (const SysError&) {
    }
  });
}

void closeOutQuietly(const System::out_chan& c) {
  try {
    c->close();
  } catch (const OsError&) {
  } catch (const SysError&) {
  }
}

// A failed copy leaves no partial file behind at its temporary name.
void removePartial(const Fspath& fspath, const Path& path) {
  try {
    Os::delete_(fspath, path);
  } catch (const OsError&) {
  } catch (const SysError&) {
  } catch (const Util::Transient&) {
  }
}

// Copies one node; its kind tells whether its children follow.  A
// directory is made open to its owner, so that its children can go in
// even when it is read-only; the bits it lacks are noted in lockLater and
// taken away once the whole tree is in.
Fileinfo::typ copyOne(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
                      std::vector<std::pair<Path, int>>& lockLater) {
  Fileinfo::t info = Fileinfo::get(true, fspathFrom, pathFrom);
  switch (info.kind) {
    case Fileinfo::typ::FILE:
      debug([&] { Util::msg("  Copying file %s to %s\n", show(fspathFrom, pathFrom), show(fspathTo, pathTo)); });
      localFile(fspathFrom, pathFrom, fspathTo, pathTo, pathTo, CopyNew{}, info.props,
                Osx::ressLength(info.macInfo.forkInfo));
      break;
    case Fileinfo::typ::SYMLINK:
      debug([&] { Util::msg("  Copying link %s to %s\n", show(fspathFrom, pathFrom), show(fspathTo, pathTo)); });
      Os::symlink(fspathTo, pathTo, Os::readLink(fspathFrom, pathFrom));
      break;
    case Fileinfo::typ::DIRECTORY:
      debug([&] { Util::msg("  Copying directory %s to %s\n", show(fspathFrom, pathFrom), show(fspathTo, pathTo)); });
    {
      const int perm = Props::perms(info.props);
      Os::createDir(fspathTo, pathTo, Props::templateProps(perm | 0700, 07777));
      if ((perm & 0700) != 0700) lockLater.emplace_back(pathTo, 0700 & ~perm);
      break;
    }
    case Fileinfo::typ::ABSENT:
      break;
  }
  return info.kind;
}

// What a worker's copy gives back.  A failure of the copy loop is kept
// apart from one of the closing, since each is reported in its own context.
// Not opened: the worker could not open both files where the scheduler's
// thread had placed them, and left nothing behind.
// Its permissions set: the status of the file once they were, for the
// checks on the scheduler's thread.
struct PooledResult {
  PooledCopy copy;
  std::exception_ptr loopError;
  bool opened = true;
  std::optional<System::stats> setStats;
};

// On a worker: touches only the two channels it was handed, its buffer
// and its digest.
PooledResult copyOnWorker(const System::in_chan& in, const System::out_chan& out, std::int64_t length,
                          const std::string& source, const BlockHook& hook) {
  constexpr std::size_t block = 256 * 1024;
  thread_local const std::unique_ptr<char[]> buffer(new char[block]);
  char* const data = buffer.get();
  PooledResult r;
  Digest::Md5 md5;
  try {
    std::int64_t remaining = length;
    while (remaining > 0) {
      if (hook) hook(source, r.copy.bytes);
      const std::size_t n = in->input(data, std::size_t(std::min<std::int64_t>(remaining, block)));
      if (n == 0) break;
      out->output(data, n);
      md5.update(data, n);
      r.copy.bytes += std::int64_t(n);
      remaining -= std::int64_t(n);
    }
  } catch (...) {
    r.loopError = std::current_exception();
    closeOutQuietly(out);
    closeInQuietly(in);
    return r;
  }
  r.copy.digest = md5.final();
  try {
    in->close();
    out->close();
  } catch (...) {
    closeOutQuietly(out);
    closeInQuietly(in);
    throw;
  }
  return r;
}

// On a worker: the whole copy of a new file, opened where the scheduler's
// thread placed it.  Any failure to open gives back "not opened", and the
// scheduler's thread then opens the files itself, meeting the error where
// it is reported, with its text (a file already at the temporary name, a
// directory moved away since it was placed, an unreadable source).
// With perm, the file's permissions are set too, once it is complete; where
// that fails, the scheduler's thread sets all its props itself and reports.
PooledResult copyWholeOnWorker(const Fspath& source, Fs::NewFilePlace place, std::int64_t length,
                               std::optional<int> perm, const BlockHook& hook, const StepHook& stepHook) {
  System::in_chan in;
  System::out_chan out;
  try {
    in = Fs::open_in_bin(source);
    if (stepHook) stepHook("create", place.full);
    const System::file_descr fd = Fs::createNewFile(place);
    if (fd >= 0) {
      out = std::make_shared<System::out_channel>(fd);
      out->writeHoles();
    }
  } catch (const OsError&) {
  } catch (const SysError&) {
  } catch (const Util::Transient&) {
  }
  if (!out) {
    if (in) closeInQuietly(in);
    PooledResult r;
    r.opened = false;
    return r;
  }
  PooledResult r = copyOnWorker(in, out, length, source.toString(), hook);
  if (r.loopError || !perm) return r;
  try {
    if (stepHook) stepHook("chmod", place.full);
    Fs::chmodNewFile(place, *perm);
    r.setStats = Fs::lstatNewFile(place);
  } catch (const OsError&) {
  } catch (const SysError&) {
  }
  return r;
}

// The permissions of a new file when they are all its props set here: no
// owner, group, Finder information or time to set, nothing to show in a
// debugging trace.  The props it is checked against then go in *props.
std::optional<int> plainPerms(const update& u, const Props::t& desc, Props::t* props) {
  if (!std::holds_alternative<CopyNew>(u) || Trace::debugging() || Prefs::read(Props::dontchmodPref()))
    return std::nullopt;
  Props::t p = Props::override(Props::ownerOnlyFileProps(), desc);
  if (!std::holds_alternative<Props::IgnoredId>(p.owner) || !std::holds_alternative<Props::IgnoredId>(p.group) ||
      (p.finderType && !p.finderType->empty()) || std::holds_alternative<Props::SyncedTime>(p.time))
    return std::nullopt;
  *props = p;
  return p.perm.bits;
}

}  // namespace

namespace detail {

bool cleansUp(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OsError&) {
    return true;
  } catch (const SysError&) {
    return true;
  } catch (const Util::Transient&) {
    return true;
  } catch (...) {
    return false;
  }
}

void runCleanup(const std::function<void()>& cleanup) {
  try {
    cleanup();
  } catch (const OsError&) {
  } catch (const SysError&) {
  }
}

}  // namespace detail

void setPooledCopyLimitForTests(std::optional<std::int64_t> limit) { pooledLimitOverride() = limit; }

void setPooledBlockHookForTests(std::function<void(const std::string&, std::int64_t)> f) {
  pooledBlockHook() = std::move(f);
}

void setPooledStepHookForTests(std::function<void(const std::string&, const std::string&)> f) {
  pooledStepHook() = std::move(f);
}

void setExclusiveOpenForTests(std::function<System::file_descr(const Fspath&)> f) {
  exclusiveOpenHook() = std::move(f);
}

System::in_chan openFileIn(const Fspath& fspath, const Path& path, const filePart& part) {
  if (std::holds_alternative<RessPart>(part)) return Osx::openRessIn(fspath, path);
  System::in_chan c = Fs::open_in_bin(Fspath::concat(fspath, path));
  if (const auto* a = std::get_if<DataAppendPart>(&part)) {
    protect([&] { c->seek(a->offset); }, [&] { c->close(); });
  }
  return c;
}

System::out_chan openFileOut(const Fspath& fspath, const Path& path, const filePart& part, std::int64_t length) {
  Fspath f = Fspath::concat(fspath, path);
  if (std::holds_alternative<DataPart>(part)) {
    System::out_chan c = openNewFile(f);
    // A sparse file arrives sparse, not as its length of zeros on disk.
    protect([&] { c->writeHoles(); }, [&] { c->close(); });
    return c;
  }
  if (std::holds_alternative<RessPart>(part)) return Osx::openRessOut(fspath, path, length);
  std::int64_t offset = std::get<DataAppendPart>(part).offset;
  System::file_descr fd = Fs::openfile(f, {System::DescrFlag::wronly}, 0600);
  auto c = std::make_shared<System::out_channel>(fd);
  protect(
      [&] {
        Fs::chmod(f, 0600);
        c->seek(offset);
        c->writeHoles();
      },
      [&] { c->close(); });
  return c;
}

void setFileinfo(const Fspath& fspathTo, const Path& pathTo, const Path& realPathTo, const update& u,
                 const Props::t& desc) {
  if (std::holds_alternative<CopyNew>(u))
    Fileinfo::set(fspathTo, pathTo, Fileinfo::Set{Props::ownerOnlyFileProps()}, desc);
  else
    Fileinfo::set(fspathTo, pathTo, Fileinfo::Copy{realPathTo}, desc);
}

void removeOldTempFile(const Fspath& fspath, const Path& path) {
  if (Fileinfo::get(false, fspath, path).kind == Fileinfo::typ::ABSENT) return;
  debug([&] { Util::msg("Removing old temp file %s\n", show(fspath, path)); });
  Os::delete_(fspath, path);
}

void copyContents(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
                  const filePart& part, std::int64_t length, std::optional<Zutil::ItemId> id,
                  const WriteTap& tap) {
  pollInterrupt();
  System::in_chan in = openFileIn(fspathFrom, pathFrom, part);
  protect(
      [&] {
        System::out_chan out = openFileOut(fspathTo, pathTo, part, length);
        if (tap) out->setTap(tap);
        protect(
            [&] {
              Zutil::readWriteBounded(*in, *out, length, [&](Zutil::ByteCount n) {
                if (id) Zutil::showProgress(*id, n, "l");
                pollInterrupt();
              });
              in->close();
              out->close();
            },
            [&] {
              closeOutQuietly(out);
              if (std::holds_alternative<DataPart>(part)) removePartial(fspathTo, pathTo);
            });
      },
      [&] { closeInQuietly(in); });
}

void localFile(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo,
               const Path& realPathTo, const update& u, const Props::t& desc, std::int64_t ressLength,
               std::optional<Zutil::ItemId> id, const WriteTap& tap) {
  Util::convertUnixErrorsToTransient("copying locally", [&] {
    debug([&] { Util::msg("Copy.localFile %s to %s\n", show(fspathFrom, pathFrom), show(fspathTo, pathTo)); });
    removeOldTempFile(fspathTo, pathTo);
    copyContents(fspathFrom, pathFrom, fspathTo, pathTo, DataPart{}, Props::length(desc), id, tap);
    if (ressLength > 0) copyContents(fspathFrom, pathFrom, fspathTo, pathTo, RessPart{}, ressLength, id);
    setFileinfo(fspathTo, pathTo, realPathTo, u, desc);
  });
}

bool pooledCopyFits(std::int64_t length, std::int64_t ressLength) {
  if (ressLength != 0) return false;
  if (const std::optional<std::int64_t>& limit = pooledLimitOverride()) return length <= *limit;
  return length >= 0 && length <= pooledTo;
}

namespace {

// The pooled copies under way, each with its two channels open: enough to
// keep every worker busy, and no more, however many copies the run has
// started.
Lwt_util::region& pooledRegion() {
  static auto* r = new Lwt_util::region(Lwt_util::make_region(2 * WorkPool::shared().size()));
  return *r;
}

Lwt::Promise<PooledCopy> copyAdmitted(Fspath fspathFrom, Path pathFrom, Fspath fspathTo, Path pathTo,
                                      Path realPathTo, update u, Props::t desc, std::optional<Zutil::ItemId> id) {
  const std::int64_t length = Props::length(desc);
  debug([&] { Util::msg("Copy.localFile %s to %s\n", show(fspathFrom, pathFrom), show(fspathTo, pathTo)); });
  pollInterrupt();
  const Fspath source = Fspath::concat(fspathFrom, pathFrom);
  const Fspath target = Fspath::concat(fspathTo, pathTo);
  const BlockHook hook = pooledBlockHook();
  PooledResult r;
  std::exception_ptr closing;
  // The worker does the whole copy where it can: the scheduler's thread
  // only places the target's directory.  A new temporary name is free (an
  // old temporary file there makes the exclusive creation fail, and the way
  // below removes it first).
  std::optional<Fs::NewFilePlace> place;
  // A test's stand-in for the exclusive open is met only on that way.
  if (!exclusiveOpenHook()) place = Fs::placeNewFile(target);
  Props::t checked;
  if (place) {
    const StepHook stepHook = pooledStepHook();
    const std::optional<int> perm = plainPerms(u, desc, &checked);
    Fs::NewFilePlace at = std::move(*place);
    Lwt::Promise<PooledResult> whole =
        WorkPool::shared().submit<PooledResult>([source, at, length, perm, hook, stepHook] {
          return copyWholeOnWorker(source, at, length, perm, hook, stepHook);
        });
    try {
      r = co_await whole;
    } catch (...) {
      closing = std::current_exception();
    }
  }
  if (!place || (!closing && !r.opened)) {
    r = PooledResult();
    System::in_chan in;
    System::out_chan out;
    Util::convertUnixErrorsToTransient("copying locally", [&] {
      removeOldTempFile(fspathTo, pathTo);
      in = openFileIn(fspathFrom, pathFrom, DataPart{});
      out = protect([&] { return openFileOut(fspathTo, pathTo, DataPart{}, length); }, [&] { closeInQuietly(in); });
    });
    const std::string shown = source.toString();
    Lwt::Promise<PooledResult> job = WorkPool::shared().submit<PooledResult>(
        [in, out, length, shown, hook] { return copyOnWorker(in, out, length, shown, hook); });
    try {
      r = co_await job;
    } catch (...) {
      closing = std::current_exception();
    }
  }
  if (closing || r.loopError) removePartial(fspathTo, pathTo);
  Util::convertUnixErrorsToTransient("copying locally", [&] {
    if (closing) std::rethrow_exception(closing);
    if (r.loopError)
      Util::convertUnixErrorsToTransient("readWriteBounded", [&] { std::rethrow_exception(r.loopError); });
    if (id && r.copy.bytes > 0) Zutil::showProgress(*id, r.copy.bytes, "l");
    if (r.setStats)
      Util::convertUnixErrorsToTransient("checking file information",
                                         [&] { Props::check(fspathTo, pathTo, *r.setStats, checked); });
    else
      setFileinfo(fspathTo, pathTo, realPathTo, u, desc);
  });
  co_return r.copy;
}

}  // namespace

Lwt::Promise<PooledCopy> localFileOnPool(Fspath fspathFrom, Path pathFrom, Fspath fspathTo, Path pathTo,
                                         Path realPathTo, update u, Props::t desc, std::optional<Zutil::ItemId> id) {
  std::function<Lwt::Promise<PooledCopy>()> copy = [=] {
    return copyAdmitted(fspathFrom, pathFrom, fspathTo, pathTo, realPathTo, u, desc, id);
  };
  return Lwt_util::run_in_region(pooledRegion(), 1, copy);
}

void recursively(const Fspath& fspathFrom, const Path& pathFrom, const Fspath& fspathTo, const Path& pathTo) {
  debug([&] { Util::msg("  Copying recursively %s\n", show(fspathFrom, pathFrom)); });
  // Depth first with a stack of its own: the order of a recursive walk,
  // whatever the depth of the tree.
  std::vector<std::pair<Path, Path>> todo{{pathFrom, pathTo}};
  std::vector<std::pair<Path, int>> lockLater;
  while (!todo.empty()) {
    auto [from, to] = std::move(todo.back());
    todo.pop_back();
    pollInterrupt();
    if (copyOne(fspathFrom, from, fspathTo, to, lockLater) != Fileinfo::typ::DIRECTORY) continue;
    std::vector<Name> children = Os::childrenOf(fspathFrom, from);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      todo.emplace_back(Path::child(from, *it), Path::child(to, *it));
  }
  // Innermost first: a directory is still open while its parent's bits
  // are set.
  Util::convertUnixErrorsToTransient("copying locally", [&] {
    for (auto it = lockLater.rbegin(); it != lockLater.rend(); ++it) {
      Fspath f = Fspath::concat(fspathTo, it->first);
      Fs::chmod(f, Fs::lstat(f).st_perm & ~it->second);
    }
  });
  debug([&] { Util::msg("  Finished copying %s\n", show(fspathFrom, pathFrom)); });
}

}  // namespace Copy
