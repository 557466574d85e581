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
