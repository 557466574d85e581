/*
 * Both factories here end in adopt, which ties a malloc'd block to a std::free deleter. The
 * range-taking copies check through inside before touching a byte, so a refused call leaves the
 * destination unchanged.
 */
#include "support/bytearray.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Whether [off, off + len) lies inside a range of `size` bytes, without
// overflowing.
bool inside(std::size_t off, std::size_t len, std::size_t size) { return off <= size && len <= size - off; }
}  // namespace

Bytearray Bytearray::adopt(std::uint8_t* data, std::size_t n) {
  // If shared_ptr cannot allocate its control block, it runs the deleter on data before throwing,
  // so the block is not leaked.
  return Bytearray(std::shared_ptr<std::uint8_t[]>(data, [](std::uint8_t* p) { std::free(p); }), n);
}

// malloc(0) may return null, which would pass for exhaustion, so a request for 0 bytes allocates 1
// while the recorded length stays 0.
Bytearray Bytearray::create(std::size_t n) {
  // Not zeroed: the contents are undefined until written, as for any buffer.
  auto* p = static_cast<std::uint8_t*>(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return adopt(p, n);
}

Bytearray Bytearray::of_string(const std::string& s) {
  Bytearray a = create(s.size());
  if (!s.empty()) std::memcpy(a.data(), s.data(), s.size());
  return a;
}

std::string Bytearray::to_string(const Bytearray& a) {
  if (a.len_ > maxStringLength) throw InvalidArgument("Bytearray.to_string");
  if (a.len_ == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(a.data()), a.len_);
}

std::string Bytearray::sub(const Bytearray& a, std::size_t offset, std::size_t len) {
  // With a 10-byte array, offset 8 and len 3 are refused because 3 > 10 - 8.
  if (!inside(offset, len, a.len_) || len > maxStringLength) throw InvalidArgument("Bytearray.sub");
  if (len == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(a.data()) + offset, len);
}

void Bytearray::blit_from_string(const std::string& s, std::size_t soff, const Bytearray& a, std::size_t aoff,
                                 std::size_t len) {
  if (!inside(soff, len, s.size()) || !inside(aoff, len, a.len_)) throw InvalidArgument("Bytearray.blit_from_string");
  if (len) std::memmove(a.data() + aoff, s.data() + soff, len);
}

void Bytearray::blit_to_string(const Bytearray& a, std::size_t aoff, std::string& s, std::size_t soff,
                               std::size_t len) {
  if (!inside(aoff, len, a.len_) || !inside(soff, len, s.size())) throw InvalidArgument("Bytearray.blit_to_string");
  if (len) std::memmove(s.data() + soff, a.data() + aoff, len);
}

bool Bytearray::prefix(const Bytearray& a, const Bytearray& b, std::size_t pos) {
  // Testing pos first keeps b.len_ - pos from wrapping. An empty a matches at every pos up to and
  // including b.len_.
  if (pos > b.len_ || a.len_ > b.len_ - pos) return false;
  return a.len_ == 0 || std::memcmp(a.data(), b.data() + pos, a.len_) == 0;
}
