// The POSIX back end of Lwt_unix_impl: a poll(2) reactor over our own
// non-blocking descriptors, helper threads for inherited ones, an eventfd
// through which helpers and the SIGINT handler wake the loop.
#include "lwt/lwt_unix_impl.hpp"
#include "lwt/lwt_helpers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zbase/errors.hpp"

namespace Lwt_unix_impl {

namespace {

using helpers::Request;

// A request of our own descriptor, served by the loop.
struct Req {
  int id;
  // Must stay valid until the completion with this id is delivered: the loop may come back to it
  // in a later wait().
  char* buf;
  int len;
  int action;
};

// Holds either a byte count with error 0, or a non-zero errno; wait() hands the callback length -1
// whenever error is set, whatever length says.
struct Completion {
  int id;
  int length;
  int error;
  int action;
};

// A helper thread's queue, under the hand-back lock.
struct Helper {
  std::deque<Request*> queue;
  bool started = false;
  // Set once by close(). The helper looks at it together with the queue, and leaves only when the
  // queue is empty.
  bool stop = false;
  std::condition_variable cv;
};

}  // namespace

// One object per descriptor, held by the callers' handles, by busyFds, by armed slots, by helper
// threads and by their requests, so it can outlive close(). Hence code checks closed before it
// uses fd.
struct FdState {
  int fd;
  // Chooses the path for the descriptor's whole life: true sends requests to the reader and writer
  // threads, false leaves them in reads and writes for the loop.
  bool helpers;
  bool closed = false;  // close() was called (main thread)
  // Main thread only.
  std::deque<Req> reads, writes;
  // Ids from start_wait_read; one readiness event completes all of them together, since no bytes
  // are consumed.
  std::vector<int> readWaits;
  helpers::Calls calls;
  Helper reader, writer;
};

namespace {

// register_wait arms it, wait() sets fired, and check_connection resets it to the empty state
// whatever the outcome.
struct Slot {
  wrappedFd fd;
  bool accept = false;
  bool armed = false;
  bool fired = false;
  bool badf = false;  // its socket was closed while armed
};

constexpr int kSlots = 64;

// Process-wide; never destroyed, so helper threads may outlive main().
struct Reactor {
  CompletionFn callback = nullptr;
  int eventFd = -1;
  std::vector<Completion> queue;  // main thread
  // The value keeps the FdState alive while wait() works with its raw pointer. Entries with
  // nothing left to do are dropped at the start of the next wait(), not when their last request
  // ends.
  std::unordered_map<FdState*, wrappedFd> busyFds;  // with queued requests
  Slot slots[kSlots];
  int nextSlot = 0;
  std::mutex lock;  // hands helper results back
  // Filled by helpers and post_completion under lock; wait() takes the whole vector and deletes
  // the requests.
  std::vector<Request*> results;
};

Reactor& R() {
  static Reactor* r = new Reactor;
  return *r;
}

// Set by the SIGINT handler, which may run on any thread.
std::atomic<bool> interruptFlag{false};
// A plain copy of the reactor's eventFd, so the signal handler need not go through R() and its
// guarded static initialisation.
int signalEventFd = -1;

// Adds 1 to the eventfd counter. Several wakes before the loop reads it merge into one: three
// calls leave the counter at 3, and one read clears it.
void wake(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

void onSigint(int) {
  // The handler may interrupt code that is about to test errno, and the write in wake() can change
  // it.
  int saved = errno;
  // Set before the wake, so a loop roused by it already finds the flag.
  interruptFlag.store(true);
  if (signalEventFd >= 0) wake(signalEventFd);
  errno = saved;
}

// Only queues. The callback runs later, at the end of wait(), so start_read, start_write and
// close() never call into the scheduler themselves.
void complete(int id, int length, int error, int action) { R().queue.push_back({id, length, error, action}); }

void track(const wrappedFd& fd) { R().busyFds.emplace(fd.get(), fd); }

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Performs the queued reads of our own descriptor until it would block.
void serviceReads(FdState& st) {
  while (!st.reads.empty()) {
    // A reference into the deque, so pop_front must come after the last use of r. A request ends
    // with its first successful read: 100 bytes available for a len of 16384 complete it with 100.
    Req& r = st.reads.front();
    ssize_t n = ::read(st.fd, r.buf, r.len);
    if (n < 0 && errno == EINTR) continue;
    // The request stays at the front, and wait() polls the descriptor for it again.
    if (n < 0 && wouldBlock(errno)) return;
    // Linux gives EIO on a pseudo-terminal master once the other side has closed; it becomes
    // length 0, end of file.
    if (n < 0 && errno == EIO) n = 0;
    if (n < 0)
      complete(r.id, -1, errno, r.action);
    else
      complete(r.id, static_cast<int>(n), 0, r.action);
    st.reads.pop_front();
  }
}

void serviceWrites(FdState& st) {
  while (!st.writes.empty()) {
    Req& r = st.writes.front();
    // A short write completes the request with what the system took: 4096 of 16384 reports 4096,
    // and sending the rest is up to the caller.
    ssize_t n = ::write(st.fd, r.buf, r.len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) return;
    if (n < 0)
      complete(r.id, -1, errno, r.action);
    else
      complete(r.id, static_cast<int>(n), 0, r.action);
    st.writes.pop_front();
  }
}

// Takes st by value: the thread is detached, and its own reference keeps the queue and condition
// variable alive while it sleeps.
void helperLoop(wrappedFd st, bool reading) {
  Reactor& rx = R();
  Helper& h = reading ? st->reader : st->writer;
  std::unique_lock<std::mutex> lk(rx.lock);
  for (;;) {
    h.cv.wait(lk, [&] { return !h.queue.empty() || h.stop; });
    // Reached with an empty queue only when stop is set, so requests queued before close() are
    // still taken and handed back for freeing.
    if (h.queue.empty()) return;
    Request* r = h.queue.front();
    h.queue.pop_front();
    // The lock is shared by the whole reactor; holding it across a blocking read would stall
    // wait() and the other helpers.
    lk.unlock();
    // When start refuses the request, no system call is made, yet it still goes to results below
    // so that wait() deletes it.
    if (st->calls.start(*r)) {
      ssize_t n;
      do {
        n = reading ? ::read(st->fd, r->buf, r->len) : ::write(st->fd, r->buf, r->len);
      } while (n < 0 && errno == EINTR);
      r->error = n < 0 ? errno : 0;
      r->length = n < 0 ? -1 : static_cast<int>(n);
      // True when the closing of the descriptor was left to this helper, because close() came
      // during its call.
      if (st->calls.finish()) ::close(st->fd);
    }
    lk.lock();
    rx.results.push_back(r);
    wake(rx.eventFd);
  }
}

void startHelper(const wrappedFd& st, bool reading) {
  // Helpers take no signals: SIGINT belongs to the main loop.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so signals are blocked before the thread is
  // made and the old mask is restored on both the normal and the failing path.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread(helperLoop, st, reading).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw OsError(e.code().value(), "createHelperThread", "");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void queueToHelper(const wrappedFd& st, const Req& q, bool reading) {
  Reactor& rx = R();
  Helper& h = reading ? st->reader : st->writer;
  bool start;
  {
    std::lock_guard<std::mutex> g(rx.lock);
    start = !h.started;
  }
  // The thread is started before the request exists, so a failure here throws with nothing queued
  // and started still false; the next request tries again. The new helper just sleeps until the
  // push below.
  if (start) startHelper(st, reading);
  auto* r = new Request(q.action, q.id, q.buf, q.len);
  r->owner = st;
  // Registered before the push, so the helper cannot take a request that calls does not know yet.
  st->calls.add(r);
  std::lock_guard<std::mutex> g(rx.lock);
  h.started = true;
  h.queue.push_back(r);
  h.cv.notify_one();
}

int sysDomain(Domain d) {
  switch (d) {
    case Domain::Unix: return AF_UNIX;
    case Domain::Inet: return AF_INET;
    case Domain::Inet6: return AF_INET6;
  }
  return AF_INET;
}

}  // namespace

int init_lwt(CompletionFn cb) {
  Reactor& rx = R();
  rx.callback = cb;
  // The event descriptor and the signal handlers are set up once; a further call only replaces the
  // callback.
  if (rx.eventFd < 0) {
    rx.eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (rx.eventFd < 0) throw OsError(errno, "eventfd", "");
    // Set before the handler is installed, so the first SIGINT can already wake the loop.
    signalEventFd = rx.eventFd;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // With SIGPIPE ignored, writing to a pipe without readers returns EPIPE, which becomes a
    // failed completion instead of ending the process.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must end
    sigaction(SIGINT, &sa, nullptr);
  }
  return kSlots;
}

int unix_fd(const wrappedFd& fd) { return fd->fd; }

wrappedFd wrap_fd(int fd) {
  auto st = std::make_shared<FdState>();
  st->fd = fd;
  st->helpers = true;
  return st;
}

wrappedFd wrap_own(int fd) {
  // The present flags are fetched first so that O_NONBLOCK is added to them, not put in their
  // place. On failure no FdState is made, and fd remains the caller's to close.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) throw OsError(errno, "fcntl", "");
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) throw OsError(errno, "fcntl", "");
  auto st = std::make_shared<FdState>();
  st->fd = fd;
  st->helpers = false;
  return st;
}

void start_read(const wrappedFd& fd, char* buf, int len, int id) {
  int action = fd->helpers ? ReadHelper : ReadOwn;
  // A closed descriptor is reported through the completion queue, not by an exception, so the
  // caller's promise fails the usual way.
  if (fd->closed) return complete(id, -1, EBADF, action);
  Req r{id, buf, len, action};
  if (fd->helpers) return queueToHelper(fd, r, true);
  fd->reads.push_back(r);
  // Tried at once only when nothing is ahead of it. With older requests waiting, the front one has
  // already met would-block, and this one must keep its place.
  if (fd->reads.size() == 1) serviceReads(*fd);
  if (!fd->reads.empty()) track(fd);
}

void start_write(const wrappedFd& fd, const char* buf, int len, int id) {
  int action = fd->helpers ? WriteHelper : WriteOwn;
  if (fd->closed) return complete(id, -1, EBADF, action);
  // The const is cast away only to share Req with reads; the write path never stores through buf.
  Req r{id, const_cast<char*>(buf), len, action};
  if (fd->helpers) return queueToHelper(fd, r, false);
  fd->writes.push_back(r);
  if (fd->writes.size() == 1) serviceWrites(*fd);
  if (!fd->writes.empty()) track(fd);
}

void start_wait_read(const wrappedFd& fd, int id) {
  if (fd->closed) return complete(id, -1, EBADF, ReadOwn);
  // Nothing is tested here; the next wait() polls for it. This works for inherited descriptors
  // too, as poll needs no non-blocking mode.
  fd->readWaits.push_back(id);
  track(fd);
}

void close(const wrappedFd& fd) {
  if (fd->closed) return;
  fd->closed = true;
  Reactor& rx = R();
  for (int id : fd->readWaits) complete(id, -1, EBADF, ReadOwn);
  fd->readWaits.clear();
  // A closed socket can no longer be polled, so its slots are marked instead: the next wait() does
  // not block and signals one, and check_connection then raises EBADF.
  for (auto& s : rx.slots)
    if (s.armed && s.fd == fd) s.badf = true;
  if (!fd->helpers) {
    for (auto& r : fd->reads) complete(r.id, -1, EBADF, r.action);
    for (auto& r : fd->writes) complete(r.id, -1, EBADF, r.action);
    fd->reads.clear();
    fd->writes.clear();
    rx.busyFds.erase(fd.get());
    // EINTR counts as closed: Linux has released the number by then, and a second close could hit
    // a descriptor that has since reused it.
    if (::close(fd->fd) < 0 && errno != EINTR) throw OsError(errno, "close", "");
    return;
  }
  rx.busyFds.erase(fd.get());
  // The callback fails the requests that calls still holds as queued. The result tells who closes
  // the descriptor: true means this function, below; false leaves it to a helper's finish().
  const bool now = fd->calls.close([](Request& r) { complete(r.id, -1, EBADF, r.action); });
  {
    std::lock_guard<std::mutex> g(rx.lock);
    for (Helper* h : {&fd->reader, &fd->writer}) {
      // Changed under the lock, so a helper cannot miss it between testing its condition and going
      // to sleep.
      h->stop = true;
      h->cv.notify_one();
    }
  }
  if (now && ::close(fd->fd) < 0 && errno != EINTR) throw OsError(errno, "close", "");
}

void post_completion(int id) {
  Reactor& rx = R();
  // It has no owner, so wait() delivers it without asking any descriptor's calls.
  auto* r = new Request(Posted, id, nullptr, 0);
  r->length = 0;
  std::lock_guard<std::mutex> g(rx.lock);
  rx.results.push_back(r);
  wake(rx.eventFd);
}

void set_close_on_exec(const wrappedFd& fd) {
  if (::fcntl(fd->fd, F_SETFD, FD_CLOEXEC) < 0) throw OsError(errno, "fcntl", "");
}

void register_wait(const wrappedFd& s, bool accept, int slot) {
  Slot& sl = R().slots[slot];
  sl.fd = s;
  sl.accept = accept;
  sl.armed = true;
  sl.fired = false;
  // A socket closed before arming is treated like one closed while armed.
  sl.badf = s->closed;
}

void check_connection(const wrappedFd& s, bool, int slot) {
  Slot& sl = R().slots[slot];
  // Copied out first, because the reset on the next line frees the slot and drops its reference to
  // the socket, even when this function throws.
  bool fired = sl.fired, badf = sl.badf;
  sl = Slot{};
  if (badf || s->closed) throw OsError(EBADF, "check_connection", "");
  if (!fired) throw OsError(EAGAIN, "check_connection", "");
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the outcome of a non-blocking connect, since writability alone also follows a
  // refusal; reading it clears it.
  if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) throw OsError(errno, "check_connection", "");
  if (err != 0) throw OsError(err, "check_connection", "");
}

