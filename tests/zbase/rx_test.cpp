/*
 * Checks the Rx regular expression and glob library from three sides. A hand-written table of
 * patterns, subjects and expected results runs through build and run, where equal patterns share
 * one value so that cached automata are reused. Randomly generated expressions are compared with
 * Ref, a plain position-set matcher whose ends function works directly from the meaning of each
 * operator. The remaining tests pin down refused syntax, limits on repetition and brace expansion,
 * byte-set arithmetic, colour classes and the state cache. Random choices come from fixed seeds,
 * so a failing round can be run again.
 */
#include "zbase/rx.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "zbase/errors.hpp"

namespace {

// Expressions built with the combinators, named in the table below.
const std::map<std::string, std::function<Rx()>>& builders() {
  static const std::map<std::string, std::function<Rx()>> m = {
      {"a NL ^ b", [] { return Rx::seq({Rx::str("a"), Rx::str("\n"), Rx::lineStart(), Rx::str("b")}); }},
      {"a $ NL b", [] { return Rx::seq({Rx::str("a"), Rx::lineEnd(), Rx::str("\n"), Rx::str("b")}); }},
      {"anyChar", [] { return Rx::anyChar(); }},
      {"anyButNewline", [] { return Rx::anyButNewline(); }},
      {"set()", [] { return Rx::set(""); }},
      {"set(ab)", [] { return Rx::set("ba"); }},
      {"str()", [] { return Rx::str(""); }},
      {"nothing", [] { return Rx::nothing(); }},
      {"emptyString", [] { return Rx::emptyString(); }},
      {"opt(ab)", [] { return Rx::opt(Rx::str("ab")); }},
      {"rep1(ab)", [] { return Rx::rep1(Rx::str("ab")); }},
      {"rep(a,2,4)", [] { return Rx::rep(Rx::str("a"), 2, 4); }},
      {"a* & (aa)*", [] { return Rx::inter({Rx::rx("a*"), Rx::rx("(aa)*")}); }},
      {"inter()", [] { return Rx::inter({}); }},
      {"alt()", [] { return Rx::alt({}); }},
      {"a* - aa", [] { return Rx::diff(Rx::rx("a*"), Rx::rx("aa")); }},
      // "" where no line ends: never at the end of the subject...
      {"\"\" - $", [] { return Rx::diff(Rx::emptyString(), Rx::lineEnd()); }},
      // ...but before any byte other than a newline.
      {"(\"\" - $) a", [] { return Rx::seq({Rx::diff(Rx::emptyString(), Rx::lineEnd()), Rx::str("a")}); }},
      // The first copy may be the empty line end before the newline.
      {"($|NL y){2} z",
       [] { return Rx::seq({Rx::rep(Rx::alt({Rx::lineEnd(), Rx::str("\ny")}), 2, 2), Rx::str("z")}); }},
      {"ci(rx ab[x-z])", [] { return Rx::case_insensitive(Rx::rx("ab[x-z]")); }},
      {"ci(E9)", [] { return Rx::case_insensitive(Rx::rx("\xe9")); }},
      {"ci(C9)", [] { return Rx::case_insensitive(Rx::rx("\xc9")); }},
      {"ci(D7)", [] { return Rx::case_insensitive(Rx::rx("\xd7")); }},
      {"ci(DF)", [] { return Rx::case_insensitive(Rx::rx("\xdf")); }},
      {"ci(glob *.TXT)", [] { return Rx::case_insensitive(Rx::glob("*.TXT")); }},
  };
  return m;
}

// The matcher a case uses: the entire subject, any part of it, or the longest match starting at p.
// The pattern b on abc gives 0 for Whole and 1 for Sub.
enum Op { Whole, Sub, Prefix };

struct Case {
  std::string kind;  // rx, glob, glob0 (no dot rule), globx, or b (builders)
  std::string pat;
  std::string subj;
  Op op;
  long expect;  // 0/1, or the prefix length with -1 for none
  // Start position, used for matching only with Prefix. The expected length counts from here: bc
  // on abc from 1 gives 2, and x* from 3, the very end, gives 0.
  int p = 0;
};

// Several rows pin down readings that are easy to get wrong. In an rx bracket the backslash is an
// ordinary byte, so [^\n] written with a backslash and an n refuses both of those and matches a
// newline, whereas a glob bracket takes it as an escape. A | that opens an alternative is literal,
// so a||b matches |b but not b. The . matches one byte, newline included, so a two-byte character
// fails it.
const std::vector<Case>& cases() {
  // Must stay static: CaseTableInShuffledOrders keeps pointers to these elements while it shuffles
  // and runs them.
  static const std::vector<Case> t = {
      // the empty subject
      {"rx", "(a*)", "", Whole, 1},
      {"glob", "*", "", Whole, 1},
      {"rx", "a", "", Whole, 0},
      // anchors
      {"rx", "^a", "a", Whole, 1},
      {"rx", "a$", "a", Whole, 1},
      {"rx", "b^a", "ba", Whole, 0},
      {"rx", "a$b", "ab", Whole, 0},
      {"rx", "a$\n^b", "a\nb", Whole, 1},
      {"rx", "(^a|b)*", "ab", Whole, 1},
      {"rx", "(^a|b)*", "ba", Whole, 0},
      {"rx", "x$|y", "x\n", Sub, 1},
      {"rx", "^x", "ax", Sub, 0},
      {"rx", "^x", "a\nx", Sub, 1},
      {"b", "a NL ^ b", "a\nb", Whole, 1},
      {"b", "a NL ^ b", "ab", Whole, 0},
      {"b", "a $ NL b", "a\nb", Whole, 1},
      {"b", "\"\" - $", "", Whole, 0},
      {"b", "(\"\" - $) a", "a", Whole, 1},
      {"b", "($|NL y){2} z", "\nyz", Whole, 1},
      {"b", "($|NL y){2} z", "\ny\nyz", Whole, 1},
      {"b", "($|NL y){2} z", "z", Whole, 0},
      // sets
      {"b", "anyChar", "\xff", Whole, 1},
      {"b", "anyChar", "", Whole, 0},
      {"b", "anyChar", "ab", Whole, 0},
      {"b", "anyButNewline", "\n", Whole, 0},
      {"b", "anyButNewline", "x", Whole, 1},
      {"b", "set()", "", Whole, 0},
      {"b", "set()", "a", Whole, 0},
      {"b", "set(ab)", "b", Whole, 1},
      {"b", "set(ab)", "c", Whole, 0},
      {"rx", ".", "\n", Whole, 1},
      {"rx", ".", "\xc3\xa9", Whole, 0},
      {"rx", "\xe9", "\xe9", Whole, 1},
      // combinators
      {"b", "str()", "", Whole, 1},
      {"b", "nothing", "", Whole, 0},
      {"b", "alt()", "x", Whole, 0},
      {"b", "emptyString", "", Whole, 1},
      {"b", "opt(ab)", "", Whole, 1},
      {"b", "opt(ab)", "ab", Whole, 1},
      {"b", "rep1(ab)", "abab", Whole, 1},
      {"b", "rep1(ab)", "", Whole, 0},
      {"b", "rep(a,2,4)", "aaaa", Whole, 1},
      {"b", "rep(a,2,4)", "aaaaa", Whole, 0},
      {"b", "a* & (aa)*", "", Whole, 1},
      {"b", "a* & (aa)*", "aaaa", Whole, 1},
      {"b", "a* & (aa)*", "aaa", Whole, 0},
      {"b", "inter()", "", Whole, 1},
      {"b", "inter()", "xyz", Whole, 1},
      {"b", "a* - aa", "aaa", Whole, 1},
      {"b", "a* - aa", "aa", Whole, 0},
      // counted repetitions
      {"rx", "a{3}", "aaa", Whole, 1},
      {"rx", "a{3}", "aa", Whole, 0},
      {"rx", "a{3}", "aaaa", Whole, 0},
      {"rx", "a{0}", "", Whole, 1},
      {"rx", "a{0}", "a", Whole, 0},
      {"rx", "a{1}", "a", Whole, 1},
      {"rx", "a{1}", "", Whole, 0},
      {"rx", "a{2,}", "aaaaa", Whole, 1},
      {"rx", "a{2,}", "a", Whole, 0},
      {"rx", "a{2,3}", "aaa", Whole, 1},
      {"rx", "a{2,3}", "aaaa", Whole, 0},
      {"rx", "(ab){2}c", "ababc", Whole, 1},
      // a counted copy may be the empty line start before the byte read
      {"rx", "(^|a){2}", "a", Whole, 1},
      {"rx", "(^|a){2}", "aa", Whole, 1},
      {"rx", "(^|a){2}", "aaa", Whole, 0},
      {"rx", "(a|^){2,3}b", "ab", Whole, 1},
      {"rx", "(^|a){2}", "ab", Prefix, 1},
      {"rx", "x(^|a){2}", "xa", Whole, 0},
      {"rx", "a{1073741823}", "aa", Whole, 0},
      // operators, escapes and literal bytes
      {"rx", "ab+c?", "abbb", Whole, 1},
      {"rx", "|a", "|a", Whole, 1},
      {"rx", ")", ")", Whole, 1},
      {"rx", "a|b|c", "c", Whole, 1},
      {"rx", "]}", "]}", Whole, 1},
      {"rx", "\\.\\*\\{\\|\\\\", ".*{|\\", Whole, 1},
      {"rx", "\\.", "a", Whole, 0},
      {"rx", "(|a)", "|a", Whole, 1},
      {"rx", "a||b", "|b", Whole, 1},
      {"rx", "a||b", "b", Whole, 0},
      {"rx", "a{02}", "aa", Whole, 1},
      {"rx", "x^*y", "xy", Whole, 1},
      // brackets
      {"rx", "[]a]", "]", Whole, 1},
      {"rx", "[]a]", "a", Whole, 1},
      {"rx", "[]a]", "b", Whole, 0},
      {"rx", "[a-]", "-", Whole, 1},
      {"rx", "[a-]", "a", Whole, 1},
      {"rx", "[z-a]", "m", Whole, 1},
      {"rx", "[^\\n]", "\\", Whole, 0},
      {"rx", "[^\\n]", "n", Whole, 0},
      {"rx", "[^\\n]", "\n", Whole, 1},
      {"rx", "[^]a]", "]", Whole, 0},
      {"rx", "[^]a]", "b", Whole, 1},
      {"rx", "[[.-.]x]", "-", Whole, 1},
      {"rx", "[[a]", "[", Whole, 1},
      {"rx", "[\\]", "\\", Whole, 1},
      {"rx", "[[.a.]-c]", "b", Whole, 1},
      {"rx", "[--]", "-", Whole, 1},
      // matchers
      {"rx", "b", "abc", Sub, 1},
      {"rx", "b", "abc", Whole, 0},
      {"rx", "ab*", "abbbc", Prefix, 4},
      {"rx", "x", "abc", Prefix, -1},
      {"rx", "a$", "ab", Prefix, 1},
      {"rx", "b*", "abc", Prefix, 0},
      {"rx", "bc", "abc", Prefix, 2, 1},
      {"rx", "x*", "abc", Prefix, 0, 3},
      // globs
      {"glob", "*", "abc", Whole, 1},
      {"glob", "*", ".abc", Whole, 0},
      {"glob", "*", "a/b", Whole, 0},
      {"glob0", "*", ".abc", Whole, 1},
      {"glob0", "*", "a/b", Whole, 0},
      {"glob0", "?", ".", Whole, 1},
      {"glob", "*.txt", ".txt", Whole, 0},
      {"glob", "*.txt", "a.txt", Whole, 1},
      {"glob", ".*", ".profile", Whole, 1},
      {"glob", "a/*", "a/.x", Whole, 0},
      {"glob", "a/*", "a/x", Whole, 1},
      {"glob", "a/.*", "a/.x", Whole, 1},
      {"glob", "*/*", "a/.b", Whole, 0},
      {"glob", "*/b", "/b", Whole, 1},
      {"glob", "[.]x", ".x", Whole, 0},
      {"glob0", "[.]x", ".x", Whole, 1},
      {"glob", "*[.]x", "a.x", Whole, 1},
      {"glob", "*[.]x", ".x", Whole, 0},
      {"glob", "*[ab]", "b", Whole, 1},
      {"glob", "?x", ".x", Whole, 0},
      {"glob", "?x", "ax", Whole, 1},
      {"glob", "*?", ".", Whole, 0},
      {"glob", "*?", "a", Whole, 1},
      {"glob", "a*b", "a.b", Whole, 1},
      {"glob", "a?b", "a/b", Whole, 0},
      {"glob", "a[/]b", "a/b", Whole, 0},
      {"glob", "\\*", "*", Whole, 1},
      {"glob", "\\*", "a", Whole, 0},
      {"glob", "\\.*", ".x", Whole, 1},
      {"glob", "[!a]", "b", Whole, 1},
      {"glob", "[^a]", "a", Whole, 0},
      {"glob", "[\\]]", "]", Whole, 1},
      {"glob", "[a\\-c]", "b", Whole, 0},
      {"glob", "[a-c]x", "bx", Whole, 1},
      {"glob", "[]]", "]", Whole, 1},
      {"glob", "[!]a]", "]", Whole, 0},
      {"glob", "[!]a]", "b", Whole, 1},
      {"glob", "*[.a]", ".", Whole, 0},
      {"glob", "*[.a]", "x.", Whole, 1},
      {"glob", "a\\/*", "a/.x", Whole, 0},
      {"glob", "a\\/*", "a/x", Whole, 1},
      {"glob", "{a,b}", "{a,b}", Whole, 1},
      {"glob", "*.o", "src/x.o", Sub, 1},
      // brace expansion
      {"globx", "{a,b{c,d}}e", "ae", Whole, 1},
      {"globx", "{a,b{c,d}}e", "bce", Whole, 1},
      {"globx", "{a,b{c,d}}e", "bde", Whole, 1},
      {"globx", "{a,b{c,d}}e", "be", Whole, 0},
      {"globx", "x,y", "x,y", Whole, 1},
      {"globx", "a}b", "a}b", Whole, 1},
      {"globx", "{a,b}/{c,d}", "b/c", Whole, 1},
      {"globx", "a\\{b,c}", "a{b,c}", Whole, 1},
      {"globx", "a\\{b,c}", "ab", Whole, 0},
      {"globx", "a{,b}", "a", Whole, 1},
      {"globx", "a{,b}", "ab", Whole, 1},
      {"globx", "x{}", "x", Whole, 1},
      {"globx", "{*,.x}", ".x", Whole, 1},
      {"globx", "{*,.x}", ".y", Whole, 0},
      {"globx", "{a\\,b,c}", "a,b", Whole, 1},
      // case folding
      {"b", "ci(rx ab[x-z])", "AbY", Whole, 1},
      {"b", "ci(E9)", "\xc9", Whole, 1},
      {"b", "ci(C9)", "\xe9", Whole, 1},
      {"b", "ci(D7)", "\xf7", Whole, 0},
      {"b", "ci(DF)", "\xff", Whole, 0},
      {"b", "ci(glob *.TXT)", "a.txt", Whole, 1},
      {"b", "ci(glob *.TXT)", ".txt", Whole, 0},
  };
  return t;
}

Rx build(const Case& c) {
  if (c.kind == "rx") return Rx::rx(c.pat);
  if (c.kind == "glob") return Rx::glob(c.pat);
  // With false the leading-dot rule is off: * matches .abc here but not through glob. A slash is
  // not matched by * either way.
  if (c.kind == "glob0") return Rx::globPrime(false, c.pat);
  if (c.kind == "globx") return Rx::globx(c.pat);
  // An unknown kind also ends up here. at throws std::out_of_range when the name is not in the
  // table, so a misspelt row stops the test instead of running some other expression.
  return builders().at(c.pat)();
}

// Folds the three matchers into one number that can be compared with expect. Whole and Sub give 0
// or 1; Prefix gives a length, where 0 is a successful empty match (b* on abc) and -1 means no
// match (x on abc).
long run(const Rx& r, const Case& c) {
  switch (c.op) {
    case Whole: return Rx::match_string(r, c.subj);
    case Sub: return Rx::match_substring(r, c.subj);
    case Prefix: {
      auto n = Rx::match_prefix(r, c.subj, c.p);
      return n ? static_cast<long>(*n) : -1;
    }
  }
  // Reached only if op holds a value outside the enum; no row expects -2, so it would show up as a
  // failure.
  return -2;
}

std::string label(const Case& c) {
  return c.kind + " '" + c.pat + "' on '" + c.subj + "' op " + std::to_string(c.op) + " from " + std::to_string(c.p);
}

// Every case, twice, in two shuffled orders.  Expressions with the same
// pattern share one value, so the second round meets automata that other
// subjects filled: results must not depend on that.
TEST(Rx, CaseTableInShuffledOrders) {
  std::map<std::pair<std::string, std::string>, Rx> shared;
  std::vector<std::pair<const Case*, Rx>> work;
  for (auto& c : cases()) {
    // The kind belongs in the key because the same text means different things to different
    // parsers: * refuses .abc under glob and matches it under glob0.
    auto key = std::make_pair(c.kind, c.pat);
    auto it = shared.find(key);
    if (it == shared.end()) it = shared.emplace(key, build(c)).first;
    work.emplace_back(&c, it->second);
  }
  for (unsigned seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    std::shuffle(work.begin(), work.end(), rng);
    for (auto& [c, r] : work) EXPECT_EQ(run(r, *c), c->expect) << label(*c) << " round " << seed;
  }
}

TEST(Rx, SyntaxErrors) {
  struct E {
    const char* kind;
    std::string pat;
    bool notSupported;
  };
  // Some rows sit just past a limit or next to a valid form: 1073741824 is one more than the count
  // accepted in the case table, and the last two nest one level deeper than kMaxNesting. Class,
  // equivalence and multi-character collating forms raise NotSupported instead of ParseError. [[=
  // does so even when cut off, while a cut-off [[.a. is a ParseError.
  const std::vector<E> errors = {
      {"rx", "()", false},        {"rx", "(a|)", false},      {"rx", "a)", false},
      {"rx", "a{3,2}", false},    {"rx", "a{2", false},       {"rx", "a{x}", false},
      {"rx", "a{2,x}", false},    {"rx", "a{", false},        {"rx", "a{1073741824}", false},
      {"rx", "\\n", false},       {"rx", "\\/", false},       {"rx", "\\}", false},
      {"rx", "\\]", false},       {"rx", "a\\", false},       {"rx", "a**", false},
      {"rx", "a+?", false},       {"rx", "a{,2}", false},
      {"rx", "a{2}{3}", false},   {"rx", "{a", false},        {"rx", "[[=", true},
      {"rx", "*a", false},        {"rx", "", false},
      {"rx", "a|", false},        {"rx", "(a", false},        {"rx", "[abc", false},
      {"rx", "[]", false},        {"rx", "[[.a.x", false},    {"rx", "[[.a.", false},
      {"rx", "[[:alpha:]]", true}, {"rx", "[[=a=]]", true},   {"rx", "[[.ab.]]", true},
      {"glob", "a\\", false},     {"glob", "[ab", false},     {"glob", "[", false},
      {"glob", "[a\\", false},    {"globx", "{a", false},     {"globx", "a\\", false},
      {"globx", "{a,{b}", false}, {"globx", "[a", false},
      {"rx", std::string(Rx::kMaxNesting + 1, '(') + "a" + std::string(Rx::kMaxNesting + 1, ')'), false},
      {"globx", std::string(Rx::kMaxNesting + 1, '{') + std::string(Rx::kMaxNesting + 1, '}'), false},
  };
  for (auto& e : errors) {
    auto parse = [&] {
      std::string k = e.kind;
      if (k == "rx") Rx::rx(e.pat);
      if (k == "glob") Rx::glob(e.pat);
      if (k == "globx") Rx::globx(e.pat);
    };
    if (e.notSupported)
      EXPECT_THROW(parse(), Rx::NotSupported) << e.kind << " " << e.pat;
    else
      EXPECT_THROW(parse(), Rx::ParseError) << e.kind << " " << e.pat;
  }
  // Nesting up to the limit is fine.
  Rx deep = Rx::rx(std::string(Rx::kMaxNesting, '(') + "a" + std::string(Rx::kMaxNesting, ')'));
  EXPECT_TRUE(Rx::match_string(deep, "a"));
}

// Nested counted repetition would cost time exponential in its depth
// inside single derivatives: past the weight limit it is refused when
// parsed, and patterns below it (one level of any count included) stay
// valid and quick.
TEST(Rx, NestedCountedRepetitionIsBounded) {
  // Wraps a in depth groups, each followed by count: nest(2, "{1,2}") gives ((a){1,2}){1,2}. The
  // upper counts multiply, so depth 12 weighs 2^12 = 4096 and depth 13 weighs 8192.
  auto nest = [](int depth, const std::string& count) {
    std::string p = "a";
    for (int i = 0; i < depth; ++i) p = "(" + p + ")" + count;
    return p;
  };
  // Counts multiply through nesting and add across a sequence: 65 * 64 = 4160 goes over the limit,
  // and so does 64 * 64 + 2 * 2 = 4100. With an open inner count the weight is 5 * 1000 = 5000.
  const std::vector<std::string> refused = {
      nest(13, "{1,2}"),  // 8192
      nest(24, "{1,2}"),
      nest(1000, "{1,2}"),
      nest(3, "{1,17}") + "b",             // 4913; the b outside adds nothing
      "(a{1,65}){1,64}",                   // 4160
      "((a{1000}){1000})",                 // exact counts too
      "(a{1073741823}){2}",
      "(a{1,64}){1,64}(b{1,2}){1,2}",      // 4096 + 4: nests add up
      "((a{1,2})*){1,3000}",               // a star in between passes the product on
      "(a{5,}){1000}",                     // an open count weighs its minimum
  };
  for (const std::string& p : refused) EXPECT_THROW(Rx::rx(p), Rx::ParseError) << p.substr(0, 60);
  struct Ok {
    std::string pattern, subject;
    bool matches;
  };
  // The first two patterns weigh exactly 4096, as 2^12 and 64 * 64, and still parse. A count with
  // no other count inside it is not held to that figure, as a{1073741823} shows.
  const std::vector<Ok> accepted = {
      {nest(12, "{1,2}"), std::string(100, 'a'), true},
      {"(a{1,64}){1,64}", std::string(300, 'a'), true},
      {"a{1073741823}", "aa", false},
      {"a{1,100000}b{1,100000}", "aaabbb", true},
      {"([0-9]{1,3}\\.){3}[0-9]{1,3}", "10.0.255.1", true},
      {"((ab)*){1,2}(c{1,3})*", "ababccccc", true},
      {"((a|b){2}){10}", std::string(20, 'b'), true},
  };
  for (const Ok& o : accepted) {
    Rx r = Rx::rx(o.pattern);
    EXPECT_EQ(Rx::match_string(r, o.subject), o.matches) << o.pattern.substr(0, 60);
  }
}

// Two separate limits are at work. Fourteen pairs make 2^14 globs, which is too many by itself.
// Ten pairs make 1024, which parse on their own, but with a 20000-byte tail on each the expanded
// text grows to about 1024 * 20010 bytes and is refused for size.
TEST(Rx, BraceExpansionIsBounded) {
  std::string fourteen;
  for (int i = 0; i < 14; ++i) fourteen += "{a,b}";  // 16384 globs
  EXPECT_THROW(Rx::globx(fourteen), Rx::ParseError);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "{a,b}";
  EXPECT_THROW(Rx::globx(ten + std::string(20000, 'x')), Rx::ParseError);  // 20 MB of globs
  Rx r = Rx::globx(ten);
  EXPECT_TRUE(Rx::match_string(r, "abbabaabba"));
  EXPECT_FALSE(Rx::match_string(r, "abbabaabb"));
}

// A plain reference: the set of positions j at which a match starting at i
// can end, anchors judged against the whole subject.  Random expressions
// over the combinators (anchors, Inter and Diff included) must agree with it
// on random subjects over {a, b, newline}.
struct Ref {
  // k decides which other fields count: set for Set, l for the operands of Seq, Alt, Rep, Inter
  // and Diff, min and max for Rep, where a negative max means no upper bound. LS and LE are the
  // line-start and line-end anchors and use none.
  enum K { Set, Seq, Alt, Rep, Inter, Diff, LS, LE } k = Set;
  std::string set;
  std::vector<std::shared_ptr<Ref>> l;
  int min = 0, max = -1;
};

// Works by recursion over the operands. An empty result means no match, and i itself in the result
// means an empty match. For a then b on "ab" from 0, Seq goes {0}, {1}, {2}. The subject is passed
// whole, so anchors can look at the byte before or after i.
std::set<size_t> ends(const Ref& r, const std::string& s, size_t i) {
  std::set<size_t> out;
  // Moves a set of positions through one more operand, uniting the ends reached from each.
  // Different routes to one position merge, so the set never exceeds s.size() + 1 entries.
  auto step = [&](const Ref& m, const std::set<size_t>& from) {
    std::set<size_t> nx;
    for (size_t j : from)
      for (size_t e : ends(m, s, j)) nx.insert(e);
    return nx;
  };
  switch (r.k) {
    case Ref::Set:
      if (i < s.size() && r.set.find(s[i]) != std::string::npos) out.insert(i + 1);
      break;
    case Ref::LS:
      if (i == 0 || s[i - 1] == '\n') out.insert(i);
      break;
    case Ref::LE:
      if (i == s.size() || s[i] == '\n') out.insert(i);
      break;
    case Ref::Seq:
      // With no operands the start position is the answer, so an empty Seq matches the empty
      // string; an empty Alt below leaves out empty and matches nothing.
      out = {i};
      for (auto& m : r.l) out = step(*m, out);
      break;
    case Ref::Alt:
      for (auto& m : r.l) out.merge(ends(*m, s, i));
      break;
    case Ref::Inter:
      // Starts from every possible end and strikes out those an operand cannot reach, so an empty
      // Inter matches anything, newlines included.
      for (size_t e = i; e <= s.size(); ++e) out.insert(e);
      for (auto& m : r.l) {
        auto x = ends(*m, s, i);
        std::erase_if(out, [&](size_t e) { return !x.count(e); });
      }
      break;
    case Ref::Diff: {
      // Both operands start at the same i, and only end positions are subtracted. For the empty
      // string minus a line end on an empty subject, {0} minus {0} leaves nothing.
      out = ends(*r.l[0], s, i);
      auto b = ends(*r.l[1], s, i);
      std::erase_if(out, [&](size_t e) { return b.count(e); });
      break;
    }
    case Ref::Rep: {
      // cur holds the positions reached after exactly k copies. For a* on "aa" it runs {0}, {1},
      // {2}, then empty, and out collects 0, 1 and 2.
      std::set<size_t> cur{i};
      for (int k = 0; !cur.empty(); ++k) {
        if (k >= r.min && (r.max < 0 || k <= r.max)) out.insert(cur.begin(), cur.end());
        // A body that can match the empty string never empties cur, so an unbounded count needs
        // its own stop. Any reachable position needs at most min copies plus s.size() copies that
        // each consume a byte, so the cut-off loses none.
        if ((r.max >= 0 && k >= r.max) || k > static_cast<int>(s.size()) + r.min + 1) break;
        cur = step(*r.l[0], cur);
      }
      break;
    }
  }
  return out;
}

// Builds one random expression in both forms, so the two must describe the same language. At depth
// 0 only the four lowest numbers are drawn, which are sets and anchors, so recursion ends. Above
// that, 4 to 6 are Seq, Alt and Inter, 7 and 8 Rep, and 9 and 10 Diff.
std::pair<std::shared_ptr<Ref>, Rx> randomExpr(std::mt19937& rng, int depth) {
  auto r = std::make_shared<Ref>();
  int c = depth <= 0 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 11);
  if (c <= 1) {
    static const char* sets[] = {"a", "b", "\n", "ab", "a\n", "", "ab\n"};
    r->set = sets[rng() % 7];
    return {r, Rx::set(r->set)};
  }
  if (c == 2) {
    r->k = Ref::LS;
    return {r, Rx::lineStart()};
  }
  if (c == 3) {
    r->k = Ref::LE;
    return {r, Rx::lineEnd()};
  }
  if (c <= 6) {
    r->k = c == 4 ? Ref::Seq : c == 5 ? Ref::Alt : Ref::Inter;
    std::vector<Rx> xs;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
      auto [a, b] = randomExpr(rng, depth - 1);
      r->l.push_back(a);
      xs.push_back(b);
    }
    return {r, c == 4 ? Rx::seq(xs) : c == 5 ? Rx::alt(xs) : Rx::inter(xs)};
  }
  if (c <= 8) {
    r->k = Ref::Rep;
    r->min = static_cast<int>(rng() % 3);
    // About half the draws leave the count open; the others add 0 to 2 to min, so min <= max holds
    // and rep does not refuse the pair.
    r->max = rng() % 2 ? -1 : r->min + static_cast<int>(rng() % 3);
    auto [a, b] = randomExpr(rng, depth - 1);
    r->l.push_back(a);
    return {r, Rx::rep(b, r->min, r->max < 0 ? std::nullopt : std::optional<int>(r->max))};
  }
  r->k = Ref::Diff;
  auto [a, b] = randomExpr(rng, depth - 1);
  auto [x, y] = randomExpr(rng, depth - 1);
  r->l = {a, x};
  return {r, Rx::diff(b, y)};
}

