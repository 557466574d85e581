// Paths in the archive and path trees: reading and rebuilding the archive
// entry at a path, and the trees of paths a watcher reported.
#include "remote/remote.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

// ---------------------------------------------------------------- paths in the archive

std::pair<Path, archive> getPathInArchive(const archive& a, const Path& prefix, const Path& path) {
  // The walk goes down one name at a time, building the path in the archive's own spelling. Where
  // a name is missing, or the entry reached is not a directory, it carries on with NoArchive, so
  // the remaining names are kept as given.
  Path spelled = prefix;
  archive cur = a;
  Path rest = path;
  while (auto d = Path::deconstruct(rest)) {
    Name name = d->first;
    archive child = NoArchive{};
    if (auto* dir = std::get_if<ArchiveDir>(&cur); dir && dir->children().mem(name)) {
      // Names can compare equal and still differ in bytes, so the stored key replaces the
      // caller's: if the archive holds "Docs", asking for "docs/x" gives a path starting "Docs".
      std::tie(name, child) = dir->children().findi(name);
    }
    spelled = Path::child(spelled, name);
    // The child was taken out into its own variable first because dir points into cur, which this
    // assignment overwrites.
    cur = std::move(child);
    rest = d->second;
  }
  return {spelled, cur};
}

archive loadedArchive(const Fspath& root) {
  try {
    // A missing archive becomes a Transient, carrying a message that names the root.
    return getArchive(thisRootsGlobalName(root));
  } catch (const NotFound&) {
    throw Util::Transient(Util::sprintf("The archive of %s is not loaded: its updates have not been looked for yet",
                                        Fspath::toDebugString(root)));
  }
}

Path translatePathLocal(const Fspath& root, const Path& path) {
  return getPathInArchive(loadedArchive(root), Path::empty(), path).first;
}

namespace {

std::function<Lwt::Promise<Path>(Common::root, Path)>& translatePathCaller() {
  // Built on first call, so it does not depend on the order in which files are initialized. It
  // stays empty until initPaths fills it.
  static std::function<Lwt::Promise<Path>(Common::root, Path)> c;
  return c;
}

// One level of the rebuild: the children map of a directory with name
// bound to what the rest of the path gives.
archive updateIn(const archive& a, const Fspath& root, const Path& prefix, const Path& path,
                 const ArchiveAction& action) {
  if (Trace::debugging())
    Util::debug("update+", [&] {
      std::fprintf(stderr, "updatePathInArchive %s %s [%s] [%s]\n", archive2string(a).c_str(),
                   Util::escaped(root.toString()).c_str(), Util::escaped(prefix.toString()).c_str(),
                   Util::escaped(path.toString()).c_str());
    });
  auto d = Path::deconstruct(path);
  // The action gets whatever stands at the path, NoArchive if nothing does, and the prefix in
  // stored spelling. Its result takes that entry's place.
  if (!d) return action(a, prefix);
  const auto& [name, rest] = *d;
  PackedProps props;
  Name stored = name;
  archive child = NoArchive{};
  ChildrenMap others;
  bool madeUp = false;
  if (auto* dir = std::get_if<ArchiveDir>(&a)) {
    props = dir->packedProps();
    others = dir->children();
    if (others.mem(name)) {
      std::tie(stored, child) = others.findi(name);
      // Taken out before the recursion, so that a NoArchive result deletes the entry simply by not
      // adding it back.
      others = others.remove(name);
    }
  } else {
    // A file or link on the way is replaced by a made-up directory.
    props = PackedProps(Props::dummy());
    madeUp = true;
  }
  archive newChild = updateIn(child, root, Path::child(prefix, stored), rest, action);
  // Bound under the stored name, so an update made through another spelling does not respell the
  // entry.
  if (!std::holds_alternative<NoArchive>(newChild)) return ArchiveDir(props, others.add(stored, newChild));
  // A made-up directory that gained nothing is dropped, level by level: deleting a/b/c where the
  // archive has no a leaves NoArchive, not empty directories. A directory that was already
  // archived stays, even when its last child goes.
  if (madeUp && others.is_empty()) return NoArchive{};
  return ArchiveDir(props, others);
}

}  // namespace

archive updatePathInArchive(const archive& a, const Fspath& root, const Path& prefix, const Path& path,
                            const ArchiveAction& action) {
  return updateIn(a, root, prefix, path, action);
}

