// The command registry: host, root and stream commands between two
// connections of one process over a socketpair, local calls, the probe and
// the clean-up operation.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "remote/remote.hpp"
#include "support/connection_pair.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"

namespace {

using Lwt::Promise;
using Lwt::Unit;
using TestSupport::fatalText;
using TestSupport::transientText;

using Box = std::shared_ptr<int>;

// The stream handlers append here in the order they run, and sendAll watches its size. It is
// shared by the whole process, so SetUp empties it, and tests that run several streams may clear
// it themselves.
std::vector<int> received;
Remote::Connection lastConnection;

struct Commands {
  Remote::HostCaller<Box, Box> echo;
  Remote::RootCaller<int, std::pair<std::string, int>> where;
  Remote::RootCallerWithConnection<int, int> viaConnection;
  Remote::StreamCaller<int> sink;
  Remote::StreamCaller<int> odd;
  Remote::ServerCaller<int, int> wrongTag;
};

const Commands& commands() {
  // A name can be registered only once in a process, so the static keeps one set of callers for
  // all tests; the initialiser runs on the first call.
  static const Commands c = [] {
    Commands k;
    k.echo = Remote::registerHostCmd<Box, Box>("cmdEcho", [](Box b) { return Lwt::return_(b); });
    k.where = Remote::registerRootCmd<int, std::pair<std::string, int>>(
        "cmdWhere", [](std::pair<Fspath, int> a) { return Lwt::return_(std::make_pair(a.first.toString(), a.second)); });
    k.viaConnection = Remote::registerRootCmdWithConnection<int, int>("cmdVia", [](Remote::Connection c, int v) {
      lastConnection = c;
      return Lwt::return_(v + 1);
    });
    k.sink = Remote::registerStreamCmd<int>("cmdSink", Remote::defaultMarshaling<int>(), [](Remote::Connection, int v) {
      // Recorded before the check, so a refused 3 still appears in received and marks how far the
      // stream got.
      received.push_back(v);
      if (v == 3) throw Util::Transient("chunk 3 refused");
    });
    k.odd = Remote::registerStreamCmd<int>("cmdOdd", Remote::defaultMarshaling<int>(), [](Remote::Connection, int v) {
      received.push_back(v);
      // Not a Util::Transient as in cmdSink, so it takes another way out: it is raised from the
      // receiver's event loop and not sent back.
      throw std::runtime_error("odd chunk");
    });
    // Its server answers with a packet of another tag.
    k.wrongTag = Remote::registerServerCmd<int, int>("cmdWrongTag", [](Remote::Connection, int v) { return Lwt::return_(v); });
    Remote::TaggedMarshaling<int> other = k.sink.chunks;
    // Replaces the handler registered just above, while the caller keeps expecting the tag
    // cmdWrongTag-res. The reply is marshalled with cmdSink's chunk tag instead, through a copy of
    // that marshaling held by the lambda.
    Remote::commandTable()["cmdWrongTag"] = [other](Remote::Connection, Bytearray) {
      return Lwt::return_(Remote::ResultMarshaler([other] { return other.marshal(5, Remote::Message{}); }));
    };
    return k;
  }();
  return c;
}

template <class T>
std::string failureOf(const Promise<T>& p) {
  return fatalText([&] { Lwt_unix::run(p); });
}

void turns(int n) {
  // Both ends live in this process, so running the loop for a few turns lets what one end has sent
  // reach the other.
  for (int i = 0; i < n; ++i) Lwt_unix::run(Lwt_unix::yield());
}

const Common::root localRoot{Common::LocalHost{}, Fspath::fromTrusted("/data/here")};
const Common::root remoteRoot{Common::RemoteHost{"peerhost"}, Fspath::fromTrusted("/data/there")};

// Client (with the write token) and server connections of one process;
// "peerhost" is the server as the client sees it.
class RemoteCmdSocket : public TestSupport::ConnectionPairTest {
 protected:
  void SetUp() override {
    commands();
    openPair();
    // Calls for "peerhost" find the client connection here; without an entry they fail with
    // Remote.hostConnection, as "otherhost" does below.
    Remote::hostConnectionTable().insert(Remote::hostConnectionTable().begin(), {"peerhost", client});
    // The server side of the pair has canonised the remote root.
    Remote::noteCanonisedRoot(server, remoteRoot.second);
    received.clear();
  }
  void TearDown() override {
    // The table and lastConnection hold copies of the connections, so both are emptied before the
    // pair is closed.
    Remote::hostConnectionTable().clear();
    lastConnection = Remote::Connection{};
    closePair();
  }
};

TEST_F(RemoteCmdSocket, HostCommandRunsHereWithTheVeryValueOrThereWithACopy) {
  Box v = std::make_shared<int>(7);
  Promise<Box> here = commands().echo("", v);
  // Box compares by pointer: equal here means the very same object, while the remote result below
  // differs in pointer and agrees only in value.
  EXPECT_EQ(Lwt_unix::run(here), v);
  Promise<Box> there = commands().echo("peerhost", v);
  Box got = Lwt_unix::run(there);
  EXPECT_NE(got, v);
  EXPECT_EQ(*got, 7);
  Promise<Box> nowhere = commands().echo("otherhost", v);
  // The call itself returns normally; an unknown host shows up as a failed promise.
  EXPECT_EQ(failureOf(nowhere), "Remote.hostConnection");
}

TEST_F(RemoteCmdSocket, RootCommandGetsTheRootsPathWhereverItLies) {
  Promise<std::pair<std::string, int>> here = commands().where(localRoot, 1);
  EXPECT_EQ(Lwt_unix::run(here), std::make_pair(std::string("/data/here"), 1));
  Promise<std::pair<std::string, int>> there = commands().where(remoteRoot, 2);
  EXPECT_EQ(Lwt_unix::run(there), std::make_pair(std::string("/data/there"), 2));
  EXPECT_EQ(Remote::hostOfRoot(localRoot), "");
  EXPECT_EQ(Remote::hostOfRoot(remoteRoot), "peerhost");
  EXPECT_EQ(Remote::connectionToRoot(remoteRoot).inputBuffer, client.inputBuffer);
}

TEST_F(RemoteCmdSocket, APeerActsOnlyUnderRootsCanonisedHere) {
  struct Case {
    const char* path;
    bool served;
  };
  // SetUp notes only /data/there for the server. A path must be that root or lie below it by whole
  // components, so /data/therefore is refused though its text starts the same. Paths with "..",
  // "." or an empty component are refused as well, even where they would stay inside the root, as
  // /data/there/./x does.
  const Case cases[] = {
      {"/data/there", true},         {"/data/there/sub/file", true}, {"/data", false},
      {"/data/therefore", false},    {"/etc", false},                {"/data/there/../../etc", false},
      {"/data/there/./x", false},    {"/data/there//x", false},      {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Common::root asked{Common::RemoteHost{"peerhost"}, Fspath::fromTrusted(c.path)};
    Promise<std::pair<std::string, int>> p = commands().where(asked, 3);
    if (c.served) {
      EXPECT_EQ(Lwt_unix::run(p), std::make_pair(std::string(c.path), 3));
    } else {
      EXPECT_EQ(transientText([&] { Lwt_unix::run(p); }),
                std::string("cmdWhere refused: ") + c.path + " lies under no root canonised on this host");
    }
  }
  // A client's own roots are not its peer's: its server never needs one.
  TestSupport::TempDir mine;
  const Common::root own = Remote::canonize(Clroot::LocalRoot{mine.path()});
  Promise<std::pair<std::string, int>> theirs =
      commands().where(Common::root{Common::RemoteHost{"peerhost"}, own.second}, 5);
  EXPECT_NE(transientText([&] { Lwt_unix::run(theirs); }).find(" lies under no root canonised on this host"),
            std::string::npos);
  // A root command called here, for a local root, is not the peer's.
  const Common::root elsewhere{Common::LocalHost{}, Fspath::fromTrusted("/elsewhere")};
  Promise<std::pair<std::string, int>> here = commands().where(elsewhere, 4);
  EXPECT_EQ(Lwt_unix::run(here).first, "/elsewhere");
}

TEST_F(RemoteCmdSocket, RootCommandWithConnectionHoldsTheWayToTheOtherSide) {
  // Run remotely: the connection the request came on, back to the caller.
  Promise<int> there = commands().viaConnection(remoteRoot, localRoot, 1);
  EXPECT_EQ(Lwt_unix::run(there), 2);
  EXPECT_EQ(lastConnection.inputBuffer, server.inputBuffer);
  // Run here: the connection to the other root's host.
  Promise<int> here = commands().viaConnection(localRoot, remoteRoot, 5);
  EXPECT_EQ(Lwt_unix::run(here), 6);
  EXPECT_EQ(lastConnection.inputBuffer, client.inputBuffer);
  // With both roots local there is no other host to connect to, so the promise fails.
  Promise<int> bothLocal = commands().viaConnection(localRoot, localRoot, 5);
  EXPECT_EQ(failureOf(bothLocal), "Remote.hostConnection");
}

TEST_F(RemoteCmdSocket, CommandAvailableAsksTheOwningProcess) {
  for (const Common::root& r : {localRoot, remoteRoot}) {
    Promise<bool> known = Remote::commandAvailable(r, "cmdEcho");
    EXPECT_TRUE(Lwt_unix::run(known));
    Promise<bool> unknown = Remote::commandAvailable(r, "cmdNeverRegistered");
    EXPECT_FALSE(Lwt_unix::run(unknown));
  }
}

// Sends the chunks one after the other, each after the previous send; with
// pause, each once the receiver has handled the one before.
std::vector<std::string> bodyErrors;
Promise<int> sendAll(Remote::StreamCaller<int>::Send send, std::vector<int> chunks, bool pause) {
  int sum = 0;
  // Compared with received.size() below, so received has to be empty when the body starts;
  // leftovers would end the wait too soon.
  std::size_t count = 0;
  for (int v : chunks) {
    std::exception_ptr err;
    try {
      Promise<Unit> sent = send(v);
      co_await sent;
    } catch (const Util::Transient& t) {
      bodyErrors.push_back(t.text);
      err = std::current_exception();
    }
    if (err) std::rethrow_exception(err);
    sum += v;
    ++count;
    // Until the receiver has handled the chunk, and a few turns more for
    // its notice, if any, to come back.
    for (int turn = 0; pause && turn < 5000 && received.size() < count; ++turn) {
      // After 5000 turns the wait gives up, so a chunk that is never handled cannot hang the test.
      Promise<Unit> later = Lwt_unix::yield();
      co_await later;
    }
    for (int turn = 0; pause && turn < 20; ++turn) {
      Promise<Unit> later = Lwt_unix::yield();
      co_await later;
    }
  }
  co_return sum;
}

std::function<Promise<int>(Remote::StreamCaller<int>::Send)> bodyOf(std::vector<int> chunks, bool pause) {
  // The chunks are captured by value and copied again into the coroutine's parameters, so the
  // running body depends neither on the caller's list nor on this function object.
  return [chunks, pause](Remote::StreamCaller<int>::Send send) { return sendAll(std::move(send), chunks, pause); };
}

TEST_F(RemoteCmdSocket, StreamDeliversChunksInOrderAndEndsWithThePing) {
  Promise<int> s = commands().sink(client, bodyOf({1, 2, 4, 5}, false));
  // 1 + 2 + 4 + 5 = 12. The 3 is left out because cmdSink refuses it.
  EXPECT_EQ(Lwt_unix::run(s), 12);
  // No extra turns are needed: the stream's result waits for the ping, which is answered after the
  // chunks have been handled.
  EXPECT_EQ(received, (std::vector<int>{1, 2, 4, 5}));
}

// Sends the chunks, then waits for the gate.
Promise<int> sendThenWait(Remote::StreamCaller<int>::Send send, std::vector<int> chunks, Promise<Unit> gate) {
  Promise<int> sent = sendAll(std::move(send), std::move(chunks), false);
  int sum = co_await sent;
  // The chunks are out, but the stream stays open until the gate is woken.
  co_await gate;
  co_return sum;
}

TEST_F(RemoteCmdSocket, StreamsOfOneProcessRunOneAfterTheOther) {
  Promise<Unit> gate = Lwt::wait<Unit>();
  std::vector<std::string> log;
  // Bodies given as plain lambdas.
  Promise<int> first = commands().sink(client, [&log, gate](Remote::StreamCaller<int>::Send send) {
    log.push_back("first");
    return sendThenWait(std::move(send), {1, 2}, gate);
  });
  Promise<int> second = commands().sink(client, [&log](Remote::StreamCaller<int>::Send send) {
    // Writes down how many chunks had arrived when this body began; 2 shows that it did not
    // overlap the first stream.
    log.push_back("second after " + std::to_string(received.size()));
    return sendAll(std::move(send), {4}, false);
  });
  // Long enough for the first stream's two chunks to arrive, and for the second body to start if
  // nothing held it back.
  turns(20);
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  Lwt::wakeup(gate, Lwt::unit);
  EXPECT_EQ(Lwt_unix::run(second), 4);
  EXPECT_EQ(Lwt_unix::run(first), 3);
  // The second began only once the first had ended, ping included.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second after 2"}));
  EXPECT_EQ(received, (std::vector<int>{1, 2, 4}));
}

TEST_F(RemoteCmdSocket, StreamFunctionRaisingAnotherErrorSurfacesInTheReceiver) {
  Promise<int> s = commands().odd(client, bodyOf({13}, false));
  // Not sent back: the receiver's run raises it, and the sender's ping
  // waits (until the connection goes).
  int raised = 0;
  // The error comes out of whichever run call is under way, so the turns are taken one by one,
  // stopping at the first error or after 50.
  for (int i = 0; i < 50 && raised == 0; ++i) {
    try {
      Lwt_unix::run(Lwt_unix::yield());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "odd chunk");
      ++raised;
    }
  }
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(received, (std::vector<int>{13}));
  EXPECT_TRUE(s.is_pending());
  EXPECT_TRUE(Remote::streamFailures().empty());
}

TEST_F(RemoteCmdSocket, ResultOfAnotherTagFailsTheCaller) {
  Promise<int> r = commands().wrongTag(client, 1);
  // rfind with position 0 is a prefix test: a result of 0 means the text starts this way, and what
  // follows is left open.
  EXPECT_EQ(failureOf(r).rfind("[safeUnmarshal] expected 'cmdWrongTag-res' but got 'cmdSink-str", 0), 0u)
      << failureOf(r);
  // The connection still serves.
  Promise<Box> there = commands().echo("peerhost", std::make_shared<int>(3));
  EXPECT_EQ(*Lwt_unix::run(there), 3);
}

TEST(RemoteCmd, ChunkSenderFailsItsPromiseOnceTheStreamIsAborted) {
  const int saved = Remote::streamAbortedSource;
  // Makes stream 4242 look already aborted. The connection passed below is empty, so the check
  // must come before any sending.
  Remote::streamAbortedSource = 4242;
  Promise<Unit> p;
  // The error has to arrive through the promise and not at the call, so that a body meets it where
  // it awaits the send.
  EXPECT_NO_THROW(p = Remote::detail::sendStreamChunk(Remote::Connection{}, 4242, "cmdSink", Remote::Message{}));
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(p); }), "Streaming aborted");
  Remote::streamAbortedSource = saved;
}

