// Pqueue: a persistent priority queue (binomial heap) over an ordering.
//
// Pqueue::Make<Ord> needs `typename Ord::t` and
// `static int Ord::compare(const t&, const t&)` (negative, zero, positive).
// Every operation returns a new heap and leaves its argument unchanged;
// heaps share structure, so copies are O(1).  Between equal elements,
// find_min and remove_min take the one of the later tree.
#pragma once

#include <memory>
#include <utility>

#include "zbase/errors.hpp"

namespace Pqueue {

template <class Ord>
struct Make {
  using elt = typename Ord::t;

  struct Node;
  struct Cons;
  using Tree = std::shared_ptr<const Node>;
  using List = std::shared_ptr<const Cons>;  // trees; nullptr is the empty list
  struct Node {
    elt e;
    int rank;
    List children;  // highest rank first
  };
  struct Cons {
    Tree head;
    List tail;
  };

  // Trees in increasing rank.
  struct heap {
    List trees;
  };

  static heap empty() { return heap{}; }
  static bool is_empty(const heap& h) { return h.trees == nullptr; }
  static heap add(elt x, const heap& h) {
    return heap{ins(std::make_shared<const Node>(Node{std::move(x), 0, nullptr}), h.trees)};
  }
  static heap union_(const heap& a, const heap& b) { return heap{merge(a.trees, b.trees)}; }
  // NotFound on an empty heap.
  static const elt& find_min(const heap& h) {
    if (!h.trees) throw NotFound();
    const Tree* best = &h.trees->head;
    for (List l = h.trees->tail; l; l = l->tail)
      if (Ord::compare(l->head->e, (*best)->e) <= 0) best = &l->head;
    return (*best)->e;
  }
  // NotFound on an empty heap.
  static heap remove_min(const heap& h) {
    if (!h.trees) throw NotFound();
    // The earlier tree wins only when strictly smaller.
    Tree best = h.trees->head;
    for (List l = h.trees->tail; l; l = l->tail)
      if (Ord::compare(l->head->e, best->e) <= 0) best = l->head;
    List rest = without(h.trees, best);
    List kids;
    for (List l = best->children; l; l = l->tail) kids = cons(l->head, kids);
    return heap{merge(kids, rest)};
  }

 private:
  static List cons(Tree t, List l) { return std::make_shared<const Cons>(Cons{std::move(t), std::move(l)}); }
  static int rank(const Tree& t) { return t->rank; }
  // Two trees of equal rank; the first one's root wins a tie.
  static Tree link(const Tree& t1, const Tree& t2) {
    if (Ord::compare(t1->e, t2->e) <= 0)
      return std::make_shared<const Node>(Node{t1->e, t1->rank + 1, cons(t2, t1->children)});
    return std::make_shared<const Node>(Node{t2->e, t2->rank + 1, cons(t1, t2->children)});
  }
  static List ins(Tree t, const List& h) {
    // Ranks are logarithmic, so the recursion is shallow.
    if (!h) return cons(std::move(t), nullptr);
    if (rank(t) < rank(h->head)) return cons(std::move(t), h);
    return ins(link(t, h->head), h->tail);
  }
  static List merge(const List& a, const List& b) {
    if (!a) return b;
    if (!b) return a;
    if (rank(a->head) < rank(b->head)) return cons(a->head, merge(a->tail, b));
    if (rank(b->head) < rank(a->head)) return cons(b->head, merge(a, b->tail));
    return ins(link(a->head, b->head), merge(a->tail, b->tail));
  }
  static List without(const List& l, const Tree& t) {
    if (l->head == t) return l->tail;
    return cons(l->head, without(l->tail, t));
  }
};

}  // namespace Pqueue
