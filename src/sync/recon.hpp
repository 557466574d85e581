// Recon: reconciliation of both replicas' updates into recon items, and the
// user's standing choices applied to them.
//
// Everything here runs on the client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/common.hpp"
#include "fs/name.hpp"
#include "fs/path.hpp"
#include "fs/pred.hpp"
#include "fs/props.hpp"
#include "support/tree.hpp"
#include "zbase/prefs.hpp"

namespace Recon {

// Registers the preferences of this module; called by initModules.
void init();

// ====================================================================
// Reconciliation (recon.cpp)
//
// Pairs what update detection found on both replicas into recon items: a
// propagation where one replica changed, nothing (and an archive entry)
// where both changed the same way, a conflict with its reason where they
// changed differently, a merge where `merge` names the file, a problem
// where a scan failed.  Paths found equal are recorded in both archives as
// the walk goes, and the archives are committed before the items return,
// so that the review starts from archives that already hold them.
// ====================================================================

// One replica's finding for one path: the path as that replica's archive
// spells it, its update, and the props of its existing ancestor
// directories (the replica root first).
struct FoundUpdate {
  Path path;
  Common::updateInfo updateInfo;
  std::vector<Props::t> ancestorProps;
};

// The tree of paths found equal: each edge is a name as replica 1 and as
// replica 2 spell it, each value the two found contents to record.
using equalLabel = std::pair<Name, Name>;
using equalContents = std::pair<Common::foundContent, Common::foundContent>;
using equalTree = Tree::t<equalLabel, equalContents>;

// What reconciliation needs of the archives on the client.  They are the
// update-detection operations of the same names; a member left empty keeps
// the current one.  Until they are installed, a call that would touch an
// archive raises Util::Fatal (an internal error), so that equal paths are
// never dropped in silence.
struct ArchiveServices {
  // Records every path of the tree as synchronized in both replicas'
  // archives (nothing for an empty tree) and waits for both hosts.
  std::function<void(const equalTree&)> markEqual;
  // Commits the archives in memory on all roots.
  std::function<void()> commitUpdates;
  // (items, bytes) that the update represents at the path, against the
  // archive held for the local root.
  std::function<std::pair<int, std::int64_t>(const Path&, const Common::updateInfo&)> updateSize;
};
void setArchiveServices(ArchiveServices services);

struct reconcileResult {
  // Sorted by Sortri::compareReconItems, overrides applied.
  std::vector<Common::reconItem> items;
  // Whether some path was found equal (and the archives were committed).
  bool anyEqual = false;
  // Replica 1's paths where exactly one replica was emptied, the last
  // input first.
  std::vector<Path> dangerousPaths;
};

// Reconciles one (replica 1, replica 2) pair of findings per path, in
// input order; both spellings of a path have the same depth.  With
// allowPartial a scan error below a changed item goes into the item's error
// list; without it the whole item becomes a problem "[root 1]: " or
// "[root 2]: " and the message.  Failures of the archive services and the
// Util::Fatal of root2direction pass out unchanged.
reconcileResult reconcileAll(const std::vector<std::pair<FoundUpdate, FoundUpdate>>& pairs, bool allowPartial = false);

// ====================================================================
// Direction overrides and cancel filters (recon_overrides.cpp)
//
// Once reconciliation has proposed a direction for every item, `force` and
// `prefer` (for the whole replica, or for matching paths in their partial
// forms) set directions, and the cancel filters (`nodeletion`, `noupdate`,
// `nocreation`, their partial forms, `maxsizethreshold`) turn an item that
// would do a forbidden thing into a conflict saying why.  Only current
// directions change, so reverting to the default undoes every override.
// Roots in these values are compared, as texts, with the roots exactly as
// the user gave them (Globals::rawRootPair).
// ====================================================================

const Prefs::Pref<std::string>& force();   // "force": a raw root, "newer" or "older"
const Pred& forcepartial();                // "forcepartial": the same after "->"
const Prefs::Pref<std::string>& prefer();  // "prefer": for conflicts only
const Pred& preferpartial();               // "preferpartial"
const Prefs::Pref<std::vector<std::string>>& nodeletion();  // raw roots
const Prefs::Pref<std::vector<std::string>>& noupdate();
const Prefs::Pref<std::vector<std::string>>& nocreation();
const Pred& nodeletionpartial();  // a raw root after "->"
const Pred& noupdatepartial();
const Pred& nocreationpartial();
// "maxsizethreshold": in units of 1000 bytes; negative allows every size.
const Prefs::Pref<std::int64_t>& maxsizethreshold();

// What setDirection is asked to do, and on whose behalf.
enum class dirChoice { Replica1ToReplica2, Replica2ToReplica1, Merge, Older, Newer };
enum class prefKind { Force, Prefer };

// The action of propagating source over target: UPDATE when both have the
// same kind, CREATION when the target is absent, DELETION otherwise (the
// source is absent, or replaces the target by another kind).
enum class actionKind { UPDATE, CREATION, DELETION };
actionKind actionKindOf(const Common::replicaContent& source, const Common::replicaContent& target);

// The global override, then the partial ones (which thus win), then the
// cancel filters, on every item.  The Util::Fatal of root2direction when a
// value names no current root.
void overrideReconcilerChoices(std::vector<Common::reconItem>& items);

// Sets the item's current direction: nothing for a problem, nor for a
// Prefer on an item whose default direction is no conflict; Merge only
// where `merge` matches replica 1's path; Older and Newer compare the
// modification times (equal times go from replica 2), and on a deletion
// take the surviving side only for a conflict.
void setDirection(Common::reconItem& item, dirChoice choice, prefKind kind);
// Current direction := default direction (nothing for a problem).
void revertToDefaultDirection(Common::reconItem& item);

// "older", "newer", the first raw root (Replica1ToReplica2) or the second
// (Replica2ToReplica1); anything else is Util::Fatal
// "<s> (given as argument to 'prefer' or 'force' preference)\nis not one of
// the current roots:\n  <root 1>\n  <root 2>".
dirChoice root2direction(const std::string& s);

// (force, Force) when force is set, else (prefer, Prefer), else ("", Prefer).
std::pair<std::string, prefKind> lookupPreferredRoot();
// The same with the text of the first matching pattern of forcepartial,
// else of preferpartial.
std::pair<std::string, prefKind> lookupPreferredRootPartial(const Path& path);

// Validates every value above against the current raw roots, once the roots
// are installed: the Util::Fatal of root2direction for force and prefer and
// their partial forms; Util::Fatal "<v> (given as argument to '<name>'
// preference)\nis not one of the current roots:\n  <root 1>\n  <root 2>"
// for the no* preferences and their partial forms; and Util::Transient
// "The '<name>=older' preference can only be used with 'times=true'" for
// "older" while `times` is off.
void checkThatPreferredRootIsValid();

}  // namespace Recon
