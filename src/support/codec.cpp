/*
 * The writer's inline appends come here only when space runs short, and release passes the buffer
 * on. The reader's failures all end in fail, which adds the byte position.
 */
#include "support/codec.hpp"

#include <limits>
#include <stdexcept>

namespace Codec {

void Writer::length(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("Codec: length beyond 2^32 - 1");
  fixed(static_cast<std::uint32_t>(n));
}

void Writer::reserve(std::size_t capacity) {
  if (capacity <= cap_) return;
  // A failed realloc leaves the old block allocated, so buf_ changes only after the check and the
  // destructor can still free it.
  auto* p = static_cast<std::uint8_t*>(std::realloc(buf_, capacity));
  if (!p) throw std::bad_alloc();
  buf_ = p;
  cap_ = capacity;
}

void Writer::grow(std::size_t extra) {
  if (extra > std::numeric_limits<std::size_t>::max() / 2 - len_) throw std::length_error("Codec: buffer too large");
  // With cap_ 64, len_ 60 and extra 100, the new capacity is max(64, 128, 160) = 160.
  reserve(std::max({std::size_t{64}, cap_ * 2, len_ + extra}));
}

Writer::Buffer Writer::release() {
  if (!buf_) reserve(1);
  Buffer b{buf_, len_};
  // Clearing buf_ keeps the destructor from freeing the caller's block.
  buf_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

// Dividing avoids an overflowing product: with 10 bytes left and 4-byte items, a count of 3
// exceeds 10 / 4 = 2 and fails.
std::size_t Reader::count(std::size_t minItemSize) {
  std::size_t n = fixed<std::uint32_t>();
  // Checked before the caller allocates anything for the items.
  if (minItemSize > 0 && n > remaining() / minItemSize)
    fail("count " + std::to_string(n) + " exceeds the " + std::to_string(remaining()) + " bytes left");
  return n;
}

void Reader::expectEnd() const {
  if (p_ != end_) fail(std::to_string(remaining()) + " bytes left after the value");
}

void Reader::fail(const std::string& what) const {
  throw DecodeError(what + " at byte " + std::to_string(position()));
}

void Reader::failValue(const char* what, unsigned value) const {
  fail(std::string(what) + " " + std::to_string(value));
}

void Reader::truncated(std::size_t n) const {
  fail("truncated input: " + std::to_string(n) + " bytes needed, " + std::to_string(remaining()) + " left");
}

}  // namespace Codec
