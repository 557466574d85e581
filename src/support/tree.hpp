// Tree: trees whose edges carry labels and whose nodes may carry values,
// built incrementally by a cursor that enters and leaves children.
//
// Reconciliation builds such a tree of the paths it found changed (labels are
// file names, values what to record for the path) and update detection walks
// it.  A finished tree never holds an empty node below its root: a child with
// neither value nor children is dropped when it is left, and a child with a
// value and no children is always a Tip.
//
// Trees and builders are immutable values sharing their parts, so copying one
// is cheap.  Trees travel through the codec (the entry at the end) as long
// as their labels and values do.  Nothing here recurses once per level: walks keep their own
// stacks, and dropping the last handle of a deep tree or builder frees it in
// a loop, so chains a hundred thousand levels deep are fine on a small stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/codec.hpp"

namespace Tree {

namespace detail {
// InvalidArgument with the operation's name.
[[noreturn]] void invalidArgument(const char* operation);
}  // namespace detail

template <class L, class V>
class t;

// A node with children (label, subtree) in entering order and an optional
// value of its own.
template <class L, class V>
struct Branch {
  std::vector<std::pair<L, t<L, V>>> children;
  std::optional<V> value;
};

// A leaf holding a value.
template <class V>
struct Tip {
  V value;
};

template <class L, class V>
class t {
 public:
  using Node = std::variant<Branch<L, V>, Tip<V>>;

  // The empty tree: a Branch with no children and no value.
  t() : t(Branch<L, V>{}) {}
  t(Branch<L, V> b) : node_(std::make_shared<Node>(std::move(b))) {}
  t(Tip<V> tip) : node_(std::make_shared<Node>(std::move(tip))) {}

  t(const t&) = default;
  t(t&& o) noexcept : node_(std::move(o.node_)) {}
  // By value and swapped, so that the tree replaced is freed by the loop in
  // the destructor.
  t& operator=(t o) noexcept {
    node_.swap(o.node_);
    return *this;
  }
  ~t() { release(std::move(node_)); }

  const Node& node() const { return *node_; }
  const Branch<L, V>* branch() const { return std::get_if<Branch<L, V>>(node_.get()); }
  const Tip<V>* tip() const { return std::get_if<Tip<V>>(node_.get()); }

 private:
  // Frees the nodes nobody else holds, children first detached onto a work
  // list, so that the depth of the tree never reaches the call stack.
  static void release(std::shared_ptr<Node>&& top) {
    if (!top || top.use_count() != 1) return;
    std::vector<std::shared_ptr<Node>> work;
    work.push_back(std::move(top));
    while (!work.empty()) {
      std::shared_ptr<Node> n = std::move(work.back());
      work.pop_back();
      if (n.use_count() != 1) continue;
      if (auto* b = std::get_if<Branch<L, V>>(n.get()))
        for (auto& child : b->children)
          if (child.second.node_) work.push_back(std::move(child.second.node_));
    }
  }

  std::shared_ptr<Node> node_;
};

template <class L, class V>
class builder;

// The edge from a parent builder down to the node under construction.
template <class L, class V>
struct Link {
  builder<L, V> parent;
  L label;
};

// The cursor.  parent is absent at the top; value is the node's own optional
// value; children are the finished children, the newest at the back.
template <class L, class V>
class builder {
 public:
  builder() = default;
  builder(const builder&) = default;
  builder(builder&& o) noexcept
      : parent_(std::move(o.parent_)), value_(std::move(o.value_)), children_(std::move(o.children_)) {}
  builder& operator=(builder o) noexcept {
    parent_.swap(o.parent_);
    value_.swap(o.value_);
    children_.swap(o.children_);
    return *this;
  }
  // The chain of parents is unlinked in a loop while we hold its last handle.
  ~builder() {
    std::shared_ptr<Link<L, V>> p = std::move(parent_);
    while (p && p.use_count() == 1) {
      std::shared_ptr<Link<L, V>> up = std::move(p->parent.parent_);
      p = std::move(up);
    }
  }

