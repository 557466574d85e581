/*
 * Checks how the case mode for file names is chosen and how it governs comparing, hashing and
 * normalising them, and then which names count as bad files. Preferences and the current mode are
 * shared by the whole process: preferences are set first, Case::init picks the mode from them, and
 * Case::ops() and the Name functions follow it. Tests that go through several modes therefore
 * reset the preferences before each one. The tests are mostly tables of inputs with the expected
 * result.
 */
#include "fs/case.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fs/name.hpp"
#include "zbase/prefs.hpp"

namespace {

using Case::caseMode;
using Prefs::BoolWithDefaultValue;

// Each test leaves every preference at its default, whatever it set.
class CaseTest : public testing::Test {
 protected:
  ~CaseTest() override { Prefs::resetToDefaults(); }

  // Expects preferences at their defaults: a unicode setting left at False by an earlier call
  // would turn the Unicode modes into others. The assertion at the end leaves only this function,
  // so the calling test continues after a failure.
  static void select(caseMode m) {
    switch (m) {
      case caseMode::CaseSensitive: Case::init(false, false); break;
      // Both insensitive modes use the same init arguments; only the unicode preference separates
      // them, since its default selects the Unicode mode.
      case caseMode::Latin1CaseInsensitive:
        Prefs::set(Case::unicode(), BoolWithDefaultValue::False);
        Case::init(true, false);
        break;
      case caseMode::UnicodeCaseSensitive: Case::init(false, true); break;
      case caseMode::UnicodeCaseInsensitive: Case::init(true, false); break;
    }
    ASSERT_EQ(Case::ops().mode(), m);
  }
};

TEST_F(CaseTest, ModeChosenFromThePreferences) {
  const auto D = BoolWithDefaultValue::Default, T = BoolWithDefaultValue::True, F = BoolWithDefaultValue::False;
  // The rows show which input wins. The host flag counts only while ignorecase is at its default:
  // {F, D, true, false} stays case sensitive. The unicodeCaseSensitive flag matters only when case
  // is not ignored, and unicode set to False overrides it, as in {D, F, false, true}.
  struct Row {
    BoolWithDefaultValue ignorecase, unicode;
    bool someHostIsInsensitive, unicodeCaseSensitive;
    caseMode expected;
  } rows[] = {
      {D, D, true, false, caseMode::UnicodeCaseInsensitive},
      {D, T, true, true, caseMode::UnicodeCaseInsensitive},
      {D, F, true, false, caseMode::Latin1CaseInsensitive},
      {D, D, false, false, caseMode::CaseSensitive},
      {D, D, false, true, caseMode::UnicodeCaseSensitive},
      {D, F, false, true, caseMode::CaseSensitive},
      {F, D, true, false, caseMode::CaseSensitive},
      {F, D, true, true, caseMode::UnicodeCaseSensitive},
      {F, F, true, true, caseMode::CaseSensitive},
      {T, D, false, false, caseMode::UnicodeCaseInsensitive},
      {T, F, false, true, caseMode::Latin1CaseInsensitive},
  };
  for (const auto& r : rows) {
    Prefs::resetToDefaults();
    // Resetting alone must bring back the case-sensitive mode, without a call to init. This also
    // keeps one row's mode from leaking into the next.
    EXPECT_EQ(Case::ops().mode(), caseMode::CaseSensitive);
    Prefs::set(Case::ignorecase(), r.ignorecase);
    Prefs::set(Case::unicode(), r.unicode);
    // Only an explicit False turns Unicode off; the default counts as on, even before init runs.
    EXPECT_EQ(Case::useUnicode(), r.unicode != F);
    Case::init(r.someHostIsInsensitive, r.unicodeCaseSensitive);
    EXPECT_EQ(Case::ops().mode(), r.expected)
        << static_cast<int>(r.ignorecase) << static_cast<int>(r.unicode) << r.someHostIsInsensitive
        << r.unicodeCaseSensitive;
    // After init, unicodeEnc follows the unicode preference and not the mode: in row {D, D, false,
    // false} the mode is plain case sensitive, yet the value must be true.
    EXPECT_EQ(Prefs::read(Case::unicodeEnc()), r.unicode != F);
  }
}

TEST_F(CaseTest, ModeDescriptionsAndPreferences) {
  // Fixes the numeric value and the text of each mode, so reordering the enumerators fails here.
  struct Row {
    caseMode m;
    int number;
    const char* desc;
  } rows[] = {
      {caseMode::CaseSensitive, 0, "case sensitive"},
      {caseMode::Latin1CaseInsensitive, 1, "Latin-1 case insensitive"},
      {caseMode::UnicodeCaseSensitive, 2, "Unicode case sensitive"},
      {caseMode::UnicodeCaseInsensitive, 3, "Unicode case insensitive"},
  };
  for (const auto& r : rows) {
    Prefs::resetToDefaults();
    select(r.m);
    EXPECT_EQ(static_cast<int>(Case::ops().mode()), r.number);
    EXPECT_EQ(Case::ops().modeDesc(), r.desc);
    // True for the Latin-1 mode alone; the Unicode insensitive mode must report false although it
    // ignores case as well.
    EXPECT_EQ(Case::ops().caseInsensitiveMatch(), r.m == caseMode::Latin1CaseInsensitive);
  }
  EXPECT_EQ(Case::caseSensitiveModeDesc, "case sensitive");

  EXPECT_EQ(Prefs::typ("ignorecase"), Prefs::PrefKind::BOOLDEF);
  EXPECT_EQ(Prefs::typ("unicode"), Prefs::PrefKind::BOOLDEF);
  EXPECT_EQ(Prefs::documentation("ignorecase").summary, "identify upper/lowercase filenames (true/false/default)");
  EXPECT_FALSE(Prefs::documentation("ignorecase").basic);
  // The pseudo-preferences are hidden from the lists but still travel.
  const std::vector<std::string> visible = Prefs::list();
  for (const char* hidden : {"someHostIsInsensitive", "unicodeEnc", "unicodeCS"})
    EXPECT_EQ(std::count(visible.begin(), visible.end(), hidden), 0) << hidden;
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "ignorecase"), 1);
  // Both start as false, so an entry missing from the dump fails the test just as a wrong local
  // flag does.
  bool unicodeCSLocal = false, unicodeEncSent = false;
  for (const auto& d : Prefs::dump()) {
    if (d.name == "unicodeCS") unicodeCSLocal = d.local;
    if (d.name == "unicodeEnc") unicodeEncSent = !d.local;
  }
  EXPECT_TRUE(unicodeCSLocal);
  EXPECT_TRUE(unicodeEncSent);
}

