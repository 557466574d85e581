// Recon: reconciliation of both replicas' updates into recon items, and the
// user's standing choices applied to them.
//
// Everything here runs on the client.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fs/common.hpp"
#include "fs/path.hpp"
#include "fs/pred.hpp"
#include "zbase/prefs.hpp"

namespace Recon {

// Registers the preferences of this module; called by initModules.
void init();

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
