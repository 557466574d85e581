// libFuzzer target: the packet reader of the peer protocol on arbitrary
// bytes, read as the receive loop reads them: an encoded id, then (unless
// it is the write token 0) a header packet tagged "rsp", then a body packet
// for the headers that have one.  Every malformed input must end in
// Util::Fatal (protocol error, tag mismatch or unmarshaling error); every
// packet that is read must marshal back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "packet_fuzz_types.hpp"

using namespace packet_fuzz;

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t pos = 0;
  // The next k bytes as a new array; false when fewer are left.
  bool take(std::size_t k, Bytearray& out) {
    if (n - pos < k) return false;
    out = Bytearray::create(k);
    if (k) std::memcpy(out.data(), p + pos, k);
    pos += k;
    return true;
  }
};

bool readPacket(Input& in, Bytearray& packet) {
  Bytearray len;
  if (!in.take(Remote::intSize, len)) return false;
  const int l = Remote::packetLength(len, 0);
  if (l <= 0) std::abort();
  return in.take(static_cast<std::size_t>(l), packet);
}

// The packet that marshal makes of v, without its length, must be the one
// that was read.
template <class T>
void checkRoundTrip(const Remote::TaggedMarshaling<T>& pair, const T& v, const Bytearray& packet) {
  const std::string again = wire(pair.marshal(v, {}));
  if (again.size() != packet.length() + Remote::intSize) std::abort();
  if (std::memcmp(again.data() + Remote::intSize, packet.data(), packet.length()) != 0) std::abort();
}

void readMessages(Input& in) {
  for (;;) {
    Bytearray id;
    if (!in.take(Remote::intSize, id)) return;
    if (Remote::decodeInt(id, 0) == 0) continue;  // the write token
    Bytearray hp;
    if (!readPacket(in, hp)) return;
    Header h = headerPair().unmarshal(hp);
    checkRoundTrip(headerPair(), h, hp);
    if (!hasBody(h)) continue;
    Bytearray bp;
    if (!readPacket(in, bp)) return;
    Args a = argsPair().unmarshal(bp);
    checkRoundTrip(argsPair(), a, bp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietDebug();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  try {
    readMessages(in);
  } catch (const Util::Fatal&) {
    // Malformed input, refused.
  }
  return 0;
}
