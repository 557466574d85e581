/*
 * Checks `Recon::reconcileAll` by feeding it pairs of hand-built update trees and comparing the
 * outcome as text. Small builders make the updates, `found` and `one` attach paths to them, and
 * the show functions turn the returned items into strings that a table can hold. The fixture
 * stands in for the archives: its services record the trees of equal paths and the number of
 * commits, and `run` clears these records before each reconciliation. Preferences, roots, hooks
 * and case mode are process-wide state, so they are set before a run and put back after each test.
 */
#include "sync/recon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fs/case.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/small_stack.hpp"
#include "zbase/trace.hpp"

namespace {

using namespace Common;
using Fileinfo::typ;

// ------------------------------------------------------------ updates

Props::t perm(int bits) { return Props::templateProps(bits, 07777); }
// Same mode as the plain file helper but with a length, so a test can recognise the size that ends
// up on an item's side.
Props::t sized(std::int64_t length) { return Props::setLength(perm(0644), length); }

// The character stands for the file's contents: two calls with the same one give equal
// fingerprints, so `fp('1')` on both replicas reads as the same new data and `fp('1')` against
// `fp('2')` as different data.
Os::fullfingerprint fp(char c) { return {Fingerprint::t::ofDigest(std::string(16, c)), Fingerprint::t::fromBytes("")}; }

// What the last synchronisation is supposed to have left. Its fingerprint uses '0' and its mode is
// 0644. The updates below use other characters for new data, so they differ from the archived
// contents as well.
archivedState archived(typ kind) { return WasArchived{kind, perm(0644), fp('0'), Osx::ressStamp{}}; }
// For entries the archive does not know. Passing it in place of `archived(...)` is what makes a
// one-sided change come out as Created and not Modified.
const archivedState none = NotArchived{};

// A file whose data changed. The props travel in the same update, so two files can agree on data
// and still disagree on mode: `fileData('1')` against `fileData('1', archived(typ::FILE),
// perm(0600))` leaves only a props conflict.
updateInfo fileData(char c, archivedState a = archived(typ::FILE), Props::t p = perm(0644)) {
  return Updated{FileContent{p, DataChanged{fp(c), Fileinfo::stamp{}, Osx::ressStamp{}}}, a};
}
// A change of mode alone. `DataUnchanged` carries no fingerprint, which is why setting it against
// a data change is expected to be a contents conflict: one side has the old contents, the other
// new ones.
updateInfo fileProps(int bits) { return Updated{FileContent{perm(bits), DataUnchanged{}}, archived(typ::FILE)}; }
// A deletion is an update without content. The archived kind tells what was there before, so the
// same helper serves for a deleted file and a deleted directory.
updateInfo gone(typ was = typ::FILE) { return Updated{NoContent{}, archived(was)}; }
updateInfo link(const std::string& target, archivedState a = archived(typ::SYMLINK)) {
  return Updated{SymlinkContent{target}, a};
}
using Children = std::vector<std::pair<Name, updateInfo>>;
// With the default archived state this is a directory that stays one, so it gives no item of its
// own and only its children count. Passing `none` or another kind makes it a new directory, which
// is reported as a whole. `propsChanged` alone marks the directory's own props as changed; `bits`
// just supplies them, so a case that wants 0700 seen as a change passes both.
updateInfo dir(Children children, bool propsChanged = false, archivedState a = archived(typ::DIRECTORY),
               int bits = 0755, bool emptied = false) {
  return Updated{DirContent{perm(bits), std::move(children),
                            propsChanged ? dirPropsChange::DirPropsChanged : dirPropsChange::DirPropsSame, emptied},
                 a};
}
const updateInfo same = NoChange{};
updateInfo error(const std::string& m) { return ScanError{m}; }
Name n(const std::string& s) { return Name::fromString(s); }

// The index is padded to five digits, so byte order of the names agrees with numeric order: f00002
// comes before f00010, where f10 would come before f2.
Children newFiles(int count, const char* prefix) {
  Children c;
  for (int i = 0; i < count; ++i) c.emplace_back(n(fmt::format("{}{:05}", prefix, i)), fileData('1', none));
  return c;
}

// `ancestors` are the props of the directories above the path on this replica, outermost first.
// They default to none, as most cases do not look at them.
Recon::FoundUpdate found(const std::string& path, updateInfo u, std::vector<Props::t> ancestors = {}) {
  return {Path::fromString(path), std::move(u), std::move(ancestors)};
}
using Pairs = std::vector<std::pair<Recon::FoundUpdate, Recon::FoundUpdate>>;
// Uses the same spelling of the path on both replicas. Tests that need two spellings or ancestor
// props build their pairs by hand.
Pairs one(const std::string& path, updateInfo u1, updateInfo u2) { return {{found(path, u1), found(path, u2)}}; }

// ------------------------------------------------------------ showing results

std::string statusText(replicaStatus s) {
  switch (s) {
    case replicaStatus::Deleted:
      return "Deleted";
    case replicaStatus::Modified:
      return "Modified";
    case replicaStatus::PropsChanged:
      return "PropsChanged";
    case replicaStatus::Created:
      return "Created";
    case replicaStatus::Unchanged:
      return "Unchanged";
  }
  // Reached only by a value outside the enumerators above; the mark then shows up in the failed
  // comparison.
  return "?";
}

std::string side(const replicaContent& c) { return Fileinfo::type2string(c.kind) + " " + statusText(c.changeStatus); }

// A conflict is shown with its reason, because the tables must tell one kind of conflict from
// another, such as changed contents from changed properties.
std::string directionText(const direction& d) {
  if (auto* c = std::get_if<Conflict>(&d)) return "conflict \"" + c->reason + "\"";
  return direction2string(d);
}

// "path: problem \"m\"" or "path: kind status | kind status: direction",
// with the error lists when not empty.
std::string show(const reconItem& item) {
  std::string out = item.firstPath.toString();
  // Compared by bytes, so spellings that differ only in case are still shown as two: in the
  // case-insensitive test an item reads "d/A|d/a".
  if (!item.secondPath.sameBytes(item.firstPath)) out += "|" + item.secondPath.toString();
  // A problem has no diff, so it must leave here: the `std::get<Different>` below throws when the
  // outcome holds something else.
  if (auto* p = std::get_if<Problematic>(&item.outcome)) return out + ": problem \"" + p->message + "\"";
  const replicaDiff& d = std::get<Different>(item.outcome).diff;
  out += ": " + side(d.content1) + " | " + side(d.content2) + ": " + directionText(d.currentDirection);
  auto errors = [](const std::vector<std::string>& l) {
    std::string s;
    for (const auto& m : l) s += (s.empty() ? "" : ",") + m;
    return s;
  };
  // If one list has entries both are printed, so the position tells the replica. Errors on replica
  // 2 alone read "errors [] [no access,deep]".
  if (!d.errorList1.empty() || !d.errorList2.empty())
    out += " errors [" + errors(d.errorList1) + "] [" + errors(d.errorList2) + "]";
  return out;
}

std::vector<std::string> showAll(const std::vector<reconItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(show(i));
  return out;
}

using EqualPaths = std::vector<std::pair<std::string, std::string>>;

// The (path 1, path 2) pairs of an equal tree, in pre-order.
EqualPaths equalPaths(const Recon::equalTree& t) {
  using P = std::pair<Path, Path>;
  EqualPaths out;
  // The first callback extends both paths by one label on the way down, the second runs for nodes
  // that carry contents. Directories that merely lead to an equal path are therefore left out: a
  // tree marking only a/both gives that one pair and none for a.
  Tree::iteri(
      t, P(Path::empty(), Path::empty()),
      [](const P& p, const Recon::equalLabel& l) {
        return P(Path::child(p.first, l.first), Path::child(p.second, l.second));
      },
      [&](const P& p, const Recon::equalContents&) { out.emplace_back(p.first.toString(), p.second.toString()); });
  return out;
}

// The hooks installed here capture the fixture itself, so they write into the members of the test
// that is running.
class Reconcile : public testing::Test {
 protected:
  // Preferences are reset first so that nothing set by an earlier test decides a direction. The
  // two roots are the names the `prefer` test refers to. Of the three archive services, the first
  // records a batch of equal paths, the second counts commits, and the third gives an update's
  // size as one item plus its length, which is where sizes such as (1, 42) come from.
  void SetUp() override {
    Prefs::resetToDefaults();
    Globals::setRawRoots({"/r1", "/r2"});
    Trace::setForwardHook([this](const Trace::Message& m) {
      if (m.kind == Trace::msgKind::MajorStatus) statuses.push_back(m.text);
    });
    Recon::setArchiveServices(
        {[this](const Recon::equalTree& t) { marked.push_back(equalPaths(t)); }, [this] { ++commits; },
         [](const Path&, const updateInfo& u) { return std::pair<int, std::int64_t>(1, uiLength(u)); }});
  }
  // The forward hook is removed because it points into this fixture. The case mode is reset too,
  // since one test switches it and later ones rely on names being matched exactly.
  void TearDown() override {
    Trace::setForwardHook(std::nullopt);
    Prefs::resetToDefaults();
    Case::init(false, false);
  }

