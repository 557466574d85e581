// MyMap: persistent ordered maps over a caller-supplied total order.
//
//   using Children = MyMap::Make<Name, Archive, NameCompare>;
//
// A map is a height-balanced binary search tree of shared immutable nodes
// (sibling heights differ by at most 2).  Every operation that changes a map
// returns a new one that shares all untouched nodes with its argument, which
// stays intact; copying a map is O(1).
//
// Compare is a default-constructible callable, Compare{}(a, b) -> int (<0, 0,
// >0).  It is called afresh at each operation, so it may follow global state
// such as the active case mode.  After that state changes, the order of an
// existing map may no longer hold: validate() tells.
//
// Nothing here recurses more deeply than the height of a tree.  Exceptions
// from Compare or from caller functions pass through and leave every map
// unchanged.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zbase/errors.hpp"

namespace MyMap {

// The answers of validate.
struct Ok {};
// Two neighbouring keys compare equal; k is the first of the two.
template <typename Key>
struct Duplicate {
  Key k;
};
// Two neighbouring keys are out of order: k1 comes first and compares above k2.
template <typename Key>
struct Invalid {
  Key k1;
  Key k2;
};
template <typename Key>
using Validity = std::variant<Ok, Duplicate<Key>, Invalid<Key>>;

template <typename Key, typename Value, typename Compare>
class Make {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using Validity = MyMap::Validity<Key>;

  // The empty map (as is a default-constructed one).
  Make() = default;
  static Make empty() { return Make(); }

  bool is_empty() const { return root_ == nullptr; }

  // This map with k bound to v.  A key comparing equal to k is replaced,
  // spelling and value both.
  Make add(const Key& k, const Value& v) const { return Make(add(k, v, root_)); }

  // The value bound to the key comparing equal to k; NotFound when none.
  Value find(const Key& k) const { return lookup(k)->v; }

  // (the key as stored, its value) for the key comparing equal to k;
  // NotFound when none.
  std::pair<Key, Value> findi(const Key& k) const {
    const Node* n = lookup(k);
    return {n->k, n->v};
  }

  // This map without the binding of k (the same map when k is absent).
  Make remove(const Key& k) const { return Make(remove(k, root_)); }

  bool mem(const Key& k) const {
    const Node* n = root_.get();
    while (n) {
      const int c = cmp(k, n->k);
      if (c == 0) return true;
      n = c < 0 ? n->l.get() : n->r.get();
    }
    return false;
  }

  // f(k, v) for each binding, in increasing key order.
  template <typename F>
  void iter(F&& f) const {
    iterNode(root_.get(), f);
  }

  // Each value replaced by f(v), same keys; f runs in increasing key order.
  template <typename F>
  auto map(F&& f) const {
    using U = std::decay_t<std::invoke_result_t<F&, const Value&>>;
    return Make<Key, U, Compare>(rebuild<U>(root_, [&f](const Node& n) {
      return std::pair<Key, U>(n.k, std::invoke(f, n.v));
    }));
  }

  // As map, with f(k, v).
  template <typename F>
  auto mapi(F&& f) const {
    using U = std::decay_t<std::invoke_result_t<F&, const Key&, const Value&>>;
    return Make<Key, U, Compare>(rebuild<U>(root_, [&f](const Node& n) {
      return std::pair<Key, U>(n.k, std::invoke(f, n.k, n.v));
    }));
  }

  // Each binding (k, v) replaced by the pair (k', v') = f(k, v), in increasing
  // key order, keeping the tree's shape.  k' must compare equal to k, else
  // InvalidArgument "Map.mapii" and no map results.  A k' equal to k by ==
  // (where Key has one) is taken as the same key without calling Compare.
  template <typename F>
  auto mapii(F&& f) const {
    using R = std::decay_t<std::invoke_result_t<F&, const Key&, const Value&>>;
    using U = std::decay_t<typename R::second_type>;
    return Make<Key, U, Compare>(rebuild<U>(root_, [&f](const Node& n) {
      R r = std::invoke(f, n.k, n.v);
      if (!sameKey(r.first, n.k)) throw InvalidArgument("Map.mapii");
      return std::pair<Key, U>(std::move(r.first), std::move(r.second));
    }));
  }

  // f(k, v, acc) over all bindings from a, greatest key first, so that
  // prepending to a list yields the keys in increasing order.
  template <typename F, typename A>
  A fold(F&& f, A a) const {
    const Node* n = root_.get();
    while (n) {
      a = foldNode(n->r.get(), f, std::move(a));
      a = std::invoke(f, n->k, n->v, std::move(a));
      n = n->l.get();
    }
    return a;
  }

