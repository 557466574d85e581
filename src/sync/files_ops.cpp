// Files: deletions, properties and copies, the client's side and the root
// commands that carry them out on each replica's host.
#include <algorithm>
#include <cerrno>
#include <deque>

#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "sync/abort.hpp"
#include "sync/files_impl.hpp"
#include "sync/stasher.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Files {

namespace detail {

// Carries out deletions, property changes and tree copies between two replicas. The bodies that
// touch a replica run on its host; initOps registers them as root commands, and the client
// functions reach them through cmds(). A copy sets up target paths, builds the tree under a
// temporary name with copyRec, renames it into place and then updates the source's archive. Parts
// that fail are collected and left out of the archives, so they do not count as synchronized. The
// state returned here, the UpdateOps table and one region that bounds running copies are shared;
// init must run before the client functions.
State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

void debug(const std::function<void()>& f) { Util::debug("files", f); }
void debugV(const std::function<void()>& f) { Util::debug("files+", f); }

}  // namespace detail

using detail::debug;
using detail::debugV;
using detail::st;

// init fills this optional; before that there is nothing to dereference.
const Prefs::Pref<bool>& copyonconflictPref() { return *st().copyonconflict; }

void setHooksForTests(Hooks h) { st().hooks = std::move(h); }

namespace {

UpdateOps& ops();
// The defaults forward to Update. setUpdateOps replaces entries inside this same object, so a
// reference obtained from updateOps stays valid and sees the replacement.
UpdateOps& ops() {
  static auto* o = new UpdateOps{
      [](const Fspath& root, const Path& path, const Common::updateInfo& u) {
        return Update::checkNoUpdates(root, path, u);
      },
      [](const Fspath& root, const Path& path, const Common::updateInfo& u) {
        return Update::updateArchive(root, path, u);
      },
      [](const Fspath& root, const Path& path, const Update::archive& a) {
        Update::replaceArchiveLocal(root, path, a);
      },
      [](const Fspath& root, const Path& path, const std::optional<Props::t>& props, const Common::updateInfo& u) {
        Update::updateProps(root, path, props, u);
      },
      [](const Fspath& root, const Path& path) { return Update::translatePathLocal(root, path); },
      [](Common::root r, Path path, Update::archive a) {
        return Update::replaceArchive(std::move(r), std::move(path), std::move(a));
      },
      [](Common::root r, Path path) { return Update::translatePath(std::move(r), std::move(path)); },
      [] { return Update::useFastChecking(); }};
  return *o;
}

Lwt_util::region& theCopyRegion() {
  // Fifty slots shared by the tree copies of the process. A file, a symlink, a mkdir and a
  // setDirProp take one slot each.
  static auto* r = new Lwt_util::region(Lwt_util::make_region(50));
  return *r;
}

// True for a file whose contents changed; a change of properties alone, a deletion or a directory
// gives false. The callers use it to decide whether to stash the present version.
bool isDataChangeOfFile(const Common::updateInfo& u) {
  const auto* up = std::get_if<Common::Updated>(&u);
  if (!up) return false;
  const auto* f = std::get_if<Common::FileContent>(&up->content);
  return f && std::holds_alternative<Common::DataChanged>(f->dataChange);
}

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::LocalHost>(r.first); }

// ------------------------------------------------------------ the commands' bodies on the replica's host

template <class A>
using Cmd = Remote::RootCaller<A, std::monostate>;

// Filled by initOps and called with the root first and the arguments second. The root picks the
// host on which the body runs, so client code is the same for local and remote replicas.
struct Commands {
  Cmd<std::tuple<Path, Common::updateInfo, bool>> del;
  Cmd<std::tuple<Path, Common::updateInfo, Props::t, Props::t>> setProp;
  Cmd<std::tuple<Path, std::optional<Props::t>, Common::updateInfo>> updateProps;
  Remote::RootCaller<std::pair<Fspath, Path>, std::pair<bool, Props::t>> mkdir;
  Cmd<std::tuple<Fspath, Path, Props::t, Props::t>> setDirProp;
  Cmd<std::tuple<Fspath, Path, std::string>> makeSymlink;
  Remote::RootCaller<Path, targetPaths> setupTargetPaths;
  Remote::RootCaller<std::pair<Path, std::vector<Props::t>>, targetPaths> setupTargetPathsAndCreateParentDirectory;
  Cmd<std::tuple<Path, Common::updateInfo, std::vector<Path>>> updateSourceArchive;
  Cmd<std::tuple<Fspath, Path, std::vector<Name>>> deleteSpuriousChildren;
};

