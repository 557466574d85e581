// Connections over a socketpair: our end is a non-blocking descriptor of
// the scheduler, the peer's end a plain socket the test reads and writes
// without waiting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "remote/remote.hpp"
#include "support/heap.hpp"
#include "zbase/trace.hpp"

namespace {

using Lwt::Promise;
using Lwt::Unit;

void turns(int n) {
  for (int i = 0; i < n; ++i) Lwt_unix::run(Lwt_unix::yield());
}

template <class T>
std::string fatalOf(const Promise<T>& p) {
  try {
    Lwt_unix::run(p);
  } catch (const Util::Fatal& e) {
    return e.text;
  }
  return "(no failure)";
}

Bytearray::Slice slice(const std::string& s) {
  Bytearray a = Bytearray::of_string(s);
  return {a, 0, a.length()};
}

Remote::Message msg(const std::string& s) { return {slice(s)}; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

const std::string token("\x00\x00\x00\x00\x11", 5);

class RemoteConn : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = Lwt_unix::wrap_own_fd(sv[0]);
    peer = sv[1];
  }
  void TearDown() override {
    turns(4);  // lets pending flushes finish
    Lwt_unix::close(ours);
    if (peer >= 0) ::close(peer);
  }
  // Everything the peer can read now.
  std::string peerRead() {
    std::string r;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      r.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }
  void peerSend(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), ssize_t(s.size())); }
  // Sends s while our side turns the scheduler (for more than a socket holds).
  void peerFeed(const std::string& s) {
    std::size_t sent = 0;
    while (sent < s.size()) {
      ssize_t k = ::send(peer, s.data() + sent, s.size() - sent, MSG_DONTWAIT);
      if (k > 0) sent += static_cast<std::size_t>(k);
      turns(1);
    }
  }
  void peerClose() {
    ::close(peer);
    peer = -1;
  }
  Remote::Connection connection(bool token) { return Remote::makeConnection(token, ours, ours); }

  Lwt_unix::wrappedFd ours;
  int peer = -1;
};

// Reads from the peer's end until n bytes have come, yielding between tries.
Promise<std::string> drain(int fd, std::size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    Promise<Unit> pause = Lwt_unix::sleep(0.001);
    co_await pause;
    ssize_t k;
    while ((k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(k));
  }
  co_return got;
}

// ---------------------------------------------------------------- input

TEST_F(RemoteConn, GrabWaitsForEveryByteAndKeepsTheRest) {
  auto in = Remote::makeBuffer(ours);
  const double before = Remote::totalReceived;
  Bytearray dest = Bytearray::create(8);
  peerSend("ab");
  auto p = Remote::grab(in, dest, 5);
  turns(3);
  EXPECT_TRUE(p.is_pending());
  peerSend("cdeXY");
  Lwt_unix::run(p);
  EXPECT_EQ(Bytearray::sub(dest, 0, 5), "abcde");
  EXPECT_EQ(Remote::peekWithoutBlocking(in), "XY");
  EXPECT_EQ(Remote::totalReceived - before, 7.0);
  // The next grab takes the buffered bytes first.
  peerSend("Z");
  Lwt_unix::run(Remote::grab(in, dest, 3));
  EXPECT_EQ(Bytearray::sub(dest, 0, 3), "XYZ");
  EXPECT_EQ(Remote::peekWithoutBlocking(in), "");
  EXPECT_THROW(Lwt_unix::run(Remote::grab(in, dest, 0)), InvalidArgument);
  EXPECT_THROW(Lwt_unix::run(Remote::grab(in, dest, 9)), InvalidArgument);
}

TEST_F(RemoteConn, EndOfInputIsLostConnection) {
  auto in = Remote::makeBuffer(ours);
  Bytearray dest = Bytearray::create(4);
  peerSend("ab");
  peerClose();
  EXPECT_EQ(fatalOf(Remote::grab(in, dest, 4)), "Lost connection with the server");
}

