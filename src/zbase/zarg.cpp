/*
 * Matches the command line against a table of options and passes each value, converted to its
 * type, to the option's action; other arguments go to the anonymous handler. The position in
 * argIndex() and the vector behind argv() are shared by the whole process, so actions can see and
 * move the position while parse runs. A vector given to supplyArgv must be in place before parse
 * starts, because parse keeps a reference to it. Failures travel as ParseError to a single handler
 * in parse, which prints the message and the usage text and then calls Util::exit.
 */
#include "zbase/zarg.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "system/system.hpp"
#include "zbase/util.hpp"

namespace Zarg {

// Starts at 0, the program's name. After a complete walk it is left past the end, so parsing again
// requires setting it back first.
int& argIndex() {
  static int index = 0;
  return index;
}

namespace {
// None until supplied or first read.
std::optional<std::vector<std::string>>& argvCell() {
  static std::optional<std::vector<std::string>> v;
  return v;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so the single test against the base rejects both foreign
  // characters and digits too large for it.
  return 99;
}

// One parse error: the message shown before the usage text, with p for the
// program's name.
struct ParseError {
  // Built as a function because the places that throw don't know the program's name; parse
  // supplies it at the end.
  std::function<std::string(const std::string& p)> message;
};
ParseError unknown(const std::string& k) {
  // A "-help" absent from the table yields an empty message, which makes parse show the usage text
  // alone.
  return {[k](const std::string& p) { return k == "-help" ? "" : Util::sprintf("%s: unknown option `%s'.\n", p, k); }};
}
ParseError wrong(const std::string& k, const std::string& v, const char* e) {
  return {[=](const std::string& p) { return Util::sprintf("%s: wrong argument `%s'; option `%s' expects %s.\n", p, v, k, e); }};
}
ParseError missing(const std::string& k) {
  return {[k](const std::string& p) { return Util::sprintf("%s: option `%s' needs an argument.\n", p, k); }};
}
ParseError message(const std::string& m) {
  return {[m](const std::string& p) { return Util::sprintf("%s: %s.\n", p, m); }};
}

// Inherits the call operator of each lambda, so std::visit picks the one that takes the action's
// type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

void supplyArgv(std::vector<std::string> v) { argvCell() = std::move(v); }

const std::vector<std::string>& argv() {
  auto& cell = argvCell();
  // Stored only on success: if reading throws, the cell stays empty and the next call tries again.
  if (!cell) cell = Util::convertUnixErrorsToFatal("reading the command line", [] { return System::argv(); });
  return *cell;
}

std::optional<std::int64_t> parseInt(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  unsigned base = 10;
  // A prefix needs a character after the 0, so a lone "0" stays decimal. For "0x" alone, i moves
  // to the end and the next test rejects it.
  if (i + 1 < s.size() && s[i] == '0') {
    switch (s[i + 1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) i += 2;
  }
  // The first character must be a digit of the base, which rejects "", "-", "_1" and "0x_1", while
  // "1_000" passes.
  if (i >= s.size() || digitValue(s[i]) >= static_cast<int>(base)) return std::nullopt;
  // Decimal values must fit; the other bases may use all 64 bits.
  const std::uint64_t limit = base == 10 ? (negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max())
                                         : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    int d = digitValue(s[i]);
    if (d >= static_cast<int>(base)) return std::nullopt;
    // Checks value * base + d <= limit without computing it, as the product could wrap. At the
    // decimal limit 9223372036854775807 a last digit 7 passes; with 8 the quotient drops by one
    // and the number is rejected.
    if (value > (limit - d) / base) return std::nullopt;
    value = value * base + d;
  }
  // Negating as unsigned also covers the smallest value: 2^63 maps to itself and the cast makes it
  // -2^63. Without a sign, 0xFFFFFFFFFFFFFFFF comes out as -1.
  if (negative) value = ~value + 1;
  return static_cast<std::int64_t>(value);
}

std::optional<double> parseFloat(const std::string& s) {
  // Decimal only: strtod alone would also take blanks, hexadecimal, "inf"
  // and "nan".
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  // strtod leaves errno alone on success, so an old ERANGE would reject a good number.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Stopping early means trailing text, as in "1e" or "1-2"; ERANGE rejects values such as
  // "1e999".
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

void usage(const Table& table, const std::string& usageText) {
  std::string out = usageText + "\n";
  for (auto it = table.rbegin(); it != table.rend(); ++it)
    if (!it->doc.empty() && it->doc[0] != '*') out += Util::sprintf(" %s %s\n", it->key, it->doc);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void parse(const Table& table, const std::function<void(const std::string&)>& anonymous,
           const std::string& usageText) {
  const std::vector<std::string>& args = argv();
  // Kept because argIndex() moves on; the error message takes the program's name from this
  // position.
  const int start = argIndex();
  ++argIndex();
  // The position can be changed from outside, so a negative one is ruled out before the cast to an
  // unsigned size.
  auto inside = [&] { return argIndex() >= 0 && static_cast<std::size_t>(argIndex()) < args.size(); };
  std::function<std::string(const std::string&)> errorMessage;
  try {
    while (inside()) {
      const std::string a = args[argIndex()];
      if (!a.empty() && a[0] == '-') {
        // The leading '-' guarantees a first piece. "-n=5" gives two pieces, "-n=5=6" three, and
        // "-n=" only one, just like "-n".
        auto pieces = Util::splitIntoWords(a, '=');  // empty pieces vanish
        const std::string key = pieces[0];
        const Option* option = nullptr;
        for (const auto& s : table)
          if (s.key == key) {
            option = &s;
            break;
          }
        if (!option) throw unknown(key);
        // Prefers the value after '='; otherwise it consumes the next argument, whatever that
        // looks like, so "-n -5" yields "-5". Advancing argIndex() here keeps the main loop from
        // reading the value as an option.
        auto takeValue = [&]() -> std::string {
          if (pieces.size() == 2) return pieces[1];
          if (pieces.size() >= 3) throw message("Garbled argument " + key);
          if (static_cast<std::size_t>(argIndex()) + 1 >= args.size()) throw missing(key);
          ++argIndex();
          return args[argIndex()];
        };
        bool rest = false;
        try {
          std::visit(Overloaded{
                         [](const Call& c) { c.f(); },
                         [](const SetFlag& c) { *c.cell = true; },
                         [](const ClearFlag& c) { *c.cell = false; },
                         [&](const TakeBool& c) {
                           // A bare option means true and never takes the next argument: in "-x
                           // false" the second word goes to the main loop as an argument of its
                           // own.
                           if (pieces.size() == 1) return c.f(true);
                           std::string v = takeValue();
                           if (v == "true") c.f(true);
                           else if (v == "false") c.f(false);
                           else throw wrong(key, v, "a boolean");
                         },
                         [&](const TakeString& c) { c.f(takeValue()); },
                         [&](const TakeInt& c) {
                           std::string v = takeValue();
                           auto n = parseInt(v);
                           if (!n) throw wrong(key, v, "an integer");
                           c.f(*n);
                         },
                         [&](const TakeFloat& c) {
                           std::string v = takeValue();
                           auto d = parseFloat(v);
                           if (!d) throw wrong(key, v, "a float");
                           c.f(*d);
                         },
                         [&](const TakeRest& c) {
                           // Leaves the position at the end of the vector, so parse returns
                           // without the increment that closes the loop.
                           for (++argIndex(); inside(); ++argIndex()) c.f(args[argIndex()]);
                           rest = true;
                         },
                     },
                     option->action);
        } catch (const Bad& b) {
          // Only Bad is translated; a ParseError thrown by takeValue or a conversion passes
          // straight to the outer handler.
          throw message(b.text);
        }
        if (rest) return;
      } else {
        try {
          anonymous(a);
        } catch (const Bad& b) {
          throw message(b.text);
        }
      }
      ++argIndex();
    }
    return;
  } catch (const ParseError& e) {
    errorMessage = e.message;
  }
  const std::string program =
      start >= 0 && static_cast<std::size_t>(start) < args.size() ? args[start] : std::string("(?)");
  if (std::string text = errorMessage(program); !text.empty()) Util::msgText(text);
  usage(table, usageText);
  Util::exit(2);
}

}  // namespace Zarg
