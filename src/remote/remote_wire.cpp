// Remote: encoded integers, packets, tags and marshaling (no I/O here).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "remote/remote.hpp"

namespace Remote {

// ---------------------------------------------------------------- encoded integers

int intHash(int v) {
  // The multiplication is unsigned so that it wraps modulo 2^32 instead of overflowing a signed
  // int. The check byte is bits 23 to 30 of the product plus 17, modulo 256: 0 gives 17, and 1
  // gives 94 + 17 = 111.
  const std::uint32_t w = static_cast<std::uint32_t>(v) * 791538121u;
  return static_cast<int>((((w & 0x7FFFFFFFu) >> 23) + 17) & 0xFFu);
}

// Writes the low byte first and the check byte last, so 1 becomes 1, 0, 0, 0, 111. Negative values
// are refused here although decodeInt can return them.
Bytearray::Slice encodeInt(int n) {
  if (n < 0 || n >= intLimit) throw InvalidArgument("Remote.encodeInt");
  Bytearray a = Bytearray::create(intSize);
  std::uint8_t* p = a.data();
  p[0] = static_cast<std::uint8_t>(n & 0xFF);
  p[1] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
  p[2] = static_cast<std::uint8_t>((n >> 16) & 0xFF);
  p[3] = static_cast<std::uint8_t>((n >> 24) & 0xFF);
  p[4] = static_cast<std::uint8_t>(intHash(n));
  return Bytearray::Slice{std::move(a), 0, intSize};
}

int decodeInt(const Bytearray& a, std::size_t pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping, and subtracting avoids an
  // overflow in pos + intSize. A short buffer raises InvalidArgument, whereas a bad check byte
  // raises Util::Fatal.
  if (pos > a.length() || a.length() - pos < static_cast<std::size_t>(intSize))
    throw InvalidArgument("Remote.decodeInt");
  const std::uint8_t* p = a.data() + pos;
  // Each byte is widened before its shift; a plain byte would promote to int, and shifting by 24
  // could reach the sign bit.
  std::uint32_t w = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  w &= 0x7FFFFFFFu;
  // Bit 30 is the sign of the 31-bit value.
  const int v = (w & 0x40000000u) ? static_cast<int>(w) - (1 << 30) - (1 << 30) : static_cast<int>(w);
  // Sign extension cannot upset this comparison: it changes only bit 31 of v, which affects only
  // bit 31 of the product, and intHash masks that out.
  if (p[4] != intHash(v)) protocolError();
  return v;
}

const std::string& protocolErrorText() {
  static const std::string text =
      "Protocol error: corrupted message received;\n"
      "if it happens to you in a repeatable way, \n"
      "please post a report on the zintra-users mailing list.";
  return text;
}

void protocolError() { throw Util::Fatal(protocolErrorText()); }

// ---------------------------------------------------------------- packets

int packetLength(const Bytearray& a, std::size_t pos) {
  const int l = decodeInt(a, pos);
  // Zero passes the check byte but is still refused, so callers get a length of at least 1.
  if (l <= 0) protocolError();
  return l;
}

std::string escape(const std::string& s) {
  std::string r;
  r.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\n': r += "\\n"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      case '\b': r += "\\b"; break;
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      default:
        if (c >= 32 && c <= 126) {
          r += static_cast<char>(c);
        } else {
          // Room for the backslash, three decimal digits and the terminating NUL: byte 200 becomes
          // \200.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
          r += buf;
        }
    }
  }
  return r;
}

std::string first_chars(std::size_t n, const Message& m) {
  std::string r;
  for (const auto& s : m) {
    // Stopping here also keeps n - r.size() from wrapping. With n = 10 and slices of 6 and 8
    // bytes, it takes 6, then 4.
    if (r.size() >= n) break;
    const std::size_t k = std::min(n - r.size(), s.length);
    r.append(reinterpret_cast<const char*>(s.data()), k);
  }
  return r;
}

// ---------------------------------------------------------------- tags

std::set<std::string>& registeredTags() {
  // Allocated on first use and never freed, so the set stays usable during static initialisation
  // and program exit.
  static auto* tags = new std::set<std::string>();
  return *tags;
}

Bytearray registerTag(const std::string& s) {
  if (!registeredTags().insert(s).second) throw Util::Fatal(Util::sprintf("tag %s is already registered", s));
  return Bytearray::of_string(s);
}

// ---------------------------------------------------------------- marshaling

namespace detail {

void unmarshalingError(const std::string& text) {
  throw Util::Fatal("Fatal error during unmarshaling (" + text +
                    "),\npossibly because client and server have been compiled with differentversions of the "
                    "g++ compiler.");
}

void traceSend(const Bytearray& tag, const Message& slices, std::size_t l) {
  Util::debug("remote+", [&] {
    std::string start = first_chars(std::min<std::size_t>(l, 10), slices);
    if (l > 10) start += "...";
    Util::msg("send [%s] '%s' %d bytes\n", escape(Bytearray::to_string(tag)), escape(start), l);
  });
}

void checkTag(const Bytearray& tag, const Bytearray& packet) {
  if (Bytearray::prefix(tag, packet, 0)) return;
  // Shows no more of the packet than the tag's length, or the whole packet when it is shorter.
  const std::size_t k = std::min(tag.length(), packet.length());
  throw Util::Fatal(Util::sprintf("[safeUnmarshal] expected '%s' but got '%s'", escape(Bytearray::to_string(tag)),
                                  escape(Bytearray::sub(packet, 0, k))));
}

}  // namespace detail

}  // namespace Remote