TEST_F(RemoteConn, PacketsFromThePeer) {
  auto in = Remote::makeBuffer(ours);
  Remote::registeredTags().erase("conntest-res");
  auto tagged = Remote::makeMarshalingFunctions(Remote::defaultMarshaling<std::string>(), "conntest-res");
  std::string bytes;
  for (auto& s : tagged.marshal("hello", msg("tail"))) bytes.append(reinterpret_cast<char*>(s.data()), s.length);
  peerSend(bytes.substr(0, bytes.size() - 4));
  Bytearray packet = Lwt_unix::run(Remote::grabPacket(in));
  EXPECT_EQ(tagged.unmarshal(packet), "hello");

  // A length of 0, then a negative one: the protocol error.
  for (int bad : {0, -5}) {
    std::uint32_t w = static_cast<std::uint32_t>(bad) & 0x7FFFFFFFu;
    std::string h = {char(w & 0xFF), char((w >> 8) & 0xFF), char((w >> 16) & 0xFF), char(w >> 24),
                     char(Remote::intHash(bad))};
    peerSend(h);
    EXPECT_EQ(fatalOf(Remote::grabPacket(in)).rfind("Protocol error: corrupted message received;", 0), 0u);
  }
  // A corrupted check byte.
  peerSend(std::string("\x07\x00\x00\x00\x00", 5));
  EXPECT_EQ(fatalOf(Remote::grabPacket(in)).rfind("Protocol error", 0), 0u);
}

TEST_F(RemoteConn, HugeClaimedLengthCostsOnlyWhatArrives) {
  auto in = Remote::makeBuffer(ours);
  auto h = Remote::encodeInt(Remote::intLimit - 1);
  std::string header(reinterpret_cast<char*>(h.data()), 5);
  const std::string data = header + pattern(3 << 20);  // 3 MiB of a claimed 1 GiB, then the end
  const std::size_t before = TestSupport::heapInUse();
  auto p = Remote::grabPacket(in);
  peerFeed(data);
  turns(2);
  EXPECT_TRUE(p.is_pending());
  // What the reader holds follows what arrived, never the claim.
  const std::size_t held = TestSupport::heapInUse() - std::min(TestSupport::heapInUse(), before);
  EXPECT_LT(held, std::size_t{16} << 20);
  peerClose();
  EXPECT_EQ(fatalOf(p), "Lost connection with the server");
}

TEST_F(RemoteConn, LongPacketArrivesWhole) {
  auto in = Remote::makeBuffer(ours);
  const std::string body = pattern((1 << 20) + 12345);
  auto h = Remote::encodeInt(static_cast<int>(body.size()));
  std::string header(reinterpret_cast<char*>(h.data()), 5);
  auto p = Remote::grabPacket(in);
  peerFeed(header + body.substr(0, 100000));
  turns(3);
  EXPECT_TRUE(p.is_pending());
  peerFeed(body.substr(100000));
  Bytearray got = Lwt_unix::run(p);
  EXPECT_EQ(got.length(), body.size());
  EXPECT_TRUE(Bytearray::to_string(got) == body);
}

// ---------------------------------------------------------------- output

