/*
 * Matches byte strings against regular expressions and globs by taking derivatives of terms.
 * Parsers and combinators build description trees, and nothing is compiled until a value is first
 * matched. Compiling groups the bytes into colours, turns the tree into hash-consed terms and
 * starts an automaton whose states are a term plus a line context. Matching walks that automaton,
 * and a missing transition is worked out from the derivative of the state's term and then stored.
 * The intern table and the derivative memo are shared by all automata, while states and
 * transitions belong to one automaton.
 */
#include "zbase/rx.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "zbase/errors.hpp"

// ===================================================================== sets

using Cset = Rx::Cset;

// A set is a list of inclusive intervals in ascending order that do not overlap; the operations
// below rely on that order and keep it.
Cset Cset::single(int c) { return Cset{{{c, c}}}; }

// The bounds may come in either order, so a bracket written z-a means the same as a-z.
Cset Cset::range(int c1, int c2) { return Cset{{{std::min(c1, c2), std::max(c1, c2)}}}; }

// Merges both lists by lower bound, then joins intervals that overlap or touch: {1-3} and {4-6}
// give {1-6}, because 4 <= 3 + 1. Joining neighbours gives equal sets equal lists, which the
// translator's cache looks up.
Cset Cset::union_(const Cset& a, const Cset& b) {
  std::vector<std::pair<int, int>> all;
  all.reserve(a.iv.size() + b.iv.size());
  std::merge(a.iv.begin(), a.iv.end(), b.iv.begin(), b.iv.end(), std::back_inserter(all));
  Cset r;
  for (auto [lo, hi] : all) {
    if (!r.iv.empty() && lo <= r.iv.back().second + 1)
      r.iv.back().second = std::max(r.iv.back().second, hi);
    else
      r.iv.push_back({lo, hi});
  }
  return r;
}

// Sweeps both lists at once, always dropping the interval that ends first, since nothing later in
// the other list can meet it. {1-5, 8-9} with {4-8} gives {4-5, 8-8}.
Cset Cset::intersection(const Cset& a, const Cset& b) {
  Cset r;
  std::size_t i = 0, j = 0;
  while (i < a.iv.size() && j < b.iv.size()) {
    int lo = std::max(a.iv[i].first, b.iv[j].first);
    int hi = std::min(a.iv[i].second, b.iv[j].second);
    if (lo <= hi) r.iv.push_back({lo, hi});
    if (a.iv[i].second < b.iv[j].second)
      ++i;
    else
      ++j;
  }
  return r;
}

// Bytes of lo..hi outside a. next is the lowest byte not yet decided, and each interval of a emits
// the gap before it: for 0..255 without 10 that is 0-9, then 11-255 from the last line.
Cset Cset::complement(int lo, int hi, const Cset& a) {
  Cset r;
  int next = lo;
  for (auto [l, h] : a.iv) {
    if (h < next) continue;
    if (l > hi) break;
    if (l > next) r.iv.push_back({next, l - 1});
    next = h + 1;
  }
  if (next <= hi) r.iv.push_back({next, hi});
  return r;
}

// Moves each interval by o and clips it to 0..255, dropping what falls wholly outside: 240-250
// moved by 10 becomes 250-255.
Cset Cset::shift(int o, const Cset& a) {
  Cset r;
  for (auto [l, h] : a.iv) {
    int nl = l + o, nh = h + o;
    if (nh < 0 || nl > 255) continue;
    r.iv.push_back({std::max(nl, 0), std::min(nh, 255)});
  }
  return r;
}

Cset Cset::add(int c, const Cset& a) { return union_(single(c), a); }

namespace {

const Cset& fullSet() {
  static const Cset s{{{0, 255}}};
  return s;
}

}  // namespace

// ============================================================== descriptions

enum class DKind : std::uint8_t { Set, Seq, Alt, Rep, Inter, Diff, LineStart, LineEnd };

// One node of a pattern as written, before colours are known. Subtrees are shared between patterns
// through const pointers, so a node must not change once it is built.
struct Rx::Desc {
  DKind kind;
  Cset set;                                       // Set
  std::vector<std::shared_ptr<const Desc>> list;  // Seq, Alt, Inter; Rep [t]; Diff [a, b]
  int min = 0;
  int max = -1;  // -1: unbounded
};

namespace {

using DescP = std::shared_ptr<const Rx::Desc>;

// With an empty list the kind decides the meaning: Alt matches nothing, Seq just the empty string,
// Inter every string.
DescP mk(DKind k, std::vector<DescP> l = {}, int min = 0, int max = -1) {
  auto d = std::make_shared<Rx::Desc>();
  d->kind = k;
  d->list = std::move(l);
  d->min = min;
  d->max = max;
  return d;
}

DescP dSet(Cset s) {
  auto d = std::make_shared<Rx::Desc>();
  d->kind = DKind::Set;
  d->set = std::move(s);
  return d;
}

DescP dByte(int c) { return dSet(Cset::single(c)); }
// A list of one is its member, so a pattern without alternation or concatenation gains no extra
// tree level.
DescP dSeq(std::vector<DescP> l) { return l.size() == 1 ? l[0] : mk(DKind::Seq, std::move(l)); }
DescP dAlt(std::vector<DescP> l) { return l.size() == 1 ? l[0] : mk(DKind::Alt, std::move(l)); }
DescP dRep(DescP t, int min, int max) { return mk(DKind::Rep, {std::move(t)}, min, max); }

}  // namespace

// ===================================================================== terms
//
// Terms are hash-consed: structurally equal terms are one node, so equality
// is pointer equality and memo tables can key on the node.  Nodes are
// reference counted and leave the intern table when the last reference goes,
// which lets the caps below actually give memory back.

