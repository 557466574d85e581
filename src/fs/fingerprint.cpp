/*
 * Builds, serialises and compares the values that stand for file contents. They come from hashing
 * data through Digest or Fs, or from a path and a size without reading the file, and pass through
 * ofDigest or fromBytes, which refuse malformed input. toBytes and fromBytes are inverses, which
 * the decoder at the end relies on. The Os functions handle pairs of data and resource-fork
 * fingerprints and build on the single-value functions.
 */
#include "fs/fingerprint.hpp"

#include <charconv>
#include <cstring>

#include "fs/fs.hpp"
#include "system/digest.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Fingerprint {

t t::ofDigest(std::string_view digest) {
  // The copy below reads exactly 16 bytes, so a shorter view would be read past its end.
  if (digest.size() != Digest::length) throw InvalidArgument("Fingerprint.ofDigest");
  t f;
  std::memcpy(f.bytes_.data(), digest.data(), Digest::length);
  f.kind_ = Kind::Digest;
  return f;
}

t t::fromBytes(std::string_view bytes) {
  if (bytes.empty()) return t();
  if (bytes.size() == Digest::length) return ofDigest(bytes);
  // "LEN" <decimal> "@" <16 bytes>; only the exact rendering is accepted so
  // that the byte form round-trips.
  constexpr std::size_t tail = 1 + Digest::length;
  // The '@' is sought 17 bytes before the end, not by searching, since the raw digest may contain
  // that character too. For "LEN42@" plus 16 bytes, 22 in all, it sits at index 5 and the number
  // is the 2 bytes from index 3. At least 21 bytes are needed, so no pseudo form has the length of
  // a digest.
  if (bytes.size() > pseudoPrefix.size() + tail && bytes.substr(0, pseudoPrefix.size()) == pseudoPrefix &&
      bytes[bytes.size() - tail] == '@') {
    std::string_view num = bytes.substr(pseudoPrefix.size(), bytes.size() - tail - pseudoPrefix.size());
    std::int64_t size = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), size);
    if (ec == std::errc() && end == num.data() + num.size()) {
      t f = ofDigest(bytes.substr(bytes.size() - Digest::length));
      f.kind_ = Kind::Pseudo;
      f.size_ = size;
      // Rendering the value again rejects other spellings of a number: "LEN007@" parses as 7 but
      // renders as "LEN7@".
      if (f.toBytes() == bytes) return f;
    }
  }
  throw InvalidArgument("Fingerprint.fromBytes");
}