// Calls through the function that initPaths sets; before that it is empty, and calling it throws
// std::bad_function_call.
Lwt::Promise<Path> translatePath(Common::root r, Path path) { return translatePathCaller()(std::move(r), std::move(path)); }

// ---------------------------------------------------------------- path trees

bool pathTreeEqual(const std::optional<pathTree>& a, const std::optional<pathTree>& b) {
  // Two absent trees are equal; an absent one never equals a present one.
  if (!a || !b) return !a && !b;
  auto* sa = std::get_if<SomeChildren>(&*a);
  auto* sb = std::get_if<SomeChildren>(&*b);
  if (!sa || !sb) return !sa && !sb;
  return PathTreeChildren::equal(
      [](const pathTree& x, const pathTree& y) { return pathTreeEqual(x, y); }, sa->children, sb->children);
}

pathTree addPathToTree(const Path& path, const std::optional<pathTree>& tree) {
  auto d = Path::deconstruct(path);
  // The whole subtree replaces any finer paths below it: adding a/b and then a leaves a as
  // WholeSubtree.
  if (!d) return WholeSubtree{};
  const auto& [name, rest] = *d;
  if (!tree) return SomeChildren{PathTreeChildren().add(name, addPathToTree(rest, std::nullopt))};
  // Everything below is already covered, so a longer path adds nothing.
  if (std::holds_alternative<WholeSubtree>(*tree)) return WholeSubtree{};
  const PathTreeChildren& m = std::get<SomeChildren>(*tree).children;
  std::optional<pathTree> sub;
  if (m.mem(name)) sub = m.find(name);
  return SomeChildren{m.add(name, addPathToTree(rest, sub))};
}

std::optional<pathTree> pathTreeOfList(const std::vector<Path>& paths) {
  // An empty list gives no tree at all, while a list holding the empty path gives WholeSubtree.
  std::optional<pathTree> t;
  for (const auto& p : paths) t = addPathToTree(p, t);
  return t;
}

std::optional<pathTree> removePathFromTree(const Path& path, const pathTree& tree) {
  auto d = Path::deconstruct(path);
  // Tested before WholeSubtree, so that removing the exact path drops a whole subtree too.
  if (!d) return std::nullopt;
  // A tree cannot express "all but this path", so removing something beneath a whole subtree
  // leaves it whole.
  if (std::holds_alternative<WholeSubtree>(tree)) return WholeSubtree{};
  const auto& [name, rest] = *d;
  const PathTreeChildren& m = std::get<SomeChildren>(tree).children;
  if (!m.mem(name)) return tree;
  std::optional<pathTree> r = removePathFromTree(rest, m.find(name));
  if (r) return SomeChildren{m.add(name, *r)};
  PathTreeChildren m2 = m.remove(name);
  // Emptied levels are pruned upwards: removing a/b from a tree holding only a/b gives nullopt,
  // not an a without children.
  if (m2.is_empty()) return std::nullopt;
  return SomeChildren{m2};
}

std::optional<pathTree> removePathsFromTree(const std::vector<Path>& paths, const std::optional<pathTree>& tree) {
  std::optional<pathTree> t = tree;
  for (const auto& p : paths) {
    if (!t) break;
    t = removePathFromTree(p, *t);
  }
  return t;
}

std::optional<pathTree> getSubTree(const Path& path, const pathTree& tree) {
  pathTree cur = tree;  // copies share the maps
  Path rest = path;
  while (auto d = Path::deconstruct(rest)) {
    // A path under a whole subtree is itself wholly covered, however many names remain.
    if (std::holds_alternative<WholeSubtree>(cur)) return WholeSubtree{};
    // A copy, not a reference: assigning cur below would destroy the map still being read.
    const PathTreeChildren m = std::get<SomeChildren>(cur).children;
    if (!m.mem(d->first)) return std::nullopt;
    cur = m.find(d->first);
    rest = d->second;
  }
  return cur;
}

// ---------------------------------------------------------------- start-up

void initPaths() {
  // Must run before the first translatePath. The handler looks the path up in the archive loaded
  // for the root it is given.
  translatePathCaller() = Remote::registerRootCmd<Path, Path>(
      "translatePath", [](std::pair<Fspath, Path> a) { return Lwt::return_(translatePathLocal(a.first, a.second)); });
}

}  // namespace Update
