// The update detection walk: the scan of one replica against its archive,
// from the root down to each path to synchronize, then the subtree there
// (whole, or only where the file watcher reported changes).
#include <algorithm>
#include <numeric>

#include <map>
#include <mutex>

#include "fs/fswatch.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "remote/xferhint.hpp"
#include "support/zutil.hpp"
#include "system/work_pool.hpp"
#include "update/fpcache.hpp"
#include "update/fswatchold.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

// Holds nothing until initWalkPrefs fills it in; mountpointPref dereferences the optional
// unchecked, so the preference must be registered before a scan ends.
struct WalkPrefs {
  Prefs::Pref<std::vector<std::string>> mountpoint;
};
std::optional<WalkPrefs>& walkPrefs() {
  static std::optional<WalkPrefs> p;
  return p;
}

using FindArgs = std::tuple<bool, std::vector<Path>, PreviousPaths>;
using FindCaller = Remote::RootCaller<FindArgs, std::vector<FoundUpdate>>;
// Declared ahead because findOnRoot uses it; the body stands near the end of the file, and
// initWalk puts the real caller into it.
FindCaller& findCaller();

template <class F>
void debugLine(const char* category, F&& makeText) {
  // The text is built after this test, so a costly message, such as one joining all the paths,
  // costs nothing when debugging is off.
  if (!Trace::debugging()) return;
  Util::debug(category, [&] { Util::msgText(makeText()); });
}

// Ok and Abs are not bad: an absent name still has to be walked, since that is how a deletion is
// found.
bool isBad(ChildStatus s) { return s == ChildStatus::Dup || s == ChildStatus::BadEnc || s == ChildStatus::BadName; }

// The texts of a name on the way down to a path to synchronize.
std::string pathErrorText(ChildStatus s, const Path& fullPath, const Name& name) {
  switch (s) {
    case ChildStatus::Dup:
      return Util::sprintf(
          "The path %s is ambiguous at filename %s (i.e., the name of this path is the same, modulo capitalization, "
          "as another path in a case-sensitive filesystem, and you are synchronizing this filesystem with a "
          "case-insensitive filesystem.",
          fullPath.toString(), name.toString());
    case ChildStatus::BadEnc:
      return Util::sprintf("The filename %s in path %s is not encoded in Unicode", name.toString(), fullPath.toString());
    // Stands for BadName, given that buildUpdate calls this after isBad has let through one of
    // three states.
    default:
      return Util::sprintf("The filename %s in path %s is not allowed under Windows", name.toString(),
                           fullPath.toString());
  }
}

// The listing entry equal to name under the case mode.
std::optional<std::pair<Name, ChildStatus>> lookupListing(const Listing& l, const Name& name) {
  // A binary search, so the listing must be sorted by Name::compare. The entry returned carries
  // the listing's own spelling, which can differ from the name asked for when the case mode treats
  // both as equal.
  auto before = [](const std::pair<Name, ChildStatus>& e, const Name& n) { return Name::compare(e.first, n) < 0; };
  auto it = std::lower_bound(l.begin(), l.end(), name, before);
  if (it == l.end() || Name::compare(it->first, name) != 0) return std::nullopt;
  return *it;
}

using WorkList = std::vector<std::pair<Path, std::optional<pathTree>>>;

WorkList wholeSubtrees(const std::vector<Path>& paths) {
  WorkList w;
  for (const Path& p : paths) w.emplace_back(p, pathTree(WholeSubtree{}));
  return w;
}

// Starts (or resets) the watcher of the root.  A watcher program found dead
// on the way is replaced once.
bool startWatcher(const std::string& hash, const Fspath& root) {
  try {
    return Fswatchold::start(hash, root);
  } catch (const Util::Fatal& e) {
    // If the watcher still runs, the failure was not its death and a second start would not help,
    // so the error goes on to the caller. An error from the second start below is not caught here
    // either.
    if (Fswatch::running()) throw;
    debugLine("update", [&] { return Util::sprintf("Restarting the file watcher: %s\n", e.text); });
  }
  return Fswatchold::start(hash, root);
}

}  // namespace

