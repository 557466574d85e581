// Remote: connection buffers, the output queue and the write token.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "remote/remote.hpp"

namespace Remote {

using Lwt::Promise;
using Lwt::Unit;

double totalSent = 0.0;
double totalReceived = 0.0;

bool isConnectionBroken(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OsError& err) {
    switch (err.code) {
      case EINVAL:
      case EPIPE:
      case ECONNRESET:
      case ECONNABORTED:
      case ENOTCONN:
      case ETIMEDOUT:
      case ENETRESET:
      // Windows: the network name is no longer available; no process on
      // the other end of the pipe (unmapped, so negated).
      case -64:
      case -233:
        return true;
      default:
        return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------- buffers

namespace {

// Drops the first l bytes held; the rest moves to the front.
void consume(ConnectionBuffer& b, int l) {
  b.length -= l;
  std::memmove(b.buffer->data(), b.buffer->data() + l, static_cast<std::size_t>(b.length));
}

// Packets up to this size get their array at once; longer ones grow with
// the bytes that arrive, so a length the peer does not back costs nothing.
constexpr int directPacketLimit = 1 << 20;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

Buffer makeBuffer(Lwt_unix::wrappedFd fd) {
  auto b = std::make_shared<ConnectionBuffer>();
  b->fd = std::move(fd);
  b->buffer = std::make_shared<std::string>(bufferSize, '\0');
  return b;
}

Promise<Unit> fillInputBuffer(Buffer b) {
  if (b->length != 0) throw InvalidArgument("Remote.fillInputBuffer");
  Promise<int> reading = catchIoErrors([b] { return Lwt_unix::read(b->fd, b->buffer, 0, bufferSize); });
  const int n = co_await reading;
  Util::debug("remote_emit+", [&] {
    if (n == 0)
      Util::msg("grab: EOF\n");
    else
      Util::msg("grab: %s\n", escape(b->buffer->substr(0, static_cast<std::size_t>(n))));
  });
  if (n == 0) throw Util::Fatal("Lost connection with the server");
  totalReceived += n;
  b->length = n;
}

Promise<Unit> grab(Buffer b, Bytearray dest, int n) {
  if (n <= 0 || static_cast<std::size_t>(n) > dest.length()) throw InvalidArgument("Remote.grab");
  int p = 0;
  while (p < n) {
    if (b->length == 0) {
      Promise<Unit> filled = fillInputBuffer(b);
      co_await filled;
    }
    const int l = std::min(n - p, b->length);
    Bytearray::blit_from_string(*b->buffer, 0, dest, static_cast<std::size_t>(p), static_cast<std::size_t>(l));
    consume(*b, l);
    p += l;
  }
}

std::string peekWithoutBlocking(const Buffer& b) { return b->buffer->substr(0, static_cast<std::size_t>(b->length)); }

Promise<Bytearray> grabPacket(Buffer b) {
  Bytearray header = Bytearray::create(intSize);
  Promise<Unit> gotHeader = grab(b, header, intSize);
  co_await gotHeader;
  const int l = packetLength(header, 0);
  if (l <= directPacketLimit) {
    Bytearray a = Bytearray::create(static_cast<std::size_t>(l));
    Promise<Unit> gotAll = grab(b, a, l);
    co_await gotAll;
    co_return a;
  }
  std::unique_ptr<std::uint8_t, FreeDeleter> data;
  std::size_t capacity = 0;
  std::size_t got = 0;
  const std::size_t want = static_cast<std::size_t>(l);
  while (got < want) {
    if (b->length == 0) {
      Promise<Unit> filled = fillInputBuffer(b);
      co_await filled;
    }
    const std::size_t k = std::min(want - got, static_cast<std::size_t>(b->length));
    if (got + k > capacity) {
      std::size_t c = std::min(want, std::max({capacity * 2, got + k, static_cast<std::size_t>(directPacketLimit)}));
      auto* grown = static_cast<std::uint8_t*>(std::realloc(data.get(), c));
      if (!grown) throw std::bad_alloc();
      data.release();
      data.reset(grown);
      capacity = c;
    }
    std::memcpy(data.get() + got, b->buffer->data(), k);
    consume(*b, static_cast<int>(k));
    got += k;
  }
  co_return Bytearray::adopt(data.release(), want);
}

Promise<Unit> sendOutput(Buffer b) {
  int n = b->length;
  if (b->isOpen) {
    Promise<int> writing = catchIoErrors([b] { return Lwt_unix::write(b->fd, *b->buffer, 0, b->length); });
    n = co_await writing;
  }
  Util::debug("remote_emit+", [&] { Util::msg("dump: %s\n", escape(b->buffer->substr(0, static_cast<std::size_t>(n)))); });
  totalSent += n;
  consume(*b, n);
}

Promise<Unit> fillBuffer(Buffer b, Message m) {
  // Every slice is checked before any byte is copied, so a bad message
  // leaves no part of itself in the buffer.
  for (const auto& s : m)
    if (s.offset > s.array.length() || s.length > s.array.length() - s.offset)
      throw InvalidArgument("Remote.fillBuffer");
  for (const auto& s : m) {
    std::size_t pos = s.offset;
    std::size_t left = s.length;
    while (left > 0) {
      if (b->length == bufferSize) {
        Promise<Unit> sent = sendOutput(b);
        co_await sent;
      }
      const std::size_t k = std::min(left, static_cast<std::size_t>(bufferSize - b->length));
      Bytearray::blit_to_string(s.array, pos, *b->buffer, static_cast<std::size_t>(b->length), k);
      b->length += static_cast<int>(k);
      pos += k;
      left -= k;
    }
  }
}

Promise<Unit> flushBuffer(Buffer b) {
  while (b->length > 0) {
    Promise<Unit> sent = sendOutput(b);
    co_await sent;
  }
}

// ---------------------------------------------------------------- output queue

namespace {

std::optional<OutputRequest> nextRequest(OutputQueue& q) {
  auto take = [](std::deque<OutputRequest>& d) {
    OutputRequest r = std::move(d.front());
    d.pop_front();
    return r;
  };
  if (!q.urgentQueue.empty()) return take(q.urgentQueue);
  if (q.hasWriteToken && !q.normalQueue.empty()) return take(q.normalQueue);
  if (q.hasWriteToken && !q.idleQueue.empty()) return take(q.idleQueue);
  return std::nullopt;
}

void fallIdle(const Queue& q) {
  q->ready = true;
  if (q->flush) Lwt::ignore_result(q->flush(q));
}

// Runs r, then every request that can run behind it, one after the other.
// A failing action ends the loop with its failure and leaves the queue busy.
Promise<Unit> runRequests(Queue q, OutputRequest r) {
  for (;;) {
    Promise<Unit> acted = Lwt::apply(r.action);
    co_await acted;
    Lwt::wakeup(r.completion, Lwt::unit);
    std::optional<OutputRequest> next = nextRequest(*q);
    if (!next) break;
    r = std::move(*next);
  }
  fallIdle(q);
}

Promise<Unit> popOutputQueues(Queue q) {
  std::optional<OutputRequest> next = nextRequest(*q);
  if (!next) {
    fallIdle(q);
    return Lwt::return_unit();
  }
  return runRequests(q, std::move(*next));
}

Promise<Unit> popLater(Queue q) {
  Promise<Unit> turn = Lwt_unix::sleep(0.0);
  co_await turn;
  Promise<Unit> popped = popOutputQueues(q);
  co_await popped;
}

}  // namespace

Queue makeOutputQueue(bool hasWriteToken, std::function<Promise<Unit>(Queue)> flush) {
  auto q = std::make_shared<OutputQueue>();
  q->hasWriteToken = hasWriteToken;
  q->flush = std::move(flush);
  return q;
}

Promise<Unit> performOutput(Queue q, OutputKind kind, OutputAction action) {
  const bool mayWrite = kind == OutputKind::Urgent || q->hasWriteToken;
  if (q->ready && mayWrite) {
    q->ready = false;
    return runRequests(q, OutputRequest{kind, std::move(action), Lwt::wait<Unit>()});
  }
  OutputRequest r{kind, std::move(action), Lwt::wait<Unit>()};
  Promise<Unit> completion = r.completion;
  switch (kind) {
    case OutputKind::Normal:
      q->normalQueue.push_back(std::move(r));
      break;
    case OutputKind::Idle:
      q->idleQueue.push_back(std::move(r));
      break;
    case OutputKind::Urgent:
      q->urgentQueue.push_back(std::move(r));
      break;
    case OutputKind::Flush:
      // A flush that cannot run now has nothing to do: the running action
      // calls the flush again when the queue falls idle.
      return Lwt::return_unit();
  }
  return completion;
}

void allowWrites(const Queue& q) {
  if (q->hasWriteToken) {
    // Possible when the peer sent its token right behind its switch to
    // full duplex and this side had switched first.
    if (!q->flowControl) {
      Util::debug("remote+", [] { Util::msg("Write token absorbed: writes are already allowed\n"); });
      return;
    }
    protocolError();
  }
  q->hasWriteToken = true;
  // An Urgent action running meanwhile pops the queues itself when it
  // ends; a second run beside it would interleave messages.
  if (!q->ready) return;
  q->ready = false;
  Lwt::ignore_result(popLater(q));
}

void disableFlowControl(const Queue& q) {
  q->flowControl = false;
  if (!q->hasWriteToken) allowWrites(q);
}

bool outputQueueIsEmpty(const Queue& q) { return q->ready; }

// ---------------------------------------------------------------- connections

namespace {

Promise<Unit> flushAction(Queue q, Buffer b) {
  if (q->flowControl) {
    Util::debug("remote+", [] { Util::msg("Sending write token\n"); });
    q->hasWriteToken = false;
    Message token;
    token.push_back(encodeInt(0));
    Promise<Unit> filled = fillBuffer(b, token);
    co_await filled;
  }
  Promise<Unit> flushed = flushBuffer(b);
  co_await flushed;
}

Promise<Unit> maybeFlush(std::shared_ptr<bool> pendingFlush, Queue q, Buffer b) {
  if (*pendingFlush || !(b->length > 0 || (q->flowControl && q->hasWriteToken))) co_return;
  *pendingFlush = true;
  Promise<Unit> turn = Lwt_unix::sleep(0.0);
  co_await turn;
  *pendingFlush = false;
  if (!q->ready) co_return;
  Promise<Unit> flushed = performOutput(q, OutputKind::Flush, [q, b] { return flushAction(q, b); });
  co_await flushed;
}

Promise<Unit> fillAndFlush(Buffer b, Message m) {
  Promise<Unit> filled = fillBuffer(b, std::move(m));
  co_await filled;
  Promise<Unit> flushed = flushBuffer(b);
  co_await flushed;
}

}  // namespace

Connection makeConnection(bool hasWriteToken, Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out) {
  Connection c;
  c.inputBuffer = makeBuffer(std::move(in));
  c.outputBuffer = makeBuffer(std::move(out));
  // The flush holds the buffer and its flag, not the queue (no cycle).
  auto pendingFlush = std::make_shared<bool>(false);
  c.outputQueue = makeOutputQueue(hasWriteToken, [pendingFlush, b = c.outputBuffer](Queue q) {
    return maybeFlush(pendingFlush, std::move(q), b);
  });
  return c;
}

void dropOutput(const Connection& c) {
  c.outputBuffer->isOpen = false;
  Queue q = c.outputQueue;
  q->flowControl = false;
  q->hasWriteToken = true;
  // An action that failed on the dead descriptor left the queue busy.
  q->ready = true;
  for (auto* d : {&q->urgentQueue, &q->normalQueue, &q->idleQueue}) {
    std::deque<OutputRequest> dropped;
    dropped.swap(*d);
    for (auto& r : dropped) Lwt::wakeup(r.completion, Lwt::unit);
  }
}

Promise<Unit> dump(Connection c, Message m) {
  return performOutput(c.outputQueue, OutputKind::Normal,
                       [b = c.outputBuffer, m = std::move(m)] { return fillBuffer(b, m); });
}

Promise<Unit> dumpIdle(Connection c, Message m) {
  return performOutput(c.outputQueue, OutputKind::Idle,
                       [b = c.outputBuffer, m = std::move(m)] { return fillBuffer(b, m); });
}

Promise<Unit> dumpUrgent(Connection c, Message m) {
  return performOutput(c.outputQueue, OutputKind::Urgent,
                       [b = c.outputBuffer, m = std::move(m)] { return fillAndFlush(b, m); });
}

}  // namespace Remote
