// Util: platform tag, dates, percentages and string helpers.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "system/system_impl.hpp"
#include "zbase/util.hpp"

namespace Util {

// ---------------------------------------------------------------- platform

namespace {

const char* platformName() { return System_impl::platformName(); }

struct Platform {
  OsKind kind;
  bool cygwin;
};

// Computed on the first call and then kept. An unknown platform name makes osKindOfPlatform throw
// Fatal here; the static then stays uninitialised and the next call tries again.
const Platform& startupPlatform() {
  static const Platform p{osKindOfPlatform(platformName()), std::string(platformName()) == "Cygwin"};
  return p;
}

// The one slot shared by every ScopedOsKind; empty means that the startup platform applies.
std::optional<Platform>& platformOverride() {
  static std::optional<Platform> o;
  return o;
}

// Looks at the override on each call, so a ScopedOsKind takes effect at once. The reference may
// point into the override slot, so don't hold it across the start or end of a scope.
const Platform& currentPlatform() {
  if (const auto& o = platformOverride()) return *o;
  return startupPlatform();
}

}  // namespace

OsKind osKindOfPlatform(const std::string& name) {
  // Cygwin shares the Win32 kind; code that must tell them apart also asks onCygwin().
  if (name == "Win32" || name == "Cygwin") return OsKind::Win32;
  if (name == "Unix") return OsKind::Unix;
  throw Fatal("Unknown OS: " + name);
}

OsKind osKind() { return currentPlatform().kind; }

bool onCygwin() { return currentPlatform().cygwin; }

// Remembers the override it replaces, so scopes can nest. They must end in the reverse order of
// their creation, or an outer platform is restored too early. Without an earlier override the
// saved kind and flag are mere fillers that the destructor ignores.
ScopedOsKind::ScopedOsKind(OsKind kind, bool cygwin) {
  auto& o = platformOverride();
  hadOverride_ = o.has_value();
  prevKind_ = o ? o->kind : OsKind::Unix;
  prevCygwin_ = o ? o->cygwin : false;
  o = Platform{kind, cygwin};
}

ScopedOsKind::~ScopedOsKind() {
  auto& o = platformOverride();
  if (hadOverride_)
    o = Platform{prevKind_, prevCygwin_};
  else
    o.reset();
}

// ---------------------------------------------------------------- sets

StringSet stringSetFromList(const std::vector<std::string>& l) { return StringSet(l.begin(), l.end()); }

// ---------------------------------------------------------------- dates

std::tm localtime(double seconds) {
  return convertUnixErrorsToTransient("localtime", [&] {
    // Out-of-range doubles must not reach time_t: that conversion is undefined.
    constexpr double limit = 9.2e18;
    // The finiteness test also stops NaN, for which both comparisons would be false.
    if (!std::isfinite(seconds) || seconds <= -limit || seconds >= limit)
      throw OsError(EOVERFLOW, "localtime", "");
    // Rounds down rather than towards zero, so that times before the epoch fall in the right
    // second: -0.5 becomes -1, not 0.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    // EOVERFLOW stands in when errno is 0, so the error always carries a nonzero code.
    if (!System_impl::localTime(t, tm)) throw OsError(errno ? errno : EOVERFLOW, "localtime", "");
    return tm;
  });
}

double time() {
  return convertUnixErrorsToTransient("time", [] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Whole seconds and the remainder are converted separately: a present-day nanosecond count is
    // above 2^53 and would not fit a double exactly, while the seconds alone do.
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  });
}