  // Clearing the records first lets a test call this repeatedly and look at the last run alone.
  // The single status message is checked on each run that returns; an exception from
  // `reconcileAll` passes through before that check. `EXPECT_EQ` is used since a fatal assertion
  // needs a function returning void.
  Recon::reconcileResult run(const Pairs& pairs, bool allowPartial = false) {
    marked.clear();
    statuses.clear();
    commits = 0;
    Recon::reconcileResult res = Recon::reconcileAll(pairs, allowPartial);
    EXPECT_EQ(statuses, std::vector<std::string>{"Reconciling changes"});
    return res;
  }
  // Every equal path of the run, all batches together.
  EqualPaths allMarked() const {
    EqualPaths all;
    for (const auto& batch : marked) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  // One entry per call of the first service, kept apart so that the batch sizes can be checked. An
  // entry can be empty.
  std::vector<EqualPaths> marked;
  std::vector<std::string> statuses;
  int commits = 0;
};

// ------------------------------------------------------------ the rule table

struct Row {
  // The label shown when the row fails. The members after it are the two updates, the expected
  // items and the expected equal paths; `path` and `allowPartial` come last so that most rows can
  // leave them at their defaults.
  const char* name;
  updateInfo u1, u2;
  std::vector<std::string> items;
  EqualPaths equal;
  const char* path = "a";
  bool allowPartial = false;
};

TEST_F(Reconcile, RuleTable) {
  // The merge and atomic patterns hold for the whole table, so a row opts in through its path: "m"
  // and "atom" match, while "a", "d" and "mm" do not. That "mm" stays a plain conflict shows that
  // the pattern covers the full name.
  Pred::intern(Globals::merge(), {"Name m -> merge-it CURRENT1 CURRENT2 NEW"});
  Pred::intern(Globals::atomic(), {"Name atom"});
  const std::string contents = "conflict \"contents changed on both sides\"";
  const std::string conflicting = "conflict \"conflicting updates\"";
  // A new directory on replica 2 holding an unreadable file and an
  // unreadable grandchild; a new one on replica 1 with one error.
  const updateInfo newDirWithErrors = dir({{n("a"), fileData('1', none)},
                                           {n("bad"), error("no access")},
                                           {n("sub"), dir({{n("x"), error("deep")}}, false, none)}},
                                          false, none);
  // Holds a single error on replica 1, so the rows can check that the error lands in the first
  // list, or under the "[root 1]" prefix, and not on the other side.
  const updateInfo newDir1WithError = dir({{n("e"), error("one")}}, false, none);
  // A row's two updates lead to items, to equal paths, or to neither. Take "children of both
  // directories": `both` was deleted on each side, so it is only marked equal; `x` got 0600 on one
  // side and 0640 on the other, so it is a conflict and sorts first; `one` and `two` changed on
  // one side and are copied across. The directory itself did not change and gives nothing. Where
  // both sides have the same new data but modes 0644 and 0600, each is shown as PropsChanged, not
  // Modified, as only the props are left to settle.
  const std::vector<Row> rows = {
      {"scan error on replica 1", error("r1 unreadable"), fileData('1'), {"a: problem \"r1 unreadable\""}, {}},
      {"scan error on both", error("first"), error("second"), {"a: problem \"first\""}, {}},
      {"unchanged and scan error", same, error("r2 unreadable"), {"a: problem \"r2 unreadable\""}, {}},
      {"nothing changed", same, same, {}, {}},
      {"replica 2 changed only", same, fileData('2'), {"a: file Unchanged | file Modified: replica2 to replica1"}, {}},
      {"replica 1 new file",
       fileData('1', none),
       same,
       {"a: file Created | nonexistent Unchanged: replica1 to replica2"},
       {}},
      {"replica 1 deleted", gone(), same, {"a: nonexistent Deleted | file Unchanged: replica1 to replica2"}, {}},
      {"updated and scan error", fileData('1'), error("r2 unreadable"), {"a: problem \"r2 unreadable\""}, {}},
      {"both deleted", gone(), gone(), {}, {{"a", "a"}}},
      {"deleted and changed", gone(), fileData('2'), {"a: nonexistent Deleted | file Modified: " + conflicting}, {}},
      {"changed and deleted", fileData('1'), gone(), {"a: file Modified | nonexistent Deleted: " + conflicting}, {}},
      {"same property change", fileProps(0600), fileProps(0600), {}, {{"a", "a"}}},
      {"two differing property changes",
       fileProps(0600),
       fileProps(0640),
       {"a: file PropsChanged | file PropsChanged: " + contents},
       {}},
      {"property change and data change",
       fileProps(0600),
       fileData('2'),
       {"a: file PropsChanged | file Modified: " + contents},
       {}},
      {"data change and property change",
       fileData('1'),
       fileProps(0600),
       {"a: file Modified | file PropsChanged: " + contents},
       {}},
      {"same new data", fileData('1'), fileData('1'), {}, {{"a", "a"}}},
      {"same new data, differing props",
       fileData('1'),
       fileData('1', archived(typ::FILE), perm(0600)),
       {"a: file PropsChanged | file PropsChanged: conflict \"properties changed on both sides\""},
       {}},
      {"differing new data", fileData('1'), fileData('2'), {"a: file Modified | file Modified: " + contents}, {}},
      {"differing new files",
       fileData('1', none),
       fileData('2', none),
       {"a: file Created | file Created: " + contents},
       {}},
      {"same links", link("t"), link("t"), {}, {{"a", "a"}}},
      {"differing links",
       link("t1"),
       link("t2", none),
       {"a: symlink Modified | symlink Modified: conflict \"symbolic links changed on both sides\""},
       {}},
      {"file and directory",
       fileData('1', none),
       dir({}, false, none),
       {"a: file Created | dir Created: " + conflicting},
       {}},
      {"link and file",
       link("t", none),
       fileData('2', none),
       {"a: symlink Created | file Created: " + conflicting},
       {}},
      // The directory rule.
      {"directories, nothing changed on them", dir({}), dir({}), {}, {}},
      {"directory props changed on replica 2",
       dir({{n("f"), fileData('1')}}),
       dir({}, true, archived(typ::DIRECTORY), 0700),
       {"a: dir Unchanged | dir PropsChanged: replica2 to replica1",
        "a/f: file Modified | file Unchanged: replica1 to replica2"},
       {}},
      {"directory props changed on replica 1",
       dir({}, true, archived(typ::DIRECTORY), 0700),
       dir({}),
       {"a: dir PropsChanged | dir Unchanged: replica1 to replica2"},
       {}},
      {"directory props changed alike",
       dir({}, true, archived(typ::DIRECTORY), 0700),
       dir({}, true, archived(typ::DIRECTORY), 0700),
       {},
       {{"a", "a"}}},
      {"directory props changed differently",
       dir({}, true, archived(typ::DIRECTORY), 0700),
       dir({}, true, archived(typ::DIRECTORY), 0750),
       {"a: dir PropsChanged | dir PropsChanged: conflict \"properties changed on both sides\""},
       {}},
      {"children of both directories",
       dir({{n("both"), gone()}, {n("one"), fileData('1')}, {n("x"), fileProps(0600)}}),
       dir({{n("both"), gone()}, {n("two"), link("t", none)}, {n("x"), fileProps(0640)}}),
       {"a/x: file PropsChanged | file PropsChanged: " + contents,
        "a/one: file Modified | file Unchanged: replica1 to replica2",
        "a/two: nonexistent Unchanged | symlink Created: replica2 to replica1"},
       {{"a/both", "a/both"}}},
      {"new directory of 1000 files",
       dir(newFiles(1000, "f"), false, none),
       same,
       {"new: dir Created | nonexistent Unchanged: replica1 to replica2"},
       {},
       "new"},
      {"directory replacing a file",
       same,
       dir(newFiles(3, "f"), false, archived(typ::FILE)),
       {"x: file Unchanged | dir Created: replica2 to replica1"},
       {},
       "x"},
      // merge and atomic.
      {"merge pattern matching", fileData('1'), fileData('2'), {"m: file Modified | file Modified: merge"}, {}, "m"},
      {"merge pattern for another name",
       fileData('1'),
       fileData('2'),
       {"mm: file Modified | file Modified: " + contents},
       {},
       "mm"},
      {"atomic directory",
       dir({{n("f"), fileData('1')}, {n("g"), error("below")}, {n("both"), gone()}}),
       dir({{n("f"), fileData('2')}, {n("both"), gone()}}, true),
       {"atom: dir Modified | dir PropsChanged: conflict \"atomic directory\""},
       {},
       "atom"},
      // Scan errors below a changed item: error lists or a problem.
      {"new directory with unreadable parts, allowPartial",
       same,
       newDirWithErrors,
       {"d: nonexistent Unchanged | dir Created: replica2 to replica1 errors [] [no access,deep]"},
       {},
       "d",
       true},
      {"new directory with unreadable parts", same, newDirWithErrors, {"d: problem \"[root 2]: no access\""}, {}, "d"},
      {"conflict with an error on replica 1, allowPartial",
       newDir1WithError,
       fileData('2', none),
       {"d: dir Created | file Created: " + conflicting + " errors [one] []"},
       {},
       "d",
       true},
      {"conflict with an error on replica 1",
       newDir1WithError,
       fileData('2', none),
       {"d: problem \"[root 1]: one\""},
       {},
       "d"},
      {"conflict with an error on replica 2",
       gone(typ::DIRECTORY),
       newDirWithErrors,
       {"d: problem \"[root 2]: no access\""},
       {},
       "d"},
      // Below a directory that stays one, an error is the child's own problem.
      {"error inside a kept directory, allowPartial",
       dir({{n("a"), fileData('1')}, {n("bad"), error("no access")}}),
       same,
       {"d/bad: problem \"no access\"", "d/a: file Modified | file Unchanged: replica1 to replica2"},
       {},
       "d",
       true},
      {"error inside a kept directory",
       dir({{n("a"), fileData('1')}, {n("bad"), error("no access")}}),
       same,
       {"d/bad: problem \"no access\"", "d/a: file Modified | file Unchanged: replica1 to replica2"},
       {},
       "d"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Recon::reconcileResult res = run(one(r.path, r.u1, r.u2), r.allowPartial);
    EXPECT_EQ(showAll(res.items), r.items);
    // The joined paths are compared rather than the batches, because a run without equal paths
    // still hands over one empty tree.
    EXPECT_EQ(allMarked(), r.equal);
    EXPECT_EQ(res.anyEqual, !r.equal.empty());
    // However many paths are equal there is one commit, and none when nothing was marked. A commit
    // count above the expected one would mean it was made per batch or per input.
    EXPECT_EQ(commits, r.equal.empty() ? 0 : 1);
  }
}

TEST_F(Reconcile, TheSidesOfAnItem) {
  Pred::intern(Globals::merge(), {"Name m -> merge-it CURRENT1 CURRENT2 NEW"});
  Pred::intern(Globals::atomic(), {"Name atom"});
  auto res = run(one("m", fileData('1'), fileData('2')));
  ASSERT_EQ(res.items.size(), 1u);
  // The merge is expected as the default direction, not just the current one, so reverting an item
  // would keep it.
  EXPECT_EQ(std::get<Different>(res.items[0].outcome).diff.defaultDirection, direction(Merge{}));

  // An atomic directory's sides carry no ancestors' props.
  res = run({{found("atom", dir({}), {perm(0755)}), found("atom", dir({}, true), {perm(0755)})}});
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_TRUE(std::get<Different>(res.items[0].outcome).diff.content1.parentProps.empty());
  EXPECT_TRUE(std::get<Different>(res.items[0].outcome).diff.content2.parentProps.empty());

  // A deletion against a change: replica 1's side shows the dummy props,
  // both sides the ancestors' props as found, and the sizes are those of
  // each side's update.
  Pairs pairs = {{found("d/a", gone(), {perm(0755), perm(0700)}),
                  found("d/a", fileData('2', archived(typ::FILE), sized(42)), {perm(0711)})}};
  res = run(pairs);
  ASSERT_EQ(res.items.size(), 1u);
  // This refers into `res`, so it may be used only until the next run is assigned to it below.
  const replicaDiff& d = std::get<Different>(res.items[0].outcome).diff;
  // A deleted entry has no props of its own to show.
  EXPECT_EQ(d.content1.props, Props::dummy());
  EXPECT_EQ(d.content1.parentProps, (std::vector<Props::t>{perm(0755), perm(0700)}));
  EXPECT_EQ(d.content2.parentProps, std::vector<Props::t>{perm(0711)});
  // `sized(42)` puts the length into the new file's props, and the fixture's size service turns
  // that into one item of length 42.
  EXPECT_EQ(d.content2.updateSize, (std::pair<int, std::int64_t>(1, 42)));
  // The update is handed through whole. `pairs` is a named variable so that the original is still
  // there to compare with.
  EXPECT_EQ(d.content2.updateInfo, pairs[0].second.updateInfo);
  EXPECT_EQ(d.defaultDirection, direction(Conflict{"conflicting updates"}));

  // The one-sided item: the other side is what the archive held, with the
  // other replica's ancestor props.
  res = run({{found("d/a", fileData('1'), {perm(0755)}), found("d/a", same, {perm(0711)})}});
  ASSERT_EQ(res.items.size(), 1u);
  const replicaDiff& o = std::get<Different>(res.items[0].outcome).diff;
  // Replica 2 reported no change and so brought no props along. The 0644 has to come from the
  // archived state inside replica 1's update.
  EXPECT_EQ(o.content2.props, perm(0644));
  EXPECT_EQ(o.content2.updateInfo, updateInfo(NoChange{}));
  // Size is asked for an update, and an unchanged side has nothing to transfer, hence one item of
  // length 0.
  EXPECT_EQ(o.content2.updateSize, (std::pair<int, std::int64_t>(1, 0)));
  EXPECT_EQ(o.content1.parentProps, std::vector<Props::t>{perm(0755)});
  EXPECT_EQ(o.content2.parentProps, std::vector<Props::t>{perm(0711)});
  EXPECT_EQ(o.defaultDirection, direction(Replica1ToReplica2{}));
}

// Checks where a large set of equal paths is cut, then that several inputs share a tree and that
// the commit comes last.
TEST_F(Reconcile, EqualPathsReachTheArchivesInBatches) {
  // Both replicas deleted the same files: n equal paths below one directory.
  auto deletions = [](int count) {
    Children c;
    for (int i = 0; i < count; ++i) c.emplace_back(n(fmt::format("f{:05}", i)), gone());
    return dir(std::move(c));
  };
  // `equal` is the number of common deletions, `batches` the expected number of paths in each tree
  // handed over.
  struct Case_ {
    int equal;
    std::vector<std::size_t> batches;
  };
  // A tree is handed over as soon as it holds 5000 paths, and whatever is left goes out at the end
  // even if that is nothing. So 4999 paths make one batch, 5000 make a full one and an empty one,
  // and 12000 make 5000, 5000 and 2000.
  for (const Case_& c : std::vector<Case_>{
           {0, {0}}, {1, {1}}, {4999, {4999}}, {5000, {5000, 0}}, {5001, {5000, 1}}, {12000, {5000, 5000, 2000}}}) {
    SCOPED_TRACE(c.equal);
    Recon::reconcileResult res = run(one("d", deletions(c.equal), deletions(c.equal)));
    std::vector<std::size_t> sizes;
    for (const auto& b : marked) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batches);
    // The directory d is unchanged itself, so it is neither an item nor an equal path. That is why
    // the total below is exactly the number of deletions.
    EXPECT_TRUE(res.items.empty());
    EXPECT_EQ(res.anyEqual, c.equal > 0);
    EXPECT_EQ(commits, c.equal > 0 ? 1 : 0);
    // Every batch holds whole paths from the top, in input order.
    EqualPaths all = allMarked();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.equal));
    // A sample is enough to see a lost or swapped path. The step of 997 does not divide 5000, so
    // the samples fall at varying places within the batches.
    for (int i = 0; i < c.equal; i += 997) EXPECT_EQ(all[i].first, fmt::format("d/f{:05}", i));
  }

