// Case: which of the four file-name comparison modes is in force, and the
// operations object for it.  Every ordered map of directory children, every
// archive lookup, path comparison and pattern test goes through Case::ops(),
// chosen afresh at each call from the case pseudo-preferences.
#pragma once

#include <cstdint>
#include <string>

#include "zbase/prefs.hpp"

namespace Case {

enum class caseMode { CaseSensitive = 0, Latin1CaseInsensitive = 1, UnicodeCaseSensitive = 2, UnicodeCaseInsensitive = 3 };

// One immutable singleton per mode.
class caseOps {
 public:
  virtual ~caseOps() = default;
  virtual caseMode mode() const = 0;
  // The archive stores this text as part of its identity: never change it.
  virtual const std::string& modeDesc() const = 0;
  // -1, 0 or 1.
  virtual int compare(const std::string& a, const std::string& b) const = 0;
  // Non-negative, equal for strings that compare() calls equal, and the same
  // on every host and in every run (it enters the archive checksum).
  virtual std::int64_t hash(const std::string& s) const = 0;
  // What a pattern text becomes before it is compiled.
  virtual std::string normalizePattern(const std::string& s) const = 0;
  // Whether patterns are compiled ignoring Latin-1 letter case.
  virtual bool caseInsensitiveMatch() const = 0;
  // What a path becomes before it is matched against patterns.
  virtual std::string normalizeMatchedString(const std::string& s) const = 0;
  // The form of a name read from a directory used to build local paths.
  virtual std::string normalizeFilename(const std::string& s) const = 0;
  // Whether the name is unusable because it is not valid UTF-8.
  virtual bool badEncoding(const std::string& s) const = 0;
};

// The operations of the mode now in force:
//   someHostIsInsensitive and unicodeEnc   -> UnicodeCaseInsensitive
//   someHostIsInsensitive, not unicodeEnc  -> Latin1CaseInsensitive
//   otherwise unicodeCS                    -> UnicodeCaseSensitive
//   otherwise                              -> CaseSensitive
const caseOps& ops();

// "case sensitive"
extern const std::string caseSensitiveModeDesc;

// "unicode" is true or default.
bool useUnicode();

// Called by the driver once every host's platform is known, before any
// replica is scanned: someHostIsInsensitive when some host runs Windows or
// Mac OS X, unicodeCaseSensitive when names are to be compared up to Unicode
// decomposition in a case-sensitive run.  Sets the three pseudo-preferences.
void init(bool someHostIsInsensitive, bool unicodeCaseSensitive);

// The user's choice; the driver may set it to true when the user has not.
const Prefs::Pref<Prefs::BoolWithDefaultValue>& ignorecase();
// The user's choice of Unicode handling (consulted through useUnicode()).
const Prefs::Pref<Prefs::BoolWithDefaultValue>& unicode();
// Unicode encoding in force (read by the graphical interface for display).
const Prefs::Pref<bool>& unicodeEnc();

// Module start-up: registers "ignorecase", "someHostIsInsensitive",
// "unicode", "unicodeEnc" and "unicodeCS".
void init();

}  // namespace Case
