/*
 * Checks the Tree builder, its walks and its codec by turning trees into text or lists of pairs
 * and comparing those. A script of cursor moves drives a builder from start to finish, after which
 * show prints the shape and flat lists the values with their paths. The deep and wide cases use
 * int trees, plain loops and counts instead, inside onSmallStack, because show itself recurses
 * once per level. The codec cases go both ways: finished trees must survive encoding and decoding,
 * and byte strings assembled by hand must be refused with a DecodeError. The cases share no
 * mutable state, so they can run in any order.
 */
#include "support/tree.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/raised.hpp"
#include "support/small_stack.hpp"
#include "zbase/errors.hpp"

namespace {

using T = Tree::t<std::string, std::string>;
using B = Tree::builder<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The shape of a small tree: "T(v)" for a Tip, "B(v)[label:sub ...]" or
// "B[...]" for a Branch.
std::string show(const T& t) {
  if (const auto* tip = t.tip()) return "T(" + tip->value + ")";
  // What is not a Tip is taken to be a Branch, the empty tree included, which prints as "B[]".
  const auto* b = t.branch();
  std::string s = "B";
  if (b->value) s += "(" + *b->value + ")";
  s += "[";
  for (std::size_t i = 0; i < b->children.size(); ++i)
    s += (i ? " " : "") + b->children[i].first + ":" + show(b->children[i].second);
  return s + "]";
}

// A script of cursor moves: ">a" enters a, "=v" adds v, "<" leaves.
B run(B b, const std::vector<std::string>& script) {
  // The builder is taken by value and moved from step to step, so a caller that passes an lvalue
  // keeps its own builder as it was. A step starting with neither '>' nor '=' counts as a leave.
  for (const std::string& step : script) {
    if (step[0] == '>')
      b = Tree::enter(std::move(b), step.substr(1));
    else if (step[0] == '=')
      b = Tree::add(std::move(b), step.substr(1));
    else
      b = Tree::leave(std::move(b));
  }
  return b;
}

// Extends a path by one label, in the argument order the walks use: the path so far, then the
// label.
const auto slash = [](const std::string& p, const std::string& l) { return p + "/" + l; };

// The root's own value gets the bare path "p"; a child entered as "a" gets "p/a".
Pairs flat(const T& t) { return Tree::flatten(t, std::string("p"), slash, Pairs{}); }

// The size column counts values, not nodes: B[a:B[b:T(w)]] has three nodes but size 1. A node with
// a value and no children must come out as a Tip, one with children as a Branch.
TEST(Tree, BuildingGivesTheseShapes) {
  struct Case {
    std::vector<std::string> script;
    std::string shape;
    bool empty;
    std::int64_t size;
  };
  const std::vector<Case> cases = {
      {{}, "B[]", true, 0},
      {{">a", "<"}, "B[]", true, 0},
      {{">a", "=v", "<"}, "B[a:T(v)]", false, 1},
      {{">a", "=v", ">b", "=w", "<", "<"}, "B[a:B(v)[b:T(w)]]", false, 2},
      {{"=r"}, "T(r)", false, 1},
      {{"=r", ">a", "=v", "<"}, "B(r)[a:T(v)]", false, 2},
      // An intermediate node with no value of its own stays as a Branch.
      {{">a", ">b", "=w", "<", "<"}, "B[a:B[b:T(w)]]", false, 1},
      // Empty grandchildren vanish all the way up.
      {{">a", ">b", ">c", "<", "<", "<"}, "B[]", true, 0},
      // A later value replaces the earlier one.
      {{">a", "=v", "=v2", "<"}, "B[a:T(v2)]", false, 1},
      // Entering order is kept, and a label entered twice gives two children.
      {{">b", "=1", "<", ">a", "=2", "<", ">b", "=3", "<"}, "B[b:T(1) a:T(2) b:T(3)]", false, 3},
      {{">a", "<", ">b", "=1", "<"}, "B[b:T(1)]", false, 1},
  };
  for (const Case& c : cases) {
    // The script goes into each failure message, since all cases fail on the same source lines.
    std::string where = ::testing::PrintToString(c.script);
    T t = Tree::finish(run(Tree::start<std::string, std::string>(), c.script));
    EXPECT_EQ(c.shape, show(t)) << where;
    EXPECT_EQ(c.empty, Tree::is_empty(t)) << where;
    EXPECT_EQ(c.size, Tree::size(t)) << where;
  }
}

TEST(Tree, LeavingTheTopAndFinishingOpenLevelsAreRefused) {
  using TestSupport::raisedText;
  EXPECT_EQ("Tree.leave", raisedText<InvalidArgument>([] { Tree::leave(Tree::start<std::string, std::string>()); }));
  // The first "<" closes a and is legal; the second finds no open level and must be refused.
  EXPECT_EQ("Tree.leave",
            raisedText<InvalidArgument>([] { run(Tree::start<std::string, std::string>(), {">a", "<", "<"}); }));
  // Level a is still open here, and finish must refuse it rather than close it quietly.
  EXPECT_EQ("Tree.finish", raisedText<InvalidArgument>(
                               [] { Tree::finish(run(Tree::start<std::string, std::string>(), {">a", "=v"})); }));
}

TEST(Tree, BuildersAreValuesThatOperationsDoNotChange) {
  B top = Tree::start<std::string, std::string>();
  // The builders in this test are passed as lvalues, not moved, because each one is looked at
  // again after later operations have started from it.
  B a = Tree::enter(top, std::string("a"));
  B withV = Tree::add(a, std::string("v"));
  B withW = Tree::add(a, std::string("w"));
  EXPECT_FALSE(a.value());
  // ASSERT rather than EXPECT, so that the test stops before a null parent is dereferenced on the
  // next line.
  ASSERT_TRUE(a.parent());
  EXPECT_EQ("a", a.parent()->label);
  // Both branches of the history leave into copies of the same parent.
  EXPECT_EQ("B[a:T(v)]", show(Tree::finish(Tree::leave(withV))));
  EXPECT_EQ("B[a:T(w)]", show(Tree::finish(Tree::leave(withW))));
  // A child was entered from top and left twice with a value, yet top must still finish empty:
  // leave writes to a copy of the parent.
  EXPECT_EQ("B[]", show(Tree::finish(top)));
  EXPECT_TRUE(Tree::leave(a).children().empty());
}

TEST(Tree, WalksArePreOrderWithExtendedPaths) {
  // Node c has no value, so no pair stands for "p/a/c", but its label must still show up in the
  // path of d, "p/a/c/d".
  T t = Tree::finish(run(Tree::start<std::string, std::string>(),
                         {"=r", ">a", "=v", ">b", "=w", "<", ">c", ">d", "=x", "<", "<", "<", ">e", "=y", "<"}));
  const Pairs expected = {{"p", "r"}, {"p/a", "v"}, {"p/a/b", "w"}, {"p/a/c/d", "x"}, {"p/e", "y"}};
  EXPECT_EQ(expected, flat(t));

  Pairs seen;
  Tree::iteri(t, std::string("p"), slash,
              [&](const std::string& p, const std::string& v) { seen.emplace_back(p, v); });
  EXPECT_EQ(expected, seen);

  // The given list comes after the tree's own pairs.
  T one = Tree::finish(run(Tree::start<std::string, std::string>(), {">a", "=v", "<"}));
  // The extra parentheses around the Pairs value keep the preprocessor from splitting the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((Pairs{{"p/a", "v"}, {"q", "z"}}), Tree::flatten(one, std::string("p"), slash, Pairs{{"q", "z"}}));
  EXPECT_EQ((Pairs{{"q", "z"}}), Tree::flatten(T(), std::string("p"), slash, Pairs{{"q", "z"}}));
}

TEST(Tree, MapKeepsTheShapeAndMapsValuesBeforeChildren) {
  T t = Tree::finish(run(Tree::start<std::string, std::string>(),
                         {"=r", ">a", "=v", ">b", "=w", "<", "<", ">c", ">d", "=x", "<", "<"}));
  std::vector<std::string> order;
  // Both functions log their calls, so the order can be checked: a node's value comes first, then
  // for each child its label followed by that child's whole subtree.
  auto m = Tree::map(
      [&](const std::string& l) {
        order.push_back("label " + l);
        // Label and value change to different types, int and std::size_t, so a map that mixed up
        // the two would not pass the static_assert below.
        return static_cast<int>(l[0]);
      },
      [&](const std::string& v) {
        order.push_back("value " + v);
        return v.size() + 10;
      },
      t);
  static_assert(std::is_same_v<decltype(m), Tree::t<int, std::size_t>>);
  EXPECT_EQ((std::vector<std::string>{"value r", "label a", "value v", "label b", "value w", "label c", "label d",
                                      "value x"}),
            order);
  using P = std::vector<std::pair<std::string, std::size_t>>;
  auto ext = [](const std::string& p, int l) { return p + "/" + std::to_string(l); };
  // Labels are now character codes, so 'a' under 'r' has the path "/97"; every value was one
  // character long, hence 1 + 10 = 11.
  EXPECT_EQ((P{{"", 11}, {"/97", 11}, {"/97/98", 11}, {"/99/100", 11}}),
            Tree::flatten(m, std::string(), ext, P{}));
  EXPECT_EQ(Tree::size(t), Tree::size(m));

  // A tree that is just a root value is a Tip without labels, and it must stay a Tip.
  auto tip = Tree::map([](const std::string& l) { return l; }, [](const std::string& v) { return v + "!"; },
                       Tree::finish(Tree::add(Tree::start<std::string, std::string>(), std::string("r"))));
  ASSERT_TRUE(tip.tip());
  EXPECT_EQ("r!", tip.tip()->value);
}

TEST(Tree, SliceHandsOverWhatWasAddedAndGoesOnAtTheSamePlace) {
  // The script ends with b, c and d still open. The slice must contain them as if they had been
  // left, without the caller leaving them.
  B b = run(Tree::start<std::string, std::string>(), {">a", "=1", "<", ">b", ">c", "=2", ">d", "=3"});
  auto [first, rest] = Tree::slice(b);
  EXPECT_EQ("B[a:T(1) b:B[c:B(2)[d:T(3)]]]", show(first));
  // The builder returned sits at b/c/d with nothing recorded.
  EXPECT_FALSE(rest.value());
  EXPECT_TRUE(rest.children().empty());
  std::vector<std::string> labels;
  // Each level record holds its label and the parent builder, so following parent.parent() climbs
  // from the innermost level to the top, giving d, c, b.
  for (const auto* l = rest.parent(); l; l = l->parent.parent()) {
    labels.push_back(l->label);
    EXPECT_FALSE(l->parent.value());
    EXPECT_TRUE(l->parent.children().empty());
  }
  EXPECT_EQ((std::vector<std::string>{"d", "c", "b"}), labels);

  // Value 4 lands on d, where the first slice stopped; then d is left and e is entered under c.
  // Values 1 to 3 must not come back, as they went out with the first slice.
  auto [second, again] = Tree::slice(run(rest, {"=4", "<", ">e", "=5"}));
  EXPECT_EQ("B[b:B[c:B[d:T(4) e:T(5)]]]", show(second));
  EXPECT_EQ((Pairs{{"p/b/c/d", "4"}, {"p/b/c/e", "5"}}), flat(second));

  // Slicing at the top with nothing added gives an empty tree and the top.
  auto [none, top] = Tree::slice(Tree::start<std::string, std::string>());
  EXPECT_TRUE(Tree::is_empty(none));
  EXPECT_FALSE(top.parent());
  // This builder still has b, c and e open, but nothing was added since the last slice, so the
  // open levels alone must not make a tree.
  auto [nothingMore, same] = Tree::slice(again);
  EXPECT_TRUE(Tree::is_empty(nothingMore));
}

// A chain 100,000 levels deep, one value per level: building, every walk,
// copying, slicing and freeing must run in a 1 MiB stack.
TEST(Tree, HundredThousandLevelsDeepFitOnASmallStack) {
  TestSupport::onSmallStack([] {
    const int n = 100'000;
    using DT = Tree::t<int, int>;
    Tree::builder<int, int> b = Tree::start<int, int>();
    // Label and value i sit at depth i + 1, counting the root as 0; the checks below rely on this.
    for (int i = 0; i < n; ++i) b = Tree::add(Tree::enter(std::move(b), i), i);
    {
      // Dropping a deep builder without leaving it.
      Tree::builder<int, int> copy = b;
      // Slicing the copy leaves b with all its levels and values, which the loop of leaves after
      // this block needs.
      auto [sliced, rest] = Tree::slice(copy);
      EXPECT_EQ(n, Tree::size(sliced));
    }
    for (int i = 0; i < n; ++i) b = Tree::leave(std::move(b));
    DT t = Tree::finish(std::move(b));
    EXPECT_EQ(n, Tree::size(t));

    std::int64_t visits = 0;
    int deepest = -1;
    bool inOrder = true;
    Tree::iteri(t, 0, [](int depth, int) { return depth + 1; }, [&](int depth, int v) {
      // Depth is the path here, one more per label. In a chain, pre-order means value 0 at depth
      // 1, value 1 at depth 2 and so on, so a skipped, repeated or swapped visit clears the flag.
      inOrder = inOrder && depth == v + 1 && v == deepest + 1;
      deepest = v;
      ++visits;
    });
    EXPECT_EQ(n, visits);
    EXPECT_TRUE(inOrder);

    auto pairs = Tree::flatten(t, 0, [](int d, int) { return d + 1; }, std::vector<std::pair<int, int>>{});
    // Stops the lambda before back() is called on a list that might be empty.
    ASSERT_EQ(static_cast<std::size_t>(n), pairs.size());
    EXPECT_EQ(std::make_pair(n, n - 1), pairs.back());

    auto doubled = Tree::map([](int l) { return l; }, [](int v) { return 2 * v; }, t);
    EXPECT_EQ(n, Tree::size(doubled));
    {
      DT shared = t;  // a second handle: freeing it must leave t whole
    }
    EXPECT_EQ(n, Tree::size(t));
    t = DT();  // the old chain freed by assignment
    EXPECT_TRUE(Tree::is_empty(t));
  });
}

// A node with 100,000 children, and a chain of Branches without values.
TEST(Tree, WideNodesAndValuelessChainsFitOnASmallStack) {
  TestSupport::onSmallStack([] {
    const int n = 100'000;
    Tree::builder<int, int> b = Tree::start<int, int>();
    // Each child is left before the next is entered, so all of them hang side by side under the
    // root.
    for (int i = 0; i < n; ++i) b = Tree::leave(Tree::add(Tree::enter(std::move(b), i), i));
    auto wide = Tree::finish(std::move(b));
    ASSERT_TRUE(wide.branch());
    EXPECT_EQ(static_cast<std::size_t>(n), wide.branch()->children.size());
    EXPECT_EQ(n - 1, wide.branch()->children.back().first);

    // finish was given b by move, so the builder is started anew before it is used again.
    b = Tree::start<int, int>();
    for (int i = 0; i < n; ++i) b = Tree::enter(std::move(b), i);
    // The single value sits at the innermost level. It alone keeps the 100,000 valueless levels
    // above it from vanishing as they are left.
    b = Tree::add(std::move(b), 7);
    for (int i = 0; i < n; ++i) b = Tree::leave(std::move(b));
    auto chain = Tree::finish(std::move(b));
    EXPECT_EQ(1, Tree::size(chain));
    auto pairs = Tree::flatten(chain, 0, [](int d, int) { return d + 1; }, std::vector<std::pair<int, int>>{});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{n, 7}}), pairs);
  });
}