const Prefs::Pref<std::vector<std::string>>& mountpointPref() { return walkPrefs()->mountpoint; }

// For an archive hash, the update stamp and the paths its watcher was last started with. findLocal
// trusts a watcher's report when both still match; an erased entry forces a full scan the next
// time.
Util::StringMap<std::pair<std::int64_t, std::vector<Path>>>& watcherTable() {
  static auto* t = new Util::StringMap<std::pair<std::int64_t, std::vector<Path>>>;
  return *t;
}

// ---------------------------------------------------------------- choosing what to scan

std::vector<std::pair<Path, std::optional<pathTree>>> filterPaths(const std::vector<Path>& paths,
                                                                  const std::vector<Path>& changed) {
  // Splits the changed paths among the paths to synchronize. Each path in turn takes its subtree
  // out of the tree, so a change is handed out once even if two of the paths cover it. The tree
  // running empty ends the loop, and paths left without a subtree keep nullopt, which runWork
  // answers with NoChange.
  std::optional<pathTree> tree = pathTreeOfList(changed);
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices, not the paths, so that the result keeps the caller's order. For paths b, a the
  // order is 1, 0: a picks first, its tree lands in trees[1], and the result still lists b before
  // a.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return Path::compare(paths[a], paths[b]) < 0; });
  std::vector<std::optional<pathTree>> trees(paths.size());
  for (std::size_t i : order) {
    if (!tree) break;
    trees[i] = getSubTree(paths[i], *tree);
    tree = removePathFromTree(paths[i], *tree);
  }
  WorkList out;
  for (std::size_t i = 0; i < paths.size(); ++i) out.emplace_back(paths[i], std::move(trees[i]));
  return out;
}

// ---------------------------------------------------------------- the way down

DescentResult buildUpdate(const archive& a, const Fspath& root, const Path& fullPath, const Path& here,
                          const Path& rest, const pathTree& tree, const ScanSettings& settings) {
  // Each call takes one name off rest and moves it to here, until rest is empty and the subtree
  // scan takes over. On the way back up, the new archive and the ancestors' properties are put
  // together.
  auto d = Path::deconstruct(rest);
  if (!d) {
    ScanResult r = buildUpdatePathTree(a, root, here, tree, settings);
    // An empty first means that the scan left the archive as it was, so the old one is handed
    // back. The ancestors start empty here: the target's own properties are not among them.
    return {r.first ? std::move(*r.first) : a, std::move(r.second), here, {}};
  }
  const auto& [name, rest2] = *d;
  Fileinfo::t info = Fileinfo::get(true, root, here);
  // A file or link cannot have the rest of the path below it. An absent entry is let through, so
  // that the descent goes on and whatever the archive still holds there can be compared with
  // nothing on disk.
  if (info.kind == Fileinfo::typ::FILE || info.kind == Fileinfo::typ::SYMLINK) {
    std::string msg =
        here.isEmpty()
            ? Util::sprintf("path %s is not valid because the root of one of the replicas is not a directory",
                            fullPath.toString())
            : Util::sprintf("path %s is not valid because %s is not a directory in one of the replicas",
                            fullPath.toString(), here.toString());
    return {a, Common::ScanError{msg}, translatePathLocal(root, fullPath), {}};
  }
  Name spelled = name;
  ChildStatus status = ChildStatus::Ok;
  std::optional<std::pair<Name, ChildStatus>> listed;
  // Without a directory to list, or with the name not in it, the name is kept as asked for and
  // judged by checkFilename alone.
  if (info.kind == Fileinfo::typ::DIRECTORY) listed = lookupListing(getChildren(root, here), name);
  if (listed)
    std::tie(spelled, status) = *listed;
  else
    status = checkFilename(name);
  // The archive is returned untouched with the error. The levels above still add their properties,
  // so an error below the root can come with some ancestors.
  if (isBad(status))
    return {a, Common::ScanError{pathErrorText(status, fullPath, name)}, translatePathLocal(root, fullPath), {}};
  Path here2 = Path::child(here, spelled);
  DescentResult r;
  archive result = a;
  if (auto* dir = std::get_if<ArchiveDir>(&a)) {
    archive child = NoArchive{};
    if (dir->children().mem(name)) child = dir->children().find(name);
    // The old entry is taken out before the new one goes in, so a change of spelling leaves no
    // second entry. If the archive has foo and the disk lists Foo as its equal, foo is removed and
    // Foo added. A NoArchive result adds nothing, which drops the entry.
    ChildrenMap others = dir->children().remove(name);
    r = buildUpdate(child, root, fullPath, here2, rest2, tree, settings);
    // The entry takes the file system's spelling.
    ChildrenMap children = std::holds_alternative<NoArchive>(r.arch) ? others : others.add(spelled, r.arch);
    result = ArchiveDir(dir->packedProps(), std::move(children));
  } else {
    // There is no archived directory here to hold a child, so the descent compares against
    // nothing. Its update is kept, but the archive it returns is dropped and this level's stays as
    // it was.
    r = buildUpdate(NoArchive{}, root, fullPath, here2, rest2, tree, settings);
  }
  std::vector<Props::t> ancestors;
  if (info.kind != Fileinfo::typ::ABSENT) {
    // Outermost first: for the path a/b this gives the properties of the root, then those of a.
    // Levels absent from disk add nothing.
    ancestors.reserve(r.ancestors.size() + 1);
    ancestors.push_back(info.props);
    ancestors.insert(ancestors.end(), r.ancestors.begin(), r.ancestors.end());
  }
  return {std::move(result), std::move(r.update), std::move(r.spelled), std::move(ancestors)};
}

