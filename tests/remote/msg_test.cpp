// Messages and the receive loop: two connections of one process over a
// socketpair, each running its loop; and one connection facing a raw
// socket for bytes a broken peer might send.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "remote/remote.hpp"
#include "support/connection_pair.hpp"
#include "support/raised.hpp"

namespace {

using Lwt::Promise;
using Lwt::Unit;
using TestSupport::fatalText;
using TestSupport::transientText;

// (value, seconds to wait, or until the gate opens when negative) ->
// 2 * value; order records completions.
std::vector<int> order;
// Read when the server side runs the command, not when the call is made. A test that passes a
// negative delay must therefore assign a fresh pending promise before calling, and wake that same
// promise later.
Promise<Unit> gate;
Promise<int> doubleLater(int v, double delay) {
  Promise<Unit> slept = delay < 0 ? gate : Lwt_unix::sleep(delay);
  co_await slept;
  order.push_back(v);
  co_return 2 * v;
}

// (how, text): fails in one of several ways.
Promise<int> failing(int how, std::string text) {
  // Cases 0 and 1 throw before the first suspension. Cases 2 and 3 throw from a resumed coroutine,
  // one turn later, so both ways a command can fail are covered.
  switch (how) {
    case 0: throw Util::Transient(text);
    case 1: throw Util::Fatal(text);
    case 2: {
      Promise<Unit> turn = Lwt_unix::yield();
      co_await turn;
      throw Util::Transient(text);
    }
    case 3: {
      Promise<Unit> turn = Lwt_unix::yield();
      co_await turn;
      throw Util::Fatal(text);
    }
    // Neither of the two error kinds that are sent back as replies. A call that lands here, such
    // as how = 9, gets no answer.
    default: throw std::runtime_error(text);
  }
}

// Typed callers, argument type first and result type second. One process plays both ends, so a
// single registration supplies the handler as well as the function that calls it.
struct Commands {
  Remote::ServerCaller<std::pair<int, double>, int> twice;
  Remote::ServerCaller<std::pair<int, std::string>, int> fail;
  Remote::ServerCaller<std::string, std::string> greet;
};

// The function-local static registers the names once per process, however many fixtures ask. It
// must have run before a request for one of these names arrives, which is why both SetUp methods
// call it first.
const Commands& commands() {
  static const Commands c = [] {
    Commands k;
    k.twice = Remote::registerServerCmd<std::pair<int, double>, int>(
        "msgTwice", [](Remote::Connection, std::pair<int, double> a) { return doubleLater(a.first, a.second); });
    k.fail = Remote::registerServerCmd<std::pair<int, std::string>, int>(
        "msgFail", [](Remote::Connection, std::pair<int, std::string> a) { return failing(a.first, a.second); });
    k.greet = Remote::registerServerCmd<std::string, std::string>(
        "msgGreet", [](Remote::Connection, std::string s) { return Lwt::return_("hello " + s); });
    return k;
  }();
  return c;
}

// Flattens the slices in order into the byte sequence that goes over the wire, so that tests can
// concatenate and compare plain strings.
std::string bytes(const Remote::Message& m) {
  std::string r;
  for (const auto& s : m) r.append(reinterpret_cast<const char*>(s.data()), s.length);
  return r;
}

// An integer takes five bytes: four for the value and a fifth that checks them.
std::string encoded(int n) { return bytes({Remote::encodeInt(n)}); }

// A packet made of tag and payload as given.
std::string packet(const std::string& body) { return encoded(static_cast<int>(body.size())) + body; }

std::string header(const Remote::MessageHeader& h) { return bytes(Remote::headerMarshaling().marshal(h, {})); }

// Tag and marshalled value share one packet, so the length prefix counts both.
std::string payload(const std::string& tag, int v) { return packet(tag + Bytearray::to_string(Bytearray::marshal(v))); }

// The error text of a loop (or call) that must fail.
template <class T>
std::string failureOf(const Promise<T>& p) {
  // Running p also drives the receive loops, so the text may come from an exception that escaped a
  // loop while p itself is still pending. Some tests below rely on that.
  return fatalText([&] { Lwt_unix::run(p); });
}

using TestSupport::drainAfterLoss;

// Two connections of one process, client (holding the write token) and
// server, each running its receive loop.
class RemoteMsgSocket : public TestSupport::ConnectionPairTest {
 protected:
  void SetUp() override {
    commands();
    openPair();
  }
  void TearDown() override {
    closePair();
  }
};

// Both calls start before either is run, so requests cross, one of them from the side that begins
// without the write token. The empty table at the end shows that each reply removed its waiter.
TEST_F(RemoteMsgSocket, CallsGoBothWays) {
  Promise<std::string> there = commands().greet(client, "server");
  Promise<std::string> back = commands().greet(server, "client");
  EXPECT_EQ(Lwt_unix::run(there), "hello server");
  EXPECT_EQ(Lwt_unix::run(back), "hello client");
  EXPECT_TRUE(Remote::replyWaiters().empty());
}

TEST_F(RemoteMsgSocket, RepliesFollowCompletionNotArrival) {
  order.clear();
  gate = Lwt::wait<Unit>();
  Promise<int> slow = commands().twice(client, {10, -1.0});
  Promise<int> fast = commands().twice(client, {20, 0.0});
  // Running the second call also serves the first one, which stays blocked on the gate. The reply
  // 2 * 20 = 40 thus overtakes it, and order becomes 20, 10 once the gate opens.
  EXPECT_EQ(Lwt_unix::run(fast), 40);
  EXPECT_TRUE(slow.is_pending());
  Lwt::wakeup(gate, Lwt::unit);
  EXPECT_EQ(Lwt_unix::run(slow), 20);
  EXPECT_EQ(order, (std::vector<int>{20, 10}));
}

TEST_F(RemoteMsgSocket, TransientAndFatalTravelBack) {
  // Raised at once and through the promise alike; only the fatal one gets
  // the prefix, once.
  for (int how : {0, 2}) {
    Promise<int> p = commands().fail(client, {how, "disk full"});
    EXPECT_EQ(transientText([&] { Lwt_unix::run(p); }), "disk full") << how;
  }
  for (int how : {1, 3}) {
    Promise<int> p = commands().fail(client, {how, "bad state"});
    EXPECT_EQ(failureOf(p), "Server: bad state") << how;
  }
  // The connection still serves after errors.
  Promise<int> p = commands().twice(client, {1, 0.0});
  EXPECT_EQ(Lwt_unix::run(p), 2);
}

TEST_F(RemoteMsgSocket, OtherExceptionsStayOnTheServingSideAndTheLostConnectionEndsTheCall) {
  Promise<int> p = commands().fail(client, {9, "internal"});
  try {
    // The exception comes out of the event loop while it serves the request, not out of p, which
    // is why p is still pending afterwards.
    Lwt_unix::run(p);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "internal");
  }
  EXPECT_TRUE(p.is_pending());  // no reply was sent
  // Shutting down one end gives end of file on both, so the receive loops stop and the unanswered
  // call fails instead of waiting forever.
  shutdown(sv[0], SHUT_RDWR);
  EXPECT_EQ(failureOf(p), "Lost connection with the server");
}

