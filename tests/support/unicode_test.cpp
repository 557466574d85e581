#include "support/unicode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zbase/errors.hpp"

namespace {

// UTF-8 of a sequence of code points (surrogates included, for the tests of
// lenient decoding).
std::string u8(std::u32string cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string bytes(std::initializer_list<int> bs) {
  std::string out;
  for (int b : bs) out += static_cast<char>(b);
  return out;
}

std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(Unicode, CheckUtf8) {
  struct Case {
    std::string s;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {bytes({0x80}), false},                    // lone continuation byte
      {bytes({0xC0, 0x80}), false},              // overlong NUL
      {bytes({0xC1, 0xBF}), false},              // overlong
      {bytes({0xE0, 0x80, 0x80}), false},        // overlong in three bytes
      {bytes({0xED, 0xA0, 0x80}), false},        // surrogate
      {bytes({0xEF, 0xBF, 0xBE}), false},        // U+FFFE
      {bytes({0xEF, 0xBF, 0xBF}), false},        // U+FFFF
      {std::string("a\0b", 3), false},           // NUL
      {bytes({0xE2, 0x80, 0x20}), false},        // space for a continuation byte
      {bytes({0xE2, 0x82}), false},              // cut short
      {bytes({0xF0, 0x90, 0x80, 0x80}), true},   // U+10000
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
      {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // past U+10FFFF
      {bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},  // overlong in four bytes
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
      {bytes({0xFF}), false},
      {u8(U"\u00e9\u20ac\U0001F600\uFDD0"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Unicode::check_utf_8(c.s), c.ok) << hex(c.s);
}

TEST(Unicode, ScanRange) {
  std::string s = "a" + u8(U"\u00e9") + "b";  // 61 C3 A9 62
  EXPECT_TRUE(Unicode::scan(s, 0, 4));
  EXPECT_FALSE(Unicode::scan(s, 0, 2));  // the sequence runs past the end
  EXPECT_FALSE(Unicode::scan(s, 2, 4));  // starts on a continuation byte
  EXPECT_TRUE(Unicode::scan(s, 1, 3));
  EXPECT_TRUE(Unicode::scan(s, 4, 4));
  std::string bad = "ok" + bytes({0xFF});
  EXPECT_TRUE(Unicode::scan(bad, 0, 2));
  EXPECT_THROW(Unicode::scan(s, 3, 2), InvalidArgument);
  EXPECT_THROW(Unicode::scan(s, 0, 5), InvalidArgument);
}

struct FormCase {
  std::string in;
  std::string normalized;  // case-insensitive form
  std::string decomposed;  // case-sensitive form
};

TEST(Unicode, Forms) {
  const std::vector<FormCase> cases = {
      {"Abc", "abc", "Abc"},
      {u8(U"\u00C5"), u8(U"a\u030A"), u8(U"A\u030A")},
      {u8(U"\u00C0"), u8(U"a\u0300"), u8(U"A\u0300")},
      {u8(U"\u00E5"), u8(U"a\u030A"), u8(U"a\u030A")},
      // The excluded ranges keep their characters whole; the Angstrom sign
      // is not even folded.
      {u8(U"\u212B"), u8(U"\u212B"), u8(U"\u212B")},
      {u8(U"\uF900"), u8(U"\uF900"), u8(U"\uF900")},
      // ...but case folding applies there too.
      {u8(U"\u2160"), u8(U"\u2170"), u8(U"\u2160")},
      {u8(U"\u212A"), "k", u8(U"\u212A")},
      // Ignorable characters vanish from the case-insensitive form only.
      {u8(U"\u200D"), "", u8(U"\u200D")},
      {u8(U"a\u200Cb\u202A\u206F\uFEFFc"), "abc", u8(U"a\u200Cb\u202A\u206F\uFEFFc")},
      {u8(U"\u03A3\u03C2\u03C3"), u8(U"\u03C3\u03C3\u03C3"), u8(U"\u03A3\u03C2\u03C3")},
      {u8(U"\u10A0\u10C5"), u8(U"\u10D0\u10F5"), u8(U"\u10A0\u10C5")},
      {u8(U"\u1E9E"), u8(U"\u1E9E"), u8(U"\u1E9E")},  // not in the tables' Unicode
      {u8(U"\u0130"), u8(U"i\u0307"), u8(U"I\u0307")},
      {u8(U"\uFF21"), u8(U"\uFF41"), u8(U"\uFF21")},
      // Hangul syllables, with and without a final consonant.
      {u8(U"\uAC00"), u8(U"\u1100\u1161"), u8(U"\u1100\u1161")},
      {u8(U"\uD7A3"), u8(U"\u1112\u1175\u11C2"), u8(U"\u1112\u1175\u11C2")},
      // Combining marks in canonical order: 0323 (220) before 0301 (230),
      // equal classes keep their order.
      {u8(U"a\u0301\u0323"), u8(U"a\u0323\u0301"), u8(U"a\u0323\u0301")},
      {u8(U"a\u0301\u0300\u0323"), u8(U"a\u0323\u0301\u0300"), u8(U"a\u0323\u0301\u0300")},
      {u8(U"\u1E69"), u8(U"s\u0323\u0307"), u8(U"s\u0323\u0307")},
      {u8(U"S\u0307\u0323"), u8(U"s\u0323\u0307"), u8(U"S\u0323\u0307")},
      {u8(U"\U0001F600\u0301"), u8(U"\U0001F600\u0301"), u8(U"\U0001F600\u0301")},
      {u8(U"\U00010400"), u8(U"\U00010400"), u8(U"\U00010400")},  // above U+FFFF: untouched
      {bytes({0xED, 0xA0, 0x80}), bytes({0xED, 0xA0, 0x80}), bytes({0xED, 0xA0, 0x80})},  // surrogates pass
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
      // Malformed: the Latin-1 lower-case copy, or the input unchanged.
      {bytes({0xC5}), bytes({0xE5}), bytes({0xC5})},
      {bytes({'A', 0xC0, 0xD6, 0xD7, 0xD8, 0xDE, 0xDF, 0xFF}),
       bytes({'a', 0xE0, 0xF6, 0xD7, 0xF8, 0xFE, 0xDF, 0xFF}),
       bytes({'A', 0xC0, 0xD6, 0xD7, 0xD8, 0xDE, 0xDF, 0xFF})},
      {u8(U"\u00C5") + bytes({0xC3}), bytes({0xE3, 0x85, 0xE3}), u8(U"\u00C5") + bytes({0xC3})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Unicode::normalize(c.in)), hex(c.normalized)) << hex(c.in);
    EXPECT_EQ(hex(Unicode::decompose(c.in)), hex(c.decomposed)) << hex(c.in);
  }
}

// Every character of the Basic Multilingual Plane: the forms are fixed
// points of themselves, precomposed and decomposed spellings agree, and
// composition keeps the character's identity.
TEST(Unicode, FormsOverTheWholePlane) {
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string x = u8(std::u32string(1, c));
    std::string n = Unicode::normalize(x), d = Unicode::decompose(x);
    ASSERT_EQ(Unicode::normalize(n), n) << std::hex << unsigned(c);
    ASSERT_EQ(Unicode::decompose(d), d) << std::hex << unsigned(c);
    ASSERT_EQ(Unicode::normalize(d), n) << std::hex << unsigned(c);
    ASSERT_EQ(Unicode::case_insensitive_compare(x, d), 0) << std::hex << unsigned(c);
    ASSERT_EQ(Unicode::case_sensitive_compare(x, d), 0) << std::hex << unsigned(c);
    ASSERT_EQ(Unicode::decompose(Unicode::compose(d)), d) << std::hex << unsigned(c);
    ASSERT_EQ(Unicode::from_utf_16(Unicode::to_utf_16(x)), x) << std::hex << unsigned(c);
  }
}

// The tables decide the order and the hashes of names in archives: a change
// of the generated data must be deliberate.  FNV-1a over both forms of every
// character of the plane.
TEST(Unicode, TablesAreFrozen) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ 0xFF) * 0x100000001b3ull;
  };
  for (char32_t c = 0; c < 0x10000; ++c) {
    std::string x = u8(std::u32string(1, c));
    mix(Unicode::normalize(x));
    mix(Unicode::decompose(x));
    mix(Unicode::compose(Unicode::decompose(x)));
  }
  EXPECT_EQ(h, 0x454facf1c729f79dull);
}

