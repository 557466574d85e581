/*
 * Checks the order in which reconciliation items are listed and how the sort preferences steer it.
 * Items are built from a path and a category, sorted in place by `Sortri::sortReconItems`, and
 * compared as lists of path strings. Other tests look at single comparisons and at the menu
 * functions that change the preferences and later restore them. Both the preferences and the
 * settings saved for restoring are global, so the fixture clears both around each test.
 */
#include "sync/sortri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Common::replicaStatus;

// The categories the order can depend on. They exclude one another here, so each item has one
// reason for its place.
enum class K { Problem, Conflict, Errors, New, Changed };

// Only the first side gets a size and a changing status; the second stays Unchanged. `second` is
// needed just for items that should differ without differing in their first path.
Common::reconItem item(const std::string& path, K k, std::int64_t size = 0, const std::string& second = "") {
  Common::reconItem it;
  it.firstPath = Path::fromString(path);
  it.secondPath = Path::fromString(second.empty() ? path : second);
  if (k == K::Problem) {
    it.outcome = Common::Problematic{"scan failed"};
    // A problem has no diff, so status, size and direction do not apply to it.
    return it;
  }
  Common::replicaDiff d;
  d.content1.kind = d.content2.kind = Fileinfo::typ::FILE;
  d.content1.changeStatus = k == K::New ? replicaStatus::Created : replicaStatus::Modified;
  d.content2.changeStatus = replicaStatus::Unchanged;
  d.content1.updateSize = {1, size};
  // The errors are put on replica 2 while the change is on replica 1, so either list has to count.
  if (k == K::Errors) d.errorList2 = {"unreadable"};
  d.currentDirection = d.defaultDirection =
      k == K::Conflict ? Common::direction(Common::Conflict{"contents changed on both sides"})
                       : Common::direction(Common::Replica1ToReplica2{});
  it.outcome = Common::Different{d};
  return it;
}

// Takes the items by value because sorting reorders them in place. A second path that differs is
// appended, as in "p=P2", which makes items with equal first paths distinguishable.
std::vector<std::string> order(std::vector<Common::reconItem> items) {
  Sortri::sortReconItems(items);
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i.firstPath.toString() + (i.secondPath.sameBytes(i.firstPath) ? "" : "=" + i.secondPath.toString()));
  return out;
}

// The settings kept for restoring live outside the preferences, so resetting the preferences alone
// would let one test restore what another had saved.
class SortriTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Sortri::forgetSavedSettingsForTests();
  }
  void TearDown() override {
    Prefs::resetToDefaults();
    Sortri::forgetSavedSettingsForTests();
  }
};

