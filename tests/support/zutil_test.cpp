/*
 * Checks the shared helpers of Zutil: version texts, hashes, byte counts, item ids, progress and
 * status printers, and shell quoting. Most tests compare results with fixed values, chosen at the
 * edges of the integer types where wrapping, sign or truncation would show. The printers and the
 * trace hook outlive a single test, so tests that install ones capturing local variables must
 * replace them before returning.
 */
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "support/projectinfo.hpp"
#include "support/zutil.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

constexpr std::int64_t maxInt64 = std::numeric_limits<std::int64_t>::max();

TEST(ZutilVersion, Texts) {
  EXPECT_STREQ(Zutil::programName, "zintra");
  EXPECT_STREQ(Zutil::majorVersion, "2.50");
  EXPECT_STREQ(ProjectInfo::myVersion, "2.50.0");
  // "2.50.0 (g++ X.Y.Z)"
  const std::string& v = Zutil::versionText();
  const std::string head = "2.50.0 (g++ ";
  ASSERT_TRUE(v.starts_with(head) && v.ends_with(")")) << v;
  // What is left between the head and the closing parenthesis; the extra 1 is that parenthesis. It
  // must be digits with exactly two dots.
  std::string compiler = v.substr(head.size(), v.size() - head.size() - 1);
  EXPECT_EQ(std::count(compiler.begin(), compiler.end(), '.'), 2) << v;
  EXPECT_EQ(compiler.find_first_not_of("0123456789."), std::string::npos) << v;
  EXPECT_EQ(Zutil::nameAndVersion(), "zintra " + Zutil::versionText());
}

// The expected values follow 17 * a + 257 * b modulo 2^64 with the top bit cleared: for 2 and 3,
// 34 + 771 = 805.
TEST(ZutilHash, Hash2ClearsTheSignBit) {
  struct Case {
    std::int64_t a, b, expected;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 17},
      {0, 1, 257},
      {2, 3, 805},
      {-1, 0, maxInt64 - 16},   // 2^64 - 17 wraps, sign bit cleared
      {0, -1, maxInt64 - 256},  // 2^64 - 257
      {maxInt64, maxInt64, maxInt64 - 273},  // 274 * (2^63 - 1) is -274 mod 2^64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Zutil::hash2(c.a, c.b), c.expected) << c.a << "," << c.b;
    EXPECT_GE(Zutil::hash2(c.a, c.b), 0);
  }
}

// Hashes are compared across hosts and stored: their values must never
// change from one build to the next.
TEST(ZutilHash, ValuesArePinned) {
  EXPECT_EQ(Zutil::hash(std::string_view("")), 8442584544778250395);
  EXPECT_EQ(Zutil::hash(std::string_view("zintra")), 8759667750921495630);
  EXPECT_EQ(Zutil::hash(0), 7070836379803831727);
  EXPECT_EQ(Zutil::hash(-1), 7266964230113668128);
  EXPECT_EQ(Zutil::hashCombine(Zutil::hash(1), Zutil::hash(2)), 1420455195856222405);
}

TEST(ZutilHash, Structure) {
  // An integer hashes by value whatever its type.
  EXPECT_EQ(Zutil::hash(5), Zutil::hash(std::int64_t{5}));
  // Width and signedness must not enter into the hash, only the number itself.
  EXPECT_EQ(Zutil::hash(5u), Zutil::hash(short{5}));
  EXPECT_EQ(Zutil::hash(std::string("ab")), Zutil::hash(std::string_view("ab")));
  // A char hashes as its byte, whether or not char is signed on this host.
  EXPECT_EQ(Zutil::hash('\xff'), Zutil::hash(255));
  EXPECT_EQ(Zutil::hash('a'), Zutil::hash(97));
  // Distinct small inputs give distinct, non-negative hashes.
  std::vector<std::int64_t> seen;
  // The strings of one and two zero bytes are built by count, since a plain literal would end at
  // the first zero. They must differ from each other and from the empty string, so the length has
  // to matter.
  for (std::string s : {std::string(), std::string(1, '\0'), std::string(2, '\0'), std::string("a"), std::string("b"),
                        std::string("ab"), std::string("ba"), std::string("\xff")})
    seen.push_back(Zutil::hash(std::string_view(s)));
  // The smallest value is written as -maxInt64 - 1 because its positive counterpart does not fit
  // the type.
  for (std::int64_t n : std::vector<std::int64_t>{0, 1, -1, maxInt64, -maxInt64 - 1}) seen.push_back(Zutil::hash(n));
  for (auto h : seen) EXPECT_GE(h, 0);
  std::sort(seen.begin(), seen.end());
  // Sorting brings equal hashes side by side, so finding no equal neighbours proves all 13
  // distinct, strings and integers together.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Combining is order-sensitive.
  EXPECT_NE(Zutil::hashCombine(Zutil::hash(1), Zutil::hash(2)), Zutil::hashCombine(Zutil::hash(2), Zutil::hash(1)));
  EXPECT_GE(Zutil::hashCombine(-1, -1), 0);
}