  // The increasing sequences of bindings compared lexicographically: keys
  // by Compare, then values by vcmp (-> int); a proper prefix comes first.
  template <typename C>
  static int compare(C&& vcmp, const Make& m1, const Make& m2) {
    Cursor a(m1.root_.get()), b(m2.root_.get());
    for (;;) {
      const Node* x = a.next();
      const Node* y = b.next();
      if (!x) return y ? -1 : 0;
      if (!y) return 1;
      if (const int c = cmp(x->k, y->k)) return c;
      if (const int c = std::invoke(vcmp, x->v, y->v)) return c;
    }
  }

  // Same keys (by Compare) in the same order, values equal by veq (-> bool).
  template <typename E>
  static bool equal(E&& veq, const Make& m1, const Make& m2) {
    Cursor a(m1.root_.get()), b(m2.root_.get());
    for (;;) {
      const Node* x = a.next();
      const Node* y = b.next();
      if (!x || !y) return !x && !y;
      if (cmp(x->k, y->k) != 0 || !std::invoke(veq, x->v, y->v)) return false;
    }
  }

  // Whether the stored keys are strictly increasing under Compare as it
  // now stands.  Each pair of neighbours is compared once; the answer is the
  // first Invalid pair in key order if any, else the last Duplicate, else Ok.
  Validity validate() const {
    Cursor c(root_.get());
    const Node* prev = c.next();
    const Node* dup = nullptr;
    const Node* bad = nullptr;
    const Node* badNext = nullptr;
    for (const Node* cur = prev ? c.next() : nullptr; cur; prev = cur, cur = c.next()) {
      const int d = cmp(prev->k, cur->k);
      if (d > 0 && !bad) {
        bad = prev;
        badNext = cur;
      } else if (d == 0) {
        dup = prev;
      }
    }
    if (bad) return Invalid<Key>{bad->k, badNext->k};
    if (dup) return Duplicate<Key>{dup->k};
    return Ok{};
  }

  // A map of the given bindings, which must be in strictly increasing key
  // order (not checked: validate() the result when the input is not
  // trusted).  Linear time, Compare is not called.
  static Make ofSortedVector(const std::vector<std::pair<Key, Value>>& kvs) {
    return Make(build(kvs, 0, kvs.size()));
  }
  // The same, moving the bindings out of kvs (left with moved-from pairs).
  static Make ofSortedVector(std::vector<std::pair<Key, Value>>&& kvs) {
    return Make(buildMoving(kvs, 0, kvs.size()));
  }

  // Height of the tree: 0 when empty.  O(1).
  int height() const { return h(root_); }

  // Number of bindings.  Linear time.
  std::size_t size() const {
    return fold([](const Key&, const Value&, std::size_t n) { return n + 1; }, std::size_t{0});
  }

 private:
  template <typename, typename, typename>
  friend class Make;

  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    NodePtr l;
    Key k;
    Value v;
    NodePtr r;
    int h;
  };

  NodePtr root_;

  explicit Make(NodePtr root) : root_(std::move(root)) {}

  static int cmp(const Key& a, const Key& b) { return Compare{}(a, b); }

  static bool sameKey(const Key& a, const Key& b) {
    if constexpr (std::equality_comparable<Key>) {
      if (a == b) return true;
    }
    return cmp(a, b) == 0;
  }

  static int h(const NodePtr& n) { return n ? n->h : 0; }

  static NodePtr create(NodePtr l, const Key& k, const Value& v, NodePtr r) {
    const int hl = h(l), hr = h(r);
    const int ht = (hl >= hr ? hl : hr) + 1;
    return std::make_shared<const Node>(Node{std::move(l), k, v, std::move(r), ht});
  }

  // create, restoring balance when one side has grown or shrunk by one step.
  static NodePtr bal(NodePtr l, const Key& k, const Value& v, NodePtr r) {
    const int hl = h(l), hr = h(r);
    if (hl > hr + 2) {
      const Node& L = *l;
      if (h(L.l) >= h(L.r)) return create(L.l, L.k, L.v, create(L.r, k, v, std::move(r)));
      const Node& LR = *L.r;
      return create(create(L.l, L.k, L.v, LR.l), LR.k, LR.v, create(LR.r, k, v, std::move(r)));
    }
    if (hr > hl + 2) {
      const Node& R = *r;
      if (h(R.r) >= h(R.l)) return create(create(std::move(l), k, v, R.l), R.k, R.v, R.r);
      const Node& RL = *R.l;
      return create(create(std::move(l), k, v, RL.l), RL.k, RL.v, create(RL.r, R.k, R.v, R.r));
    }
    return create(std::move(l), k, v, std::move(r));
  }

