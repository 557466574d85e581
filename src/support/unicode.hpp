// Unicode: the operations on file names held as UTF-8 byte strings.
//
// Two canonical forms follow the HFS Plus file-name rules: canonical
// decomposition of the Basic Multilingual Plane except U+2000..U+2FFF and
// U+F900..U+FAFF, Hangul decomposed algorithmically, combining marks in
// canonical order; the case-insensitive form also folds case and drops the
// ignorable characters (U+200C..U+200F, U+202A..U+202E, U+206A..U+206F,
// U+FEFF).  Code points above U+FFFF are never changed.  The data comes from
// Unicode_tables and is frozen: names are ordered and hashed by it.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace Unicode {

// Malformed UTF-8.  Only to_utf_16 and to_utf_16_filename let it out.
struct Invalid : std::exception {
  const char* what() const noexcept override { return "Unicode.Invalid"; }
};

// Whether s is strict UTF-8: no NUL, no overlong or truncated sequence, no
// surrogate, U+FFFE or U+FFFF, nothing above U+10FFFF.  Never raises.
bool check_utf_8(const std::string& s);
// The same check over the bytes [from, to) of s; a sequence running past `to`
// is malformed.  InvalidArgument "Unicode.scan" when the range is not inside s.
bool scan(const std::string& s, std::size_t from, std::size_t to);

// The case-insensitive form.  For malformed s: s with every byte lower-cased
// by the Latin-1 rule ('A'-'Z', 0xC0-0xD6, 0xD8-0xDE gain 32).
std::string normalize(const std::string& s);
// The case-sensitive form (decomposition without folding; ignorable
// characters kept).  Malformed s is returned unchanged.
std::string decompose(const std::string& s);

// -1, 0 or 1.  Always the byte-wise order of normalize(a) and normalize(b);
// names made only of ASCII are compared without building the forms.
int case_insensitive_compare(const std::string& a, const std::string& b);
// The same with decompose and without folding.
int case_sensitive_compare(const std::string& a, const std::string& b);

// Canonical composition (each combinable character is tried against the
// character just before it).  Malformed s is returned unchanged.
std::string compose(const std::string& s);

// UTF-16LE of UTF-8 s followed by two zero bytes; NUL bytes become zero
// units.  Raises Invalid for malformed s.
std::string to_utf_16(const std::string& s);
// The same, writing the characters Windows forbids in names as private-use
// units: U+0001..U+001F as U+F001..U+F01F, '"' '*' ':' '<' '>' '?' '\\' '|'
// as U+F020..U+F027, and a space or period that ends a name (before '/' or
// the end) as U+F028 or U+F029.
std::string to_utf_16_filename(const std::string& s);
// UTF-8 of UTF-16LE s up to the first zero unit or the end; a lone surrogate
// is written as its own three-byte sequence, an odd last byte is ignored.
// Never raises.
std::string from_utf_16(const std::string& s);
// The same, mapping U+F001..U+F029 back to their ASCII characters.
std::string from_utf_16_filename(const std::string& s);

// A valid UTF-8 copy of any byte string for display: well-formed sequences
// stay, NUL becomes a space, every other byte b becomes the Latin-1
// character b.  Never raises.
std::string protect(const std::string& s);

}  // namespace Unicode
