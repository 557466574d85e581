// Archive maintenance: keeping the archives in memory in step with what
// reconciliation and propagation decide and do, so that the next commit
// records the new common state; and the sizes of updates.
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

using Common::updateInfo;

template <class F>
void debugLine(const char* category, F&& makeText) {
  // Callers hand over a callable rather than a finished string, so with debugging off no path is
  // escaped and no message is formatted.
  if (!Trace::debugging()) return;
  Util::debug(category, [&] { Util::msgText(makeText()); });
}

std::string escapedRoot(const Fspath& root) { return Util::escaped(root.toString()); }

// Being noreturn, it lets callers test a pointer, call this on null and use the pointer afterwards
// without an else, and lets doUpdateProps end on it without a return value.
[[noreturn]] void internalError(const std::string& what) { throw Util::Fatal("internal error: " + what); }

// What this module keeps between calls: the backup hook and the three root commands. The commands
// are empty until initMaintenance assigns them, so it must run before markEqual, replaceArchive or
// inspectFilesystem.
struct MaintenanceState {
  // A hook that does nothing stands here until setStasherFun replaces it, so markEqualLocal can
  // call it without a test.
  StasherFun stasher = [](const Fspath&, const Path&) {};
  // The commands answer std::monostate, the wire's empty value.
  Remote::RootCaller<EqualTree, std::monostate> markEqualCmd;
  Remote::RootCaller<std::pair<Path, archive>, std::monostate> replaceArchiveCmd;
  Remote::RootCaller<std::monostate, std::monostate> inspectFilesystemCmd;
};
MaintenanceState& st() {
  static MaintenanceState* s = new MaintenanceState;  // lives as long as the process
  return *s;
}

// Answers a reference into the table of loaded archives and, through globalName, the key it is
// stored under, which callers pass back to setArchiveLocal. Throws NotFound when no archive is
// loaded under that name. Callers here copy the result before changing it, so the stored archive
// stays whole until they install a new one.
archive& rootArchive(const Fspath& root, std::string& globalName) {
  globalName = thisRootsGlobalName(root);
  auto it = archives().find(globalName);
  if (it == archives().end()) throw NotFound();
  return it->second;
}

// The root's archive with action applied at path; installed only once the
// action has succeeded.
void updateRootArchive(const Fspath& root, const Path& path, const ArchiveAction& action) {
  std::string name;
  archive current = rootArchive(root, name);
  setArchiveLocal(name, updatePathInArchive(current, root, Path::empty(), path, action));
}

// Turns a command's monostate answer into the Unit promise the rest of the program waits on. The
// promise is taken by value so that it lives in the coroutine's frame while it is awaited, and a
// failure of it passes on to whoever waits for the result.
Lwt::Promise<Lwt::Unit> done(Lwt::Promise<std::monostate> p) { co_await p; }

std::int64_t ressLengthOf(const Osx::ressStamp& ress) {
  if (auto* h = std::get_if<Osx::Stamp::HfsFork>(&ress)) return h->length;
  if (auto* a = std::get_if<Osx::Stamp::AppleDoubleFork>(&ress)) return a->length;
  return 0;
}

// The fork as a stamp describes it (the location is never compared).
Osx::forkInfo forkOfStamp(const Osx::ressStamp& ress) {
  if (auto* h = std::get_if<Osx::Stamp::HfsFork>(&ress)) return Osx::HfsFork{h->length};
  if (auto* a = std::get_if<Osx::Stamp::AppleDoubleFork>(&ress)) {
    Osx::AppleDoubleFork f;
    f.inode = a->inode, f.mtime = a->mtime, f.ctime = a->ctime, f.length = a->length;
    return f;
  }
  return Osx::NoRess{};
}

}  // namespace

// ---------------------------------------------------------------- applying updates

