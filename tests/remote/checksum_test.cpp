// The weak rolling checksum against a direct computation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "remote/checksum.hpp"
#include "zbase/errors.hpp"

namespace {

// The definition itself: the sum of b_i * 16381^(n - i + 1) mod 2^31, in
// 64-bit arithmetic reduced at every step.
std::uint32_t direct(const std::string& s, std::size_t off, std::size_t n) {
  const std::uint64_t m = 1ull << 31;
  std::uint64_t sum = 0;
  // i counts from 0 here, so byte i gets the power n - i: in "abc" the 'a' is weighted by 16381^3
  // and the 'c' by 16381^1.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = 1;
    for (std::size_t e = 0; e < n - i; ++e) p = p * 16381 % m;
    // The cast keeps bytes from 0x80 up positive where char is signed. p stays below 2^31, so 255
    // * p + sum fits easily in 64 bits.
    sum = (sum + static_cast<unsigned char>(s[off + i]) * p) % m;
  }
  return static_cast<std::uint32_t>(sum);
}

TEST(Checksum, KnownValues) {
  EXPECT_EQ(Checksum::substring("abc", 0, 3), 303331342u);
  EXPECT_EQ(Checksum::substring("bcd", 0, 3), 303691769u);
  const Checksum::Table t = Checksum::init(3);
  EXPECT_EQ(Checksum::roll(t, 303331342u, 'a', 'd'), 303691769u);
  EXPECT_EQ(Checksum::substring("", 0, 0), 0u);
  EXPECT_EQ(Checksum::substring("xabcx", 1, 3), 303331342u);
}

TEST(Checksum, SubstringAndRollMatchTheDefinitionOnRandomData) {
  std::mt19937 rng(7);
  std::string data(3000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (std::size_t n : {1u, 2u, 3u, 16u, 255u, 700u, 1024u}) {
    const Checksum::Table t = Checksum::init(n);
    std::uint32_t c = Checksum::substring(data, 0, n);
    ASSERT_EQ(c, direct(data, 0, n)) << n;
    for (std::size_t off = 1; off + n <= data.size(); ++off) {
      // c is carried from window to window, so an error in one step is not hidden by a fresh start
      // at the next.
      c = Checksum::roll(t, c, static_cast<std::uint8_t>(data[off - 1]), static_cast<std::uint8_t>(data[off + n - 1]));
      ASSERT_LT(c, 1u << 31);
      // direct takes time quadratic in n, so it checks every 97th window and the last; substring
      // checks the rest.
      if (off % 97 == 0 || off + n == data.size()) ASSERT_EQ(c, direct(data, off, n)) << n << " " << off;
      else ASSERT_EQ(c, Checksum::substring(data, off, n)) << n << " " << off;
    }
  }
}

TEST(Checksum, TableEntriesArePowersOfTheBase) {
  // Entry c for length n is c * 16381^(n + 1): the checksum of c followed
  // by n zero bytes.
  for (std::size_t n : {0u, 1u, 5u, 1000u, 131072u}) {
    const Checksum::Table t = Checksum::init(n);
    std::string s(n + 1, '\0');
    for (int c : {0, 1, 97, 255}) {
      s[0] = static_cast<char>(c);
      EXPECT_EQ(t[static_cast<std::size_t>(c)], Checksum::substring(s, 0, n + 1)) << n << " " << c;
    }
  }
}

TEST(Checksum, RangeOutsideTheStringIsRefused) {
  EXPECT_THROW(Checksum::substring("abc", 2, 2), InvalidArgument);
  // An offset past the end is refused even for length 0.
  EXPECT_THROW(Checksum::substring("abc", 4, 0), InvalidArgument);
  // Offset plus length wraps round to 0 here, so a check on the plain sum would let it through.
  EXPECT_THROW(Checksum::substring("abc", 1, static_cast<std::size_t>(-1)), InvalidArgument);
}

}  // namespace