namespace {

// cmp ranks kinds by their position here, so reordering them changes how Alt and Inter lists are
// sorted.
enum class K : std::uint8_t { Colours, Alt, Seq, Rep, Inter, Diff, LineStart, LineEnd };

struct Node;

// A counted pointer to an interned node. A default or moved-from Term holds null and may be only
// assigned, copied, compared or destroyed, as the access operators do not check.
class Term {
 public:
  Term() = default;
  explicit Term(Node* n);
  Term(const Term& o);
  Term(Term&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  // The argument is taken by value, so the old node is released when o goes out of scope, after
  // the swap; self-assignment needs no test.
  Term& operator=(Term o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Term();
  const Node* operator->() const { return p_; }
  const Node& operator*() const { return *p_; }
  const Node* get() const { return p_; }
  bool operator==(const Term& o) const { return p_ == o.p_; }

 private:
  Node* p_ = nullptr;
};

// Once a node is interned, the fields read by NodeHash and NodeEq must stay fixed, or the table
// could no longer find it. The cached masks may change because neither reads them. Members are
// held as Terms, so they live at least as long as the node.
struct Node {
  K kind;
  bool interned = false;
  std::uint32_t refs = 0;
  std::int32_t hash = 0;    // deterministic structural hash (31 bits)
  std::size_t ihash = 0;    // intern-table hash; may use node identities
  int min = 0, max = -1;    // Rep; max -1 is unbounded
  std::vector<int> colours; // Colours
  std::vector<Term> kids;   // Alt, Seq, Inter list; Rep [t]; Diff [a, b]
  // Nullability per line context, filled on first use.
  mutable bool maskKnown[2] = {false, false};
  mutable int mask[2] = {0, 0};
};

struct NodeHash {
  std::size_t operator()(const Node* n) const { return n->ihash; }
};
struct NodeEq {
  // Members are compared by pointer, which is enough because they were interned before their
  // parent; the test thus looks one level deep.
  bool operator()(const Node* a, const Node* b) const {
    return a->kind == b->kind && a->min == b->min && a->max == b->max && a->colours == b->colours &&
           a->kids == b->kids;
  }
};

// The table holds plain pointers that count as no reference. It is not destroyed at exit, so a
// Term released late still finds it.
std::unordered_set<Node*, NodeHash, NodeEq>& internTable() {
  static auto* t = new std::unordered_set<Node*, NodeHash, NodeEq>(1024);
  return *t;
}

Term::Term(Node* n) : p_(n) { ++p_->refs; }
Term::Term(const Term& o) : p_(o.p_) {
  if (p_) ++p_->refs;
}
// The table entry goes first because erasing it reads the node's hash and fields. Deleting the
// node then releases its members, which may free further nodes in turn.
Term::~Term() {
  if (p_ && --p_->refs == 0) {
    if (p_->interned) internTable().erase(p_);
    delete p_;
  }
}

constexpr std::uint32_t kMask31 = 0x7fffffffu;

// The result depends on the order of the values fed in, unlike the sums used for the structural
// hash.
std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Gives the one node equal to cand. Both hashes are filled in first, then cand itself serves as
// the lookup key; it is moved to the heap only when no equal node exists.
Term intern(Node&& cand) {
  // Structural hash, in 31-bit wrapping arithmetic.
  std::uint32_t h = 0;
  // A plain sum ignores order, so the sequences ab and ba share this hash; the intern hash tells
  // them apart through mix.
  auto sumKids = [&] {
    std::uint32_t s = 0;
    for (auto& k : cand.kids) s = (s + 883u * static_cast<std::uint32_t>(k->hash)) & kMask31;
    return s;
  };
  switch (cand.kind) {
    case K::LineStart: h = 165160782u; break;
    case K::LineEnd: h = 152410806u; break;
    case K::Colours:
      for (int c : cand.colours) h = (h + 757u * static_cast<std::uint32_t>(c)) & kMask31;
      break;
    case K::Alt: h = 199u * sumKids(); break;
    case K::Seq: h = 821u * sumKids(); break;
    case K::Inter: h = 71u * sumKids(); break;
    case K::Rep:
      h = 197u * static_cast<std::uint32_t>(cand.kids[0]->hash) + 137u * static_cast<std::uint32_t>(cand.min) +
          (cand.max < 0 ? 552556457u : static_cast<std::uint32_t>(cand.max));
      break;
    case K::Diff:
      h = 379u * static_cast<std::uint32_t>(cand.kids[0]->hash) + 563u * static_cast<std::uint32_t>(cand.kids[1]->hash);
      break;
  }
  cand.hash = static_cast<std::int32_t>(h & kMask31);
  // The kind goes in because the empty Alt, Seq and Inter have the same structural hash, 0.
  std::size_t ih = static_cast<std::size_t>(cand.kind) * 1000003u + static_cast<std::size_t>(cand.hash);
  ih = mix(ih, static_cast<std::size_t>(cand.min));
  ih = mix(ih, static_cast<std::size_t>(cand.max));
  for (int c : cand.colours) ih = mix(ih, static_cast<std::size_t>(c));
  // Addresses differ from run to run, so ihash does too; hash stays reproducible because it uses
  // only the members' own hashes.
  for (auto& k : cand.kids) ih = mix(ih, reinterpret_cast<std::uintptr_t>(k.get()));
  cand.ihash = ih;

  auto& table = internTable();
  auto it = table.find(&cand);
  if (it != table.end()) return Term(*it);
  Node* n = new Node(std::move(cand));
  n->interned = true;
  table.insert(n);
  return Term(n);
}

// Kinds other than Rep must leave min and max at their defaults: NodeEq compares them, and other
// values would give the same term a second node.
Term mkNode(K k, std::vector<Term> kids = {}, int min = 0, int max = -1) {
  Node n;
  n.kind = k;
  n.kids = std::move(kids);
  n.min = min;
  n.max = max;
  return intern(std::move(n));
}

// The list must be ascending and free of duplicates, since derivUncached searches it by halving
// and equality compares it element by element.
Term mkColours(std::vector<int> cs) {
  Node n;
  n.kind = K::Colours;
  n.colours = std::move(cs);
  return intern(std::move(n));
}

// The fixed terms live for the whole process.
const Term& tNothing() {
  static auto* t = new Term(mkNode(K::Alt));
  return *t;
}
// A sequence of no members matches the empty string alone.
const Term& tEmpty() {
  static auto* t = new Term(mkNode(K::Seq));
  return *t;
}
// An intersection of no members rules nothing out, so it matches any string and is the neutral
// term of int2.
const Term& tEverything() {
  static auto* t = new Term(mkNode(K::Inter));
  return *t;
}
const Term& tLineStart() {
  static auto* t = new Term(mkNode(K::LineStart));
  return *t;
}
const Term& tLineEnd() {
  static auto* t = new Term(mkNode(K::LineEnd));
  return *t;
}

bool isNothing(const Term& t) { return t == tNothing(); }
bool isEmpty(const Term& t) { return t == tEmpty(); }
bool isEverything(const Term& t) { return t == tEverything(); }
// The empty sequence is left out because callers go on to read the first member.
bool isSeq(const Term& t) { return t->kind == K::Seq && !t->kids.empty(); }

// The structural order: kind first, then fields in order.
int cmp(const Term& a, const Term& b);

// Lexicographic: when one list is a prefix of the other, the shorter sorts first.
int cmpList(const std::vector<Term>& a, const std::vector<Term>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = cmp(a[i], b[i])) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Returns 0 only for the same node, as two distinct nodes differ in some compared field; merge and
// sortedUnion use that to drop duplicates. No address enters the order, so it is the same in each
// run.
int cmp(const Term& a, const Term& b) {
  if (a == b) return 0;
  if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
  switch (a->kind) {
    case K::Colours:
      return a->colours < b->colours ? -1 : a->colours > b->colours ? 1 : 0;
    case K::Rep: {
      if (int c = cmp(a->kids[0], b->kids[0])) return c;
      if (a->min != b->min) return a->min < b->min ? -1 : 1;
      // unbounded sorts last
      long am = a->max < 0 ? (1L << 40) : a->max, bm = b->max < 0 ? (1L << 40) : b->max;
      return am < bm ? -1 : am > bm ? 1 : 0;
    }
    default:
      return cmpList(a->kids, b->kids);
  }
}

// ------------------------------------------------------------ constructors

Term seq2(const Term& x, const Term& y) {
  // A sequence with an impossible part is impossible, which lets dead states collapse to the one
  // term nothing; the empty string is neutral and vanishes.
  if (isNothing(x) || isNothing(y)) return tNothing();
  if (isEmpty(x)) return y;
  if (isEmpty(y)) return x;
  // Nested sequences are spliced into one flat list, so (ab)c and a(bc) become the same node.
  std::vector<Term> l;
  if (x->kind == K::Seq)
    l = x->kids;
  else
    l.push_back(x);
  if (y->kind == K::Seq)
    l.insert(l.end(), y->kids.begin(), y->kids.end());
  else
    l.push_back(y);
  return mkNode(K::Seq, std::move(l));
}

// Takes the list as it stands, without flattening. It is meant for tails of an existing sequence,
// whose members seq2 has already flattened.
Term seqP(std::vector<Term> l) {
  if (l.empty()) return tEmpty();
  if (l.size() == 1) return l[0];
  return mkNode(K::Seq, std::move(l));
}

// s must have at least one member; a sequence of one leaves the empty string.
Term seqRest(const Term& s) { return seqP(std::vector<Term>(s->kids.begin() + 1, s->kids.end())); }

Term alt2(const Term& x, const Term& y);

// Both non-empty sequences with one first member: factor it out.
bool samePrefix(const Term& x, const Term& y) { return isSeq(x) && isSeq(y) && x->kids[0] == y->kids[0]; }

// Recurses through alt2 on the shorter remainders: abc and abd give a(bc|bd), then ab(c|d), which
// seq2 flattens to three members.
Term factor(const Term& x, const Term& y) { return seq2(x->kids[0], alt2(seqRest(x), seqRest(y))); }

// Joins two Alt lists in cmp order, dropping duplicates and fusing heads that begin with the same
// member. A fused term stays as head and can fuse again: {ab} with {ac, ad} gives a(b|c), then
// a(b|c|d).
std::vector<Term> merge(const std::vector<Term>& l1, const std::vector<Term>& l2) {
  std::vector<Term> out;
  out.reserve(l1.size() + l2.size());
  std::size_t i = 0, j = 0;
  std::optional<Term> head;  // a replaced head of l1
  while ((head || i < l1.size()) && j < l2.size()) {
    const Term x = head ? *head : l1[i];
    const Term& y = l2[j];
    if (samePrefix(x, y)) {
      // The first fusion uses up l1[i]; later ones replace head, whose source has been counted
      // already, so i must not move again.
      if (!head) ++i;
      head = factor(x, y);
      ++j;
      continue;
    }
    int c = cmp(x, y);
    if (c <= 0) {
      out.push_back(x);
      if (head)
        head.reset();
      else
        ++i;
      // On equal terms both sides advance and one copy is kept.
      if (c == 0) ++j;
    } else {
      out.push_back(y);
      ++j;
    }
  }
  // A head still pending stands for a member of l1 already passed, so it goes out before the rest
  // of l1.
  if (head) out.push_back(*head);
  for (; i < l1.size(); ++i) out.push_back(l1[i]);
  for (; j < l2.size(); ++j) out.push_back(l2[j]);
  return out;
}

Term mkAlt(std::vector<Term> l) {
  if (l.empty()) return tNothing();
  if (l.size() == 1) return l[0];
  return mkNode(K::Alt, std::move(l));
}

bool isSingleton(const Term& t, K k, const Term& member) {
  return t->kind == k && t->kids.size() == 1 && t->kids[0] == member;
}

// The union in a normal form: duplicates and nothing disappear, shared prefixes are factored,
// alternations are merged into one list, and other pairs are sorted so that a|b and b|a are one
// node. Without it the derivatives of a pattern would keep yielding new terms and so new states.
Term alt2(const Term& x, const Term& y) {
  if (x == y) return x;
  if (isNothing(x)) return y;
  if (samePrefix(x, y)) return factor(x, y);
  if (isNothing(y)) return x;
  bool xa = x->kind == K::Alt, ya = y->kind == K::Alt;
  if (xa && ya) return mkAlt(merge(x->kids, y->kids));
  if (isSingleton(x, K::Alt, y)) return y;
  if (isSingleton(y, K::Alt, x)) return x;
  if (xa) return mkAlt(merge(x->kids, {y}));
  if (ya) return mkAlt(merge({x}, y->kids));
  if (cmp(x, y) < 0) return mkNode(K::Alt, {x, y});
  return mkNode(K::Alt, {y, x});
}

Term rep(const Term& t, int min, int max) {
  // No copy of nothing can be matched, so only a count that allows zero copies leaves something,
  // the empty string.
  if (isNothing(t)) return min > 0 ? tNothing() : tEmpty();
  if (isEmpty(t)) return tEmpty();
  if (max == 0) return tEmpty();
  // Writing x{0,1} as an alternation makes it the same node as x?.
  if (max == 1 && min == 0) return alt2(tEmpty(), t);
  if (max == 1 && min == 1) return t;
  return mkNode(K::Rep, {t}, min, max);
}

// Like merge but without factoring, which would be wrong for intersections. With x = a|aa, both
// x·ab and x·b match aab, yet ab and b have no string in common, so x(ab & b) would lose it.
std::vector<Term> sortedUnion(const std::vector<Term>& a, const std::vector<Term>& b) {
  std::vector<Term> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int c = cmp(a[i], b[j]);
    if (c < 0) {
      out.push_back(a[i++]);
    } else if (c > 0) {
      out.push_back(b[j++]);
    } else {
      out.push_back(a[i++]);
      ++j;
    }
  }
  for (; i < a.size(); ++i) out.push_back(a[i]);
  for (; j < b.size(); ++j) out.push_back(b[j]);
  return out;
}

// The counterpart of alt2 for intersections, with everything as the neutral term and nothing as
// the absorbing one.
Term int2(const Term& x, const Term& y) {
  if (x == y) return x;
  // Nothing meets nothing: lets a dead intersection end the match at once.
  if (isNothing(x) || isNothing(y)) return tNothing();
  if (isEverything(x)) return y;
  if (isEverything(y)) return x;
  bool xi = x->kind == K::Inter, yi = y->kind == K::Inter;
  if (xi && yi) return mkNode(K::Inter, sortedUnion(x->kids, y->kids));
  if (isSingleton(x, K::Inter, y)) return y;
  if (isSingleton(y, K::Inter, x)) return x;
  if (xi) return mkNode(K::Inter, sortedUnion(x->kids, {y}));
  if (yi) return mkNode(K::Inter, sortedUnion({x}, y->kids));
  if (cmp(x, y) < 0) return mkNode(K::Inter, {x, y});
  return mkNode(K::Inter, {y, x});
}

Term dif(const Term& x, const Term& y) {
  if (x == y || isNothing(x)) return tNothing();
  // (x - y) - z is stored as x - (y|z), so repeated derivatives do not stack differences on one
  // another.
  if (x->kind == K::Diff) return dif(x->kids[0], alt2(x->kids[1], y));
  if (isNothing(y)) return x;
  return mkNode(K::Diff, {x, y});
}

// ------------------------------------------------------------- nullability
//
// A mask says in which contexts a term matches the empty string: bit value 2
// where a line ends, bit value 1 (with every higher bit) elsewhere.  -1 is
// always, 0 never.  Diff can give other patterns (~2: everywhere but at a line
// end), which is why callers test the bit of the context at hand.

constexpr int kAtLineEnd = 2;
constexpr int kElsewhere = 1;

// ctx is true when the previous byte was not a newline, and each node caches one answer per
// context. Unions or the masks and sequences and them: ^$ at a line start is -1 & 2 = 2, empty
// only where the line also ends, and elsewhere 0.
int mask(bool ctx, const Term& t) {
  const Node& n = *t;
  if (n.maskKnown[ctx]) return n.mask[ctx];
  int m = 0;
  switch (n.kind) {
    case K::LineStart: m = ctx ? 0 : -1; break;
    case K::LineEnd: m = 2; break;
    case K::Colours: m = 0; break;
    case K::Alt:
      m = 0;
      for (auto& k : n.kids) {
        m |= mask(ctx, k);
        // -1 has all bits set, so further members cannot change it; 0 plays that part in the loop
        // below.
        if (m == -1) break;
      }
      break;
    case K::Seq:
    case K::Inter:
      // Starting from -1 makes the empty sequence and the empty intersection match the empty
      // string everywhere.
      m = -1;
      for (auto& k : n.kids) {
        m &= mask(ctx, k);
        if (m == 0) break;
      }
      break;
    // Zero copies match the empty string at once; with min above 0 the copies are empty just where
    // the member is.
    case K::Rep: m = n.min == 0 ? -1 : mask(ctx, n.kids[0]); break;
    case K::Diff: m = mask(ctx, n.kids[0]) & ~mask(ctx, n.kids[1]); break;
  }
  n.maskKnown[ctx] = true;
  n.mask[ctx] = m;
  return m;
}

// Whether a term of mask m matches the empty string just before a byte of
// colour k (before the newline colour e it is at a line end).
bool nullableBefore(int m, int k, int e) { return (m & (k == e ? kAtLineEnd : kElsewhere)) != 0; }

// -------------------------------------------------------------- derivatives

struct DerivKey {
  // The newline colour e is part of the key because the memo serves all automata, and each numbers
  // its colours for its own pattern.
  int e, k;
  bool ctx;
  // Held as a Term, not a pointer, so the node stays alive and its address cannot be reused while
  // the entry exists.
  Term t;
  bool operator==(const DerivKey& o) const { return e == o.e && k == o.k && ctx == o.ctx && t == o.t; }
};
struct DerivKeyHash {
  std::size_t operator()(const DerivKey& d) const {
    std::size_t h = 11u * static_cast<std::size_t>(d.k) + static_cast<std::size_t>(d.t->hash);
    return mix(mix(h, reinterpret_cast<std::uintptr_t>(d.t.get())), static_cast<std::size_t>(d.e * 2 + d.ctx));
  }
};

// The memo is a pure cache: dropping it when it grows too big loses
// nothing but time.  It is bounded both in entries and in the list slots of
// the terms it holds, since one entry of a long counted pattern can hold
// thousands.
constexpr std::size_t kMaxMemo = 1u << 18;
constexpr std::size_t kMaxMemoWeight = 1u << 21;
// The summed weight of the entries now in the memo; it has to be reset together with the memo.
std::size_t memoWeight = 0;

// Roughly the memory a term holds of its own (its members are shared).
std::size_t weight(const Term& t) { return 1 + t->kids.size() + t->colours.size(); }

std::unordered_map<DerivKey, Term, DerivKeyHash>& derivMemo() {
  static auto* m = new std::unordered_map<DerivKey, Term, DerivKeyHash>(101);
  return *m;
}

Term deriv(const Term& t, int k, int e, bool c);

// The members' derivatives joined in halves: a long alternation (a state
// of a long counted pattern) then costs n log n per byte, not n squared.
// The grouping only changes which equal languages share a term.
Term derivFold(const std::vector<Term>& l, std::size_t lo, std::size_t hi, int k, int e, bool c,
               Term (*join)(const Term&, const Term&), const Term& unit) {
  // The unit must be neutral for join: nothing for alt2, everything for int2.
  if (hi - lo == 0) return unit;
  if (hi - lo == 1) return deriv(l[lo], k, e, c);
  std::size_t mid = lo + (hi - lo) / 2;
  // Members keep their order: four of them give join(join(d0, d1), join(d2, d3)).
  return join(derivFold(l, lo, mid, k, e, c, join, unit), derivFold(l, mid, hi, k, e, c, join, unit));
}

// The term that the rest of the input must match once a byte of colour k has been read from t; c
// is the line context before that byte.
Term derivUncached(const Term& t, int k, int e, bool c) {
  const Node& n = *t;
  switch (n.kind) {
    case K::LineStart:
    case K::LineEnd:
      // Anchors match only the empty string, so no byte can be read from them.
      return tNothing();
    case K::Colours:
      return std::binary_search(n.colours.begin(), n.colours.end(), k) ? tEmpty() : tNothing();
    case K::Alt: return derivFold(n.kids, 0, n.kids.size(), k, e, c, alt2, tNothing());
    case K::Seq: {
      // d(x r) = d(x) r, plus d(r) when x may match "" here.
      std::vector<Term> parts;
      // Each pass lets member i read the byte and everything after it follow. For a*bc and the
      // byte b, a* gives nothing but may be empty, then b gives the empty string followed by c, so
      // the result is c.
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        const Term& x = n.kids[i];
        parts.push_back(seq2(deriv(x, k, e, c), seqP(std::vector<Term>(n.kids.begin() + i + 1, n.kids.end()))));
        // Later members can read the byte only if this one may be empty here. The test uses the
        // byte itself, so $ before a newline is passed over and the newline can be matched next.
        if (!nullableBefore(mask(c, x), k, e)) break;
      }
      Term acc = tNothing();
      for (std::size_t i = parts.size(); i-- > 0;) acc = alt2(parts[i], acc);
      return acc;
    }
    case K::Rep: {
      const Term& x = n.kids[0];
      if (n.min == 0) {
        // An unbounded repetition is its own remainder, so t is reused as it is.
        if (n.max < 0) return seq2(deriv(x, k, e, c), t);
        // One copy is spent on this byte: x{0,5} leaves d(x) x{0,4}. rep builds no node with a max
        // of 0 or 1, so the new bound is at least 1.
        return seq2(deriv(x, k, e, c), rep(x, 0, n.max - 1));
      }
      // Unbounded stays unbounded; otherwise one copy is spent, so x{2,5} normally leaves d(x)
      // x{1,4}.
      int nmax = n.max < 0 ? -1 : n.max - 1;
      // When x matches "" here but not everywhere (an anchor inside), the
      // mandatory copies before the one that reads this byte may be empty
      // here while they could not be later: d(x) x{min-1} would lose them.
      // x{0,max-1} after d(x) is exact: it is the union over the number of
      // leading empty copies.  When x matches "" everywhere both forms are
      // the same language; the usual one is kept.
      bool everywhere = (mask(false, x) & mask(true, x)) == -1;
      if (!everywhere && nullableBefore(mask(c, x), k, e)) return seq2(deriv(x, k, e, c), rep(x, 0, nmax));
      return seq2(deriv(x, k, e, c), rep(x, n.min - 1, nmax));
    }
    case K::Inter: return derivFold(n.kids, 0, n.kids.size(), k, e, c, int2, tEverything());
    // Both sides read the same byte in the same context, so the difference can be taken after the
    // step.
    case K::Diff:
      return dif(deriv(n.kids[0], k, e, c), deriv(n.kids[1], k, e, c));
  }
  return tNothing();
}

// derivUncached behind the memo. Anchors and colour lists bypass it, as their answer costs no more
// than a lookup and would only take up room.
Term deriv(const Term& t, int k, int e, bool c) {
  if (t->kind == K::Colours || t->kind == K::LineStart || t->kind == K::LineEnd) return derivUncached(t, k, e, c);
  auto& memo = derivMemo();
  DerivKey key{e, k, c, t};
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  // This calls deriv again for the members and may grow or clear the memo, so the iterator above
  // must not be used afterwards.
  Term r = derivUncached(t, k, e, c);
  std::size_t w = weight(t) + weight(r);
  // Either limit empties the whole memo. An entry heavier than the weight limit is still stored,
  // after the clearing.
  if (memo.size() >= kMaxMemo || memoWeight + w > kMaxMemoWeight) {
    memo.clear();
    memoWeight = 0;
  }
  memo.emplace(std::move(key), r);
  memoWeight += w;
  return r;
}

// ------------------------------------------------------------- translation

struct CsetHash {
  std::size_t operator()(const Cset& s) const {
    // h([]) = 0; h((lo, hi) :: r) = lo + 13 hi + 257 h(r), non-negative
    std::uint32_t h = 0;
    for (std::size_t i = s.iv.size(); i-- > 0;)
      h = (static_cast<std::uint32_t>(s.iv[i].first) + 13u * static_cast<std::uint32_t>(s.iv[i].second) + 257u * h) &
          kMask31;
    return h;
  }
};

// Turns a description into terms for one colour map. The map must be complete before use, since it
// is held by reference and the cache keeps results that depend on it.
struct Translator {
  const std::array<std::uint8_t, 256>& colour;
  std::unordered_map<Cset, Term, CsetHash> cache;