TEST(Rx, AgreesWithAPlainReference) {
  std::mt19937 rng(1141);
  for (int round = 0; round < 1500; ++round) {
    auto [ref, rx] = randomExpr(rng, 4);
    for (int t = 0; t < 20; ++t) {
      std::string s;
      for (int n = static_cast<int>(rng() % 7); n > 0; --n) s += "ab\n"[rng() % 3];
      ASSERT_EQ(Rx::match_string(rx, s), ends(*ref, s, 0).count(s.size()) > 0) << "round " << round << " " << s;
      bool sub = false;
      // i runs up to s.size() inclusive, because an empty match can sit after the last byte.
      for (size_t i = 0; i <= s.size() && !sub; ++i) sub = !ends(*ref, s, i).empty();
      ASSERT_EQ(Rx::match_substring(rx, s), sub) << "round " << round << " " << s;
      // The longest prefix from p that matches on its own: a line end is
      // taken as met at its end.
      size_t p = rng() % (s.size() + 1);
      long want = -1;
      // Longer pieces overwrite shorter ones, so want ends as the longest length, or -1 if no
      // piece matches. Cutting the piece out makes p a line start and j a line end for the
      // anchors.
      for (size_t j = p; j <= s.size(); ++j)
        if (ends(*ref, s.substr(p, j - p), 0).count(j - p)) want = static_cast<long>(j - p);
      auto got = Rx::match_prefix(rx, s, static_cast<std::ptrdiff_t>(p));
      ASSERT_EQ(got ? static_cast<long>(*got) : -1, want) << "round " << round << " " << s << " from " << p;
    }
  }
}