  // Equal paths of several inputs and levels go to one tree, each label
  // with both spellings; the commit follows the last batch.
  std::vector<std::string> order;
  // Replaces the fixture's services for the rest of this test. The calls are logged by name to
  // show their order, and `commits` is no longer counted.
  Recon::setArchiveServices({[&](const Recon::equalTree& t) {
                               order.push_back("markEqual " + std::to_string(Tree::size(t)));
                               marked.push_back(equalPaths(t));
                             },
                             [&] { order.push_back("commit"); },
                             {}});
  // Three paths are equal: the link x/l, the directory y with the same new mode on both sides, and
  // the deleted y/z. The directory x only leads to the link and is not counted, so the log says 3.
  Pairs pairs = {{found("x/l", link("t")), found("x/l", link("t"))},
                 {found("y", dir({{n("z"), gone()}}, true, archived(typ::DIRECTORY), 0700)),
                  found("y", dir({{n("z"), gone()}}, true, archived(typ::DIRECTORY), 0700))}};
  run(pairs);
  EXPECT_EQ(order, (std::vector<std::string>{"markEqual 3", "commit"}));
  EXPECT_EQ(allMarked(), (EqualPaths{{"x/l", "x/l"}, {"y", "y"}, {"y/z", "y/z"}}));
}