Commands& cmds() {
  static auto* c = new Commands;
  return *c;
}

// The pending copy is prepared before the check and settled after it: if the target changed since
// update detection, checkNoUpdates throws, the pending copy is discarded and nothing is deleted.
// Once the check passes, the copy is finished and the item is moved to the backup. The archive
// entry goes last, so a failure on the way leaves the archive still listing the item.
void deleteLocal(const Fspath& root, const Path& path, const Common::updateInfo& u, bool notDefault) {
  Path localPath = updateOps().translatePathLocal(root, path);
  auto [workingDir, realPath] = Fspath::findWorkingDir(root, localPath);
  std::optional<PendingCopy> pending = prepareCopy(workingDir, realPath, notDefault);
  Update::archive arch;
  try {
    arch = updateOps().checkNoUpdates(root, localPath, u);
  } catch (const Util::Transient&) {
    discardCopy(pending);
    throw;
  }
  finishCopy(pending);
  Stasher::backup(root, localPath, Stasher::how::ByMoving, arch);
  updateOps().replaceArchiveLocal(root, localPath, Update::NoArchive{});
}

// The order is properties on disk, then the stash, then the archive. If an earlier step throws,
// the archive still shows the old properties and the next run finds the difference again.
void setPropLocal(const Fspath& root, const Path& path, const Common::updateInfo& u, const Props::t& newProps,
                  const Props::t& oldProps) {
  Path localPath = updateOps().translatePathLocal(root, path);
  auto [workingDir, realPath] = Fspath::findWorkingDir(root, localPath);
  Fileinfo::set(workingDir, realPath, Fileinfo::Update{oldProps}, newProps);
  if (isDataChangeOfFile(u)) Stasher::stashCurrentVersion(root, localPath, std::nullopt);
  updateOps().updateProps(root, localPath, newProps, u);
}

// Changes no properties on disk, just the archive and the stash. An empty props comes from
// setProp, whose source side already has the wanted properties.
void updatePropsLocal(const Fspath& root, const Path& path, const std::optional<Props::t>& props,
                      const Common::updateInfo& u) {
  Path localPath = updateOps().translatePathLocal(root, path);
  updateOps().updateProps(root, localPath, props, u);
  if (isDataChangeOfFile(u)) Stasher::stashCurrentVersion(root, localPath, std::nullopt);
}

// Makes sure a directory stands at path, deleting anything of another kind found there. The bool
// is true when a directory was already there, and copyDirNode then clears out children that do not
// belong to the copy.
std::pair<bool, Props::t> mkdirLocal(const Fspath& workingDir, const Path& path) {
  Fileinfo::t info = Fileinfo::get(false, workingDir, path);
  if (info.kind == Fileinfo::typ::DIRECTORY) {
    // A directory left by an earlier attempt: its owner must be able to
    // fill and empty it.
    try {
      // Adding 0700 keeps the other bits: 0555 becomes 0755. A failing chmod is ignored here; if
      // the directory really cannot be written, creating a child in it fails in its turn.
      Fs::chmod(Fspath::concat(workingDir, path), Props::perms(info.props) | 0700);
    } catch (const OsError&) {
    }
    return {true, info.props};
  }
  if (info.kind != Fileinfo::typ::ABSENT) Os::delete_(workingDir, path);
  // Created with default properties, not with the source's, because a source directory may be
  // read-only and the children still have to go in. copyDirNode sets the wanted ones at the end.
  Os::createDir(workingDir, path, Props::defaultDirProps());
  return {false, Fileinfo::get(false, workingDir, path).props};
}

void makeSymlinkLocal(const Fspath& workingDir, const Path& path, const std::string& target) {
  if (Fileinfo::get(false, workingDir, path).kind != Fileinfo::typ::ABSENT) Os::delete_(workingDir, path);
  Os::symlink(workingDir, path, target);
}

targetPaths setupTargetPathsLocal(const Fspath& root, const Path& path) {
  Path localPath = updateOps().translatePathLocal(root, path);
  auto [workingDir, realPath] = Fspath::findWorkingDir(root, localPath);
  // The first candidate, not a fresh one: a partial copy of an earlier
  // attempt is found and reused.
  Path temp = Os::genTempPath(false, workingDir, realPath, Os::tempNamePrefix, Os::currentTempSuffix());
  // The copy of a whole root is made beside it, outside every noted root:
  // its temporary tree is guarded against swapped links as a root of its own.
  if (localPath.isEmpty()) Fs::noteReplicaRoot(Fspath::concat(workingDir, temp));
  return {workingDir, realPath, temp, localPath};
}

