/*
 * Checks the persistent balanced map against std::map, against hand-written tables and at large
 * sizes. Two comparators drive it: a plain integer one, and a string one whose order depends on a
 * global flag, so that a map can be built under one order and examined under another. Small
 * helpers build maps by repeated adds and flatten them back to vectors for comparison. Since add
 * and remove return new maps, the tests assign the result back to move on and keep earlier copies
 * to prove that these do not change.
 */
#include "zbase/mymap.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/small_stack.hpp"

namespace {

struct IntCmp {
  // Yields -1, 0 or 1 without subtracting the keys, which could overflow for values far apart.
  int operator()(int a, int b) const { return (a > b) - (a < b); }
};
using IntMap = MyMap::Make<int, int, IntCmp>;

// Stands in for the active case mode: the comparator reads it at each call.
bool caseInsensitive = false;

// Limits the case-insensitive order to a block. The destructor sets the flag to false rather than
// to its former value, so an inner guard would end the mode for an enclosing one too.
struct CaseModeGuard {
  explicit CaseModeGuard(bool insensitive) { caseInsensitive = insensitive; }
  ~CaseModeGuard() { caseInsensitive = false; }
};

// Orders by unsigned bytes, and a proper prefix sorts first. Folding touches ASCII letters alone
// and can reverse an order: "Z" (0x5A) precedes "a" (0x61), but once folded to "z" (0x7A) it
// follows it.
struct NameCmp {
  int operator()(const std::string& a, const std::string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (caseInsensitive) {
        if (x >= 'A' && x <= 'Z') x += 0x20;
        if (y >= 'A' && y <= 'Z') y += 0x20;
      }
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
};
using NameMap = MyMap::Make<std::string, int, NameCmp>;

// Lists the pairs in the order iter visits them, so comparing with a sorted vector checks the
// order as well as the contents.
template <typename M>
std::vector<std::pair<typename M::key_type, typename M::mapped_type>> bindings(const M& m) {
  std::vector<std::pair<typename M::key_type, typename M::mapped_type>> out;
  m.iter([&out](const auto& k, const auto& v) { out.emplace_back(k, v); });
  return out;
}

// Adds one pair at a time, so the order of the list shapes the tree, and a repeated key keeps its
// last value.
IntMap ofList(const std::vector<std::pair<int, int>>& kvs) {
  IntMap m;
  for (const auto& [k, v] : kvs) m = m.add(k, v);
  return m;
}

NameMap ofNames(const std::vector<std::string>& keys) {
  NameMap m;
  for (const auto& k : keys) m = m.add(k, 0);
  return m;
}

// The height allowed a tree of n bindings whose sibling heights differ by at
// most 2, measured loosely.
double heightBound(std::size_t n) { return 1.45 * std::log2(static_cast<double>(n) + 1) + 2; }

using TestSupport::onSmallStack;

// Random adds and removes against std::map, keeping every 250th version of
// both: old versions must still hold exactly what they held.
TEST(MyMap, AgreesWithStdMapAndOldVersionsStayIntact) {
  // The fixed seed makes every run take the same steps, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> key(0, 999), op(0, 2);
  IntMap m;
  std::map<int, int> ref;
  std::vector<std::pair<IntMap, std::map<int, int>>> versions;
  for (int i = 0; i < 20000; ++i) {
    const int k = key(rng);
    // One draw in three removes. With 1000 possible keys and 20000 steps, replacing a present key
    // and removing an absent one both come up often.
    if (op(rng) == 0) {
      const IntMap before = m;
      m = m.remove(k);
      ref.erase(k);
      // Removing a key that was not there must leave an equal map.
      if (!before.mem(k)) {
        EXPECT_TRUE(IntMap::equal(std::equal_to<>(), before, m));
      }
    } else {
      m = m.add(k, i);
      ref[k] = i;
    }
    // Saves 80 snapshots, at steps 0, 250 and so on up to 19750. They are checked only after the
    // loop, when later updates have had their chance to disturb shared nodes.
    if (i % 250 == 0) versions.emplace_back(m, ref);
  }
  for (const auto& [map, expected] : versions) {
    const std::vector<std::pair<int, int>> want(expected.begin(), expected.end());
    ASSERT_EQ(want, bindings(map));
    EXPECT_LE(map.height(), heightBound(expected.size()));
    // Probes every seventh key, present or not, so both the found and the NotFound paths run on
    // each snapshot.
    for (int k = 0; k < 1000; k += 7) {
      const auto it = expected.find(k);
      ASSERT_EQ(it != expected.end(), map.mem(k));
      if (it != expected.end()) {
        EXPECT_EQ(it->second, map.find(k));
        // The map's element has a const key, so it is copied into a plain pair to match the type
        // findi returns.
        EXPECT_EQ((std::pair<int, int>(*it)), map.findi(k));
      } else {
        EXPECT_THROW(map.find(k), NotFound);
        EXPECT_THROW(map.findi(k), NotFound);
      }
    }
  }
}

TEST(MyMap, EmptyMap) {
  const IntMap m = IntMap::empty();
  EXPECT_TRUE(m.is_empty());
  EXPECT_FALSE(m.add(1, 1).is_empty());
  EXPECT_TRUE(m.add(1, 1).remove(1).is_empty());
  EXPECT_TRUE(m.remove(1).is_empty());
  EXPECT_EQ(0, m.height());
  EXPECT_EQ(0u, m.size());
  EXPECT_THROW(m.find(1), NotFound);
  EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(m.validate()));
}

// Under the folded order "FOO" equals "Foo", so the add replaces the key as well as the value and
// the size stays 2. The older map still answers with "Foo" and 1.
TEST(MyMap, AddReplacesStoredSpelling) {
  CaseModeGuard mode(true);
  const NameMap m = NameMap().add("Foo", 1).add("bar", 2);
  const NameMap m2 = m.add("FOO", 3);
  EXPECT_EQ((std::pair<std::string, int>("FOO", 3)), m2.findi("foo"));
  EXPECT_EQ(2u, m2.size());
  EXPECT_EQ((std::pair<std::string, int>("Foo", 1)), m.findi("fOO"));
}

// Maps built under the case-sensitive order, then checked after the order
// became case-insensitive.
TEST(MyMap, ValidateAfterTheOrderChanged) {
  using V = NameMap::Validity;
  struct Case {
    std::vector<std::string> keys;
    V expected;
  };
  // Keys are compared as neighbours in their stored order. "A", "B", "a", "b" is sorted by bytes,
  // but folded it reads a, b, a, b, and the step from "B" to "a" goes down, hence Invalid. A
  // Duplicate names the earlier key of its pair: "aB" for the pair "aB", "ab".
  const std::vector<Case> cases = {
      {{}, MyMap::Ok{}},
      {{"a"}, MyMap::Ok{}},
      {{"a", "b", "c"}, MyMap::Ok{}},
      {{"a", "A"}, MyMap::Duplicate<std::string>{"A"}},
      // Several duplicates: the last pair in key order wins.
      {{"AB", "Ab", "aB", "ab"}, MyMap::Duplicate<std::string>{"aB"}},
      {{"A", "B", "a", "b"}, MyMap::Invalid<std::string>{"B", "a"}},
      // Several out-of-order pairs: the first wins.
      {{"AZ", "Aa", "BZ", "Ba"}, MyMap::Invalid<std::string>{"AZ", "Aa"}},
      // An out-of-order pair beats a duplicate before or after it.
      {{"AZ", "Aa", "C", "c"}, MyMap::Invalid<std::string>{"AZ", "Aa"}},
      {{"A", "a", "aZ", "aa"}, MyMap::Invalid<std::string>{"aZ", "aa"}},
  };
  // Turns a result into text so that a mismatch prints the kind and the keys.
  const auto show = [](const V& v) {
    if (const auto* d = std::get_if<MyMap::Duplicate<std::string>>(&v)) return "Duplicate " + d->k;
    if (const auto* i = std::get_if<MyMap::Invalid<std::string>>(&v)) return "Invalid " + i->k1 + " " + i->k2;
    return std::string("Ok");
  };
  for (const auto& c : cases) {
    const NameMap m = ofNames(c.keys);
    EXPECT_EQ("Ok", show(m.validate()));
    // The guard must come after the map is built and first validated. It ends with each turn of
    // the loop, so the next map is again built under the case-sensitive order.
    CaseModeGuard mode(true);
    EXPECT_EQ(show(c.expected), show(m.validate())) << ::testing::PrintToString(c.keys);
  }
}

TEST(MyMap, TraversalOrders) {
  const IntMap m = ofList({{3, 30}, {1, 10}, {4, 40}, {2, 20}, {5, 50}});
  // Each key is put at the front, so an ascending result means that fold passes the largest key
  // first, unlike iter.
  const auto keys = m.fold([](int k, int, std::vector<int> acc) {
    acc.insert(acc.begin(), k);
    return acc;
  }, std::vector<int>{});
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), keys);

  std::vector<int> seen;
  // The recorded values show that map calls its function in ascending key order. The result may
  // hold another type, here double: 30 becomes 15.0 under key 3.
  const auto halves = m.map([&seen](int v) {
    seen.push_back(v);
    return v / 2.0;
  });
  EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 50}), seen);
  EXPECT_EQ(15.0, halves.find(3));
  // Mapping values keeps the shape of the tree, so the heights agree.
  EXPECT_EQ(m.height(), halves.height());

  seen.clear();
  const auto named = m.mapi([&seen](int k, int v) {
    seen.push_back(k);
    return std::to_string(k + v);
  });
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), seen);
  EXPECT_EQ("44", named.find(4));
}

