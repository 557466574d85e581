// Lwt_unix: the scheduler and asynchronous input and output.
//
// run(p) turns the loop until p settles: each turn waits (poll(2) on POSIX,
// the native layer's alertable wait on Windows) for the earliest timer,
// for completed reads and writes and for socket events, then wakes the due
// timers, handles the completions in the order they happened, and at most
// one socket event.  Promise callbacks run inside those steps.  run is
// re-entrant: a callback may call run again; the inner loop serves all
// pending work until its own promise settles.
//
// Reads and writes move at most 16384 bytes per call through pooled
// buffers.  Nothing is cancelled: an operation whose caller lost interest
// still completes.  Failures of operations fail their promise with OsError
// (code, call, "").  Everything runs on the main thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix_impl.hpp"

// The user pressed ^C: raised by Lwt_unix::run after the wait it ended.
// Completions gathered in that wait are kept for the next turn.
struct UserInterrupt : std::exception {
  const char* what() const noexcept override { return "Interrupted"; }
};

namespace Lwt_unix {

using Lwt::Promise;
using Lwt::Unit;
using Lwt_unix_impl::Domain;
using Lwt_unix_impl::SockAddr;
using Lwt_unix_impl::SockOpt;
using Lwt_unix_impl::SockType;
using Lwt_unix_impl::wrappedFd;

// The most bytes one read or write moves.
constexpr int kBufferSize = 16384;

namespace detail {
// One turn of the loop; raises UserInterrupt, and whatever a callback run
// in the turn raises (the rest of the turn's work stays queued).
void turn();
// Tests only: the clock (seconds) that timers read instead of the monotonic
// one; empty puts the real clock back.
void setClockForTests(std::function<double()> clock);
// Tests only: runs in each turn as its wait returns, before the turn looks
// at what the wait brought; empty removes it.
void setAfterWaitHookForTests(std::function<void()> hook);
}  // namespace detail

// The value of p once it is resolved; raises its exception when it fails.
template <class T>
T run(const Promise<T>& p) {
  for (;;) {
    if (p.is_resolved()) return p.value();
    if (p.is_failed()) std::rethrow_exception(p.error());
    detail::turn();
  }
}

// Resolved after d seconds (monotonic clock); at the next turn when d <= 0.
// Sleepers due at the same time wake in the order they were created.
Promise<Unit> sleep(double d);
// sleep(0): lets every other ready thread run, after one wait.
Promise<Unit> yield();

// Reads up to min(len, 16384) bytes into (*s)[pos...]; resolves with the
// count, 0 at end of file.  InvalidArgument "Lwt_unix.blit_buffer_to_string"
// when the range is not inside s.
Promise<int> read(const wrappedFd& fd, std::shared_ptr<std::string> s, int pos, int len);
// Writes up to min(len, 16384) bytes of s from pos (copied at once, so s
// may change meanwhile); resolves with the count written.  InvalidArgument
// "Lwt_unix.blit_string_to_buffer" when the range is not inside s.
Promise<int> write(const wrappedFd& fd, const std::string& s, int pos, int len);
// Resolved once fd is readable or at its end (a pseudo-terminal dialogue).
Promise<Unit> wait_read(const wrappedFd& fd);

// A completion that a worker thread of ours will post with
// Lwt_unix_impl::post_completion(id): the id, and the promise that the
// loop resolves on this thread once it delivers that completion.  Every id
// taken must be posted exactly once.
std::pair<int, Promise<Unit>> expectPosted();

// (our read end, plain write end to give a child).
std::pair<wrappedFd, int> pipe_in();
// (plain read end to give a child, our write end).
std::pair<int, wrappedFd> pipe_out();

wrappedFd socket(Domain domain, SockType type, int protocol = 0);
void bind(const wrappedFd& s, const SockAddr& addr);
void setsockopt(const wrappedFd& s, SockOpt opt, bool value);
void listen(const wrappedFd& s, int backlog);
// The connected socket (non-blocking, ours) and the peer's address.
// OsError (EAGAIN, "accept", "") at once when all 64 event slots are busy.
Promise<std::pair<wrappedFd, SockAddr>> accept(const wrappedFd& s);
// Resolved when connected; a refused connection fails with OsError
// (ECONNREFUSED, "connect" or "check_connection", "").
Promise<Unit> connect(const wrappedFd& s, const SockAddr& addr);
SockAddr getsockname(const wrappedFd& s);
using Lwt_unix_impl::inet_addr;
using Lwt_unix_impl::inet_port;

// Directory-change watching (Windows; OsError ENOSYS on POSIX, where the
// file watcher program watches).  The change filter's flags, and the
// actions of the changes reported.
enum class ChangeFilter {
  FileName = 0x1,
  DirName = 0x2,
  Attributes = 0x4,
  Size = 0x8,
  LastWrite = 0x10,
  LastAccess = 0x20,
  Creation = 0x40,
  Security = 0x100
};
enum ChangeAction { Added = 0, Removed = 1, Modified = 2, RenamedFrom = 3, RenamedTo = 4 };
// The directory path (UTF-8) opened for watching; OsError (code, "open",
// path).
wrappedFd open_directory(const std::string& path);
// The next changes below dir, in the order the system listed them, as
// (name relative to dir in UTF-8, action); empty when the system lost
// count of them.  Close dir when done.
Promise<std::vector<std::pair<std::string, int>>> readdirectorychanges(const wrappedFd& dir, bool recursive,
                                                                        std::vector<ChangeFilter> filter);

// Closes the descriptor; requests still queued on it fail with EBADF.
void close(const wrappedFd& fd);
// close for clean-up paths, where a failure to close has nothing to add.
void closeQuietly(const wrappedFd& fd);
void set_close_on_exec(const wrappedFd& fd);

// An inherited descriptor (a server's standard input or output), served by
// two helper threads; it is never made non-blocking.
wrappedFd wrap_fd(int fd);
// A descriptor of our own (a pseudo-terminal master, a socket made
// elsewhere): made non-blocking and close-on-exec, served by the loop.
wrappedFd wrap_own_fd(int fd);
int unix_fd(const wrappedFd& fd);

// Module start-up (from initModules).
void init();

}  // namespace Lwt_unix