TEST(Unicode, Compare) {
  struct Case {
    std::string a, b;
    int insensitive, sensitive;
  };
  const std::vector<Case> cases = {
      {"README", "readme", 0, -1},
      {"abc", "abc", 0, 0},
      {"", "", 0, 0},
      {"abc", "abd", -1, -1},
      {"abc", "abcd", -1, -1},
      {"B", "a", 1, -1},
      {"_", "a", -1, -1},  // 0x5F < 'a' once 'A'-'Z' are folded
      {u8(U"\u00E9"), u8(U"e\u0301"), 0, 0},
      {u8(U"\u00C9t\u00E9"), u8(U"e\u0301te\u0301"), 0, -1},
      {u8(U"\uAC01"), u8(U"\u1100\u1161\u11A8"), 0, 0},
      {u8(U"\u03A3"), u8(U"\u03C2"), 0, -1},
      {u8(U"a\u200Db"), "ab", 0, 1},
      // One name ends where the other goes on with ignorable characters.
      {"abc", u8(U"abc\u200D"), 0, -1},
      {u8(U"abc\uFEFF"), "abc", 0, 1},
      {"abc", u8(U"ab\u200Dc"), 0, -1},
      {"abc", u8(U"abc\u00E9"), -1, -1},
      {bytes({'a', 0xC5}), bytes({'A', 0xE5}), 0, 1},  // malformed: Latin-1 rule
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unicode::case_insensitive_compare(c.a, c.b), c.insensitive) << hex(c.a) << "/ " << hex(c.b);
    EXPECT_EQ(Unicode::case_insensitive_compare(c.b, c.a), -c.insensitive) << hex(c.a) << "/ " << hex(c.b);
    EXPECT_EQ(Unicode::case_sensitive_compare(c.a, c.b), c.sensitive) << hex(c.a) << "/ " << hex(c.b);
    EXPECT_EQ(Unicode::case_sensitive_compare(c.b, c.a), -c.sensitive) << hex(c.a) << "/ " << hex(c.b);
  }
}

