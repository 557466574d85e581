// The byte layer without I/O: encoded integers, packets, tags, marshaling.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "remote/remote.hpp"

namespace {

// Takes ints so the tables can mix literals with intHash results, which a braced list of uint8_t
// would refuse to narrow. Each entry is cut to its low 8 bits.
Bytearray bytes(const std::vector<int>& v) {
  Bytearray a = Bytearray::create(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) a.data()[i] = static_cast<std::uint8_t>(v[i]);
  return a;
}

// Indexes from the start of the slice, not of the underlying array, and returns ints so that a
// failed comparison prints numbers.
std::vector<int> bytesOf(const Bytearray::Slice& s) {
  std::vector<int> r;
  for (std::size_t i = 0; i < s.length; ++i) r.push_back(s.data()[i]);
  return r;
}

// Joins the slices in order into the contiguous bytes a receiver would see; each slice contributes
// only its own range.
std::string wire(const Remote::Message& m) {
  std::string r;
  for (auto& s : m) r.append(reinterpret_cast<const char*>(s.data()), s.length);
  return r;
}

// The text of the Util::Fatal that f raises ("" when it raises none).
template <class F>
std::string fatalText(F f) {
  // Only Util::Fatal is caught. Another exception, such as InvalidArgument, escapes and fails the
  // calling test instead of passing for an empty text.
  try {
    f();
  } catch (const Util::Fatal& e) {
    return e.text;
  }
  return "";
}

// Tests may run repeatedly in one process: each takes its tags afresh.
template <class T>
Remote::TaggedMarshaling<T> freshPair(const Remote::MarshalingFunctions<T>& f, const std::string& tag) {
  // Must precede makeMarshalingFunctions, which registers the tag and raises Util::Fatal when the
  // tag is still in the process-wide set.
  Remote::registeredTags().erase(tag);
  return Remote::makeMarshalingFunctions(f, tag);
}

// Compared whole, for a wrong check byte as well as for a packet length that is not positive.
const std::string protocolText =
    "Protocol error: corrupted message received;\nif it happens to you in a repeatable way, \n"
    "please post a report on the zintra-users mailing list.";

TEST(RemoteInt, CheckBytes) {
  struct Case {
    int v, hash;
  } cases[] = {{0, 17}, {1, 111}, {2, 205}, {5, 232}, {16384, 5}};
  for (auto c : cases) EXPECT_EQ(Remote::intHash(c.v), c.hash) << c.v;
  // Bit 31 never matters.
  EXPECT_EQ(Remote::intHash(-1), Remote::intHash(0x7FFFFFFF));
  EXPECT_EQ(Remote::intHash(5 | INT32_MIN), Remote::intHash(5));
}

// The form is four bytes, least significant first, then the check byte: 16384 is 0x4000, so the
// second byte is 0x40 and the fifth is intHash(16384) = 5.
TEST(RemoteInt, EncodeTable) {
  struct Case {
    int n;
    std::vector<int> wire;
  } cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00, 0x11}},
      {2, {0x02, 0x00, 0x00, 0x00, 0xCD}},
      {16384, {0x00, 0x40, 0x00, 0x00, 0x05}},
  };
  for (auto& c : cases) {
    auto s = Remote::encodeInt(c.n);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.array.length(), 5u);
    EXPECT_EQ(bytesOf(s), c.wire) << c.n;
    EXPECT_EQ(Remote::decodeInt(s.array, 0), c.n);
  }
  for (int n : {1, 255, 256, 65535, 1 << 24, Remote::intLimit - 1}) {
    auto s = Remote::encodeInt(n);
    EXPECT_EQ(Remote::decodeInt(s.array, 0), n) << n;
  }
  // Encoding accepts 0 up to intLimit - 1. Negative numbers are refused here although decodeInt
  // can return them.
  for (int n : {-1, Remote::intLimit, INT32_MAX}) EXPECT_THROW(Remote::encodeInt(n), InvalidArgument) << n;
}

