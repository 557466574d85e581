// Lwt_unix_impl: the platform layer under the scheduler (Lwt_unix).
//
// It starts reads and writes without blocking the main thread, collects
// their completions, waits for completions, timers and socket events in
// one wait, and hands the completions to the scheduler through the
// callback given to init_lwt, from inside wait().  Descriptors of our own
// (pipe ends, sockets) are served by the main thread: non-blocking under
// poll(2) on POSIX, overlapped with completion routines on Windows.  A
// descriptor we inherited (a server's standard input and output) is never
// made non-blocking: it gets a reader and a writer helper thread on first
// use, which do blocking calls one request at a time and hand each result
// back to the main thread (lwt_helpers.hpp).
//
// Everything here is called from the main thread only.  Failures to start
// an operation raise OsError at once; failures of the operation itself are
// reported as completions (length -1, the error number, the action name).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Lwt_unix_impl {

struct FdState;
// A system descriptor with its helper threads (none for our own
// descriptors).  Shared: the descriptor stays open until close().
using wrappedFd = std::shared_ptr<FdState>;

// A socket address as the system's bytes.
struct SockAddr {
  std::string raw;
};

enum class Domain { Unix, Inet, Inet6 };
enum class SockType { Stream, Dgram };
// ReuseAddr is SO_REUSEADDR on POSIX; on Windows, where SO_REUSEADDR
// lets another process bind the same port, it is SO_EXCLUSIVEADDRUSE.
enum class SockOpt { ReuseAddr, KeepAlive };

// Action numbers of completions; their names are the call names of failed
// completions: "read" and "write" (helper threads), "read(overlapped)" and
// "write(overlapped)" (our own descriptors), "ReadDirectoryChangesW" (a
// directory watch).  "job" names a completion posted by a worker thread
// of our own.
enum Action { ReadHelper = 0, WriteHelper = 1, ReadOwn = 2, WriteOwn = 3, DirectoryChanges = 4, Posted = 5 };
const char* actionName(int action);

// id, length (-1 on failure), error number (0 on success), call name.
using CompletionFn = void (*)(int id, int length, int error, const char* call);

// Registers the callback and installs the interrupt handler (SIGINT, or
// Ctrl-C on the console), which sets the interrupt flag and wakes wait();
// POSIX ignores SIGPIPE, Windows starts Winsock.  Returns the number of
// event slots (64).  Called once, at start-up.
int init_lwt(CompletionFn cb);

int unix_fd(const wrappedFd& fd);
// An inherited descriptor, served by helper threads; its flags are left
// alone.
wrappedFd wrap_fd(int fd);
// A descriptor of our own, made non-blocking and close-on-exec.
wrappedFd wrap_own(int fd);

// Reads up to len bytes into buf (which belongs to the operation until its
// completion is delivered).  On a pseudo-terminal master, EIO (the other
// side closed) is reported as end of file.
void start_read(const wrappedFd& fd, char* buf, int len, int id);
void start_write(const wrappedFd& fd, const char* buf, int len, int id);
// Completes with length 0 once the descriptor is readable (or at its end).
// On Windows, our own pipe ends wait with an overlapped read of no bytes.
void start_wait_read(const wrappedFd& fd, int id);

// Fails every request still queued on the descriptor with EBADF (they never
// run, so they cannot touch a descriptor that later reuses the number),
// then closes it and ends its helper threads.  A helper in the middle of a
// call finishes it first; the descriptor is then closed by that helper.
// Closing twice does nothing.
void close(const wrappedFd& fd);
void set_close_on_exec(const wrappedFd& fd);

// Tests only: run on a helper thread after it took a request and right
// before its blocking call, so a test knows the helper is busy.  Empty to
// remove.
void setHelperCallHook(std::function<void()> hook);

// Any thread: queues the completion (id, length 0) of a job that a worker
// thread of ours finished, and wakes wait(), which delivers it like the
// helpers' results.  The only call here that is not main-thread only.
void post_completion(int id);

// Arms slot for the socket's accept event (accept true: readable) or
// connect event (false: writable).
void register_wait(const wrappedFd& s, bool accept, int slot);
// Disarms the slot; raises OsError (EAGAIN, "check_connection", "") when
// the slot was not signalled, and OsError (code, "check_connection", "")
// for a recorded socket error (a refused connection), or EBADF when the
// socket was closed meanwhile.
void check_connection(const wrappedFd& s, bool accept, int slot);

// Waits up to timeoutMs (-1: no limit; 0 when completions are already
// queued), then delivers the queued completions, in the order they
// happened, through the callback.  Returns a signalled slot, -1 when the
// timeout expired, or -2 when woken otherwise.  A SIGINT during the wait
// ends it early; take_interrupt() then answers true once.
int wait(int timeoutMs);
bool take_interrupt();

// (our non-blocking read end, plain write end for a child).
std::pair<wrappedFd, int> pipe_in();
// (plain read end for a child, our non-blocking write end).
std::pair<int, wrappedFd> pipe_out();

wrappedFd socket(Domain domain, SockType type, int protocol);
void bind(const wrappedFd& s, const SockAddr& addr);
void setsockopt(const wrappedFd& s, SockOpt opt, bool value);
void listen(const wrappedFd& s, int backlog);
// The portable connect: returns when connected at once, raises OsError
// (code, "connect", "") otherwise (EINPROGRESS while it goes on).
void connect(const wrappedFd& s, const SockAddr& addr);
// The portable accept; OsError (code, "accept", "").
std::pair<wrappedFd, SockAddr> accept(const wrappedFd& s);
SockAddr getsockname(const wrappedFd& s);

// Directory-change watching (Windows; on POSIX both raise OsError ENOSYS).
// The directory opened for watching; OsError (code, "open", path).
wrappedFd open_directory(const std::string& path);
// Starts a watch filling buf (16384 bytes, the operation's until its
// completion, whose length is that of the records written, 0 when the
// system lost count); filter is the sum of the change flags (file name
// 0x1, directory name 0x2, attributes 0x4, size 0x8, last write 0x10, last
// access 0x20, creation 0x40, security 0x100).  OsError (code,
// "ReadDirectoryChangesW", "").
void start_readdirectorychanges(const wrappedFd& dir, char* buf, bool recursive, int filter, int id);

// An IPv4 address from its dotted form; InvalidArgument "inet_addr" when
// malformed.
SockAddr inet_addr(const std::string& dotted, int port);
int inet_port(const SockAddr& addr);

}  // namespace Lwt_unix_impl
