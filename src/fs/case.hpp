// Case: which of the four file-name comparison modes is in force, and the
// operations object for it.  Every ordered map of directory children, every
// archive lookup, path comparison and pattern test goes through Case::ops(),
// chosen afresh at each call from the case pseudo-preferences.
#pragma once

#include <cstdint>
#include <string>

namespace Case {

enum class caseMode { CaseSensitive = 0, Latin1CaseInsensitive = 1, UnicodeCaseSensitive = 2, UnicodeCaseInsensitive = 3 };

// One immutable singleton per mode.
class caseOps {
 public:
  virtual ~caseOps() = default;
  virtual caseMode mode() const = 0;
  virtual const std::string& modeDesc() const = 0;
  virtual int compare(const std::string& a, const std::string& b) const = 0;
  // Equal for strings that compare() calls equal; the same on every host.
  virtual std::int64_t hash(const std::string& s) const = 0;
  virtual std::string normalizePattern(const std::string& s) const = 0;
  virtual bool caseInsensitiveMatch() const = 0;
  virtual std::string normalizeMatchedString(const std::string& s) const = 0;
  virtual std::string normalizeFilename(const std::string& s) const = 0;
  virtual bool badEncoding(const std::string& s) const = 0;
};

// The operations of the mode now in force.
const caseOps& ops();

// "case sensitive"
extern const std::string caseSensitiveModeDesc;

void init();

}  // namespace Case
