/*
 * Moves whole strings through a descriptor although each read or write may carry only a part.
 */
#include "support/lwt_streams.hpp"

#include <algorithm>
#include <memory>

namespace TestSupport {

Lwt::Promise<Lwt::Unit> writeAllAsync(Lwt_unix::wrappedFd fd, std::string data, bool closeAfter) {
  int pos = 0;
  while (pos < static_cast<int>(data.size())) {
    // With 10 bytes and a first n of 4, the next write starts at 4 and asks for 6.
    int n = co_await Lwt_unix::write(fd, data, pos, static_cast<int>(data.size()) - pos);
    pos += n;
  }
  if (closeAfter) Lwt_unix::close(fd);
}

Lwt::Promise<std::pair<std::string, int>> readAllAsync(Lwt_unix::wrappedFd fd) {
  auto buf = std::make_shared<std::string>(100000, '\0');
  std::string out;
  int largest = 0;
  for (;;) {
    int n = co_await Lwt_unix::read(fd, buf, 0, 100000);
    if (n == 0) break;
    largest = std::max(largest, n);
    // Takes only the first n bytes, as those after them are left from earlier reads.
    out.append(*buf, 0, n);
  }
  co_return std::make_pair(out, largest);
}

}  // namespace TestSupport