  Term set(const Cset& s) {
    if (s.iv.size() == 1 && s.iv[0].first == s.iv[0].second) return mkColours({colour[s.iv[0].first]});
    auto it = cache.find(s);
    if (it != cache.end()) return it->second;
    std::vector<int> cs;
    // Colours grow with the byte value by at most 1 per step, so an interval covers exactly the
    // colours from that of lo to that of hi. This needs the boundaries that scanDesc marked, or a
    // colour could lie half inside the set.
    for (auto [lo, hi] : s.iv)
      for (int c = colour[lo]; c <= colour[hi]; ++c) cs.push_back(c);
    // Sorting and removing duplicates meets what mkColours asks of its list.
    std::sort(cs.begin(), cs.end());
    cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
    // The empty set is the term nothing: it lets dead states show at once.
    Term r = cs.empty() ? tNothing() : mkColours(std::move(cs));
    cache.emplace(s, r);
    return r;
  }

  // Alternations fold pairwise in halves, so that a long list (a glob set,
  // a brace expansion) costs n log n merging rather than n squared.
  Term alts(const std::vector<DescP>& l, std::size_t lo, std::size_t hi) {
    if (hi - lo == 0) return tNothing();
    if (hi - lo == 1) return go(*l[lo]);
    std::size_t mid = lo + (hi - lo) / 2;
    return alt2(alts(l, lo, mid), alts(l, mid, hi));
  }