TEST_F(RemoteCmdSocket, FailedStreamIsDroppedOnceAndTheReceiversErrorWins) {
  for (bool pause : {false, true}) {
    received.clear();
    bodyErrors.clear();
    Promise<int> s = commands().sink(client, bodyOf({1, 2, 3, 4, 5, 6}, pause));
    // Without pause the sender may put out later chunks before the notice arrives; with pause it
    // learns at the send of 4 that the stream is aborted. Either way the result is the receiver's
    // error, not the sender's own "Streaming aborted", and 4, 5 and 6 never reach the handler.
    EXPECT_EQ(transientText([&] { Lwt_unix::run(s); }), "chunk 3 refused") << pause;
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3})) << pause;
    // Both marks of the failure are gone once it has been reported, so the next stream starts
    // afresh.
    EXPECT_TRUE(Remote::streamFailures().empty());
    EXPECT_FALSE(Remote::streamAbortSent);
    if (pause) {
      // The notice arrived before the next chunk went out.
      EXPECT_EQ(bodyErrors, (std::vector<std::string>{"Streaming aborted"}));
    }
  }
  // The next stream is not affected.
  received.clear();
  Promise<int> s = commands().sink(client, bodyOf({7}, false));
  EXPECT_EQ(Lwt_unix::run(s), 7);
}

