#include "remote/checksum.hpp"

#include "zbase/errors.hpp"

namespace Checksum {

namespace {
constexpr std::uint32_t base = 16381;  // 2^14 - 3
constexpr std::uint32_t mask = 0x7fffffffu;
}  // namespace

t substring(std::string_view s, std::size_t offset, std::size_t length) {
  if (offset > s.size() || length > s.size() - offset) throw InvalidArgument("Checksum.substring");
  // Unsigned 32-bit arithmetic wraps modulo 2^32, a multiple of 2^31, so
  // masking once at the end gives the same value as masking every step.
  //   c = (c + p0) * b, ..., (c + p7) * b  ==  c * b^8 + p0 * b^8 + ... + p7 * b
  // so eight bytes cost one multiplication on the dependency chain and
  // eight independent ones beside it.
  constexpr std::uint32_t b2 = base * base, b3 = b2 * base, b4 = b3 * base, b5 = b4 * base, b6 = b5 * base,
                          b7 = b6 * base, b8 = b7 * base;
  std::uint32_t c = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + offset;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint32_t lanes = p[i] * b8 + p[i + 1] * b7 + p[i + 2] * b6 + p[i + 3] * b5 + p[i + 4] * b4 +
                                p[i + 5] * b3 + p[i + 6] * b2 + p[i + 7] * base;
    c = c * b8 + lanes;
  }
  for (; i < length; ++i) c = (c + p[i]) * base;
  return c & mask;
}

Table init(std::size_t n) {
  // base^(n + 1) mod 2^31 by repeated squaring.
  std::uint64_t e = static_cast<std::uint64_t>(n) + 1;
  std::uint32_t power = 1, sq = base;
  while (e > 0) {
    if (e & 1) power = (power * sq) & mask;
    sq = (sq * sq) & mask;
    e >>= 1;
  }
  Table table{};
  for (std::uint32_t c = 0; c < 256; ++c) table[c] = (c * power) & mask;
  return table;
}

}  // namespace Checksum