// First records the whole item as synchronized, then cuts out the failed parts: if d was copied
// except for d/x, the entry for d is written and d/x is set to NoArchive. In the reverse order the
// entry for d would bring d/x back. failed holds paths of this source side.
void updateSourceArchiveLocal(const Fspath& root, const Path& path, const Common::updateInfo& u,
                              const std::vector<Path>& failed) {
  Update::archive a = updateOps().updateArchive(root, path, u);
  updateOps().replaceArchiveLocal(root, path, a);
  for (const Path& p : failed) {
    debug([&] { Util::msg("Copy under %s/%s was aborted\n", Fspath::toDebugString(root), p.toString()); });
    updateOps().replaceArchiveLocal(root, p, Update::NoArchive{});
  }
  Stasher::stashCurrentVersion(root, path, std::nullopt);
}

// keep has to be sorted by Name::compare, as copyDirNode sends it, because both lists are walked
// once side by side. With children a, b, c and keep a, c, the cursor matches a, moves on to c
// while b is looked at, and b is deleted. An empty keep deletes all children.
void deleteSpuriousChildrenLocal(const Fspath& workingDir, const Path& path, const std::vector<Name>& keep) {
  std::vector<Name> children = Os::childrenOf(workingDir, path);
  std::sort(children.begin(), children.end(), [](const Name& a, const Name& b) { return Name::compare(a, b) < 0; });
  auto k = keep.begin();
  for (const Name& n : children) {
    while (k != keep.end() && Name::compare(*k, n) < 0) ++k;
    if (k != keep.end() && Name::compare(*k, n) == 0) continue;
    debug([&] {
      Util::msg("Deleting spurious file %s/%s\n", Fspath::toDebugString(workingDir), Path::child(path, n).toString());
    });
    Os::delete_(workingDir, Path::child(path, n));
  }
}

template <class A, class R, class F>
Remote::RootCaller<A, R> reg(const std::string& name, F body, Remote::PeerGuard<A, R> guard = {}) {
  return Remote::registerRootCmd<A, R>(
      name,
      [body](std::pair<Fspath, A> a) -> Lwt::Promise<R> {
        // Lwt::apply turns an exception thrown by the synchronous body into a failed promise
        // instead of letting it escape into the caller.
        return Lwt::apply([&] { return Lwt::return_(body(a.first, a.second)); });
      },
      std::move(guard));
}

// The commands that act in a working directory the peer names (a copy's,
// handed out by the setting up of its target paths) check it and their
// path in it against what this connection serves.
template <class A, class R>
Remote::PeerGuard<A, R> inWorkingDir(const std::string& name) {
  Remote::PeerGuard<A, R> g;
  // The first two elements of A must be the working directory and a path in it, in that order. A
  // command with another argument layout needs a check of its own.
  g.check = [name](const Remote::Connection& c, const std::pair<Fspath, A>& a) {
    Remote::checkWorkingDir(name, c, std::get<0>(a.second), {std::get<1>(a.second)});
  };
  return g;
}

// The working directory of a copy may lie outside the root (its parent
// for the root itself, the target of a followed link): the peer may then
// name there only the temporary and the final name of that copy.
template <class A>
Remote::PeerGuard<A, targetPaths> handsOutWorkingDir() {
  Remote::PeerGuard<A, targetPaths> g;
  g.note = [](const Remote::Connection& c, const std::pair<Fspath, A>&, const targetPaths& tp) {
    const auto& [workingDir, realPath, tempPath, localPath] = tp;
    std::vector<std::string> names{tempPath.toString(), realPath.toString()};
    // copy changes the final name of a new item to its normalized form, so that spelling has to be
    // on the list besides the one found here.
    if (auto d = Path::deconstructRev(realPath)) names.push_back(Name::normalize(d->first).toString());
    Remote::noteWorkingDir(c, workingDir, std::move(names));
  };
  return g;
}

// ------------------------------------------------------------ the copy of a tree, client side

struct CopyCtx {
  Common::root fromRoot, toRoot;
  Fspath workingDir;
  Copy::update mode;
  Zutil::ItemId id;
};
using Ctx = std::shared_ptr<CopyCtx>;

