/*
 * Checks the small Util helpers for platform kind, string sets, dates, percentages, optional
 * values and text. A typical test walks a table of inputs and expected results, adding the input
 * to the failure message where it helps. Errors are caught to compare their text, or matched by
 * type alone. The platform override is process-wide, so it is set through scoped guards that
 * restore it when their block ends.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zbase/util.hpp"

namespace {

using Util::OsKind;

// Expects the real platform with no override active, so it also notices a guard that failed to
// restore.
TEST(UtilPlatform, ThisBuildIsUnix) {
  EXPECT_EQ(Util::osKind(), OsKind::Unix);
  EXPECT_FALSE(Util::onCygwin());
}

TEST(UtilPlatform, PlatformNames) {
  EXPECT_EQ(Util::osKindOfPlatform("Win32"), OsKind::Win32);
  // Cygwin shares the Win32 kind; only onCygwin tells the two apart.
  EXPECT_EQ(Util::osKindOfPlatform("Cygwin"), OsKind::Win32);
  EXPECT_EQ(Util::osKindOfPlatform("Unix"), OsKind::Unix);
  try {
    Util::osKindOfPlatform("MacOS");
    // Reached only when nothing was thrown; FAIL records the failure and returns from the test.
    FAIL() << "no error";
  } catch (const Util::Fatal& f) {
    EXPECT_EQ(f.text, "Unknown OS: MacOS");
  }
}

TEST(UtilPlatform, TestOverrideNestsAndRestores) {
  {
    Util::ScopedOsKind cygwin(OsKind::Win32, true);
    EXPECT_EQ(Util::osKind(), OsKind::Win32);
    EXPECT_TRUE(Util::onCygwin());
    {
      // Leaving out the second argument means not Cygwin, so the inner guard replaces the outer
      // flag as well as the kind. Closing the inner block must bring that flag back.
      Util::ScopedOsKind native(OsKind::Win32);
      EXPECT_EQ(Util::osKind(), OsKind::Win32);
      EXPECT_FALSE(Util::onCygwin());
    }
    EXPECT_TRUE(Util::onCygwin());
  }
  EXPECT_EQ(Util::osKind(), OsKind::Unix);
  EXPECT_FALSE(Util::onCygwin());
}

TEST(UtilSets, FromListIsByteOrderedWithoutDuplicates) {
  // Bytes compare as unsigned: 0x42, 0x61, 0x62, 0x80. With signed characters "\x80" would come
  // first. The second "b" disappears.
  Util::StringSet s = Util::stringSetFromList({"b", "\x80", "B", "a", "b"});
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{"B", "a", "b", "\x80"}));
  EXPECT_TRUE(Util::stringSetFromList({}).empty());
}

// Seconds of a local date, whatever the time zone of the test run.
double localSeconds(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0, so January 2000 is stored as 100
  // and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

TEST(UtilDates, Time2string) {
  // Hours and years are padded with spaces, not zeros, as in " 9:05:03" and " 999". 1e18 seconds
  // is about 32 billion years, too many for the int that holds tm_year; 1e300, NaN and infinity do
  // not fit an integer time at all. Each of these yields a text, not an exception.
  struct Case {
    double seconds;
    const char* expected;
  } cases[] = {
      {localSeconds(2000, 1, 1, 9, 5, 3), "2000-01-01 at  9:05:03"},
      {localSeconds(2000, 1, 1, 9, 5, 3) + 0.999, "2000-01-01 at  9:05:03"},  // fraction dropped
      {localSeconds(2023, 12, 31, 23, 59, 59), "2023-12-31 at 23:59:59"},
      {localSeconds(999, 3, 4, 12, 0, 0), " 999-03-04 at 12:00:00"},
      {std::nan(""), "(invalid date)"},
      {1e18, "(invalid date)"},
      {1e300, "(invalid date)"},
      {-std::numeric_limits<double>::infinity(), "(invalid date)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::time2string(c.seconds), c.expected) << c.seconds;
}

TEST(UtilDates, LocaltimeFailureIsTransient) {
  EXPECT_EQ(Util::localtime(localSeconds(2000, 1, 1, 9, 5, 3)).tm_hour, 9);
  try {
    // The same value that time2string turns into "(invalid date)" raises here.
    Util::localtime(1e18);
    FAIL() << "no error";
  } catch (const Util::Transient& t) {
    EXPECT_TRUE(t.text.starts_with("Error in localtime:\n")) << t.text;
  }
}

TEST(UtilDates, TimeIsNow) {
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks are read one after the other, so a few seconds of slack keep a slow machine
  // from failing the test.
  EXPECT_NEAR(Util::time(), now, 5.0);
}

TEST(UtilDates, Monthname) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 0, as in tm_mon, so 12 is already out of range.
  for (int m = 0; m < 12; ++m) EXPECT_EQ(Util::monthname(m), names[m]);
  EXPECT_THROW(Util::monthname(-1), InvalidArgument);
  EXPECT_THROW(Util::monthname(12), InvalidArgument);
}

TEST(UtilPercent, PercentageOfTotal) {
  // The fraction is cut, not rounded: 2 of 3 is 66.67 and gives 66. A zero total counts as
  // complete whatever current is. A result beyond int is clamped to its maximum, as with the
  // largest 64-bit value out of 1.
  struct Case {
    std::int64_t current, total;
    int expected;
  } cases[] = {
      {1, 3, 33},   {2, 3, 66},  {3, 3, 100}, {0, 7, 0},
      {0, 0, 100},  {5, 0, 100},  // no division by zero
      {-1, 3, -33},                // truncated towards zero
      {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<int>::max()},
      {std::int64_t{1} << 40, std::int64_t{1} << 41, 50},  // beyond int
  };
  for (const auto& c : cases) EXPECT_EQ(Util::percentageOfTotal(c.current, c.total), c.expected) << c.current;
}

TEST(UtilPercent, Percent2string) {
  // Input is clamped to 0 through 100 and its fraction dropped, so 99.99 still shows 99. The
  // number takes three columns, which keeps the width constant, and NaN counts as 0.
  struct Case {
    double p;
    const char* expected;
  } cases[] = {
      {150.0, "100%"}, {-3.0, "  0%"}, {7.9, "  7%"},  {100.0, "100%"},
      {99.99, " 99%"}, {0.0, "  0%"},  {std::nan(""), "  0%"},
      {std::numeric_limits<double>::infinity(), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::percent2string(c.p), c.expected) << c.p;
}

TEST(UtilOptions, ExtractAndPrint) {
  EXPECT_EQ(Util::extractValueFromOption(std::optional<int>(4)), 4);
  try {
    Util::extractValueFromOption(std::optional<int>());
    FAIL() << "no error";
  } catch (const Util::Fatal& f) {
    EXPECT_EQ(f.text, "extractValueFromOption failed");
  }
  // Doubling makes the result differ from the plain value, so "8" proves that the function was
  // applied to 4.
  auto show = [](int n) { return std::to_string(n * 2); };
  EXPECT_EQ(Util::option2string(show, std::optional<int>(4)), "8");
  EXPECT_EQ(Util::option2string(show, std::optional<int>()), "N.A.");
}

TEST(UtilStrings, NocaseCmp) {
  // The result is exactly -1, 0 or 1. Case folding covers Latin-1 letters as well as ASCII: 0xC0
  // equals 0xE0, which lies 0x20 above it. 0xD7 and 0xF7 are the same distance apart but remain
  // distinct.
  struct Case {
    std::string a, b;
    int expected;
  } cases[] = {
      {"abc", "ABC", 0},
      {"", "", 0},
      {"a", "b", -1},
      {"B", "a", 1},
      {"ab", "abc", -1},  // prefix is smaller
      {"abc", "ab", 1},
      {"[", "A", -1},      // 'A' compares as 'a' (0x61), above '[' (0x5B)
      {"\x80", "a", 1},    // bytes are unsigned
      {"\xC0\xD6", "\xE0\xF6", 0},
      {"\xD8\xDE", "\xF8\xFE", 0},
      {"\xD7", "\xF7", -1},  // multiplication and division signs are not letters
      {"\xDF", "\xFF", -1},  // nor is sharp s
      {"Zebra", "apple", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Util::nocase_cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which a sort relies on.
    EXPECT_EQ(Util::nocase_cmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    EXPECT_EQ(Util::nocase_eq(c.a, c.b), c.expected == 0);
  }
}

TEST(UtilStrings, TruncateString) {
  // Short strings are padded to the width and long ones end in three dots, so width 7 keeps four
  // letters and width 3 none. "ab" comes back whole at widths 1 and -1, whereas "abcd" raises once
  // the width is too small for the dots.
  struct Case {
    std::string s;
    int width;
    std::string expected;
  } cases[] = {
      {"abcdefghij", 7, "abcd..."}, {"ab", 1, "ab"},     {"abc", 5, "abc  "}, {"abc", 3, "abc"},
      {"abcd", 3, "..."},           {"", 0, ""},         {"", 2, "  "},       {"ab", -1, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::truncateString(c.s, c.width), c.expected) << c.s << "/" << c.width;
  EXPECT_THROW(Util::truncateString("abcd", 2), InvalidArgument);
  EXPECT_THROW(Util::truncateString("abcd", -1), InvalidArgument);
}

TEST(UtilStrings, Padto) {
  EXPECT_EQ(Util::padto(5, "ab"), "ab   ");
  // Padding never shortens: a width below the length, even a negative one, returns the string
  // unchanged.
  EXPECT_EQ(Util::padto(1, "abc"), "abc");
  EXPECT_EQ(Util::padto(-3, "x"), "x");
}

TEST(UtilStrings, Findsubstring) {
  // The first occurrence wins, so "bc" in "abcbc" is found at 1 and not 3. An empty needle is
  // found at 0, even in an empty string.
  struct Case {
    std::string sub, s;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"", "abc", 0}, {"", "", 0}, {"bc", "abcbc", 1}, {"x", "abc", std::nullopt}, {"abcd", "abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::findsubstring(c.sub, c.s), c.expected) << c.sub << " in " << c.s;
}

TEST(UtilStrings, Replacesubstring) {
  struct Case {
    std::string s, from, to, expected;
  } cases[] = {
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},     // left to right, no overlap
      {"a.b.", ".", "..", "a..b.."},  // the replacement is not scanned again
      {"abc", "b", "", "ac"},
      {"abc", "x", "y", "abc"},
      {"", "x", "y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::replacesubstring(c.s, c.from, c.to), c.expected) << c.s;
  // An empty pattern has no sensible place to match, so it is rejected.
  EXPECT_THROW(Util::replacesubstring("abc", "", "x"), InvalidArgument);
  // Pairs apply in list order, each to the previous result.
  EXPECT_EQ(Util::replacesubstrings("abc", {{"a", "b"}, {"b", "c"}}), "ccc");
  // Order matters. Here "abc" becomes "acc" and then "bcc"; with the pairs swapped it becomes
  // "bbc", and both b's then turn into c.
  EXPECT_EQ(Util::replacesubstrings("abc", {{"b", "c"}, {"a", "b"}}), "bcc");
  EXPECT_EQ(Util::replacesubstrings("abc", {}), "abc");
}

TEST(UtilStrings, StartsAndEndsWith) {
  EXPECT_TRUE(Util::startswith("abc", ""));
  EXPECT_TRUE(Util::startswith("abc", "ab"));
  EXPECT_FALSE(Util::startswith("abc", "abcd"));
  EXPECT_FALSE(Util::startswith("abc", "b"));
  EXPECT_TRUE(Util::endswith("abc", ""));
  EXPECT_TRUE(Util::endswith("abc", "bc"));
  // A suffix longer than the string is simply no match, not an error.
  EXPECT_FALSE(Util::endswith("abc", "zabc"));
  EXPECT_FALSE(Util::endswith("abc", "b"));
}

TEST(UtilStrings, Concatmap) {
  auto show = [](int n) { return std::to_string(n); };
  EXPECT_EQ(Util::concatmap(", ", show, std::vector<int>{1, 2, 3}), "1, 2, 3");
  EXPECT_EQ(Util::concatmap(", ", show, std::vector<int>{1}), "1");
  EXPECT_EQ(Util::concatmap(", ", show, std::vector<int>{}), "");
}

TEST(UtilStrings, RemoveTrailingCRAndTrim) {
  EXPECT_EQ(Util::removeTrailingCR("a\r"), "a");
  // Just one carriage return is removed, and a trailing newline is left alone.
  EXPECT_EQ(Util::removeTrailingCR("a\r\r"), "a\r");
  EXPECT_EQ(Util::removeTrailingCR("\r"), "");
  EXPECT_EQ(Util::removeTrailingCR("a\n"), "a\n");
  EXPECT_EQ(Util::removeTrailingCR(""), "");

  // Blanks inside the text stay. Vertical tab does not count as whitespace here, although isspace
  // in the C locale accepts it.
  struct Case {
    std::string s, expected;
  } cases[] = {
      {"  \t\n\r ", ""}, {"", ""}, {" a b \r\n", "a b"}, {"a", "a"}, {"\ta\t", "a"}, {"\va\v", "\va\v"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::trimWhitespace(c.s), c.expected);
}

TEST(UtilStrings, SplitIntoWords) {
  using V = std::vector<std::string>;
  // Empty pieces are dropped, so leading, trailing and doubled separators leave no trace and an
  // empty string gives no words.
  struct Case {
    std::string s;
    char c;
    V expected;
  } cases[] = {
      {",a,,b,", ',', {"a", "b"}}, {"", ',', {}}, {",,,", ',', {}}, {"abc", ',', {"abc"}}, {"a b", ' ', {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::splitIntoWords(c.s, c.c), c.expected) << c.s;
}

TEST(UtilStrings, SplitIntoWordsByString) {
  using V = std::vector<std::string>;
  // Unlike splitIntoWords, empty pieces are kept: four commas in ",a,,b," give five pieces, and an
  // empty string gives one empty piece. Matching runs left to right, so ":::" splits at its first
  // two colons and leaves ":".
  struct Case {
    std::string s, sep;
    V expected;
  } cases[] = {
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {"abc", "::", {"abc"}},
      {"a::b", "::", {"a", "b"}},
      {":::", "::", {"", ":"}},
      {"", ",", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::splitIntoWordsByString(c.s, c.sep), c.expected) << c.s;
  EXPECT_THROW(Util::splitIntoWordsByString("abc", ""), InvalidArgument);
}

TEST(UtilStrings, Escaped) {
  // Other unprintable bytes become a backslash and three decimal digits, not octal: 0x1f is 31 and
  // gives \031. The explicit length 4 is needed because the literal begins with a zero byte, where
  // the string would otherwise end.
  struct Case {
    std::string s, expected;
  } cases[] = {
      {" az~", " az~"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\n\t\r\b", "\\n\\t\\r\\b"},
      {std::string("\0\x1f\x7f\xff", 4), "\\000\\031\\127\\255"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::escaped(c.s), c.expected) << c.expected;
}

}  // namespace