std::string t::toBytes() const {
  std::string raw(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  switch (kind_) {
    case Kind::Dummy:
      return "";
    case Kind::Digest:
      return raw;
    case Kind::Pseudo:
      return std::string(pseudoPrefix) + std::to_string(size_) + "@" + raw;
  }
  return "";
}

t file(const Fspath& fspath, const Path& path) {
  Fspath f = Fspath::concat(fspath, path);
  return Util::convertUnixErrorsToTransient("digesting " + f.toString(),
                                            [&] { return t::ofDigest(Fs::fingerprint(f)); });
}

t subfile(const Fspath& fspath, std::int64_t offset, std::int64_t length) {
  if (length > maxSubfileLength)
    throw Util::Transient(Util::sprintf("File '%s' too big for fingerprinting", fspath.toString()));
  // A negative range would make the digest read to the end of the file (or
  // seek before its start): refuse it; offsets may come from a peer.
  if (length < 0 || offset < 0)
    throw Util::Transient(Util::sprintf("Error in digesting subfile '%s': invalid byte range", fspath.toString()));
  return Util::convertUnixErrorsToTransient("digesting subfile", [&] {
    System::in_chan ch = Fs::open_in_bin(fspath);
    try {
      ch->seek(offset);
      std::string d = Digest::channel(*ch, length);
      ch->close();
      return t::ofDigest(d);
    } catch (const EndOfFile&) {
      ch->close();
      throw Util::Transient(Util::sprintf("Error in digesting subfile '%s': truncated file", fspath.toString()));
    } catch (...) {
      // A second failure while closing is dropped, and the bare throw below then passes on the
      // first error.
      try {
        ch->close();
      } catch (...) {
      }
      throw;
    }
  });
}

// The file is not read: the same path text and size give equal values whatever the contents are.
t pseudo(const std::string& pathText, std::int64_t size) {
  t f = t::fromBytes(std::string(pseudoPrefix) + std::to_string(size) + "@" + Digest::string(pathText));
  return f;
}

t dummy() { return t(); }

t string(std::string_view bytes) { return t::ofDigest(Digest::string(bytes)); }

bool ispseudo(const t& f) { return f.kind() == t::Kind::Pseudo; }

std::string toString(const t& f) {
  if (ispseudo(f)) return f.toBytes();
  if (f.kind() == t::Kind::Dummy) return "";
  return Digest::toHex(f.toBytes());
}

std::int64_t hash(const t& f) {
  if (f.kind() == t::Kind::Dummy) return 1234577;
  // The first three bytes of the byte form, read where they lie: hashing
  // runs once per file of every scan.
  auto u = [](unsigned char c) { return static_cast<std::int64_t>(c); };
  // The sum is 76 + 17664 + 5111808 = 5129548, so a table keyed by this hash depends on equality
  // to tell pseudo values apart.
  if (f.kind() == t::Kind::Pseudo) return u('L') + 256 * u('E') + 65536 * u('N');
  const auto& b = f.bytes();
  return u(b[0]) + 256 * u(b[1]) + 65536 * u(b[2]);
}

bool equal(const t& a, const t& b) { return a == b; }

}  // namespace Fingerprint

namespace Os {

fullfingerprint dummyFullfingerprint() { return {Fingerprint::dummy(), Fingerprint::dummy()}; }

fullfingerprint pseudoFingerprint(const std::string& pathText, std::int64_t size) {
  return {Fingerprint::pseudo(pathText, size), Fingerprint::dummy()};
}

// The first half is enough, as pseudoFingerprint leaves the second a dummy.
bool isPseudoFingerprint(const fullfingerprint& f) { return Fingerprint::ispseudo(f.first); }

std::string fullfingerprint_to_string(const fullfingerprint& f) {
  return Util::sprintf("(%s,%s)", Fingerprint::toString(f.first), Fingerprint::toString(f.second));
}

// Expects the two to differ: an equal pair would also be answered with "resource fork".
std::string reasonForFingerprintMismatch(const fullfingerprint& a, const fullfingerprint& b) {
  if (Fingerprint::equal(a.first, b.first)) return "resource fork";
  if (Fingerprint::equal(a.second, b.second)) return "file contents";
  return "both file contents and resource fork";
}

std::int64_t fullfingerprintHash(const fullfingerprint& f) {
  // At most 2^24 - 1 + 31 * (2^24 - 1): no wrap-around to worry about.
  return Fingerprint::hash(f.first) + 31 * Fingerprint::hash(f.second);
}

bool fullfingerprintEqual(const fullfingerprint& a, const fullfingerprint& b) {
  return Fingerprint::equal(a.first, b.first) && Fingerprint::equal(a.second, b.second);
}

}  // namespace Os

namespace Codec {

Fingerprint::t Traits<Fingerprint::t>::decode(Reader& r) {
  // Read in place: archives hold millions of fingerprints.
  const std::size_t n = r.count(1);
  // The view points at the reader's bytes; fromBytes copies what it needs, so the result does not
  // depend on them afterwards.
  const std::string_view s(reinterpret_cast<const char*>(r.take(n)), n);
  try {
    return Fingerprint::t::fromBytes(s);
  } catch (const InvalidArgument&) {
    r.fail("bad fingerprint");
  }
}

}  // namespace Codec
