// Sortri: the order in which recon items are listed.
//
// Problems and conflicts first, then items carrying error messages, then
// the paths the user wants to see first, ..., down to the path name.
// Reconciliation sorts its result with it; the graphical interface re-sorts
// its list and offers a Sort menu that changes the sorting preferences for
// the rest of the run and can restore them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/common.hpp"
#include "fs/pred.hpp"
#include "zbase/prefs.hpp"

namespace Sortri {

// Registers the preferences; called by initModules.
void init();

const Prefs::Pref<bool>& sortbysize();    // "sortbysize", default false
const Prefs::Pref<bool>& sortnewfirst();  // "sortnewfirst", default false
const Pred& sortfirst();                  // "sortfirst"
const Pred& sortlast();                   // "sortlast"

using Comparison = std::function<int(const Common::reconItem&, const Common::reconItem&)>;

// A comparison (negative, zero, positive).  sortnewfirst is read now; the
// other settings at every comparison.
Comparison compareReconItems();
// Stable sort with compareReconItems().
void sortReconItems(std::vector<Common::reconItem>& items);

// Keeps the four settings, unless some were kept earlier in this run.
void saveSortingPrefs();
// Sets the four preferences back to the kept settings (marking them set);
// nothing when none were kept.  The kept settings stay.
void restoreDefaultSettings();
// sortnewfirst and sortbysize false, both pattern lists empty.
void zeroSortingPrefs();
// The Sort menu: by name (save, zero), by size (save, zero, sortbysize),
// new first (save, toggle sortnewfirst).
void sortByName();
void sortBySize();
void sortNewFirst();

// Whether replica 1's path matches sortfirst / sortlast.
bool shouldSortFirst(const Common::reconItem& item);
bool shouldSortLast(const Common::reconItem& item);
// A Different item in which either side is new.
bool newItem(const Common::reconItem& item);

// The first non-zero result, or 0.
int combineCmp(const std::vector<int>& results);
int invertCmp(int result);

// Tests only: forgets the kept settings, as at the start of a run.
void forgetSavedSettingsForTests();

}  // namespace Sortri