template <typename F>
std::string invalidArgument(F&& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.text;
  }
  // This text differs from the ones expected below, so a call that raises nothing shows as a
  // mismatch.
  return "(nothing raised)";
}

TEST(Rx, InvalidArguments) {
  Rx a = Rx::str("a");
  EXPECT_EQ(invalidArgument([&] { Rx::rep(a, -1, std::nullopt); }), "Rx.rep");
  EXPECT_EQ(invalidArgument([&] { Rx::rep(a, 3, 2); }), "Rx.rep");
  // Positions run from 0 to the length of the subject. The case table matches from 3 in abc, so 4
  // is the first one refused.
  EXPECT_EQ(invalidArgument([&] { Rx::match_prefix(a, "abc", 4); }), "Rx.rep");
  EXPECT_EQ(invalidArgument([&] { Rx::match_prefix(a, "abc", -1); }), "Rx.rep");
  EXPECT_NO_THROW(Rx::rep(a, 2, 2));
}

TEST(Rx, ByteSets) {
  using C = Rx::Cset;
  EXPECT_EQ(C::range('z', 'a'), C::range('a', 'z'));
  // Sets are lists of inclusive ranges, and touching ranges join: {1,3} with {4,5} becomes {1,5},
  // while {9,9} stays apart.
  EXPECT_EQ(C::union_(C{{{1, 3}}}, C{{{4, 5}, {9, 9}}}), (C{{{1, 5}, {9, 9}}}));
  EXPECT_EQ(C::union_(C{{{1, 8}}}, C{{{2, 3}, {7, 12}}}), (C{{{1, 12}}}));
  EXPECT_EQ(C::intersection(C{{{0, 10}, {20, 30}}}, C{{{5, 25}}}), (C{{{5, 10}, {20, 25}}}));
  EXPECT_EQ(C::intersection(C{{{0, 3}}}, C{{{4, 9}}}), C{});
  EXPECT_EQ(C::complement(0, 255, C{{{0, 9}, {11, 255}}}), C::single(10));
  EXPECT_EQ(C::complement(0, 255, C{}), (C{{{0, 255}}}));
  // Bytes shifted out of 0..255 are dropped, not wrapped: 0x10..0x18 falls below zero and
  // vanishes, while 0x61..0x7a lands on 0x41..0x5a. A range that straddles the edge is clipped, so
  // 0x10..0x30 becomes 0..0x10 further down.
  EXPECT_EQ(C::shift(-0x20, C{{{0x10, 0x18}, {0x61, 0x7a}}}), (C{{{0x41, 0x5a}}}));
  EXPECT_EQ(C::shift(0x20, C{{{0xf0, 0xff}}}), C{});
  EXPECT_EQ(C::shift(-0x20, C{{{0x10, 0x30}}}), (C{{{0, 0x10}}}));
  EXPECT_EQ(C::add('b', C::add('a', C{})), C::range('a', 'b'));
}