  Term go(const Rx::Desc& d) {
    switch (d.kind) {
      case DKind::Set: return set(d.set);
      case DKind::LineStart: return tLineStart();
      case DKind::LineEnd: return tLineEnd();
      case DKind::Seq: {
        Term acc = tEmpty();
        // Built from the back, so each step puts one member in front of a finished tail.
        for (std::size_t i = d.list.size(); i-- > 0;) acc = seq2(go(*d.list[i]), acc);
        return acc;
      }
      case DKind::Alt: return alts(d.list, 0, d.list.size());
      case DKind::Inter: {
        Term acc = tEverything();
        for (std::size_t i = d.list.size(); i-- > 0;) acc = int2(go(*d.list[i]), acc);
        return acc;
      }
      case DKind::Rep: return rep(go(*d.list[0]), d.min, d.max);
      case DKind::Diff: return dif(go(*d.list[0]), go(*d.list[1]));
    }
    return tNothing();
  }
};

// Marks the bytes where a new colour has to begin: the first byte of each interval and the one
// just past its end, 97 and 123 for a-z. The array has 257 entries because an interval may end at
// 255. It also notes whether an anchor occurs anywhere.
void scanDesc(const Rx::Desc& d, std::array<bool, 257>& marks, bool& anchors) {
  switch (d.kind) {
    case DKind::Set:
      for (auto [lo, hi] : d.set.iv) {
        marks[lo] = true;
        marks[hi + 1] = true;
      }
      break;
    case DKind::LineStart:
    case DKind::LineEnd:
      anchors = true;
      break;
    default:
      for (auto& c : d.list) scanDesc(*c, marks, anchors);
  }
}

}  // namespace