// Precomposed and decomposed e-acute.
const std::string cafePre = "caf\xC3\xA9";
// A plain e followed by the combining accent U+0301: six bytes against five above, but the same
// text once normalised.
const std::string cafeDec = "cafe\xCC\x81";

TEST_F(CaseTest, ComparisonAndHashPerMode) {
  const auto CS = caseMode::CaseSensitive, L1 = caseMode::Latin1CaseInsensitive,
             UCS = caseMode::UnicodeCaseSensitive, UCI = caseMode::UnicodeCaseInsensitive;
  // The Latin-1 rows probe the edges of folding. 0xD7 and 0xF7 lie 32 apart but are the
  // multiplication and division signs, 0xDE and 0xFE are a true pair, and 0xDF and 0xFF are not.
  // The lone 0xFF in the Unicode sensitive mode is invalid UTF-8 and must still equal itself.
  struct Row {
    caseMode m;
    std::string a, b;
    bool equal;
  } rows[] = {
      {CS, "abc", "abc", true},        {CS, "ABC", "abc", false},          {CS, cafePre, cafeDec, false},
      {L1, "ABC", "abc", true},        {L1, "caf\xC9", "caf\xE9", true},   {L1, "x\xD7", "x\xF7", false},
      {L1, "x\xDE", "x\xFE", true},    {L1, "x\xDF", "x\xFF", false},      {L1, cafePre, cafeDec, false},
      {UCS, cafePre, cafeDec, true},   {UCS, "ABC", "abc", false},         {UCS, "\xFF", "\xFF", true},
      {UCI, cafePre, cafeDec, true},   {UCI, "CAF\xC3\x89", cafeDec, true}, {UCI, "ABC", "abc", true},
      {UCI, "abc", "abd", false},
  };
  for (const auto& r : rows) {
    Prefs::resetToDefaults();
    select(r.m);
    Name a = Name::fromString(r.a), b = Name::fromString(r.b);
    EXPECT_EQ(Name::eq(a, b), r.equal) << static_cast<int>(r.m) << " " << r.a << " " << r.b;
    // Swapping the operands must give the exact negative, not merely the opposite sign.
    EXPECT_EQ(Name::compare(a, b), -Name::compare(b, a));
    EXPECT_GE(Name::hash(a), 0);
    // Names that compare equal must share a hash, or a hash table would miss them. Unequal names
    // may collide, so nothing is asked of them.
    if (r.equal) {
      EXPECT_EQ(Name::hash(a), Name::hash(b)) << static_cast<int>(r.m) << " " << r.a;
    }
  }
}

