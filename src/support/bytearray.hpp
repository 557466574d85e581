// Bytearray: the byte buffer of the peer protocol and of the token stream.
//
// A Bytearray is a handle on a fixed-length array of bytes.  Copies of the
// handle share the bytes, which are released with the last handle; the
// storage never moves, so asynchronous reads and writes may target data()
// directly.  The bytes are mutable through any handle, const or not.
//
// Bound violations raise InvalidArgument with the operation's name
// ("Bytearray.sub", ...) and copy nothing.  Offsets and lengths are byte
// counts from 0; unsigned arithmetic that wrapped below 0 is refused like any
// other out-of-range value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/codec.hpp"
#include "zbase/errors.hpp"

class Bytearray {
 public:
  // The longest string the operations below produce (2^24 - 5 bytes).
  static constexpr std::size_t maxStringLength = 16777211;

  // Names `length` bytes of `array` from `offset` on.  The caller keeps
  // offset + length <= array.length().
  struct Slice;

  // An empty array.
  Bytearray() = default;

  // A new array of n bytes whose contents are undefined until written.
  static Bytearray create(std::size_t n);
  // A new array holding a copy of s.
  static Bytearray of_string(const std::string& s);
  // Takes ownership of malloc'd memory of n bytes (freed with std::free).
  static Bytearray adopt(std::uint8_t* data, std::size_t n);

  std::size_t length() const { return len_; }
  std::uint8_t* data() const { return data_.get(); }

  // A copy of all bytes; InvalidArgument "Bytearray.to_string" beyond
  // maxStringLength.
  static std::string to_string(const Bytearray& a);
  // A copy of bytes offset .. offset + len - 1; InvalidArgument
  // "Bytearray.sub" unless the range lies inside a and len <= maxStringLength.
  static std::string sub(const Bytearray& a, std::size_t offset, std::size_t len);
  // Copies len bytes from s at soff into a at aoff; InvalidArgument
  // "Bytearray.blit_from_string" unless both ranges lie inside.
  static void blit_from_string(const std::string& s, std::size_t soff, const Bytearray& a, std::size_t aoff,
                               std::size_t len);
  // Copies len bytes from a at aoff into s at soff; InvalidArgument
  // "Bytearray.blit_to_string" unless both ranges lie inside.
  static void blit_to_string(const Bytearray& a, std::size_t aoff, std::string& s, std::size_t soff,
                             std::size_t len);
  // Whether b holds all of a's bytes from position pos on.  False, without
  // reading any byte, when a is longer than what b holds from pos.
  static bool prefix(const Bytearray& a, const Bytearray& b, std::size_t pos);

  // The codec's encoding of v in a new array of exactly its length; the
  // writer's buffer becomes the array, uncopied.
  template <class T>
  static Bytearray marshal(const T& v) {
    Codec::Writer w;
    Codec::encode(w, v);
    auto buf = w.release();
    return adopt(buf.data, buf.size);
  }
  // Decodes one value from the bytes of a from offset to the end, in place;
  // they must hold exactly one well-formed value (Codec::DecodeError
  // otherwise).  InvalidArgument "Bytearray.unmarshal" for an offset past
  // the end.
  template <class T>
  static T unmarshal(const Bytearray& a, std::size_t offset) {
    if (offset > a.len_) throw InvalidArgument("Bytearray.unmarshal");
    return Codec::decodeBytes<T>(a.data() + offset, a.len_ - offset);
  }
  // The same over exactly the bytes of a slice.
  template <class T>
  static T unmarshal(const Slice& s);

 private:
  Bytearray(std::shared_ptr<std::uint8_t[]> d, std::size_t n) : data_(std::move(d)), len_(n) {}
  std::shared_ptr<std::uint8_t[]> data_;
  std::size_t len_ = 0;
};

struct Bytearray::Slice {
  Bytearray array;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint8_t* data() const { return array.data() + offset; }
};

template <class T>
T Bytearray::unmarshal(const Slice& s) {
  if (s.offset > s.array.len_ || s.length > s.array.len_ - s.offset) throw InvalidArgument("Bytearray.unmarshal");
  return Codec::decodeBytes<T>(s.data(), s.length);
}
