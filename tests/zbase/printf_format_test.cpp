#include "zbase/printf_format.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zbase/util.hpp"

namespace {

// A format literal as a template argument, so that whether a format
// compiles for some argument types can be asked in a requires-expression:
// the consteval constructor either succeeds or makes the probe ill-formed.
template <std::size_t N>
struct Lit {
  char s[N];
  consteval Lit(const char (&a)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
  }
};
template <int>
struct Probe {};
template <Lit L, typename... Args>
constexpr bool compiles = requires { typename Probe<(Util::PrintfFormat<Args...>(L.s), 0)>; };

using S = std::string;
using I64 = std::int64_t;

// What the run-time library accepts, and more narrowly what C means.
static_assert(compiles<"plain">);
static_assert(compiles<"100%% done">);
static_assert(compiles<"%s", S>);
static_assert(compiles<"%s", const char*>);
static_assert(compiles<"%s", char[4]>);
static_assert(compiles<"%s", std::string_view>);
static_assert(compiles<"%d %i %u", int, I64, std::size_t>);
static_assert(compiles<"%o %x %X", unsigned, long, short>);
static_assert(compiles<"%c%c", char, int>);
static_assert(compiles<"%f %.f %-9.f %.2f %e %g", double, double, double, float, double, double>);
static_assert(compiles<"%4d-%02d at %2d:%.2d", int, int, int, int>);
static_assert(compiles<"%ld %lld %zu %hd %lf", long, long long, std::size_t, short, double>);
static_assert(compiles<"%-12s|%+d|% d|%#o", S, int, int, int>);
static_assert(compiles<"%3d%%", int>);

// The fault that killed the owner of a transfer: a 64-bit count for %s.
static_assert(!compiles<"Keeping %s bytes", I64>);
static_assert(!compiles<"%s", int>);
static_assert(!compiles<"%s", char>);
static_assert(!compiles<"%s", bool>);
static_assert(!compiles<"%s", double>);
static_assert(!compiles<"%d", S>);
static_assert(!compiles<"%d", const char*>);
static_assert(!compiles<"%d", double>);
static_assert(!compiles<"%d", bool>);
static_assert(!compiles<"%f", int>);
static_assert(!compiles<"%f", I64>);
static_assert(!compiles<"%c", S>);
// Counts.
static_assert(!compiles<"%s %s", S>);
static_assert(!compiles<"%s", S, S>);
static_assert(!compiles<"no directive", int>);
static_assert(!compiles<"%d">);
// Directives the wrapper does not take.
static_assert(!compiles<"trailing %", int>);
static_assert(!compiles<"%q", int>);
static_assert(!compiles<"%p", const char*>);
static_assert(!compiles<"%*d", int, int>);
static_assert(!compiles<"%.*s", int, S>);
static_assert(!compiles<"%1$s", S>);
static_assert(!compiles<"%n", int>);
// A type with no text form of its own.
struct Opaque {};
static_assert(!compiles<"%s", Opaque>);
static_assert(!compiles<"%d", Opaque>);

TEST(PrintfFormat, ConversionsGiveTheTextsOfC) {
  const std::string str = "str";
  const I64 big = 5'000'000'000;
  EXPECT_EQ(Util::sprintf("Keeping %d bytes previously transferred for file %s\n", big, str),
            "Keeping 5000000000 bytes previously transferred for file str\n");
  EXPECT_EQ(Util::sprintf("%s|%s|%s", str, "lit", std::string_view("view")), "str|lit|view");
  EXPECT_EQ(Util::sprintf("%-5s|%5s|%.2s", "ab", "cd", "efg"), "ab   |   cd|ef");
  EXPECT_EQ(Util::sprintf("%d %i %u %o %x %X", -3, 4, 5u, 8, 255, 255), "-3 4 5 10 ff FF");
  EXPECT_EQ(Util::sprintf("%04d-%02d-%02d at %2d:%.2d", 2026, 1, 2, 9, 5), "2026-01-02 at  9:05");
  EXPECT_EQ(Util::sprintf("%c %c %d", 'x', 65, 'a'), "x A 97");
  EXPECT_EQ(Util::sprintf("%f %.f %.2f %-9.f|", 1.5, 2.5, 0.125, 1024.0), "1.500000 2 0.12 1024     |");
  EXPECT_EQ(Util::sprintf("%3d%%", 7), "  7%");
  EXPECT_EQ(Util::sprintf("%zu %ld", std::size_t{7}, 8L), "7 8");
  EXPECT_EQ(Util::sprintf("no directives"), "no directives");
}

// A function that takes its caller's format and passes it on: the caller's
// literal is checked against the types the function passes.
std::string labelled(Util::PrintfFormat<std::string, int> format, const std::string& s, int n) {
  return "[" + Util::sprintf(format, s, n) + "]";
}
static_assert(compiles<"%s #%d", S, int>);
static_assert(!compiles<"%d #%s", S, int>);

TEST(PrintfFormat, AForwardedFormatIsCheckedAtItsCaller) {
  EXPECT_EQ(labelled("%s #%d", "item", 3), "[item #3]");
  EXPECT_EQ(labelled("%s (%03d)", "x", 7), "[x (007)]");
}

TEST(PrintfFormat, MessageAndFormatterTakeCheckedFormats) {
  EXPECT_EQ(Util::format_to_string([] { Util::format("%s=%d;", "k", std::int64_t{42}); }), "k=42;");
}

}  // namespace