// ---------------------------------------------------------------- the subtree, whole or as reported

ScanResult buildUpdatePathTree(const archive& a, const Fspath& root, const Path& path, const pathTree& tree,
                               const ScanSettings& settings) {
  auto* dir = std::get_if<ArchiveDir>(&a);
  // Reported names can be followed one by one only where the archive has a directory to compare
  // them with; otherwise the whole subtree is scanned. The guard lives until buildUpdateRec
  // returns, so it spans that entire scan.
  if (std::holds_alternative<WholeSubtree>(tree) || !dir) {
    showStatus(settings, path);
    Fswatch::ScanGuard scanning(settings.archiveHash, root, path);
    return buildUpdateRec(a, root, path, settings);
  }
  const PathTreeChildren& reported = std::get<SomeChildren>(tree).children;
  const ChildrenMap& children = dir->children();
  // Listed at most once, and only when a reported name needs it.
  std::optional<Listing> listing;
  ChildUpdates updates;
  bool changed = false;
  // Lookups go on using children, the archive as it was, while the results gather in this copy.
  ChildrenMap newChildren = children;
  reported.iter([&](const Name& name, const pathTree& subtree) {
    const bool archived = children.mem(name);
    Name spelled = name;
    archive child = NoArchive{};
    ChildStatus status = ChildStatus::Abs;
    // The change lies deeper and the archive knows the name, so its spelling is taken from there
    // and this directory need not be listed.
    if (std::holds_alternative<SomeChildren>(subtree) && archived) {
      std::tie(spelled, child) = children.findi(name);
      status = ChildStatus::Ok;
    } else {
      // Here the name itself was reported, or is new to the archive, so the disk has to give its
      // spelling and status. A name missing from the listing keeps status Abs and takes the
      // archive's spelling if it has one, which lets a deletion be reported under the known name.
      if (!listing) listing = getChildren(root, path);
      if (auto l = lookupListing(*listing, name))
        std::tie(spelled, status) = *l;
      else if (archived)
        spelled = children.findi(name).first;
      if (children.mem(spelled)) child = children.find(spelled);
    }
    Path p = Path::child(path, spelled);
    archive result = child;
    // Watchers report temporary and ignored files too.
    if (Os::isTempFile(spelled.toString()) || Globals::shouldIgnore(p)) {
    } else if (isBad(status)) {
      // The error takes the place of a scan of this child; its archive entry stays as it was.
      updates.emplace_back(spelled, Common::ScanError{badNameMessage(status, p)});
    } else {
      ScanResult r = buildUpdatePathTree(child, root, p, subtree, settings);
      if (!std::holds_alternative<Common::NoChange>(r.second)) updates.emplace_back(spelled, std::move(r.second));
      if (r.first) {
        changed = true;
        result = std::move(*r.first);
      }
    }
    // A name the archive did not have gets no entry here: it is reported through updates alone.
    // For ignored and badly named children, result is still the old child.
    if (archived) newChildren = newChildren.add(spelled, result);
  });
  // The directory's own properties are not compared on this route. If some child changed, they are
  // given from the archive and marked as the same.
  Common::updateInfo update = Common::NoChange{};
  if (!updates.empty())
    update = Common::Updated{
        Common::DirContent{dir->props(), std::move(updates), Common::dirPropsChange::DirPropsSame, false},
        oldInfoOf(a)};
  // Left empty when no child's archive was replaced, which tells the caller to keep the one it
  // has. That is independent of updates: a child can be reported without its archive changing, and
  // the reverse.
  std::optional<archive> replacement;
  if (changed) replacement = ArchiveDir(dir->packedProps(), std::move(newChildren));
  return {std::move(replacement), std::move(update)};
}