TEST_F(RemoteMsgSocket, UnknownCommandIsRefusedWithoutReply) {
  Bytearray args = Bytearray::of_string("msgNoSuchCommand-args");
  // Goes below the typed callers: the body is built by hand as a length and a slice, since no
  // registered caller exists for this name.
  Promise<Bytearray> p = Remote::client(client, "msgNoSuchCommand", {Remote::encodeInt(static_cast<int>(args.length())),
                                                                     Bytearray::Slice{args, 0, args.length()}});
  EXPECT_EQ(failureOf(p), "msgNoSuchCommand not registered!");
  EXPECT_TRUE(p.is_pending());
  shutdown(sv[1], SHUT_RDWR);
  EXPECT_EQ(failureOf(p), "Lost connection with the server");
}

TEST_F(RemoteMsgSocket, MalformedArgumentsFailTheCallWithTheUnmarshalingError) {
  // The right tag, a payload too short for a pair.
  Bytearray junk = Bytearray::of_string("msgTwice-args\x01");
  Promise<Bytearray> p = Remote::client(client, "msgTwice", {Remote::encodeInt(static_cast<int>(junk.length())),
                                                             Bytearray::Slice{junk, 0, junk.length()}});
  // Tests for a prefix, because the rest of the text depends on the unmarshaler. The error arrives
  // as a reply, so the connection survives and the next call can reuse it.
  EXPECT_EQ(failureOf(p).rfind("Server: Fatal error during unmarshaling (", 0), 0u);
  // A wrong tag.
  Bytearray other = Bytearray::of_string("msgGreet-args");
  Promise<Bytearray> q = Remote::client(client, "msgTwice", {Remote::encodeInt(static_cast<int>(other.length())),
                                                             Bytearray::Slice{other, 0, other.length()}});
  EXPECT_EQ(failureOf(q), "Server: [safeUnmarshal] expected 'msgTwice-args' but got 'msgGreet-args'");
}

