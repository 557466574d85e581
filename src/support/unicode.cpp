/*
 * Reads UTF-8 and derives from it canonical forms, orderings, composed text and UTF-16, driven by
 * constant lookup tables. The canonical forms and the UTF-16 conversions size a buffer for the
 * worst growth, write at a running offset and trim it at the end. Comparison walks bytes while
 * they are ASCII and otherwise builds and compares the whole forms. Malformed text makes the
 * decoder raise Invalid: normalize, decompose and compose catch it and return a fallback, while
 * the conversions to UTF-16 let it reach the caller. No state survives a call.
 */
#include "support/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/unicode_tables.hpp"
#include "zbase/errors.hpp"

namespace Unicode {

namespace T = Unicode_tables;

namespace {

using Byte = unsigned char;
constexpr std::int32_t malformed = -1;

// The unsigned cast matters: a plain char may be negative, which would break the range tests and
// shifts on lead bytes.
Byte at(const std::string& s, std::size_t i) { return static_cast<Byte>(s[i]); }

// Tests the bound before reading, so a character cut off at end counts as malformed.
bool continuation(const std::string& s, std::size_t i, std::size_t end) {
  return i < end && (at(s, i) & 0xC0) == 0x80;
}

// Decodes the character at s[i] (advancing i past it), or gives `malformed`.
// Surrogates in three bytes are accepted; the strict scan rejects them.
std::int32_t next(const std::string& s, std::size_t& i, std::size_t end) {
  Byte b = at(s, i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  // 0x80 to 0xBF are continuation bytes without a lead, and 0xC0 and 0xC1 could only start
  // overlong forms of ASCII.
  if (b < 0xC2) return malformed;
  if (b < 0xE0) {
    if (!continuation(s, i + 1, end)) return malformed;
    // For example C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
    std::int32_t c = (b & 0x1F) << 6 | (at(s, i + 1) & 0x3F);
    i += 2;
    return c;
  }
  if (b < 0xF0) {
    if (!continuation(s, i + 1, end) || !continuation(s, i + 2, end)) return malformed;
    std::int32_t c = (b & 0x0F) << 12 | (at(s, i + 1) & 0x3F) << 6 | (at(s, i + 2) & 0x3F);
    // Refuses overlong forms, so that each character has a single accepted spelling.
    if (c < 0x800) return malformed;
    i += 3;
    return c;
  }
  if (!continuation(s, i + 1, end) || !continuation(s, i + 2, end) || !continuation(s, i + 3, end))
    return malformed;
  // Leads 0xF8 and above give values past U+10FFFF here and are refused.
  std::int32_t c = (b & 0x0F) << 18 | (at(s, i + 1) & 0x3F) << 12 | (at(s, i + 2) & 0x3F) << 6 |
                   (at(s, i + 3) & 0x3F);
  if (c < 0x10000 || c > 0x10FFFF) return malformed;
  i += 4;
  return c;
}

std::uint32_t decode(const std::string& s, std::size_t& i) {
  std::int32_t c = next(s, i, s.size());
  if (c == malformed) throw Invalid();
  return static_cast<std::uint32_t>(c);
}

// Writes the UTF-8 of c at out[o] and advances o.
void put(std::string& out, std::size_t& o, std::uint32_t c) {
  // The caller must have made room, since nothing here checks o against the size of out.
  // Surrogates are written as three bytes, like any other value in that range.
  if (c < 0x80) {
    out[o++] = static_cast<char>(c);
  } else if (c < 0x800) {
    out[o++] = static_cast<char>(0xC0 | c >> 6);
    out[o++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[o++] = static_cast<char>(0xE0 | c >> 12);
    out[o++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[o++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out[o++] = static_cast<char>(0xF0 | c >> 18);
    out[o++] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[o++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[o++] = static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append(std::string& out, std::uint32_t c) {
  std::string buf(4, '\0');
  std::size_t n = 0;
  put(buf, n, c);
  out.append(buf, 0, n);
}

// Two-stage lookup: the first 256 bytes give a page number for each block of 256 characters. Page
// 0 means the whole block has class 0 and takes no space, so stored pages count from 1. Characters
// past U+FFFF get class 0 and are therefore never reordered.
int combiningClass(std::uint32_t c) {
  if (c >= 0x10000) return 0;
  Byte page = T::combiningClasses[c >> 8];
  return page == 0 ? 0 : T::combiningClasses[256 + (page - 1) * 256 + (c & 0xFF)];
}

constexpr std::uint32_t hangulFirst = 0xAC00, hangulLast = 0xD7A3;
// jamoT lies one before the first trailing consonant, so that index 0 can mean a syllable without
// one.
constexpr std::uint32_t jamoL = 0x1100, jamoV = 0x1161, jamoT = 0x11A7;
constexpr std::uint32_t countV = 21, countT = 28, countVT = countV * countT;  // 588

// The tables of one canonical form. pageIndex, looked up by c >> 6, picks a block of 64 entries in
// high and low. A high of 0 keeps the character, 1 lets Hangul syllables be split by arithmetic,
// and 2 or more forms with low an offset into replacements, where a length byte precedes the text.
struct Form {
  const std::uint8_t* ascii;
  const std::uint8_t* pageIndex;
  const std::uint8_t* high;
  const std::uint8_t* low;
  const std::uint8_t* replacements;
};

constexpr Form foldForm{T::foldAscii, T::foldPageIndex, T::foldHigh, T::foldLow, T::foldReplacements};
constexpr Form decompForm{T::decompAscii, T::decompPageIndex, T::decompHigh, T::decompLow,
                          T::decompReplacements};

// Stable sort of each run of combining marks by class; bytes keep their
// count, so this works in place.
void canonicalOrder(std::string& s) {
  struct Mark {
    int cls;
    std::uint32_t c;
  };
  std::vector<Mark> run;
  std::size_t runStart = 0;
  auto flush = [&] {
    if (run.size() > 1 &&
        !std::is_sorted(run.begin(), run.end(), [](const Mark& x, const Mark& y) { return x.cls < y.cls; })) {
      // Stability is required: marks of equal class must keep their order, because swapping them
      // would change the text's meaning.
      std::stable_sort(run.begin(), run.end(), [](const Mark& x, const Mark& y) { return x.cls < y.cls; });
      std::size_t o = runStart;
      for (const Mark& m : run) put(s, o, m.c);
    }
    run.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t c = decode(s, i);
    int cls = combiningClass(c);
    if (cls == 0) {
      flush();
    } else {
      if (run.empty()) runStart = start;
      run.push_back({cls, c});
    }
  }
  // A run that reaches the end of the text has no following class 0 character to flush it.
  flush();
}

// One of the two canonical forms; raises Invalid for malformed s.
std::string canonicalForm(const std::string& s, const Form& f) {
  // Six output bytes are allowed for each input byte, and the writes below do not check this.
  // Replacement entries must stay within that ratio; a Hangul syllable grows only from three bytes
  // to at most nine.
  std::string out(6 * s.size(), '\0');
  std::size_t o = 0;
  bool marks = false;
  std::size_t i = 0;
  while (i < s.size()) {
    Byte b = at(s, i);
    if (b < 0x80) {
      out[o++] = static_cast<char>(f.ascii[b]);
      ++i;
      continue;
    }
    std::size_t start = i;
    std::uint32_t c = decode(s, i);
    if (c < 0x10000) {
      std::size_t k = f.pageIndex[c >> 6] * 64 + (c & 0x3F);
      Byte high = f.high[k];
      if (high >= 2) {
        // With high 3 and low 5 the entry starts at 256 + 5 = 261. A length of 0 removes the
        // character from the form.
        const std::uint8_t* r = f.replacements + (high - 2) * 256 + f.low[k];
        std::copy_n(r + 1, r[0], out.data() + o);
        o += r[0];
        // The replacement may contain marks, so the ordering pass is requested without inspecting
        // it.
        marks = true;
        continue;
      }
      if (high == 1 && c >= hangulFirst && c <= hangulLast) {
        // U+D55C is syllable 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives
        // U+1161, and 10588 % 28 = 4 gives U+11AB.
        std::uint32_t syllable = c - hangulFirst;
        put(out, o, jamoL + syllable / countVT);
        put(out, o, jamoV + syllable % countVT / countT);
        if (syllable % countT != 0) put(out, o, jamoT + syllable % countT);
        continue;
      }
      marks = marks || combiningClass(c) != 0;
    }
    std::copy_n(s.data() + start, i - start, out.data() + o);
    o += i - start;
  }
  out.resize(o);
  if (marks) canonicalOrder(out);
  return out;
}

// Works on single bytes as Latin-1, so it cannot fail. The ranges leave out 0xD7, the
// multiplication sign, and stop before 0xDF, which has no capital 32 below it.
std::string latin1Lowercase(const std::string& s) {
  std::string out = s;
  for (char& ch : out) {
    Byte b = static_cast<Byte>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE))
      ch = static_cast<char>(b + 32);
  }
  return out;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The byte-wise walk decides while it sees only ASCII; any other byte hands
// the decision to the forms.  That includes a non-ASCII byte just past the end
// of the shorter text: what follows may vanish from the form (ignorable
// characters), and the order must agree with the equality of the forms.
template <typename Fold, typename MakeForm>
int compareBy(const std::string& a, const std::string& b, Fold fold, MakeForm form) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    Byte x = at(a, i), y = at(b, i);
    // The forms are built from the whole texts, not from position i, because a mark here can
    // belong to a character already passed.
    if ((x | y) & 0x80) return sign(form(a).compare(form(b)));
    x = fold(x);
    y = fold(y);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  const std::string& longer = a.size() > b.size() ? a : b;
  // Comparing "e" with "e" plus U+0301 gets here: the common part is equal, but the next byte is
  // 0xCC.
  if (at(longer, n) & 0x80) return sign(form(a).compare(form(b)));
  return a.size() < b.size() ? -1 : 1;
}

// A cheap filter ahead of the searches in composite. Page 0 stands for a block with no combinable
// character and 255 for a full one; other pages are bitmaps of 32 bytes, numbered from 1.
bool combinable(std::uint32_t c) {
  if (c >= 0x10000) return false;
  Byte page = T::combinableBitmap[c >> 8];
  if (page == 0) return false;
  if (page == 255) return true;
  return T::combinableBitmap[256 + (page - 1) * 32 + ((c & 0xFF) >> 3)] >> (c & 7) & 1;
}

// The composite of first + second, or 0.
std::uint32_t composite(std::uint32_t first, std::uint32_t second) {
  if (second >= jamoV && second < jamoV + countV) {
    // U+1112 is the last of the 19 leading consonants. U+1112 with U+1161 gives 0xAC00 + 18 * 588
    // = U+D558.
    if (first >= jamoL && first <= 0x1112) return hangulFirst + (first - jamoL) * countVT + (second - jamoV) * countT;
    return 0;
  }
  if (second > jamoT && second < jamoT + countT) {
    // Only a syllable without a trailing consonant, a multiple of 28 from the first, can take one:
    // U+D558 with U+11AB gives U+D55C.
    if (first >= hangulFirst && first <= hangulLast && (first - hangulFirst) % countT == 0)
      return first + (second - jamoT);
    return 0;
  }
  const auto* idxEnd = T::compositionIndex + T::compositionIndexSize;
  const auto* idx = std::lower_bound(T::compositionIndex, idxEnd, second,
                                     [](const std::uint32_t* e, std::uint32_t v) { return e[0] < v; });
  if (idx == idxEnd || (*idx)[0] != second) return 0;
  // The index is sorted by second character; its other word packs the number of pairs in the high
  // 16 bits and their start in the low 16. The pairs in that slice must be sorted by first
  // character for the search below.
  const auto* begin = T::compositionPairs + ((*idx)[1] & 0xFFFF);
  const auto* end = begin + ((*idx)[1] >> 16);
  const auto* p =
      std::lower_bound(begin, end, first, [](const std::uint32_t* e, std::uint32_t v) { return e[0] < v; });
  return p != end && (*p)[0] == first ? (*p)[1] : 0;
}

void putUnit(std::string& out, std::size_t& o, std::uint32_t u) {
  out[o++] = static_cast<char>(u & 0xFF);
  out[o++] = static_cast<char>(u >> 8);
}

std::string toUtf16(const std::string& s, bool fileName) {
  // One input byte yields at most one unit, and four bytes yield two. The extra two bytes stay
  // zero and become the terminator kept by the final resize.
  std::string out(2 * s.size() + 2, '\0');
  std::size_t o = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    Byte b = at(s, i);
    if (b < 0x80) {
      std::uint32_t u = b;
      if (fileName) {
        // Space and dot get special values only at the end of a path component: in "a. " the space
        // becomes 0xF028, while the dot goes through the table.
        bool endOfName = i + 1 == s.size() || s[i + 1] == '/';
        if (endOfName && b == ' ')
          u = 0xF028;
        else if (endOfName && b == '.')
          u = 0xF029;
        else
          u = T::fileNameToPrivate[b];
      }
      putUnit(out, o, u);
      ++i;
      continue;
    }
    std::uint32_t c = decode(s, i);
    if (c < 0x10000) {
      putUnit(out, o, c);
    } else {
      // U+1F600 becomes D83D DE00. The low half needs no subtraction, as 0x10000 has its low ten
      // bits clear.
      putUnit(out, o, 0xD800 + ((c - 0x10000) >> 10));
      putUnit(out, o, 0xDC00 + (c & 0x3FF));
    }
  }
  out.resize(o + 2);
  return out;
}

std::string fromUtf16(const std::string& s, bool fileName) {
  // A unit needs at most three bytes, and a surrogate pair only four for its two units.
  std::string out(s.size() / 2 * 3, '\0');
  std::size_t o = 0;
  std::size_t i = 0;
  auto unit = [&](std::size_t k) { return static_cast<std::uint32_t>(at(s, k) | at(s, k + 1) << 8); };
  // Stops at the first zero unit or the end, ignoring an odd last byte. An unpaired surrogate is
  // written as three bytes, which the decoder accepts on the way back.
  while (i + 1 < s.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      std::uint32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        put(out, o, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    if (fileName && u >= 0xF001 && u <= 0xF029) u = T::privateToFileName[u - 0xF000];
    put(out, o, u);
  }
  out.resize(o);
  return out;
}

}  // namespace

bool scan(const std::string& s, std::size_t from, std::size_t to) {
  if (from > to || to > s.size()) throw InvalidArgument("Unicode.scan");
  std::size_t i = from;
  while (i < to) {
    std::size_t start = i;
    // Passing to as the end makes a character that straddles it malformed, even when s continues.
    std::int32_t c = next(s, i, to);
    if (c == malformed || c == 0) return false;
    // The refused values all take exactly three bytes, so the length test spares other characters
    // the comparisons.
    if (i - start == 3 && ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)) return false;
  }
  return true;
}

bool check_utf_8(const std::string& s) { return scan(s, 0, s.size()); }

std::string normalize(const std::string& s) {
  try {
    return canonicalForm(s, foldForm);
  } catch (const Invalid&) {
    // One malformed byte sends the whole text down this path, so its valid multibyte characters
    // are treated as Latin-1 bytes too.
    return latin1Lowercase(s);
  }
}

std::string decompose(const std::string& s) {
  try {
    return canonicalForm(s, decompForm);
  } catch (const Invalid&) {
    return s;
  }
}

int case_insensitive_compare(const std::string& a, const std::string& b) {
  // foldAscii also serves foldForm, so the byte-wise walk and the normalized forms agree on ASCII.
  return compareBy(a, b, [](Byte x) { return T::foldAscii[x]; }, normalize);
}

int case_sensitive_compare(const std::string& a, const std::string& b) {
  return compareBy(a, b, [](Byte x) { return x; }, decompose);
}

std::string compose(const std::string& s) {
  try {
    std::string out;
    out.reserve(s.size());
    std::size_t lastPos = std::string::npos;  // where the last kept character starts in out
    std::uint32_t last = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t start = i;
      std::uint32_t c = decode(s, i);
      // Only neighbours are joined: a character that does not combine becomes the new last one. A
      // composite stays last, so a leading consonant, vowel and trailing consonant merge in two
      // steps.
      if (lastPos != std::string::npos && combinable(c)) {
        if (std::uint32_t comp = composite(last, c)) {
          out.resize(lastPos);
          append(out, comp);
          last = comp;
          continue;
        }
      }
      lastPos = out.size();
      out.append(s, start, i - start);
      last = c;
    }
    return out;
  } catch (const Invalid&) {
    return s;
  }
}

std::string to_utf_16(const std::string& s) { return toUtf16(s, false); }
std::string to_utf_16_filename(const std::string& s) { return toUtf16(s, true); }
std::string from_utf_16(const std::string& s) { return fromUtf16(s, false); }
std::string from_utf_16_filename(const std::string& s) { return fromUtf16(s, true); }

// At each position the first table sequence whose byte ranges all match is copied whole. A byte
// that starts none is taken as Latin-1 and widened to two bytes, so 0xE9 becomes C3 A9, and a zero
// byte becomes a space.
std::string protect(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    for (const T::Utf8Sequence& seq : T::utf8Sequences) {
      // A sequence that would run past the end cannot match, so a truncated character is converted
      // byte by byte.
      if (i + seq.length > s.size()) continue;
      std::size_t k = 0;
      while (k < seq.length && at(s, i + k) >= seq.bytes[k].lo && at(s, i + k) <= seq.bytes[k].hi) ++k;
      if (k == seq.length) {
        len = seq.length;
        break;
      }
    }
    if (len > 0) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    Byte b = at(s, i++);
    if (b == 0) {
      out += ' ';
    } else {
      out += static_cast<char>(0xC0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace Unicode