// The failures are in the order of the tree (depth first, children by
// name), whichever copy failed first: copies run side by side.
struct NodeResult {
  // NoArchive here means that the node as a whole failed. A directory that lost some children
  // still has an archive, holding the children that succeeded.
  Update::archive arch;
  // Source paths, one for a failed subtree and none for its descendants. The list may be longer
  // than errors, as a node stopped by an abort adds a path but no error.
  std::vector<Path> failed;
  std::vector<std::exception_ptr> errors;
};

Lwt::Promise<Lwt::Unit> withCopyRegion(std::function<Lwt::Promise<Lwt::Unit>()> f) {
  return Lwt_util::run_in_region(theCopyRegion(), 1, std::move(f));
}

Lwt::Promise<Update::archive> copyFileNode(Ctx c, Path src, Path tmp, Path real, Update::ArchiveFile f) {
  Abort::check(c->id);
  std::optional<Fileinfo::stamp> stamp;
  if (updateOps().useFastChecking()) stamp = f.stamp();
  Lwt::Promise<Fileinfo::t> p = st().copyFile(c->fromRoot, src, c->toRoot, c->workingDir, tmp, real, c->mode,
                                              f.props(), f.fingerprint(), stamp, f.ress(), c->id);
  Fileinfo::t info = co_await p;
  // The fingerprint is the source's, since the contents are the same, while the stamps come from
  // the file just written, because they describe that file on its own host.
  Update::archive a = Update::ArchiveFile(Props::override(info.props, f.props()), f.fingerprint(),
                                          Fileinfo::stampOf(info), Fileinfo::ressStamp(info));
  co_return a;
}

Lwt::Promise<Update::archive> copySymlinkNode(Ctx c, Path tmp, Update::ArchiveSymlink l) {
  Abort::check(c->id);
  Lwt::Promise<std::monostate> p = cmds().makeSymlink(c->toRoot, std::make_tuple(c->workingDir, tmp, l.target));
  co_await p;
  Update::archive a = l;
  co_return a;
}

// Runs a node step admitted to the copy region.
template <class T>
Lwt::Promise<T> inRegion(std::function<Lwt::Promise<T>()> f) {
  // The region runs functions that yield Unit, so the value travels through this shared cell. If f
  // fails, the co_await below throws and the cell, still empty, is not read.
  auto out = std::make_shared<std::optional<T>>();
  Lwt::Promise<Lwt::Unit> p = withCopyRegion([f, out]() -> Lwt::Promise<Lwt::Unit> {
    return Lwt::bind(f(), [out](T v) {
      *out = std::move(v);
      return Lwt::return_unit();
    });
  });
  co_await p;
  co_return std::move(**out);
}

Lwt::Promise<NodeResult> copyRec(Ctx c, Path src, Path tmp, Path real, Update::archive a);

// Settles once the copy region has room.  A directory starts its next child
// only then, so that a huge tree holds no more pending copies than the
// region runs (plus one waiting child for each directory in progress).
Lwt::Promise<Lwt::Unit> roomInCopyRegion() {
  return Lwt_util::run_in_region(theCopyRegion(), 0, [] { return Lwt::return_unit(); });
}

// The failures of a directory's children, in their order; kept apart from
// its result so that they come before the directory's own failure.
using Errors = std::shared_ptr<std::vector<std::exception_ptr>>;