archive updateArchiveRec(const updateInfo& update, const archive& a) {
  // Computes the archive entry as it stands once the update is taken as the common state. No
  // change keeps the entry; a scan error or a deletion gives NoArchive, which the directory case
  // below turns into a missing child.
  if (std::holds_alternative<Common::NoChange>(update)) return a;
  if (std::holds_alternative<Common::ScanError>(update)) return NoArchive{};
  const Common::foundContent& content = std::get<Common::Updated>(update).content;
  if (std::holds_alternative<Common::NoContent>(content)) return NoArchive{};
  if (auto* f = std::get_if<Common::FileContent>(&content)) {
    // Changed data brings its own fingerprint and stamps, so the old entry is not consulted.
    // Unchanged data has only new properties and must borrow the rest from the archived file; an
    // entry of another kind there means update and archive disagree, which is an internal error.
    if (auto* d = std::get_if<Common::DataChanged>(&f->dataChange))
      return ArchiveFile(f->props, d->fingerprint, d->stamp, d->ressStamp);
    auto* old = std::get_if<ArchiveFile>(&a);
    if (!old) internalError("Update.updateArchiveRec: unchanged data on " + archive2string(a));
    return ArchiveFile(f->props, old->fingerprint(), old->stamp(), old->ress());
  }
  if (auto* l = std::get_if<Common::SymlinkContent>(&content)) return ArchiveSymlink{l->target};
  const auto& dc = std::get<Common::DirContent>(content);
  auto* dir = std::get_if<ArchiveDir>(&a);
  // When the entry was not a directory, nothing of it survives and the children are built from the
  // updates alone. Otherwise the archived children no update names stay as they are.
  ChildrenMap children = dir ? dir->children() : ChildrenMap();
  for (auto it = dc.children.rbegin(); it != dc.children.rend(); ++it) {
    const auto& [name, u] = *it;
    archive child = NoArchive{};
    // The old binding is taken out before the child is updated, so a deletion needs no step of its
    // own. With archived children a and b and an update deleting a, a is removed here, its result
    // is NoArchive, nothing is added back, and b remains.
    if (dir && children.mem(name)) {
      child = children.find(name);
      children = children.remove(name);
    }
    archive updated = updateArchiveRec(u, child);
    // Bound under the update's spelling, which is the replica's now.
    if (!std::holds_alternative<NoArchive>(updated)) children = children.add(name, updated);
  }
  return ArchiveDir(dc.props, children);
}

// Copies an entry without its ignored parts and with its properties stripped. The path is extended
// name by name on the way down because ignoring is decided on the whole path. A directory whose
// children are all ignored remains, empty; an ignored directory goes with everything below it,
// without a look at its children.
archive stripArchive(const Path& path, const archive& a) {
  if (Globals::shouldIgnore(path)) return NoArchive{};
  if (auto* d = std::get_if<ArchiveDir>(&a)) {
    // Visited in increasing order, so the kept children rebuild the map
    // without comparisons.
    std::vector<std::pair<Name, archive>> kept;
    d->children().iter([&](const Name& name, const archive& child) {
      archive s = stripArchive(Path::child(path, name), child);
      if (!std::holds_alternative<NoArchive>(s)) kept.emplace_back(name, std::move(s));
    });
    return ArchiveDir(Props::strip(d->props()), ChildrenMap::ofSortedVector(std::move(kept)));
  }
  // Only the properties are reduced; fingerprint and stamps pass through, since updateArchiveRec
  // needs them when an update says the data is unchanged.
  if (auto* f = std::get_if<ArchiveFile>(&a))
    return ArchiveFile(Props::strip(f->props()), f->fingerprint(), f->stamp(), f->ress());
  return a;
}

// Only computes: the result is returned and the stored archive is not touched. Stripping comes
// before the update, so what the update itself brings is not filtered by it.
archive updateArchive(const Fspath& root, const Path& path, const updateInfo& update) {
  debugLine("update", [&] { return Util::sprintf("updateArchive %s %s\n", escapedRoot(root), path.toString()); });
  archive entry = getPathInArchive(loadedArchive(root), Path::empty(), path).second;
  return updateArchiveRec(update, stripArchive(path, entry));
}

