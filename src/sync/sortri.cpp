/*
 * Puts recon items in the order in which they are listed, and lets that order be changed
 * temporarily. A comparison runs through a chain of criteria, from problems through the user's
 * patterns, newness and size down to the path, and stops at the first that tells two items apart.
 * The interactive sort commands work by rewriting the sorting preferences themselves, after
 * keeping a copy that restoreDefaultSettings can put back. They do not sort anything, so the list
 * has to be sorted again afterwards. init must run before any of this, since the accessors
 * dereference optionals that it fills.
 */
#include "sync/sortri.hpp"

#include <algorithm>
#include <tuple>

#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Sortri {

namespace {

// (sortnewfirst, sortbysize, sortfirst's patterns, sortlast's patterns)
using Settings = std::tuple<bool, bool, std::vector<std::string>, std::vector<std::string>>;

struct State {
  std::optional<Prefs::Pref<bool>> sortbysize, sortnewfirst;
  std::optional<Pred> sortfirst, sortlast;
  // The settings from before the first interactive change; empty until then.
  std::optional<Settings> saved;
};

State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

// -1 when p holds for a only, 1 when for b only, else 0.
template <typename P>
int cmpPred(P&& p, const Common::reconItem& a, const Common::reconItem& b) {
  bool pa = p(a), pb = p(b);
  if (pa && !pb) return -1;
  if (pb && !pa) return 1;
  return 0;
}

// string::compare may return any positive or negative int; this reduces it to 1, 0 or -1.
int sign(int n) { return (n > 0) - (n < 0); }

// The first non-zero step decides; later steps are not evaluated.
int firstDifference(bool newFirst, const Common::reconItem& a, const Common::reconItem& b) {
  if (int r = cmpPred(Common::problematic, a, b)) return r;
  if (int r = cmpPred(Common::partiallyProblematic, a, b)) return r;
  if (int r = cmpPred(shouldSortFirst, a, b)) return r;
  // An item that alone matches sortlast gets -1 from cmpPred, which the inversion turns into 1,
  // placing it after the other.
  if (int r = invertCmp(cmpPred(shouldSortLast, a, b))) return r;
  if (newFirst)
    if (int r = cmpPred(newItem, a, b)) return r;
  // Read on each comparison, whereas newFirst was fixed when compareReconItems built the function.
  if (Prefs::read(sortbysize())) {
    std::int64_t la = Common::riLength(a), lb = Common::riLength(b);
    // Compared rather than subtracted, because a 64-bit difference may not fit the int result.
    // Lengths 10 and 200 give -1, smaller first; equal lengths fall through to the path.
    if (la != lb) return la < lb ? -1 : 1;
  }
  return sign(a.firstPath.toString().compare(b.firstPath.toString()));
}

int compareWith(bool newFirst, const Common::reconItem& a, const Common::reconItem& b) {
  int r = firstDifference(newFirst, a, b);
  Util::debug("sort", [&] { Util::msg("%s <= %s --> %d\n", a.firstPath.toString(), b.firstPath.toString(), r); });
  return r;
}

}  // namespace

const Prefs::Pref<bool>& sortbysize() { return *st().sortbysize; }
const Prefs::Pref<bool>& sortnewfirst() { return *st().sortnewfirst; }
const Pred& sortfirst() { return *st().sortfirst; }
const Pred& sortlast() { return *st().sortlast; }

bool shouldSortFirst(const Common::reconItem& item) { return Pred::test(sortfirst(), item.firstPath.toString()); }
bool shouldSortLast(const Common::reconItem& item) { return Pred::test(sortlast(), item.firstPath.toString()); }

// Creation on either replica is enough, while an item that is a problem never counts as new.
bool newItem(const Common::reconItem& item) {
  const auto* d = std::get_if<Common::Different>(&item.outcome);
  return d && (d->diff.content1.changeStatus == Common::replicaStatus::Created ||
               d->diff.content2.changeStatus == Common::replicaStatus::Created);
}

