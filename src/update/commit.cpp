// The two-phase commit of the archives of every root: each host writes a
// scratch archive, then, once all checksums agree, each renames it to the
// new archive, makes that its main archive, and drops the new one.  Part
// of a commit cut short by a crash is repaired by the crash recovery.
#include <cerrno>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

using Nothing = std::monostate;

// Writes the archives of all roots to disk in rounds, so that a root's main archive is replaced
// only after every root has stored an agreeing one. commitUpdates takes the locks and runs
// commitRounds, which sends each step to every root as a root command and waits for all of them
// before the next. On each host the archive goes from scratch file to new archive to main archive,
// and the new name is removed last. initCommit and initPrepareCommit must have registered the
// commands first. Named points between the steps let a test interrupt the sequence.
struct CommitCmds {
  Remote::RootCaller<ArchiveFileKind, Nothing> removeArchive;
  Remote::RootCaller<Nothing, Nothing> commitArchive;
  Remote::RootCaller<Nothing, Nothing> postCommitArchive;
  Remote::RootCaller<Nothing, Nothing> dumpArchive;
  Remote::RootCaller<std::string, std::optional<int>> prepareCommit;
};
CommitCmds& commitCmds() {
  static CommitCmds c;
  return c;
}

std::function<void(const std::string&)>& pointHook() {
  static std::function<void(const std::string&)> h;
  return h;
}

// 0, or -1 with errno set, as link(2).
int linkFile(const char* existing, const char* newPath) {
  // Turns the exception into a C-style result, so this function and a replacement set through
  // setArchiveLinkForTests can be called in the same way.
  try {
    System::link(existing, newPath);
    return 0;
  } catch (const OsError& e) {
    errno = e.code;
    return -1;
  }
}

// Returns a reference to the stored pointer so the setter can assign through it. Null selects
// linkFile.
int (*&archiveLinkCall())(const char*, const char*) {
  static int (*f)(const char*, const char*) = nullptr;
  return f;
}

std::string stateFile(const Fspath& fspath, ArchiveFileKind kind) {
  return Os::fileInZintraDir(archiveName(fspath, kind).first);
}

// Makes a rename or link in the state directory durable; a directory that
// cannot be opened or synced (some file systems refuse) is no reason to
// fail the commit.
void syncStateDir() {
  System_impl::syncDirectory(Os::zintraDir());
}

// A missing file counts as success, so a removal can be repeated after an interrupted run. Other
// errors propagate, and both callers turn them into fatal ones.
void unlinkIfThere(const std::string& file) {
  try {
    System::unlink(file);
  } catch (const OsError& e) {
    if (e.code != ENOENT) throw;
  }
}

Lwt::Promise<Lwt::Unit> unitOf(const Lwt::Promise<Nothing>& p) {
  return Lwt::bind(p, [](const Nothing&) { return Lwt::return_unit(); });
}

// The callback is captured by value, so it stays valid for roots whose work starts after this
// function has returned.
Lwt::Promise<Lwt::Unit> onEveryRoot(std::function<Lwt::Promise<Nothing>(Common::root)> f) {
  return Globals::allRootsIter([f](Common::root r) { return unitOf(f(std::move(r))); });
}

}  // namespace

namespace detail {
void commitPointReached(const std::string& point) {
  // An installed hook replaces the environment check entirely: when it returns, the commit goes
  // on.
  if (pointHook()) {
    pointHook()(point);
    return;
  }
  killAtTestPoint(point);
}

void killAtTestPoint(const std::string& point) {
  // The variable is read once, at the first point reached without a hook; later changes to the
  // environment have no effect. When it is unset, no point matches.
  static const std::string at = [] {
    try {
      return System::getenv("ZINTRA_TEST_KILL_AT");
    } catch (const NotFound&) {
      return std::string();
    }
  }();
  if (!at.empty() && point == at) System_impl::killSelf();
}
}  // namespace detail

void setCommitPointHookForTests(std::function<void(const std::string& point)> hook) {
  pointHook() = std::move(hook);
}
void setArchiveLinkForTests(int (*link)(const char*, const char*)) { archiveLinkCall() = link; }

// ---------------------------------------------------------------- root commands

