// The Windows back end of Lwt_unix_impl, in its first form: every
// descriptor (a C run-time descriptor over a handle) is served by a reader
// and a writer helper thread doing blocking calls, and the loop's wait is a
// wait on the helpers' hand-back, with the timers' timeout.  Overlapped
// input and output with completion routines, named pipes and sockets are
// not built yet: a socket call fails with ENOSYS.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lwt/lwt_unix_impl.hpp"
#include "system/system.hpp"
#include "zbase/errors.hpp"

namespace Lwt_unix_impl {

namespace {

// A request; len < 0 asks the reader to wait until the descriptor is
// readable (or ended) without reading.
struct Req {
  int id;
  char* buf;
  int len;
  int action;
};

struct Completion {
  int id;
  int length;
  int error;
  int action;
};

struct Helper {
  std::deque<Req> queue;
  bool started = false;
  std::condition_variable cv;
};

}  // namespace

struct FdState {
  int fd;
  bool closed = false;  // close() was called (main thread)
  // Under the hand-back lock.
  Helper reader, writer;
  int busy = 0;
  bool closing = false;
  bool fdClosed = false;
};

namespace {

constexpr int kSlots = 64;

// Process-wide; never destroyed, so helper threads may outlive main().
struct Reactor {
  CompletionFn callback = nullptr;
  std::vector<Completion> queue;  // main thread
  std::mutex lock;                // hands helper results back
  std::condition_variable woken;
  std::vector<Completion> results;
  bool interrupted = false;  // under lock: a Ctrl-C to end the wait
  std::function<void()> helperCallHook;  // under lock
};

Reactor& R() {
  static Reactor* r = new Reactor;
  return *r;
}

std::atomic<bool> interruptFlag{false};

BOOL WINAPI onCtrl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  interruptFlag.store(true);
  Reactor& rx = R();
  {
    std::lock_guard<std::mutex> g(rx.lock);
    rx.interrupted = true;
  }
  rx.woken.notify_all();
  return TRUE;
}

void complete(int id, int length, int error, int action) { R().queue.push_back({id, length, error, action}); }

int errnoOfLastError() {
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return EIO;
  }
}

// Waits until the descriptor has bytes or has ended; 0 or an error number.
int waitReadable(int fd, const FdState& st, std::unique_lock<std::mutex>& lk) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  if (GetFileType(h) != FILE_TYPE_PIPE) return 0;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return 0;  // ended: reads give 0
    if (avail > 0) return 0;
    lk.lock();
    bool closing = st.closing;
    lk.unlock();
    if (closing) return EBADF;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void helperLoop(wrappedFd st, bool reading) {
  Reactor& rx = R();
  Helper& h = reading ? st->reader : st->writer;
  std::unique_lock<std::mutex> lk(rx.lock);
  for (;;) {
    h.cv.wait(lk, [&] { return !h.queue.empty() || st->closing; });
    if (h.queue.empty()) return;
    Req r = h.queue.front();
    h.queue.pop_front();
    st->busy++;
    std::function<void()> hook = rx.helperCallHook;
    lk.unlock();
    if (hook) hook();
    int n, err = 0;
    if (r.len < 0) {
      err = waitReadable(st->fd, *st, lk);
      n = err ? -1 : 0;
    } else {
      n = reading ? ::_read(st->fd, r.buf, static_cast<unsigned>(r.len))
                  : ::_write(st->fd, r.buf, static_cast<unsigned>(r.len));
      if (n < 0) err = errno ? errno : errnoOfLastError();
      // A pipe whose writer went away reads as its end.
      if (n < 0 && reading && err == EPIPE) n = 0, err = 0;
    }
    lk.lock();
    st->busy--;
    rx.results.push_back({r.id, n < 0 ? -1 : n, err, r.action});
    if (st->closing && st->busy == 0 && !st->fdClosed) {
      ::_close(st->fd);
      st->fdClosed = true;
    }
    rx.woken.notify_all();
  }
}

void queueToHelper(const wrappedFd& st, const Req& r, bool reading) {
  Reactor& rx = R();
  Helper& h = reading ? st->reader : st->writer;
  bool start;
  {
    std::lock_guard<std::mutex> g(rx.lock);
    start = !h.started;
  }
  if (start) {
    try {
      std::thread(helperLoop, st, reading).detach();
    } catch (const std::system_error& e) {
      throw OsError(e.code().value(), "createHelperThread", "");
    }
  }
  std::lock_guard<std::mutex> g(rx.lock);
  h.started = true;
  h.queue.push_back(r);
  h.cv.notify_one();
}

wrappedFd wrap(int fd) {
  auto st = std::make_shared<FdState>();
  st->fd = fd;
  return st;
}

[[noreturn]] void noSockets(const char* call) { throw OsError(ENOSYS, call, ""); }

}  // namespace