// ================================================================ automata

namespace {

// The plain pointer is valid because the matching StateInfo owns a Term on the same node; table
// and info must therefore be cleared together.
struct StateKey {
  const Node* t;
  bool ctx;
  bool operator==(const StateKey& o) const { return t == o.t && ctx == o.ctx; }
};
struct StateKeyHash {
  std::size_t operator()(const StateKey& k) const {
    return mix(static_cast<std::size_t>(k.t->hash), reinterpret_cast<std::uintptr_t>(k.t) * 2 + k.ctx);
  }
};

struct StateInfo {
  Term term;
  bool ctx;    // the previous byte was not a newline
  // Whether the subject may end in this state.
  bool final;
};

}  // namespace

// States are numbered; the transitions of state s are trans[s * n .. s * n +
// n - 1], each the row offset (state * n) of its target, -1 until computed.
struct Rx::Automaton {
  std::array<std::uint8_t, 256> colour{};
  // The number of colours, which is also the width of a row in trans.
  int n = 1;
  int e = 0;             // colour of the newline byte
  bool anchors = false;  // without anchors the line context never matters
  Term initTerm;
  std::int32_t initial = 0;
  std::int32_t dead = 0;  // the state of the term nothing, whatever the context
  std::vector<StateInfo> info;
  std::vector<std::int32_t> trans;
  std::unordered_map<StateKey, std::int32_t, StateKeyHash> table{97};
  // Counts how often step has emptied the state cache; stats reports it.
  std::size_t flushes = 0;
  std::size_t weight = 0;  // list slots of the state terms

  std::int32_t stateFor(Term t, bool ctx) {
    // The dead term has one state for both contexts, so a matcher needs a single comparison to
    // stop. The very first call, made while info is empty, is the one that creates it.
    if (isNothing(t) && !info.empty()) return dead;
    auto it = table.find({t.get(), ctx});
    if (it != table.end()) return it->second;
    auto id = static_cast<std::int32_t>(info.size());
    bool final = (mask(ctx, t) & kAtLineEnd) != 0;  // the subject's end is a line end
    table.emplace(StateKey{t.get(), ctx}, id);
    weight += ::weight(t);
    // t is moved away here, so the mask, the key and the weight have to be taken before.
    info.push_back({std::move(t), ctx, final});
    trans.resize(trans.size() + static_cast<std::size_t>(n), -1);
    return id;
  }

  // Needs empty tables. The dead state comes first because stateFor returns it for later dead
  // terms, the initial one included. Context false makes the start of the subject a line start.
  void start() {
    dead = stateFor(tNothing(), false);
    initial = stateFor(initTerm, false);
  }

  // The transition from s on colour k, computed and stored when missing.
  // When the cache is full it starts over, and s is then gone.
  std::int32_t step(std::int32_t s, int k) {
    // Without anchors the context stays false, so a term does not get two states that behave
    // alike.
    bool ctx = anchors && k != e;
    Term t = deriv(info[static_cast<std::size_t>(s)].term, k, e, info[static_cast<std::size_t>(s)].ctx);
    std::int32_t to;
    if (isNothing(t)) {
      to = dead;
    } else if (auto it = table.find({t.get(), ctx}); it != table.end()) {
      to = it->second;
    } else if (info.size() >= kMaxStates || weight + ::weight(t) > kMaxStateWeight) {
      // The flush voids all state numbers and row offsets, including those held by the caller. t
      // is a local reference and survives, and the transition is not stored because row s no
      // longer exists.
      ++flushes;
      table.clear();
      info.clear();
      trans.clear();
      weight = 0;
      start();
      return stateFor(std::move(t), ctx);
    } else {
      to = stateFor(std::move(t), ctx);
    }
    // Written only after stateFor, which may enlarge trans. The stored value is a row offset,
    // while the returned one is a state number.
    trans[static_cast<std::size_t>(s * n + k)] = to * n;
    return to;
  }
};

namespace {

// The order matters: boundaries are marked, colours numbered from them, and only then is the tree
// translated, since terms hold colours and not bytes.
std::unique_ptr<Rx::Automaton> compile(const Rx::Desc& d) {
  auto a = std::make_unique<Rx::Automaton>();
  std::array<bool, 257> marks{};
  scanDesc(d, marks, a->anchors);
  // The newline needs a colour of its own when anchors are present, because the line context is
  // read off the colour. Without anchors each mask is 0 or -1, so sharing the newline's colour
  // does no harm.
  if (a->anchors) marks[10] = marks[11] = true;
  a->colour[0] = 0;
  // A mark raises the colour by one. For [a-c] the marks are 97 and 100, giving colour 0 below a,
  // 1 for a to c, 2 above, and n = 3. At most 255 marks count, so a colour fits in a byte.
  for (int b = 1; b < 256; ++b) a->colour[b] = static_cast<std::uint8_t>(a->colour[b - 1] + (marks[b] ? 1 : 0));
  a->n = a->colour[255] + 1;
  a->e = a->colour[10];
  Translator tr{a->colour, {}};
  a->initTerm = tr.go(d);
  a->start();
  return a;
}

}  // namespace

// ==================================================================== values

struct Rx::Impl {
  std::shared_ptr<const Desc> desc;
  // Null until first needed: whole matches the pattern itself, sub the pattern anywhere in the
  // subject.
  std::unique_ptr<Automaton> whole, sub;
  std::mutex lock;  // over whole and sub, for the value matchers
};

Rx::Rx(std::shared_ptr<const Desc> d) : impl_(std::make_shared<Impl>()) { impl_->desc = std::move(d); }

// Compiles on the first call and keeps the result. The value matchers call it with the lock held,
// as it writes to the shared Impl.
Rx::Automaton& Rx::force(const Rx& r) {
  if (!r.impl_->whole) r.impl_->whole = compile(*r.impl_->desc);
  return *r.impl_->whole;
}