TEST_F(RemoteCmdSocket, ExactlyOneAbortNoticeWhateverFollows) {
  // Chunks of a stream the receiver has already dropped.
  Remote::streamFailures()[9090] = std::make_exception_ptr(Util::Transient("dropped"));
  Bytearray id = Remote::encodeInt(9090).array;
  for (int i = 0; i < 3; ++i) {
    // Hands the chunk to the receiving side directly. The handler is not run for a stream listed
    // as failed, so received stays empty.
    Promise<Unit> p = Remote::processStream(server, id, "cmdSink", Bytearray::of_string("cmdSink-str"));
    Lwt_unix::run(p);
  }
  turns(4);
  EXPECT_EQ(Remote::streamAbortedSource, 9090);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(Remote::streamAbortSent);
  // No sender ends this stream, so the test removes the failure state itself.
  Remote::streamFailures().erase(9090);
  Remote::streamAbortSent = false;
}

TEST_F(RemoteCmdSocket, MadeUpStreamIdsCannotGrowTheFailureTable) {
  // A peer feeding chunks of an unknown stream command under ever new ids.
  for (int id = 50000; id < 60000; ++id) {
    Promise<Unit> p = Remote::processStream(server, Remote::encodeInt(id).array, "cmdNoSuchStream",
                                            Bytearray::of_string("cmdNoSuchStream-str"));
    Lwt_unix::run(p);
  }
  turns(4);
  // 10000 different ids failed, yet the table stops at its limit; the newest id is kept and the
  // oldest has been dropped.
  EXPECT_EQ(Remote::streamFailures().size(), Remote::streamFailureLimit);
  EXPECT_TRUE(Remote::streamFailures().count(59999));
  EXPECT_FALSE(Remote::streamFailures().count(50000));
  // A stream of a well-behaved sender still fails with the receiver's error.
  Remote::streamAbortSent = false;
  received.clear();
  Promise<int> s = commands().sink(client, bodyOf({1, 2, 3, 4}, false));
  EXPECT_EQ(transientText([&] { Lwt_unix::run(s); }), "chunk 3 refused");
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
  // The table was full, so this stream's failure pushed out an old entry; its own entry went when
  // the error was reported, which leaves one less than the limit.
  EXPECT_EQ(Remote::streamFailures().size(), Remote::streamFailureLimit - 1);
  Remote::streamFailures().clear();
  Remote::streamAbortSent = false;
}

