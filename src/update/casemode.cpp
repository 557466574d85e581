// Archives built under another case mode: every children map is ordered by
// the comparison of the mode it was built in, so it cannot be searched
// under the current one.  They are rebuilt, or the user is told what to do.
#include "fs/case.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "update/update.hpp"

namespace Update {

namespace {

Remote::RootCaller<std::monostate, std::monostate>& makeCaseSensitiveCaller() {
  static Remote::RootCaller<std::monostate, std::monostate> c;
  return c;
}

const std::string currentMode() { return Case::ops().modeDesc(); }

// A directory being rebuilt: its old children in the old map's own order,
// and the new map under the current comparison.
struct Frame {
  PackedProps props;
  std::vector<std::pair<Name, archive>> old;
  std::size_t next = 0;
  ChildrenMap rebuilt;
  std::vector<Name> colliding;
  std::optional<Name> name;  // its name in the parent frame; none at the top
};

Frame frameOf(const ArchiveDir& d, std::optional<Name> name) {
  Frame f;
  f.props = d.packedProps();
  f.name = std::move(name);
  // fold walks the tree's nodes and compares nothing.
  f.old = d.children().fold(
      [](const Name& k, const archive& v, std::vector<std::pair<Name, archive>> acc) {
        acc.emplace_back(k, v);
        return acc;
      },
      std::vector<std::pair<Name, archive>>());
  return f;
}

void insert(Frame& f, const Name& name, const archive& child) {
  if (f.rebuilt.mem(name)) f.colliding.push_back(name);
  f.rebuilt = f.rebuilt.add(name, child);
}

}  // namespace

archive makeCaseSensitiveRec(const archive& a) {
  auto* top = std::get_if<ArchiveDir>(&a);
  if (!top) return a;
  // Archives can be deeper than the stack is safe for: an explicit stack.
  std::vector<Frame> stack;
  stack.push_back(frameOf(*top, std::nullopt));
  for (;;) {
    Frame& f = stack.back();
    if (f.next < f.old.size()) {
      auto& [name, child] = f.old[f.next++];
      if (Name::badEncoding(name)) continue;
      if (auto* d = std::get_if<ArchiveDir>(&child)) {
        Frame sub = frameOf(*d, name);
        stack.push_back(std::move(sub));
        continue;
      }
      insert(f, name, child);
      continue;
    }
    ChildrenMap m = f.rebuilt;
    for (const Name& n : f.colliding) m = m.remove(n);
    archive done = ArchiveDir(f.props, std::move(m));
    std::optional<Name> name = f.name;
    stack.pop_back();
    if (stack.empty()) return done;
    insert(stack.back(), *name, done);
  }
}

void makeCaseSensitive(const std::string& globalName) {
  setArchiveLocal(globalName, makeCaseSensitiveRec(getArchive(globalName)));
  Proplist props = getArchiveProps(globalName);
  props = Proplist::add(caseModeKey(), currentMode(), props);
  props = Proplist::add(dirStampKey(), Props::freshDirStamp(), props);
  setArchivePropsLocal(globalName, props);
}

Lwt::Promise<Lwt::Unit> makeCaseSensitiveOnRoot(Common::root r) {
  Lwt::Promise<std::monostate> done = makeCaseSensitiveCaller()(std::move(r), std::monostate{});
  co_await done;
}

Lwt::Promise<bool> canMakeCaseSensitive() {
  std::function<Lwt::Promise<bool>(Common::root)> ask = [](Common::root r) {
    return Remote::commandAvailable(std::move(r), "makeCaseSensitive");
  };
  Lwt::Promise<std::vector<bool>> answers = Globals::allRootsMap<bool>(ask);
  std::vector<bool> all = co_await answers;
  co_return std::all_of(all.begin(), all.end(), [](bool b) { return b; });
}

Lwt::Promise<Lwt::Unit> checkArchiveCaseSensitivity() {
  const std::string g = thisRootsGlobalName(Globals::localRoot().second);
  const std::string current = currentMode();
  Proplist props = getArchiveProps(g);
  // An archive that records no mode was built under the current one.
  if (!Proplist::mem(caseModeKey(), props)) co_return;
  const std::string recorded = Proplist::find(caseModeKey(), props);
  if (recorded == current) co_return;
  bool convertible = false;
  if (recorded != Case::caseSensitiveModeDesc) {
    Lwt::Promise<bool> can = canMakeCaseSensitive();
    convertible = co_await can;
  }
  if (convertible) {
    Lwt::Promise<Lwt::Unit> converted =
        Globals::allRootsIter([](Common::root r) { return makeCaseSensitiveOnRoot(r); });
    co_await converted;
    co_return;
  }
  std::function<Lwt::Promise<std::tuple<std::string, std::string, bool>>(Common::root)> name = [](Common::root r) {
    return archiveNameOnRoot(std::move(r), ArchiveFileKind::MainArchive);
  };
  Lwt::Promise<std::vector<std::tuple<std::string, std::string, bool>>> named =
      Globals::allRootsMap<std::tuple<std::string, std::string, bool>>(name);
  std::vector<std::tuple<std::string, std::string, bool>> names = co_await named;
  std::vector<std::string> lines = {"Warning: incompatible case sensitivity settings.",
                                    Util::sprintf("Zintra is currently in %s mode,", current),
                                    Util::sprintf("while the archives were created in %s mode.", recorded),
                                    "You should either change Zintra's setup or delete",
                                    "the following archives from the .zintra directories:"};
  for (const auto& [file, host, exists] : names) lines.push_back(Util::sprintf("    archive %s on host %s", file, host));
  lines.push_back("(or invoke Zintra once with -ignorearchives flag).");
  lines.push_back("Then, try again.");
  throw Util::Fatal(Util::concatmap<std::string>("\n", [](const std::string& l) { return l; }, lines));
}

void initCaseMode() {
  makeCaseSensitiveCaller() = Remote::registerRootCmd<std::monostate, std::monostate>(
      "makeCaseSensitive", [](std::pair<Fspath, std::monostate> a) {
        return Lwt::apply([&] {
          makeCaseSensitive(thisRootsGlobalName(a.first));
          return Lwt::return_(std::monostate{});
        });
      });
}

}  // namespace Update
