/*
 * Holds the case and Unicode preferences in one static record and turns them into one of four
 * constant operations objects. The argument-free init() registers the preferences, the
 * two-argument init() then derives the three pseudo-preferences from the user's choices and the
 * facts about the hosts, and ops() reads only those three. Until registration has happened, ops()
 * answers with plain byte comparison. In each operations class, compare(), hash() and the
 * normalizing methods have to agree on which names are equal, since lookups and checksums rely on
 * it.
 */
#include "fs/case.hpp"

#include "support/unicode.hpp"
#include "support/zutil.hpp"
#include "zbase/util.hpp"

namespace Case {

const std::string caseSensitiveModeDesc = "case sensitive";

namespace {

using Prefs::BoolWithDefaultValue;

struct CasePrefs {
  Prefs::Pref<BoolWithDefaultValue> ignorecase;
  Prefs::Pref<bool> someHostIsInsensitive;
  Prefs::Pref<BoolWithDefaultValue> unicode;
  Prefs::Pref<bool> unicodeEnc;
  Prefs::Pref<bool> unicodeCS;
};

// Built on first use, so a call made during static initialization of another source file still
// finds a constructed record.
CasePrefs& prefs() {
  static CasePrefs p;
  return p;
}

// One cell stands for all five preferences, because the argument-free init() creates them
// together.
bool registered() { return prefs().someHostIsInsensitive.cell != nullptr; }

// Name hashes enter the archive checksum that both hosts compare, so they
// come from the project's own deterministic hash (never negative).
std::int64_t bytesHash(const std::string& s) { return Zutil::hash(s); }

// std::string::compare promises only the sign of its result, while caseOps::compare promises
// exactly -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Adds 0x20 to the Latin-1 capitals, so 0xC9 becomes 0xE9. The gap at 0xD7 is the multiplication
// sign, which has no lower case, and 0xDF is already a small letter. The folding must match that
// of Util::nocase_cmp, or names that compare equal would hash differently.
std::string latin1Lowercase(std::string s) {
  for (char& ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would miss the two upper ranges
    // without this cast.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE))
      ch = static_cast<char>(c + 0x20);
  }
  return s;
}

// The scan covers the whole name, so one malformed sequence anywhere makes the name unusable in
// both Unicode modes.
bool notUtf8(const std::string& s) { return !Unicode::scan(s, 0, s.size()); }

// Names are plain bytes here: nothing is folded or converted, and no byte sequence is rejected as
// badly encoded.
class CaseSensitiveOps final : public caseOps {
 public:
  caseMode mode() const override { return caseMode::CaseSensitive; }
  const std::string& modeDesc() const override { return caseSensitiveModeDesc; }
  int compare(const std::string& a, const std::string& b) const override { return sign(a.compare(b)); }
  std::int64_t hash(const std::string& s) const override { return bytesHash(s); }
  std::string normalizePattern(const std::string& s) const override { return s; }
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(const std::string& s) const override { return s; }
  std::string normalizeFilename(const std::string& s) const override { return s; }
  bool badEncoding(const std::string&) const override { return false; }
};

// Patterns and paths pass through unchanged, so ignoring case is left to the pattern matcher; this
// is the one mode where caseInsensitiveMatch() is true.
class Latin1CaseInsensitiveOps final : public caseOps {
 public:
  caseMode mode() const override { return caseMode::Latin1CaseInsensitive; }
  const std::string& modeDesc() const override {
    static const std::string d = "Latin-1 case insensitive";
    return d;
  }
  int compare(const std::string& a, const std::string& b) const override { return Util::nocase_cmp(a, b); }
  // Folding before hashing gives "README" and "readme" the same hash, as compare() treats them as
  // equal.
  std::int64_t hash(const std::string& s) const override { return bytesHash(latin1Lowercase(s)); }
  std::string normalizePattern(const std::string& s) const override { return s; }
  bool caseInsensitiveMatch() const override { return true; }
  std::string normalizeMatchedString(const std::string& s) const override { return s; }
  std::string normalizeFilename(const std::string& s) const override { return s; }
  bool badEncoding(const std::string&) const override { return false; }
};

// Treats composed and decomposed spellings of a name as one: an e with acute accent may be the
// bytes C3 A9 or 65 CC 81. Hashes, patterns and matched paths use the decomposed form, while local
// paths are built from the composed form.
class UnicodeCaseSensitiveOps final : public caseOps {
 public:
  caseMode mode() const override { return caseMode::UnicodeCaseSensitive; }
  const std::string& modeDesc() const override {
    static const std::string d = "Unicode case sensitive";
    return d;
  }
  int compare(const std::string& a, const std::string& b) const override {
    return Unicode::case_sensitive_compare(a, b);
  }
  std::int64_t hash(const std::string& s) const override { return bytesHash(Unicode::decompose(s)); }
  std::string normalizePattern(const std::string& s) const override { return Unicode::decompose(s); }
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(const std::string& s) const override { return Unicode::decompose(s); }
  std::string normalizeFilename(const std::string& s) const override { return Unicode::compose(s); }
  bool badEncoding(const std::string& s) const override { return notUtf8(s); }
};

// Works like the Unicode case-sensitive mode, but hashes, patterns and matched paths go through
// Unicode::normalize. That form must be equal exactly where case_insensitive_compare returns 0, or
// lookups by hash would miss names.
class UnicodeCaseInsensitiveOps final : public caseOps {
 public:
  caseMode mode() const override { return caseMode::UnicodeCaseInsensitive; }
  const std::string& modeDesc() const override {
    static const std::string d = "Unicode case insensitive";
    return d;
  }
  int compare(const std::string& a, const std::string& b) const override {
    return Unicode::case_insensitive_compare(a, b);
  }
  std::int64_t hash(const std::string& s) const override { return bytesHash(Unicode::normalize(s)); }
  std::string normalizePattern(const std::string& s) const override { return Unicode::normalize(s); }
  // Pattern and path have both been normalized before they meet, so the matcher needs no case
  // folding of its own.
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(const std::string& s) const override { return Unicode::normalize(s); }
  std::string normalizeFilename(const std::string& s) const override { return Unicode::compose(s); }
  bool badEncoding(const std::string& s) const override { return notUtf8(s); }
};

// The four objects carry no data and live as long as the program, so callers may hold the
// reference that ops() returns; it does not follow later changes of mode.
const CaseSensitiveOps caseSensitiveOps;
const Latin1CaseInsensitiveOps latin1CaseInsensitiveOps;
const UnicodeCaseSensitiveOps unicodeCaseSensitiveOps;
const UnicodeCaseInsensitiveOps unicodeCaseInsensitiveOps;

const char* const ignorecaseDoc =
    "When set to {\\tt true}, this flag causes Zintra to treat filenames as case insensitive---i.e., files in "
    "the two replicas whose names differ in (upper- and lower-case) `spelling' are treated as the same file.  "
    "When the flag is set to {\\tt false}, Zintra will treat all filenames as case sensitive.  Ordinarily, "
    "when the flag is set to {\\tt default}, filenames are automatically taken to be case-insensitive if "
    "either host is running Windows or OSX.  In rare circumstances it may be  useful to set the flag manually.";

const char* const unicodeDoc =
    "When set to {\\tt true}, this flag causes Zintra to perform case insensitive file comparisons assuming "
    "Unicode encoding.  This is the default.  When the flag is set to {\\tt false}, a Latin 1 encoding is "
    "assumed.  When Zintra runs in case sensitive mode, this flag only makes a difference if one host is "
    "running Windows or Mac OS X.  Under Windows, the flag selects between using the Unicode or 8bit Windows "
    "API for accessing the filesystem. Under Mac OS X, it selects whether comparing the filenames up to "
    "decomposition, or byte-for-byte.";

const char* const pseudoSummary = "*Pseudo-preference for internal use only";

}  // namespace

// Insensitivity is tested first, so unicodeCS has no effect while someHostIsInsensitive is true.
const caseOps& ops() {
  // Before start-up every pseudo-preference is false.
  if (!registered()) return caseSensitiveOps;
  const CasePrefs& p = prefs();
  // The cast gives both branches the common base type; two unrelated derived classes could not
  // share one conditional expression.
  if (Prefs::read(p.someHostIsInsensitive))
    return Prefs::read(p.unicodeEnc) ? static_cast<const caseOps&>(unicodeCaseInsensitiveOps)
                                     : latin1CaseInsensitiveOps;
  if (Prefs::read(p.unicodeCS)) return unicodeCaseSensitiveOps;
  return caseSensitiveOps;
}

// Default counts as true. The preference is read without a check for registration, so the
// argument-free init() must have run.
bool useUnicode() { return Prefs::read(prefs().unicode) != BoolWithDefaultValue::False; }

// An explicit ignorecase overrides what the hosts suggest. For example, with an insensitive host,
// ignorecase false, unicode default and unicodeCaseSensitive true, insensitive ends up false and
// unicodeCS true, so ops() selects the Unicode case-sensitive mode.
void init(bool someHostIsInsensitive, bool unicodeCaseSensitive) {
  CasePrefs& p = prefs();
  bool insensitive = someHostIsInsensitive;
  switch (Prefs::read(p.ignorecase)) {
    case BoolWithDefaultValue::True: insensitive = true; break;
    case BoolWithDefaultValue::False: insensitive = false; break;
    case BoolWithDefaultValue::Default: break;
  }
  Prefs::set(p.someHostIsInsensitive, insensitive);
  // Both conditions are needed: with unicode set to false, a case-sensitive run compares bytes
  // even if the caller asked for Unicode comparison.
  Prefs::set(p.unicodeCS, useUnicode() && unicodeCaseSensitive);
  // Set in case-sensitive runs too, where ops() does not consult it, because unicodeEnc() also
  // exposes it to other readers.
  Prefs::set(p.unicodeEnc, useUnicode());
}

const Prefs::Pref<BoolWithDefaultValue>& ignorecase() { return prefs().ignorecase; }
const Prefs::Pref<BoolWithDefaultValue>& unicode() { return prefs().unicode; }
const Prefs::Pref<bool>& unicodeEnc() { return prefs().unicodeEnc; }

void init() {
  // Makes a repeated call harmless: the preferences are neither registered twice nor replaced by
  // new cells.
  if (registered()) return;
  CasePrefs& p = prefs();
  p.ignorecase = Prefs::createBoolWithDefault("ignorecase", "!identify upper/lowercase filenames (true/false/default)",
                                              ignorecaseDoc);
  // The pseudo-preferences start false, so between registration and the two-argument init() the
  // mode remains case sensitive.
  p.someHostIsInsensitive = Prefs::createBool("someHostIsInsensitive", false, pseudoSummary, "");
  p.unicode = Prefs::createBoolWithDefault("unicode", "!assume Unicode encoding in case insensitive mode", unicodeDoc);
  p.unicodeEnc = Prefs::createBool("unicodeEnc", false, pseudoSummary, "");
  p.unicodeCS = Prefs::createBool("unicodeCS", false, pseudoSummary, "", true);
}

}  // namespace Case