TEST(ZutilByteCount, Operations) {
  namespace B = Zutil::ByteCounts;
  EXPECT_EQ(B::zero, 0);
  EXPECT_EQ(B::dummy, -1);
  // The sum needs more than 32 bits; a detour through int would lose the 2^40.
  EXPECT_EQ(B::add(B::ofInt(2), B::ofInt64(std::int64_t{1} << 40)), (std::int64_t{1} << 40) + 2);
  EXPECT_EQ(B::sub(5, 7), -2);
  EXPECT_EQ(B::toString(-1), "-1");
  EXPECT_EQ(B::toString(1234567890123), "1234567890123");
  EXPECT_EQ(B::fromStats(std::int64_t{5} << 33), std::int64_t{5} << 33);
  EXPECT_EQ(B::toInt64(std::int64_t{1} << 40), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(B::toFloat(3), 3.0);

  // Fractions are cut towards zero, so -1.9 gives -1 and not -2. NaN gives 0, and values out of
  // range stop at the nearest limit; a bare C++ cast would be undefined for these.
  struct FloatCase {
    double f;
    Zutil::ByteCount expected;
  } floats[] = {
      {1.9, 1},
      {-1.9, -1},
      {1e12, 1000000000000},
      {std::nan(""), 0},
      {1e300, maxInt64},
      {-1e300, -maxInt64 - 1},
  };
  for (const auto& c : floats) EXPECT_EQ(B::ofFloat(c.f), c.expected) << c.f;

  EXPECT_EQ(B::toInt(-5), -5);
  EXPECT_EQ(B::toInt(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
  // One past each end of a 32-bit int: 2^31 and -2^31 - 1 must throw rather than wrap.
  EXPECT_THROW(B::toInt(std::int64_t{1} << 31), InvalidArgument);
  EXPECT_THROW(B::toInt(-(std::int64_t{1} << 31) - 1), InvalidArgument);
}

TEST(ZutilByteCount, HashUsesBothHalves) {
  namespace B = Zutil::ByteCounts;
  EXPECT_EQ(B::hash(0), 0);
  // The hash is hash2 of the count and the count shifted right by 31. For 1 the shifted part is 0,
  // which leaves 17 * 1.
  EXPECT_EQ(B::hash(1), 17);
  EXPECT_EQ(B::hash(std::int64_t{1} << 31), Zutil::hash2(std::int64_t{1} << 31, 1));
  // The shift is unsigned: -1 >>> 31 is 2^33 - 1.
  EXPECT_EQ(B::hash(-1), Zutil::hash2(-1, (std::int64_t{1} << 33) - 1));
  EXPECT_GE(B::hash(-1), 0);
}

TEST(ZutilByteCount, PercentageOfTotalSize) {
  // A total of zero counts as complete, whatever the first argument, which also avoids a division
  // by zero.
  EXPECT_DOUBLE_EQ(Zutil::percentageOfTotalSize(0, 0), 100.0);
  EXPECT_DOUBLE_EQ(Zutil::percentageOfTotalSize(5, 0), 100.0);
  EXPECT_DOUBLE_EQ(Zutil::percentageOfTotalSize(1, 4), 25.0);
  EXPECT_DOUBLE_EQ(Zutil::percentageOfTotalSize(std::int64_t{3} << 40, std::int64_t{1} << 42), 75.0);
}

TEST(ZutilItemId, Conversions) {
  namespace I = Zutil::ItemIds;
  EXPECT_EQ(I::toString(I::dummy), "<dummy>");
  EXPECT_EQ(I::toString(I::ofLine(0)), "0");
  EXPECT_EQ(I::toString(I::ofLine(42)), "42");
  EXPECT_EQ(I::toLine(I::ofLine(7)), 7);
  // The dummy item has no line number, so asking for one is an error, while toString still has a
  // text for it.
  EXPECT_THROW(I::toLine(I::dummy), InvalidArgument);
}

TEST(ZutilProgress, DummyItemIsNotShown) {
  std::vector<Zutil::ItemId> shown;
  Zutil::setProgressPrinter([&](Zutil::ItemId id, Zutil::ByteCount, const std::string&) { shown.push_back(id); });
  Zutil::showProgress(Zutil::ItemIds::dummy, 10, "t");
  Zutil::showProgress(3, 10, "t");
  // An empty printer shows nothing rather than failing.
  Zutil::setProgressPrinter(nullptr);
  Zutil::showProgress(4, 10, "t");
  // Leaves a printer behind that does nothing and holds no reference to this test's variables.
  Zutil::setProgressPrinter([](Zutil::ItemId, Zutil::ByteCount, const std::string&) {});
  // Only 3 arrives: the dummy was filtered out, and 4 came while no printer was set.
  EXPECT_EQ(shown, std::vector<Zutil::ItemId>{3});
}

// A printer that installs another while it runs must not be freed under
// its own feet (its captures are still in use after the call).
TEST(ZutilProgress, PrinterMayReplaceItself) {
  // Shared with the printer's capture, so the test can still read the log after the printer has
  // been replaced.
  auto log = std::make_shared<std::vector<std::string>>();
  Zutil::setProgressPrinter([log](Zutil::ItemId, Zutil::ByteCount, const std::string& tag) {
    Zutil::setProgressPrinter([](Zutil::ItemId, Zutil::ByteCount, const std::string&) {});
    log->push_back(tag);
  });
  Zutil::showProgress(1, 0, "first");
  // Reaches the replacement, which logs nothing.
  Zutil::showProgress(1, 0, "second");
  EXPECT_EQ(*log, std::vector<std::string>{"first"});

  std::vector<std::string> printed;
  // The 100 characters are too long for a string's inline buffer, so the capture owns heap memory,
  // and reading tail after the printer removed itself would touch freed memory if the running
  // printer were not kept alive.
  Zutil::setUpdateStatusPrinter([&printed, tail = std::string(100, 'x')](const std::string& t) {
    Zutil::setUpdateStatusPrinter(std::nullopt);
    printed.push_back(t + tail.substr(0, 1));
  });
  // With the printer gone, "b" goes to Trace instead; this hook swallows it.
  Trace::setForwardHook([](const Trace::Message&) {});
  Zutil::showUpdateStatus("a");
  Zutil::showUpdateStatus("b");
  Trace::setForwardHook(std::nullopt);
  EXPECT_EQ(printed, std::vector<std::string>{"ax"});
}

TEST(ZutilUpdateStatus, PrinterElseTraceStatusDetail) {
  std::vector<std::string> traced, printed;
  Trace::setForwardHook([&](const Trace::Message& m) {
    EXPECT_EQ(m.kind, Trace::msgKind::MinorStatus);
    traced.push_back(m.text);
  });
  // Expects no printer left over from an earlier test; the one above removes its own.
  Zutil::showUpdateStatus("no printer yet");
  Zutil::setUpdateStatusPrinter([&](const std::string& t) { printed.push_back(t); });
  Zutil::showUpdateStatus("printed");
  Zutil::setUpdateStatusPrinter(std::nullopt);
  Zutil::showUpdateStatus("absent");
  // A printer that is set but empty counts as none, so the text goes to Trace.
  Zutil::setUpdateStatusPrinter(Zutil::UpdateStatusPrinter());
  Zutil::showUpdateStatus("empty");
  // The hook refers to local variables and must be gone before they are.
  Trace::setForwardHook(std::nullopt);
  EXPECT_EQ(printed, std::vector<std::string>{"printed"});
  EXPECT_EQ(traced, (std::vector<std::string>{"no printer yet", "absent", "empty"}));
}

// Unix quoting cannot escape inside single quotes, so each one closes the string, adds \' and
// opens it again: it's becomes 'it'\''s'.
TEST(ZutilQuotes, BothPlatforms) {
  struct Case {
    std::string s, unix, win32;
  } cases[] = {
      {"abc", "'abc'", "\"abc\""},
      {"", "''", "\"\""},
      {"it's", "'it'\\''s'", "\"it's\""},
      {"''", "''\\'''\\'''", "\"''\""},
      {"a b $x `y` \"z\"", "'a b $x `y` \"z\"'", "\"a b $x `y` \"z\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Zutil::quotes(c.s), c.unix);
    {
      // Win32 with the second argument true still quotes the Unix way. The inner block ends this
      // setting before the plain Win32 one starts.
      Util::ScopedOsKind cygwin(Util::OsKind::Win32, true);
      EXPECT_EQ(Zutil::quotes(c.s), c.unix);
    }
    // Lasts until the end of the iteration, so the next case's first check sees the host's own
    // kind again.
    Util::ScopedOsKind win(Util::OsKind::Win32);
    EXPECT_EQ(Zutil::quotes(c.s), c.win32);
  }
}

}  // namespace