TEST_F(RemoteCmdSocket, WithoutStreamingEveryChunkIsARequest) {
  Prefs::set(Remote::stream, false);
  // newMsgId itself uses up a number: with before = n the two requests take n + 1 and n + 2, and
  // the next call gives n + 3.
  const int before = Remote::newMsgId();
  Promise<int> s = commands().sink(client, bodyOf({1, 2}, false));
  EXPECT_EQ(Lwt_unix::run(s), 3);
  // Two requests, no stream id and no ping.
  EXPECT_EQ(Remote::newMsgId(), before + 3);
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
  Promise<int> f = commands().sink(client, bodyOf({3, 4}, false));
  // Each send waits for its own reply here, so the refusal of 3 ends the body and 4 is not sent.
  EXPECT_EQ(transientText([&] { Lwt_unix::run(f); }), "chunk 3 refused");
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
  // The preference is shared by the process; left off, later stream tests would take the request
  // path.
  Prefs::set(Remote::stream, true);
}

TEST(RemoteCmd, NamesAreRegisteredOnce) {
  commands();
  EXPECT_EQ(fatalText([] {
              Remote::registerServerCmd<int, int>("cmdVia", [](Remote::Connection, int v) { return Lwt::return_(v); });
            }),
            "cmdVia already registered!");
  // A stream command's request form takes the name.
  EXPECT_EQ(fatalText([] {
              Remote::registerStreamCmd<int>("cmdEcho", Remote::defaultMarshaling<int>(), [](Remote::Connection, int) {});
            }),
            "cmdEcho already registered!");
  EXPECT_EQ(fatalText([] {
              // A stream command also takes its name followed by Ping, the request that ends the
              // stream.
              Remote::registerServerCmd<int, int>("cmdSinkPing", [](Remote::Connection, int v) { return Lwt::return_(v); });
            }),
            "cmdSinkPing already registered!");
  // A tag taken by another registration.
  Remote::registerTag("cmdClash-res");
  EXPECT_EQ(fatalText([] {
              // The name is free, but the result tag is made from it by adding -res, and that is
              // taken.
              Remote::registerServerCmd<int, int>("cmdClash", [](Remote::Connection, int v) { return Lwt::return_(v); });
            }),
            "tag cmdClash-res is already registered");
}