// Makes the directory, copies its children side by side, clears leftovers and sets the final
// properties. A slot is held for mkdir and again for setDirProp, but not while the children run:
// with 50 slots, 50 nested directories waiting on their children would otherwise leave none for a
// file inside. A failing child does not fail the directory; it is left out of kept and reported
// through failed and errors.
Lwt::Promise<NodeResult> copyDirNode(Ctx c, Path src, Path tmp, Path real, Update::ArchiveDir d, Errors errors) {
  Lwt::Promise<std::pair<bool, Props::t>> mk = inRegion<std::pair<bool, Props::t>>(
      [c, tmp] { return cmds().mkdir(c->toRoot, std::make_pair(c->workingDir, tmp)); });
  std::pair<bool, Props::t> made = co_await mk;
  Abort::check(c->id);
  std::vector<std::pair<Name, Update::archive>> entries;
  entries.reserve(d.children().size());
  d.children().iter([&](const Name& n, const Update::archive& ca) { entries.emplace_back(n, ca); });
  // Each child's archive now lives in entries alone, and goes once the
  // child has started: a big tree is not held twice, as it is copied and
  // as it arrives.
  const Props::t props = d.props();
  d = Update::ArchiveDir();
  Update::ChildrenMap kept;
  std::vector<Name> keptNames;
  std::vector<Path> failed;
  bool anyFailed = false;
  // Children run in name order; each result is taken in that order too.
  std::deque<std::pair<Name, Lwt::Promise<NodeResult>>> running;
  std::size_t next = 0;
  while (next < entries.size() || !running.empty()) {
    // Starts another child as long as the oldest one is still running; once that has settled, its
    // result is taken first. Results are thus taken from the front and keep name order even if a
    // later child finishes sooner.
    if (next < entries.size() && (running.empty() || running.front().second.is_pending())) {
      const Lwt_util::Region& reg = *theCopyRegion();
      if (reg.count >= reg.size) {
        Lwt::Promise<Lwt::Unit> room = roomInCopyRegion();
        co_await room;
      }
      // n and ca refer into entries, which is not resized here. copyRec takes its arguments by
      // value, so the entry can be cleared right after the call. The source is read under n, while
      // the target uses the normalized nn.
      const auto& [n, ca] = entries[next];
      Name nn = Name::normalize(n);
      running.emplace_back(nn, copyRec(c, Path::child(src, n), Path::child(tmp, nn), Path::child(real, nn), ca));
      entries[next].second = Update::NoArchive{};
      ++next;
      continue;
    }
    Lwt::Promise<NodeResult> p = running.front().second;
    Name name = running.front().first;
    running.pop_front();
    NodeResult r = co_await p;
    if (std::holds_alternative<Update::NoArchive>(r.arch)) {
      anyFailed = true;
    } else {
      kept = kept.add(name, r.arch);
      keptNames.push_back(name);
    }
    failed.insert(failed.end(), r.failed.begin(), r.failed.end());
    // Goes to the shared list, not to a local one, so that the children's errors survive in
    // copyRec if a later step here throws.
    errors->insert(errors->end(), r.errors.begin(), r.errors.end());
  }
  // An existing directory may hold files from an earlier attempt, and a failed child may have left
  // a partial copy. A directory made just now with all its children copied needs no such pass,
  // which saves a remote call.
  if (made.first || anyFailed) {
    // Sorted again because normalizing may change the order of the names, and
    // deleteSpuriousChildrenLocal relies on it.
    std::sort(keptNames.begin(), keptNames.end(), [](const Name& x, const Name& y) { return Name::compare(x, y) < 0; });
    Lwt::Promise<std::monostate> del =
        cmds().deleteSpuriousChildren(c->toRoot, std::make_tuple(c->workingDir, tmp, keptNames));
    co_await del;
  }
  Props::t current = made.second;
  // Comes after the children: the wanted permissions may forbid writing, and adding entries
  // changes a directory's modification time.
  Lwt::Promise<std::monostate> sp = inRegion<std::monostate>([c, tmp, current, props] {
    return cmds().setDirProp(c->toRoot, std::make_tuple(c->workingDir, tmp, current, props));
  });
  co_await sp;
  NodeResult res{Update::ArchiveDir(props, kept), failed, *errors};
  co_return res;
}

// Copies one node by its kind and turns a Util::Transient into a NodeResult with NoArchive, so
// that siblings carry on. Other exceptions pass through. A node that comes in as NoArchive counts
// as a failure of the same sort.
Lwt::Promise<NodeResult> copyRec(Ctx c, Path src, Path tmp, Path real, Update::archive a) {
  std::exception_ptr failure;
  Errors childErrors = std::make_shared<std::vector<std::exception_ptr>>();
  try {
    if (const auto* f = std::get_if<Update::ArchiveFile>(&a)) {
      Update::ArchiveFile file = *f;
      Lwt::Promise<Update::archive> p = inRegion<Update::archive>(
          [c, src, tmp, real, file] { return copyFileNode(c, src, tmp, real, file); });
      Update::archive r = co_await p;
      co_return NodeResult{r, {}, {}};
    }
    if (const auto* l = std::get_if<Update::ArchiveSymlink>(&a)) {
      Update::ArchiveSymlink link = *l;
      Lwt::Promise<Update::archive> p =
          inRegion<Update::archive>([c, tmp, link] { return copySymlinkNode(c, tmp, link); });
      Update::archive r = co_await p;
      co_return NodeResult{r, {}, {}};
    }
    if (auto* d = std::get_if<Update::ArchiveDir>(&a)) {
      Update::ArchiveDir dir = std::move(*d);
      // This coroutine's frame lives until the whole subtree is done, so a is emptied rather than
      // kept beside the moved directory. d pointed into a and is invalid from here on.
      a = Update::NoArchive{};
      Lwt::Promise<NodeResult> p = copyDirNode(c, src, tmp, real, std::move(dir), childErrors);
      NodeResult r = co_await p;
      co_return r;
    }
    throw Util::Transient("Files.copyRec: nothing to copy at " + src.toString());
  } catch (const Util::Transient&) {
    failure = std::current_exception();
  }
  std::vector<std::exception_ptr> errors = *childErrors;
  // An abort exception is the consequence of a stop, not a new failure: it is neither reported to
  // Abort::file nor added to errors. For other failures the children's errors come first and this
  // node's own comes last.
  if (!Abort::testException(failure)) {
    Abort::file(c->id);
    errors.push_back(failure);
  }
  co_return NodeResult{Update::NoArchive{}, {src}, errors};
}

}  // namespace