// ---------------------------------------------------------------- mountpoints

void abortIfAnyMountpointsAreMissing(const Fspath& root) {
  // The first missing path throws, and the ones after it are not looked at.
  for (const std::string& s : Prefs::read(mountpointPref())) {
    Fileinfo::t info = Fileinfo::get(false, root, Path::fromString(s));
    if (info.kind == Fileinfo::typ::ABSENT)
      throw Util::Fatal(Util::sprintf("Path %s / %s is designated as a mountpoint, but points to nothing on host %s\n",
                                      root.toString(), s, Os::myCanonicalHostName()));
  }
}

// ---------------------------------------------------------------- the scan of a root

namespace {

// The archive after all the paths, and one answer for each entry of the work list, at the same
// index.
struct WalkOutcome {
  archive arch;
  std::vector<FoundUpdate> answers;
};

WalkOutcome runWork(const archive& start, const Fspath& root, const WorkList& work, const ScanSettings& settings) {
  WalkOutcome out{start, {}};
  out.answers.resize(work.size());
  // Goes from the last entry to the first, and each descent starts from the archive the one before
  // it left, so changes to the archive add up. Answers are stored by index and so keep the order
  // of the work list. An empty list skips the loop and returns the start archive.
  for (std::size_t i = work.size(); i-- > 0;) {
    const auto& [path, tree] = work[i];
    // Nothing reported or an ignored path: answered without a scan, though the path is still
    // translated to its local spelling.
    if (!tree || Globals::shouldIgnore(path)) {
      out.answers[i] = FoundUpdate{translatePathLocal(root, path), Common::NoChange{}, {}};
      continue;
    }
    DescentResult r = buildUpdate(out.arch, root, path, Path::empty(), path, *tree, settings);
    out.arch = std::move(r.arch);
    out.answers[i] = FoundUpdate{std::move(r.spelled), std::move(r.update), std::move(r.ancestors)};
  }
  return out;
}

}  // namespace

namespace {

// What a scan of the root starts from, taken on the scheduler's thread.
struct ScanStart {
  std::string globalName;
  archive start;
  ScanSettings settings;
  std::string cacheFile;
};

ScanStart startScan(const Fspath& root, const std::vector<Path>& paths) {
  debugLine("update", [&] {
    return Util::sprintf("findLocal %s (%s)\n", Util::escaped(root.toString()),
                         Util::concatmap<Path>(" ", [](const Path& p) { return p.toString(); }, paths));
  });
  addHashToTempNames(root);
  ScanStart s;
  // The second part of the result names the archive in memory, while the first part of the other
  // call below names the cache file on disk.
  s.globalName = archiveName(root, ArchiveFileKind::MainArchive).second;
  s.start = getArchive(s.globalName);
  // findLocal also keeps this stamp beside the watcher's paths, so a different stamp makes it set
  // aside what the watcher reports.
  s.settings.unchangedDirStamp = checkNoUpdatePredicateChange(s.globalName);
  s.settings.fastCheck = useFastChecking();
  // Skipping directories needs fast checking as well as a Unix system.
  s.settings.dirSkipping = s.settings.fastCheck && Util::osKind() == Util::OsKind::Unix;
  s.settings.archiveHash = archiveHash(root);
  s.settings.showStatus = !Trace::serverMode();
  s.cacheFile = Os::fileInZintraDir(archiveName(root, ArchiveFileKind::FingerprintCache).first);
  return s;
}

}  // namespace

