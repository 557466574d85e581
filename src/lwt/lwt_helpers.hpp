// What both back ends of Lwt_unix_impl share: the action names, and the
// helper threads' requests with the rules that keep a closed descriptor
// safe from them.
//
// A descriptor that cannot do non-blocking or overlapped input and output
// (one we inherited) gets a reader and a writer helper thread, which make
// the blocking calls one request at a time.  How a request reaches its
// helper and how its result comes back is each back end's own (a queue
// and a wake-up on POSIX, asynchronous procedure calls on Windows); the
// requests and the closing rules are these:
//   - the main thread makes a request, records it with the descriptor's
//     Calls, and hands it to the helper;
//   - the helper starts it only through Calls::start, which refuses a
//     request cancelled meanwhile, and ends it with Calls::finish;
//   - every request the helper took, started or not, is handed back to
//     the main thread, which gives it to Calls::delivered and frees it;
//   - closing (main thread) cancels the requests not started (they are
//     failed with EBADF at once and never touch the descriptor, whose
//     number or handle a later open may reuse) and closes the descriptor
//     now, or, when a call is in progress, lets the helper that ends the
//     last call close it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lwt/lwt_unix_impl.hpp"

namespace Lwt_unix_impl::helpers {

// One blocking read or write of a helper thread.
struct Request {
  Request(int action, int id, char* buf, int len) : action(action), id(id), buf(buf), len(len) {}
  int action;  // ReadHelper or WriteHelper (or ReadOwn for a wait)
  int id;
  char* buf;
  int len;  // < 0: wait until readable (or ended), read nothing
  // The helper's result.
  int length = -1;
  int error = 0;
  // Keeps the descriptor's state alive until delivery (touched on the main
  // thread only).
  wrappedFd owner;
  bool cancelled = false;  // under the Calls lock
  bool started = false;    // under the Calls lock
};

// The requests of one descriptor and the state of its closing.
class Calls {
 public:
  // Main thread: r was handed to a helper.
  void add(Request* r);
  // Helper: before the blocking call of r; false when r was cancelled (it
  // must then not touch the descriptor).  Runs the tests' hook.
  bool start(Request& r);
  // Helper: after the call; true when this helper must close the
  // descriptor now (it was closed during the call, and no other call
  // runs).
  bool finish();
  // Main thread: r came back; true when its result is to be reported.
  bool delivered(Request* r);
  // Main thread, on close: fail(r) for each request not started (now
  // cancelled); true when the main thread closes the descriptor itself
  // (no call in progress).
  bool close(const std::function<void(Request&)>& fail);

 private:
  std::mutex lock_;
  int busy_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<Request*> outstanding_;  // main thread only
};

// Tests only (setHelperCallHook): run by Calls::start.
void setCallHook(std::function<void()> hook);

// The records of a buffer of directory changes, as the system lists them
// (each: offset of the next record, action, length of the name in bytes,
// the name in UTF-16 without terminator; the last has offset 0), as
// (name as UTF-16 bytes, action - 1), the last record first.  Stops at a
// record that does not fit in the len bytes.
std::vector<std::pair<std::string, int>> parse_directory_changes(const char* buf, int len);

}  // namespace Lwt_unix_impl::helpers