TEST(MyMap, MapiiRespellsKeysAndRefusesOthers) {
  CaseModeGuard mode(true);
  NameMap m;
  for (const char* k : {"alpha", "Beta", "gamma", "delta", "Eps"}) m = m.add(k, 1);
  const auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c -= 0x20;
    return s;
  };
  std::vector<std::string> seen;
  // The callback may return a new spelling as long as it compares equal to the old key. That lets
  // the tree keep its shape without reordering.
  const auto respelt = m.mapii([&](const std::string& k, int v) {
    seen.push_back(k);
    return std::pair(upper(k), v + 1);
  });
  EXPECT_EQ((std::vector<std::string>{"alpha", "Beta", "delta", "Eps", "gamma"}), seen);
  EXPECT_EQ((std::pair<std::string, int>("DELTA", 2)), respelt.findi("delta"));
  EXPECT_EQ(m.height(), respelt.height());
  EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(respelt.validate()));
  EXPECT_EQ("delta", m.findi("DELTA").first);

  try {
    // "gamma2" does not compare equal to "gamma" even when case is ignored, so the whole call must
    // throw.
    m.mapii([](const std::string& k, int v) { return std::pair(k == "gamma" ? std::string("gamma2") : k, v); });
    ADD_FAILURE() << "no error";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ("Map.mapii", e.text);
  }
}

