/*
 * Tests a binary codec by encoding values of many types, decoding them again and feeding it
 * damaged input. The types at the top are registered through macros, or through a Traits
 * specialisation, and between them cover plain fields, enums, variants, recursion and validation.
 * roundTrip sends a value through a Bytearray at several offsets, while decodeFailure turns a
 * DecodeError into its text so that tests can compare message and byte position. Other tests pin
 * the exact bytes and the limits on counts, memory and nesting.
 */
#include "support/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/bytearray.hpp"

namespace codec_test {
using Inner = std::variant<std::monostate, std::int64_t, std::string>;
}
// A variant of standard types only is declared in namespace Codec.
namespace Codec {
// The numbers are the tag bytes of the alternatives, in order, and a tag is written before its
// value. Tree below uses 3 and 9, so a codec that wrote the index instead would be noticed.
ZINTRA_CODEC_VARIANT(codec_test::Inner, 0, 1, 2)
}

namespace codec_test {

struct Scalars {
  std::int8_t i8;
  std::uint8_t u8;
  std::int16_t i16;
  std::uint16_t u16;
  std::int32_t i32;
  std::uint32_t u32;
  std::int64_t i64;
  std::uint64_t u64;
  bool b;
  char c;
  double d;
  bool operator==(const Scalars&) const = default;
};
ZINTRA_CODEC_FIELDS(Scalars, i8, u8, i16, u16, i32, u32, i64, u64, b, c, d)

enum class Kind : std::uint8_t { Absent, File, Directory, Symlink };
// The second argument is the highest value accepted: Symlink is 3, so a byte of 4 is refused when
// decoding.
ZINTRA_CODEC_ENUM(Kind, Kind::Symlink)

struct Empty {
  bool operator==(const Empty&) const = default;
};
ZINTRA_CODEC_FIELDS(Empty)

// A recursive variant through a vector, with tags that are not the indices.
struct Leaf {
  std::string name;
  bool operator==(const Leaf&) const = default;
};
ZINTRA_CODEC_FIELDS(Leaf, name)
struct Node;
using Tree = std::variant<Leaf, Node>;
// Tree names Node before Node is complete. This works because std::vector may be declared with an
// element type that is completed later.
struct Node {
  std::vector<Tree> kids;
  std::map<std::string, std::int32_t> attrs;
  bool operator==(const Node&) const = default;
};
ZINTRA_CODEC_FIELDS(Node, kids, attrs)
ZINTRA_CODEC_VARIANT(Tree, 3, 9)

// Nested variants, an enum and an empty alternative.
using Outer = std::variant<Inner, Empty, std::pair<Kind, Inner>>;
ZINTRA_CODEC_VARIANT(Outer, 0, 1, 2)

// A recursive list through a box.
struct Cons {
  std::int32_t head;
  std::shared_ptr<const Cons> tail;
};
// A null tail is written as flag 0 and ends the list; otherwise flag 1 is followed by the next
// Cons.
ZINTRA_CODEC_FIELDS(Cons, head, tail)

// A chain of vectors, for nesting depth.
struct Deep {
  std::vector<Deep> down;
};
ZINTRA_CODEC_FIELDS(Deep, down)

// A type whose decoder re-checks its invariant.
struct Word {
  std::string text;
  bool operator==(const Word&) const = default;
};
ZINTRA_CODEC_FIELDS(Word, text)
void codecValidate(const Word& w) {
  // Runs when a Word is decoded, also inside a container. The text reaches the caller as it is,
  // without a byte position.
  if (w.text.empty() || w.text.find('/') != std::string::npos) throw Codec::DecodeError("bad word");
}

// Claims a minimum encoding of 2^33 bytes, so that a count times it wraps
// in 64 bits; decoding one is never reached.
struct Huge {};

}  // namespace codec_test

template <>
struct Codec::Traits<codec_test::Huge> {
  static constexpr std::size_t minSize = std::size_t{1} << 33;
  static void encode(Writer&, const codec_test::Huge&) {}
  // Reading an element would change the error text, so the tests that expect a count error also
  // prove that none was read.
  static codec_test::Huge decode(Reader& r) { r.fail("a Huge was read"); }
};

