// Fingerprint: what identifies the contents of a file.
//
// A fingerprint has one of three forms, each with a byte form:
//  - a digest: the 16-byte MD5 of the bytes it covers;
//  - a pseudo fingerprint, for a file assumed unchanged without being read:
//    "LEN", the size in decimal, "@", then the 16 raw bytes of the MD5 of the
//    path text;
//  - the dummy (empty), for a missing resource fork or a digest not computed.
// Values are compact (16 bytes, a size and a tag), never heap strings, so that
// archives can hold millions of them.
//
// Os (fingerprint part, pure): the full fingerprint of a file pairs its data
// and resource-fork fingerprints.  Os::fingerprint and Os::safeFingerprint,
// which need Fileinfo, live with the rest of Os.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "support/codec.hpp"

namespace Fingerprint {

// The largest byte count subfile accepts (2^30 - 1).
inline constexpr std::int64_t maxSubfileLength = 1073741823;
inline constexpr std::string_view pseudoPrefix = "LEN";

class t {
 public:
  enum class Kind : std::uint8_t { Dummy, Digest, Pseudo };

  // The dummy.
  t() = default;
  // digest must be 16 bytes; InvalidArgument "Fingerprint.ofDigest" otherwise.
  static t ofDigest(std::string_view digest);
  // The inverse of toBytes: "" is the dummy, 16 bytes a digest, anything else
  // must be the exact byte form of a pseudo fingerprint.  InvalidArgument
  // "Fingerprint.fromBytes" for any other string.
  static t fromBytes(std::string_view bytes);

  Kind kind() const { return kind_; }
  // The 16 digest bytes (the path's digest for a pseudo fingerprint); all
  // zero for the dummy.
  const std::array<unsigned char, 16>& bytes() const { return bytes_; }
  // The size of a pseudo fingerprint; 0 otherwise.
  std::int64_t pseudoSize() const { return size_; }
  // The byte form described above.
  std::string toBytes() const;

  bool operator==(const t& o) const = default;

 private:
  std::array<unsigned char, 16> bytes_{};
  std::int64_t size_ = 0;
  Kind kind_ = Kind::Dummy;
};

// MD5 of the whole file fspath/path.  Util::Transient with the context
// "digesting <absolute path>" on any system error.
t file(const Fspath& fspath, const Path& path);
// MD5 of length bytes from offset of the file at the absolute path fspath.
// Util::Transient "File '<path>' too big for fingerprinting" when length
// exceeds maxSubfileLength (the file is not opened); "Error in digesting
// subfile '<path>': truncated file" when the file ends first; system errors
// under the context "digesting subfile".  The file is always closed.
t subfile(const Fspath& fspath, std::int64_t offset, std::int64_t length);
t pseudo(const std::string& pathText, std::int64_t size);
t dummy();
// Digest of a byte string (used where contents are at hand).
t string(std::string_view bytes);
bool ispseudo(const t& f);
// A pseudo fingerprint unchanged; otherwise two lower-case hex digits per
// byte (32 for a digest, "" for the dummy).
std::string toString(const t& f);
// 1234577 for the dummy, else b0 + 256*b1 + 65536*b2 of the byte form (so
// every pseudo fingerprint hashes alike).
std::int64_t hash(const t& f);
bool equal(const t& a, const t& b);

}  // namespace Fingerprint

namespace Os {

// (data fingerprint, resource-fork fingerprint); the second is the dummy
// when the file has no resource fork.
using fullfingerprint = std::pair<Fingerprint::t, Fingerprint::t>;

// Two dummies: stands where an archived entry has no contents.
fullfingerprint dummyFullfingerprint();
fullfingerprint pseudoFingerprint(const std::string& pathText, std::int64_t size);
bool isPseudoFingerprint(const fullfingerprint& f);
// "(%s,%s)" with the Fingerprint::toString texts.
std::string fullfingerprint_to_string(const fullfingerprint& f);
// For two differing full fingerprints: "resource fork", "file contents" or
// "both file contents and resource fork".
std::string reasonForFingerprintMismatch(const fullfingerprint& a, const fullfingerprint& b);
// The hash and equality of the transfer-hint table.
std::int64_t fullfingerprintHash(const fullfingerprint& f);
bool fullfingerprintEqual(const fullfingerprint& a, const fullfingerprint& b);

}  // namespace Os

// A fingerprint travels as its byte form, re-checked when decoded.
namespace Codec {
template <>
struct Traits<Fingerprint::t> {
  static constexpr std::size_t minSize = 4;
  static void encode(Writer& w, const Fingerprint::t& f) {
    if (f.kind() == Fingerprint::t::Kind::Digest) {
      w.length(f.bytes().size());
      w.bytes(f.bytes().data(), f.bytes().size());
    } else {
      Codec::encode<std::string>(w, f.toBytes());
    }
  }
  static Fingerprint::t decode(Reader& r);
};

}  // namespace Codec