const char* actionName(int action) {
  switch (action) {
    case ReadHelper: return "read";
    case WriteHelper: return "write";
    case ReadOwn: return "read(overlapped)";
    case WriteOwn: return "write(overlapped)";
    case Posted: return "job";
  }
  return "?";
}

int init_lwt(CompletionFn cb) {
  Reactor& rx = R();
  if (!rx.callback) SetConsoleCtrlHandler(onCtrl, TRUE);
  rx.callback = cb;
  return kSlots;
}

int unix_fd(const wrappedFd& fd) { return fd->fd; }

wrappedFd wrap_fd(int fd) { return wrap(fd); }
wrappedFd wrap_own(int fd) { return wrap(fd); }

void start_read(const wrappedFd& fd, char* buf, int len, int id) {
  if (fd->closed) return complete(id, -1, EBADF, ReadHelper);
  queueToHelper(fd, Req{id, buf, len, ReadHelper}, true);
}

void start_write(const wrappedFd& fd, const char* buf, int len, int id) {
  if (fd->closed) return complete(id, -1, EBADF, WriteHelper);
  queueToHelper(fd, Req{id, const_cast<char*>(buf), len, WriteHelper}, false);
}

void start_wait_read(const wrappedFd& fd, int id) {
  if (fd->closed) return complete(id, -1, EBADF, ReadOwn);
  queueToHelper(fd, Req{id, nullptr, -1, ReadOwn}, true);
}

void close(const wrappedFd& fd) {
  if (fd->closed) return;
  fd->closed = true;
  Reactor& rx = R();
  std::lock_guard<std::mutex> g(rx.lock);
  fd->closing = true;
  for (Helper* h : {&fd->reader, &fd->writer}) {
    for (auto& r : h->queue) complete(r.id, -1, EBADF, r.action);
    h->queue.clear();
    h->cv.notify_one();
  }
  if (fd->busy == 0 && !fd->fdClosed) {
    fd->fdClosed = true;
    if (::_close(fd->fd) < 0) throw OsError(errno, "close", "");
  }
}

void set_close_on_exec(const wrappedFd&) {}  // handles are made not inheritable

void setHelperCallHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(R().lock);
  R().helperCallHook = std::move(hook);
}

void post_completion(int id) {
  Reactor& rx = R();
  {
    std::lock_guard<std::mutex> g(rx.lock);
    rx.results.push_back({id, 0, 0, Posted});
  }
  rx.woken.notify_all();
}

void register_wait(const wrappedFd&, bool, int) { noSockets("register_wait"); }
void check_connection(const wrappedFd&, bool, int) { noSockets("check_connection"); }

int wait(int timeoutMs) {
  Reactor& rx = R();
  bool queued = !rx.queue.empty();
  if (queued) timeoutMs = 0;
  bool timedOut = false;
  {
    std::unique_lock<std::mutex> lk(rx.lock);
    auto ready = [&] { return !rx.results.empty() || rx.interrupted; };
    if (timeoutMs < 0)
      rx.woken.wait(lk, ready);
    else
      timedOut = !rx.woken.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    rx.interrupted = false;
    for (auto& c : rx.results) rx.queue.push_back(c);
    rx.results.clear();
  }
  timedOut = timedOut && !queued;
  std::vector<Completion> delivered;
  delivered.swap(rx.queue);
  for (auto& c : delivered) rx.callback(c.id, c.error ? -1 : c.length, c.error, actionName(c.action));
  return timedOut && delivered.empty() ? -1 : -2;
}

bool take_interrupt() { return interruptFlag.exchange(false); }

std::pair<wrappedFd, int> pipe_in() {
  auto [r, w] = System::pipe();
  return {wrap(r), w};
}

std::pair<int, wrappedFd> pipe_out() {
  auto [r, w] = System::pipe();
  return {r, wrap(w)};
}

wrappedFd socket(Domain, SockType, int) { noSockets("socket"); }
void bind(const wrappedFd&, const SockAddr&) { noSockets("bind"); }
void setsockopt(const wrappedFd&, SockOpt, bool) { noSockets("setsockopt"); }
void listen(const wrappedFd&, int) { noSockets("listen"); }
void connect(const wrappedFd&, const SockAddr&) { noSockets("connect"); }
std::pair<wrappedFd, SockAddr> accept(const wrappedFd&) { noSockets("accept"); }
SockAddr getsockname(const wrappedFd&) { noSockets("getsockname"); }

SockAddr inet_addr(const std::string& dotted, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr) != 1)
    throw InvalidArgument("inet_addr");
  return SockAddr{std::string(reinterpret_cast<const char*>(&a), sizeof a)};
}

int inet_port(const SockAddr& addr) {
  if (addr.raw.size() < sizeof(sockaddr_in)) throw InvalidArgument("inet_port");
  sockaddr_in a;
  std::memcpy(&a, addr.raw.data(), sizeof a);
  return ntohs(a.sin_port);
}

}  // namespace Lwt_unix_impl
