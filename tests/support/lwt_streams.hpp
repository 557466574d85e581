// Test fixture: whole texts through the scheduler's reads and writes.
#pragma once

#include <string>
#include <utility>

#include "lwt/lwt_unix.hpp"

namespace TestSupport {

// Writes all of data to fd, then closes fd when closeAfter.
Lwt::Promise<Lwt::Unit> writeAllAsync(Lwt_unix::wrappedFd fd, std::string data, bool closeAfter);
// Everything fd gives until its end, and the largest single read (each
// read asks for 100000 bytes).
Lwt::Promise<std::pair<std::string, int>> readAllAsync(Lwt_unix::wrappedFd fd);

}  // namespace TestSupport