Lwt::Promise<targetPaths> setupTargetPaths(Common::root r, Path path) { return cmds().setupTargetPaths(r, path); }

// Empty functions are skipped, so a caller may replace a single entry. The others keep their
// present value, which need not be the default.
void setUpdateOps(UpdateOps o) {
  UpdateOps& cur = ops();
  if (o.checkNoUpdates) cur.checkNoUpdates = std::move(o.checkNoUpdates);
  if (o.updateArchive) cur.updateArchive = std::move(o.updateArchive);
  if (o.replaceArchiveLocal) cur.replaceArchiveLocal = std::move(o.replaceArchiveLocal);
  if (o.updateProps) cur.updateProps = std::move(o.updateProps);
  if (o.translatePathLocal) cur.translatePathLocal = std::move(o.translatePathLocal);
  if (o.replaceArchive) cur.replaceArchive = std::move(o.replaceArchive);
  if (o.translatePath) cur.translatePath = std::move(o.translatePath);
  if (o.useFastChecking) cur.useFastChecking = std::move(o.useFastChecking);
}

const UpdateOps& updateOps() { return ops(); }

const Lwt_util::region& copyRegion() { return theCopyRegion(); }

// An empty function puts the transfer back.
void setCopyFile(CopyFileFn f) { st().copyFile = f ? std::move(f) : CopyFileFn(Copy::file); }

// ------------------------------------------------------------ parents

std::vector<Props::t> parentPropsToCreate(const std::vector<Props::t>& fromParents,
                                          const std::vector<Props::t>& toParents) {
  // Innermost first; the directories the target lacks are the innermost
  // ones, and each gets the bits of the source directory at its depth.
  std::vector<Props::t> out;
  if (fromParents.size() <= toParents.size()) return out;
  std::size_t missing = fromParents.size() - toParents.size();
  // For source parents p0, p1, p2 from the outside in and one existing target parent, missing is 2
  // and the result is p2, p1.
  for (std::size_t i = 0; i < missing; i++) out.push_back(fromParents[fromParents.size() - 1 - i]);
  return out;
}

void createParentDirectories(const Fspath& root, const Path& path, const std::vector<Props::t>& props) {
  std::vector<Path> parents;  // innermost first
  // The size of props limits the climb. For a/b/c/f with two entries, parents becomes a/b/c, a/b;
  // the loop below runs backwards and makes a/b first with props[1], then a/b/c with props[0].
  for (Path p = Path::parent(path); !p.isEmpty() && parents.size() < props.size(); p = Path::parent(p))
    parents.push_back(p);
  Util::convertUnixErrorsToTransient("creating parent directories", [&] {
    for (std::size_t i = parents.size(); i-- > 0;) {
      try {
        Fs::mkdir(Fspath::concat(root, parents[i]), Props::perms(props[i]));
        debugV([&] { Util::msg("Created parent directory %s\n", parents[i].toString()); });
      } catch (const OsError& e) {
        // The directory may exist by now, for instance through another copy running at the same
        // time. It is then used with the permissions it has.
        if (e.code != EEXIST) throw;
      }
    }
  });
}

// ------------------------------------------------------------ client side

Lwt::Promise<Lwt::Unit> delete_(Common::root fromRoot, Path fromPath, Common::root toRoot, Path toPath,
                                Common::updateInfo toUpdate, bool notDefault) {
  // The source side is told after the deletion on the target has succeeded. If del fails, co_await
  // throws and the archive of fromRoot keeps its entry.
  Lwt::Promise<std::monostate> d = cmds().del(toRoot, std::make_tuple(toPath, toUpdate, notDefault));
  co_await d;
  Lwt::Promise<Lwt::Unit> r = updateOps().replaceArchive(fromRoot, fromPath, Update::NoArchive{});
  co_await r;
  co_return;
}