// Ordered maps of names need the comparison to be the order of the forms
// (which also give the hashes): random names over an alphabet of ASCII,
// ignorable characters, marks, both spellings of accented letters and a
// malformed byte.
TEST(Unicode, CompareAgreesWithTheForms) {
  const std::vector<std::string> alphabet = {
      "a", "A", "b", "", u8(U"\u200D"), u8(U"\uFEFF"), u8(U"\u00C5"), u8(U"A\u030A"), u8(U"\u030A"),
      u8(U"\u0323"), u8(U"\u00E9"), u8(U"\U0001F600"), bytes({0xC5}), "."};
  std::mt19937 rng(1107);
  auto name = [&] {
    std::string s;
    for (int k = rng() % 5; k > 0; --k) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string a = name(), b = name();
    int ci = Unicode::case_insensitive_compare(a, b);
    ASSERT_EQ(ci, sign(Unicode::normalize(a).compare(Unicode::normalize(b)))) << hex(a) << "/ " << hex(b);
    int cs = Unicode::case_sensitive_compare(a, b);
    ASSERT_EQ(cs, sign(Unicode::decompose(a).compare(Unicode::decompose(b)))) << hex(a) << "/ " << hex(b);
  }
}

TEST(Unicode, Compose) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {u8(U"e\u0301"), u8(U"\u00E9")},
      {u8(U"A\u030A"), u8(U"\u00C5")},  // not the Angstrom sign
      {u8(U"a\u0323\u0302"), u8(U"\u1EAD")},
      {u8(U"s\u0323\u0307x"), u8(U"\u1E69x")},
      {u8(U"\u1100\u1161"), u8(U"\uAC00")},
      {u8(U"\u1100\u1161\u11A8"), u8(U"\uAC01")},
      {u8(U"\uAC01\u11A8"), u8(U"\uAC01\u11A8")},  // already has a final consonant
      {u8(U"\u11A7"), u8(U"\u11A7")},
      {u8(U"\u0301e"), u8(U"\u0301e")},            // nothing before the mark
      {u8(U"\u0308\u0301"), u8(U"\u0308\u0301")},  // U+0344 is excluded
      {u8(U"\u30AB\u3099"), u8(U"\u30AC")},
      {u8(U"e\u0301\u0301"), u8(U"\u00E9\u0301")},
      {u8(U"\U0001F600\u0301"), u8(U"\U0001F600\u0301")},
      {"e" + bytes({0xCC}), "e" + bytes({0xCC})},  // malformed: unchanged
      {u8(U"e\u0301") + bytes({0xFF}), u8(U"e\u0301") + bytes({0xFF})},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Unicode::compose(c.in)), hex(c.out)) << hex(c.in);
}

