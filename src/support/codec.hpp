// Codec: the one typed binary value codec of the system.
//
// Remote-command payloads, preference values, archives and the fingerprint
// cache all travel or rest in this format.  Each type has one description
// (Codec::Traits<T>) that drives both directions, so writer and reader can
// never disagree about field order.
//
// Byte format (all integers little-endian, fixed width):
//   bool                 1 byte, 0 or 1
//   intN_t / uintN_t     N/8 bytes, two's complement; char is 1 byte
//   double               the 8 bytes of its IEEE bit pattern (bit-exact:
//                        NaN payloads and -0.0 survive)
//   enum                 1 byte, 0..last (ZINTRA_CODEC_ENUM)
//   std::string          u32 length, then the bytes (NUL bytes allowed)
//   std::vector<T>       u32 count, then the elements
//   std::array<T, N>     the N elements, no count
//   std::map<K, V>       u32 count, then key, value, key, value ... (each
//                        key at most once)
//   std::optional<T>     1 byte 0 (empty) or 1 followed by the value
//   std::shared_ptr<T>   a box: like optional (0 for a null pointer)
//   std::pair, tuple     the members in order
//   std::monostate       nothing
//   std::variant         1 byte: the alternative's declared tag, then it
//   described struct     its fields in the declared order, nothing between
// There is no per-value header: the connection's version header (which
// includes Codec::tag) or the file's own header says which codec wrote it.
//
// Decoding is strict.  Every length is checked against the bytes left
// before anything is allocated, nesting through vectors, maps and boxes is
// capped (Reader::maxDepth), a decoded type's invariants can be re-checked
// (codecValidate below), and any violation raises Codec::DecodeError.  Bytes
// from a peer or a file can never crash the reader, and what it allocates is
// bounded by their size times the largest ratio, over the types read, of an
// element's size in memory to the fewest bytes of its encoding.
//
// Describing a module's types (in the namespace of the type, after it):
//
//   struct Props { std::uint32_t perm; std::int64_t length; };
//   ZINTRA_CODEC_FIELDS(Props, perm, length)
//
//   struct Absent {};  ZINTRA_CODEC_FIELDS(Absent)
//   using Content = std::variant<Absent, File, Dir>;
//   ZINTRA_CODEC_VARIANT(Content, 0, 1, 2)   // tags in alternative order
//
//   enum class Kind : std::uint8_t { Absent, File, Directory };
//   ZINTRA_CODEC_ENUM(Kind, Kind::Directory)  // values 0..Directory
//
//   // Optional: re-check what a peer sent; raise DecodeError on a fault.
//   void codecValidate(const Props& p);
//
// A type name holding a comma (a template with several arguments) is given
// to the macros through an alias.  The macros define functions found by
// argument-dependent lookup, so they
// must be written in the namespace of the described type (for a variant, the
// namespace of one of its alternatives; a variant of standard types only is
// declared inside namespace Codec).  A type with private state (a class
// keeping an invariant) specialises Codec::Traits itself: static encode,
// static decode and a constexpr minSize, the fewest bytes its encoding takes.
// A Traits of a container that may hold its own type opens a Reader::Nested
// around its contents, as vectors, maps and boxes do.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Codec {

// Names this codec and its format version; the connection's version header
// carries it so that incompatible builds refuse each other at once.
inline constexpr std::string_view tag = "zcodec 1";

// The default cap on nesting through vectors, maps and boxes.  A directory
// tree costs one or two levels per directory, and real trees are far
// shallower than this; deeper input is refused before it can exhaust the
// stack (at the cap a sanitized build uses about 2 MB of it).  A reader of
// trusted files that needs more passes its own cap.
inline constexpr unsigned defaultMaxDepth = 1000;

