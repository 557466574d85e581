// Zutil: the two channel-copy loops and their shared buffer.  The loops
// never yield to other cooperative threads, so one buffer serves them all.
#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/util.hpp"

namespace Zutil {

namespace {
char* copyBuffer() {
  static char buffer[bufsize];
  return buffer;
}
// With full blocks the count passes this at the seventh one: 6 * 16384 = 98304 stays below, 7 *
// 16384 = 114688 is reported.
constexpr ByteCount notifyThreshold = 102400;
}  // namespace

void readWrite(System::in_channel& in, System::out_channel& out, const std::function<void(ByteCount)>& notify) {
  Util::convertUnixErrorsToTransient("readWrite", [&] {
    char* buf = copyBuffer();
    ByteCount pending = 0;
    for (;;) {
      std::size_t n = in.input(buf, bufsize);
      if (n == 0) break;
      // Bytes are counted only after the write returns, so notify never reports a block whose
      // write threw.
      out.output(buf, n);
      pending += ByteCount(n);
      if (pending > notifyThreshold) {
        notify(pending);
        pending = 0;
      }
    }
    if (pending > 0) notify(pending);
  });
}

void readWriteBounded(System::in_channel& in, System::out_channel& out, ByteCount len,
                      const std::function<void(ByteCount)>& notify) {
  Util::convertUnixErrorsToTransient("readWriteBounded", [&] {
    char* buf = copyBuffer();
    ByteCount pending = 0;
    ByteCount remaining = len;
    while (remaining > 0) {
      // Capping the request keeps the loop from asking for bytes past len: for len 20000, a full
      // first read of 16384 leaves a request of 3616. The loop condition keeps remaining positive,
      // so the cast cannot wrap; a zero or negative len copies nothing.
      std::size_t n = in.input(buf, std::size_t(std::min(bufsizeFS, remaining)));
      if (n == 0) break;
      out.output(buf, n);
      pending += ByteCount(n);
      remaining -= ByteCount(n);
      if (pending >= notifyThreshold) {
        notify(pending);
        pending = 0;
      }
    }
    if (pending > 0) notify(pending);
  });
}

}  // namespace Zutil
