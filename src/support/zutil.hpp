// Zutil: version values, byte counts, item numbers, the replaceable
// progress and update-status printers, deterministic hashes and shell
// quoting.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/projectinfo.hpp"

namespace Zutil {

using ByteCount = std::int64_t;
using ItemId = int;
constexpr ItemId dummyItemId = -1;

// (item id, bytes done, tag) -> shows the transfer progress of that item.
// The initial printer does nothing; so does an empty function.
using ProgressPrinter = std::function<void(ItemId, ByteCount, const std::string&)>;
void setProgressPrinter(ProgressPrinter f);
// Nothing for the dummy item id.  A printer may install another while it
// runs; the running one stays alive until it returns.
void showProgress(ItemId id, ByteCount bytes, const std::string& tag);

// Absent (std::nullopt or an empty function) at first.
using UpdateStatusPrinter = std::function<void(const std::string&)>;
void setUpdateStatusPrinter(std::optional<UpdateStatusPrinter> f);
// The installed printer, else Trace::statusDetail.  Reentrant like
// showProgress.
void showUpdateStatus(const std::string& text);

// ---------------------------------------------------------------- base helpers

// Version values.
inline constexpr const char* programName = ProjectInfo::myName;     // "zintra"
inline constexpr const char* majorVersion = ProjectInfo::myMajorVersion;  // "2.50"
// "2.50.0 (g++ 12.2.0)": the version and the tool chain that built us.
const std::string& versionText();
// programName, a space and versionText.
const std::string& nameAndVersion();

// Deterministic hashing: the same value gives the same hash on every host
// and build (unlike std::hash), so hashes may be stored or compared across
// hosts.  Every result is non-negative.
//
// 17 * a + 257 * b (wrapping) with the sign bit cleared.
std::int64_t hash2(std::int64_t a, std::int64_t b);
// Structural hashes: strings by their bytes, integers by their value.
std::int64_t hash(std::string_view s);
std::int64_t hashInteger(std::int64_t n);
// Integers of any width hash by value (floating point is refused at compile
// time rather than silently truncated).
template <std::integral I>
std::int64_t hash(I n) {
  // A char is its byte: whether char is signed differs between hosts.
  if constexpr (std::is_same_v<I, char>)
    return hashInteger(static_cast<unsigned char>(n));
  else
    return hashInteger(static_cast<std::int64_t>(n));
}
// Folds one more hash into a running one; order matters.
std::int64_t hashCombine(std::int64_t seed, std::int64_t h);

// Operations on ByteCount (a signed 64-bit count of bytes).
namespace ByteCounts {
inline constexpr ByteCount zero = 0;
inline constexpr ByteCount dummy = -1;
inline ByteCount add(ByteCount a, ByteCount b) { return a + b; }
inline ByteCount sub(ByteCount a, ByteCount b) { return a - b; }
// Truncates towards zero; out-of-range values saturate and NaN gives 0.
ByteCount ofFloat(double f);
inline double toFloat(ByteCount n) { return static_cast<double>(n); }
std::string toString(ByteCount n);  // decimal
inline ByteCount ofInt(int n) { return n; }
inline ByteCount ofInt64(std::int64_t n) { return n; }
// InvalidArgument "Zutil.ByteCount.toInt" when n does not fit in an int.
int toInt(ByteCount n);
inline std::int64_t toInt64(ByteCount n) { return n; }
// The size field of a file-status record.
inline ByteCount fromStats(std::int64_t size) { return size; }
// hash2 of the count and the count shifted right (unsigned) by 31 bits.
std::int64_t hash(ByteCount n);
}  // namespace ByteCounts

// 100.0 when total is 0, else current * 100.0 / total.
double percentageOfTotalSize(ByteCount current, ByteCount total);

// Operations on ItemId (the number of a transferred item).
namespace ItemIds {
inline constexpr ItemId dummy = dummyItemId;
inline ItemId ofLine(int n) { return n; }
// Calling it on the dummy is a programming error: InvalidArgument
// "Zutil.ItemId.toLine".
int toLine(ItemId id);
// "<dummy>" for the dummy, else the decimal number.
std::string toString(ItemId id);
}  // namespace ItemIds

// s as one shell word: on native Win32 (not Cygwin) between double quotes,
// nothing escaped; otherwise between single quotes, each ' inside becoming
// '\''.
std::string quotes(const std::string& s);

// ---------------------------------------------------------------- channel copies

}  // namespace Zutil
namespace System {
class in_channel;
class out_channel;
}
namespace Zutil {

// The one copy buffer both loops share: its size as an int and as a count.
constexpr int bufsize = 16384;
constexpr ByteCount bufsizeFS = bufsize;

// Copies the input to its end.  notify(bytes) is called each time more than
// 102400 bytes were copied since the last call, and once at the end for the
// rest (if any).  Failures become Util::Transient "Error in readWrite:\n...".
// Neither channel is flushed or closed.
void readWrite(System::in_channel& in, System::out_channel& out, const std::function<void(ByteCount)>& notify);
// Copies at most len bytes (less when the input ends first, without an
// error); notify fires when at least 102400 bytes are pending.  Failures
// become Util::Transient "Error in readWriteBounded:\n...".
void readWriteBounded(System::in_channel& in, System::out_channel& out, ByteCount len,
                      const std::function<void(ByteCount)>& notify);

void init();

}  // namespace Zutil