namespace {

using namespace codec_test;

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char can be negative from 0x80 on, and the
  // shifted value would then index before d.
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Encodes v, then decodes it back from k arbitrary bytes into an array, for
// several k; the bytes of what comes back must equal those of v.
template <class T>
T roundTrip(const T& v) {
  const std::string bytes = Codec::encodeString(v);
  // An optional lets T do without a default constructor and assignment.
  std::optional<T> back;
  for (std::size_t k : {0u, 1u, 5u}) {
    Bytearray a = Bytearray::create(k + bytes.size());
    Bytearray::blit_from_string(std::string(k, '\x5a'), 0, a, 0, k);
    Bytearray::blit_from_string(bytes, 0, a, k, bytes.size());
    back.emplace(Bytearray::unmarshal<T>(a, k));
    // Comparing bytes instead of values covers types without operator==, such as Cons, and tells
    // apart -0.0 and 0.0, which compare equal.
    EXPECT_EQ(hex(Codec::encodeString(*back)), hex(bytes)) << "offset " << k;
  }
  return std::move(*back);
}

// The text of the DecodeError that decoding raises, or "" when it succeeds.
template <class T>
std::string decodeFailure(std::string_view bytes, unsigned maxDepth = Codec::defaultMaxDepth) {
  try {
    // The whole input must be used up: bytes left after the value are a failure too.
    Codec::decodeString<T>(bytes, maxDepth);
    return "";
  } catch (const Codec::DecodeError& e) {
    return e.text;
  }
}

TEST(Codec, ScalarsRoundTripAtTheirExtremes) {
  using L8 = std::numeric_limits<std::int8_t>;
  using L16 = std::numeric_limits<std::int16_t>;
  using L32 = std::numeric_limits<std::int32_t>;
  using L64 = std::numeric_limits<std::int64_t>;
  Scalars lo{L8::min(), 0, L16::min(), 0, L32::min(), 0, L64::min(), 0, false, '\0', -0.0};
  Scalars hi{L8::max(), 255, L16::max(), 65535, L32::max(), 0xFFFFFFFFu, L64::max(), ~std::uint64_t{0}, true, '\xff',
             std::numeric_limits<double>::max()};
  EXPECT_EQ(roundTrip(hi), hi);
  Scalars back = roundTrip(lo);
  // operator== would accept 0.0 for -0.0, so the sign is checked by itself.
  EXPECT_TRUE(std::signbit(back.d));
  // Each field has a fixed width, so the smallest encoding is also the actual one:
  // 1+1+2+2+4+4+8+8+1+1+8 = 40 bytes.
  EXPECT_EQ(Codec::encodeString(lo).size(), Codec::minSize<Scalars>);

  // Doubles are bit-exact, NaN payloads included.
  for (std::uint64_t bits : {0x7ff8000000000001ull, 0x7ff0000000000001ull, 0xfff4000000000abcull, 0xfff0000000000000ull,
                             0x8000000000000000ull, 0x0000000000000001ull, 0x3fb999999999999aull})
    EXPECT_EQ(std::bit_cast<std::uint64_t>(roundTrip(std::bit_cast<double>(bits))), bits);

  for (Kind k : {Kind::Absent, Kind::File, Kind::Directory, Kind::Symlink}) EXPECT_EQ(roundTrip(k), k);
}

// The byte format is shared by both hosts of a run and by files on disk.
TEST(Codec, ByteFormat) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Numbers are little-endian. Strings, vectors and maps start with a 4-byte count, arrays and
  // pairs have none, and an optional or box starts with a flag byte. The Node case reads as tag
  // 09, one kid, tag 03 with an empty name, then zero attrs. The map comes out with key 1 first
  // because std::map is sorted.
  const Case cases[] = {
      {Codec::encodeString(std::int32_t{0x01020304}), "04030201"},
      {Codec::encodeString(std::int16_t{-2}), "feff"},
      {Codec::encodeString(std::uint64_t{1}), "0100000000000000"},
      {Codec::encodeString(1.0), "000000000000f03f"},
      {Codec::encodeString(true), "01"},
      {Codec::encodeString(std::string("a\0", 2)), "020000006100"},
      {Codec::encodeString(std::vector<std::uint16_t>{1, 2}), "0200000001000200"},
      {Codec::encodeString(std::array<std::uint8_t, 3>{7, 8, 9}), "070809"},
      {Codec::encodeString(std::optional<std::int8_t>()), "00"},
      {Codec::encodeString(std::optional<std::int8_t>(5)), "0105"},
      {Codec::encodeString(std::map<std::int8_t, bool>{{2, true}, {1, false}}), "0200000001000201"},
      {Codec::encodeString(std::pair<std::int8_t, std::string>(1, "")), "0100000000"},
      {Codec::encodeString(Tree(Leaf{"x"})), "030100000078"},
      {Codec::encodeString(Tree(Node{{Leaf{""}}, {}})), "09010000000300000000" "00000000"},
      {Codec::encodeString(Kind::Directory), "02"},
      {Codec::encodeString(std::shared_ptr<const Cons>()), "00"},
      {Codec::encodeString(Cons{1, std::make_shared<const Cons>(Cons{2, nullptr})}), "0100000001" "0200000000"},
      {Codec::encodeString(Empty{}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected);
}

TEST(Codec, ContainersRoundTrip) {
  std::vector<std::int64_t> big(100000);
  // Subtracting 2^40 gives both signs: items up to index 414 are negative, the later ones
  // positive.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int64_t>(i * 2654435761u) - (1ll << 40);
  EXPECT_EQ(roundTrip(big), big);

  std::string nuls("\0\0x\0", 4);
  EXPECT_EQ(roundTrip(nuls), nuls);
  EXPECT_EQ(roundTrip(std::string()), "");

  std::vector<std::uint8_t> bytes{0, 255, 0, 1};
  EXPECT_EQ(roundTrip(bytes), bytes);
  // std::vector<bool> hands out proxy objects instead of references to bool, so it does not behave
  // like the other vectors.
  std::vector<bool> flags{true, false, true};
  EXPECT_EQ(roundTrip(flags), flags);
  std::array<std::uint8_t, 16> digest{};
  digest[15] = 0xee;
  EXPECT_EQ(roundTrip(digest), digest);

  using M = std::map<std::string, std::vector<std::optional<std::string>>>;
  // The keys "" and "\0" differ only in length, so they stay apart only if the length is kept.
  M m{{"", {}}, {std::string("\0", 1), {std::nullopt, "v"}}, {"k", {std::string(300, '\0')}}};
  EXPECT_EQ(roundTrip(m), m);

  using Tup = std::tuple<std::int8_t, std::string, std::pair<double, bool>, std::tuple<>>;
  Tup t{-1, "t", {2.5, true}, {}};
  EXPECT_EQ(roundTrip(t), t);
  EXPECT_EQ(roundTrip(Empty{}), Empty{});
}

TEST(Codec, VariantsRoundTripNested) {
  // Outer and Inner each write a tag of their own: the second value starts with 00 for Inner, then
  // 01 for its integer.
  const std::vector<Outer> values{Inner{}, Inner{std::int64_t{-7}}, Inner{std::string("s")}, Empty{},
                                   std::pair{Kind::File, Inner{std::string("\0", 1)}}};
  for (const auto& v : values) EXPECT_EQ(roundTrip(v), v);
  EXPECT_EQ(roundTrip(values), values);

  // A tree three levels deep, with every alternative at several depths.
  Tree tree = Node{{Leaf{"a"}, Node{{Leaf{"b"}, Node{{}, {{"x", -1}}}}, {{"y", 2}}}, Leaf{""}}, {}};
  EXPECT_EQ(roundTrip(tree), tree);
}

TEST(Codec, BoxesRoundTripRecursively) {
  std::shared_ptr<const Cons> list;
  // Each new element goes in front, so the first head is 999 and the last 0. The list nests 999
  // boxes, so a default depth cap below that would break this test.
  for (int i = 0; i < 1000; ++i) list = std::make_shared<const Cons>(Cons{i, list});
  Cons back = roundTrip(*list);
  int n = 0;
  for (const Cons* c = &back; c; c = c->tail.get(), ++n) EXPECT_EQ(c->head, 999 - n);
  EXPECT_EQ(n, 1000);
}

TEST(Codec, EveryTruncationFails) {
  Tree tree = Node{{Leaf{"ab"}, Node{{Leaf{"c"}}, {{"k", 7}}}}, {{"z", 1}}};
  const std::string bytes = Codec::encodeString(tree);
  // Stops one short of the full size, so each proper prefix is tried, the empty one included.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_NE(decodeFailure<Tree>(std::string_view(bytes).substr(0, n)), "") << n;
  EXPECT_EQ(decodeFailure<Tree>(bytes), "");
  EXPECT_EQ(decodeFailure<Tree>(bytes + '\0'), "1 bytes left after the value at byte " + std::to_string(bytes.size()));
  EXPECT_EQ(decodeFailure<std::int64_t>("\1\2\3"), "truncated input: 8 bytes needed, 3 left at byte 0");
}

// Counts what a vector asks its allocator for.
inline std::size_t largestAllocation = 0;
template <class T>
struct CountingAllocator {
  using value_type = T;
  CountingAllocator() = default;
  // Containers may convert the allocator to another element type, which needs this constructor.
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    largestAllocation = std::max(largestAllocation, n * sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  // Instances hold no state, so memory from one may be freed through another.
  bool operator==(const CountingAllocator&) const { return true; }
};

TEST(Codec, HugeLengthsFailBeforeAllocating) {
  largestAllocation = 0;
  using Vec = std::vector<std::int64_t, CountingAllocator<std::int64_t>>;
  // Four ff bytes claim 4294967295 items, about 32 GiB of int64_t, while the 8 bytes after them
  // hold one. The literal is split so that the digits do not extend the last hex escape.
  std::string claim("\xff\xff\xff\xff" "12345678", 12);
  EXPECT_EQ(decodeFailure<Vec>(claim), "count 4294967295 exceeds the 8 bytes left at byte 4");
  EXPECT_EQ(largestAllocation, 0u);
  EXPECT_EQ(decodeFailure<std::string>(claim), "count 4294967295 exceeds the 8 bytes left at byte 4");
  // The count bytes give 0x10000000, or 268435456. An entry takes at least 8 bytes, so 64 bytes
  // could hold 8 entries.
  EXPECT_EQ((decodeFailure<std::map<std::int32_t, std::int32_t>>(std::string("\0\0\0\x10", 4) + std::string(64, 'x'))),
            "count 268435456 exceeds the 64 bytes left at byte 4");
  // 2^31 items of 2^33 bytes: the product wraps to 0 in 64 bits, the check
  // must not.
  EXPECT_EQ(decodeFailure<std::vector<Huge>>(std::string("\0\0\0\x80", 4)),
            "count 2147483648 exceeds the 0 bytes left at byte 4");
  EXPECT_EQ((decodeFailure<std::map<std::uint8_t, Huge>>(std::string("\0\0\0\x80", 4) + "x")),
            "count 2147483648 exceeds the 1 bytes left at byte 4");
  // Count 2 of 8-byte items with 15 bytes left: refused before the first item.
  EXPECT_NE(decodeFailure<Vec>(std::string("\2\0\0\0", 4) + std::string(15, 'x')), "");
  EXPECT_EQ(largestAllocation, 0u);

  // Elements that encode small but are big in memory: the up-front
  // reservation stays capped, the vector grows only as elements arrive.
  using Fat = std::optional<std::array<std::uint8_t, 4096>>;
  // The count bytes a0 86 01 00 give 100000. After 100 empty optionals comes a flag of 2, at
  // offset 4 + 100 = 104; the error reports 105 because that flag has been read by then.
  std::string fat = std::string("\xa0\x86\x01\x00", 4) + std::string(100, '\0') + '\2' + std::string(99899, '\0');
  EXPECT_EQ((decodeFailure<std::vector<Fat, CountingAllocator<Fat>>>(fat)), "bad optional flag 2 at byte 105");
  // Reserving all 100000 elements at once would ask for more than 400 million bytes, against the 2
  // MiB allowed here.
  EXPECT_LT(largestAllocation, 2u << 20);
}

TEST(Codec, NestingDepthIsCapped) {
  // n vectors inside each other.
  auto chain = [](unsigned n) {
    std::string s;
    // Writes n - 1 counts of one, and a count of zero closes the chain: chain(3) is 12 bytes and
    // three levels deep.
    for (unsigned i = 1; i < n; ++i) s += std::string("\1\0\0\0", 4);
    return s + std::string(4, '\0');
  };
  EXPECT_EQ(decodeFailure<Deep>(chain(Codec::defaultMaxDepth)), "");
  EXPECT_EQ(decodeFailure<Deep>(chain(Codec::defaultMaxDepth + 1)),
            "nesting deeper than " + std::to_string(Codec::defaultMaxDepth) + " at byte " +
                std::to_string(4 * Codec::defaultMaxDepth));
  // Ten counts of 4 bytes are read, then the eleventh level is refused before its own count, hence
  // byte 40.
  EXPECT_EQ(decodeFailure<Deep>(chain(11), 10), "nesting deeper than 10 at byte 40");
  EXPECT_EQ(decodeFailure<Deep>(chain(10), 10), "");

  // Through variants and structs too: each level one vector.
  std::string trees;
  // Fields are written in order, kids before attrs. So the tag and count of each outer node come
  // first, then the complete innermost node, and last the empty attrs of the outer nodes.
  for (unsigned i = 1; i < Codec::defaultMaxDepth; ++i) trees += std::string("\x09\1\0\0\0", 5);
  trees += std::string("\x09\0\0\0\0\0\0\0\0", 9);
  for (unsigned i = 1; i < Codec::defaultMaxDepth; ++i) trees += std::string(4, '\0');
  EXPECT_EQ(decodeFailure<Tree>(trees), "");
  EXPECT_NE(decodeFailure<Tree>(std::string("\x09\1\0\0\0", 5) + trees), "");

  // Boxes count as nesting too.
  std::string boxes;
  // Each 5 bytes are a head of 0 and a box flag of 1. The loop runs defaultMaxDepth + 1 times, one
  // box too many; dropping the first 5 bytes below leaves exactly the number allowed.
  for (unsigned i = 0; i <= Codec::defaultMaxDepth; ++i) boxes += std::string("\0\0\0\0\1", 5);
  boxes += std::string("\0\0\0\0\0", 5);
  EXPECT_NE(decodeFailure<Cons>(boxes).find("nesting deeper than"), std::string::npos);
  EXPECT_EQ(decodeFailure<Cons>(boxes.substr(5)), "");
}

TEST(Codec, MalformedValuesFail) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  };
  // Positions count the bytes already read. In "\2\1\3" the 2 selects the pair, the 1 is
  // Kind::File and the 3 is no tag of Inner, so the error is at byte 3. A duplicate key is
  // reported after its value has been read, at byte 8. A Word has the same bytes as its string, so
  // encoded strings can stand for invalid Words.
  const Case cases[] = {
      {"bad variant tag", [] { return decodeFailure<Tree>("\4"); }, "bad variant tag 4 at byte 1"},
      {"index is not a tag", [] { return decodeFailure<Tree>(std::string("\0\0\0\0\0", 5)); },
       "bad variant tag 0 at byte 1"},
      {"bad nested tag", [] { return decodeFailure<Outer>("\2\1\3"); }, "bad variant tag 3 at byte 3"},
      {"bad boolean", [] { return decodeFailure<bool>("\2"); }, "bad boolean 2 at byte 1"},
      {"bad optional", [] { return decodeFailure<std::optional<bool>>("\3"); }, "bad optional flag 3 at byte 1"},
      {"bad box", [] { return decodeFailure<std::shared_ptr<const Cons>>("\xff"); }, "bad box flag 255 at byte 1"},
      {"bad enum", [] { return decodeFailure<Kind>("\4"); }, "bad enumeration value 4 at byte 1"},
      {"duplicate key", [] { return decodeFailure<std::map<std::int8_t, bool>>(std::string("\2\0\0\0\1\1\1\0", 8)); },
       "duplicate map key at byte 8"},
      {"unordered keys are fine", [] { return decodeFailure<std::map<std::int8_t, bool>>(std::string("\2\0\0\0\2\1\1\0", 8)); },
       ""},
      {"validated", [] { return decodeFailure<Word>(Codec::encodeString(std::string("a/b"))); }, "bad word"},
      {"validated inside", [] { return decodeFailure<std::vector<Word>>(Codec::encodeString(std::vector<std::string>{"a", ""})); },
       "bad word"},
      {"valid", [] { return decodeFailure<Word>(Codec::encodeString(std::string("ab"))); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(Codec, LengthsBeyond32BitsAreRefusedOnEncode) {
  Codec::Writer w;
  w.length(0xFFFFFFFFu);
  // The refused length must write nothing: the check below finds only the four bytes of the
  // accepted one.
  EXPECT_THROW(w.length(std::size_t{1} << 32), std::length_error);
  EXPECT_EQ(hex(w.str()), "ffffffff");
}

TEST(Codec, WriterHandsOverItsBuffer) {
  Codec::Writer w;
  for (int i = 0; i < 1000; ++i) Codec::encode(w, std::int32_t{i});
  ASSERT_EQ(w.size(), 4000u);
  const std::uint8_t* p = w.data();
  // Encoding something else in between must not disturb the buffer that w still holds.
  Bytearray a = Bytearray::marshal(std::int32_t{0});
  EXPECT_EQ(a.length(), 4u);
  Codec::Writer::Buffer b = w.release();
  // The same address means that release gives away the memory itself, not a copy.
  EXPECT_EQ(b.data, p);
  EXPECT_EQ(w.size(), 0u);
  Bytearray adopted = Bytearray::adopt(b.data, b.size);
  // The last of the 1000 integers starts at 4 * 999 = 3996.
  EXPECT_EQ(Bytearray::unmarshal<std::int32_t>(adopted, 3996), 999);
}

}  // namespace