int wait(int timeoutMs) {
  Reactor& rx = R();
  // Work already at hand turns the wait into a mere look: poll still runs, with timeout 0, so new
  // events are gathered too.
  bool queued = !rx.queue.empty();
  for (auto& s : rx.slots)
    if (s.armed && s.badf) queued = true;
  if (queued) timeoutMs = 0;

  std::vector<pollfd> fds;
  std::vector<FdState*> owners;
  std::unordered_map<FdState*, size_t> index;
  fds.push_back({rx.eventFd, POLLIN, 0});
  owners.push_back(nullptr);
  auto want = [&](FdState* st, short ev) {
    // One pollfd per descriptor, however many reasons there are to watch it. The position is taken
    // before the push: with only the eventfd present, the first descriptor gets index 1, and a
    // second request for it just adds event bits there.
    auto [it, fresh] = index.emplace(st, fds.size());
    if (fresh) {
      fds.push_back({st->fd, 0, 0});
      owners.push_back(st);
    }
    fds[it->second].events |= ev;
  };
  for (auto it = rx.busyFds.begin(); it != rx.busyFds.end();) {
    FdState* st = it->first;
    bool reads = !st->readWaits.empty() || (!st->helpers && !st->reads.empty());
    bool writes = !st->helpers && !st->writes.empty();
    if (!reads && !writes) {
      it = rx.busyFds.erase(it);
      continue;
    }
    want(st, static_cast<short>((reads ? POLLIN : 0) | (writes ? POLLOUT : 0)));
    ++it;
  }
  for (auto& s : rx.slots)
    if (s.armed && !s.badf) want(s.fd.get(), s.accept ? POLLIN : POLLOUT);

  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  // After EINTR, n is -1: every use of revents is guarded by n > 0, so the stale array is skipped
  // while queued completions are still delivered.
  if (n < 0 && errno != EINTR) throw OsError(errno, "poll", "");
  bool timedOut = n == 0 && !queued;

  if (n > 0 && fds[0].revents) {
    // The counter is cleared before results is taken. A helper that posts after the swap raises it
    // again, so the next poll returns at once; clearing it afterwards could swallow that wake.
    uint64_t v;
    ssize_t got = ::read(rx.eventFd, &v, sizeof v);
    (void)got;
  }
  std::vector<Request*> back;
  {
    std::lock_guard<std::mutex> g(rx.lock);
    back.swap(rx.results);
  }
  for (Request* r : back) {
    // A result that calls no longer accepts is dropped without a second completion, but freed all
    // the same.
    if (!r->owner || r->owner->calls.delivered(r)) complete(r->id, r->length, r->error, r->action);
    delete r;
  }
  // poll reports these without being asked. They count as ready, so the read or write is tried and
  // itself yields the end of file or the error.
  constexpr short kEnd = POLLERR | POLLHUP | POLLNVAL;
  for (size_t i = 1; n > 0 && i < fds.size(); i++) {
    FdState* st = owners[i];
    short re = fds[i].revents;
    if (!re) continue;
    if (re & (POLLIN | kEnd)) {
      for (int id : st->readWaits) complete(id, 0, 0, ReadOwn);
      st->readWaits.clear();
      if (!st->helpers) serviceReads(*st);
    }
    if ((re & (POLLOUT | kEnd)) && !st->helpers) serviceWrites(*st);
  }
  // One socket event per wait, taken round-robin so no slot starves.
  int signalled = -1;
  for (int k = 0; k < kSlots && signalled < 0; k++) {
    // With nextSlot 63 the search visits 63, 0, 1 and so on. Ready slots passed over stay ready,
    // because poll reports the state again on the next wait.
    int i = (rx.nextSlot + k) % kSlots;
    Slot& s = rx.slots[i];
    if (!s.armed) continue;
    bool ready = s.badf;
    if (!ready && n > 0) {
      auto it = index.find(s.fd.get());
      short re = it == index.end() ? 0 : fds[it->second].revents;
      ready = re & ((s.accept ? POLLIN : POLLOUT) | kEnd);
    }
    if (ready) {
      s.fired = true;
      signalled = i;
      rx.nextSlot = (i + 1) % kSlots;
    }
  }

  std::vector<Completion> delivered;
  // Swapped out because callbacks may start operations that append to the queue, or enter wait()
  // again; what they add is delivered by a later wait(), not by this loop.
  delivered.swap(rx.queue);
  for (auto& c : delivered)
    rx.callback(c.id, c.error ? -1 : c.length, c.error, actionName(c.action));
  if (signalled >= 0) return signalled;
  // A helper may post just after poll timed out; its completion was then delivered above, and the
  // answer is -2, not -1.
  return timedOut && delivered.empty() ? -1 : -2;
}