TEST(Unicode, ToUtf16) {
  struct Case {
    std::string in, plain, fileName;
  };
  const std::vector<Case> cases = {
      {"", bytes({0, 0}), bytes({0, 0})},
      {"a", bytes({0x61, 0, 0, 0}), bytes({0x61, 0, 0, 0})},
      {u8(U"\U0001F600"), bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}), bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0})},
      {u8(U"\u00E9\u20AC"), bytes({0xE9, 0, 0xAC, 0x20, 0, 0}), bytes({0xE9, 0, 0xAC, 0x20, 0, 0})},
      {std::string("a\0b", 3), bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0}), bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0})},
      {"a.", bytes({0x61, 0, 0x2E, 0, 0, 0}), bytes({0x61, 0, 0x29, 0xF0, 0, 0})},
      {"a.b ", bytes({0x61, 0, 0x2E, 0, 0x62, 0, 0x20, 0, 0, 0}),
       bytes({0x61, 0, 0x2E, 0, 0x62, 0, 0x28, 0xF0, 0, 0})},
      {"d./x", bytes({0x64, 0, 0x2E, 0, 0x2F, 0, 0x78, 0, 0, 0}),
       bytes({0x64, 0, 0x29, 0xF0, 0x2F, 0, 0x78, 0, 0, 0})},
      {"?a?", bytes({0x3F, 0, 0x61, 0, 0x3F, 0, 0, 0}), bytes({0x25, 0xF0, 0x61, 0, 0x25, 0xF0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Unicode::to_utf_16(c.in)), hex(c.plain)) << hex(c.in);
    EXPECT_EQ(hex(Unicode::to_utf_16_filename(c.in)), hex(c.fileName)) << hex(c.in);
  }
  try {
    Unicode::to_utf_16(bytes({0xC5}));
    ADD_FAILURE() << "nothing raised";
  } catch (const Unicode::Invalid& e) {
    EXPECT_STREQ(e.what(), "Unicode.Invalid");
  }
  for (const std::string& bad : {bytes({0xC5}), "ok" + bytes({0xE2, 0x82}), bytes({0xC0, 0x80})}) {
    EXPECT_THROW(Unicode::to_utf_16(bad), Unicode::Invalid) << hex(bad);
    EXPECT_THROW(Unicode::to_utf_16_filename(bad), Unicode::Invalid) << hex(bad);
  }
}

TEST(Unicode, FileNameMapping) {
  struct Case {
    char ascii;
    unsigned unit;
  };
  const std::vector<Case> cases = {{'\x01', 0xF001}, {'\x1F', 0xF01F}, {'"', 0xF020}, {'*', 0xF021},
                                   {':', 0xF022},    {'<', 0xF023},    {'>', 0xF024}, {'?', 0xF025},
                                   {'\\', 0xF026},   {'|', 0xF027},    {'a', 'a'},    {'/', '/'},
                                   {'.', '.'},       {' ', ' '}};
  for (const auto& c : cases) {
    std::string name = std::string(1, c.ascii) + "x";  // not at the end of the name
    std::string w = Unicode::to_utf_16_filename(name);
    unsigned unit = static_cast<unsigned char>(w[0]) | static_cast<unsigned char>(w[1]) << 8;
    EXPECT_EQ(unit, c.unit) << int(c.ascii);
    EXPECT_EQ(Unicode::from_utf_16_filename(w), name) << int(c.ascii);
  }
  // Every private unit comes back to ASCII wherever it stands.
  for (unsigned u = 0xF001; u <= 0xF029; ++u) {
    std::string back = Unicode::from_utf_16_filename(bytes({int(u & 0xFF), int(u >> 8), 'x', 0}));
    ASSERT_EQ(back.size(), 2u) << std::hex << u;
    EXPECT_LT(static_cast<unsigned char>(back[0]), 0x80u) << std::hex << u;
  }
  EXPECT_EQ(Unicode::from_utf_16_filename(bytes({0x28, 0xF0, 0x29, 0xF0})), " .");
  EXPECT_EQ(Unicode::from_utf_16(bytes({0x29, 0xF0})), u8(U"\uF029"));
  EXPECT_EQ(Unicode::from_utf_16_filename(bytes({0x2A, 0xF0})), u8(U"\uF02A"));
}