// Picks the work, scans, then stores the archive and returns one answer per path in the order
// given. The work is either what the watcher reported together with the previous paths, or every
// path in full.
std::vector<FoundUpdate> findLocal(bool wantWatcher, const Fspath& root, const std::vector<Path>& paths,
                                   const PreviousPaths& previous) {
  ScanStart begun = startScan(root, paths);
  const std::string& globalName = begun.globalName;
  const archive& start = begun.start;
  const ScanSettings& settings = begun.settings;
  const std::int64_t stamp = settings.unchangedDirStamp;
  const std::string& hash = settings.archiveHash;
  Fpcache::init(settings.fastCheck, Prefs::read(ignorearchivesPref()), begun.cacheFile);

  // The watcher's report counts only for the same stamp and the same paths, byte for byte and in
  // the same order. Anything else leads to a full scan.
  auto it = watcherTable().find(hash);
  const bool same = it != watcherTable().end() && it->second.first == stamp &&
                    std::equal(paths.begin(), paths.end(), it->second.second.begin(), it->second.second.end(),
                               [](const Path& x, const Path& y) { return x.sameBytes(y); });
  // A full scan, with the watcher (re)started when asked for.
  auto fullScan = [&](bool startIt) {
    // The entry is written only once a watcher has started for these very paths. In the other case
    // it is erased, so that the next call cannot take an old watcher for a match.
    if (startIt && wantWatcher && startWatcher(hash, root))
      watcherTable()[hash] = {stamp, paths};
    else
      watcherTable().erase(hash);
    return wholeSubtrees(paths);
  };
  // The same after the watcher failed: one that cannot be started again
  // leaves the scan without a watcher.
  auto fallback = [&]() {
    try {
      return fullScan(true);
    } catch (const Util::Fatal& e) {
      debugLine("update", [&] { return Util::sprintf("No file watcher (%s)\n", e.text); });
    }
    return fullScan(false);
  };

  WorkList work;
  if (previous && same) {
    // Empty optional and empty list differ: the first means the watcher failed and everything must
    // be scanned, the second that it saw no change.
    std::optional<std::vector<Path>> reported;
    try {
      reported = Fswatchold::getChanges(hash);
    } catch (const Util::Fatal& e) {
      // What the watcher saw is lost with it: everything may have changed.
      debugLine("update", [&] { return Util::sprintf("File watcher failed (%s); scanning everything\n", e.text); });
    }
    if (reported) {
      // The previous paths are looked at again even if the watcher did not mention them. They are
      // not filtered here, unlike the reported ones.
      std::vector<Path> candidates = previous->first;
      for (const Path& p : *reported)
        if (!Globals::shouldIgnore(p)) candidates.push_back(p);
      work = filterPaths(paths, candidates);
    } else {
      work = fallback();
    }
  } else {
    // Unlike fallback, this lets a watcher that cannot be started end the call with its error.
    work = fullScan(true);
  }

  // A watcher that dies during the scan leaves it without the watches of
  // what was visited: scan again in full with a new watcher, then, should
  // that one die too, without a watcher.  Its death shows either as a
  // failed command or, when its end was read between two commands, as no
  // watcher running once the scan is done.
  WalkOutcome out;
  // At most three scans: attempt 0 with the work chosen above, attempt 1 after fallback, attempt 2
  // with no watcher started. An error is passed on if no watcher ran beforehand or if it still
  // runs, since its death is then not the cause.
  for (int attempt = 0;; ++attempt) {
    const bool watched = Fswatch::running();
    try {
      // Each attempt begins again from start and replaces out as a whole, so nothing of a
      // broken-off scan is carried over.
      out = runWork(start, root, work, settings);
      if (!watched || Fswatch::running() || attempt == 2) break;
      debugLine("update", [] { return std::string("File watcher died during the scan; scanning again\n"); });
    } catch (const Util::Fatal& e) {
      if (!watched || Fswatch::running() || attempt == 2) throw;
      debugLine("update",
                [&] { return Util::sprintf("File watcher died during the scan (%s); scanning again\n", e.text); });
    }
    work = attempt == 0 ? fallback() : fullScan(false);
  }
  Fpcache::finish();
  setArchiveLocal(globalName, out.arch);
  // Checked after the scan, because a medium that went away meanwhile would make its files look
  // deleted. Throwing here keeps such answers from reaching the caller.
  abortIfAnyMountpointsAreMissing(root);
  return std::move(out.answers);
}

