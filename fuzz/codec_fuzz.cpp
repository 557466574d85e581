// libFuzzer target: the codec's decoder on arbitrary bytes.  Decoding either
// fails with Codec::DecodeError or yields a value whose encoding decodes to
// the same encoding again.
#include <cstdlib>

#include "codec_fuzz_types.hpp"
#include "support/bytearray.hpp"

namespace {

template <class T>
void check(const std::uint8_t* data, std::size_t size, unsigned maxDepth) {
  T v;
  try {
    v = Codec::decodeBytes<T>(data, size, maxDepth);
  } catch (const Codec::DecodeError&) {
    return;
  }
  const std::string once = Codec::encodeString(v);
  if (once.size() != size) std::abort();  // all bytes were one value (maps may reorder, nothing more)
  const std::string twice = Codec::encodeString(Codec::decodeString<T>(once, maxDepth));
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the type and the nesting cap.
  const std::uint8_t mode = data[0];
  const unsigned depth = (mode & 0x80) ? 8 : Codec::defaultMaxDepth;
  ++data, --size;
  switch (mode & 7) {
    case 0:
      check<codec_fuzz::Tree>(data, size, depth);
      break;
    case 1:
      check<codec_fuzz::Node>(data, size, depth);
      break;
    case 2:
      check<codec_fuzz::Flat>(data, size, depth);
      break;
    case 4:
      check<codec_fuzz::Labelled>(data, size, depth);
      break;
    case 3: {
      // Through a Bytearray at an offset, as the peer protocol reads.
      Bytearray a = Bytearray::create(size + 3);
      for (std::size_t i = 0; i < 3; ++i) a.data()[i] = 0xAA;
      if (size) std::memcpy(a.data() + 3, data, size);
      try {
        Bytearray::unmarshal<codec_fuzz::Tree>(a, 3);
      } catch (const Codec::DecodeError&) {
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