// Decoding yields a 31-bit signed number: bit 30 is the sign and bit 31 is dropped. So FF FF FF 7F
// gives -1, 00 00 00 40 gives -(1 << 30), and 00 40 00 80 still gives 16384 with the check byte 5.
TEST(RemoteInt, DecodeTable) {
  const int h = Remote::intHash(-1);
  struct Case {
    std::vector<int> wire;
    int value;  // when not an error
    bool error;
  } cases[] = {
      {{0, 0, 0, 0, 0x11}, 0, false},
      {{0, 0, 0, 0, 0x12}, 0, true},
      {{0x02, 0, 0, 0, 0xCD}, 2, false},
      {{0x03, 0, 0, 0, 0xCD}, 0, true},  // value corrupted, check byte kept
      {{0xFF, 0xFF, 0xFF, 0x7F, h}, -1, false},
      {{0xFF, 0xFF, 0xFF, 0xFF, h}, -1, false},  // bit 31 ignored
      {{0, 0, 0, 0x40, Remote::intHash(-(1 << 30))}, -(1 << 30), false},
      {{0, 0x40, 0, 0x80, 0x05}, 16384, false},
  };
  for (auto& c : cases) {
    Bytearray a = bytes(c.wire);
    if (c.error) {
      EXPECT_EQ(fatalText([&] { Remote::decodeInt(a, 0); }), protocolText);
    } else {
      EXPECT_EQ(Remote::decodeInt(a, 0), c.value);
    }
  }
}

TEST(RemoteInt, DecodeAtPositionAndBounds) {
  Bytearray a = bytes({9, 9, 0x02, 0, 0, 0, 0xCD});
  EXPECT_EQ(Remote::decodeInt(a, 2), 2);
  // Five bytes are needed: position 2 uses indexes 2 to 6, the last of the array, while position 3
  // would need index 7. Running out of bytes is InvalidArgument, not the protocol error.
  EXPECT_THROW(Remote::decodeInt(a, 3), InvalidArgument);
  EXPECT_THROW(Remote::decodeInt(a, 100), InvalidArgument);
}

TEST(RemotePacket, LengthMustBePositive) {
  EXPECT_EQ(Remote::packetLength(Remote::encodeInt(7).array, 0), 7);
  for (int bad : {0, -1, -(1 << 30)}) {
    // encodeInt refuses negative numbers, so the bytes are built by hand. With bit 31 cleared, -1
    // becomes FF FF FF 7F; the check byte is right, so the rejection comes from the sign or zero
    // test and not from the checksum.
    std::uint32_t w = static_cast<std::uint32_t>(bad) & 0x7FFFFFFFu;
    Bytearray a = bytes({int(w & 0xFF), int((w >> 8) & 0xFF), int((w >> 16) & 0xFF), int(w >> 24),
                         Remote::intHash(bad)});
    EXPECT_EQ(fatalText([&] { Remote::packetLength(a, 0); }), protocolText) << bad;
  }
}

TEST(RemoteText, EscapeAndFirstChars) {
  // The explicit length covers all 12 input bytes. Unprintable bytes without a short escape become
  // a backslash and three decimal digits, so 0x7f gives \127 and 0x01 gives \001.
  EXPECT_EQ(Remote::escape(std::string("a\n\t\r\b\"\\ ~\x7f\x01\xff", 12)),
            "a\\n\\t\\r\\b\\\"\\\\ ~\\127\\001\\255");
  Bytearray x = Bytearray::of_string("abc");
  Bytearray y = Bytearray::of_string("0123456789");
  // The slices are "bc" and "3456": a limit of 3 crosses from one into the other, and a limit of
  // 100 stops at the six bytes there are.
  Remote::Message m = {{x, 1, 2}, {y, 3, 4}};
  EXPECT_EQ(Remote::first_chars(0, m), "");
  EXPECT_EQ(Remote::first_chars(3, m), "bc3");
  EXPECT_EQ(Remote::first_chars(100, m), "bc3456");
}

TEST(RemoteTags, RegisterOnce) {
  Remote::registeredTags().erase("wiretest-once");
  Remote::registeredTags().erase("wiretest-twice");
  Bytearray t = Remote::registerTag("wiretest-once");
  EXPECT_EQ(Bytearray::to_string(t), "wiretest-once");
  EXPECT_TRUE(Remote::registeredTags().count("wiretest-once"));
  EXPECT_EQ(fatalText([] { Remote::registerTag("wiretest-once"); }), "tag wiretest-once is already registered");
  // Through makeMarshalingFunctions too.
  Remote::makeMarshalingFunctions(Remote::defaultMarshaling<int>(), "wiretest-twice");
  EXPECT_EQ(fatalText([] { Remote::makeMarshalingFunctions(Remote::defaultMarshaling<int>(), "wiretest-twice"); }),
            "tag wiretest-twice is already registered");
}

struct Header {
  std::string name;
  std::int32_t n;
};
ZINTRA_CODEC_FIELDS(Header, name, n)