// ---------------------------------------------------------------- a scan on a thread of its own

namespace {

// The status line's path of each scan running on a thread of its own, by
// ticket.  The line shows the earliest scan's, so that it moves over the
// replicas in the order a scan one after the other would.
struct StatusBoard {
  // Guards both fields below: scan threads write paths, while showBoard reads them and updates
  // shown.
  std::mutex lock;
  std::map<std::uint32_t, std::string> paths;
  std::string shown;
};
StatusBoard& board() {
  static auto* b = new StatusBoard;
  return *b;
}

void showBoard() {
  std::string path;
  {
    StatusBoard& b = board();
    std::lock_guard<std::mutex> g(b.lock);
    // The smallest ticket decides alone. With tickets 4 and 5 on the board and 4's path still
    // empty, nothing is drawn, even if 5 has a path.
    if (b.paths.empty() || b.paths.begin()->second.empty() || b.paths.begin()->second == b.shown) return;
    path = b.shown = b.paths.begin()->second;
  }
  // Drawn after the lock is released, so that a scan thread recording its path does not wait for
  // the output.
  Zutil::showUpdateStatus(path);
}

// In seconds: how long findLocalAtOnce sleeps between two looks at the board.
constexpr double statusInterval = 0.1;


// The scan on a thread of its own asks the file watcher nothing and writes
// no debug line, so that nothing shows in another order than one scan after
// the other would give.
bool scanOnOwnThread(bool wantWatcher, const PreviousPaths& previous) {
  return !wantWatcher && !previous && !Fswatch::running() && !Trace::debugging() && ownThreadScans();
}

// A coroutine, so root and paths are taken by value: they must outlive the caller's expressions
// while it is suspended.
Lwt::Promise<std::vector<FoundUpdate>> findLocalAtOnce(Fspath root, std::vector<Path> paths) {
  auto begun = std::make_shared<ScanStart>(startScan(root, paths));
  // This scan has no watcher, so an old entry must not make a later findLocal believe that one
  // covered it.
  watcherTable().erase(begun->settings.archiveHash);
  // Taken before the job is queued, so the order does not depend on which thread gets to work
  // first.
  const std::uint32_t ticket = Xferhint::takeTicket();
  {
    std::lock_guard<std::mutex> g(board().lock);
    // Puts in an empty path to hold this scan's place before its thread has reported anything.
    board().paths[ticket];
  }
  // Runs on the scan's thread and merely records the path; the loop further down does the drawing.
  begun->settings.statusTo = [ticket](const Path& p) {
    std::lock_guard<std::mutex> g(board().lock);
    board().paths[ticket] = p.toString();
  };
  const bool ignoreArchives = Prefs::read(ignorearchivesPref());
  auto out = std::make_shared<WalkOutcome>();
  // The job shares ownership of begun and out, so both stay alive for as long as either the job or
  // this coroutine needs them.
  std::function<Lwt::Unit()> job = [begun, out, root, paths, ticket, ignoreArchives] {
    // The cache, ticket and temporary names are set up for this job before Fpcache::init and the
    // scan use them, and are undone in reverse order when the job ends, also by an exception.
    Fpcache::Cache cache(true);
    Fpcache::Use using_(cache);
    Xferhint::Ticketed ticketed(ticket);
    Os::TempNamesOnThisThread temp(begun->settings.archiveHash);
    Fpcache::init(begun->settings.fastCheck, ignoreArchives, begun->cacheFile);
    *out = runWork(begun->start, root, wholeSubtrees(paths), begun->settings);
    Fpcache::finish();
    return Lwt::Unit{};
  };
  Lwt::Promise<Lwt::Unit> done = replicaThreads().submit<Lwt::Unit>(std::move(job));
  // Ends when done ends but turns a failure into success, so the loop and the clean-up of the
  // board run to their end in both cases. The error itself comes out at the later co_await of
  // done.
  Lwt::Promise<Lwt::Unit> settled = Lwt::catch_rec(done, [](std::exception_ptr) { return Lwt::return_unit(); });
  while (settled.is_pending()) {
    // Wakes at the next interval or as soon as the scan ends, so a short scan is not held up for
    // the full 0.1 seconds.
    std::vector<Lwt::Promise<Lwt::Unit>> either{Lwt_unix::sleep(statusInterval), settled};
    Lwt::Promise<Lwt::Unit> first = Lwt::choose(either);
    co_await first;
    showBoard();
  }
  {
    std::lock_guard<std::mutex> g(board().lock);
    // With this ticket gone, the next smallest takes over the line. Once the board is empty, shown
    // is cleared, so a new scan's first path is drawn even if it equals the last one shown.
    board().paths.erase(ticket);
    if (board().paths.empty()) board().shown.clear();
  }
  // A failure in the job is rethrown here, before the archive is stored, so a failed scan leaves
  // the stored archive alone.
  co_await done;
  setArchiveLocal(begun->globalName, out->arch);
  abortIfAnyMountpointsAreMissing(root);
  co_return std::move(out->answers);
}

bool& ownThreadFlag() {
  static bool on = true;
  return on;
}

}  // namespace