TEST(RemoteMsg, IdsCountUpFromTwoAndNeverRepeatSoon) {
  // The counter is shared by the whole process and other tests may have drawn from it, so later
  // ids are checked relative to this one. Zero is not a message id: on the wire it passes the
  // write token.
  int first = Remote::newMsgId();
  EXPECT_GE(first, 2);
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(Remote::newMsgId(), first + i);
}

TEST(RemoteMsg, WaiterSettlesOneTurnAfterTheReply) {
  Promise<Bytearray> r = Remote::wait_for_reply(77);
  // Looking up the receiver also removes it from the table, so a second lookup of 77 is a protocol
  // error.
  Promise<Bytearray> w = Remote::find_receiver(77);
  EXPECT_FALSE(Remote::replyWaiters().count(77));
  Lwt::wakeup(w, Bytearray::of_string("x"));
  EXPECT_TRUE(r.is_pending());
  EXPECT_EQ(Bytearray::to_string(Lwt_unix::run(r)), "x");
  EXPECT_EQ(fatalText([] { Remote::find_receiver(77); }), Remote::protocolErrorText());
}

// One connection (without the write token) facing a raw socket.
class RemoteMsgRawSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    commands();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = Lwt_unix::wrap_own_fd(sv[0]);
    conn = Remote::makeConnection(false, ours, ours);
    loop = Remote::receive(conn);
  }
  void TearDown() override {
    ::close(sv[1]);
    // The peer end is already closed, so a loop still running will notice the loss. It has to
    // finish before its descriptor is closed; a loop that a test already made fail needs no
    // draining.
    if (loop.is_pending()) drainAfterLoss({loop});
    Lwt_unix::close(ours);
  }
  void send(const std::string& s) { ASSERT_EQ(::send(sv[1], s.data(), s.size(), 0), ssize_t(s.size())); }
  std::string peerRead() {
    std::string r;
    char buf[4096];
    for (;;) {
      // Takes what has already arrived and stops on end of file or when nothing is waiting, so the
      // caller must first give the loop enough turns to write.
      ssize_t n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      r.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }
  int sv[2];
  Lwt_unix::wrappedFd ours;
  Remote::Connection conn;
  Promise<Unit> loop;
};

TEST_F(RemoteMsgRawSocket, RequestThenTokenIsAnsweredWithTheIdBytesAsTheyCame) {
  // Wire order: id, header packet, argument packet, then the integer 0, which hands over the write
  // token. This connection starts without the token and needs it to answer.
  send(encoded(123) + header(Remote::CallRequest{"msgGreet"}) + packet("msgGreet-args" +
       Bytearray::to_string(Bytearray::marshal(std::string("raw")))) + encoded(0));
  for (int i = 0; i < 10; ++i) Lwt_unix::run(Lwt_unix::yield());
  // The reply repeats id 123 and ends with 0, giving the token back to the peer.
  const std::string expected = encoded(123) + header(Remote::ReplyOk{}) +
                               packet("msgGreet-res" + Bytearray::to_string(Bytearray::marshal(std::string("hello raw")))) +
                               encoded(0);
  EXPECT_EQ(peerRead(), expected);
}