TEST(RemoteMarshal, PacketLayoutAndRoundTrip) {
  auto p = freshPair(Remote::defaultMarshaling<Header>(), "wt-args");
  Bytearray trailer = Bytearray::of_string("0123456789abcdefghijklmnopqrstuvwxyz");
  Remote::Message m = p.marshal(Header{"cmd", 42}, {{trailer, 10, 20}});
  ASSERT_EQ(m.size(), 4u);  // length, tag, payload, trailer
  const std::string payload = Codec::encodeString(Header{"cmd", 42});
  // The length counts the 7 bytes of the tag and the payload, but neither its own 5 bytes nor the
  // 20 of the trailer.
  EXPECT_EQ(Remote::decodeInt(m[0].array, m[0].offset), static_cast<int>(7 + payload.size()));
  EXPECT_EQ(wire({m[1]}), "wt-args");
  EXPECT_EQ(wire({m[2]}), payload);
  EXPECT_EQ(wire({m[3]}), "abcdefghijklmnopqrst");  // exactly bytes 10..29

  // The packet as the reader hands it over: tag and payload, no length.
  std::string all = wire(m);
  // Skips the 5-byte length and takes just the counted bytes, which leaves the trailer out;
  // unmarshal treats bytes left after the payload as an error.
  Bytearray packet = Bytearray::of_string(all.substr(5, Remote::packetLength(m[0].array, 0)));
  Header h = p.unmarshal(packet);
  EXPECT_EQ(h.name, "cmd");
  EXPECT_EQ(h.n, 42);
}

// The error shows at most as many bytes as the expected tag has, in escaped form: of the 7 bytes
// "wt-rEs\x01" only the first 6 appear.
TEST(RemoteMarshal, WrongOrShortTag) {
  auto p = freshPair(Remote::defaultMarshaling<std::string>(), "wt-res");
  struct Case {
    std::string packet, error;
  } cases[] = {
      {"wt-rEs\x01", "[safeUnmarshal] expected 'wt-res' but got 'wt-rEs'"},
      {"wt", "[safeUnmarshal] expected 'wt-res' but got 'wt'"},  // shorter than the tag: all of it
      {std::string("\n\"x", 3), "[safeUnmarshal] expected 'wt-res' but got '\\n\\\"x'"},
      {"", "[safeUnmarshal] expected 'wt-res' but got ''"},
  };
  for (auto& c : cases) EXPECT_EQ(fatalText([&] { p.unmarshal(Bytearray::of_string(c.packet)); }), c.error);
}

TEST(RemoteMarshal, BadPayloadIsTheUnmarshalingError) {
  auto p = freshPair(Remote::defaultMarshaling<Header>(), "wt-bad");
  // An empty payload, four 0xFF bytes, and a valid payload with leftover bytes. The tag is correct
  // each time, so the failure arises in the payload step.
  for (std::string payload : {std::string(""), std::string("\xff\xff\xff\xff", 4),
                              Codec::encodeString(Header{"x", 1}) + "extra"}) {
    std::string text = fatalText([&] { p.unmarshal(Bytearray::of_string("wt-bad" + payload)); });
    EXPECT_EQ(text.rfind("Fatal error during unmarshaling (", 0), 0u) << text;
    const std::string tail =
        "),\npossibly because client and server have been compiled with differentversions of the g++ compiler.";
    // Stops the test before the unsigned subtraction below could wrap and make substr throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

// Payload functions of one's own: an encoded number followed by a slice
// that does not start at 0.
TEST(RemoteMarshal, CustomPayloadWithOffsetSlice) {
  Remote::MarshalingFunctions<int> f;
  Bytearray stream = Bytearray::of_string("..tokens..");
  f.marshal = [stream](const int& n, Remote::Message rest) {
    Remote::Message m = {Remote::encodeInt(n), {stream, 2, 6}};
    m.insert(m.end(), rest.begin(), rest.end());
    // The second member is the payload size: 5 bytes of encoded number plus the 6 of "tokens". The
    // slices of rest are appended but not counted.
    return std::make_pair(m, std::size_t{11});
  };
  f.unmarshal = [](const Bytearray& a, std::size_t off) {
    // The function gets the whole packet, and off is where the payload begins, after the 6-byte
    // tag. The number takes 5 bytes there, so the text starts at 11 and has 17 - 6 - 5 = 6 bytes.
    EXPECT_EQ(Bytearray::sub(a, off + 5, a.length() - off - 5), "tokens");
    return Remote::decodeInt(a, off);
  };
  auto p = freshPair(f, "wt-str");
  std::string all = wire(p.marshal(99, {}));
  EXPECT_EQ(Remote::packetLength(Bytearray::of_string(all), 0), 6 + 11);
  EXPECT_EQ(p.unmarshal(Bytearray::of_string(all.substr(5))), 99);
}

}  // namespace