TEST(Unicode, RoundTripsThroughUtf16) {
  const std::vector<std::string> names = {
      "", "plain", "a:b?c*d|e", "dir. /file.", "trailing ", "con.", "tab\there\x1f",
      u8(U"\u00E9t\u00E9 \u20AC \U0001F600 \U0010FFFF"), u8(U"\u4E2D\u6587/\uAC00."), "/a./b ./",
  };
  for (const auto& n : names) {
    EXPECT_EQ(Unicode::from_utf_16(Unicode::to_utf_16(n)), n) << hex(n);
    EXPECT_EQ(Unicode::from_utf_16_filename(Unicode::to_utf_16_filename(n)), n) << hex(n);
  }
}

TEST(Unicode, FromUtf16) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {bytes({0x61, 0}), "a"},
      {bytes({0x61, 0, 0, 0, 0x62, 0}), "a"},  // stops at the first zero unit
      {bytes({0x61, 0, 0x62}), "a"},           // odd last byte ignored
      {bytes({0x3D, 0xD8, 0x00, 0xDE}), u8(U"\U0001F600")},
      {bytes({0x3D, 0xD8}), bytes({0xED, 0xA0, 0xBD})},                     // lone high surrogate
      {bytes({0x3D, 0xD8, 0x61, 0}), bytes({0xED, 0xA0, 0xBD, 0x61})},      // high then no low
      {bytes({0x00, 0xDE, 0x3D, 0xD8}), bytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},  // reversed pair
      {bytes({0xFF, 0xFF, 0xE9, 0}), bytes({0xEF, 0xBF, 0xBF, 0xC3, 0xA9})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Unicode::from_utf_16(c.in)), hex(c.out)) << hex(c.in);
    EXPECT_EQ(hex(Unicode::from_utf_16_filename(c.in)), hex(c.out)) << hex(c.in);
  }
}

TEST(Unicode, Protect) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {bytes({0xE9}), bytes({0xC3, 0xA9})},
      {std::string("a\0b", 3), "a b"},
      {u8(U"\u00E9\u20AC\U0001F600\U0010FFFF\uFFFF"), u8(U"\u00E9\u20AC\U0001F600\U0010FFFF\uFFFF")},
      {bytes({0xED, 0xA0, 0x80}), bytes({0xC3, 0xAD, 0xC2, 0xA0, 0xC2, 0x80})},  // surrogate
      {bytes({0xC0, 0x80}), bytes({0xC3, 0x80, 0xC2, 0x80})},
      {bytes({0xE2, 0x82}), bytes({0xC3, 0xA2, 0xC2, 0x82})},
      {bytes({0xE2, 0x82, 0xE2, 0x82, 0xAC}), bytes({0xC3, 0xA2, 0xC2, 0x82, 0xE2, 0x82, 0xAC})},
      {bytes({0xF4, 0x90, 0x80, 0x80}), bytes({0xC3, 0xB4, 0xC2, 0x90, 0xC2, 0x80, 0xC2, 0x80})},
      {bytes({0xFF, 'x'}), bytes({0xC3, 0xBF, 'x'})},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Unicode::protect(c.in)), hex(c.out)) << hex(c.in);
}

// Arbitrary bytes: protect always yields checked UTF-8 and keeps valid text;
// the forms and composition never raise.
TEST(Unicode, ArbitraryBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int k = rng() % 12; k > 0; --k) s += static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    std::string p = Unicode::protect(s);
    ASSERT_EQ(Unicode::protect(p), p) << hex(s);  // only well-formed sequences left
    ASSERT_EQ(p.find('\0'), std::string::npos);
    if (Unicode::check_utf_8(s)) {
      ASSERT_EQ(p, s) << hex(s);
    }
    ASSERT_NO_THROW(Unicode::normalize(s));
    ASSERT_NO_THROW(Unicode::decompose(s));
    ASSERT_NO_THROW(Unicode::compose(s));
  }
}

}  // namespace
