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

void init();

}  // namespace Zutil