// Bytes that are not one complete, well-formed value.  `text` says what was
// wrong and where; the peer protocol wraps it into its fatal error.
struct DecodeError : std::exception {
  std::string text;
  explicit DecodeError(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// Lets the description functions be found by argument-dependent lookup.
template <class T>
struct TypeTag {};

namespace detail {
template <class U>
inline void storeLE(std::uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}
template <class U>
inline U loadLE(const std::uint8_t* p) {
  U v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = static_cast<U>(v | (static_cast<U>(p[i]) << (8 * i)));
  }
  return v;
}
}  // namespace detail

// An append-only byte buffer in malloc'd memory, so that a Bytearray can
// adopt it without a copy (Writer::release).
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t capacity) { reserve(capacity); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& o) noexcept : buf_(o.buf_), len_(o.len_), cap_(o.cap_) { o.buf_ = nullptr, o.len_ = o.cap_ = 0; }
  Writer& operator=(Writer&& o) noexcept {
    std::swap(buf_, o.buf_), std::swap(len_, o.len_), std::swap(cap_, o.cap_);
    return *this;
  }
  ~Writer() { std::free(buf_); }

  void bytes(const void* p, std::size_t n) {
    if (n == 0) return;
    if (n > cap_ - len_) grow(n);
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  void byte(std::uint8_t b) {
    if (len_ == cap_) grow(1);
    buf_[len_++] = b;
  }
  template <class U>
  void fixed(U v) {
    static_assert(std::is_unsigned_v<U>);
    if (sizeof(U) > cap_ - len_) grow(sizeof(U));
    detail::storeLE(buf_ + len_, v);
    len_ += sizeof(U);
  }
  // A u32 length or count; raises std::length_error beyond 2^32 - 1.
  void length(std::size_t n);
  void reserve(std::size_t capacity);

  std::size_t size() const { return len_; }
  const std::uint8_t* data() const { return buf_; }
  std::string str() const { return len_ ? std::string(reinterpret_cast<const char*>(buf_), len_) : std::string(); }

  // Hands over the bytes: the caller owns `data` and frees it with
  // std::free.  `data` is never null, even for no bytes.  The writer is
  // empty afterwards.
  struct Buffer {
    std::uint8_t* data;
    std::size_t size;
  };
  Buffer release();

 private:
  void grow(std::size_t extra);
  std::uint8_t* buf_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// Reads values from a byte range it does not own and never copies first.
// Every read is bounds-checked; every failure raises DecodeError.
class Reader {
 public:
  Reader(const void* data, std::size_t size, unsigned maxDepth = defaultMaxDepth)
      : begin_(static_cast<const std::uint8_t*>(data)), p_(begin_), end_(begin_ + size), maxDepth_(maxDepth) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }

  // The next n bytes, which stay owned by the caller of the constructor.
  const std::uint8_t* take(std::size_t n) {
    if (n > remaining()) truncated(n);
    const std::uint8_t* q = p_;
    p_ += n;
    return q;
  }
  std::uint8_t byte() { return *take(1); }
  template <class U>
  U fixed() {
    static_assert(std::is_unsigned_v<U>);
    return detail::loadLE<U>(take(sizeof(U)));
  }
  // A u32 count of items that each take at least minItemSize bytes; refused
  // unless that many items can fit in the bytes left.
  std::size_t count(std::size_t minItemSize);
  // Refuses bytes left over after a whole value.
  void expectEnd() const;
  [[noreturn]] void fail(const std::string& what) const;
  // fail(what + " " + value); kept out of line so that decoding frames stay
  // small, which is what bounds the stack at the nesting cap.
  [[noreturn]] void failValue(const char* what, unsigned value) const;

  // One level of nesting for as long as it lives; refuses to go deeper
  // than the reader's cap.
  class Nested {
   public:
    explicit Nested(Reader& r) : r_(r) {
      if (r_.depth_ >= r_.maxDepth_) r_.failValue("nesting deeper than", r_.maxDepth_);
      ++r_.depth_;
    }
    ~Nested() { --r_.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Reader& r_;
  };

 private:
  [[noreturn]] void truncated(std::size_t n) const;
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  unsigned depth_ = 0;
  unsigned maxDepth_;
};

template <class T>
inline constexpr bool dependentFalse = false;

// The codec of one type.  Specialisations provide
//   static void encode(Writer&, const T&);
//   static T decode(Reader&);
//   static constexpr std::size_t minSize;   // fewest bytes of an encoding
template <class T>
struct Traits {
  static_assert(dependentFalse<T>,
                "no codec for this type: describe it with ZINTRA_CODEC_FIELDS / ZINTRA_CODEC_VARIANT / "
                "ZINTRA_CODEC_ENUM in its namespace, or specialise Codec::Traits");
};

template <class T>
inline constexpr std::size_t minSize = Traits<T>::minSize;

namespace detail {
// Minimum sizes of compound types.  A sum or product that wrapped would
// make the count checks accept counts the bytes cannot hold, so overflow is
// refused at compile time (the minimum sizes are constants).
constexpr std::size_t addSizes(std::initializer_list<std::size_t> sizes) {
  std::size_t s = 0;
  for (std::size_t m : sizes) {
    if (m > static_cast<std::size_t>(-1) - s) throw "Codec: minimum size overflows";
    s += m;
  }
  return s;
}
constexpr std::size_t mulSizes(std::size_t n, std::size_t m) {
  if (m != 0 && n > static_cast<std::size_t>(-1) / m) throw "Codec: minimum size overflows";
  return n * m;
}
}  // namespace detail

template <class T>
inline void encode(Writer& w, const T& v) {
  Traits<T>::encode(w, v);
}

// Decodes one T, then runs its codecValidate, when it has one.
template <class T>
inline T decode(Reader& r) {
  T v = Traits<T>::decode(r);
  if constexpr (requires(const T& x) { codecValidate(x); }) codecValidate(std::as_const(v));
  return v;
}

// The encoding of v as a string of bytes.
template <class T>
std::string encodeString(const T& v) {
  Writer w;
  encode(w, v);
  return w.str();
}

// Decodes a T that must take exactly the n bytes at p.
template <class T>
T decodeBytes(const void* p, std::size_t n, unsigned maxDepth = defaultMaxDepth) {
  Reader r(p, n, maxDepth);
  T v = decode<T>(r);
  r.expectEnd();
  return v;
}

template <class T>
T decodeString(std::string_view s, unsigned maxDepth = defaultMaxDepth) {
  return decodeBytes<T>(s.data(), s.size(), maxDepth);
}

// ---------------------------------------------------------------- scalars

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Traits<T> {
  using U = std::make_unsigned_t<T>;
  static constexpr std::size_t minSize = sizeof(T);
  static void encode(Writer& w, T v) { w.fixed<U>(static_cast<U>(v)); }
  static T decode(Reader& r) { return static_cast<T>(r.fixed<U>()); }
};

template <>
struct Traits<bool> {
  static constexpr std::size_t minSize = 1;
  static void encode(Writer& w, bool v) { w.byte(v ? 1 : 0); }
  static bool decode(Reader& r) {
    std::uint8_t b = r.byte();
    if (b > 1) r.failValue("bad boolean", b);
    return b == 1;
  }
};

template <>
struct Traits<double> {
  static constexpr std::size_t minSize = 8;
  static void encode(Writer& w, double v) { w.fixed(std::bit_cast<std::uint64_t>(v)); }
  static double decode(Reader& r) { return std::bit_cast<double>(r.fixed<std::uint64_t>()); }
};

template <>
struct Traits<std::monostate> {
  static constexpr std::size_t minSize = 0;
  static void encode(Writer&, std::monostate) {}
  static std::monostate decode(Reader&) { return {}; }
};

template <>
struct Traits<std::string> {
  static constexpr std::size_t minSize = 4;
  static void encode(Writer& w, const std::string& s) {
    w.length(s.size());
    w.bytes(s.data(), s.size());
  }
  static std::string decode(Reader& r) {
    std::size_t n = r.count(1);
    return std::string(reinterpret_cast<const char*>(r.take(n)), n);
  }
};

// Enumerations declared with ZINTRA_CODEC_ENUM: one byte, 0..last.
template <class E>
  requires(std::is_enum_v<E> && requires { zintraCodecEnumLast(TypeTag<E>{}); })
struct Traits<E> {
  using U = std::underlying_type_t<E>;
  static constexpr U last = static_cast<U>(zintraCodecEnumLast(TypeTag<E>{}));
  static_assert(last >= 0 && last <= 255, "an encoded enumeration takes the values 0..255");
  static constexpr std::size_t minSize = 1;
  static void encode(Writer& w, E v) {
    U u = static_cast<U>(v);
    if (u < 0 || u > last) throw std::logic_error("Codec: enumeration value out of range");
    w.byte(static_cast<std::uint8_t>(u));
  }
  static E decode(Reader& r) {
    std::uint8_t b = r.byte();
    if (b > static_cast<unsigned>(last)) r.failValue("bad enumeration value", b);
    return static_cast<E>(b);
  }
};

// ---------------------------------------------------------------- containers

namespace detail {
template <class T>
inline constexpr bool isByte = std::is_integral_v<T> && sizeof(T) == 1 && !std::is_same_v<T, bool>;

// Reserving for a claimed count is bounded by the input (count checks) and
// further capped, so a cheap-to-encode but large element type cannot turn a
// small input into a large allocation before its elements are read.
template <class T>
inline std::size_t reserveFor(std::size_t count) {
  return std::min(count, std::size_t{1 << 20} / sizeof(T) + 1);
}
}  // namespace detail

template <class T, class A>
struct Traits<std::vector<T, A>> {
  static constexpr std::size_t minSize = 4;
  static void encode(Writer& w, const std::vector<T, A>& v) {
    w.length(v.size());
    if constexpr (detail::isByte<T>) {
      w.bytes(v.data(), v.size());
    } else {
      for (const auto& x : v) Codec::encode<T>(w, x);
    }
  }
  static std::vector<T, A> decode(Reader& r) {
    static_assert(Codec::minSize<T> > 0, "a vector's elements must take at least one byte each");
    Reader::Nested nest(r);
    std::size_t n = r.count(Codec::minSize<T>);
    std::vector<T, A> v;
    if constexpr (detail::isByte<T>) {
      const std::uint8_t* p = r.take(n);
      v.resize(n);
      if (n) std::memcpy(v.data(), p, n);
    } else {
      v.reserve(detail::reserveFor<T>(n));
      for (std::size_t i = 0; i < n; ++i) v.push_back(Codec::decode<T>(r));
    }
    return v;
  }
};

template <class T, std::size_t N>
struct Traits<std::array<T, N>> {
  static constexpr std::size_t minSize = detail::mulSizes(N, Codec::minSize<T>);
  static void encode(Writer& w, const std::array<T, N>& a) {
    if constexpr (detail::isByte<T>) {
      w.bytes(a.data(), N);
    } else {
      for (const auto& x : a) Codec::encode<T>(w, x);
    }
  }
  static std::array<T, N> decode(Reader& r) {
    std::array<T, N> a{};
    if constexpr (detail::isByte<T>) {
      if constexpr (N > 0) std::memcpy(a.data(), r.take(N), N);
    } else {
      for (auto& x : a) x = Codec::decode<T>(r);
    }
    return a;
  }
};

template <class K, class V, class C, class A>
struct Traits<std::map<K, V, C, A>> {
  static constexpr std::size_t minSize = 4;
  static void encode(Writer& w, const std::map<K, V, C, A>& m) {
    w.length(m.size());
    for (const auto& [k, v] : m) {
      Codec::encode<K>(w, k);
      Codec::encode<V>(w, v);
    }
  }
  static std::map<K, V, C, A> decode(Reader& r) {
    constexpr std::size_t item = detail::addSizes({Codec::minSize<K>, Codec::minSize<V>});
    static_assert(item > 0, "a map's entries must take at least one byte each");
    Reader::Nested nest(r);
    std::size_t n = r.count(item);
    std::map<K, V, C, A> m;
    for (std::size_t i = 0; i < n; ++i) {
      K k = Codec::decode<K>(r);
      V v = Codec::decode<V>(r);
      std::size_t before = m.size();
      m.emplace_hint(m.end(), std::move(k), std::move(v));
      if (m.size() == before) r.fail("duplicate map key");
    }
    return m;
  }
};

template <class T>
struct Traits<std::optional<T>> {
  static constexpr std::size_t minSize = 1;
  static void encode(Writer& w, const std::optional<T>& o) {
    w.byte(o ? 1 : 0);
    if (o) Codec::encode<T>(w, *o);
  }
  static std::optional<T> decode(Reader& r) {
    std::uint8_t b = r.byte();
    if (b > 1) r.failValue("bad optional flag", b);
    if (b == 0) return std::nullopt;
    return std::optional<T>(Codec::decode<T>(r));
  }
};

// A box, the way recursive types refer to themselves.  A null pointer is
// encoded as an absent value.
template <class T>
struct Traits<std::shared_ptr<T>> {
  using Plain = std::remove_const_t<T>;
  static constexpr std::size_t minSize = 1;
  static void encode(Writer& w, const std::shared_ptr<T>& p) {
    w.byte(p ? 1 : 0);
    if (p) Codec::encode<Plain>(w, *p);
  }
  static std::shared_ptr<T> decode(Reader& r) {
    std::uint8_t b = r.byte();
    if (b > 1) r.failValue("bad box flag", b);
    if (b == 0) return nullptr;
    Reader::Nested nest(r);
    return std::make_shared<Plain>(Codec::decode<Plain>(r));
  }
};

template <class A, class B>
struct Traits<std::pair<A, B>> {
  static constexpr std::size_t minSize = detail::addSizes({Codec::minSize<A>, Codec::minSize<B>});
  static void encode(Writer& w, const std::pair<A, B>& p) {
    Codec::encode<A>(w, p.first);
    Codec::encode<B>(w, p.second);
  }
  static std::pair<A, B> decode(Reader& r) {
    // Braced initialisation reads the members left to right.
    return std::pair<A, B>{Codec::decode<A>(r), Codec::decode<B>(r)};
  }
};

template <class... Ts>
struct Traits<std::tuple<Ts...>> {
  static constexpr std::size_t minSize = detail::addSizes({std::size_t{0}, Codec::minSize<Ts>...});
  static void encode(Writer& w, const std::tuple<Ts...>& t) {
    std::apply([&w](const Ts&... xs) { (Codec::encode<Ts>(w, xs), ...); }, t);
  }
  static std::tuple<Ts...> decode([[maybe_unused]] Reader& r) { return std::tuple<Ts...>{Codec::decode<Ts>(r)...}; }
};

// ---------------------------------------------------------------- variants

template <class... Ts>
struct Traits<std::variant<Ts...>> {
  static_assert(dependentFalse<std::variant<Ts...>>, "declare the variant's tags with ZINTRA_CODEC_VARIANT");
};

template <class... Ts>
  requires requires { zintraCodecVariantTags(TypeTag<std::variant<Ts...>>{}); }
struct Traits<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr auto tags = zintraCodecVariantTags(TypeTag<V>{});
  static_assert(tags.size() == sizeof...(Ts), "one tag per alternative, in the alternatives' order");

  static constexpr std::array<int, 256> indexOfTag = [] {
    std::array<int, 256> idx{};
    idx.fill(-1);
    for (std::size_t i = 0; i < tags.size(); ++i) idx[tags[i]] = static_cast<int>(i);
    return idx;
  }();
  static constexpr bool distinctTags = [] {
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (indexOfTag[tags[i]] != static_cast<int>(i)) return false;
    return true;
  }();
  static_assert(distinctTags, "a variant's tags must be distinct");

  static constexpr std::size_t minSize = 1;

  static void encode(Writer& w, const V& v) {
    if (v.valueless_by_exception()) throw std::bad_variant_access();
    w.byte(tags[v.index()]);
    std::visit([&w](const auto& x) { Codec::encode<std::decay_t<decltype(x)>>(w, x); }, v);
  }

  static V decode(Reader& r) {
    std::uint8_t t = r.byte();
    int i = indexOfTag[t];
    if (i < 0) r.failValue("bad variant tag", t);
    return readers[static_cast<std::size_t>(i)](r);
  }

 private:
  template <std::size_t I>
  static V decodeAlt(Reader& r) {
    return V(std::in_place_index<I>, Codec::decode<std::variant_alternative_t<I, V>>(r));
  }
  static constexpr auto readers = []<std::size_t... Is>(std::index_sequence<Is...>) {
    return std::array<V (*)(Reader&), sizeof...(Is)>{&decodeAlt<Is>...};
  }(std::index_sequence_for<Ts...>{});
};

