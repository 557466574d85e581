#include "lwt/pqueue.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

// Pairs ordered by their first member only, so ties are visible.
struct ByFirst {
  using t = std::pair<int, int>;
  static int compare(const t& a, const t& b) { return a.first < b.first ? -1 : a.first > b.first ? 1 : 0; }
};
using Q = Pqueue::Make<ByFirst>;

std::vector<int> drain(Q::heap h) {
  std::vector<int> out;
  while (!Q::is_empty(h)) {
    out.push_back(Q::find_min(h).first);
    h = Q::remove_min(h);
  }
  return out;
}

TEST(Pqueue, OrderTiesAndPersistence) {
  Q::heap h = Q::empty();
  for (int x : {3, 1, 2}) h = Q::add({x, 0}, h);
  Q::heap kept = h;
  EXPECT_EQ(drain(h), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(kept), (std::vector<int>{1, 2, 3}));

  Q::heap ties = Q::add({5, 2}, Q::add({5, 1}, Q::empty()));
  auto first = Q::find_min(ties);
  auto second = Q::find_min(Q::remove_min(ties));
  EXPECT_NE(first.second, second.second);
  EXPECT_TRUE(Q::is_empty(Q::remove_min(Q::remove_min(ties))));

  EXPECT_THROW(Q::find_min(Q::empty()), NotFound);
  EXPECT_THROW(Q::remove_min(Q::empty()), NotFound);
}

// Equal elements come out in the order the heap's tie rules give: a link
// keeps the first tree's root, and the scan takes the later of equal roots.
TEST(Pqueue, TieOrder) {
  struct Case {
    std::vector<int> added;  // second members, all with first member 5
    std::vector<int> removed;
  };
  for (const Case& c : {Case{{1, 2}, {2, 1}}, Case{{1, 2, 3}, {2, 1, 3}}, Case{{1, 2, 3, 4}, {4, 2, 1, 3}}}) {
    Q::heap h = Q::empty();
    for (int x : c.added) h = Q::add({5, x}, h);
    std::vector<int> out;
    while (!Q::is_empty(h)) {
      out.push_back(Q::find_min(h).second);
      h = Q::remove_min(h);
    }
    EXPECT_EQ(out, c.removed) << c.added.size();
  }
}

TEST(Pqueue, UnionAndRandomised) {
  std::mt19937 rng(7);
  std::vector<int> all;
  Q::heap a = Q::empty(), b = Q::empty();
  for (int i = 0; i < 2000; i++) {
    int x = static_cast<int>(rng() % 500);
    all.push_back(x);
    if (i % 3)
      a = Q::add({x, i}, a);
    else
      b = Q::add({x, i}, b);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(drain(Q::union_(a, b)), all);
}

}  // namespace