// ---------------------------------------------------------------- the backup hook

void setStasherFun(StasherFun f) { st().stasher = std::move(f); }

void stasherFun(const Fspath& root, const Path& path) { st().stasher(root, path); }

// ---------------------------------------------------------------- recording paths equal

void markEqualLocal(const Fspath& root, const EqualTree& equals) {
  std::string name;
  // A working copy. Each equal path is applied to the result of the one before, and the whole is
  // installed once at the end, so an exception halfway leaves the stored archive as it was. Calls
  // already made to the stasher are not undone.
  archive a = rootArchive(root, name);
  Tree::iteri(
      equals, Path::empty(), [](const Path& p, const Name& n) { return Path::child(p, n); },
      [&](const Path& path, const Common::foundContent& content) {
        debugLine("update", [&] { return Util::sprintf("markEqualLocal %s %s\n", escapedRoot(root), path.toString()); });
        a = updatePathInArchive(a, root, Path::empty(), path, [&](const archive& entry, const Path& spelled) {
          // The hook runs before the new entry is computed and installed, and gets the path as
          // updatePathInArchive spells it, which need not be the spelling in the tree.
          stasherFun(root, spelled);
          // updateArchiveRec reads only the content of an update, so NotArchived is merely a
          // filler for the other field.
          return updateArchiveRec(Common::Updated{content, Common::NotArchived{}}, entry);
        });
      });
  setArchiveLocal(name, a);
}

void markEqual(const EqualPairTree& equals) {
  debugLine("update", [&] { return Util::sprintf("Marking %d paths equal\n", Tree::size(equals)); });
  // With nothing to record, neither root is sent a command.
  if (Tree::is_empty(equals)) return;
  using Label = std::pair<Name, Name>;
  using Value = std::pair<Common::foundContent, Common::foundContent>;
  // Each node carries a pair, one half for each replica, because names may be spelled differently
  // and contents may differ in detail. The two maps split it into trees of the same shape, each
  // holding only what its own root has to record.
  EqualTree first = Tree::map([](const Label& l) { return l.first; }, [](const Value& v) { return v.first; }, equals);
  EqualTree second =
      Tree::map([](const Label& l) { return l.second; }, [](const Value& v) { return v.second; }, equals);
  std::function<Lwt::Promise<Lwt::Unit>(Common::root, EqualTree)> send = [](Common::root r, EqualTree t) {
    Lwt::Promise<std::monostate> p = st().markEqualCmd(std::move(r), std::move(t));
    return done(std::move(p));
  };
  Lwt::Promise<Lwt::Unit> both = Globals::allRootsIter2<EqualTree>(send, {std::move(first), std::move(second)});
  // Blocks until both roots have answered, so when this returns normally both archives in memory
  // have been updated.
  Lwt_unix::run(both);
}

// ---------------------------------------------------------------- replacing entries

void replaceArchiveLocal(const Fspath& root, const Path& path, const archive& newEntry) {
  debugLine("update", [&] { return Util::sprintf("replaceArchiveLocal %s %s\n", escapedRoot(root), path.toString()); });
  // The action ignores the entry it is given: whatever was at the path is replaced, not merged.
  updateRootArchive(root, path, [&](const archive&, const Path&) { return newEntry; });
}

// Asks the root to run replaceArchiveLocal through the command set up in initMaintenance. The path
// and entry are taken by value and moved into the request, so the caller need not keep them alive
// until the promise resolves.
Lwt::Promise<Lwt::Unit> replaceArchive(Common::root r, Path path, archive newEntry) {
  Lwt::Promise<std::monostate> p =
      st().replaceArchiveCmd(std::move(r), std::pair<Path, archive>(std::move(path), std::move(newEntry)));
  return done(std::move(p));
}