TEST_F(CaseTest, OrderIsTheModeOrder) {
  // Latin-1 folding happens before the byte comparison: "B" follows "a".
  select(caseMode::Latin1CaseInsensitive);
  EXPECT_LT(Name::compare(Name::fromString("a"), Name::fromString("B")), 0);
  // After folding, "ab" is a prefix of "abc", and the shorter name comes first.
  EXPECT_LT(Name::compare(Name::fromString("ab"), Name::fromString("ABC")), 0);
  Prefs::resetToDefaults();
  // The reset has restored the case-sensitive mode, where raw bytes decide: 'a' is 0x61 and 'B' is
  // 0x42, so the order turns round.
  EXPECT_GT(Name::compare(Name::fromString("a"), Name::fromString("B")), 0);
}

TEST_F(CaseTest, NormalisationAndEncoding) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  const std::string bad = "x\xFFy";
  // The two byte modes accept any bytes as well encoded and leave names, patterns and matched
  // strings as they are.
  for (caseMode m : {caseMode::CaseSensitive, caseMode::Latin1CaseInsensitive}) {
    Prefs::resetToDefaults();
    select(m);
    EXPECT_FALSE(Name::badEncoding(Name::fromString(bad)));
    EXPECT_EQ(Name::normalize(Name::fromString(cafeDec)).toString(), cafeDec);
    EXPECT_EQ(Case::ops().normalizePattern("A*"), "A*");
    EXPECT_EQ(Case::ops().normalizeMatchedString(cafeDec), cafeDec);
  }
  // The Unicode modes reject invalid UTF-8, and normalising a name composes it: e plus accent
  // becomes the single character.
  for (caseMode m : {caseMode::UnicodeCaseSensitive, caseMode::UnicodeCaseInsensitive}) {
    Prefs::resetToDefaults();
    select(m);
    EXPECT_TRUE(Name::badEncoding(Name::fromString(bad)));
    EXPECT_FALSE(Name::badEncoding(Name::fromString(cafePre)));
    EXPECT_EQ(Name::normalize(Name::fromString(cafeDec)).toString(), cafePre);
    // A pattern and the string matched against it take different functions, so both must arrive at
    // the same form for accented names to match.
    EXPECT_EQ(Case::ops().normalizeMatchedString(cafePre), Case::ops().normalizePattern(cafeDec));
  }
  // Depends on the loop above having ended in the Unicode insensitive mode; with the list
  // reordered, case would no longer be folded here.
  EXPECT_EQ(Case::ops().normalizeMatchedString("ABC"), Case::ops().normalizeMatchedString("abc"));
}

TEST(NameTest, BadFile) {
  // Device names are bad in either case, also with an extension: "Aux.tar.gz" is judged by the
  // part before its first dot. Near misses such as "con1", "lpt0" and "nulx" are allowed. A final
  // dot or blank is bad, as are control characters up to 0x1F, but 0x7F passes. The name with an
  // embedded zero byte states its length, as the literal would otherwise end at that byte.
  struct Row {
    std::string name;
    bool bad;
  } rows[] = {
      {"CON", true},         {"con", true},        {"lpt9.log", true},   {"NUL.txt", true},  {"com1.", true},
      {"Aux.tar.gz", true},  {"a.", true},         {"a ", true},         {"x:y", true},      {"a\tb", true},
      {std::string("a\0b", 3), true}, {"a\x1f", true}, {"a\\b", true},   {"q?", true},       {"s*", true},
      {"<x>", true},         {"a\"b", true},       {"p|q", true},
      {"con1", false},       {"comma", false},     {"lpt0", false},      {".hidden", false}, {"a.b", false},
      {"a\x7f", false},      {"caf\xC3\xA9", false}, {"nulx", false},    {"prn_", false},
  };
  for (const auto& r : rows) EXPECT_EQ(Name::badFile(Name::fromString(r.name)), r.bad) << r.name;
}

}  // namespace