// ---------------------------------------------------------------- codec

std::string decodeError(const std::string& bytes) {
  try {
    Codec::decodeString<T>(bytes);
  } catch (const Codec::DecodeError& e) {
    // Just DecodeError is caught; another exception leaves the function and fails the test that
    // called it.
    return e.text;
  }
  return "(decoded)";
}

TEST(Tree, CodecKeepsEveryShape) {
  const std::vector<std::vector<std::string>> scripts = {
      {},
      {"=root"},
      {">a", "=v", "<"},
      {"=r", ">a", "=v", ">b", "=w", "<", "<", ">c", ">d", "=x", "<", "<", ">a", "=again", "<"},
  };
  for (const auto& script : scripts) {
    T t = Tree::finish(run(Tree::start<std::string, std::string>(), script));
    std::string bytes = Codec::encodeString(t);
    // Trees are compared through show, which also covers child order and the repeated label a in
    // the last script.
    EXPECT_EQ(show(Codec::decodeString<T>(bytes)), show(t)) << bytes.size();
  }
}

TEST(Tree, CodecRefusesWhatNoFinishedTreeHolds) {
  using Codec::encodeString;
  // The pieces follow the encoding: a Branch is tag 0, an optional value, a 32-bit child count,
  // then a label and a node per child; a Tip is tag 1 and its value.
  const std::string zero(1, '\0');  // a Branch
  const std::string none = encodeString(std::optional<std::string>());
  const std::string some = encodeString(std::optional<std::string>("v"));
  const std::string noKids = encodeString(std::uint32_t{0});
  const std::string oneKid = encodeString(std::uint32_t{1});
  const std::string label = encodeString(std::string("a"));
  const std::string tip = "\x01" + encodeString(std::string("w"));
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // a part of the decoder's text
  };
  // An empty error text matches every message, because find("") gives 0; those cases check the
  // refusal and not its wording.
  const std::vector<Case> cases = {
      {"empty child", zero + none + oneKid + label + zero + none + noKids, "empty tree node"},
      {"valued child without children", zero + none + oneKid + label + zero + some + noKids,
       "tree branch with a value and no children"},
      {"valued root without children", zero + some + noKids, "tree branch with a value and no children"},
      {"bad tag", "\x02", "bad tree node tag"},
      {"more children than bytes", zero + none + encodeString(std::uint32_t{1000}) + label + tip, ""},
      {"truncated", zero + none + oneKid + label, ""},
      {"bytes left over", tip + "x", ""},
  };
  for (const Case& c : cases) {
    std::string got = decodeError(c.bytes);
    EXPECT_NE(got, "(decoded)") << c.what;
    EXPECT_NE(got.find(c.error), std::string::npos) << c.what << ": " << got;
  }
  // The valid neighbours of those.
  EXPECT_EQ(show(Codec::decodeString<T>(zero + none + oneKid + label + tip)), "B[a:T(w)]");
  // A Branch with no value and no children is refused as a child in the first case above, but as
  // the root it is the empty tree.
  EXPECT_EQ(show(Codec::decodeString<T>(zero + none + noKids)), "B[]");
}

// Far beyond the codec's nesting cap, on a small stack both ways.
TEST(Tree, CodecCarriesHundredThousandLevels) {
  TestSupport::onSmallStack([] {
    const int n = 100'000;
    Tree::builder<int, int> b = Tree::start<int, int>();
    for (int i = 0; i < n; ++i) b = Tree::enter(std::move(b), i);
    b = Tree::add(std::move(b), 7);
    for (int i = 0; i < n; ++i) b = Tree::leave(std::move(b));
    auto chain = Tree::finish(std::move(b));
    std::string bytes = Codec::encodeString(chain);
    auto back = Codec::decodeString<Tree::t<int, int>>(bytes);
    // The encoded chain is checked by its one pair: value 7 must come back at depth 100,000, so no
    // level was lost or added.
    auto pairs = Tree::flatten(back, 0, [](int d, int) { return d + 1; }, std::vector<std::pair<int, int>>{});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{n, 7}}), pairs);
    // Cut short deep inside: refused, and the half-built levels are freed.
    using IT = Tree::t<int, int>;
    EXPECT_THROW(Codec::decodeString<IT>(bytes.substr(0, bytes.size() / 2)), Codec::DecodeError);
  });
}

}  // namespace