// ---------------------------------------------------------------- structs

namespace detail {
template <class P>
struct MemberOf;
template <class M, class C>
struct MemberOf<M C::*> {
  using type = M;
};
template <class T, class... Ps>
constexpr std::tuple<Ps...> fieldList(TypeTag<T>, Ps... ps) {
  return std::tuple<Ps...>{ps...};
}
}  // namespace detail

template <class T>
  requires requires { zintraCodecFields(TypeTag<T>{}); }
struct Traits<T> {
  static constexpr auto fields = zintraCodecFields(TypeTag<T>{});
  static constexpr std::size_t minSize = std::apply(
      [](auto... m) {
        return detail::addSizes({std::size_t{0}, Codec::minSize<typename detail::MemberOf<decltype(m)>::type>...});
      },
      fields);
  static void encode(Writer& w, const T& v) {
    std::apply([&](auto... m) { (Codec::encode<typename detail::MemberOf<decltype(m)>::type>(w, v.*m), ...); },
               fields);
  }
  static T decode([[maybe_unused]] Reader& r) {
    T v{};
    std::apply([&](auto... m) { ((v.*m = Codec::decode<typename detail::MemberOf<decltype(m)>::type>(r)), ...); },
               fields);
    return v;
  }
};

}  // namespace Codec

