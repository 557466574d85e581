// Checksum: the weak rolling checksum of the rsync method.
//
// A checksum is a 31-bit value; all arithmetic is modulo 2^31.  Over bytes
// b1 ... bn it is the sum of bi * 16381^(n - i + 1), so a window can slide
// one byte in constant time with a table made for its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Checksum {

using t = std::uint32_t;  // always in 0 .. 2^31 - 1

// Entry c is c * 16381^(n + 1) mod 2^31, for a window of length n.
using Table = std::array<t, 256>;

// The checksum of s[offset .. offset + length - 1].  InvalidArgument
// "Checksum.substring" when that range is not inside s.
t substring(std::string_view s, std::size_t offset, std::size_t length);

// The rolling table for windows of length n.
Table init(std::size_t n);

// The checksum of the window moved one byte forward: outgoing leaves at the
// front, incoming joins at the back.  The table must be made for the
// window's length.
inline t roll(const Table& table, t checksum, std::uint8_t outgoing, std::uint8_t incoming) {
  return ((checksum + incoming) * 16381u - table[outgoing]) & 0x7fffffffu;
}

}  // namespace Checksum