  const Link<L, V>* parent() const { return parent_.get(); }
  const std::optional<V>& value() const { return value_; }
  const std::vector<std::pair<L, t<L, V>>>& children() const { return children_; }

 private:
  template <class L2, class V2>
  friend builder<L2, V2> enter(builder<L2, V2> b, L2 label);
  template <class L2, class V2>
  friend builder<L2, V2> add(builder<L2, V2> b, V2 value);
  template <class L2, class V2>
  friend builder<L2, V2> leave(builder<L2, V2> b);
  template <class L2, class V2>
  friend t<L2, V2> finish(builder<L2, V2> b);

  std::shared_ptr<Link<L, V>> parent_;
  std::optional<V> value_;
  std::vector<std::pair<L, t<L, V>>> children_;
};

// The empty top-level builder.
template <class L, class V>
builder<L, V> start() {
  return builder<L, V>();
}

// A builder for a child reached through label, below b.  Pass b as an rvalue
// to avoid copying its list of children.
template <class L, class V>
builder<L, V> enter(builder<L, V> b, L label) {
  builder<L, V> child;
  child.parent_ = std::make_shared<Link<L, V>>(Link<L, V>{std::move(b), std::move(label)});
  return child;
}

// b with its value set (any previous value replaced).
template <class L, class V>
builder<L, V> add(builder<L, V> b, V value) {
  b.value_ = std::move(value);
  return b;
}

// Closes the node of b and returns its parent with the node appended to the
// parent's children: dropped when it has neither value nor children, a Tip
// when it has only a value, a Branch otherwise.  InvalidArgument
// "Tree.leave" at the top.
template <class L, class V>
builder<L, V> leave(builder<L, V> b) {
  if (!b.parent_) detail::invalidArgument("Tree.leave");
  std::optional<t<L, V>> node;
  if (!b.children_.empty())
    node.emplace(Branch<L, V>{std::move(b.children_), std::move(b.value_)});
  else if (b.value_)
    node.emplace(Tip<V>{std::move(*b.value_)});
  std::shared_ptr<Link<L, V>> link = std::move(b.parent_);
  // Nobody else holds the link: take its parent instead of copying it.
  const bool sole = link.use_count() == 1;
  builder<L, V> parent = sole ? std::move(link->parent) : link->parent;
  if (node) parent.children_.emplace_back(sole ? std::move(link->label) : link->label, std::move(*node));
  return parent;
}

// The tree of a top-level builder: a Tip when it has only a value, a Branch
// otherwise.  InvalidArgument "Tree.finish" when levels are still open.
template <class L, class V>
t<L, V> finish(builder<L, V> b) {
  if (b.parent_) detail::invalidArgument("Tree.finish");
  if (b.children_.empty() && b.value_) return t<L, V>(Tip<V>{std::move(*b.value_)});
  return t<L, V>(Branch<L, V>{std::move(b.children_), std::move(b.value_)});
}

// Leaves every open level, finishes the result, and returns it with an empty
// builder at the same place (the same labels from the top down, no values, no
// children), below which the caller goes on to the next slice.  Never raises.
template <class L, class V>
std::pair<t<L, V>, builder<L, V>> slice(builder<L, V> b) {
  std::vector<L> labels;
  for (const Link<L, V>* l = b.parent(); l; l = l->parent.parent()) labels.push_back(l->label);
  while (b.parent()) b = leave(std::move(b));
  t<L, V> tree = finish(std::move(b));
  builder<L, V> again = start<L, V>();
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) again = enter(std::move(again), std::move(*it));
  return {std::move(tree), std::move(again)};
}

// True only for a Branch with no children and no value.
template <class L, class V>
bool is_empty(const t<L, V>& tree) {
  const Branch<L, V>* b = tree.branch();
  return b && b->children.empty() && !b->value;
}

