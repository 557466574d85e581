/*
 * Runs the Safelist functions over vectors and pins down results, error kinds and texts, the order
 * in which callbacks run, sort stability and behaviour on three million elements. Error cases are
 * table rows holding closures; raised runs each one and turns its outcome into a string to compare
 * with the row's expected text. The order test records its callbacks' arguments in captured
 * vectors and counters, which it resets between checks. No mutable state is shared between the
 * tests, so they may run in any order.
 */
#include "zbase/safelist.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/small_stack.hpp"

namespace {

using IntList = std::vector<int>;
using Rows = std::vector<IntList>;

// The kind and text of what fn raises, "" when it returns.
std::string raised(const std::function<void()>& fn) {
  // An exception of any other type passes straight through, so it cannot be mistaken for one of
  // the expected outcomes.
  try {
    fn();
  } catch (const InvalidArgument& e) {
    return "InvalidArgument " + e.text;
  } catch (const Failure& e) {
    return "Failure " + e.text;
  } catch (const NotFound&) {
    return "NotFound";
  }
  // The empty string cannot collide with an error, because each error string begins with the name
  // of its kind.
  return "";
}

using TestSupport::onSmallStack;

TEST(Safelist, ErrorsAndTheirTexts) {
  const auto even = [](int x) { return x % 2 == 0; };
  const auto add = [](int a, int b) { return a + b; };
  const std::vector<std::pair<std::string, int>> kv = {{"a", 1}};
  // The call is deferred in a closure: building the table raises nothing, and one row's exception
  // is dealt with before the next row runs.
  struct Case {
    const char* what;
    std::function<void()> op;
    std::string expected;
  };
  // The texts tell apart which check fired. A second transpose row that is longer, or short by
  // exactly one, gives the plain text; one short by two or more, such as (1,2,3) with (4), gives
  // the "(2)" text. A negative nth index is InvalidArgument even on an empty list, while index 2
  // of two elements is a Failure. The map2 rows expect the name List.rev_map2, not map2.
  const std::vector<Case> cases = {
      {"map2 of lengths 2 and 3", [&] { Safelist::map2(add, IntList{1, 2}, IntList{1, 2, 3}); },
       "InvalidArgument List.rev_map2"},
      {"map2 of lengths 1 and 0", [&] { Safelist::map2(add, IntList{1}, IntList{}); }, "InvalidArgument List.rev_map2"},
      {"iter2", [&] { Safelist::iter2([](int, int) {}, IntList{1}, IntList{}); }, "InvalidArgument List.iter2"},
      {"combine", [&] { Safelist::combine(IntList{1}, IntList{}); }, "InvalidArgument Util.combine"},
      {"transpose (1,2) (3)", [&] { Safelist::transpose(Rows{{1, 2}, {3}}); }, "InvalidArgument Safelist.transpose"},
      {"transpose (1) (3,4)", [&] { Safelist::transpose(Rows{{1}, {3, 4}}); }, "InvalidArgument Safelist.transpose"},
      {"transpose (1,2,3) (4,5)", [&] { Safelist::transpose(Rows{{1, 2, 3}, {4, 5}}); },
       "InvalidArgument Safelist.transpose"},
      {"transpose (1,2,3) (4)", [&] { Safelist::transpose(Rows{{1, 2, 3}, {4}}); },
       "InvalidArgument Safelist.transpose (2)"},
      {"transpose (1,2) ()", [&] { Safelist::transpose(Rows{{1, 2}, {}}); }, "InvalidArgument Safelist.transpose (2)"},
      {"transpose (1,2) (3,4,5)", [&] { Safelist::transpose(Rows{{1, 2}, {3, 4, 5}}); },
       "InvalidArgument Safelist.transpose"},
      {"hd", [&] { Safelist::hd(IntList{}); }, "Failure hd"},
      {"tl", [&] { Safelist::tl(IntList{}); }, "Failure tl"},
      {"nth past the end", [&] { Safelist::nth(IntList{1, 2}, 2); }, "Failure nth"},
      {"nth negative", [&] { Safelist::nth(IntList{1, 2}, -1); }, "InvalidArgument List.nth"},
      {"nth negative of empty", [&] { Safelist::nth(IntList{}, -1); }, "InvalidArgument List.nth"},
      {"find", [&] { Safelist::find(even, IntList{1, 3}); }, "NotFound"},
      {"assoc", [&] { Safelist::assoc("b", kv); }, "NotFound"},
      {"equal lengths are fine", [&] { Safelist::combine(IntList{1}, IntList{2}); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, raised(c.op)) << c.what;
}

TEST(Safelist, EdgeCases) {
  using KV = std::vector<std::pair<char, int>>;
  // Both pairs with key 'a' go, not just the first; likewise remove on the next line drops both 1s
  // and leaves {2}.
  EXPECT_EQ((KV{{'b', 2}}), Safelist::remove_assoc('a', KV{{'a', 1}, {'b', 2}, {'a', 3}}));
  EXPECT_EQ((IntList{2}), Safelist::remove(1, IntList{1, 2, 1}));
  EXPECT_TRUE(Safelist::allElementsEqual(IntList{}));
  EXPECT_TRUE(Safelist::allElementsEqual(IntList{7}));
  EXPECT_TRUE(Safelist::allElementsEqual(IntList{7, 7, 7}));
  // The odd one out comes last, so comparing only the first two elements would wrongly pass.
  EXPECT_FALSE(Safelist::allElementsEqual(IntList{1, 1, 2}));

  struct T {
    Rows in, out;
  };
  // Element j of input row i becomes element i of output row j, so a 2 by 3 input gives 3 rows of
  // 2. The first row sets the number of output rows: {{}, {1}} gives an empty result and no error,
  // although the second row has an element.
  const std::vector<T> transposes = {
      {{{1, 2, 3}, {4, 5, 6}}, {{1, 4}, {2, 5}, {3, 6}}},
      {{}, {}},
      {{{}, {1}}, {}},
      {{{1}}, {{1}}},
      {{{1}, {2}, {3}}, {{1, 2, 3}}},
  };
  for (const auto& t : transposes) EXPECT_EQ(t.out, Safelist::transpose(t.in));
}

// Which elements a caller function sees, and when, is part of the contract:
// callers count, log and raise from inside them.
TEST(Safelist, OrderOfApplication) {
  // Shared by the recording lambdas below through a reference, so it must be cleared before each
  // new check.
  std::vector<int> seen;
  const auto record = [&seen](int x) {
    seen.push_back(x);
    return x * 10;
  };
  EXPECT_EQ((IntList{10, 20, 30}), Safelist::map(record, IntList{1, 2, 3}));
  EXPECT_EQ((IntList{1, 2, 3}), seen);
  seen.clear();
  // Only the result is reversed; the function still sees 1, 2, 3 from front to back.
  EXPECT_EQ((IntList{30, 20, 10}), Safelist::rev_map(record, IntList{1, 2, 3}));
  EXPECT_EQ((IntList{1, 2, 3}), seen);

  seen.clear();
  // Puts x in front of the accumulator, so a right fold rebuilds the list in its original order.
  // Starting from {9}, the steps are {3, 9}, {2, 3, 9} and {1, 2, 3, 9}, which is why seen ends up
  // as {3, 2, 1}.
  const auto cons = [&seen](int x, IntList acc) {
    seen.push_back(x);
    acc.insert(acc.begin(), x);
    return acc;
  };
  EXPECT_EQ((IntList{1, 2, 3, 9}), Safelist::fold_right(cons, IntList{1, 2, 3}, IntList{9}));
  EXPECT_EQ((IntList{3, 2, 1}), seen);
  // The brackets show the nesting: "a" becomes "(a1)", then "((a1)2)", then "(((a1)2)3)".
  EXPECT_EQ("(((a1)2)3)", Safelist::fold_left([](std::string a, int x) { return "(" + a + std::to_string(x) + ")"; },
                                              std::string("a"), IntList{1, 2, 3}));

  // map2 and iter2 run over the common prefix before they raise.
  int calls = 0;
  // The comma operator counts the call and then yields the sum. Pairs (1,1) and (2,2) are visited
  // before the length mismatch raises, hence two calls.
  EXPECT_THROW(Safelist::map2([&calls](int a, int b) { return ++calls, a + b; }, IntList{1, 2}, IntList{1, 2, 3}),
               InvalidArgument);
  EXPECT_EQ(2, calls);
  calls = 0;
  EXPECT_THROW(Safelist::iter2([&calls](int, int) { ++calls; }, IntList{1, 2, 3}, IntList{1}), InvalidArgument);
  EXPECT_EQ(1, calls);
  EXPECT_EQ((IntList{5, 7}), Safelist::map2([](int a, int b) { return a + b; }, IntList{1, 2}, IntList{4, 5}));

  std::vector<std::pair<std::size_t, char>> indexed;
  Safelist::iteri([&indexed](std::size_t i, char c) { indexed.emplace_back(i, c); }, std::vector<char>{'x', 'y'});
  EXPECT_EQ((std::vector<std::pair<std::size_t, char>>{{0, 'x'}, {1, 'y'}}), indexed);

  // A caller's exception passes through as it was raised.
  struct Mine : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const IntList in{1, 2, 3};
  // Mine is local to this test, so a wrapped or translated exception would not match. It is thrown
  // at the second element, when map is already part way through.
  EXPECT_THROW(Safelist::map([](int x) -> int { if (x == 2) throw Mine("two"); return x; }, in), Mine);
  EXPECT_EQ((IntList{1, 2, 3}), in);
}

TEST(Safelist, JoiningAndPairs) {
  EXPECT_EQ((IntList{1, 2, 3}), Safelist::append(IntList{1}, IntList{2, 3}));
  EXPECT_EQ((IntList{1}), Safelist::append(IntList{1}, IntList{}));
  // Just the first list is reversed before the second is joined on: {1, 2} turns into {2, 1}, then
  // 3 follows.
  EXPECT_EQ((IntList{2, 1, 3}), Safelist::rev_append(IntList{1, 2}, IntList{3}));
  EXPECT_EQ((IntList{3, 2, 1}), Safelist::rev(IntList{1, 2, 3}));
  EXPECT_EQ((IntList{1, 2, 3}), Safelist::concat(Rows{{1}, {}, {2, 3}}));
  EXPECT_EQ((IntList{1, 2, 3}), Safelist::flatten(Rows{{}, {1, 2}, {3}}));
  EXPECT_EQ((IntList{1, 1, 3, 3}), Safelist::flatten_map([](int x) { return IntList{x, x}; }, IntList{1, 3}));

  const auto pairs = Safelist::combine(IntList{1, 2}, std::vector<std::string>{"a", "b"});
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "a"}, {2, "b"}}), pairs);
  // Splitting undoes combine, so the two original lists must come back.
  const auto [firsts, seconds] = Safelist::split(pairs);
  EXPECT_EQ((IntList{1, 2}), firsts);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), seconds);
}