int combineCmp(const std::vector<int>& results) {
  for (int r : results)
    if (r != 0) return r;
  return 0;
}

int invertCmp(int result) { return -result; }

Comparison compareReconItems() {
  bool newFirst = Prefs::read(sortnewfirst());
  return [newFirst](const Common::reconItem& a, const Common::reconItem& b) { return compareWith(newFirst, a, b); };
}

void sortReconItems(std::vector<Common::reconItem>& items) {
  Comparison cmp = compareReconItems();
  // Items that compare equal keep their relative order.
  std::stable_sort(items.begin(), items.end(),
                   [&](const Common::reconItem& a, const Common::reconItem& b) { return cmp(a, b) < 0; });
}

void saveSortingPrefs() {
  // Only the first call saves. A second command, such as sortNewFirst after sortBySize, must not
  // overwrite the user's own settings with temporary ones.
  if (st().saved) return;
  st().saved = Settings(Prefs::read(sortnewfirst()), Prefs::read(sortbysize()), Pred::extern_(sortfirst()),
                        Pred::extern_(sortlast()));
}

// The saved copy is kept, so restoring can be repeated, and it does nothing if no sort command has
// run.
void restoreDefaultSettings() {
  if (!st().saved) return;
  const auto& [newFirst, bySize, first, last] = *st().saved;
  Prefs::set(sortnewfirst(), newFirst);
  Prefs::set(sortbysize(), bySize);
  Pred::intern(sortfirst(), first);
  Pred::intern(sortlast(), last);
}

// The patterns are cleared too, because firstDifference ranks them above size and path. Problem
// items still come first.
void zeroSortingPrefs() {
  Prefs::set(sortnewfirst(), false);
  Prefs::set(sortbysize(), false);
  Pred::intern(sortfirst(), {});
  Pred::intern(sortlast(), {});
}

void sortByName() {
  saveSortingPrefs();
  zeroSortingPrefs();
}

void sortBySize() {
  saveSortingPrefs();
  zeroSortingPrefs();
  Prefs::set(sortbysize(), true);
}

// A toggle that leaves size and patterns alone, so it combines with the current order; calling it
// twice cancels out.
void sortNewFirst() {
  saveSortingPrefs();
  Prefs::set(sortnewfirst(), !Prefs::read(sortnewfirst()));
}

void forgetSavedSettingsForTests() { st().saved.reset(); }

void init() {
  st().sortbysize = Prefs::createBool(
      "sortbysize", false, "!list changed files by size, not name",
      "When this flag is set, the user interface will list changed files by size (smallest first) rather than by "
      "name.  This is useful, for example, for synchronizing over slow links, since it puts very large files at "
      "the end of the list where they will not prevent smaller files from being transferred quickly.\n\n"
      "This preference (as well as the other sorting flags, but not the sorting preferences that require patterns "
      "as arguments) can be set interactively and temporarily using the 'Sort' menu in the graphical user "
      "interface.");
  st().sortnewfirst = Prefs::createBool(
      "sortnewfirst", false, "!list new before changed files",
      "When this flag is set, the user interface will list newly created files before all others.  This is "
      "useful, for example, for checking that newly created files are not `junk', i.e., ones that should be "
      "ignored or deleted rather than synchronized.");
  st().sortfirst = Pred::create(
      "sortfirst", false, true,
      "Each argument to \\texttt{sortfirst} is a pattern \\ARG{pathspec}, which describes a set of paths.  Files "
      "matching any of these patterns will be listed first in the user interface.  The syntax of \\ARG{pathspec} "
      "is described in \\sectionref{pathspec}{Path Specification}.");
  st().sortlast = Pred::create(
      "sortlast", false, true,
      "Similar to \\verb|sortfirst|, except that files matching one of these patterns will be listed at the very "
      "end.");
}

}  // namespace Sortri
