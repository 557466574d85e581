/*
 * Exercises a byte array that is shared by reference: copying to and from strings, bounds checks,
 * prefix tests and marshalling. Ranges outside the array or string must raise InvalidArgument with
 * the name of the operation as text, which expectInvalid compares exactly. Bytes that are in range
 * but do not form a value raise Codec::DecodeError instead. Several tests read the array again
 * after a failure to show that nothing was written.
 */
#include "support/bytearray.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::size_t kNeg = std::numeric_limits<std::size_t>::max();  // what -1 becomes

// Expects InvalidArgument with exactly this text.
void expectInvalid(const std::string& text, const std::function<void()>& f) {
  try {
    f();
    // Reached only when f returns normally; an exception of another type passes through and fails
    // the test.
    ADD_FAILURE() << "no InvalidArgument " << text;
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(e.text, text);
  }
}

TEST(Bytearray, CreateSharesByReferenceAndKeepsItsAddress) {
  Bytearray a = Bytearray::create(16);
  EXPECT_EQ(a.length(), 16u);
  Bytearray b = a;
  // Taken before the write through b, to show that the write neither moves nor copies the buffer
  // that a shares.
  std::uint8_t* before = a.data();
  Bytearray::blit_from_string("hello", 0, b, 3, 5);
  EXPECT_EQ(a.data(), before);
  EXPECT_EQ(Bytearray::sub(a, 3, 5), "hello");
  EXPECT_EQ(Bytearray::create(0).length(), 0u);
  EXPECT_EQ(Bytearray::to_string(Bytearray()), "");
}

TEST(Bytearray, StringsRoundTripWithNulBytes) {
  // The explicit length 5 is needed because the literal contains NUL bytes, at which a plain
  // conversion would stop.
  std::string s("a\0b\xff\0", 5);
  Bytearray a = Bytearray::of_string(s);
  EXPECT_EQ(a.length(), 5u);
  EXPECT_EQ(Bytearray::to_string(a), s);
  std::string t = "0123456";
  Bytearray::blit_to_string(a, 1, t, 2, 3);
  // Bytes 1 to 3 of a replace positions 2 to 4 of t. The literal is split because "\xff56" would
  // be read as one longer hex escape.
  EXPECT_EQ(t, std::string("01\0b\xff" "56", 7));
}

TEST(Bytearray, SubBounds) {
  Bytearray a = Bytearray::of_string("abcdef");
  EXPECT_EQ(Bytearray::sub(a, 6, 0), "");
  EXPECT_EQ(Bytearray::sub(a, 0, 6), "abcdef");
  EXPECT_EQ(Bytearray::sub(a, 2, 3), "cde");
  // {1, kNeg} adds up to 0 in size_t, so a check on the plain sum would accept it. {7, 0} and
  // {kNeg, 0} must fail although they would read nothing.
  for (auto [off, len] : std::vector<std::pair<std::size_t, std::size_t>>{
           {6, 1}, {5, 2}, {7, 0}, {kNeg, 1}, {0, kNeg}, {1, kNeg}, {kNeg, 0}})
    expectInvalid("Bytearray.sub", [&, off = off, len = len] { Bytearray::sub(a, off, len); });
}

TEST(Bytearray, BlitBoundsCopyNothingOnFailure) {
  Bytearray a = Bytearray::of_string("xxxx");
  Bytearray::blit_from_string("", 0, a, 4, 0);  // empty at the very end is fine
  Bytearray::blit_from_string("ab", 2, a, 4, 0);
  EXPECT_EQ(Bytearray::to_string(a), "xxxx");

  struct Case { std::size_t soff, aoff, len; };
  // soff belongs to the string and aoff to the array in both directions, so one table serves both
  // blits. {0, 3, 2} ends at 5 in an array of 4, {1, 0, 2} at 3 in a string of 2.
  for (Case c : std::vector<Case>{{0, 3, 2}, {1, 0, 2}, {3, 0, 0}, {0, 5, 0}, {kNeg, 0, 1}, {0, 0, kNeg}}) {
    expectInvalid("Bytearray.blit_from_string", [&] { Bytearray::blit_from_string("ab", c.soff, a, c.aoff, c.len); });
    std::string s = "ab";
    expectInvalid("Bytearray.blit_to_string", [&] { Bytearray::blit_to_string(a, c.aoff, s, c.soff, c.len); });
    EXPECT_EQ(s, "ab");
  }
  EXPECT_EQ(Bytearray::to_string(a), "xxxx");
}