Rx::Automaton& Rx::forcePrime(const Rx& r) {
  if (!r.impl_->sub) {
    // Wrapping the pattern in any-byte runs turns a substring search into a match of the whole
    // subject. Reading still begins at the start of the subject, so anchors see the real line
    // context.
    DescP any = dRep(dSet(fullSet()), 0, -1);
    DescP d = mk(DKind::Seq, {any, r.impl_->desc, any});
    r.impl_->sub = compile(*d);
  }
  return *r.impl_->sub;
}

Rx::Stats Rx::stats(const Automaton& a) { return {a.n, a.info.size(), a.flushes}; }

bool Rx::match_str(Automaton& a, std::string_view s) {
  // Rows are walked by offset (state * n) so that each byte costs one
  // dependent load and no multiplication.
  const std::uint8_t* colour = a.colour.data();
  const std::int32_t* trans = a.trans.data();
  const std::int32_t n = a.n;
  std::int32_t dead = a.dead * n;
  std::int32_t row = a.initial * n;
  for (unsigned char b : s) {
    int k = colour[b];
    std::int32_t nx = trans[row + k];
    // step may reallocate trans and, on a flush, renumber the states, so the pointer and the dead
    // offset are read again; row is replaced below by the new offset.
    if (nx < 0) {
      nx = a.step(row / n, k) * n;
      trans = a.trans.data();
      dead = a.dead * n;
    }
    // From the dead state no further input can lead to a match, so the rest is not read.
    if (nx == dead) return false;
    row = nx;
  }
  return a.info[static_cast<std::size_t>(row / n)].final;
}

// Length of the longest match that begins at p, or nullopt. The scan starts in the initial state,
// so p counts as a line start whatever precedes it, and each possible end counts as a line end.
std::optional<std::size_t> Rx::match_prefix(Automaton& a, std::string_view s, std::size_t p) {
  std::int32_t st = a.initial;
  // last is the end of the longest match so far, or -1. For a* on baab from 1 it goes 1, 2, 3 and
  // the dead state stops the scan, so the result is 3 - 1 = 2.
  std::ptrdiff_t last = a.info[static_cast<std::size_t>(st)].final ? static_cast<std::ptrdiff_t>(p) : -1;
  for (std::size_t i = p; i < s.size(); ++i) {
    int k = a.colour[static_cast<unsigned char>(s[i])];
    std::int32_t nx = a.trans[static_cast<std::size_t>(st * a.n + k)];
    // Stored transitions are row offsets and are divided back, while step already returns a state
    // number.
    nx = nx < 0 ? a.step(st, k) : nx / a.n;
    if (nx == a.dead) break;
    st = nx;
    if (a.info[static_cast<std::size_t>(st)].final) last = static_cast<std::ptrdiff_t>(i + 1);
  }
  if (last < 0) return std::nullopt;
  return static_cast<std::size_t>(last) - p;
}

bool Rx::match_string(const Rx& r, std::string_view s) {
  std::lock_guard<std::mutex> g(r.impl_->lock);
  return match_str(force(r), s);
}

bool Rx::match_substring(const Rx& r, std::string_view s) {
  std::lock_guard<std::mutex> g(r.impl_->lock);
  return match_str(forcePrime(r), s);
}

std::optional<std::size_t> Rx::match_prefix(const Rx& r, std::string_view s, std::ptrdiff_t p) {
  // p may equal the size, where only an empty match is possible. The sign is tested before the
  // cast, which would turn a negative p into a huge one.
  if (p < 0 || static_cast<std::size_t>(p) > s.size()) throw InvalidArgument("Rx.rep");
  std::lock_guard<std::mutex> g(r.impl_->lock);
  return match_prefix(force(r), s, static_cast<std::size_t>(p));
}

// --------------------------------------------------------------- ready-made

Rx Rx::nothing() { return Rx(mk(DKind::Alt)); }
Rx Rx::emptyString() { return Rx(mk(DKind::Seq)); }
Rx Rx::lineStart() { return Rx(mk(DKind::LineStart)); }
Rx Rx::lineEnd() { return Rx(mk(DKind::LineEnd)); }
Rx Rx::anyChar() { return Rx(dSet(fullSet())); }
Rx Rx::anyButNewline() { return Rx(dSet(Cset::complement(0, 255, Cset::single('\n')))); }

// -------------------------------------------------------------- combinators


Rx Rx::str(std::string_view s) {
  // Each byte stands for itself, with no special characters; an empty s gives the empty string's
  // pattern. Reading them as unsigned keeps bytes above 127 from becoming negative set bounds.
  std::vector<DescP> l;
  for (unsigned char c : s) l.push_back(dByte(c));
  return Rx(mk(DKind::Seq, std::move(l)));
}

Rx Rx::set(std::string_view s) {
  // With an empty s the set stays empty and the pattern matches nothing.
  Cset cs;
  for (unsigned char c : s) cs = Cset::add(c, cs);
  return Rx(dSet(std::move(cs)));
}

// Operands are shared, not copied; an empty list matches nothing.
Rx Rx::alt(const std::vector<Rx>& l) {
  std::vector<DescP> ds;
  for (auto& r : l) ds.push_back(r.impl_->desc);
  return Rx(mk(DKind::Alt, std::move(ds)));
}

Rx Rx::seq(const std::vector<Rx>& l) {
  std::vector<DescP> ds;
  for (auto& r : l) ds.push_back(r.impl_->desc);
  return Rx(mk(DKind::Seq, std::move(ds)));
}

Rx Rx::rep(const Rx& r, int min, std::optional<int> max) {
  // A given max below min is refused, so a caller cannot pass in -1, which stands for unbounded
  // inside a description.
  if (min < 0 || (max && *max < min)) throw InvalidArgument("Rx.rep");
  return Rx(dRep(r.impl_->desc, min, max ? *max : -1));
}

Rx Rx::rep0(const Rx& r) { return rep(r, 0, std::nullopt); }
Rx Rx::rep1(const Rx& r) { return rep(r, 1, std::nullopt); }
Rx Rx::opt(const Rx& r) { return alt({emptyString(), r}); }

Rx Rx::inter(const std::vector<Rx>& l) {
  std::vector<DescP> ds;
  for (auto& r : l) ds.push_back(r.impl_->desc);
  return Rx(mk(DKind::Inter, std::move(ds)));
}

Rx Rx::diff(const Rx& a, const Rx& b) { return Rx(mk(DKind::Diff, {a.impl_->desc, b.impl_->desc})); }

namespace {

// Adds the other case of each letter in s: {a-c} gains A-C. In ASCII and Latin-1 the two cases lie
// 0x20 apart; 0xD7 and 0xF7 fall in the gaps of the ranges because they are not letters.
Cset foldCase(const Cset& s) {
  static const Cset upper{{{0x41, 0x5A}, {0xC0, 0xD6}, {0xD8, 0xDE}}};
  static const Cset lower{{{0x61, 0x7A}, {0xE0, 0xF6}, {0xF8, 0xFE}}};
  Cset r = Cset::union_(s, Cset::shift(-0x20, Cset::intersection(s, lower)));
  return Cset::union_(r, Cset::shift(0x20, Cset::intersection(s, upper)));
}

// Rebuilds the tree with each set folded; literal bytes are sets too, so they are covered. Anchors
// and empty lists have nothing to fold and are shared as they are.
DescP caseless(const DescP& d) {
  if (d->kind == DKind::Set) return dSet(foldCase(d->set));
  if (d->list.empty()) return d;
  std::vector<DescP> l;
  l.reserve(d->list.size());
  for (auto& c : d->list) l.push_back(caseless(c));
  return mk(d->kind, std::move(l), d->min, d->max);
}

}  // namespace

Rx Rx::case_insensitive(const Rx& r) { return Rx(caseless(r.impl_->desc)); }