bool take_interrupt() {
  // Reads and clears in one step, so several SIGINTs before the call count as one.
  return interruptFlag.exchange(false);
}

// Our end of a new pipe, wrapped; both ends are closed when that fails.
static wrappedFd wrapPipeEnd(const int p[2], int ours) {
  try {
    return wrap_own(p[ours]);
  } catch (...) {
    ::close(p[0]);
    ::close(p[1]);
    throw;
  }
}

std::pair<wrappedFd, int> pipe_in() {
  int p[2];
  // Both ends are close-on-exec, the child's too: it reaches the child through dup2, whose copy
  // does not carry the flag.
  if (::pipe2(p, O_CLOEXEC) < 0) throw OsError(errno, "pipe", "");
  return {wrapPipeEnd(p, 0), p[1]};
}

std::pair<int, wrappedFd> pipe_out() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) throw OsError(errno, "pipe", "");
  return {p[0], wrapPipeEnd(p, 1)};
}

wrappedFd open_directory(const std::string& path) { throw OsError(ENOSYS, "open", path); }

void start_readdirectorychanges(const wrappedFd&, char*, bool, int, int) {
  throw OsError(ENOSYS, "ReadDirectoryChangesW", "");
}

wrappedFd socket(Domain domain, SockType type, int protocol) {
  int t = type == SockType::Stream ? SOCK_STREAM : SOCK_DGRAM;
  // The flags are given at creation, so no fork and exec on another thread can slip in before
  // close-on-exec is set.
  int fd = ::socket(sysDomain(domain), t | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) throw OsError(errno, "socket", "");
  auto st = std::make_shared<FdState>();
  st->fd = fd;
  st->helpers = false;
  return st;
}