TEST(MyMap, CompareAndEqual) {
  using L = std::vector<std::pair<int, int>>;
  struct Case {
    L a, b;
    int sign;
  };
  // Bindings are compared in key order, the key before the value, and a map that runs out first is
  // smaller. In the last row the keys 3 and 2 decide, so the values 0 and 9 are not reached. The
  // row before it shows that insertion order does not matter.
  const std::vector<Case> cases = {
      {{}, {}, 0},
      {{}, {{1, 1}}, -1},
      {{{1, 1}}, {{1, 2}}, -1},
      {{{1, 1}, {2, 0}}, {{1, 1}}, 1},
      {{{1, 5}}, {{2, 0}}, -1},
      {{{1, 1}, {2, 2}, {3, 3}}, {{3, 3}, {1, 1}, {2, 2}}, 0},
      {{{1, 1}, {3, 0}}, {{1, 1}, {2, 9}}, 1},
  };
  const auto icmp = [](int x, int y) { return (x > y) - (x < y); };
  for (const auto& c : cases) {
    const IntMap a = ofList(c.a), b = ofList(c.b);
    const int got = IntMap::compare(icmp, a, b);
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1. Swapping the arguments
    // must then flip it.
    EXPECT_EQ(c.sign, (got > 0) - (got < 0)) << ::testing::PrintToString(c.a) << ::testing::PrintToString(c.b);
    const int back = IntMap::compare(icmp, b, a);
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0));
    EXPECT_EQ(c.sign == 0, IntMap::equal(std::equal_to<>(), a, b));
  }
}

