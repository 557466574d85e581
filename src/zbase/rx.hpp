// Rx: the system's own regular-expression library over bytes.
//
// An Rx value is an immutable description plus two lazily filled automaton
// slots (whole-string and substring matching).  Values are cheap handles and
// may be copied freely; copies share the slots.  Filling a slot never changes
// what an expression matches: the automaton is a cache of derivatives only.
//
// Syntax: Rx::rx takes a POSIX-style pattern with this library's own rules
// ('.' matches every byte including the newline, '^' and '$' are line anchors
// anywhere, only the twelve bytes $()*+.?[\^{| may be escaped, no
// character classes).  Rx::glob takes a glob where '*', '?' and brackets never
// match '/' and, with the leading-dot rule, never match a '.' that starts a
// path component.  Rx::globx adds brace expansion.
//
// Matching is linear in the subject: one colour lookup and one transition
// lookup per byte once the transition exists.  The number of cached automaton
// states is capped (kMaxStates, kMaxStateWeight); past it the cache is dropped and rebuilt
// lazily, so adversarial patterns cost time, not unbounded memory.
//
// The value matchers (match_string, match_substring, match_prefix of an Rx)
// may be called from several threads at once: each expression's caches are
// filled under its own lock.  force, forcePrime and the matchers of an
// Automaton are not synchronised: their callers hold the expression alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Rx {
 public:
  // A malformed pattern.  Carries no position: callers report the pattern.
  struct ParseError : std::exception {
    const char* what() const noexcept override { return "Rx.Parse_error"; }
  };
  // Valid POSIX syntax that this library does not implement ("[[:alpha:]]").
  struct NotSupported : std::exception {
    const char* what() const noexcept override { return "Rx.Not_supported"; }
  };

  // Byte sets: sorted, disjoint, non-adjacent closed intervals of 0..255.
  struct Cset {
    std::vector<std::pair<int, int>> iv;
    bool operator==(const Cset&) const = default;

    static Cset single(int c);
    static Cset range(int c1, int c2);  // either order
    static Cset union_(const Cset& a, const Cset& b);
    static Cset intersection(const Cset& a, const Cset& b);
    static Cset complement(int lo, int hi, const Cset& a);  // lo..hi minus a
    // Every interval moved by o; intervals wholly outside 0..255 are
    // dropped, the others clipped to 0..255.
    static Cset shift(int o, const Cset& a);
    static Cset add(int c, const Cset& a);
  };

  struct Desc;       // the immutable description (RxDesc)
  struct Automaton;  // a lazily built deterministic automaton

  // Caps on the states one automaton keeps cached before it starts over:
  // their number, and the list slots their terms hold (a state of a long
  // counted pattern such as "(a|b)*a(a|b){1000}" holds a thousand).
  static constexpr std::size_t kMaxStates = 10000;
  static constexpr std::size_t kMaxStateWeight = std::size_t{1} << 21;
  // Parentheses and brace groups nest at most this deep (deeper is
  // ParseError), and brace expansion yields at most kMaxExpansions globs
  // (and 16 MB of glob text).
  static constexpr int kMaxNesting = 1000;
  static constexpr std::size_t kMaxExpansions = 10000;
  // Counted repetition inside counted repetition multiplies what one
  // derivative must build ("((a){1,2}){1,2}" nested d deep costs 2^d): a
  // POSIX pattern whose nests of counted repetition weigh more than this
  // (the product of the counts along a nest, summed over the nests) is
  // ParseError.  A single level costs nothing, whatever its count.
  static constexpr std::uint64_t kMaxRepeatWeight = 4096;

  // ---------------------------------------------------------- ready-made
  static Rx nothing();        // matches no string
  static Rx emptyString();    // matches only ""
  static Rx lineStart();      // "" at the subject start or after '\n'
  static Rx lineEnd();        // "" at the subject end or before '\n'
  static Rx anyChar();        // any one byte
  static Rx anyButNewline();  // any one byte but '\n'

  // ---------------------------------------------------------- parsers
  // POSIX-style pattern; raises ParseError or NotSupported.
  static Rx rx(std::string_view s);
  // Glob pattern; with dotRule a component's leading '.' must be matched by
  // a literal '.'.  Raises ParseError.
  static Rx globPrime(bool dotRule, std::string_view s);
  static Rx glob(std::string_view s);  // globPrime(true, s)
  // Brace expansion ("{a,b}c"), each expansion parsed by globPrime and all
  // joined by alt.  Raises ParseError.
  static Rx globxPrime(bool dotRule, std::string_view s);
  static Rx globx(std::string_view s);  // globxPrime(true, s)

  // ---------------------------------------------------------- combinators
  // Each builds a new value with empty automaton slots; none compiles.
  static Rx str(std::string_view s);  // the literal bytes of s
  static Rx set(std::string_view s);  // any one byte occurring in s
  static Rx alt(const std::vector<Rx>& l);
  static Rx seq(const std::vector<Rx>& l);
  // Between min and max (unbounded when absent) repetitions.  Raises
  // InvalidArgument("Rx.rep") when min < 0 or max < min.
  static Rx rep(const Rx& r, int min, std::optional<int> max);
  static Rx rep0(const Rx& r);  // rep(r, 0, none)
  static Rx rep1(const Rx& r);  // rep(r, 1, none)
  static Rx opt(const Rx& r);   // alt([emptyString, r])
  static Rx inter(const std::vector<Rx>& l);  // inter([]) matches everything
  static Rx diff(const Rx& a, const Rx& b);
  // The same expression ignoring Latin-1 letter case (A-Z, 0xC0-0xD6 and
  // 0xD8-0xDE against their lower-case counterparts).
  static Rx case_insensitive(const Rx& r);

  // ---------------------------------------------------------- matchers
  static bool match_string(const Rx& r, std::string_view s);     // whole of s
  static bool match_substring(const Rx& r, std::string_view s);  // some part
  // The length of the longest match of r starting at p, absent when none
  // (not even the empty one).  A line end needed at the end of the match
  // counts as satisfied.  Raises InvalidArgument("Rx.rep") unless
  // 0 <= p <= s.size().
  static std::optional<std::size_t> match_prefix(const Rx& r, std::string_view s, std::ptrdiff_t p);

  // ---------------------------------------------------------- automata
  // The whole-match and the substring automaton of r, compiled on first
  // call and kept in r.
  static Automaton& force(const Rx& r);
  static Automaton& forcePrime(const Rx& r);
  static bool match_str(Automaton& a, std::string_view s);
  // As match_prefix above; requires p <= s.size().
  static std::optional<std::size_t> match_prefix(Automaton& a, std::string_view s, std::size_t p);

  struct Stats {
    int colours;              // byte classes
    std::size_t states;       // states cached now
    std::size_t flushes;      // times the cache hit kMaxStates and started over
  };
  static Stats stats(const Automaton& a);

 private:
  struct Impl;
  explicit Rx(std::shared_ptr<const Desc> d);
  std::shared_ptr<Impl> impl_;
};