Lwt::Promise<Lwt::Unit> setProp(Common::root fromRoot, Path fromPath, Common::root toRoot, Path toPath,
                                Props::t newProps, Props::t oldProps, Common::updateInfo fromUpdate,
                                Common::updateInfo toUpdate) {
  Lwt::Promise<std::monostate> s = cmds().setProp(toRoot, std::make_tuple(toPath, toUpdate, newProps, oldProps));
  co_await s;
  Lwt::Promise<Lwt::Unit> u = updateProps(fromRoot, fromPath, std::nullopt, fromUpdate);
  co_await u;
  co_return;
}

Lwt::Promise<Lwt::Unit> updateProps(Common::root r, Path path, std::optional<Props::t> props,
                                    Common::updateInfo u) {
  Lwt::Promise<std::monostate> p = cmds().updateProps(r, std::make_tuple(path, props, u));
  co_await p;
  co_return;
}

Lwt::Promise<Lwt::Unit> copy(Copy::update mode, Common::root fromRoot, Path fromPath, Common::updateInfo fromUpdate,
                             std::vector<Props::t> fromParentProps, Common::root toRoot, Path toPath,
                             Common::updateInfo toUpdate, std::vector<Props::t> toParentProps, bool notDefault,
                             Zutil::ItemId id) {
  std::vector<Props::t> parents = parentPropsToCreate(fromParentProps, toParentProps);
  Lwt::Promise<targetPaths> setup =
      cmds().setupTargetPathsAndCreateParentDirectory(toRoot, std::make_pair(toPath, parents));
  targetPaths tp = co_await setup;
  auto [workingDir, finalPath, tempPath, localPath] = tp;
  if (std::holds_alternative<Copy::CopyNew>(mode)) {
    // A new item gets its last component in normalized form; in the other modes the name found on
    // the target stays.
    if (auto d = Path::deconstructRev(finalPath)) finalPath = Path::child(d->second, Name::normalize(d->first));
  }
  Lwt::Promise<Path> tr = updateOps().translatePath(fromRoot, fromPath);
  Path sourcePath = co_await tr;
  // The local root's archive holds the same last synchronized state as the
  // other one.
  const Fspath& localRoot = isLocal(fromRoot) ? fromRoot.second : toRoot.second;
  Update::archive arch = updateOps().updateArchive(localRoot, sourcePath, fromUpdate);
  Ctx c = std::make_shared<CopyCtx>(CopyCtx{fromRoot, toRoot, workingDir, mode, id});
  // Handed over: the tree copy lets go of each part once it is copied.
  Lwt::Promise<NodeResult> node = copyRec(c, sourcePath, tempPath, finalPath, std::move(arch));
  NodeResult res = co_await node;
  // No usable tree was built, so the rename and the source's archive update are both skipped and
  // the target item stays as it was.
  if (std::holds_alternative<Update::NoArchive>(res.arch)) {
    // No error recorded: the top node was stopped by maxerrors.
    if (res.errors.empty()) throw Util::Transient("Aborted");
    std::rethrow_exception(res.errors.front());
  }
  Lwt::Promise<Lwt::Unit> rn =
      rename(toRoot, localPath, workingDir, tempPath, finalPath, toUpdate, res.arch, notDefault);
  co_await rn;
  // Runs after the rename, so a refused rename leaves the source's archive as it was. res.failed
  // lets the parts that did not arrive be taken out again.
  Lwt::Promise<std::monostate> usa =
      cmds().updateSourceArchive(fromRoot, std::make_tuple(sourcePath, fromUpdate, res.failed));
  co_await usa;
  // A partly copied directory stays in place with its good parts recorded, and the caller still
  // gets the first error in tree order. With three files of which the second failed, two are
  // synchronized and the second's error is thrown.
  if (!res.errors.empty()) std::rethrow_exception(res.errors.front());
  co_return;
}

// ------------------------------------------------------------ start-up