void initCommit() {
  // removeArchive stands for the whole group, as all four callers are set in the same call.
  // prepareCommit has its own check in initPrepareCommit.
  if (commitCmds().removeArchive) return;
  CommitCmds& c = commitCmds();
  c.removeArchive = Remote::registerRootCmd<ArchiveFileKind, Nothing>(
      "removeArchive", [](std::pair<Fspath, ArchiveFileKind> a) {
        // Lwt::apply turns an exception thrown by the local step into a failed promise. It runs
        // the function at once, so capturing the arguments by reference is sound.
        return Lwt::apply([&] {
          removeArchiveLocal(a.first, a.second);
          return Lwt::return_(Nothing{});
        });
      });
  c.commitArchive = Remote::registerRootCmd<Nothing, Nothing>("commitArchive", [](std::pair<Fspath, Nothing> a) {
    return Lwt::apply([&] {
      commitArchiveLocal(a.first);
      return Lwt::return_(Nothing{});
    });
  });
  c.postCommitArchive =
      Remote::registerRootCmd<Nothing, Nothing>("postCommitArchive", [](std::pair<Fspath, Nothing> a) {
        return Lwt::apply([&] {
          postCommitArchiveLocal(a.first);
          return Lwt::return_(Nothing{});
        });
      });
  c.dumpArchive = Remote::registerRootCmd<Nothing, Nothing>("dumpArchive", [](std::pair<Fspath, Nothing> a) {
    Lwt::Promise<Lwt::Unit> dumped = dumpArchiveLocal(a.first, Lwt::Unit{});
    return Lwt::bind(dumped, [](const Lwt::Unit&) { return Lwt::return_(Nothing{}); });
  });
}

void initPrepareCommit() {
  if (commitCmds().prepareCommit) return;
  commitCmds().prepareCommit = Remote::registerRootCmd<std::string, std::optional<int>>(
      "prepareCommit", [](std::pair<Fspath, std::string> a) { return prepareCommitLocal(a.first, a.second); });
}

std::string makeArchiveMagic() {
  std::string m = Case::ops().modeDesc();
  // Appends a real zero byte between the mode and the stamp, so the magic must be handled as a
  // sized string: reading it as a C string would lose everything after the mode.
  m += '\0';
  // The time is rounded to whole seconds: 1234.6 with process 42 gives "1235.42".
  m += Util::sprintf("%.f.%d", Util::time(), static_cast<int>(::getpid()));
  return m;
}

Lwt::Promise<std::optional<int>> prepareCommitLocal(Fspath fspath, std::string magic) {
  return Lwt::apply([&]() -> Lwt::Promise<std::optional<int>> {
    const auto [scratch, g] = archiveName(fspath, ArchiveFileKind::ScratchArchive);
    const archive a = getArchive(g);
    // The checksum is computed from the archive in memory. It is both stored in the file and
    // returned, so the comparison between roots concerns what was written.
    const int checksum = checkArchive({}, a, 0);
    // storeArchiveLocal syncs the file before it takes the scratch name.
    storeArchiveLocal(Os::fileInZintraDir(scratch), g, a, checksum, magic, getArchiveProps(g));
    detail::commitPointReached("prepareCommitLocal");
    return Lwt::return_(std::optional<int>(checksum));
  });
}

void commitArchiveLocal(const Fspath& fspath) {
  Util::convertUnixErrorsToFatal("committing", [&] {
    // The rename leaves the main archive alone. The directory is synced afterwards so that the new
    // name is durable before the next round unlinks the main archive.
    System::rename(stateFile(fspath, ArchiveFileKind::ScratchArchive), stateFile(fspath, ArchiveFileKind::NewArchive));
    syncStateDir();
  });
  detail::commitPointReached("commitArchiveLocal");
}

void postCommitArchiveLocal(const Fspath& fspath) {
  const std::string fresh = stateFile(fspath, ArchiveFileKind::NewArchive);
  const std::string main = stateFile(fspath, ArchiveFileKind::MainArchive);
  const std::string g = thisRootsGlobalName(fspath);
  Util::debug("update",
              [&] { Util::msg("Copying archive %s to %s\n", Util::escaped(fresh), Util::escaped(main)); });
  Util::convertUnixErrorsToFatal("copying archive", [&] {
    // A hard link cannot be made over an existing name, so the old main archive has to go first.
    // Until the link or copy below succeeds, the new archive is the only complete one under these
    // two names.
    unlinkIfThere(main);
    detail::commitPointReached("postCommitArchiveLocal:unlinked");
    int linked = archiveLinkCall() ? archiveLinkCall()(fresh.c_str(), main.c_str()) : linkFile(fresh.c_str(), main.c_str());
    // Any link failure leads to a copy, whatever errno says, which covers file systems without
    // hard links.
    if (linked != 0) detail::copyArchiveFile(fresh, main);
    syncStateDir();
    // Taken once the new file is in place, so the recorded information describes this file and not
    // the one just unlinked.
    archiveFileInfos()[g] = Fileinfo::getPrime(Fspath::fromTrusted(main));
  });
  detail::commitPointReached("postCommitArchiveLocal");
}

// Removing the new archive after the main one was linked to it drops only a name; the data stays
// reachable through the main archive.
void removeArchiveLocal(const Fspath& fspath, ArchiveFileKind kind) {
  const std::string file = stateFile(fspath, kind);
  Util::debug("update", [&] { Util::msg("Removing archive %s\n", Util::escaped(file)); });
  Util::convertUnixErrorsToFatal("removing archive", [&] { unlinkIfThere(file); });
  detail::commitPointReached("removeArchiveLocal");
}

