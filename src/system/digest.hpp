// Digest: the MD5 message digest (RFC 1321), the one hash of file contents
// that fingerprints, the fingerprint cache and temporary names rely on.
// Digests are 16 raw bytes; toHex gives the 32-character lower-case form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace System {
class in_channel;
}

namespace Digest {

constexpr std::size_t length = 16;

// Incremental hashing: feed any number of pieces, then take the digest once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The 16-byte digest; the object is spent afterwards.
  std::string final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MD5 of the bytes.
std::string string(std::string_view bytes);
// MD5 of the next len bytes of the channel, or of all that is left when len
// is negative.  A channel that ends before len bytes raises EndOfFile; read
// failures pass on as the channel raises them.
std::string channel(System::in_channel& c, std::int64_t len);
// MD5 of a whole file; SysError when it cannot be opened (System::fingerprint).
std::string file(const std::string& path);

// 32 lower-case hex digits.
std::string toHex(std::string_view digest);
// The inverse of toHex (either case); InvalidArgument "Digest.from_hex"
// for anything but 32 hex digits.
std::string fromHex(std::string_view hex);

}  // namespace Digest