Promise<int> failWith(std::exception_ptr e) { return Lwt::fail<int>(e); }

TEST(RemoteCmd, UnwindProtectCleansUpAfterOurOwnErrorsOnly) {
  struct Case {
    const char* what;
    std::exception_ptr actionError;
    std::exception_ptr cleanupError;
    int cleanups;
    std::string result;  // the text of the final Transient/Fatal, or "other"
  };
  auto ex = [](auto e) { return std::make_exception_ptr(e); };
  // Transient and Fatal from the action trigger one clean-up and are then passed on; the
  // runtime_error skips it and passes through. If the clean-up fails too, its error replaces the
  // action's and arrives as Fatal: c3 was Transient, and NotFound becomes a text naming the place.
  const std::vector<Case> cases = {
      {"transient", ex(Util::Transient("t1")), nullptr, 1, "Transient t1"},
      {"fatal", ex(Util::Fatal("f1")), nullptr, 1, "Fatal f1"},
      {"other", ex(std::runtime_error("r")), nullptr, 0, "other"},
      {"cleanup fails", ex(Util::Transient("t2")), ex(NotFound()), 1,
       "Fatal Not_found raised in Thread.unwindProtect (this indicates a bug!)"},
      {"cleanup transient", ex(Util::Transient("t3")), ex(Util::Transient("c3")), 1, "Fatal c3"},
  };
  for (const auto& c : cases) {
    int cleanups = 0;
    std::exception_ptr seen;
    Promise<int> p = Remote::Thread::unwindProtect<int>(
        [&] { return failWith(c.actionError); },
        [&](std::exception_ptr e) {
          ++cleanups;
          seen = e;
          return c.cleanupError ? Lwt::fail<Unit>(c.cleanupError) : Lwt::return_unit();
        });
    std::string got;
    try {
      Lwt_unix::run(p);
    } catch (const Util::Transient& t) {
      got = "Transient " + t.text;
    } catch (const Util::Fatal& f) {
      got = "Fatal " + f.text;
    } catch (...) {
      got = "other";
    }
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(cleanups, c.cleanups) << c.what;
    if (cleanups) {
      // exception_ptr values are equal when they refer to the same exception object, so the
      // clean-up got the action's own error.
      EXPECT_EQ(seen, c.actionError) << c.what;
    }
  }
  Promise<int> ok = Remote::Thread::unwindProtect<int>([] { return Lwt::return_(5); },
                                                       [](std::exception_ptr) { return Lwt::return_unit(); });
  EXPECT_EQ(Lwt_unix::run(ok), 5);
}

}  // namespace
