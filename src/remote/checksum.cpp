#include "remote/checksum.hpp"

#include "zbase/errors.hpp"

namespace Checksum {

namespace {
constexpr std::uint32_t base = 16381;  // 2^14 - 3
constexpr std::uint32_t mask = 0x7fffffffu;

constexpr std::size_t lanes = 32;
// v[j] = base^(lanes - j), modulo 2^32.
struct Powers {
  std::uint32_t v[lanes];
};
constexpr Powers makePowers() {
  Powers p{};
  std::uint32_t x = base;
  for (std::size_t j = lanes; j-- > 0;) {
    p.v[j] = x;
    x *= base;
  }
  return p;
}
constexpr Powers powers = makePowers();
}  // namespace

t substring(std::string_view s, std::size_t offset, std::size_t length) {
  if (offset > s.size() || length > s.size() - offset) throw InvalidArgument("Checksum.substring");
  // Unsigned 32-bit arithmetic wraps modulo 2^32, a multiple of 2^31, so
  // masking once at the end gives the same value as masking every step.
  //   c = (c + p0) * b, ..., (c + p31) * b  ==  c * b^32 + p0 * b^32 + ... + p31 * b
  // so 32 bytes cost one multiplication on the dependency chain and a dot
  // product beside it, which the compiler can do with vector instructions.
  std::uint32_t c = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + offset;
  std::size_t i = 0;
  for (; i + lanes <= length; i += lanes) {
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < lanes; ++j) sum += p[i + j] * powers.v[j];
    c = c * powers.v[0] + sum;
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