TEST(Bytearray, StringLengthLimit) {
  Bytearray big = Bytearray::create(Bytearray::maxStringLength + 1);
  expectInvalid("Bytearray.to_string", [&] { Bytearray::to_string(big); });
  expectInvalid("Bytearray.sub", [&] { Bytearray::sub(big, 0, Bytearray::maxStringLength + 1); });
  // The limit is on the string produced, not on the array read, so a part of the oversized array
  // may still be taken.
  EXPECT_EQ(Bytearray::sub(big, 1, Bytearray::maxStringLength).size(), Bytearray::maxStringLength);
  Bytearray fits = Bytearray::create(Bytearray::maxStringLength);
  EXPECT_EQ(Bytearray::to_string(fits).size(), Bytearray::maxStringLength);
}

TEST(Bytearray, Prefix) {
  Bytearray b = Bytearray::of_string("abcabd");
  Bytearray empty;
  for (std::size_t pos = 0; pos <= b.length(); ++pos) EXPECT_TRUE(Bytearray::prefix(empty, b, pos)) << pos;
  // A position past the end gives false here, not InvalidArgument as in sub.
  EXPECT_FALSE(Bytearray::prefix(empty, b, 7));
  EXPECT_TRUE(Bytearray::prefix(Bytearray::of_string("abc"), b, 0));
  EXPECT_TRUE(Bytearray::prefix(Bytearray::of_string("abd"), b, 3));
  EXPECT_FALSE(Bytearray::prefix(Bytearray::of_string("abd"), b, 0));
  EXPECT_FALSE(Bytearray::prefix(Bytearray::of_string("abdx"), b, 3));  // runs past b's end
  EXPECT_FALSE(Bytearray::prefix(Bytearray::of_string("abcabdz"), b, 0));
  EXPECT_TRUE(Bytearray::prefix(b, b, 0));
}

TEST(Bytearray, MarshalIsExactAndUnmarshalReadsAtAnOffset) {
  using V = std::map<std::string, std::vector<std::optional<std::int64_t>>>;
  V v{{"a", {1, std::nullopt, std::numeric_limits<std::int64_t>::min()}}, {std::string("\0z", 2), {}}};
  Bytearray m = Bytearray::marshal(v);
  EXPECT_EQ(m.length(), Codec::encodeString(v).size());
  EXPECT_EQ(Bytearray::unmarshal<V>(m, 0), v);

  // Offsets 1 and 7 put the value at odd addresses relative to the start, so reading must not rely
  // on alignment.
  for (std::size_t k : {1u, 7u, 64u}) {
    // k arbitrary bytes, then the marshalled value.
    Bytearray a = Bytearray::create(k + m.length());
    Bytearray::blit_from_string(std::string(k, '\xAB'), 0, a, 0, k);
    Bytearray::blit_from_string(Bytearray::to_string(m), 0, a, k, m.length());
    EXPECT_EQ(Bytearray::unmarshal<V>(a, k), v) << k;
    EXPECT_EQ(Bytearray::unmarshal<V>(Bytearray::Slice{a, k, m.length()}), v);
    std::string before = Bytearray::to_string(a);
    // One byte late, the map's count 02 00 00 00 and the next length byte 02 read as 00 00 00 02,
    // or 33554432 entries, far more than the bytes left can hold.
    EXPECT_THROW(Bytearray::unmarshal<V>(a, k + 1), Codec::DecodeError);
    EXPECT_EQ(Bytearray::to_string(a), before);  // a failed read leaves the array unchanged
  }
  // Starting past the end is a bounds error, not a decoding error; the slice below ends one byte
  // past the end and fails the same way.
  expectInvalid("Bytearray.unmarshal", [&] { Bytearray::unmarshal<V>(m, m.length() + 1); });
  expectInvalid("Bytearray.unmarshal", [&] { Bytearray::unmarshal<V>(Bytearray::Slice{m, 1, m.length()}); });
  // An empty value marshals to an empty array.
  EXPECT_EQ(Bytearray::marshal(std::tuple<>{}).length(), 0u);
  Bytearray::unmarshal<std::tuple<>>(Bytearray::marshal(std::tuple<>{}), 0);
}

}  // namespace