TEST_F(Reconcile, ChildrenPairedUnderTheCaseMode) {
  Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
  // From here on names that differ only in case belong together: A pairs with a, b with B, and c
  // has no partner. An item or equal path keeps the spelling of each replica, so the pair is
  // recorded as d/b and d/B.
  Case::init(true, false);
  auto res = run(one("d", dir({{n("A"), fileData('1')}, {n("b"), gone()}}),
                     dir({{n("a"), fileData('2')}, {n("B"), gone()}, {n("c"), fileData('3')}})));
  EXPECT_EQ(
      showAll(res.items),
      (std::vector<std::string>{"d/A|d/a: file Modified | file Modified: conflict \"contents changed on both sides\"",
                                "d/c: file Unchanged | file Modified: replica2 to replica1"}));
  EXPECT_EQ(allMarked(), (EqualPaths{{"d/b", "d/B"}}));
  // The top-level paths keep each replica's spelling too.
  res = run({{found("X/y", fileData('1')), found("x/Y", same)}});
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_EQ(res.items[0].firstPath.toString(), "X/y");
  EXPECT_EQ(res.items[0].secondPath.toString(), "x/Y");
}

TEST_F(Reconcile, DangerousPaths) {
  // The last argument sets the emptied flag. The directory still exists, yet it must be reported
  // like one that was deleted.
  const updateInfo emptiedDir = dir({{n("f"), gone()}}, false, archived(typ::DIRECTORY), 0755, true);
  Pairs pairs = {{found("a", emptiedDir), found("a", same)},
                 {found("b", same), found("b", gone(typ::DIRECTORY))},
                 {found("c", gone()), found("c", gone())},      // both emptied: equal, not dangerous
                 {found("d", error("x")), found("d", gone())},  // a scan error is not emptied
                 {found("e", fileData('1')), found("e", same)}};
  auto res = run(pairs);
  std::vector<std::string> dangerous;
  for (const auto& p : res.dangerousPaths) dangerous.push_back(p.toString());
  // The expected order is the reverse of the input order. Path e is missing because changed data
  // empties nothing; d is there because of the deletion on replica 2, even though replica 1 could
  // not be scanned.
  EXPECT_EQ(dangerous, (std::vector<std::string>{"d", "b", "a"}));
}