Lwt::Promise<Lwt::Unit> inspectFilesystem(Common::root r) {
  Lwt::Promise<std::monostate> p = st().inspectFilesystemCmd(std::move(r), std::monostate{});
  return done(std::move(p));
}

// Works in two steps: first the entry is brought to what the update found, then props, if given,
// override the properties of that result. Only files, directories and unchanged entries are
// accepted; a deletion, a symlink or a scan error is an internal error.
archive doUpdateProps(const archive& a, const std::optional<Props::t>& props, const updateInfo& update) {
  archive base = a;
  if (auto* up = std::get_if<Common::Updated>(&update)) {
    if (auto* f = std::get_if<Common::FileContent>(&up->content)) {
      if (auto* d = std::get_if<Common::DataChanged>(&f->dataChange)) {
        base = ArchiveFile(f->props, d->fingerprint, d->stamp, d->ressStamp);
      } else {
        auto* old = std::get_if<ArchiveFile>(&a);
        if (!old) internalError("Update.doUpdateProps: unchanged data on " + archive2string(a));
        base = ArchiveFile(f->props, old->fingerprint(), old->stamp(), old->ress());
      }
    } else if (auto* dc = std::get_if<Common::DirContent>(&up->content)) {
      auto* dir = std::get_if<ArchiveDir>(&a);
      // Unlike updateArchiveRec, this takes only the directory's own properties from the update.
      // The updates of its children are not applied, and the archived children stay as they are.
      base = ArchiveDir(dc->props, dir ? dir->children() : ChildrenMap());
    } else {
      internalError("Update.doUpdateProps: not a file or a directory");
    }
  } else if (!std::holds_alternative<Common::NoChange>(update)) {
    internalError("Update.doUpdateProps: scan error");
  }
  if (!props) return base;
  if (auto* f = std::get_if<ArchiveFile>(&base))
    return ArchiveFile(Props::override(f->props(), *props), f->fingerprint(), f->stamp(), f->ress());
  if (auto* d = std::get_if<ArchiveDir>(&base)) return ArchiveDir(Props::override(d->props(), *props), d->children());
  // Reached only with NoChange on an entry that is neither file nor directory, since the other
  // accepted updates build one of the two. Without props such an entry has already been returned
  // untouched.
  internalError("Update.doUpdateProps: props for " + archive2string(base));
}

void updateProps(const Fspath& root, const Path& path, const std::optional<Props::t>& props, const updateInfo& update) {
  debugLine("update", [&] { return Util::sprintf("updateProps %s %s\n", escapedRoot(root), path.toString()); });
  updateRootArchive(root, path, [&](const archive& entry, const Path&) { return doUpdateProps(entry, props, update); });
}

// ---------------------------------------------------------------- what the fast check could miss

bool fastCheckMiss(const Path& path, const Props::t& props, const Osx::ressStamp& ress, const Props::t& archProps,
                   const Osx::ressStamp& archRess) {
  // True when a file whose data did change still looks the same by modification time, length and
  // resource fork, so that a check trusting those alone would pass over it. One difference is
  // enough to answer false, as is fast checking being off or the path counting as an Excel file.
  return useFastChecking() && Props::same_time(props, archProps) && Props::length(props) == Props::length(archProps) &&
         !Fpcache::excelFile(path.toString()) &&
         Fpcache::ressStampUnchanged(archRess, forkOfStamp(ress), std::nullopt, true);
}

archive doMarkPossiblyUpdated(const archive& a) {
  // Only the stamp is replaced, by one naming impossibleInode, so that the file is not taken as
  // unchanged on the strength of its stamp. The fingerprint stays, so the contents can still be
  // compared with the common state.
  if (auto* f = std::get_if<ArchiveFile>(&a))
    return ArchiveFile(f->props(), f->fingerprint(), Fileinfo::ByInode{impossibleInode}, f->ress());
  return a;
}