// One for each replica, so that both are scanned at once.
WorkPool::Pool& replicaThreads() {
  // Two threads, so a third scan submitted at the same time waits for one of them. The pool is
  // allocated once and not destroyed at exit.
  static auto* p = new WorkPool::Pool(2);
  return *p;
}

bool ownThreadScans() { return ownThreadFlag(); }
void setOwnThreadScansForTests(bool on) { ownThreadFlag() = on; }

Lwt::Promise<std::vector<FoundUpdate>> findLocalAsync(bool wantWatcher, Fspath root, std::vector<Path> paths,
                                                      PreviousPaths previous) {
  if (scanOnOwnThread(wantWatcher, previous)) return findLocalAtOnce(std::move(root), std::move(paths));
  // The scan runs to its end within this call; apply turns an exception from it into a failed
  // promise, so callers see errors the same way on both routes.
  return Lwt::apply([&] { return Lwt::return_(findLocal(wantWatcher, root, paths, previous)); });
}

Lwt::Promise<std::vector<FoundUpdate>> findOnRoot(Common::root r, bool wantWatcher, std::vector<Path> paths,
                                                  PreviousPaths previous) {
  // Needs initWalk to have run: until then findCaller holds a default-constructed caller.
  return findCaller()(std::move(r), FindArgs(wantWatcher, std::move(paths), std::move(previous)));
}

// ---------------------------------------------------------------- start-up

namespace {

FindCaller& findCaller() {
  static FindCaller c;
  return c;
}

}  // namespace

void initWalkPrefs() {
  auto mountpoint = Prefs::createStringList(
      "mountpoint", "!abort if this path does not exist",
      "Including the preference \\texttt{-mountpoint PATH} causes Zintra to double-check, at the end of update "
      "detection, that \\texttt{PATH} exists and abort if it does not.  This is useful when Zintra is used to "
      "synchronize removable media.  This preference can be given more than once.");
  walkPrefs().emplace(WalkPrefs{mountpoint});
}

void initWalk() {
  // Registering gives back the caller that findOnRoot uses, and the handler receives the root's
  // path together with the arguments packed there.
  findCaller() = Remote::registerRootCmd<FindArgs, std::vector<FoundUpdate>>(
      "find", [](std::pair<Fspath, FindArgs> a) {
        auto& [wantWatcher, paths, previous] = a.second;
        return findLocalAsync(wantWatcher, a.first, paths, previous);
      });
}

}  // namespace Update