// ==================================================================== parsers

namespace {

constexpr int kMaxCount = 1073741823;  // 2^30 - 1

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Recursive descent: expression splits at '|', branch joins pieces, piece adds a repetition to an
// atom. i is the next byte to read, and each method leaves it just past what it took.
struct PosixParser {
  std::string_view s;
  std::size_t i = 0;
  // Parentheses now open; the limit on it bounds the recursion here and in later walks over the
  // tree.
  int depth = 0;

  bool atEnd() const { return i >= s.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s[i]); }

  // Both callers have seen a first digit, so a result of 0 was really written.
  int count() {
    long v = 0;
    while (!atEnd() && isDigit(peek())) {
      v = v * 10 + (peek() - '0');
      if (v > kMaxCount) throw Rx::ParseError();
      ++i;
    }
    return static_cast<int>(v);
  }

  // One byte inside a bracket, with the '[.c.]' form.
  int bracketByte() {
    if (atEnd()) throw Rx::ParseError();
    unsigned char c = peek();
    if (c == '[' && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // Equivalence and character classes such as [:alpha:] raise NotSupported, which keeps them
      // apart from malformed patterns.
      if (d == '=' || d == ':') throw Rx::NotSupported();
      if (d == '.') {
        i += 2;
        if (atEnd()) throw Rx::ParseError();
        unsigned char b = peek();
        ++i;
        if (atEnd() || peek() != '.') throw Rx::NotSupported();
        ++i;
        if (atEnd() || peek() != ']') throw Rx::ParseError();
        ++i;
        return b;
      }
    }
    // Other bytes stand for themselves, the backslash included: [\n] holds a backslash and an n.
    ++i;
    return c;
  }

  // Stops at the end or at a ')', which it leaves for the caller: atom consumes it, and rx rejects
  // it.
  DescP expression() {
    std::vector<DescP> branches{branch()};
    while (!atEnd() && peek() == '|') {
      ++i;
      branches.push_back(branch());
    }
    return dAlt(std::move(branches));
  }

  DescP branch() {
    // At least one piece is required, so an empty pattern and a| both end in atom's ParseError.
    std::vector<DescP> pieces{piece()};
    while (!atEnd() && peek() != '|' && peek() != ')') pieces.push_back(piece());
    return dSeq(std::move(pieces));
  }

  // Takes at most one operator. A second one, as in a**, is left for the next atom, which refuses
  // it.
  DescP piece() {
    DescP a = atom();
    if (atEnd()) return a;
    switch (peek()) {
      case '*': ++i; return dRep(a, 0, -1);
      case '+': ++i; return dRep(a, 1, -1);
      case '?': ++i; return mk(DKind::Alt, {mk(DKind::Seq), a});
      case '{': {
        // Without a digit this is no count; the '{' stays unread and the next atom raises
        // ParseError on it.
        if (i + 1 >= s.size() || !isDigit(static_cast<unsigned char>(s[i + 1]))) return a;
        ++i;
        int n = count();
        if (atEnd()) throw Rx::ParseError();
        if (peek() == '}') {
          ++i;
          return dRep(a, n, n);
        }
        if (peek() != ',') throw Rx::ParseError();
        ++i;
        if (!atEnd() && peek() == '}') {
          ++i;
          return dRep(a, n, -1);
        }
        if (atEnd() || !isDigit(peek())) throw Rx::ParseError();
        int m = count();
        // The bounds must be in order, so a{3,2} is an error and not a pattern that matches
        // nothing.
        if (atEnd() || peek() != '}' || m < n) throw Rx::ParseError();
        ++i;
        return dRep(a, n, m);
      }
      default: return a;
    }
  }

  DescP atom() {
    if (atEnd()) throw Rx::ParseError();
    unsigned char c = peek();
    switch (c) {
      // Covers all 256 bytes, the newline too.
      case '.': ++i; return dSet(fullSet());
      case '(': {
        ++i;
        if (++depth > Rx::kMaxNesting) throw Rx::ParseError();
        DescP e = expression();
        --depth;
        if (atEnd() || peek() != ')') throw Rx::ParseError();
        ++i;
        // The group itself leaves no node; its effect is in the shape of the tree.
        return e;
      }
      case '^': ++i; return mk(DKind::LineStart);
      case '$': ++i; return mk(DKind::LineEnd);
      case '[': return bracket();
      case '\\': {
        ++i;
        if (atEnd()) throw Rx::ParseError();
        unsigned char d = peek();
        // Only these characters may be escaped; a backslash before any other byte is an error, not
        // a literal.
        if (std::string_view("$()*+.?[\\^{|").find(static_cast<char>(d)) == std::string_view::npos)
          throw Rx::ParseError();
        ++i;
        return dByte(d);
      }
      case '*':
      case '+':
      case '?':
      case '{':
        throw Rx::ParseError();
      default: ++i; return dByte(c);
    }
  }

  DescP bracket() {
    ++i;  // '['
    bool neg = !atEnd() && peek() == '^';
    if (neg) ++i;
    Cset cs;
    // A ']' in first place is a member and does not close the bracket: []a] holds ']' and a.
    bool first = true;
    for (;;) {
      if (atEnd()) throw Rx::ParseError();
      if (peek() == ']' && !first) {
        ++i;
        break;
      }
      first = false;
      int c1 = bracketByte();
      if (!atEnd() && peek() == '-') {
        // A '-' right before the closing ']' is a member: [a-] holds a and '-'.
        if (i + 1 < s.size() && s[i + 1] == ']') {
          cs = Cset::add('-', Cset::add(c1, cs));
          i += 2;
          break;
        }
        ++i;
        int c2 = bracketByte();
        cs = Cset::union_(Cset::range(c1, c2), cs);
      } else {
        cs = Cset::add(c1, cs);
      }
    }
    // The complement is over all bytes, so a negated bracket also matches a newline.
    return dSet(neg ? Cset::complement(0, 255, cs) : cs);
  }
};

// ------------------------------------------------------------------- globs

struct GlobParser {
  std::string_view s;
  std::size_t i = 0;

  bool atEnd() const { return i >= s.size(); }
  unsigned char next() { return static_cast<unsigned char>(s[i++]); }

  // Unlike in the regular expression parser, a backslash inside a glob bracket escapes the next
  // byte.
  int itemByte() {
    if (atEnd()) throw Rx::ParseError();
    unsigned char c = next();
    if (c == '\\') {
      if (atEnd()) throw Rx::ParseError();
      c = next();
    }
    return c;
  }

  // Negated by '^' or '!'. The result may still contain '/' or '.', which parse removes where they
  // are not allowed.
  Cset bracket() {  // after '['
    bool neg = !atEnd() && (s[i] == '^' || s[i] == '!');
    if (neg) ++i;
    Cset cs;
    bool first = true;
    for (;;) {
      if (atEnd()) throw Rx::ParseError();
      if (s[i] == ']' && !first) {
        ++i;
        break;
      }
      first = false;
      int c1 = itemByte();
      if (!atEnd() && s[i] == '-') {
        if (i + 1 < s.size() && s[i + 1] == ']') {
          cs = Cset::add('-', Cset::add(c1, cs));
          i += 2;
          break;
        }
        ++i;
        int c2 = itemByte();
        cs = Cset::union_(Cset::range(c1, c2), cs);
      } else {
        cs = Cset::add(c1, cs);
      }
    }
    return neg ? Cset::complement(0, 255, cs) : cs;
  }