void markPossiblyUpdated(const Fspath& root, const Path& path) {
  debugLine("update", [&] { return Util::sprintf("markPossiblyUpdated %s %s\n", escapedRoot(root), path.toString()); });
  updateRootArchive(root, path, [](const archive& entry, const Path&) { return doMarkPossiblyUpdated(entry); });
}

void markPossiblyUpdatedRec(const Fspath& root, const Path& path, const updateInfo& update) {
  auto* up = std::get_if<Common::Updated>(&update);
  if (!up) return;
  if (auto* f = std::get_if<Common::FileContent>(&up->content)) {
    auto* d = std::get_if<Common::DataChanged>(&f->dataChange);
    auto* was = Common::wasArchived(up->archived);
    // Only changed data on a path archived as a plain file matters here: a new file, or one that
    // replaced something of another kind, has no archived file to be mistaken for.
    if (d && was && was->fileType == Fileinfo::typ::FILE &&
        fastCheckMiss(path, f->props, d->ressStamp, was->props, was->ressStamp))
      markPossiblyUpdated(root, path);
  } else if (auto* dc = std::get_if<Common::DirContent>(&up->content)) {
    // Each file found installs a new root archive by itself, so an exception partway keeps the
    // marks already made.
    for (const auto& [name, u] : dc->children) markPossiblyUpdatedRec(root, Path::child(path, name), u);
  }
}

// ---------------------------------------------------------------- sizes

Size sizeAdd(const Size& a, const Size& b) { return {a.first + b.first, a.second + b.second}; }

// A size is a pair: number of items, then bytes. A file with 100 bytes of data and a resource fork
// of 20 gives {1, 120}.
Size fileSize(const Props::t& props, const Osx::ressStamp& ress) {
  return {1, Props::length(props) + ressLengthOf(ress)};
}

Size archiveSize(const archive& a) {
  // A work list rather than recursion: archives may be deep.
  Size total{0, 0};
  // Holds pointers into the tree under a, which must stay alive and unchanged until the walk ends.
  // The order of visits does not matter, as the sizes are only summed.
  std::vector<const archive*> work{&a};
  while (!work.empty()) {
    const archive* x = work.back();
    work.pop_back();
    if (auto* f = std::get_if<ArchiveFile>(x)) {
      total = sizeAdd(total, fileSize(f->props(), f->ress()));
    } else if (std::holds_alternative<ArchiveSymlink>(*x)) {
      total = sizeAdd(total, {1, 0});
    } else if (auto* d = std::get_if<ArchiveDir>(x)) {
      // A directory counts as one item of no bytes, like a symlink, and NoArchive adds nothing. A
      // directory holding a symlink and a 10-byte file without a fork gives {3, 10}.
      total = sizeAdd(total, {1, 0});
      d->children().iter([&](const Name&, const archive& child) { work.push_back(&child); });
    }
  }
  return total;
}

// Measures the state after the update rather than the difference from the archive: an unchanged
// entry counts in full, a deletion or a scan error as nothing.
Size updateSizeRec(const archive& a, const updateInfo& update) {
  if (std::holds_alternative<Common::NoChange>(update)) return archiveSize(a);
  if (std::holds_alternative<Common::ScanError>(update)) return {0, 0};
  const Common::foundContent& content = std::get<Common::Updated>(update).content;
  if (std::holds_alternative<Common::NoContent>(content)) return {0, 0};
  if (auto* f = std::get_if<Common::FileContent>(&content)) {
    if (auto* d = std::get_if<Common::DataChanged>(&f->dataChange)) return fileSize(f->props, d->ressStamp);
    auto* old = std::get_if<ArchiveFile>(&a);
    if (!old) internalError("Update.updateSizeRec: unchanged data on " + archive2string(a));
    return fileSize(f->props, old->ress());
  }
  if (std::holds_alternative<Common::SymlinkContent>(content)) return {1, 0};
  const auto& dc = std::get<Common::DirContent>(content);
  Size total{1, 0};
  auto* dir = std::get_if<ArchiveDir>(&a);
  // The archived children no update names count as they are.
  ChildrenMap rest = dir ? dir->children() : ChildrenMap();
  for (const auto& [name, u] : dc.children) {
    archive child = NoArchive{};
    if (dir && rest.mem(name)) {
      child = rest.find(name);
      // Taken out so that the final pass over rest does not count it a second time. Take archived
      // files a of 10 bytes and b of 20, and an update making a 15 bytes long: {1, 0} for the
      // directory, {1, 15} for a and {1, 20} for b from rest make {3, 35}.
      rest = rest.remove(name);
    }
    total = sizeAdd(total, updateSizeRec(child, u));
  }
  rest.iter([&](const Name&, const archive& child) { total = sizeAdd(total, archiveSize(child)); });
  return total;
}

