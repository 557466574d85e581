// Name: one path component, a non-empty byte string without '/'.
//
// Names are not normalised when created: two different spellings may
// compare equal under an insensitive case mode.  Comparison, hashing and
// normalisation go through Case::ops() at the time of the call, so there is
// deliberately no operator< on Name.
#pragma once

#include <cstdint>
#include <string>

class Name {
 public:
  // Raises InvalidArgument "Name.fromString(empty string)" for "" (a
  // programming error) and Util::Transient "Filename '%s' contains a '/'".
  static Name fromString(std::string s);
  // For strings already known to satisfy the invariant (components split
  // from a valid Path).
  static Name fromTrusted(std::string s) { return Name(std::move(s)); }

  const std::string& toString() const { return s_; }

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
