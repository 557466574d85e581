// Zutil: version values, byte counts, item numbers, the replaceable
// progress and update-status printers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Zutil {

using ByteCount = std::int64_t;
using ItemId = int;
constexpr ItemId dummyItemId = -1;

// (item id, bytes done, tag) -> shows the transfer progress of that item.
using ProgressPrinter = std::function<void(ItemId, ByteCount, const std::string&)>;
void setProgressPrinter(ProgressPrinter f);
// Nothing for the dummy item id.
void showProgress(ItemId id, ByteCount bytes, const std::string& tag);

using UpdateStatusPrinter = std::function<void(const std::string&)>;
void setUpdateStatusPrinter(std::optional<UpdateStatusPrinter> f);
// The installed printer, else Trace::statusDetail.
void showUpdateStatus(const std::string& text);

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