// ---------------------------------------------------------------- macros

#define ZINTRA_CODEC_PARENS ()
#define ZINTRA_CODEC_EXPAND(...) ZINTRA_CODEC_EXPAND3(ZINTRA_CODEC_EXPAND3(ZINTRA_CODEC_EXPAND3(ZINTRA_CODEC_EXPAND3(__VA_ARGS__))))
#define ZINTRA_CODEC_EXPAND3(...) ZINTRA_CODEC_EXPAND2(ZINTRA_CODEC_EXPAND2(ZINTRA_CODEC_EXPAND2(ZINTRA_CODEC_EXPAND2(__VA_ARGS__))))
#define ZINTRA_CODEC_EXPAND2(...) ZINTRA_CODEC_EXPAND1(ZINTRA_CODEC_EXPAND1(ZINTRA_CODEC_EXPAND1(ZINTRA_CODEC_EXPAND1(__VA_ARGS__))))
#define ZINTRA_CODEC_EXPAND1(...) __VA_ARGS__
#define ZINTRA_CODEC_FOR_EACH(m, t, ...) __VA_OPT__(ZINTRA_CODEC_EXPAND(ZINTRA_CODEC_FOR_EACH_STEP(m, t, __VA_ARGS__)))
#define ZINTRA_CODEC_FOR_EACH_STEP(m, t, a, ...) m(t, a) __VA_OPT__(ZINTRA_CODEC_FOR_EACH_AGAIN ZINTRA_CODEC_PARENS(m, t, __VA_ARGS__))
#define ZINTRA_CODEC_FOR_EACH_AGAIN() ZINTRA_CODEC_FOR_EACH_STEP
#define ZINTRA_CODEC_MEMBER(Type, field) , &Type::field

// The fields of a struct, in encoding order (up to 64).  The struct must be
// default-constructible; fields not listed are not transmitted.
#define ZINTRA_CODEC_FIELDS(Type, ...)                                                   \
  [[maybe_unused]] constexpr auto zintraCodecFields(::Codec::TypeTag<Type> zintraTag) { \
    return ::Codec::detail::fieldList(zintraTag ZINTRA_CODEC_FOR_EACH(ZINTRA_CODEC_MEMBER, Type, __VA_ARGS__)); \
  }

// The tags (0..255, distinct) of a variant's alternatives, in their order.
#define ZINTRA_CODEC_VARIANT(Type, ...) \
  [[maybe_unused]] constexpr auto zintraCodecVariantTags(::Codec::TypeTag<Type>) { \
    return std::to_array<std::uint8_t>({__VA_ARGS__});                           \
  }

// An enumeration whose values are 0..Last.
#define ZINTRA_CODEC_ENUM(Type, Last) \
  [[maybe_unused]] constexpr Type zintraCodecEnumLast(::Codec::TypeTag<Type>) { return Last; }
