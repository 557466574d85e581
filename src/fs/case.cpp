#include "fs/case.hpp"

#include "support/zutil.hpp"

namespace Case {

const std::string caseSensitiveModeDesc = "case sensitive";

namespace {

// Name hashes enter the archive checksum that both hosts compare, so they
// come from the project's own deterministic hash.
std::int64_t bytesHash(const std::string& s) { return Zutil::hash(s); }

class CaseSensitiveOps final : public caseOps {
 public:
  caseMode mode() const override { return caseMode::CaseSensitive; }
  const std::string& modeDesc() const override { return caseSensitiveModeDesc; }
  int compare(const std::string& a, const std::string& b) const override {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  std::int64_t hash(const std::string& s) const override { return bytesHash(s); }
  std::string normalizePattern(const std::string& s) const override { return s; }
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(const std::string& s) const override { return s; }
  std::string normalizeFilename(const std::string& s) const override { return s; }
  bool badEncoding(const std::string&) const override { return false; }
};

}  // namespace

const caseOps& ops() {
  static const CaseSensitiveOps caseSensitive;
  return caseSensitive;
}

void init() {}

}  // namespace Case
