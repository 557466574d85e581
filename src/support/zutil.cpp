#include "support/zutil.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "system/system_impl.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Zutil {

namespace {
// Held through shared pointers so that a printer may replace itself (or be
// replaced by something it calls) while it runs: the caller keeps it alive.
std::shared_ptr<const ProgressPrinter>& progressPrinter() {
  static std::shared_ptr<const ProgressPrinter> p;
  return p;
}
std::shared_ptr<const UpdateStatusPrinter>& updateStatusPrinter() {
  static std::shared_ptr<const UpdateStatusPrinter> p;
  return p;
}
}  // namespace

void setProgressPrinter(ProgressPrinter f) {
  progressPrinter() = f ? std::make_shared<const ProgressPrinter>(std::move(f)) : nullptr;
}

void showProgress(ItemId id, ByteCount bytes, const std::string& tag) {
  if (id == dummyItemId) return;
  if (std::shared_ptr<const ProgressPrinter> p = progressPrinter()) (*p)(id, bytes, tag);
}

void setUpdateStatusPrinter(std::optional<UpdateStatusPrinter> f) {
  updateStatusPrinter() = f && *f ? std::make_shared<const UpdateStatusPrinter>(std::move(*f)) : nullptr;
}

void showUpdateStatus(const std::string& text) {
  if (std::shared_ptr<const UpdateStatusPrinter> p = updateStatusPrinter())
    (*p)(text);
  else
    Trace::statusDetail(text);
}

// ---------------------------------------------------------------- versions

const std::string& versionText() {
  // clang (the fuzzing builds) names itself; g++ is named by the build's
  // platform, whose own text may be a packager's ("12-posix").
  static const std::string t = [] {
    const std::string compiler = __VERSION__;
    const bool named = compiler.find("lang") != std::string::npos;
    return std::string(ProjectInfo::myVersion) + " (" + (named ? compiler : System_impl::toolChain()) + ")";
  }();
  return t;
}

const std::string& nameAndVersion() {
  static const std::string t = std::string(programName) + " " + versionText();
  return t;
}

// ---------------------------------------------------------------- hashes

namespace {

constexpr std::uint64_t signMask = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The finaliser of splitmix64: spreads every input bit over the result.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::int64_t positive(std::uint64_t x) { return static_cast<std::int64_t>(x & signMask); }

}  // namespace

std::int64_t hash2(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic: the products wrap instead of overflowing.
  return positive(17 * static_cast<std::uint64_t>(a) + 257 * static_cast<std::uint64_t>(b));
}

std::int64_t hash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return positive(mix(h ^ s.size()));
}

std::int64_t hashInteger(std::int64_t n) { return positive(mix(static_cast<std::uint64_t>(n) + 0x9e3779b97f4a7c15ULL)); }

std::int64_t hashCombine(std::int64_t seed, std::int64_t h) {
  std::uint64_t s = static_cast<std::uint64_t>(seed);
  return positive(mix(s ^ (static_cast<std::uint64_t>(h) + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2))));
}

// ---------------------------------------------------------------- byte counts

namespace ByteCounts {

ByteCount ofFloat(double f) {
  // Casting a NaN or an out-of-range double is undefined; saturate instead.
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775807.0) return std::numeric_limits<ByteCount>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<ByteCount>::min();
  return static_cast<ByteCount>(f);
}

std::string toString(ByteCount n) { return std::to_string(n); }

int toInt(ByteCount n) {
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    throw InvalidArgument("Zutil.ByteCount.toInt");
  return static_cast<int>(n);
}

std::int64_t hash(ByteCount n) {
  return hash2(n, static_cast<std::int64_t>(static_cast<std::uint64_t>(n) >> 31));
}

}  // namespace ByteCounts

double percentageOfTotalSize(ByteCount current, ByteCount total) {
  if (total == 0) return 100.0;
  return static_cast<double>(current) * 100.0 / static_cast<double>(total);
}

// ---------------------------------------------------------------- item ids

namespace ItemIds {

int toLine(ItemId id) {
  if (id == dummy) throw InvalidArgument("Zutil.ItemId.toLine");
  return id;
}

std::string toString(ItemId id) { return id == dummy ? "<dummy>" : std::to_string(id); }

}  // namespace ItemIds

// ---------------------------------------------------------------- quoting

std::string quotes(const std::string& s) {
  const bool nativeWindows = Util::osKind() == Util::OsKind::Win32 && !Util::onCygwin();
  const char q = nativeWindows ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\'' && !nativeWindows)
      out += "'\\''";
    else
      out += c;
  }
  out += q;
  return out;
}

void init() {}

}  // namespace Zutil