Size updateSize(const Path& path, const updateInfo& update) {
  // The archived side is looked up in the local root's archive, whichever replica the update came
  // from.
  Common::root local = Globals::localRoot();
  archive entry = getPathInArchive(getArchive(thisRootsGlobalName(local.second)), Path::empty(), path).second;
  return updateSizeRec(entry, update);
}

// Calls action for each file under a, depth first and by increasing name within a directory;
// symlinks and directories themselves are not reported. The work list points into a, so action
// must not destroy or replace that tree.
void iterFiles(const Fspath& root, const Path& path, const archive& a, const FileAction& action) {
  // Pushed in decreasing order so that the smallest name comes off first.
  std::vector<std::pair<Path, const archive*>> work{{path, &a}};
  while (!work.empty()) {
    // Named, not bound: a lambda below captures the path.
    const Path p = std::move(work.back().first);
    // Both halves of the last element are fetched before pop_back destroys it.
    const archive* x = work.back().second;
    work.pop_back();
    if (auto* f = std::get_if<ArchiveFile>(x)) {
      action(root, p, f->fingerprint());
    } else if (auto* d = std::get_if<ArchiveDir>(x)) {
      // Marks where this directory's children begin, so that only they are reversed. With z
      // waiting and children a and b, the list goes from z, a, b to z, b, a: a comes off next, and
      // z only after the whole directory.
      std::size_t mark = work.size();
      d->children().iter([&](const Name& n, const archive& child) { work.emplace_back(Path::child(p, n), &child); });
      std::reverse(work.begin() + static_cast<std::ptrdiff_t>(mark), work.end());
    }
  }
}

// ---------------------------------------------------------------- start-up

void initMaintenance() {
  // Fills in the commands the sending functions use. Names and argument types must agree on both
  // ends of a connection, since the other side finds the handler by its name.
  MaintenanceState& s = st();
  // A failure of the body fails the command's promise, locally as well.
  s.markEqualCmd = Remote::registerRootCmd<EqualTree, std::monostate>("markEqual", [](std::pair<Fspath, EqualTree> a) {
    // The inner function borrows the arguments by reference, so it has to finish before the
    // handler returns. It does as long as nothing in it waits; a body that did would need its own
    // copy.
    return Lwt::apply([&] {
      markEqualLocal(a.first, a.second);
      return Lwt::return_(std::monostate{});
    });
  });
  s.replaceArchiveCmd = Remote::registerRootCmd<std::pair<Path, archive>, std::monostate>(
      "replaceArchive", [](std::pair<Fspath, std::pair<Path, archive>> a) {
        return Lwt::apply([&] {
          replaceArchiveLocal(a.first, a.second.first, a.second.second);
          return Lwt::return_(std::monostate{});
        });
      });
  s.inspectFilesystemCmd = Remote::registerRootCmd<std::monostate, std::monostate>(
      "inspectFilesystem", [](std::pair<Fspath, std::monostate>) { return Lwt::return_(std::monostate{}); });
}

}  // namespace Update
