// Name: one path component, a non-empty byte string without '/'.
//
// Names are not normalised when created: two different spellings may
// compare equal under an insensitive case mode.  Comparison, hashing and
// normalisation go through Case::ops() at the time of the call, so there is
// deliberately no operator< on Name.
#pragma once

#include <cstdint>
#include <string>

#include "support/codec.hpp"

class Name {
 public:
  // Raises InvalidArgument "Name.fromString(empty string)" for "" (a
  // programming error) and Util::Transient "Filename '%s' contains a '/'".
  static Name fromString(std::string s);
  // For strings already known to satisfy the invariant (components split
  // from a valid Path).
  static Name fromTrusted(std::string s) { return Name(std::move(s)); }

  const std::string& toString() const { return s_; }

  // What a Name received from a peer must be: non-empty, no '/', no NUL,
  // neither "." nor "..".
  static bool valid(const std::string& s);

  static int compare(const Name& a, const Name& b);
  static bool eq(const Name& a, const Name& b) { return compare(a, b) == 0; }
  static std::int64_t hash(const Name& n);
  static Name normalize(const Name& n);
  static bool badEncoding(const Name& n);
  // Whether Windows cannot store a file of that name: a control byte or one
  // of < > : " / \ | ? *, a device name (con, prn, aux, nul, com1-9,
  // lpt1-9, alone or before a dot) in any letter case, or a trailing dot or
  // blank.
  static bool badFile(const Name& n);

  // The byte string itself, whatever the case mode.
  bool sameBytes(const Name& other) const { return s_ == other.s_; }

 private:
  explicit Name(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// On the wire a Name is its string; a decoded one that breaks the invariant
// is a DecodeError (the protocol makes it a fatal error).
namespace Codec {
template <>
struct Traits<Name> {
  static constexpr std::size_t minSize = Traits<std::string>::minSize;
  static void encode(Writer& w, const Name& n) { Traits<std::string>::encode(w, n.toString()); }
  static Name decode(Reader& r) {
    std::string s = Traits<std::string>::decode(r);
    if (!Name::valid(s)) r.fail("invalid file name");
    return Name::fromTrusted(std::move(s));
  }
};
}  // namespace Codec
