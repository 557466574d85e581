// Recon: the reconciler, pairing both replicas' updates into recon items.
//
// The walk keeps two trees in step, entered and left together: the tree of
// differing paths, whose values become the items, and the tree of equal
// paths, flushed to the archives every equalBatch values.  Directories are
// walked with a work stack of our own, so that neither a deep tree nor a
// long child list reaches the call stack.
#include "sync/recon.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/globals.hpp"
#include "sync/sortri.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Recon {

namespace {

using Common::DirContent;
using Common::FileContent;
using Common::foundContent;
using Common::NoChange;
using Common::NoContent;
using Common::reconOutcome;
using Common::replicaContent;
using Common::replicaStatus;
using Common::ScanError;
using Common::SymlinkContent;
using Common::Updated;
using Common::updateInfo;
using Fileinfo::typ;

// Equal paths reach the archives in batches of this many.
constexpr int equalBatch = 5000;

void debug(const std::function<void()>& f) { Util::debug("recon", f); }

ArchiveServices missingServices() {
  ArchiveServices s;
  s.markEqual = [](const equalTree& t) {
    if (!Tree::is_empty(t))
      throw Util::Fatal("internal error: Recon: no archive service installed to mark paths equal");
  };
  s.commitUpdates = [] { throw Util::Fatal("internal error: Recon: no archive service installed to commit"); };
  s.updateSize = [](const Path&, const updateInfo&) -> std::pair<int, std::int64_t> {
    throw Util::Fatal("internal error: Recon: no archive service installed for update sizes");
  };
  return s;
}

ArchiveServices& services() {
  static ArchiveServices* s = new ArchiveServices(missingServices());  // lives as long as the process
  return *s;
}

// Tasks store pointers to property lists, so the empty list must outlive the step that pushes
// them; a local one would dangle.
const std::vector<Props::t>& noProps() {
  static const std::vector<Props::t>* v = new std::vector<Props::t>;
  return *v;
}

// Shared for the same reason: ChildPair and Task keep its address long after the merge that used
// it.
const updateInfo& noChange() {
  static const updateInfo* u = new updateInfo(NoChange{});
  return *u;
}

// An error found inside an item, turning the whole item into a problem.
struct UpdateError {
  std::string message;
};

// The kind the archive recorded, ABSENT when nothing was archived.
typ archivedKind(const Common::archivedState& a) {
  if (auto* w = Common::wasArchived(a)) return w->fileType;
  return typ::ABSENT;
}

// Update of a path emptied: deleted, or a directory all of whose children
// were deleted.
bool emptied(const updateInfo& u) {
  // NoChange and ScanError both count as not emptied.
  auto* up = std::get_if<Updated>(&u);
  if (!up) return false;
  if (std::holds_alternative<NoContent>(up->content)) return true;
  auto* d = std::get_if<DirContent>(&up->content);
  return d && d->emptied;
}

// Calls f with the message of every ScanError in u, children in their
// order, until f answers false.
template <class F>
void walkErrors(const updateInfo& u, F&& f) {
  std::vector<const updateInfo*> work{&u};
  while (!work.empty()) {
    const updateInfo* x = work.back();
    work.pop_back();
    if (auto* e = std::get_if<ScanError>(x)) {
      if (!f(e->message)) return;
      continue;
    }
    auto* up = std::get_if<Updated>(x);
    if (!up) continue;
    auto* d = std::get_if<DirContent>(&up->content);
    if (!d) continue;
    // Pushed in reverse because the stack pops from the back: children a, b go on as b, a, and a
    // is visited first with its whole subtree before b.
    for (auto it = d->children.rbegin(); it != d->children.rend(); ++it) work.push_back(&it->second);
  }
}

std::vector<std::string> collectErrors(const updateInfo& u) {
  std::vector<std::string> out;
  walkErrors(u, [&](const std::string& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

// UpdateError with "[root <n>]: " and the first scan error in u.
void checkForError(const updateInfo& u, int replica) {
  std::optional<std::string> first;
  walkErrors(u, [&](const std::string& m) {
    first = m;
    // Answering false ends the walk, so a large subtree is not searched past its first error.
    return false;
  });
  if (first) throw UpdateError{fmt::format("[root {}]: {}", replica, *first)};
}

// content is passed apart from u because reconcile may show a substitute, such as a file with
// DataUnchanged, while updateInfo and the size still come from the real update. archived decides
// between Created and Modified: a file where the archive had a symlink is Created.
replicaContent update2replicaContent(const Path& path, bool conflict, const updateInfo& u,
                                     const std::vector<Props::t>& parentProps, const foundContent& content,
                                     typ archived) {
  replicaContent rc;
  if (std::holds_alternative<NoContent>(content)) {
    rc.kind = typ::ABSENT;
    rc.changeStatus = replicaStatus::Deleted;
    rc.props = Props::dummy();
  } else if (auto* f = std::get_if<FileContent>(&content)) {
    rc.kind = typ::FILE;
    // Tested before the archived kind, so a file with unchanged data is PropsChanged whatever
    // archived says.
    if (std::holds_alternative<Common::DataUnchanged>(f->dataChange))
      rc.changeStatus = replicaStatus::PropsChanged;
    else
      rc.changeStatus = archived == typ::FILE ? replicaStatus::Modified : replicaStatus::Created;
    rc.props = f->props;
  } else if (auto* d = std::get_if<DirContent>(&content)) {
    rc.kind = typ::DIRECTORY;
    // A directory that was something else before is Created even if its properties changed too.
    // One that stayed a directory with the same properties is Modified in a conflict, where its
    // contents matter, and otherwise Unchanged.
    if (archived != typ::DIRECTORY)
      rc.changeStatus = replicaStatus::Created;
    else if (d->dirPropsChange == Common::dirPropsChange::DirPropsChanged)
      rc.changeStatus = replicaStatus::PropsChanged;
    else
      rc.changeStatus = conflict ? replicaStatus::Modified : replicaStatus::Unchanged;
    rc.props = d->props;
  } else {
    rc.kind = typ::SYMLINK;
    rc.changeStatus = archived == typ::SYMLINK ? replicaStatus::Modified : replicaStatus::Created;
    rc.props = Props::dummy();
  }
  rc.updateInfo = u;
  rc.updateSize = services().updateSize(path, u);
  rc.parentProps = parentProps;
  return rc;
}

// A directory's two child lists, both ascending by Name::compare, merged
// into (name 1, update 1, name 2, update 2); a name on one side only is
// paired with NoChange under its own spelling.
struct ChildPair {
  const Name* name1;
  const updateInfo* u1;
  const Name* name2;
  const updateInfo* u2;
};

// A linear merge that needs both lists sorted, or equal names would miss each other. From {a, c}
// and {b, c} it yields a with NoChange on side 2, b with NoChange on side 1, then c with both
// updates. The result points into l1 and l2, which must outlive it.
std::vector<ChildPair> combineChildren(const std::vector<std::pair<Name, updateInfo>>& l1,
                                       const std::vector<std::pair<Name, updateInfo>>& l2) {
  std::vector<ChildPair> out;
  out.reserve(std::max(l1.size(), l2.size()));
  std::size_t i = 0, j = 0;
  while (i < l1.size() || j < l2.size()) {
    // An exhausted list forces the choice of the other one, so neither index is read past its end.
    int c = i == l1.size() ? 1 : j == l2.size() ? -1 : Name::compare(l1[i].first, l2[j].first);
    if (c == 0) {
      // Names that compare equal may still be spelled differently, so both spellings are kept.
      out.push_back({&l1[i].first, &l1[i].second, &l2[j].first, &l2[j].second});
      ++i, ++j;
    } else if (c < 0) {
      out.push_back({&l1[i].first, &l1[i].second, &l1[i].first, &noChange()});
      ++i;
    } else {
      out.push_back({&l2[j].first, &noChange(), &l2[j].first, &l2[j].second});
      ++j;
    }
  }
  return out;
}

using diffBuilder = Tree::builder<equalLabel, reconOutcome>;
using equalBuilder = Tree::builder<equalLabel, equalContents>;

// One step of the walk.  Both: reconcile a path changed on either side;
// One: a path where only replica `side` changed (u1, props1 are that
// side's, props2 the other's); Leave: close the level a labelled step
// entered.
struct Task {
  enum class Kind { Both, One, Leave };
  // run depends on this default: the marker it pushes to close a level is a default-constructed
  // Task.
  Kind kind = Kind::Leave;
  std::optional<equalLabel> label;  // entered before the step, left after it
  Path path;                        // as replica 1 spells it
  // Borrowed, like the other pointers here: the updates and property lists must stay in place
  // until the walk has popped the task. The pairs given to reconcileAll do.
  const updateInfo* u1 = nullptr;
  const std::vector<Props::t>* props1 = nullptr;
  const updateInfo* u2 = nullptr;
  const std::vector<Props::t>* props2 = nullptr;
  int side = 1;
};

// Each step of run pops a task, and reconcile or reconcileNoConflict either settles the path with
// addDiff or addEqual or pushes tasks for its children. Values land at the level currently
// entered, so enter and leave must stay balanced. finishDiffs and finishEquals consume the
// builders and end the object's use.
class Walk {
 public:
  explicit Walk(bool allowPartial) : allowPartial_(allowPartial) {}

  void enter(const equalLabel& l) {
    diffs_ = Tree::enter(std::move(diffs_), l);
    equals_ = Tree::enter(std::move(equals_), l);
  }
  void leave() {
    diffs_ = Tree::leave(std::move(diffs_));
    equals_ = Tree::leave(std::move(equals_));
  }

  // Depth first, and in child order: the subtree of one child is finished and its level left
  // before the next child starts. The first task comes without a label, because reconcileAll has
  // already entered the levels of its path.
  void run(Task first) {
    std::vector<Task> stack;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
      Task t = std::move(stack.back());
      stack.pop_back();
      if (t.kind == Task::Kind::Leave) {
        leave();
        continue;
      }
      if (t.label) {
        enter(*t.label);
        // Goes on before the children, so it is popped after all of them and closes the level just
        // entered.
        stack.emplace_back();
      }
      // Children are pushed in their order; reversed so the first runs next.
      std::size_t mark = stack.size();
      if (t.kind == Task::Kind::Both)
        reconcile(t, stack);
      else
        reconcileNoConflict(t.path, *t.u1, *t.props1, *t.props2, t.side, stack);
      // mark was taken above the Leave marker, so only tasks pushed by this step are turned round.
      // Children pushed as a, b become b, a, and a is popped next.
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }

  bool anyEqual() const { return anyEqual_; }
  Tree::t<equalLabel, reconOutcome> finishDiffs() { return Tree::finish(std::move(diffs_)); }
  equalTree finishEquals() { return Tree::finish(std::move(equals_)); }

 private:
  void addDiff(reconOutcome o) { diffs_ = Tree::add(std::move(diffs_), std::move(o)); }

  // Collects the pair at the current level and, when a batch is full, passes the tree so far to
  // markEqual, so memory for equal paths stays bounded.
  void addEqual(equalContents c) {
    equals_ = Tree::add(std::move(equals_), std::move(c));
    anyEqual_ = true;
    // The 5000th value is the one that triggers the flush; after 4999 this still returns.
    if (++count_ < equalBatch) return;
    count_ = 0;
    // The flush can happen deep in the tree, so the builder that replaces the old one has to keep
    // the same levels open: the Leave tasks still on the stack will close them.
    auto [done, again] = Tree::slice(std::move(equals_));
    equals_ = std::move(again);
    services().markEqual(done);
  }

  // With allowPartial_ the item survives and carries its errors in two lists. Without it, one
  // error anywhere in either update makes the whole item Problematic, and replica 1 is checked
  // first, so its error hides one from replica 2.
  reconOutcome propagateErrors(reconOutcome o) const {
    auto* d = std::get_if<Common::Different>(&o);
    if (!d) return o;
    Common::replicaDiff& diff = d->diff;
    if (allowPartial_) {
      diff.errorList1 = collectErrors(diff.content1.updateInfo);
      diff.errorList2 = collectErrors(diff.content2.updateInfo);
      return o;
    }
    try {
      checkForError(diff.content1.updateInfo, 1);
      checkForError(diff.content2.updateInfo, 2);
    } catch (const UpdateError& e) {
      return Common::Problematic{e.message};
    }
    return o;
  }

  static Common::Different makeDiff(replicaContent c1, replicaContent c2, const Common::direction& d) {
    Common::replicaDiff diff;
    diff.content1 = std::move(c1);
    diff.content2 = std::move(c2);
    diff.currentDirection = d;
    diff.defaultDirection = d;
    return Common::Different{std::move(diff)};
  }

  // The item of a path changed on one side only; the other side shows
  // what the archive holds.
  static Common::Different describeUpdate(const Path& path, const updateInfo& u, const std::vector<Props::t>& props,
                                          const std::vector<Props::t>& otherProps, int side) {
    // u must be an Updated, or std::get throws; reconcileNoConflict has returned on the other two
    // cases before calling.
    const Updated& up = std::get<Updated>(u);
    typ archived = archivedKind(up.archived);
    replicaContent updated = update2replicaContent(path, false, u, props, up.content, archived);
    replicaContent other;
    // The unchanged side is rebuilt from the archive. For a file newly created on replica 2,
    // archived is ABSENT, so replica 1 shows as absent and Unchanged, and the direction is from 2
    // to 1.
    other.kind = archived;
    other.changeStatus = replicaStatus::Unchanged;
    auto* w = Common::wasArchived(up.archived);
    other.props = w ? w->props.get() : Props::dummy();
    other.updateInfo = NoChange{};
    other.updateSize = services().updateSize(path, other.updateInfo);
    other.parentProps = otherProps;
    // Contents are ordered by replica, not by which one changed, so side 2 swaps the arguments.
    if (side == 1) return makeDiff(std::move(updated), std::move(other), Common::Replica1ToReplica2{});
    return makeDiff(std::move(other), std::move(updated), Common::Replica2ToReplica1{});
  }

  // Handles a path with a change on one side only, so no conflict can arise. props belongs to the
  // changed side and otherProps to the other, whichever replica that is.
  void reconcileNoConflict(const Path& path, const updateInfo& u, const std::vector<Props::t>& props,
                           const std::vector<Props::t>& otherProps, int side, std::vector<Task>& stack) {
    if (std::holds_alternative<NoChange>(u)) return;
    if (auto* e = std::get_if<ScanError>(&u)) {
      addDiff(Common::Problematic{e->message});
      return;
    }
    const Updated& up = std::get<Updated>(u);
    auto* dir = std::get_if<DirContent>(&up.content);
    // The archive must have held a directory too. If a directory took the place of a file, its
    // children make no sense without it, so it is not split up.
    if (dir && archivedKind(up.archived) == typ::DIRECTORY) {
      // A directory that stays one: its own props, then each child apart.
      if (dir->dirPropsChange == Common::dirPropsChange::DirPropsChanged)
        addDiff(describeUpdate(path, u, props, otherProps, side));
      for (const auto& [name, child] : dir->children) {
        Task t;
        t.kind = Task::Kind::One;
        // Only one side lists this child, so its spelling stands for both.
        t.label = equalLabel(name, name);
        t.path = Path::child(path, name);
        t.u1 = &child;
        // Only the starting path brings ancestor properties; everything below it gets the shared
        // empty list.
        t.props1 = &noProps();
        t.props2 = &noProps();
        t.side = side;
        stack.push_back(std::move(t));
      }
      return;
    }
    // Anything else, a new directory included, is one item for its subtree.
    addDiff(propagateErrors(describeUpdate(path, u, props, otherProps, side)));
  }

  // Sorts out errors and one-sided changes first, so that from up1 and up2 on both sides are
  // Updated. Then come deletions, files, directories and links, and any mixed pair ends as a
  // conflict.
  void reconcile(const Task& t, std::vector<Task>& stack) {
    const Path& path = t.path;
    const updateInfo& u1 = *t.u1;
    const updateInfo& u2 = *t.u2;
    if (auto* e = std::get_if<ScanError>(&u1)) {
      addDiff(Common::Problematic{e->message});
      return;
    }
    if (std::holds_alternative<NoChange>(u1)) {
      if (auto* e = std::get_if<ScanError>(&u2)) {
        addDiff(Common::Problematic{e->message});
        return;
      }
      // The changed side's properties go first, hence props2 before props1 for side 2.
      reconcileNoConflict(path, u2, *t.props2, *t.props1, 2, stack);
      return;
    }
    if (std::holds_alternative<NoChange>(u2)) {
      reconcileNoConflict(path, u1, *t.props1, *t.props2, 1, stack);
      return;
    }
    if (auto* e = std::get_if<ScanError>(&u2)) {
      addDiff(Common::Problematic{e->message});
      return;
    }
    const Updated& up1 = std::get<Updated>(u1);
    const Updated& up2 = std::get<Updated>(u2);
    const foundContent& c1 = up1.content;
    const foundContent& c2 = up2.content;
    // Conflicts and merges show both sides against replica 1's archive.
    auto different = [&](const foundContent& f1, const foundContent& f2, const Common::direction& d) {
      typ archived = archivedKind(up1.archived);
      addDiff(propagateErrors(makeDiff(update2replicaContent(path, true, u1, *t.props1, f1, archived),
                                       update2replicaContent(path, true, u2, *t.props2, f2, archived), d)));
    };
    auto conflict = [&](const char* reason) { different(c1, c2, Common::Conflict{reason}); };

    bool gone1 = std::holds_alternative<NoContent>(c1), gone2 = std::holds_alternative<NoContent>(c2);
    // Nothing has to be copied when both sides deleted the path, but it is still recorded as equal
    // so that the archive learns of it.
    if (gone1 && gone2) return addEqual({c1, c2});
    if (gone1 || gone2) return conflict("conflicting updates");

    auto* file1 = std::get_if<FileContent>(&c1);
    auto* file2 = std::get_if<FileContent>(&c2);
    if (file1 && file2) {
      auto* data1 = std::get_if<Common::DataChanged>(&file1->dataChange);
      auto* data2 = std::get_if<Common::DataChanged>(&file2->dataChange);
      if (!data1 && !data2) {
        if (Props::similar(file1->props, file2->props)) return addEqual({c1, c2});
        return conflict("contents changed on both sides");
      }
      // New data on one side and new properties on the other are not combined; the user has to
      // choose.
      if (!data1 || !data2) return conflict("contents changed on both sides");
      // Equal fingerprints mean both sides arrived at the same data, so only the properties can
      // still differ.
      if (data1->fingerprint == data2->fingerprint) {
        if (Props::similar(file1->props, file2->props)) return addEqual({c1, c2});
        // Same data: show both sides as the property changes they are.
        return different(FileContent{file1->props, Common::DataUnchanged{}},
                         FileContent{file2->props, Common::DataUnchanged{}},
                         Common::Conflict{"properties changed on both sides"});
      }
      // Reached only when both sides have new, different data. The predicate sees replica 1's
      // spelling of the path.
      if (Pred::test(Globals::merge(), path.toString())) return different(c1, c2, Common::Merge{});
      return conflict("contents changed on both sides");
    }

    auto* dir1 = std::get_if<DirContent>(&c1);
    auto* dir2 = std::get_if<DirContent>(&c2);
    if (dir1 && dir2) return reconcileDirs(path, u1, *dir1, u2, *dir2, stack);

    auto* link1 = std::get_if<SymlinkContent>(&c1);
    auto* link2 = std::get_if<SymlinkContent>(&c2);
    if (link1 && link2) {
      if (link1->target == link2->target) return addEqual({c1, c2});
      return conflict("symbolic links changed on both sides");
    }
    // Both exist but differ in kind, such as a file against a directory or a link against a file.
    conflict("conflicting updates");
  }

  // Both sides updated to directories.
  void reconcileDirs(const Path& path, const updateInfo& u1, const DirContent& d1, const updateInfo& u2,
                     const DirContent& d2, std::vector<Task>& stack) {
    // An atomic directory changed on both sides becomes a single conflict, and its children are
    // not visited, even if their changes would not clash.
    if (Pred::test(Globals::atomic(), path.toString())) {
      addDiff(makeDiff(update2replicaContent(path, true, u1, noProps(), d1, typ::DIRECTORY),
                       update2replicaContent(path, true, u2, noProps(), d2, typ::DIRECTORY),
                       Common::Conflict{"atomic directory"}));
      return;
    }
    bool changed1 = d1.dirPropsChange == Common::dirPropsChange::DirPropsChanged;
    bool changed2 = d2.dirPropsChange == Common::dirPropsChange::DirPropsChanged;
    if (changed1 || changed2) {
      if (Props::similar(d1.props, d2.props)) {
        // The child lists are left empty so that this entry covers the directory alone; each child
        // is judged by its own task below.
        addEqual({DirContent{d1.props, {}, Common::dirPropsChange::DirPropsSame, false},
                  DirContent{d2.props, {}, Common::dirPropsChange::DirPropsSame, false}});
      } else {
        // The side whose properties changed wins: with only changed2 set, the direction is from 2
        // to 1. It is a conflict only when both changed and differ.
        Common::direction d = !changed1   ? Common::direction(Common::Replica2ToReplica1{})
                              : !changed2 ? Common::direction(Common::Replica1ToReplica2{})
                                          : Common::direction(Common::Conflict{"properties changed on both sides"});
        // The archived kind is passed as DIRECTORY whatever the archive held, so neither side is
        // labelled Created; with conflict false, a side whose properties did not change shows as
        // Unchanged.
        addDiff(makeDiff(update2replicaContent(path, false, u1, noProps(), d1, typ::DIRECTORY),
                         update2replicaContent(path, false, u2, noProps(), d2, typ::DIRECTORY), d));
      }
    }
    for (const ChildPair& c : combineChildren(d1.children, d2.children)) {
      Task t;
      t.kind = Task::Kind::Both;
      t.label = equalLabel(*c.name1, *c.name2);
      // Replica 2's spelling survives only in the label, from which reconcileAll later rebuilds
      // its path.
      t.path = Path::child(path, *c.name1);
      // Copies the pointer out of the pair, since the merged vector dies with this loop while the
      // updates live on in d1, d2 or noChange().
      t.u1 = c.u1;
      t.props1 = &noProps();
      t.u2 = c.u2;
      t.props2 = &noProps();
      stack.push_back(std::move(t));
    }
  }

  bool allowPartial_;
  diffBuilder diffs_ = Tree::start<equalLabel, reconOutcome>();
  equalBuilder equals_ = Tree::start<equalLabel, equalContents>();
  int count_ = 0;  // equal paths since the last flush
  // Stays set across flushes, unlike count_, and decides at the end whether there is anything to
  // commit.
  bool anyEqual_ = false;
};

}  // namespace

// Empty members leave the current service in place, so services can be installed one at a time.
void setArchiveServices(ArchiveServices s) {
  ArchiveServices& cur = services();
  if (s.markEqual) cur.markEqual = std::move(s.markEqual);
  if (s.commitUpdates) cur.commitUpdates = std::move(s.commitUpdates);
  if (s.updateSize) cur.updateSize = std::move(s.updateSize);
}

// One Walk serves all the pairs, so equal paths from different pairs share batches. After the last
// pair the remaining equal paths are marked and committed, and the tree of differences is
// flattened into items, sorted and passed to overrideReconcilerChoices.
reconcileResult reconcileAll(const std::vector<std::pair<FoundUpdate, FoundUpdate>>& pairs, bool allowPartial) {
  Trace::status("Reconciling changes");
  debug([] { Util::msg("reconcileAll\n"); });
  Walk walk(allowPartial);
  std::vector<Path> dangerous;
  for (const auto& [f1, f2] : pairs) {
    std::vector<Name> names1 = Path::toNames(f1.path);
    std::vector<Name> names2 = Path::toNames(f2.path);
    // The levels are entered with one name from each side, so a/b against a would leave b without
    // a partner.
    if (names1.size() != names2.size())
      throw Util::Fatal(fmt::format("internal error: Recon.reconcileAll: paths {} and {} differ in depth",
                                    f1.path.toString(), f2.path.toString()));
    // Opens the levels above the starting path; the matching leaves at the end of the loop body
    // bring both builders back to the top for the next pair.
    for (std::size_t i = 0; i < names1.size(); ++i) walk.enter(equalLabel(names1[i], names2[i]));
    Task t;
    t.kind = Task::Kind::Both;
    t.path = f1.path;
    t.u1 = &f1.updateInfo;
    t.props1 = &f1.ancestorProps;
    t.u2 = &f2.updateInfo;
    t.props2 = &f2.ancestorProps;
    walk.run(std::move(t));
    // One side lost everything while the other did not: replica 1 deleted and replica 2 unchanged
    // is listed, both deleted is not.
    if (emptied(f1.updateInfo) != emptied(f2.updateInfo)) dangerous.push_back(f1.path);
    for (std::size_t i = 0; i < names1.size(); ++i) walk.leave();
  }
  std::reverse(dangerous.begin(), dangerous.end());

  Tree::t<equalLabel, reconOutcome> diffs = walk.finishDiffs();
  debug([&] { Util::msg("reconcile: %d results\n", Tree::size(diffs)); });
  // Hands over what is left since the last full batch: of 12000 equal paths, two batches of 5000
  // went during the walk and 2000 go here. It has to come before the commit.
  services().markEqual(walk.finishEquals());
  if (walk.anyEqual()) services().commitUpdates();

  using Paths = std::pair<Path, Path>;
  // Each label on the way down extends both paths with its own half, so labels (A, a) and (b, b)
  // give A/b for replica 1 and a/b for replica 2.
  std::vector<std::pair<Paths, reconOutcome>> flat = Tree::flatten(
      diffs, Paths(Path::empty(), Path::empty()),
      [](const Paths& p, const equalLabel& l) {
        return Paths(Path::child(p.first, l.first), Path::child(p.second, l.second));
      },
      std::vector<std::pair<Paths, reconOutcome>>{});
  reconcileResult result;
  result.items.reserve(flat.size());
  for (auto& [paths, outcome] : flat)
    result.items.push_back(Common::reconItem{std::move(paths.first), std::move(paths.second), std::move(outcome)});
  Sortri::sortReconItems(result.items);
  overrideReconcilerChoices(result.items);
  result.anyEqual = walk.anyEqual();
  result.dangerousPaths = std::move(dangerous);
  return result;
}

}  // namespace Recon