TEST(Safelist, SelectingAndLookingUp) {
  const IntList l{1, 2, 3, 4, 5};
  // Comparing with 1 is enough because l holds positive numbers; in C++ a negative odd number
  // leaves -1.
  const auto odd = [](int x) { return x % 2 == 1; };
  EXPECT_EQ((IntList{1, 3, 5}), Safelist::filter(odd, l));
  const auto parts = Safelist::partition(odd, l);
  EXPECT_EQ((IntList{1, 3, 5}), parts.first);
  EXPECT_EQ((IntList{2, 4}), parts.second);
  EXPECT_EQ(parts, Safelist::filterBoth(odd, l));

  EXPECT_EQ((std::vector<std::string>{"2", "4"}),
            Safelist::filterMap(
                [](int x) { return x % 2 ? std::nullopt : std::optional<std::string>(std::to_string(x)); }, l));
  // The two optionals are independent, so an element can land in both results, one or neither: 2
  // goes nowhere, 4 only to the first, 5 to both, as 5 and as 'f'.
  const auto both = Safelist::filterMap2(
      [](int x) {
        return std::pair(x > 3 ? std::optional<int>(x) : std::nullopt,
                         x % 2 ? std::optional<char>(static_cast<char>('a' + x)) : std::nullopt);
      },
      l);
  EXPECT_EQ((IntList{4, 5}), both.first);
  EXPECT_EQ((std::vector<char>{'b', 'd', 'f'}), both.second);

  EXPECT_EQ(2, Safelist::find([](int x) { return x > 1; }, l));
  // With no elements, for_all holds and exists does not, whatever the predicate.
  EXPECT_TRUE(Safelist::for_all(odd, IntList{}));
  EXPECT_FALSE(Safelist::exists(odd, IntList{}));
  EXPECT_FALSE(Safelist::for_all(odd, l));
  EXPECT_TRUE(Safelist::exists(odd, l));

  const std::vector<std::string> names{"a", "b"};
  EXPECT_TRUE(Safelist::mem("b", names));
  EXPECT_FALSE(Safelist::mem("c", names));
  const std::vector<std::pair<std::string, int>> kv{{"a", 1}, {"b", 2}, {"a", 3}};
  // The key "a" occurs twice and the first pair wins, giving 1 and not 3.
  EXPECT_EQ(1, Safelist::assoc("a", kv));

  EXPECT_EQ(1, Safelist::hd(l));
  EXPECT_EQ((IntList{2, 3, 4, 5}), Safelist::tl(l));
  EXPECT_EQ(5, Safelist::nth(l, 4));
  EXPECT_EQ(5u, Safelist::length(l));
}