TEST_F(RemoteMsgRawSocket, MalformedInputStopsTheLoop) {
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  std::string badCheck = encoded(5);
  // Flips one bit of the check byte and leaves the value bytes intact, so only the check can
  // reject this integer.
  badCheck[4] = static_cast<char>(badCheck[4] ^ 1);
  // The explicit lengths keep zero bytes inside the literals: the truncated header is 8 bytes,
  // where a plain C string would end after 5. A ReplyOk is followed by a result packet, a
  // ReplyFatal is not.
  const std::vector<Case> cases = {
      {"bad check byte", badCheck, Remote::protocolErrorText()},
      {"header of another tag", encoded(5) + packet("xyz123"), "[safeUnmarshal] expected 'rsp' but got 'xyz'"},
      {"empty packet", encoded(5) + encoded(0), Remote::protocolErrorText()},
      {"reply to nothing", encoded(4242) + header(Remote::ReplyOk{}) + payload("msgGreet-res", 1),
       Remote::protocolErrorText()},
      {"fatal reply to nothing", encoded(4242) + header(Remote::ReplyFatal{"x"}), Remote::protocolErrorText()},
      {"unknown header case", encoded(5) + packet(std::string("rsp\x09", 4)), "Fatal error during unmarshaling ("},
      {"truncated header", encoded(5) + packet(std::string("rsp\x04\x10\x00\x00\x00", 8)),
       "Fatal error during unmarshaling ("},
  };
  for (const auto& c : cases) {
    // A malformed input ends the loop for good, so each case needs a new pair. Tearing down first
    // releases the descriptors that SetUp is about to overwrite.
    TearDown();
    SetUp();
    send(c.input);
    const std::string got = failureOf(loop);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.what << ": " << got;
  }
}

TEST_F(RemoteMsgRawSocket, ReplyOnAnotherConnectionIsRefused) {
  // A peer can only answer requests that were sent to it.
  Promise<Bytearray> mine = Remote::wait_for_reply(4343);
  send(encoded(4343) + header(Remote::ReplyTransient{"forged"}));
  EXPECT_EQ(failureOf(loop), Remote::protocolErrorText());
  EXPECT_TRUE(mine.is_pending());
  // The refused reply left the waiter in the process-wide table. Settling it here keeps the entry
  // from leaking into tests that expect the table to be empty.
  Lwt::wakeup(Remote::find_receiver(4343), Bytearray());
  Lwt_unix::run(mine);
}

TEST_F(RemoteMsgRawSocket, LostConnectionFailsEveryPendingCallAndLaterOnes) {
  // The peer never passes the token or answers, so both calls are still waiting when the
  // connection goes down.
  Promise<std::string> p1 = commands().greet(conn, "one");
  Promise<int> p2 = commands().twice(conn, {1, 0.0});
  for (int i = 0; i < 4; ++i) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_TRUE(p1.is_pending());
  ::shutdown(sv[1], SHUT_RDWR);
  EXPECT_EQ(failureOf(loop), "Lost connection with the server");
  EXPECT_EQ(failureOf(p1), "Lost connection with the server");
  EXPECT_EQ(failureOf(p2), "Lost connection with the server");
  // A call made after the loss must fail too, rather than wait for a reply that no loop is left to
  // read.
  Promise<std::string> p3 = commands().greet(conn, "three");
  EXPECT_EQ(failureOf(p3), "Lost connection with the server");
}

TEST_F(RemoteMsgRawSocket, StreamAbortNoticeRecordsTheId) {
  // The notice is an id and a header with no packet after it. It is not an error, so the loop
  // keeps running once the id is stored.
  send(encoded(5151) + header(Remote::StreamAborted{}));
  for (int i = 0; i < 4; ++i) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(Remote::streamAbortedSource, 5151);
  EXPECT_TRUE(loop.is_pending());
}

}  // namespace