void bind(const wrappedFd& s, const SockAddr& addr) {
  if (::bind(s->fd, reinterpret_cast<const sockaddr*>(addr.raw.data()), addr.raw.size()) < 0)
    throw OsError(errno, "bind", "");
}

void setsockopt(const wrappedFd& s, SockOpt opt, bool value) {
  int v = value ? 1 : 0;
  int name = opt == SockOpt::ReuseAddr ? SO_REUSEADDR : SO_KEEPALIVE;
  if (::setsockopt(s->fd, SOL_SOCKET, name, &v, sizeof v) < 0) throw OsError(errno, "setsockopt", "");
}

void listen(const wrappedFd& s, int backlog) {
  if (::listen(s->fd, backlog) < 0) throw OsError(errno, "listen", "");
}

void connect(const wrappedFd& s, const SockAddr& addr) {
  int r;
  do {
    r = ::connect(s->fd, reinterpret_cast<const sockaddr*>(addr.raw.data()), addr.raw.size());
  } while (r < 0 && errno == EINTR);
  // For a non-blocking socket this includes EINPROGRESS; the outcome is then learnt through
  // register_wait with accept false, and check_connection.
  if (r < 0) throw OsError(errno, "connect", "");
}

std::pair<wrappedFd, SockAddr> accept(const wrappedFd& s) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Linux does not pass the listening socket's O_NONBLOCK on to accepted ones, so both flags are
  // asked for here.
  int fd = ::accept4(s->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) throw OsError(errno, "accept", "");
  auto st = std::make_shared<FdState>();
  st->fd = fd;
  st->helpers = false;
  // Keeps only the len bytes the system filled in, as address families differ in size.
  return {st, SockAddr{std::string(reinterpret_cast<const char*>(&ss), len)}};
}

SockAddr getsockname(const wrappedFd& s) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) throw OsError(errno, "getsockname", "");
  return SockAddr{std::string(reinterpret_cast<const char*>(&ss), len)};
}

SockAddr inet_addr(const std::string& dotted, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The port was narrowed to 16 bits above, where 65536 would become 0; this range check throws
  // before such an address can be returned.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr) != 1)
    throw InvalidArgument("inet_addr");
  return SockAddr{std::string(reinterpret_cast<const char*>(&a), sizeof a)};
}

int inet_port(const SockAddr& addr) {
  if (addr.raw.size() < sizeof(sockaddr_in)) throw InvalidArgument("inet_port");
  sockaddr_in a;
  // Copied into a real sockaddr_in, since the string's bytes need not be aligned for one.
  std::memcpy(&a, addr.raw.data(), sizeof a);
  return ntohs(a.sin_port);
}

}  // namespace Lwt_unix_impl