void detail::initOps() {
  // Commands that take a working directory from the peer carry inWorkingDir, and the two that hand
  // one out carry handsOutWorkingDir. The rest take paths relative to the replica's root and have
  // no guard. A new command with an Fspath among its arguments belongs to the first group.
  Commands& c = cmds();
  c.del = reg<std::tuple<Path, Common::updateInfo, bool>, std::monostate>(
      "delete", [](const Fspath& root, const std::tuple<Path, Common::updateInfo, bool>& a) {
        deleteLocal(root, std::get<0>(a), std::get<1>(a), std::get<2>(a));
        return std::monostate{};
      });
  c.setProp = reg<std::tuple<Path, Common::updateInfo, Props::t, Props::t>, std::monostate>(
      "setProp", [](const Fspath& root, const std::tuple<Path, Common::updateInfo, Props::t, Props::t>& a) {
        setPropLocal(root, std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a));
        return std::monostate{};
      });
  c.updateProps = reg<std::tuple<Path, std::optional<Props::t>, Common::updateInfo>, std::monostate>(
      "updateProps",
      [](const Fspath& root, const std::tuple<Path, std::optional<Props::t>, Common::updateInfo>& a) {
        updatePropsLocal(root, std::get<0>(a), std::get<1>(a), std::get<2>(a));
        return std::monostate{};
      });
  c.mkdir = reg<std::pair<Fspath, Path>, std::pair<bool, Props::t>>(
      "mkdir", [](const Fspath&, const std::pair<Fspath, Path>& a) { return mkdirLocal(a.first, a.second); },
      inWorkingDir<std::pair<Fspath, Path>, std::pair<bool, Props::t>>("mkdir"));
  c.setDirProp = reg<std::tuple<Fspath, Path, Props::t, Props::t>, std::monostate>(
      "setDirProp", [](const Fspath&, const std::tuple<Fspath, Path, Props::t, Props::t>& a) {
        Fileinfo::set(std::get<0>(a), std::get<1>(a), Fileinfo::Set{std::get<2>(a)}, std::get<3>(a));
        return std::monostate{};
      },
      inWorkingDir<std::tuple<Fspath, Path, Props::t, Props::t>, std::monostate>("setDirProp"));
  c.makeSymlink = reg<std::tuple<Fspath, Path, std::string>, std::monostate>(
      "makeSymlink", [](const Fspath&, const std::tuple<Fspath, Path, std::string>& a) {
        makeSymlinkLocal(std::get<0>(a), std::get<1>(a), std::get<2>(a));
        return std::monostate{};
      },
      inWorkingDir<std::tuple<Fspath, Path, std::string>, std::monostate>("makeSymlink"));
  c.setupTargetPaths = reg<Path, targetPaths>(
      "setupTargetPaths", [](const Fspath& root, const Path& p) { return setupTargetPathsLocal(root, p); },
      handsOutWorkingDir<Path>());
  c.setupTargetPathsAndCreateParentDirectory = reg<std::pair<Path, std::vector<Props::t>>, targetPaths>(
      "setupTargetPathsAndCreateParentDirectory",
      [](const Fspath& root, const std::pair<Path, std::vector<Props::t>>& a) {
        createParentDirectories(root, a.first, a.second);
        return setupTargetPathsLocal(root, a.first);
      },
      handsOutWorkingDir<std::pair<Path, std::vector<Props::t>>>());
  c.updateSourceArchive = reg<std::tuple<Path, Common::updateInfo, std::vector<Path>>, std::monostate>(
      "updateSourceArchive",
      [](const Fspath& root, const std::tuple<Path, Common::updateInfo, std::vector<Path>>& a) {
        updateSourceArchiveLocal(root, std::get<0>(a), std::get<1>(a), std::get<2>(a));
        return std::monostate{};
      });
  c.deleteSpuriousChildren = reg<std::tuple<Fspath, Path, std::vector<Name>>, std::monostate>(
      "deleteSpuriousChildren", [](const Fspath&, const std::tuple<Fspath, Path, std::vector<Name>>& a) {
        deleteSpuriousChildrenLocal(std::get<0>(a), std::get<1>(a), std::get<2>(a));
        return std::monostate{};
      },
      inWorkingDir<std::tuple<Fspath, Path, std::vector<Name>>, std::monostate>("deleteSpuriousChildren"));
  // Overwrites whatever setCopyFile put there, so a replacement has to be installed after init.
  st().copyFile = Copy::file;
}

void init() {
  st().copyonconflict = Prefs::createBool(
      "copyonconflict", false, "!keep copies of conflicting files",
      "When this flag is set, Zintra will make a copy of files that would otherwise be overwritten or deleted in "
      "case of conflicting changes, and more generally whenever the default behavior is overriden. This makes it "
      "possible to automatically resolve conflicts in a fairly safe way when synchronizing continuously (with the "
      "\\verb|-repeat watch| and \\verb|-prefer newer| preferences.");
  detail::initOps();
  detail::initRename();
  detail::initDiff();
  detail::initMerge();
}

}  // namespace Files
