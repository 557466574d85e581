// The update detection driver: archives loaded (and repaired) on every
// root, then both roots scanned at once and their answers paired.
#include "fs/case.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "support/zutil.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "zbase/safelist.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

// Empty until initDumpArchives registers the preference. dumparchivesPref dereferences it without
// a check, so registration has to come before the first search for updates.
std::optional<Prefs::Pref<bool>>& dumparchives() {
  static std::optional<Prefs::Pref<bool>> p;
  return p;
}

using Answers = std::vector<FoundUpdate>;
using Pairs = std::vector<std::pair<FoundUpdate, FoundUpdate>>;

// Loads the archives; when the roots disagree, repairs and reloads them
// under the locks.
Lwt::Promise<Lwt::Unit> loadAndRepair() {
  // This first attempt runs without locks. A true first member of the result ends the work here,
  // so a run whose archives agree never locks anything.
  Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> loading = loadArchives(true);
  std::pair<bool, std::vector<ArchiveId>> loaded = co_await loading;
  if (loaded.first) co_return;
  Lwt::Promise<Lwt::Unit> locking = lockArchives();
  co_await locking;
  // The lambda captures nothing, so the coroutine it starts does not depend on the closure object
  // staying alive while it is suspended.
  std::function<Lwt::Promise<std::monostate>()> repair = []() -> Lwt::Promise<std::monostate> {
    Lwt::Promise<Lwt::Unit> recovering = doArchiveCrashRecovery();
    co_await recovering;
    Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> reloading = loadArchives(false);
    co_await reloading;
    co_return std::monostate{};
  };
  // This covers the failure path, where the exception would otherwise leave the archives locked.
  // The successful path unlocks separately at the end.
  std::function<Lwt::Promise<Lwt::Unit>(std::exception_ptr)> release = [](std::exception_ptr) {
    return unlockArchives();
  };
  Lwt::Promise<std::monostate> repaired = Remote::Thread::unwindProtect<std::monostate>(repair, release);
  co_await repaired;
  Lwt::Promise<Lwt::Unit> unlocking = unlockArchives();
  co_await unlocking;
}

// The paths and previous answers are taken by value because a coroutine keeps its parameters in
// its own frame. References could outlive the caller's objects across a suspension. Archives must
// be loaded before the case check, the optional dump and the scan, which is why each step is
// awaited before the next starts.
Lwt::Promise<Pairs> findOnPaths(bool wantWatcher, std::vector<Path> paths, PreviousPaths previous) {
  Lwt::Promise<Lwt::Unit> loaded = loadAndRepair();
  co_await loaded;
  Lwt::Promise<Lwt::Unit> checked = checkArchiveCaseSensitivity();
  co_await checked;
  if (Prefs::read(dumparchivesPref())) {
    Lwt::Promise<Lwt::Unit> dumped = Globals::allRootsIter([](Common::root r) { return dumpArchiveOnRoot(r); });
    co_await dumped;
  }
  Trace::Timer timer = Trace::startTimer("Collecting changes");
  // Captured by copy, since the call for a root may still be running after this statement has
  // returned its promise.
  std::function<Lwt::Promise<Answers>(Common::root)> find = [wantWatcher, paths, previous](Common::root r) {
    Util::debug("update", [&] { Util::msg("findOnRoot %s\n", Common::root2string(r)); });
    return findOnRoot(r, wantWatcher, paths, previous);
  };
  // A root with an empty host name gets no waiting message, because the text speaks of a server.
  std::function<void(const Common::root&)> waiting = [](const Common::root& r) {
    if (Remote::hostOfRoot(r).empty()) return;
    Zutil::showUpdateStatus("");
    Trace::statusDetail("Waiting for changes from server");
  };
  Lwt::Promise<std::vector<Answers>> finding = Globals::allRootsMapWithWaitingAction<Answers>(find, waiting);
  std::vector<Answers> answers = co_await finding;
  Trace::showTimer(timer);
  // Exactly two roots answering for every path: anything else is a bug.
  if (answers.size() != 2 || answers[0].size() != answers[1].size())
    throw Util::Fatal("Internal error: the scans of the roots do not answer for the same paths");
  Pairs pairs;
  pairs.reserve(paths.size());
  // Element i of both answers belongs to the same path, so three paths give three pairs, each in
  // the order of the roots.
  for (std::size_t i = 0; i < answers[0].size(); ++i) pairs.emplace_back(answers[0][i], answers[1][i]);
  Trace::status("");
  co_return pairs;
}

}  // namespace

const Prefs::Pref<bool>& dumparchivesPref() { return *dumparchives(); }

std::vector<std::pair<FoundUpdate, FoundUpdate>> findUpdatesOnPaths(bool wantWatcher, const std::vector<Path>& paths,
                                                                    const PreviousPaths& previous) {
  // Blocks the caller until the whole coroutine has finished, and rethrows whatever it raised.
  return Lwt_unix::run(findOnPaths(wantWatcher, paths, previous));
}

std::vector<std::pair<FoundUpdate, FoundUpdate>> findUpdates(bool wantWatcher, const PreviousPaths& previous) {
  return findUpdatesOnPaths(wantWatcher, Prefs::read(Globals::path()), previous);
}

void initDumpArchives() {
  dumparchives() = Prefs::createBool(
      "dumparchives", false, "*dump contents of archives just after loading",
      "When this preference is set, Zintra will create a file zintra.dump on each host, containing a text "
      "summary of the archive, immediately after loading it.");
}

void installFingerprintCacheFeed() {
  // Loading an archive of another case mode hands its fingerprints to the
  // cache, so that the next scan need not read the files again.
  setCacheFeed(CacheFeed{
      [](const std::string& file) { Fpcache::init(true, Prefs::read(ignorearchivesPref()), file); },
      [](const Path& path, const ArchiveFile& f) {
        // With ignorearchives set, init opens no writer, and this save then returns without
        // keeping anything.
        Fpcache::save(path, Fpcache::FpcacheEntry{f.props(), f.fingerprint(), f.stamp(), f.ress()});
      },
      [] { Fpcache::finish(); }});
}

void initDriver() {
  // "inspectFilesystem" is registered with the archive maintenance.
  installFingerprintCacheFeed();
}

}  // namespace Update
