/*
 * Schedules cooperative threads over one process-wide state. Starting a read, write or wait files
 * a pending promise under an id or an event slot; the back end later queues a report through
 * actionCompleted or returns the slot from its wait. Each turn waits no longer than the next timer
 * allows, wakes due timers, handles queued reports, then the slot's event. Entries are removed,
 * and ids, slots and buffers given back, before a promise is settled, because its waiters run
 * inside that call and may start new work or a nested turn.
 */
#include "lwt/lwt_unix.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "lwt/lwt_helpers.hpp"
#include "lwt/pqueue.hpp"
#include "support/unicode.hpp"
#include "zbase/errors.hpp"

namespace Lwt_unix {

namespace {

struct Op {
  enum Kind { Read, Write, WaitRead, Posted } kind;
  std::shared_ptr<std::string> dest;  // Read
  int pos;
  char* buf;  // nullptr for WaitRead
  Promise<int> p;
};

struct Timer {
  double t;
  long seq;
  Promise<Unit> p;
};
struct TimerOrder {
  using t = Timer;
  // Timers with equal wake times compare by seq, so they fire in the order they were made.
  static int compare(const Timer& a, const Timer& b) {
    if (a.t != b.t) return a.t < b.t ? -1 : 1;
    return a.seq < b.seq ? -1 : a.seq > b.seq ? 1 : 0;
  }
};
using Heap = Pqueue::Make<TimerOrder>;

struct WaitEntry {
  bool accept;
  wrappedFd fd;
  // Just one of the two promises is set, as accept tells; the other stays an empty handle and must
  // not be touched.
  Promise<std::pair<wrappedFd, SockAddr>> accepted;
  Promise<Unit> connected;
};

struct Report {
  int id, length, error;
  // Kept as a bare pointer until the report is handled, so the text must outlive its time in the
  // queue.
  const char* call;
};

// Ids and event slots: free entries above the in-use count, reused last
// released first.
struct Pool {
  std::vector<int> free;
  int inUse = 0;
  // The list doubles when exhausted (1, 2, 4 entries), each new entry holding its own index. With
  // 0 and 1 in use, release(0) writes free[1] = 0 and the next acquire returns 0 again.
  int acquire() {
    if (inUse == static_cast<int>(free.size())) {
      size_t old = free.size();
      free.resize(std::max<size_t>(1, 2 * old));
      for (size_t i = old; i < free.size(); i++) free[i] = static_cast<int>(i);
    }
    return free[inUse++];
  }
  void release(int id) { free[--inUse] = id; }
};

// Process-wide, never destroyed: pending operations and timers stay
// reachable for the whole run.
struct Sched {
  std::vector<char*> buffers;
  Pool ids;
  std::unordered_map<int, Op> ops = std::unordered_map<int, Op>(17);
  // Reports not yet handled, oldest first.  A turn handles them one by one
  // from here, so a handler that raises leaves the others queued, and a
  // nested run serves them too.
  std::deque<Report> completed;
  Pool slots;
  int nslots = 0;
  std::unordered_map<int, WaitEntry> waits = std::unordered_map<int, WaitEntry>(17);
  // Timers at a wake time; and those for the next turn (sleep 0), in the
  // order made.  Kept apart so that a thread yielding in every turn cannot
  // hold back the timers that fall due behind it.
  Heap::heap timers = Heap::empty();
  std::deque<Timer> soon;
  long seq = 0;
  std::function<double()> clock;         // tests
  std::function<void()> afterWaitHook;  // tests
};

Sched& S() {
  static Sched* s = new Sched;
  return *s;
}

double now() {
  if (S().clock) return S().clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// -1.0 means the clock has not been read yet. Sharing the cache limits a turn to one reading, and
// to none when no timer needs it.
double getTime(double& cache) {
  if (cache == -1.0) cache = now();
  return cache;
}

char* acquireBuffer() {
  auto& b = S().buffers;
  if (b.empty()) return new char[kBufferSize];
  char* r = b.back();
  b.pop_back();
  return r;
}

// Only queues the report, so no waiter runs inside the back end. The queue has no lock: call this
// on the scheduler's thread.
void actionCompleted(int id, int length, int error, const char* call) {
  S().completed.push_back(Report{id, length, error, call});
}

// bound is the newest seq when the turn began waking timers. Timers made by the woken threads have
// a higher seq and wait for a later turn, so a thread that keeps yielding cannot trap the loop
// here.
void restartThreads(double& cache, long bound) {
  Sched& s = S();
  while (!s.soon.empty() && s.soon.front().seq <= bound) {
    Promise<Unit> p = s.soon.front().p;
    s.soon.pop_front();
    Lwt::wakeup(p, Lwt::unit);
  }
  while (!Heap::is_empty(s.timers)) {
    const Timer& m = Heap::find_min(s.timers);
    if (m.seq > bound || m.t > getTime(cache)) return;
    // Copied before remove_min, since m refers into the heap being replaced.
    Promise<Unit> p = m.p;
    s.timers = Heap::remove_min(s.timers);
    Lwt::wakeup(p, Lwt::unit);
  }
}

void handleCompletion(const Report& rep) {
  Sched& s = S();
  auto it = s.ops.find(rep.id);
  if (it == s.ops.end()) return;
  Op op = std::move(it->second);
  s.ops.erase(it);
  s.ids.release(rep.id);
  bool fits = true;
  if (op.kind == Op::Read && rep.length > 0) {
    // The range was checked when the read began, but the caller shares the string and may have
    // shrunk it since; a result that no longer fits fails the promise instead of writing past the
    // end.
    fits = op.pos + static_cast<size_t>(rep.length) <= op.dest->size();
    if (fits) std::memcpy(op.dest->data() + op.pos, op.buf, rep.length);
  }
  if (op.buf) s.buffers.push_back(op.buf);
  if (!fits)
    Lwt::wakeup_exn(op.p, InvalidArgument("Lwt_unix.blit_buffer_to_string"));
  else if (rep.length == -1)
    Lwt::wakeup_exn(op.p, OsError(rep.error, rep.call, ""));
  else
    Lwt::wakeup(op.p, rep.length);
}

bool retryable(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

void handleWaitEvent(int k) {
  Sched& s = S();
  auto it = s.waits.find(k);
  if (it == s.waits.end()) return;
  WaitEntry& e = it->second;
  std::pair<wrappedFd, SockAddr> result;
  std::exception_ptr failure;
  try {
    Lwt_unix_impl::check_connection(e.fd, e.accept, k);
    if (e.accept) result = Lwt_unix_impl::accept(e.fd);
  } catch (const OsError& err) {
    if (retryable(err.code)) {
      // The event was premature: the entry keeps its slot and promise, and the wait is armed again
      // under the same k.
      Lwt_unix_impl::register_wait(e.fd, e.accept, k);
      return;
    }
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  WaitEntry done = std::move(e);
  s.waits.erase(it);
  s.slots.release(k);
  if (done.accept) {
    if (failure)
      Lwt::wakeup_exn(done.accepted, failure);
    else
      Lwt::wakeup(done.accepted, std::move(result));
  } else {
    if (failure)
      Lwt::wakeup_exn(done.connected, failure);
    else
      Lwt::wakeup(done.connected, Lwt::unit);
  }
}

// An event slot, or -1 when all are in use.
int acquireSlot() {
  Sched& s = S();
  // The limit equals the size init gave the free list, so acquire never grows it here. Before init
  // nslots is 0 and every request gets -1.
  if (s.slots.inUse >= s.nslots) return -1;
  return s.slots.acquire();
}

Promise<int> startOp(Op::Kind kind, std::shared_ptr<std::string> dest, int pos, char* buf,
                     const std::function<void(int)>& start) {
  Sched& s = S();
  int id = s.ids.acquire();
  auto p = Lwt::wait<int>();
  // Filed before start runs, so that a report for this id finds its entry. If start throws, the
  // entry, id and buffer are all taken back and the caller gets the exception rather than a failed
  // promise.
  s.ops.emplace(id, Op{kind, std::move(dest), pos, buf, p});
  try {
    start(id);
  } catch (...) {
    s.ops.erase(id);
    s.ids.release(id);
    if (buf) s.buffers.push_back(buf);
    throw;
  }
  return p;
}

Promise<Unit> checkSocket(const wrappedFd& s) {
  int k = acquireSlot();
  if (k < 0) return Lwt::fail<Unit>(OsError(EAGAIN, "connect", ""));
  auto p = Lwt::wait<Unit>();
  S().waits.emplace(k, WaitEntry{false, s, {}, p});
  Lwt_unix_impl::register_wait(s, false, k);
  return p;
}

}  // namespace

void detail::turn() {
  Sched& s = S();
  double cache = -1.0;
  double delay = -1.0;
  if (!s.soon.empty())
    delay = 0.0;
  else if (!Heap::is_empty(s.timers))
    delay = std::max(0.0, Heap::find_min(s.timers).t - getTime(cache));
  // Rounds up so the wait does not end before the timer is due: 0.0014 s becomes 2 ms. The cap
  // keeps the value within int, and -1 means there is no timer to wait for.
  int timeout = delay < 0 ? -1 : static_cast<int>(std::min(std::ceil(delay * 1000.0), 2.0e9));
  // Reports left by an interrupt or a raising handler are handled without
  // waiting; such a shortened wait says nothing about the clock.
  bool shortened = !s.completed.empty() && timeout != 0;
  if (shortened) timeout = 0;
  int r = Lwt_unix_impl::wait(timeout);
  if (s.afterWaitHook) s.afterWaitHook();
  if (Lwt_unix_impl::take_interrupt()) throw UserInterrupt();
  // A wait that ran its full time is taken to have lasted exactly delay, without reading the clock
  // again. At 10.0 with a timer at 10.25, the cache becomes 10.25 and the timer counts as due.
  if (r == -1 && !shortened && cache != -1.0) cache += delay;
  restartThreads(cache, s.seq);
  while (!s.completed.empty()) {
    Report rep = s.completed.front();
    // Popped before handling, so a nested turn or a raising waiter cannot cause the same report to
    // be handled twice.
    s.completed.pop_front();
    handleCompletion(rep);
  }
  if (r >= 0) handleWaitEvent(r);
}

void detail::setClockForTests(std::function<double()> clock) { S().clock = std::move(clock); }
void detail::setAfterWaitHookForTests(std::function<void()> hook) { S().afterWaitHook = std::move(hook); }

Promise<Unit> sleep(double d) {
  Sched& s = S();
  s.seq++;
  auto p = Lwt::wait<Unit>();
  // Zero, negative and NaN delays all fail this test and go to the queue for the next turn.
  if (d > 0)
    s.timers = Heap::add(Timer{now() + d, s.seq, p}, s.timers);
  else
    s.soon.push_back(Timer{0.0, s.seq, p});
  return p;
}

Promise<Unit> yield() { return sleep(0.0); }

Promise<int> read(const wrappedFd& fd, std::shared_ptr<std::string> s, int pos, int len) {
  len = std::min(len, kBufferSize);
  // The sum is computed in size_t so it cannot overflow int. With pos 10, len 5 and 12 bytes, 15 >
  // 12 throws before a buffer is taken.
  if (!s || pos < 0 || len < 0 || static_cast<size_t>(pos) + len > s->size())
    throw InvalidArgument("Lwt_unix.blit_buffer_to_string");
  char* buf = acquireBuffer();
  return startOp(Op::Read, std::move(s), pos, buf, [&](int id) { Lwt_unix_impl::start_read(fd, buf, len, id); });
}

Promise<int> write(const wrappedFd& fd, const std::string& s, int pos, int len) {
  len = std::min(len, kBufferSize);
  if (pos < 0 || len < 0 || static_cast<size_t>(pos) + len > s.size())
    throw InvalidArgument("Lwt_unix.blit_string_to_buffer");
  char* buf = acquireBuffer();
  // The bytes are copied out now, so the caller may change or free s while the write is pending.
  std::memcpy(buf, s.data() + pos, len);
  return startOp(Op::Write, nullptr, 0, buf, [&](int id) { Lwt_unix_impl::start_write(fd, buf, len, id); });
}

Promise<Unit> wait_read(const wrappedFd& fd) {
  auto p = startOp(Op::WaitRead, nullptr, 0, nullptr, [&](int id) { Lwt_unix_impl::start_wait_read(fd, id); });
  return Lwt::bind(p, [](int) { return Lwt::return_unit(); });
}

std::pair<int, Promise<Unit>> expectPosted() {
  int posted = -1;
  // Nothing is started; the callback only captures the id. The promise settles once a report with
  // that id is queued.
  Promise<int> p = startOp(Op::Posted, nullptr, 0, nullptr, [&](int id) { posted = id; });
  return {posted, Lwt::bind(p, [](int) { return Lwt::return_unit(); })};
}

wrappedFd open_directory(const std::string& path) { return Lwt_unix_impl::open_directory(path); }

Promise<std::vector<std::pair<std::string, int>>> readdirectorychanges(const wrappedFd& dir, bool recursive,
                                                                        std::vector<ChangeFilter> filter) {
  int flags = 0;
  for (ChangeFilter f : filter) flags |= static_cast<int>(f);
  char* buf = acquireBuffer();
  auto records = std::make_shared<std::string>(kBufferSize, '\0');
  Promise<int> done = startOp(Op::Read, records, 0, buf, [&](int id) {
    Lwt_unix_impl::start_readdirectorychanges(dir, buf, recursive, flags, id);
  });
  // Works on records, not buf, which is back in the pool and may be reused by the time this
  // callback runs.
  return Lwt::bind(done, [records](int n) {
    std::vector<std::pair<std::string, int>> changes;
    // The parse gives the last record first.
    auto parsed = Lwt_unix_impl::helpers::parse_directory_changes(records->data(), n);
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it)
      changes.emplace_back(Unicode::from_utf_16(it->first), it->second);
    return Lwt::return_(std::move(changes));
  });
}

std::pair<wrappedFd, int> pipe_in() { return Lwt_unix_impl::pipe_in(); }
std::pair<int, wrappedFd> pipe_out() { return Lwt_unix_impl::pipe_out(); }

wrappedFd socket(Domain domain, SockType type, int protocol) {
  return Lwt_unix_impl::socket(domain, type, protocol);
}
void bind(const wrappedFd& s, const SockAddr& addr) { Lwt_unix_impl::bind(s, addr); }
void setsockopt(const wrappedFd& s, SockOpt opt, bool value) { Lwt_unix_impl::setsockopt(s, opt, value); }
void listen(const wrappedFd& s, int backlog) { Lwt_unix_impl::listen(s, backlog); }
SockAddr getsockname(const wrappedFd& s) { return Lwt_unix_impl::getsockname(s); }

Promise<std::pair<wrappedFd, SockAddr>> accept(const wrappedFd& s) {
  using R = std::pair<wrappedFd, SockAddr>;
  int k = acquireSlot();
  if (k < 0) return Lwt::fail<R>(OsError(EAGAIN, "accept", ""));
  auto p = Lwt::wait<R>();
  S().waits.emplace(k, WaitEntry{true, s, p, {}});
  Lwt_unix_impl::register_wait(s, true, k);
  return p;
}

Promise<Unit> connect(const wrappedFd& s, const SockAddr& addr) {
  try {
    Lwt_unix_impl::connect(s, addr);
    return Lwt::return_unit();
  } catch (const OsError& e) {
    // These codes mean the connection is still under way, so the result comes from a slot event.
    // Other OsErrors become a failed promise.
    if (e.code != EINPROGRESS && e.code != EAGAIN && e.code != EWOULDBLOCK)
      return Lwt::fail<Unit>(std::current_exception());
  }
  return checkSocket(s);
}

void close(const wrappedFd& fd) { Lwt_unix_impl::close(fd); }

void closeQuietly(const wrappedFd& fd) {
  try {
    Lwt_unix::close(fd);
  } catch (const std::exception&) {
  }
}

void set_close_on_exec(const wrappedFd& fd) { Lwt_unix_impl::set_close_on_exec(fd); }
wrappedFd wrap_fd(int fd) { return Lwt_unix_impl::wrap_fd(fd); }
wrappedFd wrap_own_fd(int fd) { return Lwt_unix_impl::wrap_own(fd); }
int unix_fd(const wrappedFd& fd) { return Lwt_unix_impl::unix_fd(fd); }

void init() {
  Sched& s = S();
  // Makes repeated calls harmless: refilling the free list would hand out slots that are still in
  // use.
  if (s.nslots > 0) return;
  s.nslots = Lwt_unix_impl::init_lwt(actionCompleted);
  s.slots.free.resize(s.nslots);
  for (int i = 0; i < s.nslots; i++) s.slots.free[i] = i;
}

}  // namespace Lwt_unix
