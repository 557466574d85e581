// Recon: direction overrides (force, prefer) and cancel filters (no*,
// maxsizethreshold), with their validation at start-up.
#include <algorithm>
#include <optional>

#include "fs/props.hpp"
#include "remote/globals.hpp"
#include "sync/recon.hpp"
#include "zbase/util.hpp"

namespace Recon {

namespace {

// Every optional stays empty until init() fills it, and the accessors further down dereference
// them without a check. init() therefore has to run before anything in this module reads a
// preference.
struct State {
  std::optional<Prefs::Pref<std::string>> force, prefer;
  std::optional<Pred> forcepartial, preferpartial;
  std::optional<Prefs::Pref<std::vector<std::string>>> nodeletion, noupdate, nocreation;
  std::optional<Pred> nodeletionpartial, noupdatepartial, nocreationpartial;
  std::optional<Prefs::Pref<std::int64_t>> maxsizethreshold;
};

// Because the State is never destroyed, references returned by the accessors remain valid even
// while other static objects are being torn down at exit.
State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

void debug(const std::function<void()>& f) { Util::debug("recon", f); }

bool listed(const std::vector<std::string>& values, const std::string& root) {
  return std::find(values.begin(), values.end(), root) != values.end();
}

// Whether the target root is named by the plain preference or by a partial
// pattern matching the path.  The roots are only asked for when some value
// could name one.
bool forbidden(const Prefs::Pref<std::vector<std::string>>& plain, const Pred& partial, const Path& path,
               const std::function<const std::string&()>& targetRoot) {
  // The plain list is tried first, and a hit there returns before the path is converted to text or
  // matched against patterns.
  const std::vector<std::string>& values = Prefs::read(plain);
  if (!values.empty() && listed(values, targetRoot())) return true;
  // All associated values are gathered, not just the first, so a path covered by one pattern for
  // each root is protected on both. lookupPreferredRootPartial differs here: it settles on a
  // single value.
  std::vector<std::string> assoc = Pred::assoc_all(partial, path.toString());
  return !assoc.empty() && listed(assoc, targetRoot());
}

// The size is a byte count only for a file: a directory's length is a
// change stamp.
bool tooBig(const Common::replicaContent& source) {
  std::int64_t threshold = Prefs::read(maxsizethreshold());
  // A negative threshold switches the check off, while zero does not: with 0 every file, even an
  // empty one, is too big.
  if (threshold < 0 || source.kind != Fileinfo::typ::FILE) return false;
  // The limit itself already counts as too big. With a threshold of 5, a file of 4999 bytes passes
  // and one of 5000 bytes is held back.
  return Props::length(source.props) >= threshold * 1000;
}

// Works on the direction in force at the moment of the call, so it also catches directions that
// setDirection imposed. The only change it makes is from a propagation to a conflict; problems,
// merges and existing conflicts pass through untouched.
void cancelFilters(Common::reconItem& item, const std::function<const std::string&(int)>& rawRoot) {
  auto* d = std::get_if<Common::Different>(&item.outcome);
  if (!d) return;
  Common::replicaDiff& diff = d->diff;
  bool oneToTwo = std::holds_alternative<Common::Replica1ToReplica2>(diff.currentDirection);
  bool twoToOne = std::holds_alternative<Common::Replica2ToReplica1>(diff.currentDirection);
  if (!oneToTwo && !twoToOne) return;
  // Source and target follow the direction. For 2 to 1, content2 is the source, content1 is the
  // target, and the root tested against the preferences is index 0, replica 1.
  const Common::replicaContent& source = oneToTwo ? diff.content1 : diff.content2;
  const Common::replicaContent& target = oneToTwo ? diff.content2 : diff.content1;
  // Passed on as a function so that the roots are fetched only if forbidden() has a value to
  // compare them with.
  std::function<const std::string&()> targetRoot = [&]() -> const std::string& { return rawRoot(oneToTwo ? 1 : 0); };
  // Partial patterns are matched against replica 1's spelling of the path, even when replica 2 is
  // the target.
  const Path& path = item.firstPath;
  auto noUpdate = [&] { return forbidden(noupdate(), noupdatepartial(), path, targetRoot); };
  std::optional<std::string> reason;
  // Within each case the first test that matches supplies the reason, so the order of the tests
  // decides which message the user sees when several preferences apply.
  switch (actionKindOf(source, target)) {
    case actionKind::UPDATE:
      if (noUpdate())
        reason = "would update a file with noupdate or noupdatepartial set";
      else if (tooBig(source))
        reason = "would transfer a file of size greater than maxsizethreshold";
      break;
    case actionKind::DELETION:
      // noupdate also blocks deletions, and it is tested before nodeletion. This case includes
      // replacing a target by another kind, such as a directory arriving over a file, because the
      // old target has to go.
      if (noUpdate())
        reason = "would update a file with noupdate or noupdatepartial set";
      else if (forbidden(nodeletion(), nodeletionpartial(), path, targetRoot))
        reason = "would delete a file with nodeletion or nodeletionpartial set";
      break;
    case actionKind::CREATION:
      if (forbidden(nocreation(), nocreationpartial(), path, targetRoot))
        reason = "would create a file with nocreation or nocreationpartial set";
      else if (tooBig(source))
        reason = "would transfer a file of size greater than maxsizethreshold";
      break;
  }
  // defaultDirection is left alone, which is what lets revertToDefaultDirection undo a cancelled
  // propagation later.
  if (reason) diff.currentDirection = Common::Conflict{*reason};
}

// The caller supplies the quotes inside the second argument, since one message names a single
// preference and the other names two.
std::string notACurrentRoot(const std::string& value, const std::string& what) {
  auto [r1, r2] = Globals::rawRootPair();
  return Util::sprintf("%s (given as argument to %s)\nis not one of the current roots:\n  %s\n  %s", value, what, r1,
                       r2);
}

// A value of force, prefer or their partial forms.
void testPreferredRoot(const std::string& name, const std::string& value) {
  // An empty value chooses nothing, and overrideReconcilerChoices skips it as well, so it is
  // accepted here.
  if (value.empty() || value == "newer") return;
  if (value == "older") {
    if (!Prefs::read(Props::timesPref()))
      throw Util::Transient(Util::sprintf("The '%s=%s' preference can only be used with 'times=true'", name, value));
    return;
  }
  // Called only for its exception; the direction it returns is dropped. Both keywords have
  // returned by now, so only the text of a current root gets through.
  root2direction(value);
}

// Stricter than testPreferredRoot: "newer" and "older" have no meaning for these preferences, so
// each entry must equal one of the raw roots. An empty list passes.
void testRootList(const std::string& name, const std::vector<std::string>& values) {
  auto [r1, r2] = Globals::rawRootPair();
  for (const auto& v : values)
    if (v != r1 && v != r2) throw Util::Fatal(notACurrentRoot(v, "'" + name + "' preference"));
}

}  // namespace

const Prefs::Pref<std::string>& force() { return *st().force; }
const Pred& forcepartial() { return *st().forcepartial; }
const Prefs::Pref<std::string>& prefer() { return *st().prefer; }
const Pred& preferpartial() { return *st().preferpartial; }
const Prefs::Pref<std::vector<std::string>>& nodeletion() { return *st().nodeletion; }
const Prefs::Pref<std::vector<std::string>>& noupdate() { return *st().noupdate; }
const Prefs::Pref<std::vector<std::string>>& nocreation() { return *st().nocreation; }
const Pred& nodeletionpartial() { return *st().nodeletionpartial; }
const Pred& noupdatepartial() { return *st().noupdatepartial; }
const Pred& nocreationpartial() { return *st().nocreationpartial; }
const Prefs::Pref<std::int64_t>& maxsizethreshold() { return *st().maxsizethreshold; }

// Equality is tested first, so two absent sides count as UPDATE rather than CREATION. A file over
// nothing is CREATION; nothing over a file, or a directory over a file, is DELETION.
actionKind actionKindOf(const Common::replicaContent& source, const Common::replicaContent& target) {
  if (source.kind == target.kind) return actionKind::UPDATE;
  if (target.kind == Fileinfo::typ::ABSENT) return actionKind::CREATION;
  return actionKind::DELETION;
}

// The keywords are compared before the roots, so a root whose raw text is exactly "older" or
// "newer" cannot be selected by name. If both roots had the same text, replica 1 would be taken as
// the source.
dirChoice root2direction(const std::string& s) {
  auto [r1, r2] = Globals::rawRootPair();
  debug([&] { Util::msg("root2direction called to choose %s from %s and %s\n", s, r1, r2); });
  if (s == "older") return dirChoice::Older;
  if (s == "newer") return dirChoice::Newer;
  if (s == r1) return dirChoice::Replica1ToReplica2;
  if (s == r2) return dirChoice::Replica2ToReplica1;
  throw Util::Fatal(notACurrentRoot(s, "'prefer' or 'force' preference"));
}

// Whether Prefer applies depends on the default direction, not the current one. An item that began
// as a conflict therefore stays open to Prefer after an earlier call has given it a direction, and
// this is how preferpartial can replace what force or prefer set.
void setDirection(Common::reconItem& item, dirChoice choice, prefKind kind) {
  auto* d = std::get_if<Common::Different>(&item.outcome);
  if (!d) return;
  Common::replicaDiff& diff = d->diff;
  bool defaultConflict = Common::isConflict(diff.defaultDirection);
  if (kind == prefKind::Prefer && !defaultConflict) return;
  switch (choice) {
    case dirChoice::Replica1ToReplica2: diff.currentDirection = Common::Replica1ToReplica2{}; return;
    case dirChoice::Replica2ToReplica1: diff.currentDirection = Common::Replica2ToReplica1{}; return;
    // root2direction never returns Merge, so the overrides in this file do not reach this case. If
    // the path does not match, the current direction is kept.
    case dirChoice::Merge:
      if (Pred::test(Globals::merge(), item.firstPath.toString())) diff.currentDirection = Common::Merge{};
      return;
    case dirChoice::Older:
    case dirChoice::Newer: break;
  }
  // With a deletion there are no two files whose times could be compared, so Older and Newer act
  // alike. On a conflict the surviving side wins; otherwise, which can only happen with Force
  // here, the direction stays as it is. If both sides are marked deleted, this first test decides.
  if (diff.content1.changeStatus == Common::replicaStatus::Deleted) {
    if (defaultConflict) diff.currentDirection = Common::Replica2ToReplica1{};
    return;
  }
  if (diff.content2.changeStatus == Common::replicaStatus::Deleted) {
    if (defaultConflict) diff.currentDirection = Common::Replica1ToReplica2{};
    return;
  }
  double t1 = Props::time(diff.content1.props), t2 = Props::time(diff.content2.props);
  // Both comparisons are strict. With t1 = 200 and t2 = 100, Newer picks replica 1 and Older picks
  // replica 2; with equal times neither comparison holds and replica 2 wins for both choices.
  bool oneWins = choice == dirChoice::Newer ? t1 > t2 : t1 < t2;
  if (oneWins)
    diff.currentDirection = Common::Replica1ToReplica2{};
  else
    diff.currentDirection = Common::Replica2ToReplica1{};
}

// Besides overrides, this lifts a conflict written by cancelFilters, and the filters are not run
// again here.
void revertToDefaultDirection(Common::reconItem& item) {
  if (auto* d = std::get_if<Common::Different>(&item.outcome)) d->diff.currentDirection = d->diff.defaultDirection;
}

// force hides prefer entirely: when both are set, the value of prefer is not returned.
std::pair<std::string, prefKind> lookupPreferredRoot() {
  if (!Prefs::read(force()).empty()) return {Prefs::read(force()), prefKind::Force};
  if (!Prefs::read(prefer()).empty()) return {Prefs::read(prefer()), prefKind::Prefer};
  return {"", prefKind::Prefer};
}

// NotFound means that no pattern matched, and it is the only exception handled here. Any match in
// forcepartial ends the search, so preferpartial is consulted only for paths that forcepartial
// does not cover.
std::pair<std::string, prefKind> lookupPreferredRootPartial(const Path& path) {
  const std::string p = path.toString();
  try {
    return {Pred::assoc(forcepartial(), p), prefKind::Force};
  } catch (const NotFound&) {
  }
  try {
    return {Pred::assoc(preferpartial(), p), prefKind::Prefer};
  } catch (const NotFound&) {
  }
  return {"", prefKind::Prefer};
}

// The order of the three passes matters, as each may replace what the one before it set. The
// filters must come last, or an override could undo their conflicts. For example, with force
// naming root 1 and noupdate naming root 2, a file edited only on replica 2 is first turned to 1
// to 2, then becomes a conflict.
void overrideReconcilerChoices(std::vector<Common::reconItem>& items) {
  auto [root, kind] = lookupPreferredRoot();
  if (!root.empty()) {
    // Resolved once for the whole list, so a bad value throws before any item has been changed.
    dirChoice dir = root2direction(root);
    for (auto& item : items) setDirection(item, dir, kind);
  }
  for (auto& item : items) {
    auto [partialRoot, partialKind] = lookupPreferredRootPartial(item.firstPath);
    // Resolved for each item because the matching pattern varies by path. A preferpartial match
    // leaves a non-conflicting item as force set it, since setDirection ignores Prefer there.
    if (!partialRoot.empty()) setDirection(item, root2direction(partialRoot), partialKind);
  }
  // Holds the roots for the whole filter pass: they are fetched at most once, on first demand.
  // rawRoot returns references into this variable, so it must outlive the loop below.
  std::optional<std::pair<std::string, std::string>> raw;
  auto rawRoot = [&](int i) -> const std::string& {
    if (!raw) raw = Globals::rawRootPair();
    return i == 0 ? raw->first : raw->second;
  };
  for (auto& item : items) cancelFilters(item, rawRoot);
}

void checkThatPreferredRootIsValid() {
  auto [root, kind] = lookupPreferredRoot();
  if (!root.empty()) testPreferredRoot(kind == prefKind::Force ? "force" : "prefer", root);
  // Every associated value is checked, whether or not a path will ever match its pattern. A
  // mistyped root thus shows up at start-up rather than in the middle of overriding items.
  for (const auto& s : Pred::extern_associated_strings(forcepartial())) testPreferredRoot("forcepartial", s);
  for (const auto& s : Pred::extern_associated_strings(preferpartial())) testPreferredRoot("preferpartial", s);
  testRootList("nodeletion", Prefs::read(nodeletion()));
  testRootList("noupdate", Prefs::read(noupdate()));
  testRootList("nocreation", Prefs::read(nocreation()));
  testRootList("nodeletionpartial", Pred::extern_associated_strings(nodeletionpartial()));
  testRootList("noupdatepartial", Pred::extern_associated_strings(noupdatepartial()));
  testRootList("nocreationpartial", Pred::extern_associated_strings(nocreationpartial()));
}

void init() {
  // The empty default matters: lookupPreferredRoot takes an empty string to mean that the
  // preference is not set.
  st().force = Prefs::createString(
      "force", "", "!force changes from this replica to the other",
      "Including the preference \\texttt{-force \\ARG{root}} causes Zintra to resolve all differences (even "
      "non-conflicting changes) in favor of \\ARG{root}.  This effectively changes Zintra from a synchronizer "
      "into a mirroring utility.  You can also specify \\verb|-force newer| (or \\verb|-force older|) to force "
      "Zintra to choose the file with the later (earlier) modtime.  In this case, the \\verb|-times| preference "
      "must also be enabled.  This preference is overridden by the \\verb|forcepartial| preference.  This "
      "preference should be used only if you are \\emph{sure} you know what you are doing!");
  st().forcepartial = Pred::create(
      "forcepartial", false, true,
      "Including the preference \\texttt{forcepartial = \\ARG{PATHSPEC} -> \\ARG{root}} causes Zintra to resolve "
      "all differences (even non-conflicting changes) in favor of \\ARG{root} for the files in \\ARG{PATHSPEC} "
      "(see \\sectionref{pathspec}{Path Specification} for more information).  This preference is particularly "
      "useful in combination with the \\verb|-repeat| and \\verb|-batch| options.  This preference should be "
      "used only if you are \\emph{sure} you know what you are doing!");
  st().prefer = Prefs::createString(
      "prefer", "", "!choose this replica's version for conflicting changes",
      "Including the preference \\texttt{-prefer \\ARG{root}} causes Zintra always to resolve conflicts in favor "
      "of \\ARG{root}, rather than asking for guidance from the user, except for paths marked by the preference "
      "\\texttt{merge}.  (The syntax of \\ARG{root} is the same as for the \\verb|root| preference, plus the "
      "special values \\verb|newer| and \\verb|older|.)  This preference is overridden by the "
      "\\verb|preferpartial| preference.  This preference should be used only if you are \\emph{sure} you know "
      "what you are doing!");
  st().preferpartial = Pred::create(
      "preferpartial", false, true,
      "Including the preference \\texttt{preferpartial = \\ARG{PATHSPEC} -> \\ARG{root}} causes Zintra always to "
      "resolve conflicts in favor of \\ARG{root}, rather than asking for guidance from the user, for the files "
      "in \\ARG{PATHSPEC} (see \\sectionref{pathspec}{Path Specification} for more information).  This "
      "preference should be used only if you are \\emph{sure} you know what you are doing!");
  st().nodeletion = Prefs::createStringList(
      "nodeletion", "prevent file deletions on one replica",
      "Including the preference \\texttt{-nodeletion \\ARG{root}} prevents Zintra from performing any file "
      "deletion on root \\ARG{root}.  This preference can be included twice, once for each root, if you want "
      "to prevent any deletion.");
  st().noupdate = Prefs::createStringList(
      "noupdate", "prevent file updates and deletions on one replica",
      "Including the preference \\texttt{-noupdate \\ARG{root}} prevents Zintra from performing any file update "
      "or deletion on root \\ARG{root}.  This preference can be included twice, once for each root, if you want "
      "to prevent any update.");
  st().nocreation = Prefs::createStringList(
      "nocreation", "prevent file creations on one replica",
      "Including the preference \\texttt{-nocreation \\ARG{root}} prevents Zintra from performing any file "
      "creation on root \\ARG{root}.  This preference can be included twice, once for each root, if you want "
      "to prevent any creation.");
  st().nodeletionpartial = Pred::create(
      "nodeletionpartial", false, true,
      "Including the preference \\texttt{nodeletionpartial = \\ARG{PATHSPEC} -> \\ARG{root}} prevents Zintra "
      "from performing any file deletion in \\ARG{PATHSPEC} on root \\ARG{root} (see "
      "\\sectionref{pathspec}{Path Specification} for more information).  It is recommended to use "
      "\\verb|BelowPath| patterns when selecting a directory and all its contents.");
  st().noupdatepartial = Pred::create(
      "noupdatepartial", false, true,
      "Including the preference \\texttt{noupdatepartial = \\ARG{PATHSPEC} -> \\ARG{root}} prevents Zintra from "
      "performing any file update or deletion in \\ARG{PATHSPEC} on root \\ARG{root} (see "
      "\\sectionref{pathspec}{Path Specification} for more information).  It is recommended to use "
      "\\verb|BelowPath| patterns when selecting a directory and all its contents.");
  st().nocreationpartial = Pred::create(
      "nocreationpartial", false, true,
      "Including the preference \\texttt{nocreationpartial = \\ARG{PATHSPEC} -> \\ARG{root}} prevents Zintra "
      "from performing any file creation in \\ARG{PATHSPEC} on root \\ARG{root} (see "
      "\\sectionref{pathspec}{Path Specification} for more information).  It is recommended to use "
      "\\verb|BelowPath| patterns when selecting a directory and all its contents.");
  // The default of -1 makes tooBig return false for every file until the user sets a limit.
  st().maxsizethreshold = Prefs::createInt(
      "maxsizethreshold", -1, "!prevent transfer of files bigger than this (if >=0, in Kb)",
      "A number indicating above what filesize (in kilobytes) Zintra should flag a conflict instead of "
      "transferring the file.  This conflict remains even in the presence of force or prefer options.  A "
      "negative number will allow every transfer independently of the size.  The default is -1.");
}

}  // namespace Recon