  // With dotRule, wildcards do not match a dot that begins a path component. Start means a
  // component begins here, Star that a '*' was read there and is still pending, Inside any other
  // place. Without the rule the parser stays in Inside, and '*' is written out directly.
  DescP parse(bool dotRule) {
    enum St { Start, Star, Inside };
    const St initial = dotRule ? Start : Inside;
    const Cset nSet = Cset::complement(0, 255, Cset::single('/'));
    const Cset dSetBytes = Cset::complement(0, 255, Cset::add('.', Cset::single('/')));
    const Cset dot = Cset::single('.');
    DescP nStar = dRep(dSet(nSet), 0, -1);
    // q is a non-empty run that does not begin with a dot, p the same or empty; both stay within
    // one component.
    DescP q = mk(DKind::Seq, {dSet(dSetBytes), nStar});
    DescP p = mk(DKind::Alt, {mk(DKind::Seq), q});

    std::vector<DescP> out;
    St st = initial;
    while (!atEnd()) {
      unsigned char c = next();
      if (c == '*') {
        // At the start of a component '*' has to wait, because whether it may be empty depends on
        // the next item.
        if (st == Inside)
          out.push_back(nStar);
        else
          st = Star;
        continue;
      }
      if (c == '?') {
        // At a start the byte may not be a dot; *? there needs at least one byte and so is exactly
        // q; elsewhere only '/' is excluded.
        out.push_back(st == Start ? dSet(dSetBytes) : st == Star ? q : dSet(nSet));
        st = Inside;
        continue;
      }
      if (c == '[') {
        Cset set = bracket();
        // If the star is empty, the bracket's byte opens the component and may not be a dot. So a
        // dot is allowed only after a non-empty star: *[.a] matches a, xa and x. but not a lone
        // dot.
        if (st == Star)
          out.push_back(mk(DKind::Alt, {mk(DKind::Seq, {p, dSet(Cset::intersection(set, dSetBytes))}),
                                        mk(DKind::Seq, {q, dSet(Cset::intersection(set, dot))})}));
        else
          out.push_back(dSet(Cset::intersection(set, st == Start ? dSetBytes : nSet)));
        st = Inside;
        continue;
      }
      if (c == '\\') {
        if (atEnd()) throw Rx::ParseError();
        c = next();
      }
      // Before a literal dot the star must not be empty, so *.c matches a.c but not .c; before
      // other bytes it may be.
      if (st == Star) out.push_back(c == '.' ? q : p);
      out.push_back(dByte(c));
      st = c == '/' ? initial : Inside;
    }
    // A star pending at the end may match nothing at all, or a run without a leading dot.
    if (st == Star) out.push_back(p);
    return mk(DKind::Seq, std::move(out));
  }
};

// Brace expansion.  Escapes stay in the output for the glob parser.
struct BraceExpander {
  std::string_view s;
  std::size_t i = 0;

  // Bounds what an adversarial pattern can make us allocate.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 24;

  static std::size_t bytes(const std::vector<std::string>& l) {
    std::size_t n = 0;
    for (auto& x : l) n += x.size();
    return n;
  }

  // The expansions of a sequence, up to the end, or in a group up to the
  // ',' or '}' that ends the alternative.
  std::vector<std::string> sequence(bool inGroup, int depth) {
    // acc holds the expansions of what has been read so far. It starts with one empty string, not
    // none, so that text has something to be appended to and an empty pattern expands to itself.
    std::vector<std::string> acc{""};
    std::size_t accBytes = 0;
    auto append = [&](std::string_view text) {
      // Each expansion grows by the text, so the size is known and checked before anything is
      // appended.
      accBytes += acc.size() * text.size();
      if (accBytes > kMaxBytes) throw Rx::ParseError();
      for (auto& a : acc) a.append(text);
    };
    while (i < s.size()) {
      char c = s[i];
      // Outside a group ',' and '}' are ordinary characters.
      if (inGroup && (c == ',' || c == '}')) break;
      if (c == '\\') {
        if (i + 1 >= s.size()) throw Rx::ParseError();
        // Both bytes are copied together, so an escaped brace or comma is not taken as syntax.
        append(s.substr(i, 2));
        i += 2;
      } else if (c == '{') {
        ++i;
        if (depth + 1 > Rx::kMaxNesting) throw Rx::ParseError();
        std::vector<std::string> alts;
        for (;;) {
          // Reads one alternative with its inner groups already expanded, and stops at its ',' or
          // '}' or at the end of the input.
          auto one = sequence(true, depth + 1);
          alts.insert(alts.end(), one.begin(), one.end());
          if (alts.size() > Rx::kMaxExpansions || bytes(alts) > kMaxBytes) throw Rx::ParseError();
          if (i >= s.size()) throw Rx::ParseError();
          if (s[i++] == '}') break;
        }
        std::size_t count = acc.size() * alts.size();
        // Each prefix is paired with each alternative. Prefixes ab, c and alternatives x, yy give
        // 2 * 3 + 2 * 3 = 12 bytes: abx, abyy, cx, cyy. Checking first avoids building a list that
        // is too large.
        std::size_t total = alts.size() * accBytes + acc.size() * bytes(alts);
        if (count > Rx::kMaxExpansions || total > kMaxBytes) throw Rx::ParseError();
        std::vector<std::string> next;
        next.reserve(count);
        for (auto& a : acc)
          for (auto& b : alts) next.push_back(a + b);
        acc = std::move(next);
        accBytes = total;
      } else {
        append(s.substr(i, 1));
        ++i;
      }
    }
    return acc;
  }
};

}  // namespace

namespace {

// The weight of counted repetition in a description: chain is the product
// of the counts along its heaviest nest, which an enclosing counted
// repetition would multiply again; nested the weight of the nests of two
// levels or more, the only ones that cost (Rx::kMaxRepeatWeight).  Both
// saturate just above the limit.  Recursion follows the parentheses, whose
// depth the parser has bounded.
struct RepeatWeight {
  std::uint64_t chain = 0, nested = 0;
};

RepeatWeight repeatWeight(const Rx::Desc& d) {
  // One above the limit is enough to show that it was passed, and it keeps the sums and products
  // small.
  constexpr std::uint64_t cap = Rx::kMaxRepeatWeight + 1;
  switch (d.kind) {
    case DKind::Set:
    case DKind::LineStart:
    case DKind::LineEnd:
      return {};
    case DKind::Rep: {
      const RepeatWeight in = repeatWeight(*d.list[0]);
      // '*', '+' and {0,1} count nothing of their own.
      const std::uint64_t c = static_cast<std::uint64_t>(d.max >= 0 ? d.max : d.min);
      if (c < 2) return in;
      const std::uint64_t chain = std::min(cap, c * std::max<std::uint64_t>(1, in.chain));
      // Only a count around another count adds to nested: a{10} has chain 10 and nested 0,
      // (a{10}){20} has 200 for both.
      return {chain, in.chain > 0 ? chain : in.nested};
    }
    default: {
      RepeatWeight w;
      for (const auto& k : d.list) {
        const RepeatWeight x = repeatWeight(*k);
        // Siblings add up, as an outer count repeats them together: (a{10}b{5}){3} weighs 15 * 3 =
        // 45.
        w.chain = std::min(cap, w.chain + x.chain);
        w.nested = std::min(cap, w.nested + x.nested);
      }
      return w;
    }
  }
}

}  // namespace

Rx Rx::rx(std::string_view s) {
  PosixParser p{s};
  DescP d = p.expression();
  // expression stops early only at a ')' without an opening one.
  if (!p.atEnd()) throw ParseError();
  // Checked on the finished tree, before the pattern can be compiled.
  if (repeatWeight(*d).nested > kMaxRepeatWeight) throw ParseError();
  return Rx(std::move(d));
}

Rx Rx::globPrime(bool dotRule, std::string_view s) { return Rx(GlobParser{s}.parse(dotRule)); }

Rx Rx::glob(std::string_view s) { return globPrime(true, s); }

Rx Rx::globxPrime(bool dotRule, std::string_view s) {
  BraceExpander b{s};
  std::vector<DescP> l;
  for (auto& g : b.sequence(false, 0)) l.push_back(GlobParser{g}.parse(dotRule));
  return Rx(mk(DKind::Alt, std::move(l)));
}

Rx Rx::globx(std::string_view s) { return globxPrime(true, s); }