TEST_F(RemoteConn, PartialWritesKeepTheRestInOrder) {
  int small = 4096;
  ASSERT_EQ(setsockopt(Lwt_unix::unix_fd(ours), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto out = Remote::makeBuffer(ours);
  const std::string data = pattern(Remote::bufferSize);
  Lwt_unix::run(Remote::fillBuffer(out, msg(data)));
  EXPECT_EQ(out->length, Remote::bufferSize);
  const double before = Remote::totalSent;
  Lwt_unix::run(Remote::sendOutput(out));
  const int written = Remote::bufferSize - out->length;
  EXPECT_GT(written, 0);
  EXPECT_LT(out->length, Remote::bufferSize);  // the write took only part
  EXPECT_EQ(Remote::totalSent - before, written);
  EXPECT_TRUE(out->buffer->substr(0, out->length) == data.substr(written));
  auto reader = drain(peer, data.size());
  Lwt_unix::run(Remote::flushBuffer(out));
  EXPECT_EQ(out->length, 0);
  EXPECT_TRUE(Lwt_unix::run(reader) == data);
}

TEST_F(RemoteConn, SlicesContributeExactlyTheirBytes) {
  auto out = Remote::makeBuffer(ours);
  Bytearray a = Bytearray::of_string(pattern(40));
  Lwt_unix::run(Remote::fillBuffer(out, {{a, 10, 20}, {a, 0, 0}, {a, 39, 1}}));
  EXPECT_TRUE(Remote::peekWithoutBlocking(out) == pattern(40).substr(10, 20) + pattern(40).substr(39));
  // A slice outside its array: nothing of the message is copied, not even
  // the good slices in front of it.
  const std::vector<Remote::Message> bad = {
      {{a, 30, 11}}, {{a, 41, 0}}, {{a, 0, 5}, {a, 30, 11}}, {{a, 0, 5}, {a, 5, 5}, {a, 40, 1}}};
  for (const auto& m : bad) {
    EXPECT_THROW(Lwt_unix::run(Remote::fillBuffer(out, m)), InvalidArgument);
    EXPECT_EQ(out->length, 21);
  }
  Lwt_unix::run(Remote::flushBuffer(out));
  EXPECT_EQ(peerRead().size(), 21u);
}

TEST_F(RemoteConn, ClosedOutputTakesEverythingUnwritten) {
  auto out = Remote::makeBuffer(ours);
  out->isOpen = false;
  const double before = Remote::totalSent;
  Lwt_unix::run(Remote::fillBuffer(out, msg(pattern(40000))));
  Lwt_unix::run(Remote::flushBuffer(out));
  EXPECT_EQ(out->length, 0);
  EXPECT_EQ(Remote::totalSent - before, 40000.0);
  EXPECT_EQ(peerRead(), "");
}

TEST_F(RemoteConn, BrokenPipeIsLostConnection) {
  auto c = connection(true);
  peerClose();
  EXPECT_EQ(fatalOf(Remote::dumpUrgent(c, msg("x"))), "Lost connection with the server");
  // The queue stays busy: later output is queued for good.
  auto later = Remote::dumpUrgent(c, msg("y"));
  turns(3);
  EXPECT_TRUE(later.is_pending());
  EXPECT_FALSE(Remote::outputQueueIsEmpty(c.outputQueue));
}

TEST(RemoteErrors, CatchIoErrorsTable) {
  struct Case {
    int code;
    bool lost;
  } cases[] = {{EINVAL, true},  {EPIPE, true},    {ECONNRESET, true}, {ECONNABORTED, true}, {ENOTCONN, true},
               {ETIMEDOUT, true}, {ENETRESET, true}, {-64, true},        {-233, true},         {EBADF, false},
               {EIO, false},    {ENOSPC, false}};
  for (auto c : cases) {
    auto p = Remote::catchIoErrors([&] { return Lwt::fail<int>(OsError(c.code, "write", "")); });
    try {
      Lwt_unix::run(p);
      ADD_FAILURE();
    } catch (const Util::Fatal& e) {
      EXPECT_TRUE(c.lost) << c.code;
      EXPECT_EQ(e.text, "Lost connection with the server");
    } catch (const OsError& e) {
      EXPECT_FALSE(c.lost) << c.code;
      EXPECT_EQ(e.code, c.code);
    }
  }
  // Raised synchronously, and other exceptions, pass the same way.
  auto sync = Remote::catchIoErrors([]() -> Promise<int> { throw OsError(EPIPE, "write", ""); });
  EXPECT_EQ(fatalOf(sync), "Lost connection with the server");
  auto other = Remote::catchIoErrors([] { return Lwt::fail<int>(Util::Transient("t")); });
  EXPECT_THROW(Lwt_unix::run(other), Util::Transient);
  EXPECT_EQ(Lwt_unix::run(Remote::catchIoErrors([] { return Lwt::return_(3); })), 3);
}

// ---------------------------------------------------------------- queue and token

TEST_F(RemoteConn, WithoutTheTokenNormalWaitsAndUrgentGoes) {
  auto c = connection(false);
  auto normal = Remote::dump(c, msg("normal"));
  auto idle = Remote::dumpIdle(c, msg("idle"));
  turns(3);
  EXPECT_TRUE(normal.is_pending());
  EXPECT_EQ(peerRead(), "");
  Lwt_unix::run(Remote::dumpUrgent(c, msg("URGENT")));
  EXPECT_EQ(peerRead(), "URGENT");
  EXPECT_TRUE(normal.is_pending());
  // The token arrives: the queued output leaves, then the token goes back.
  Remote::allowWrites(c.outputQueue);
  Lwt_unix::run(normal);
  Lwt_unix::run(idle);
  turns(3);
  EXPECT_EQ(peerRead(), "normalidle" + token);
  EXPECT_FALSE(c.outputQueue->hasWriteToken);
  EXPECT_TRUE(Remote::outputQueueIsEmpty(c.outputQueue));
}

// Holds the queue busy until the gate opens; records the order of actions.
struct Recorder {
  std::vector<std::string> order;
  Remote::OutputAction step(const std::string& name, Remote::Connection c) {
    return [this, name, c] {
      order.push_back(name);
      return Remote::fillBuffer(c.outputBuffer, msg(name));
    };
  }
};

TEST_F(RemoteConn, UrgentFirstThenNormalThenIdleEachInOrder) {
  auto c = connection(true);
  Recorder rec;
  auto gate = Lwt::wait<Unit>();
  auto first = Remote::performOutput(c.outputQueue, Remote::OutputKind::Normal, [gate] { return gate; });
  using K = Remote::OutputKind;
  std::vector<Promise<Unit>> done;
  done.push_back(Remote::performOutput(c.outputQueue, K::Normal, rec.step("n1", c)));
  done.push_back(Remote::performOutput(c.outputQueue, K::Idle, rec.step("i1", c)));
  done.push_back(Remote::performOutput(c.outputQueue, K::Urgent, rec.step("u1", c)));
  done.push_back(Remote::performOutput(c.outputQueue, K::Normal, rec.step("n2", c)));
  done.push_back(Remote::performOutput(c.outputQueue, K::Idle, rec.step("i2", c)));
  done.push_back(Remote::performOutput(c.outputQueue, K::Urgent, rec.step("u2", c)));
  turns(2);
  EXPECT_TRUE(rec.order.empty());
  Lwt::wakeup(gate, Lwt::unit);
  Lwt_unix::run(first);  // the run took every queued request
  for (auto& p : done) EXPECT_TRUE(p.is_resolved());
  EXPECT_EQ(rec.order, (std::vector<std::string>{"u1", "u2", "n1", "n2", "i1", "i2"}));
  turns(3);
  EXPECT_EQ(peerRead(), "u1u2n1n2i1i2" + token);  // one flush, then the token
}

// The queue drains in a loop: a long backlog of requests that complete at
// once must not deepen the stack.
TEST_F(RemoteConn, LongBacklogDrainsFlat) {
  auto c = connection(true);
  auto gate = Lwt::wait<Unit>();
  auto first = Remote::performOutput(c.outputQueue, Remote::OutputKind::Normal, [gate] { return gate; });
  const int n = 200000;
  Bytearray one = Bytearray::of_string("x");
  Promise<Unit> last;
  for (int i = 0; i < n; ++i) last = Remote::dump(c, {{one, 0, 1}});
  Lwt::wakeup(gate, Lwt::unit);
  auto reader = drain(peer, n + token.size());
  Lwt_unix::run(first);
  EXPECT_TRUE(last.is_resolved());
  EXPECT_TRUE(Lwt_unix::run(reader) == std::string(n, 'x') + token);
}

TEST_F(RemoteConn, FortyThousandBytesThroughPartialWrites) {
  int small = 4096;
  ASSERT_EQ(setsockopt(Lwt_unix::unix_fd(ours), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto c = connection(true);
  const std::string big = pattern(40000);
  const double before = Remote::totalSent;
  auto reader = drain(peer, big.size() + 2 + token.size());
  Lwt_unix::run(Remote::dump(c, msg(big)));
  // Full buffers went out while copying (in partial writes); the rest
  // waits for the flush.
  EXPECT_GT(c.outputBuffer->length, 0);
  EXPECT_EQ(Remote::totalSent - before, 40000.0 - c.outputBuffer->length);
  Lwt_unix::run(Remote::dump(c, msg("!!")));
  std::string got = Lwt_unix::run(reader);
  EXPECT_TRUE(got == big + "!!" + token);
  EXPECT_EQ(Remote::totalSent - before, 40000.0 + 2 + 5);
}

TEST_F(RemoteConn, TokenGoesBackOneTurnAfterIdle) {
  auto c = connection(false);
  Remote::allowWrites(c.outputQueue);
  EXPECT_TRUE(c.outputQueue->hasWriteToken);
  EXPECT_FALSE(Remote::outputQueueIsEmpty(c.outputQueue));  // the pop is one turn away
  int n = 0;
  while (!Remote::outputQueueIsEmpty(c.outputQueue) && n < 10) turns(1), ++n;
  ASSERT_TRUE(Remote::outputQueueIsEmpty(c.outputQueue));
  // Idle with the token: nothing written yet; the flush is a turn away.
  EXPECT_TRUE(c.outputQueue->hasWriteToken);
  EXPECT_EQ(peerRead(), "");
  turns(3);
  EXPECT_EQ(peerRead(), token);
  EXPECT_FALSE(c.outputQueue->hasWriteToken);
  // Flow control on and the token held: a second token is the protocol error.
  auto q = Remote::makeOutputQueue(true, nullptr);
  try {
    Remote::allowWrites(q);
    ADD_FAILURE();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text.rfind("Protocol error", 0), 0u);
  }
}

TEST_F(RemoteConn, FullDuplexWritesWithoutToken) {
  auto c = connection(false);
  Remote::disableFlowControl(c.outputQueue);
  EXPECT_TRUE(c.outputQueue->hasWriteToken);
  turns(3);
  EXPECT_EQ(peerRead(), "");  // nothing to write, no token sent
  Lwt_unix::run(Remote::dump(c, msg("one")));
  Lwt_unix::run(Remote::dump(c, msg("two")));
  turns(3);
  EXPECT_EQ(peerRead(), "onetwo");
  // A token the peer sent before it saw the switch is absorbed.
  Remote::allowWrites(c.outputQueue);
  EXPECT_TRUE(Remote::outputQueueIsEmpty(c.outputQueue));
  Lwt_unix::run(Remote::dump(c, msg("three")));
  turns(3);
  EXPECT_EQ(peerRead(), "three");
}

// The token arrives while an Urgent action runs without it: only one run
// may go on, so messages never interleave.
TEST_F(RemoteConn, TokenDuringUrgentActionStartsNoSecondRun) {
  auto c = connection(false);
  auto gate = Lwt::wait<Unit>();
  auto urgent = Remote::performOutput(c.outputQueue, Remote::OutputKind::Urgent, [gate, c] {
    return Lwt::bind(gate, [c](Unit) { return Remote::fillBuffer(c.outputBuffer, msg("U")); });
  });
  Recorder rec;
  auto n1 = Remote::performOutput(c.outputQueue, Remote::OutputKind::Normal, rec.step("a", c));
  auto n2 = Remote::performOutput(c.outputQueue, Remote::OutputKind::Normal, rec.step("b", c));
  Remote::allowWrites(c.outputQueue);
  turns(3);
  EXPECT_TRUE(rec.order.empty());  // still behind the Urgent action
  Lwt::wakeup(gate, Lwt::unit);
  Lwt_unix::run(urgent);
  EXPECT_TRUE(n1.is_resolved() && n2.is_resolved());
  EXPECT_EQ(rec.order, (std::vector<std::string>{"a", "b"}));
  turns(3);
  EXPECT_EQ(peerRead(), "Uab" + token);
}

// Counts the non-overlapping occurrences of what in s.
int occurrences(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// The trace lines of the byte layer; two messages of one turn and the
// token leave in one write (the flush is pending once).
TEST_F(RemoteConn, TraceLines) {
  Remote::MarshalingFunctions<std::string> raw;
  raw.marshal = [](const std::string& v, Remote::Message rest) {
    rest.insert(rest.begin(), slice(v));
    return std::make_pair(std::move(rest), v.size());
  };
  raw.unmarshal = [](const Bytearray& a, std::size_t off) { return Bytearray::sub(a, off, a.length() - off); };
  Remote::registeredTags().erase("conntest-trace");
  auto tagged = Remote::makeMarshalingFunctions(raw, "conntest-trace");
  auto c = connection(true);
  auto in = Remote::makeBuffer(ours);
  Bytearray dest = Bytearray::create(2);
  Trace::enable("remote+", true);
  Trace::enable("remote_emit+", true);
  testing::internal::CaptureStderr();
  Lwt_unix::run(Remote::dump(c, tagged.marshal("0123456789AB", {})));
  Lwt_unix::run(Remote::dump(c, tagged.marshal("x\n", {})));
  turns(3);
  peerSend("a\001");
  Lwt_unix::run(Remote::grab(in, dest, 2));
  peerRead();  // unread bytes would make the close a reset, not an end
  peerClose();
  std::string lost = fatalOf(Remote::grab(in, dest, 1));
  std::string err = testing::internal::GetCapturedStderr();
  Trace::enable("remote+", false);
  Trace::enable("remote_emit+", false);
  EXPECT_EQ(lost, "Lost connection with the server");
  struct Case {
    std::string line;
    int count;
  } cases[] = {
      {"send [conntest-trace] '0123456789...' 12 bytes\n", 1},
      {"send [conntest-trace] 'x\\n' 2 bytes\n", 1},
      {"Sending write token\n", 1},
      {"dump: ", 1},
      {"x\\n\\000\\000\\000\\000\\017\n", 1},  // the second message, then the token, ends the write
      {"grab: a\\001\n", 1},
      {"grab: EOF\n", 1},
  };
  for (auto& k : cases) EXPECT_EQ(occurrences(err, k.line), k.count) << k.line << "\n" << err;
}

TEST_F(RemoteConn, FailingActionFailsItsRun) {
  auto c = connection(true);
  auto run = Remote::performOutput(c.outputQueue, Remote::OutputKind::Normal,
                                   [] { return Lwt::fail<Unit>(Util::Transient("broken")); });
  EXPECT_THROW(Lwt_unix::run(run), Util::Transient);
  auto behind = Remote::dump(c, msg("never"));
  turns(3);
  EXPECT_TRUE(behind.is_pending());
  EXPECT_EQ(peerRead(), "");
}

}  // namespace