// The number of values in the tree.
template <class L, class V>
std::int64_t size(const t<L, V>& tree) {
  std::int64_t n = 0;
  std::vector<const t<L, V>*> work{&tree};
  while (!work.empty()) {
    const t<L, V>* x = work.back();
    work.pop_back();
    if (x->tip()) {
      ++n;
      continue;
    }
    const Branch<L, V>* b = x->branch();
    if (b->value) ++n;
    for (const auto& child : b->children) work.push_back(&child.second);
  }
  return n;
}

// The same shape with every label replaced by fl(label) and every value by
// fv(value).  A node's own value is mapped before its children, children in
// order, each label before its subtree.
template <class FL, class FV, class L, class V>
auto map(FL&& fl, FV&& fv, const t<L, V>& tree)
    -> t<std::decay_t<std::invoke_result_t<FL&, const L&>>, std::decay_t<std::invoke_result_t<FV&, const V&>>> {
  using L2 = std::decay_t<std::invoke_result_t<FL&, const L&>>;
  using V2 = std::decay_t<std::invoke_result_t<FV&, const V&>>;
  if (const Tip<V>* tip = tree.tip()) return t<L2, V2>(Tip<V2>{fv(tip->value)});
  // One frame per open Branch: its source, the next child to map, and the
  // parts of the result so far.
  struct Frame {
    const Branch<L, V>* src;
    std::size_t next;
    Branch<L2, V2> out;
    std::optional<L2> label;  // the label of this node in its parent
  };
  auto open = [&](const Branch<L, V>* b, std::optional<L2> label) {
    Frame f{b, 0, Branch<L2, V2>{}, std::move(label)};
    if (b->value) f.out.value.emplace(fv(*b->value));
    f.out.children.reserve(b->children.size());
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(open(tree.branch(), std::nullopt));
  for (;;) {
    Frame& top = stack.back();
    if (top.next == top.src->children.size()) {
      t<L2, V2> done(std::move(top.out));
      std::optional<L2> label = std::move(top.label);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().out.children.emplace_back(std::move(*label), std::move(done));
      continue;
    }
    const auto& child = top.src->children[top.next++];
    L2 label = fl(child.first);
    if (const Tip<V>* tip = child.second.tip())
      top.out.children.emplace_back(std::move(label), t<L2, V2>(Tip<V2>{fv(tip->value)}));
    else
      stack.push_back(open(child.second.branch(), std::move(label)));
  }
}

// Visits the tree in pre-order: action(path, value) for each node with a
// value, then its children in order; a child's path is extend(parent's path,
// label) and the root's is start.  extend is called for all the children of
// a node when the node is visited, so that only the paths still to visit are
// held, never those of every ancestor.
template <class L, class V, class P, class Extend, class Action>
void iteri(const t<L, V>& tree, P start, Extend&& extend, Action&& action) {
  std::vector<std::pair<const t<L, V>*, P>> work;
  work.emplace_back(&tree, std::move(start));
  while (!work.empty()) {
    auto [x, path] = std::move(work.back());
    work.pop_back();
    if (const Tip<V>* tip = x->tip()) {
      action(path, tip->value);
      continue;
    }
    const Branch<L, V>* b = x->branch();
    if (b->value) action(path, *b->value);
    // Pushed last first, so the first child is visited next.
    for (auto it = b->children.rbegin(); it != b->children.rend(); ++it)
      work.emplace_back(&it->second, extend(path, it->first));
  }
}

// The (path, value) pairs of the tree in pre-order, then the pairs of rest.
template <class L, class V, class P, class Extend>
std::vector<std::pair<P, V>> flatten(const t<L, V>& tree, P start, Extend&& extend, std::vector<std::pair<P, V>> rest) {
  std::vector<std::pair<P, V>> out;
  iteri(tree, std::move(start), extend, [&](const P& path, const V& value) { out.emplace_back(path, value); });
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace Tree

namespace Codec {

// A tree in pre-order, one node after the other:
//   node   := 1 V                         (a Tip)
//           | 0 optional<V> u32 n (L node){n}   (a Branch)
// Both directions keep their own stack, so a tree of any depth costs no
// nesting level and no call depth: how deep a tree may be is bounded only by
// the bytes it takes.  The decoder refuses what a finished tree never holds:
// below the root, a Branch without children (an empty node, or a value that
// should be a Tip); at the root, a Branch with a value and no children.
template <class L, class V>
struct Traits<Tree::t<L, V>> {
  using T = Tree::t<L, V>;
  using B = Tree::Branch<L, V>;
  static constexpr std::size_t branchMin = detail::addSizes({1, Codec::minSize<std::optional<V>>, 4});
  static constexpr std::size_t tipMin = detail::addSizes({1, Codec::minSize<V>});
  static constexpr std::size_t minSize = tipMin < branchMin ? tipMin : branchMin;
  static constexpr std::size_t childMin = detail::addSizes({Codec::minSize<L>, minSize});

  static void encode(Writer& w, const T& tree) {
    // Writes a node's header; its Branch when it has children to follow.
    auto header = [&w](const T& x) -> const B* {
      if (const Tree::Tip<V>* tip = x.tip()) {
        w.byte(1);
        Codec::encode<V>(w, tip->value);
        return nullptr;
      }
      const B* b = x.branch();
      w.byte(0);
      Codec::encode<std::optional<V>>(w, b->value);
      w.length(b->children.size());
      return b->children.empty() ? nullptr : b;
    };
    std::vector<std::pair<const B*, std::size_t>> stack;
    if (const B* b = header(tree)) stack.emplace_back(b, 0);
    while (!stack.empty()) {
      auto& [b, next] = stack.back();
      if (next == b->children.size()) {
        stack.pop_back();
        continue;
      }
      const auto& child = b->children[next++];
      Codec::encode<L>(w, child.first);
      if (const B* cb = header(child.second)) stack.emplace_back(cb, 0);
    }
  }

  static T decode(Reader& r) {
    struct Frame {
      std::optional<V> value;
      std::size_t count;
      std::vector<std::pair<L, T>> children;
      std::optional<L> label;  // of this node in its parent
    };
    std::vector<Frame> stack;
    // Reads a node's header: the finished node, or nothing when a frame for
    // its children was pushed (taking the label).
    auto open = [&r, &stack](std::optional<L>& label, bool top) -> std::optional<T> {
      std::uint8_t tag = r.byte();
      if (tag == 1) return T(Tree::Tip<V>{Codec::decode<V>(r)});
      if (tag != 0) r.failValue("bad tree node tag", tag);
      std::optional<V> value = Codec::decode<std::optional<V>>(r);
      std::size_t n = r.count(childMin);
      if (n == 0) {
        if (value) r.fail("tree branch with a value and no children");
        if (!top) r.fail("empty tree node");
        return T(B{});
      }
      Frame f{std::move(value), n, {}, std::move(label)};
      f.children.reserve(detail::reserveFor<std::pair<L, T>>(n));
      stack.push_back(std::move(f));
      return std::nullopt;
    };
    std::optional<L> none;
    if (std::optional<T> whole = open(none, true)) return std::move(*whole);
    for (;;) {
      if (stack.back().children.size() == stack.back().count) {
        Frame done = std::move(stack.back());
        stack.pop_back();
        T node(B{std::move(done.children), std::move(done.value)});
        if (stack.empty()) return node;
        stack.back().children.emplace_back(std::move(*done.label), std::move(node));
        continue;
      }
      std::optional<L> label(Codec::decode<L>(r));
      if (std::optional<T> node = open(label, false)) stack.back().children.emplace_back(std::move(*label), std::move(*node));
    }
  }
};

}  // namespace Codec