TEST_F(Reconcile, ItemsAreSortedAndOverridden) {
  // Given in the order b, c, a. The conflict on c has to move to the front, and the other two
  // follow by path.
  Pairs pairs = {{found("b", fileData('1')), found("b", same)},
                 {found("c", fileData('1')), found("c", fileData('2'))},
                 {found("a", same), found("a", fileData('2'))}};
  EXPECT_EQ(showAll(run(pairs).items),
            (std::vector<std::string>{"c: file Modified | file Modified: conflict \"contents changed on both sides\"",
                                      "a: file Unchanged | file Modified: replica2 to replica1",
                                      "b: file Modified | file Unchanged: replica1 to replica2"}));
  Prefs::set(Recon::prefer(), std::string("/r1"));
  auto res = run(pairs);
  // The item stays at index 0 although its direction is no longer a conflict. If the overridden
  // direction decided the place, a would come first.
  EXPECT_EQ(showAll(res.items)[0], "c: file Modified | file Modified: replica1 to replica2");
  // The default stays the reconciler's, so reverting undoes the override.
  Recon::revertToDefaultDirection(res.items[0]);
  EXPECT_EQ(showAll(res.items)[0], "c: file Modified | file Modified: conflict \"contents changed on both sides\"");

  Prefs::set(Recon::prefer(), std::string("/elsewhere"));
  // A preferred root that is neither /r1 nor /r2 stops the whole run with an error listing the
  // current roots, instead of being ignored.
  EXPECT_EQ(TestSupport::fatalText([&] { run(pairs); }),
            "/elsewhere (given as argument to 'prefer' or 'force' preference)\nis not one of the current roots:\n  "
            "/r1\n  /r2");
}