TEST(Safelist, SortIsStable) {
  using P = std::pair<int, char>;
  // Pairs with equal keys carry different letters, so any swap among equals changes the result.
  const std::vector<P> in{{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}, {0, 'e'}};
  // A three-way comparison whose sign gives the order, not a less-than predicate. Subtraction
  // suits the small keys used here; keys near the limits of int could overflow.
  const auto byFirst = [](const P& x, const P& y) { return x.first - y.first; };
  const std::vector<P> expected{{0, 'e'}, {1, 'b'}, {1, 'd'}, {2, 'a'}, {2, 'c'}};
  EXPECT_EQ(expected, Safelist::stable_sort(byFirst, in));
  // Plain sort is held to the same stable order as stable_sort.
  EXPECT_EQ(expected, Safelist::sort(byFirst, in));
}

TEST(Safelist, MillionsOfElementsInLittleStack) {
  onSmallStack([] {
    // Long enough that one recursive call per element would need millions of stack frames. Each
    // element equals its index, so the expected values below can be computed from n.
    const std::size_t n = 3'000'000;
    IntList big(n);
    for (std::size_t i = 0; i < n; ++i) big[i] = static_cast<int>(i);

    const auto doubled = Safelist::map([](int x) { return 2 * x; }, big);
    EXPECT_EQ(2 * static_cast<int>(n - 1), doubled.back());
    // The total is 4,499,998,500,000, beyond a 32-bit int, so the accumulator starts as 0LL.
    const long long sum = Safelist::fold_right([](int x, long long a) { return a + x; }, big, 0LL);
    EXPECT_EQ(static_cast<long long>(n) * (n - 1) / 2, sum);
    EXPECT_EQ(sum, Safelist::fold_left([](long long a, int x) { return a + x; }, 0LL, big));
    EXPECT_EQ(2 * n, Safelist::append(big, big).size());
    EXPECT_EQ(2 * n, Safelist::concat(Rows{big, {}, big}).size());
    EXPECT_EQ(n / 2, Safelist::filter([](int x) { return x % 2 == 0; }, big).size());
    const auto zipped = Safelist::combine(big, doubled);
    EXPECT_EQ((std::pair<int, int>(7, 14)), zipped[7]);
  });
}

}  // namespace
