#include "support/zutil.hpp"

#include "zbase/trace.hpp"

namespace Zutil {

namespace {
ProgressPrinter& progressPrinter() {
  static ProgressPrinter p = [](ItemId, ByteCount, const std::string&) {};
  return p;
}
std::optional<UpdateStatusPrinter>& updateStatusPrinter() {
  static std::optional<UpdateStatusPrinter> p;
  return p;
}
}  // namespace

void setProgressPrinter(ProgressPrinter f) { progressPrinter() = std::move(f); }

void showProgress(ItemId id, ByteCount bytes, const std::string& tag) {
  if (id == dummyItemId) return;
  progressPrinter()(id, bytes, tag);
}

void setUpdateStatusPrinter(std::optional<UpdateStatusPrinter> f) { updateStatusPrinter() = std::move(f); }

void showUpdateStatus(const std::string& text) {
  if (auto& p = updateStatusPrinter(); p && *p)
    (*p)(text);
  else
    Trace::statusDetail(text);
}

void init() {}

}  // namespace Zutil