TEST_F(Reconcile, DeepTreesOnASmallStack) {
  // 3000 directories deep on both sides, a change and an equal deletion at
  // the bottom: the walk must not take stack per level.
  constexpr int depth = 3000;
  // Wraps `bottom` from the inside outwards in directories that all have one child named d. The
  // tree built so far is moved into the next level, so wrapping does not copy it again.
  auto chain = [&](updateInfo bottom) {
    updateInfo u = std::move(bottom);
    for (int i = 0; i < depth; ++i) {
      Children c;
      c.emplace_back(n("d"), std::move(u));
      u = dir(std::move(c));
    }
    return u;
  };
  Children leaf1, leaf2;
  leaf1.emplace_back(n("f"), fileData('1'));
  leaf1.emplace_back(n("g"), gone());
  leaf2.emplace_back(n("g"), gone());
  Pairs pairs = one("top", chain(dir(std::move(leaf1))), chain(dir(std::move(leaf2))));
  Recon::reconcileResult res;
  // The trees are built before this call, so only the run happens on the small stack. That
  // includes the fixture's `equalPaths`, which walks the equally deep tree of equal paths.
  TestSupport::onSmallStack([&] { res = run(pairs); });
  std::string below = "top";
  for (int i = 0; i < depth; ++i) below += "/d";
  // A fatal check, as the next line indexes the first item.
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_EQ(res.items[0].firstPath.toString(), below + "/f");
  EXPECT_EQ(allMarked(), (EqualPaths{{below + "/g", below + "/g"}}));
}

TEST_F(Reconcile, Failures) {
  // A failure to record equal paths or to commit passes out unchanged.
  Recon::setArchiveServices({[](const Recon::equalTree& t) {
                               // Throws only for a tree with contents, since an empty one may be
                               // handed over as well. With one path deleted on both sides the tree
                               // holds that path.
                               if (!Tree::is_empty(t)) throw Util::Transient("markEqual failed");
                             },
                             {},
                             {}});
  EXPECT_EQ(TestSupport::transientText([&] { run(one("a", gone(), gone())); }), "markEqual failed");
  // Recording now succeeds, so the run gets as far as the commit. These services stay in place for
  // the one-sided case below, which passes only if the throwing commit is never called.
  Recon::setArchiveServices({[](const Recon::equalTree&) {}, [] { throw Util::Fatal("commit failed"); }, {}});
  EXPECT_EQ(TestSupport::fatalText([&] { run(one("a", gone(), gone())); }), "commit failed");
  // Nothing equal: no commit is tried.
  EXPECT_EQ(run(one("a", gone(), same)).items.size(), 1u);

  // Spellings of different depth are a program error.
  EXPECT_NE(TestSupport::fatalText([&] { run({{found("a/b", gone()), found("a", gone())}}); }), "");
}

}  // namespace