TEST(MyMap, OfSortedVector) {
  std::vector<std::pair<int, int>> kvs;
  // Even keys leave gaps, so 15 can serve below as an absent key between 14 and 16.
  for (int i = 0; i < 1000; ++i) kvs.emplace_back(2 * i, i);
  const IntMap m = IntMap::ofSortedVector(kvs);
  EXPECT_EQ(kvs, bindings(m));
  // Ten levels is the least possible: nine hold at most 511 bindings, ten hold up to 1023.
  EXPECT_EQ(10, m.height());
  EXPECT_EQ(7, m.find(14));
  EXPECT_FALSE(m.mem(15));
  EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(m.validate()));
  EXPECT_EQ(1000u, m.add(15, 0).remove(15).size());

  // Untrusted input is checked afterwards.
  std::swap(kvs[10], kvs[11]);
  // Positions 10 and 11 held the keys 20 and 22. After the swap the build still succeeds, and
  // validate reports the pair as stored, 22 then 20.
  const auto v = IntMap::ofSortedVector(kvs).validate();
  ASSERT_TRUE(std::holds_alternative<MyMap::Invalid<int>>(v));
  EXPECT_EQ(22, std::get<MyMap::Invalid<int>>(v).k1);
  EXPECT_EQ(20, std::get<MyMap::Invalid<int>>(v).k2);
  EXPECT_TRUE(IntMap::ofSortedVector({}).is_empty());
}

// Archive directories hold a map of their own kind.
struct Dir {
  int size = 0;
  // Dir is still incomplete at this point, so the map type must accept a value type whose
  // definition is not finished.
  MyMap::Make<std::string, Dir, NameCmp> children;
};

TEST(MyMap, ValuesHoldingMapsOfTheirOwnType) {
  Dir inner{1, {}};
  Dir outer{2, MyMap::Make<std::string, Dir, NameCmp>().add("x", inner)};
  Dir root{3, MyMap::Make<std::string, Dir, NameCmp>().add("a", outer)};
  EXPECT_EQ(1, root.children.find("a").children.find("x").size);
}

TEST(MyMap, MillionAddsStayBalancedInLittleStack) {
  // The whole body runs on a reduced stack, so recursion may go as deep as the tree is high, about
  // 30 levels for a million bindings, but not as deep as the number of bindings.
  onSmallStack([] {
    const int n = 1'000'000;
    IntMap m;
    for (int i = 0; i < n; ++i) m = m.add(i, i);
    EXPECT_LE(m.height(), heightBound(n));
    EXPECT_EQ(static_cast<std::size_t>(n), m.size());
    EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(m.validate()));
    // The sum is 499,999,500,000, too large for a 32-bit int.
    long long sum = 0;
    m.iter([&sum](int, int v) { sum += v; });
    EXPECT_EQ(static_cast<long long>(n) * (n - 1) / 2, sum);

    // Removing always from the left edge keeps it balanced.
    const int cut = 100'000;
    // Takes away the keys 0 to 99999, so 100000 becomes the smallest one left.
    for (int i = 0; i < cut; ++i) m = m.remove(i);
    EXPECT_LE(m.height(), heightBound(n - cut));
    EXPECT_EQ(cut, m.find(cut));
    EXPECT_FALSE(m.mem(cut - 1));

    // Random order, including the tree's destruction, in the same stack.
    std::vector<int> keys(200'000);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    IntMap r;
    for (int k : keys) r = r.add(k, k);
    EXPECT_LE(r.height(), heightBound(keys.size()));
    // The keys are already shuffled, so their first half is a random selection and the removals
    // fall all over the tree.
    for (std::size_t i = 0; i < keys.size() / 2; ++i) r = r.remove(keys[i]);
    EXPECT_LE(r.height(), heightBound(keys.size() / 2));
    EXPECT_EQ(keys.size() / 2, r.size());
  });
}

}  // namespace