std::string time2string(double seconds) {
  std::tm tm;
  try {
    // A time that localtime reports as Transient becomes a fixed text, so callers that only
    // display dates need no handler for it.
    tm = localtime(seconds);
  } catch (const Transient&) {
    return "(invalid date)";
  }
  // tm_year counts from 1900 and tm_mon from 0. The hour is padded with a blank, the other fields
  // with zeros: "2024-03-05 at  9:07:02".
  return Util::sprintf("%4d-%02d-%02d at %2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string monthname(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 0, as in tm_mon, so 11 is "Dec" and 12 is rejected.
  if (month < 0 || month > 11) throw InvalidArgument("Util.monthname");
  return names[month];
}

// ---------------------------------------------------------------- percentages

int percentageOfTotal(std::int64_t current, std::int64_t total) {
  // An empty total counts as complete, which also avoids dividing by zero.
  if (total == 0) return 100;
  // Multiplying in double keeps current * 100 from overflowing 64 bits. The final cast drops the
  // fraction: 2 of 3 gives 66.
  double p = static_cast<double>(current) * 100.0 / static_cast<double>(total);
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  // Clamped before the cast, because converting a double outside the range of int is undefined.
  if (p <= lo) return std::numeric_limits<int>::min();
  if (p >= hi) return std::numeric_limits<int>::max();
  return static_cast<int>(p);
}

std::string percent2string(double p) {
  // NaN has to be tested first: it fails both comparisons and would otherwise reach the cast to
  // int. The field is three wide, so 7.9 gives "  7%" and 250 gives "100%".
  double clamped = std::isnan(p) ? 0.0 : p < 0.0 ? 0.0 : p > 100.0 ? 100.0 : p;
  return Util::sprintf("%3d%%", static_cast<int>(clamped));
}

// ---------------------------------------------------------------- strings

namespace {

unsigned char latin1Lower(unsigned char c) {
  // In Latin-1 the capitals lie 32 below their small letters, so 0xC9 becomes 0xE9. The gap at
  // 0xD7 is the multiplication sign, which has no case.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 32;
  return c;
}

}  // namespace

// Compares folded bytes as unsigned values, so accented letters sort after ASCII. When one string
// is a prefix of the other the shorter comes first: "ab" against "ABC" gives -1.
int nocase_cmp(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = latin1Lower(static_cast<unsigned char>(a[i]));
    unsigned char y = latin1Lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool nocase_eq(const std::string& a, const std::string& b) { return nocase_cmp(a, b) == 0; }

std::string truncateString(const std::string& s, int width) {
  // Widths count bytes. A string that fits is padded to the full width, so "abc" at 5 gains two
  // blanks; a negative width never fits.
  if (width >= 0 && s.size() <= static_cast<std::size_t>(width)) return s + std::string(width - s.size(), ' ');
  // Too short to be cut down to dots, so it comes back whole even when it exceeds the width.
  if (s.size() < 3) return s;
  if (width < 3) throw InvalidArgument("Util.truncateString");
  // The dots count towards the width: "abcdefgh" at 6 gives "abc...".
  return s.substr(0, width - 3) + "...";
}

std::string padto(int n, const std::string& s) {
  // The sign is tested before the cast, which would turn a negative n into a huge size.
  if (n <= 0 || s.size() >= static_cast<std::size_t>(n)) return s;
  return s + std::string(n - s.size(), ' ');
}

std::optional<std::size_t> findsubstring(const std::string& sub, const std::string& s) {
  std::size_t i = s.find(sub);
  if (i == std::string::npos) return std::nullopt;
  return i;
}

std::string replacesubstring(const std::string& s, const std::string& from, const std::string& to) {
  // An empty pattern matches without advancing pos, so the loop below would never end.
  if (from.empty()) throw InvalidArgument("Util.replacesubstring");
  std::string out;
  std::size_t pos = 0;
  // The search resumes behind the match in s, so inserted text is not scanned again and matches
  // don't overlap: replacing "aa" by "b" in "aaa" gives "ba".
  for (std::size_t i; (i = s.find(from, pos)) != std::string::npos; pos = i + from.size()) {
    out.append(s, pos, i - pos);
    out += to;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string replacesubstrings(const std::string& s,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = s;
  // Pairs apply in turn, each to the result of the one before, so their order matters: a to b,
  // then b to c, turns "a" into "c".
  for (const auto& [from, to] : pairs) out = replacesubstring(out, from, to);
  return out;
}

bool startswith(const std::string& s, const std::string& prefix) { return s.starts_with(prefix); }

bool endswith(const std::string& s, const std::string& suffix) { return s.ends_with(suffix); }

std::string removeTrailingCR(const std::string& s) {
  if (!s.empty() && s.back() == '\r') return s.substr(0, s.size() - 1);
  return s;
}

std::string trimWhitespace(const std::string& s) {
  static const char* const blanks = " \t\n\r";
  std::size_t first = s.find_first_not_of(blanks);
  // Without this test, text made only of blanks would pass npos to substr, which throws.
  if (first == std::string::npos) return "";
  std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Runs of separators, also at either end, produce no empty words: "=a==b=" gives "a" and "b", and
// "=" gives an empty vector. Zarg::parse relies on this for "-key=value".
std::vector<std::string> splitIntoWords(const std::string& s, char c) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == c) {
      ++i;
      continue;
    }
    std::size_t j = s.find(c, i);
    if (j == std::string::npos) j = s.size();
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// Unlike splitIntoWords this keeps empty pieces: "a,,b" split at "," gives three, and an empty
// text gives one empty piece.
std::vector<std::string> splitIntoWordsByString(const std::string& s, const std::string& sep) {
  if (sep.empty()) throw InvalidArgument("Util.splitIntoWordsByString");
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (std::size_t i; (i = s.find(sep, pos)) != std::string::npos; pos = i + sep.size())
    pieces.push_back(s.substr(pos, i - pos));
  pieces.push_back(s.substr(pos));
  return pieces;
}

std::string escaped(const std::string& s) {
  std::string out;
  // Unsigned, so bytes from 0x80 up print as positive numbers: 0xFF becomes "\255", in decimal and
  // with three digits.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= ' ' && c <= '~') out += static_cast<char>(c);
        else out += fmt::format("\\{:03d}", c);
    }
  }
  return out;
}

}  // namespace Util