// The groups come first and the other criteria work within them. In the second case the conflict c
// and the problem d share the first group and go by path, then b with its error list, then a. In
// the third, new-first, size and sortfirst all favour n, and the conflict z still precedes it.
// Smaller sizes go first: 5, 5, 9 gives a, c, b, with the tie settled by path.
TEST_F(SortriTest, OrderingTable) {
  struct Case {
    std::string name;
    bool newFirst, bySize;
    std::vector<std::string> first, last;
    std::vector<Common::reconItem> items;
    std::vector<std::string> expected;
  } cases[] = {
      {"by bytes: B before a", false, false, {}, {}, {item("a", K::Changed), item("B", K::Changed)}, {"B", "a"}},
      {"problems, conflicts, errors, then the rest",
       false,
       false,
       {},
       {},
       {item("a", K::Changed), item("b", K::Errors), item("c", K::Conflict), item("d", K::Problem)},
       {"c", "d", "b", "a"}},
      {"a conflict before a new file with new first, by size and sortfirst on the new one",
       true,
       true,
       {"Name n"},
       {"Name z"},
       {item("n", K::New, 0), item("z", K::Conflict, 100)},
       {"z", "n"}},
      {"sortfirst, then sortlast", false, false, {"Name f*"}, {"Name l*"},
       {item("l1", K::Changed), item("a", K::Changed), item("f1", K::Changed)}, {"f1", "a", "l1"}},
      {"matching first and last counts as first", false, false, {"Name x"}, {"Name x"},
       {item("a", K::Changed), item("x", K::Changed)}, {"x", "a"}},
      {"new first", true, false, {}, {}, {item("a", K::Changed), item("b", K::New)}, {"b", "a"}},
      {"new first off", false, false, {}, {}, {item("b", K::New), item("a", K::Changed)}, {"a", "b"}},
      {"by size, equal sizes by path", false, true, {}, {},
       {item("c", K::Changed, 5), item("b", K::Changed, 9), item("a", K::Changed, 5)}, {"a", "c", "b"}},
      {"stable among equals", false, false, {}, {},
       {item("p", K::Changed, 0, "P2"), item("p", K::Changed, 0, "P1")}, {"p=P2", "p=P1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row set, its patterns included, before this row's settings go in.
    Prefs::resetToDefaults();
    Prefs::set(Sortri::sortnewfirst(), c.newFirst);
    Prefs::set(Sortri::sortbysize(), c.bySize);
    Pred::intern(Sortri::sortfirst(), c.first);
    Pred::intern(Sortri::sortlast(), c.last);
    EXPECT_EQ(order(c.items), c.expected);
  }
}

TEST_F(SortriTest, NewFirstIsReadWhenTheComparisonIsMade) {
  // Made while new-first is off, and it has to keep that setting after the preference changes.
  Sortri::Comparison before = Sortri::compareReconItems();
  Prefs::set(Sortri::sortnewfirst(), true);
  Prefs::set(Sortri::sortbysize(), true);  // read at every comparison
  Common::reconItem changed = item("a", K::Changed, 1), fresh = item("b", K::New, 2);
  // The changed item wins by size, 1 against 2, and by path, a against b. Only new-first can turn
  // the sign round, as it does for the comparison made afterwards.
  EXPECT_LT(before(changed, fresh), 0);
  EXPECT_GT(Sortri::compareReconItems()(changed, fresh), 0);
  Prefs::set(Sortri::sortbysize(), false);
  EXPECT_LT(before(changed, fresh), 0);
  EXPECT_EQ(before(changed, changed), 0);
}

TEST_F(SortriTest, SortMenuSavesOnceAndRestores) {
  Pred::intern(Sortri::sortfirst(), {"Name a"});
  Prefs::set(Sortri::sortbysize(), true);
  // The first menu call keeps the settings in force: by size on, new-first off, one sortfirst
  // pattern. Later calls must not overwrite them. This call also toggles new-first, so the second
  // one turns it off again.
  Sortri::sortNewFirst();
  EXPECT_TRUE(Prefs::read(Sortri::sortnewfirst()));
  Sortri::sortNewFirst();
  EXPECT_FALSE(Prefs::read(Sortri::sortnewfirst()));
  Sortri::sortByName();
  EXPECT_FALSE(Prefs::read(Sortri::sortbysize()));
  EXPECT_TRUE(Pred::extern_(Sortri::sortfirst()).empty());
  Sortri::sortBySize();
  EXPECT_TRUE(Prefs::read(Sortri::sortbysize()));
  // Set directly, to have a value that differs from the kept one when restoring.
  Prefs::set(Sortri::sortnewfirst(), true);

  Sortri::restoreDefaultSettings();
  EXPECT_FALSE(Prefs::read(Sortri::sortnewfirst()));
  EXPECT_TRUE(Prefs::read(Sortri::sortbysize()));
  EXPECT_EQ(Pred::extern_(Sortri::sortfirst()), (std::vector<std::string>{"Name a"}));
  EXPECT_TRUE(Pred::extern_(Sortri::sortlast()).empty());
  // The kept settings stay: restoring again after more changes gives them back.
  Sortri::zeroSortingPrefs();
  Sortri::restoreDefaultSettings();
  EXPECT_TRUE(Prefs::read(Sortri::sortbysize()));
  // Restoring counts as setting the preference, even though the value given back is false.
  EXPECT_TRUE(Prefs::setExplicitly(Sortri::sortnewfirst()));
}

// The fixture has just forgotten any kept settings, so there is nothing to go back to and the
// present value must survive.
TEST_F(SortriTest, RestoreWithoutSaveDoesNothing) {
  Prefs::set(Sortri::sortbysize(), true);
  Sortri::restoreDefaultSettings();
  EXPECT_TRUE(Prefs::read(Sortri::sortbysize()));
}

TEST(Sortri, CombineAndInvert) {
  // The first result that is not zero decides, so -1 wins and the 1 after it is not considered.
  // With only zeros, or an empty list, the items count as equal.
  EXPECT_EQ(Sortri::combineCmp({0, 0, -1, 1}), -1);
  EXPECT_EQ(Sortri::combineCmp({0, 0}), 0);
  EXPECT_EQ(Sortri::combineCmp({}), 0);
  EXPECT_EQ(Sortri::invertCmp(1), -1);
}

}  // namespace