Lwt::Promise<Lwt::Unit> removeArchiveOnRoot(Common::root r, ArchiveFileKind kind) {
  return unitOf(commitCmds().removeArchive(std::move(r), kind));
}
Lwt::Promise<Lwt::Unit> postCommitArchiveOnRoot(Common::root r) {
  return unitOf(commitCmds().postCommitArchive(std::move(r), Nothing{}));
}
Lwt::Promise<Lwt::Unit> dumpArchiveOnRoot(Common::root r) {
  return unitOf(commitCmds().dumpArchive(std::move(r), Nothing{}));
}

// ---------------------------------------------------------------- the commit

namespace {

Lwt::Promise<Lwt::Unit> commitRounds() {
  // One magic is made here and sent to all roots, so among roots that return a checksum, the
  // identifiers can differ only by that checksum.
  const std::string magic = makeArchiveMagic();
  std::function<Lwt::Promise<std::optional<int>>(Common::root)> prepare = [magic](Common::root r) {
    return commitCmds().prepareCommit(std::move(r), magic);
  };
  Lwt::Promise<std::vector<std::optional<int>>> preparing = Globals::allRootsMap<std::optional<int>>(prepare);
  // If preparing fails on a root, the exception leaves here before any rename, and the main
  // archives are untouched.
  std::vector<std::optional<int>> sums = co_await preparing;
  detail::commitPointReached("prepareCommit");
  std::vector<ArchiveId> ids;
  for (const std::optional<int>& s : sums) {
    // Checksums 7 and 7 become two equal pairs with the magic, while 7 and 9 become different
    // ones. A root that returned nothing gets an empty identifier.
    if (s)
      ids.emplace_back(std::make_pair(*s, magic));
    else
      ids.emplace_back();
  }
  if (archivesIdentical(ids)) {
    Lwt::Promise<Lwt::Unit> committing = onEveryRoot(
        [](Common::root r) { return commitCmds().commitArchive(std::move(r), Nothing{}); });
    // This wait is the barrier of the commit: no root may unlink its main archive before every
    // root holds its new one.
    co_await committing;
    detail::commitPointReached("commitArchive");
    Lwt::Promise<Lwt::Unit> posting = Globals::allRootsIter(postCommitArchiveOnRoot);
    co_await posting;
    detail::commitPointReached("postCommitArchive");
    // The new archives go only after every root has its main archive in place, because until then
    // they may be the sole current copy on a host.
    Lwt::Promise<Lwt::Unit> removing =
        Globals::allRootsIter([](Common::root r) { return removeArchiveOnRoot(r, ArchiveFileKind::NewArchive); });
    co_await removing;
    detail::commitPointReached("removeArchive");
    co_return;
  }
  // Nothing has been renamed on this path, so the old main archives remain in use. The locks are
  // released before the dump, and the exception at the end makes commitUpdatesAsync call
  // unlockArchives once more.
  Lwt::Promise<Lwt::Unit> unlocking = unlockArchives();
  co_await unlocking;
  Util::msg("Dumping archives to ~/zintra.dump on both hosts\n");
  Lwt::Promise<Lwt::Unit> dumping = Globals::allRootsIter(dumpArchiveOnRoot);
  co_await dumping;
  Util::msg("Finished dumping archives\n");
  throw Util::Fatal(std::string("Internal error: New archives are not identical.\n") +
                    "Retaining original archives.  " + "Please run Zintra again to bring them up to date.\n");
}

Lwt::Promise<Lwt::Unit> commitUpdatesAsync() {
  // Locking stays outside the try block, so a failure to take the locks does not lead to releasing
  // them here.
  Lwt::Promise<Lwt::Unit> locking = lockArchives();
  co_await locking;
  // A Util::Fatal or Util::Transient releases the locks on its way out;
  // the interfaces release them after anything else when they leave.
  std::exception_ptr error;
  // A coroutine may not await inside a catch handler, so the handlers only record the error and
  // this flag, and the unlocking happens after them.
  bool release = false;
  try {
    Lwt::Promise<Lwt::Unit> rounds = commitRounds();
    co_await rounds;
  } catch (const Util::Fatal&) {
    error = std::current_exception();
    release = true;
  } catch (const Util::Transient&) {
    error = std::current_exception();
    release = true;
  } catch (...) {
    error = std::current_exception();
  }
  if (release) {
    Lwt::Promise<Lwt::Unit> cleaning = unlockArchives();
    co_await cleaning;
  }
  // Rethrown only after the cleanup, so the caller sees the original error with its type intact.
  if (error) std::rethrow_exception(error);
  Lwt::Promise<Lwt::Unit> unlocking = unlockArchives();
  co_await unlocking;
  co_return;
}

}  // namespace

void commitUpdates() {
  Util::debug("update", [] { Util::msg("Updating archives\n"); });
  Lwt::Promise<Lwt::Unit> p = commitUpdatesAsync();
  // Blocks until the whole commit has finished and raises its failure, if any, in the caller.
  Lwt_unix::run(p);
}

}  // namespace Update