TEST(Rx, ColourClasses) {
  // No boundary inside 0..255: one class, whether the set is full or empty.
  EXPECT_EQ(Rx::stats(Rx::force(Rx::anyChar())).colours, 1);
  EXPECT_EQ(Rx::stats(Rx::force(Rx::set(""))).colours, 1);
  // [b-d] splits the bytes in three; an anchor gives the newline its own.
  EXPECT_EQ(Rx::stats(Rx::force(Rx::rx("[b-d]"))).colours, 3);
  // The newline, byte 10, cuts the run below b in two, giving five classes: 0 to 9, 10, 11 to a, b
  // to d, and e to 255.
  Rx anchored = Rx::rx("^[b-d]");
  EXPECT_EQ(Rx::stats(Rx::force(anchored)).colours, 5);
  EXPECT_TRUE(Rx::match_string(anchored, "c"));
}

// A pattern whose deterministic automaton has 2^15 states overflows the
// cache: the answers stay right while memory stays bounded.
TEST(Rx, StateCacheIsCappedAndRebuilt) {
  // A match needs an a exactly 15 bytes from the end, so a deterministic matcher has to remember
  // which of the last 15 bytes were a: 2^15 combinations.
  Rx r = Rx::rx("(a|b)*a(a|b){14}");
  std::mt19937 rng(7);
  std::string s;
  for (int round = 0; round < 20; ++round) {
    s.clear();
    for (int i = 0; i < 6000; ++i) s.push_back(rng() & 1 ? 'a' : 'b');
    EXPECT_EQ(Rx::match_string(r, s), s[s.size() - 15] == 'a');
    auto st = Rx::stats(Rx::force(r));
    EXPECT_LE(st.states, Rx::kMaxStates);
  }
  // Without a flush the bound on states would have held trivially, and the rebuilding of the cache
  // would not have been exercised.
  EXPECT_GT(Rx::stats(Rx::force(r)).flushes, 0u);
  // The expression still answers from a cold start.
  EXPECT_TRUE(Rx::match_string(r, std::string(15, 'a')));
  EXPECT_FALSE(Rx::match_string(r, "b" + std::string(14, 'a')));
}

// Copies share their automata; each new value starts empty.
TEST(Rx, ValuesShareSlots) {
  Rx r = Rx::glob("*.c");
  Rx copy = r;
  EXPECT_TRUE(Rx::match_string(copy, "x.c"));
  // Comparing addresses tells whether two values use the very same automaton, not merely equal
  // ones.
  EXPECT_EQ(&Rx::force(r), &Rx::force(copy));
  Rx other = Rx::case_insensitive(r);
  EXPECT_NE(&Rx::force(other), &Rx::force(r));
  EXPECT_NE(&Rx::forcePrime(r), &Rx::force(r));
}

}  // namespace