  static NodePtr add(const Key& k, const Value& v, const NodePtr& t) {
    if (!t) return std::make_shared<const Node>(Node{nullptr, k, v, nullptr, 1});
    const int c = cmp(k, t->k);
    if (c == 0) return std::make_shared<const Node>(Node{t->l, k, v, t->r, t->h});
    if (c < 0) return bal(add(k, v, t->l), t->k, t->v, t->r);
    return bal(t->l, t->k, t->v, add(k, v, t->r));
  }

  static const Node& minNode(const NodePtr& t) {
    const Node* n = t.get();
    while (n->l) n = n->l.get();
    return *n;
  }

  static NodePtr removeMin(const NodePtr& t) {
    if (!t->l) return t->r;
    return bal(removeMin(t->l), t->k, t->v, t->r);
  }

  // Joins two trees whose keys are all below, resp. above, and whose heights
  // differ by at most 2.
  static NodePtr merge(const NodePtr& t1, const NodePtr& t2) {
    if (!t1) return t2;
    if (!t2) return t1;
    const Node& m = minNode(t2);
    return bal(t1, m.k, m.v, removeMin(t2));
  }

  static NodePtr remove(const Key& k, const NodePtr& t) {
    if (!t) return t;
    const int c = cmp(k, t->k);
    if (c == 0) return merge(t->l, t->r);
    if (c < 0) {
      NodePtr l = remove(k, t->l);
      return l == t->l ? t : bal(std::move(l), t->k, t->v, t->r);
    }
    NodePtr r = remove(k, t->r);
    return r == t->r ? t : bal(t->l, t->k, t->v, std::move(r));
  }

  const Node* lookup(const Key& k) const {
    const Node* n = root_.get();
    while (n) {
      const int c = cmp(k, n->k);
      if (c == 0) return n;
      n = c < 0 ? n->l.get() : n->r.get();
    }
    throw NotFound();
  }

  template <typename F>
  static void iterNode(const Node* n, F& f) {
    while (n) {
      iterNode(n->l.get(), f);
      std::invoke(f, n->k, n->v);
      n = n->r.get();
    }
  }

  template <typename F, typename A>
  static A foldNode(const Node* n, F& f, A a) {
    while (n) {
      a = foldNode(n->r.get(), f, std::move(a));
      a = std::invoke(f, n->k, n->v, std::move(a));
      n = n->l.get();
    }
    return a;
  }

  // The same shape with each node's binding replaced by g(node), g applied
  // in increasing key order.
  template <typename U, typename G>
  static typename Make<Key, U, Compare>::NodePtr rebuild(const NodePtr& t, G&& g) {
    using Out = typename Make<Key, U, Compare>::Node;
    if (!t) return nullptr;
    auto l = rebuild<U>(t->l, g);
    std::pair<Key, U> kv = g(*t);
    auto r = rebuild<U>(t->r, g);
    return std::make_shared<const Out>(Out{std::move(l), std::move(kv.first), std::move(kv.second), std::move(r), t->h});
  }

  // A perfectly balanced tree of kvs[lo, hi).
  static NodePtr build(const std::vector<std::pair<Key, Value>>& kvs, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return nullptr;
    const std::size_t mid = lo + (hi - lo) / 2;
    NodePtr l = build(kvs, lo, mid);
    NodePtr r = build(kvs, mid + 1, hi);
    return create(std::move(l), kvs[mid].first, kvs[mid].second, std::move(r));
  }

  static NodePtr buildMoving(std::vector<std::pair<Key, Value>>& kvs, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return nullptr;
    const std::size_t mid = lo + (hi - lo) / 2;
    NodePtr l = buildMoving(kvs, lo, mid);
    NodePtr r = buildMoving(kvs, mid + 1, hi);
    const int hl = h(l), hr = h(r);
    const int ht = (hl >= hr ? hl : hr) + 1;
    return std::make_shared<const Node>(
        Node{std::move(l), std::move(kvs[mid].first), std::move(kvs[mid].second), std::move(r), ht});
  }

  // In-order walk with an explicit stack of at most height() entries.
  class Cursor {
   public:
    explicit Cursor(const Node* n) { descend(n); }
    // The next node in increasing key order, nullptr at the end.
    const Node* next() {
      if (stack_.empty()) return nullptr;
      const Node* n = stack_.back();
      stack_.pop_back();
      descend(n->r.get());
      return n;
    }

   private:
    void descend(const Node* n) {
      for (; n; n = n->l.get()) stack_.push_back(n);
    }
    std::vector<const Node*> stack_;
  };
};

}  // namespace MyMap
