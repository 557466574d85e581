// Safelist: the list operations every module uses.
//
// Lists here can hold one element per path of a replica, so no operation may
// need stack in proportion to a list's length: each is one loop over its
// input.  Lists are std::vector; inputs are never modified.  Caller functions
// (f, p, cmp) come first, as in the rest of the code; whatever they raise
// passes through unchanged.
//
// Element and key equality (mem, assoc, remove_assoc, remove,
// allElementsEqual) is operator==, i.e. equality of contents.
// Comparison functions given to sort return <0, 0 or >0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "zbase/errors.hpp"

namespace Safelist {

namespace detail {
template <typename F, typename... A>
using Result = std::decay_t<std::invoke_result_t<F&, A...>>;
template <typename T>
struct OptionalValue;
template <typename T>
struct OptionalValue<std::optional<T>> {
  using type = T;
};
}  // namespace detail

// ------------------------------------------------------------ mapping

// f x for each element, applied from the first to the last.
template <typename F, typename T>
std::vector<detail::Result<F, const T&>> map(F&& f, const std::vector<T>& l) {
  std::vector<detail::Result<F, const T&>> out;
  out.reserve(l.size());
  for (const T& x : l) out.push_back(std::invoke(f, x));
  return out;
}

// The values of map, in reverse order; f still runs from first to last.
template <typename F, typename T>
std::vector<detail::Result<F, const T&>> rev_map(F&& f, const std::vector<T>& l) {
  auto out = Safelist::map(f, l);
  std::reverse(out.begin(), out.end());
  return out;
}

// f x y pairwise.  Lists of different lengths raise
// InvalidArgument "List.rev_map2" once the shorter one ends, after f has run
// on the common prefix.
template <typename F, typename T, typename U>
std::vector<detail::Result<F, const T&, const U&>> map2(F&& f, const std::vector<T>& l1,
                                                        const std::vector<U>& l2) {
  std::vector<detail::Result<F, const T&, const U&>> out;
  const std::size_t n = std::min(l1.size(), l2.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::invoke(f, l1[i], l2[i]));
  if (l1.size() != l2.size()) throw InvalidArgument("List.rev_map2");
  return out;
}

template <typename F, typename T>
void iter(F&& f, const std::vector<T>& l) {
  for (const T& x : l) std::invoke(f, x);
}

// f i x, i counting from 0.
template <typename F, typename T>
void iteri(F&& f, const std::vector<T>& l) {
  for (std::size_t i = 0; i < l.size(); ++i) std::invoke(f, i, l[i]);
}

// f x y pairwise over the common prefix; different lengths then raise
// InvalidArgument "List.iter2".
template <typename F, typename T, typename U>
void iter2(F&& f, const std::vector<T>& l1, const std::vector<U>& l2) {
  const std::size_t n = std::min(l1.size(), l2.size());
  for (std::size_t i = 0; i < n; ++i) std::invoke(f, l1[i], l2[i]);
  if (l1.size() != l2.size()) throw InvalidArgument("List.iter2");
}

// f (... (f (f a x1) x2) ...) xn
template <typename F, typename A, typename T>
A fold_left(F&& f, A a, const std::vector<T>& l) {
  for (const T& x : l) a = std::invoke(f, std::move(a), x);
  return a;
}

// f x1 (f x2 (... (f xn a))): f runs from the last element to the first.
template <typename F, typename T, typename A>
A fold_right(F&& f, const std::vector<T>& l, A a) {
  for (auto it = l.rbegin(); it != l.rend(); ++it) a = std::invoke(f, *it, std::move(a));
  return a;
}

// ------------------------------------------------------------ joining

template <typename T>
std::vector<T> append(std::vector<T> l1, const std::vector<T>& l2) {
  l1.insert(l1.end(), l2.begin(), l2.end());
  return l1;
}

// l1 reversed, followed by l2.
template <typename T>
std::vector<T> rev_append(const std::vector<T>& l1, const std::vector<T>& l2) {
  std::vector<T> out;
  out.reserve(l1.size() + l2.size());
  out.insert(out.end(), l1.rbegin(), l1.rend());
  out.insert(out.end(), l2.begin(), l2.end());
  return out;
}

template <typename T>
std::vector<T> rev(std::vector<T> l) {
  std::reverse(l.begin(), l.end());
  return l;
}

// The lists of ll joined in order.
template <typename T>
std::vector<T> concat(const std::vector<std::vector<T>>& ll) {
  std::size_t n = 0;
  for (const auto& l : ll) n += l.size();
  std::vector<T> out;
  out.reserve(n);
  for (const auto& l : ll) out.insert(out.end(), l.begin(), l.end());
  return out;
}

template <typename T>
std::vector<T> flatten(const std::vector<std::vector<T>>& ll) {
  return Safelist::concat(ll);
}

// concat (map f l); f returns a list.
template <typename F, typename T>
detail::Result<F, const T&> flatten_map(F&& f, const std::vector<T>& l) {
  detail::Result<F, const T&> out;
  for (const T& x : l) {
    auto part = std::invoke(f, x);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

// ------------------------------------------------------------ pairs

// Pairs of the elements at the same positions; different lengths raise
// InvalidArgument "Util.combine".
template <typename T, typename U>
std::vector<std::pair<T, U>> combine(const std::vector<T>& l1, const std::vector<U>& l2) {
  if (l1.size() != l2.size()) throw InvalidArgument("Util.combine");
  std::vector<std::pair<T, U>> out;
  out.reserve(l1.size());
  for (std::size_t i = 0; i < l1.size(); ++i) out.emplace_back(l1[i], l2[i]);
  return out;
}

template <typename T, typename U>
std::pair<std::vector<T>, std::vector<U>> split(const std::vector<std::pair<T, U>>& l) {
  std::pair<std::vector<T>, std::vector<U>> out;
  out.first.reserve(l.size());
  out.second.reserve(l.size());
  for (const auto& [x, y] : l) {
    out.first.push_back(x);
    out.second.push_back(y);
  }
  return out;
}

// Rows of equal length to the list of their columns.  An empty ll, or one
// whose first row is empty, gives no columns.  The rows are walked column by
// column: when the first row has one element left every row must have
// exactly one ("Safelist.transpose"); before that, a row that runs out raises
// "Safelist.transpose (2)".  Both are InvalidArgument.
template <typename T>
std::vector<std::vector<T>> transpose(const std::vector<std::vector<T>>& ll) {
  std::vector<std::vector<T>> cols;
  for (std::size_t k = 0;; ++k) {
    if (ll.empty() || ll.front().size() <= k) return cols;
    std::vector<T> col;
    col.reserve(ll.size());
    if (ll.front().size() - k == 1) {
      for (const auto& row : ll) {
        if (row.size() != k + 1) throw InvalidArgument("Safelist.transpose");
        col.push_back(row[k]);
      }
      cols.push_back(std::move(col));
      return cols;
    }
    for (const auto& row : ll) {
      if (row.size() <= k) throw InvalidArgument("Safelist.transpose (2)");
      col.push_back(row[k]);
    }
    cols.push_back(std::move(col));
  }
}

// ------------------------------------------------------------ selecting

template <typename P, typename T>
std::vector<T> filter(P&& p, const std::vector<T>& l) {
  std::vector<T> out;
  for (const T& x : l)
    if (std::invoke(p, x)) out.push_back(x);
  return out;
}

// (elements satisfying p, the others), both in order.
template <typename P, typename T>
std::pair<std::vector<T>, std::vector<T>> partition(P&& p, const std::vector<T>& l) {
  std::pair<std::vector<T>, std::vector<T>> out;
  for (const T& x : l) (std::invoke(p, x) ? out.first : out.second).push_back(x);
  return out;
}

template <typename P, typename T>
std::pair<std::vector<T>, std::vector<T>> filterBoth(P&& p, const std::vector<T>& l) {
  return Safelist::partition(p, l);
}

// The values carried by the present results of f (an std::optional), in order.
template <typename F, typename T>
auto filterMap(F&& f, const std::vector<T>& l) {
  using V = typename detail::OptionalValue<detail::Result<F, const T&>>::type;
  std::vector<V> out;
  for (const T& x : l) {
    auto r = std::invoke(f, x);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// f returns a pair of std::optional; the result is the pair of lists of the
// present first values and of the present second values.
template <typename F, typename T>
auto filterMap2(F&& f, const std::vector<T>& l) {
  using R = detail::Result<F, const T&>;
  using A = typename detail::OptionalValue<std::decay_t<typename R::first_type>>::type;
  using B = typename detail::OptionalValue<std::decay_t<typename R::second_type>>::type;
  std::pair<std::vector<A>, std::vector<B>> out;
  for (const T& x : l) {
    auto r = std::invoke(f, x);
    if (r.first) out.first.push_back(std::move(*r.first));
    if (r.second) out.second.push_back(std::move(*r.second));
  }
  return out;
}

// The first element satisfying p; NotFound when none does.
template <typename P, typename T>
T find(P&& p, const std::vector<T>& l) {
  for (const T& x : l)
    if (std::invoke(p, x)) return x;
  throw NotFound();
}

template <typename P, typename T>
bool for_all(P&& p, const std::vector<T>& l) {
  for (const T& x : l)
    if (!std::invoke(p, x)) return false;
  return true;
}

template <typename P, typename T>
bool exists(P&& p, const std::vector<T>& l) {
  for (const T& x : l)
    if (std::invoke(p, x)) return true;
  return false;
}

template <typename T>
bool mem(const std::type_identity_t<T>& x, const std::vector<T>& l) {
  return std::find(l.begin(), l.end(), x) != l.end();
}

// The value of the first pair whose key equals k; NotFound when none.
template <typename K, typename V>
V assoc(const std::type_identity_t<K>& k, const std::vector<std::pair<K, V>>& l) {
  for (const auto& kv : l)
    if (kv.first == k) return kv.second;
  throw NotFound();
}

// l without every pair whose key equals k.
template <typename K, typename V>
std::vector<std::pair<K, V>> remove_assoc(const std::type_identity_t<K>& k,
                                          const std::vector<std::pair<K, V>>& l) {
  std::vector<std::pair<K, V>> out;
  for (const auto& kv : l)
    if (!(kv.first == k)) out.push_back(kv);
  return out;
}

// l without every element equal to x.
template <typename T>
std::vector<T> remove(const std::type_identity_t<T>& x, const std::vector<T>& l) {
  std::vector<T> out;
  for (const T& y : l)
    if (!(y == x)) out.push_back(y);
  return out;
}

// Whether every element equals its successor (true for 0 or 1 elements).
template <typename T>
bool allElementsEqual(const std::vector<T>& l) {
  for (std::size_t i = 1; i < l.size(); ++i)
    if (!(l[i - 1] == l[i])) return false;
  return true;
}

// ------------------------------------------------------------ access

// Failure "hd" on an empty list.
template <typename T>
T hd(const std::vector<T>& l) {
  if (l.empty()) throw Failure("hd");
  return l.front();
}

// Failure "tl" on an empty list.
template <typename T>
std::vector<T> tl(const std::vector<T>& l) {
  if (l.empty()) throw Failure("tl");
  return std::vector<T>(l.begin() + 1, l.end());
}

// Element n, from 0: InvalidArgument "List.nth" for a negative n, Failure
// "nth" when the list is too short.
template <typename T>
T nth(const std::vector<T>& l, std::ptrdiff_t n) {
  if (n < 0) throw InvalidArgument("List.nth");
  if (static_cast<std::size_t>(n) >= l.size()) throw Failure("nth");
  return l[static_cast<std::size_t>(n)];
}

template <typename T>
std::size_t length(const std::vector<T>& l) {
  return l.size();
}

// A stable merge sort by cmp (returning <0, 0, >0); sort is stable_sort.
template <typename C, typename T>
std::vector<T> stable_sort(C&& cmp, std::vector<T> l) {
  std::stable_sort(l.begin(), l.end(), [&cmp](const T& a, const T& b) { return std::invoke(cmp, a, b) < 0; });
  return l;
}

template <typename C, typename T>
std::vector<T> sort(C&& cmp, std::vector<T> l) {
  return Safelist::stable_sort(cmp, std::move(l));
}

}  // namespace Safelist
