// Remote: the peer protocol between the client and the server.
//
// The byte layer (remote_wire.cpp, remote_conn.cpp):
//   - the 5-byte encoded integer (4 bytes little-endian, then a check byte)
//     that frames lengths, message ids and the write token;
//   - packets: an encoded length L, then L bytes of tag followed by payload;
//   - the tag registry and the marshaling functions that turn a value into
//     its packet and back;
//   - Connection: an input buffer, an output buffer and a prioritised
//     output queue over one pair of asynchronous descriptors, with the write
//     token that lets the two sides take turns in writing (half duplex).
//
// Messages and commands (remote_msg.cpp, remote_cmd.cpp): requests, replies
// and stream chunks over a connection, served and delivered by the receive
// loop each side runs; the registry of commands a peer may call, whose
// callers run the function directly for the local host.
//
// Connection set-up (remote_setup.cpp): the client starts a remote shell
// that runs the server with -server, or connects to a server listening
// with -socket, checks the version header, starts its receive loop, asks
// for full duplex and has the server canonise the root; one connection per
// parsed root and, for its commands, per host name the server reports.
// The server side (remote_server.cpp): the command loop on one connection,
// serving standard input and output or a TCP port, with the server's
// warnings and messages sent to the client.
//
// Everything runs on the one thread of the process, as cooperative threads.
// Bytes from the peer are untrusted: anything malformed is Util::Fatal with
// the protocol-error, tag-mismatch or unmarshaling text, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <optional>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/bytearray.hpp"
#include "support/codec.hpp"
#include "fs/common.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/clroot.hpp"
#include "system/system.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace Remote {

// ---------------------------------------------------------------- encoded integers

// The size of an encoded integer on the wire.
constexpr int intSize = 5;
// encodeInt takes 0 <= n < intLimit.
constexpr int intLimit = 1 << 30;

// The check byte of the 31-bit value v (bit 31 of v is ignored).
int intHash(int v);
// A new 5-byte array holding n, as the slice (array, 0, 5).
// InvalidArgument "Remote.encodeInt" unless 0 <= n < intLimit.
Bytearray::Slice encodeInt(int n);
// The value of the 5 bytes at pos: the low 31 bits of the little-endian
// word, as a two's-complement number.  Util::Fatal with the protocol-error
// text when the check byte disagrees; InvalidArgument "Remote.decodeInt"
// when the 5 bytes are not inside a.
int decodeInt(const Bytearray& a, std::size_t pos);

// "Protocol error: corrupted message received;..." naming the users'
// mailing list.
const std::string& protocolErrorText();
[[noreturn]] void protocolError();

// ---------------------------------------------------------------- messages and packets

// A message: slices that follow each other on the wire with nothing between.
using Message = std::vector<Bytearray::Slice>;

// The length L of the packet whose encoded length is at pos: decodeInt,
// then the protocol error unless 0 < L < intLimit (a packet always holds
// its tag).
int packetLength(const Bytearray& a, std::size_t pos);

// Bytes 32..126 except '"' and '\\' as they are; \n \t \r \b \" \\ for
// those; a backslash and three decimal digits for any other byte.
std::string escape(const std::string& s);
// The first n bytes of the message (all of it when shorter), for traces.
std::string first_chars(std::size_t n, const Message& m);

// ---------------------------------------------------------------- tags

// Every tag registered so far (process-wide).
std::set<std::string>& registeredTags();
// Adds s and returns it as a new Bytearray; Util::Fatal "tag <s> is already
// registered" when it is there.  Modules register their tags from init().
Bytearray registerTag(const std::string& s);

// ---------------------------------------------------------------- marshaling

// The payload functions of one kind of value.
//   marshal(v, rest): the slices of v's payload followed by rest, and the
//     payload's length in bytes;
//   unmarshal(a, offset): the value whose payload starts at offset in a and
//     runs to the end of a.
template <class T>
struct MarshalingFunctions {
  std::function<std::pair<Message, std::size_t>(const T&, Message)> marshal;
  std::function<T(const Bytearray&, std::size_t)> unmarshal;
};

// A tagged pair: marshal gives the value's whole packet followed by the
// trailing slices; unmarshal reads a packet (tag and payload, without the
// length) and checks its tag.
template <class T>
struct TaggedMarshaling {
  Bytearray tag;
  std::function<Message(const T&, Message)> marshal;
  std::function<T(const Bytearray&)> unmarshal;
};

namespace detail {
// Util::Fatal "Fatal error during unmarshaling (<text>),\npossibly because
// client and server have been compiled with differentversions of the g++
// compiler."
[[noreturn]] void unmarshalingError(const std::string& text);
// The "send [tag] 'first bytes' l bytes" trace.
void traceSend(const Bytearray& tag, const Message& slices, std::size_t l);
// Util::Fatal unless packet begins with tag.
void checkTag(const Bytearray& tag, const Bytearray& packet);
}  // namespace detail

// The payload functions over the value codec.
template <class T>
MarshalingFunctions<T> defaultMarshaling() {
  MarshalingFunctions<T> f;
  f.marshal = [](const T& v, Message rest) {
    Bytearray b = Bytearray::marshal(v);
    std::size_t l = b.length();
    rest.insert(rest.begin(), Bytearray::Slice{std::move(b), 0, l});
    return std::make_pair(std::move(rest), l);
  };
  f.unmarshal = [](const Bytearray& a, std::size_t offset) -> T {
    try {
      return Bytearray::unmarshal<T>(a, offset);
    } catch (const Codec::DecodeError& e) {
      detail::unmarshalingError(e.text);
    }
  };
  return f;
}

// The value's packet (length, tag, payload) in front of rest.
template <class T>
Message safeMarshal(const std::function<std::pair<Message, std::size_t>(const T&, Message)>& marshal,
                    const Bytearray& tag, const T& v, Message rest) {
  auto [slices, l] = marshal(v, std::move(rest));
  detail::traceSend(tag, slices, l);
  if (l >= static_cast<std::size_t>(intLimit) - tag.length()) throw InvalidArgument("Remote.safeMarshal");
  Message m;
  m.reserve(slices.size() + 2);
  m.push_back(encodeInt(static_cast<int>(tag.length() + l)));
  m.push_back(Bytearray::Slice{tag, 0, tag.length()});
  for (auto& s : slices) m.push_back(std::move(s));
  return m;
}

// Checks the packet's tag, then unmarshals the payload that follows it.
// Util::Fatal "[safeUnmarshal] expected '<tag>' but got '<first bytes>'".
template <class T>
T safeUnmarshal(const std::function<T(const Bytearray&, std::size_t)>& unmarshal, const Bytearray& tag,
                const Bytearray& packet) {
  detail::checkTag(tag, packet);
  return unmarshal(packet, tag.length());
}

// Registers the tag and frames the payload functions with it.
template <class T>
TaggedMarshaling<T> makeMarshalingFunctions(const MarshalingFunctions<T>& f, const std::string& tag) {
  TaggedMarshaling<T> t;
  t.tag = registerTag(tag);
  t.marshal = [m = f.marshal, tg = t.tag](const T& v, Message rest) { return safeMarshal<T>(m, tg, v, std::move(rest)); };
  t.unmarshal = [u = f.unmarshal, tg = t.tag](const Bytearray& packet) { return safeUnmarshal<T>(u, tg, packet); };
  return t;
}

// ---------------------------------------------------------------- byte counters

// Every byte written to and read from any connection; never reset.
extern double totalSent;
extern double totalReceived;

// ---------------------------------------------------------------- errors

// A promise failed with Util::Fatal "Lost connection with the server".
template <class T = Lwt::Unit>
Lwt::Promise<T> lostConnection() {
  return Lwt::fail<T>(Util::Fatal("Lost connection with the server"));
}

// Whether e means the connection is broken: OsError EINVAL, EPIPE,
// ECONNRESET, ECONNABORTED, ENOTCONN, ETIMEDOUT, ENETRESET, or the Windows
// codes 64 and 233 as unmapped (negated) codes.
bool isConnectionBroken(const std::exception_ptr& e);

// f()'s outcome (an exception f raises counts as a failure), with the
// connection-broken errors turned into lostConnection.
template <class F>
auto catchIoErrors(F f) -> std::invoke_result_t<F&> {
  using P = std::invoke_result_t<F&>;
  using T = typename P::value_type;
  return Lwt::catch_(std::move(f), [](std::exception_ptr e) -> P {
    if (isConnectionBroken(e)) return lostConnection<T>();
    return Lwt::fail<T>(e);
  });
}

// ---------------------------------------------------------------- buffers

// Both buffers hold this many bytes; a read asks for as many.
constexpr int bufferSize = 16384;

struct ConnectionBuffer {
  Lwt_unix::wrappedFd fd;
  // Unread input or unwritten output, always from position 0; bufferSize
  // bytes long.
  std::shared_ptr<std::string> buffer;
  int length = 0;
  // While false, writes are skipped and count as having taken every byte.
  bool isOpen = true;
};
using Buffer = std::shared_ptr<ConnectionBuffer>;

Buffer makeBuffer(Lwt_unix::wrappedFd fd);

// One read into an empty buffer.  End of input fails with lostConnection.
// Requires b->length == 0 (InvalidArgument "Remote.fillInputBuffer").
Lwt::Promise<Lwt::Unit> fillInputBuffer(Buffer b);
// Fills dest[0..n-1] with the next n input bytes, reading as needed; bytes
// beyond stay buffered.  Requires 0 < n <= dest.length() (InvalidArgument
// "Remote.grab").
Lwt::Promise<Lwt::Unit> grab(Buffer b, Bytearray dest, int n);
// A copy of the bytes held now, without reading.
std::string peekWithoutBlocking(const Buffer& b);
// One packet from the input: its encoded length (packetLength: the
// protocol error unless positive), then that many bytes, tag and payload,
// as one array.  Memory grows with the bytes actually received, so a
// length the peer does not back with data costs nothing.
Lwt::Promise<Bytearray> grabPacket(Buffer b);

// One write attempt of the bytes held (which may take fewer); the rest
// moves to the front.
Lwt::Promise<Lwt::Unit> sendOutput(Buffer b);
// Appends the message's bytes, writing whenever the buffer is full.
// InvalidArgument "Remote.fillBuffer" for a slice outside its array, and
// then nothing of the message is copied.
Lwt::Promise<Lwt::Unit> fillBuffer(Buffer b, Message m);
// Writes until the buffer is empty.
Lwt::Promise<Lwt::Unit> flushBuffer(Buffer b);

// ---------------------------------------------------------------- output queue

// Normal: ordinary messages; Idle: stream chunks; Flush: the flush action
// of a connection (never queued); Urgent: stream aborts.  Queued requests
// run Urgent first, then Normal, then Idle; FIFO within a kind.
enum class OutputKind { Normal, Idle, Flush, Urgent };

using OutputAction = std::function<Lwt::Promise<Lwt::Unit>()>;

struct OutputRequest {
  OutputKind kind;
  OutputAction action;
  Lwt::Promise<Lwt::Unit> completion;
};

struct OutputQueue;
using Queue = std::shared_ptr<OutputQueue>;

struct OutputQueue {
  // No output action is running or about to run.
  bool ready = true;
  // This side may perform Normal and Idle output.
  bool hasWriteToken = false;
  // Half duplex: output needs the token, and an idle side hands it over.
  bool flowControl = true;
  std::deque<OutputRequest> normalQueue;
  std::deque<OutputRequest> urgentQueue;
  std::deque<OutputRequest> idleQueue;
  // Called each time the queue falls idle; its promise is not awaited
  // (a failure is raised as Lwt::ignore_result does).
  std::function<Lwt::Promise<Lwt::Unit>(Queue)> flush;
};

Queue makeOutputQueue(bool hasWriteToken, std::function<Lwt::Promise<Lwt::Unit>(Queue)> flush);
// Runs the action at once when the queue is ready and the kind may write
// (Urgent always, the others with the token); the promise then resolves
// once the action and every request that could run behind it have run.
// Otherwise queues it and returns a promise resolved when it has run.  A
// failing action leaves the queue busy for good (the connection is dead).
Lwt::Promise<Lwt::Unit> performOutput(Queue q, OutputKind kind, OutputAction action);
// This side has received the write token: it pops its queues one
// scheduler turn later.  A token that arrives while the token is held is
// absorbed (traced under "remote+") once flow control is off, and is the
// protocol error while it is on.
void allowWrites(const Queue& q);
// Full duplex from now on: takes the token when it is not held and never
// sends it again.
void disableFlowControl(const Queue& q);
bool outputQueueIsEmpty(const Queue& q);

// ---------------------------------------------------------------- connections

// The requests this side has sent on a connection and not yet had
// answered, and the failure of its receive loop once it has failed.
struct PendingReplies {
  std::set<int> ids;
  std::exception_ptr broken;
  // This side gave the connection up itself: the failure of its receive
  // loop that follows is no news.
  bool abandoned = false;
};

// What a server has handed its peer on one connection, and so all that the
// peer may name: the roots canonised for it, and the places of copies that
// lie outside them (in a root's parent when a whole replica is copied, at
// the target of a followed link).
struct ServedPlaces {
  std::vector<std::string> roots;
  std::deque<std::string> copies;
};

struct Connection {
  Buffer inputBuffer;
  Buffer outputBuffer;
  Queue outputQueue;
  std::shared_ptr<PendingReplies> replies = std::make_shared<PendingReplies>();
  std::shared_ptr<ServedPlaces> served = std::make_shared<ServedPlaces>();
};

// A connection whose flush (once its queue falls idle, one scheduler turn
// later) writes the buffered bytes and, with flow control on, hands over
// the write token.
Connection makeConnection(bool hasWriteToken, Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out);
inline Connection setupIO(bool hasWriteToken, Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out) {
  return makeConnection(hasWriteToken, std::move(in), std::move(out));
}

// The peer has gone: nothing more is written, output still queued (say a
// reply waiting for the write token the peer never gave back) is dropped
// and its promises resolve, and later output goes the same way at once.
// Without this a command whose reply waits for ever keeps the whole
// connection alive.
void dropOutput(const Connection& c);

// The message as Normal output; resolves once its bytes are in the output
// buffer (they reach the descriptor when it fills or at the next flush).
Lwt::Promise<Lwt::Unit> dump(Connection c, Message m);
// The same as Idle output.
Lwt::Promise<Lwt::Unit> dumpIdle(Connection c, Message m);
// The same as Urgent output, written out before the promise resolves.
Lwt::Promise<Lwt::Unit> dumpUrgent(Connection c, Message m);


// ---------------------------------------------------------------- messages

// A message: the encoded id; unless the id is 0 (the write token), the
// header packet (tag "rsp"); for ReplyOk, CallRequest and CallStream, the
// body packet (name + "-res", "-args" or "-str").
struct ReplyOk {};
struct StreamAborted {};
struct ReplyTransient {
  std::string text;
};
struct ReplyFatal {
  std::string text;
};
struct CallRequest {
  std::string name;
};
struct CallStream {
  std::string name;
};
using MessageHeader = std::variant<ReplyOk, StreamAborted, ReplyTransient, ReplyFatal, CallRequest, CallStream>;
ZINTRA_CODEC_FIELDS(ReplyOk)
ZINTRA_CODEC_FIELDS(StreamAborted)
ZINTRA_CODEC_FIELDS(ReplyTransient, text)
ZINTRA_CODEC_FIELDS(ReplyFatal, text)
ZINTRA_CODEC_FIELDS(CallRequest, name)
ZINTRA_CODEC_FIELDS(CallStream, name)
ZINTRA_CODEC_VARIANT(MessageHeader, 0, 1, 2, 3, 4, 5)

// The tagged pair of the header ("rsp"), registered by init().
const TaggedMarshaling<MessageHeader>& headerMarshaling();

// An ordered map from message ids; other modules keep their own tables of
// request ids in it.
template <class V>
using MessageIdMap = std::map<int, V>;

// The next message id: 2, 3, ..., 999999999, then 2 again (one counter per
// process, shared by every connection and by other modules).
int newMsgId();

// Produces the slices of a result packet.
using ResultMarshaler = std::function<Message()>;
// (connection the request came on, argument packet) -> the result's
// marshaler once the command has finished.
using ServerFunction = std::function<Lwt::Promise<ResultMarshaler>(Connection, Bytearray)>;
// (connection, chunk packet); not awaited beyond its call.
using StreamFunction = std::function<void(Connection, Bytearray)>;

// Callers waiting for replies, by message id.
MessageIdMap<Lwt::Promise<Bytearray>>& replyWaiters();
std::unordered_map<std::string, ServerFunction>& commandTable();
std::unordered_map<std::string, StreamFunction>& streamCommandTable();
// Streams this process dropped, with the exception that made it drop them.
std::unordered_map<int, std::exception_ptr>& streamFailures();
// A well-behaved peer leaves at most one entry (its sender pings after each
// stream, which collects it); a peer that makes up stream ids could fill
// the table without end, so it keeps the newest this many.
constexpr std::size_t streamFailureLimit = 64;
// Records the failure of stream id, dropping the oldest entry when the
// table is full.
void recordStreamFailure(int id, std::exception_ptr e);
// The id of the last stream whose receiver dropped it (0: none).
extern int streamAbortedSource;
// A stream-abort notice went out and the sender has not asked yet.
extern bool streamAbortSent;

// One packet (tag and payload) from the connection's input.
Lwt::Promise<Bytearray> receivePacket(Connection c);
// The receive loop: serves requests and stream chunks, delivers replies,
// takes the write token.  Never resolves; fails when the connection breaks
// or the peer misbehaves, and then fails every reply still awaited on the
// connection with the same exception (later calls on it fail at once).
Lwt::Promise<Lwt::Unit> receive(Connection c);
// Registers a waiter for the id (replacing an earlier one); the promise
// settles one scheduler turn after the waiter does.
Lwt::Promise<Bytearray> wait_for_reply(int id);
// Removes and returns the waiter of the id; Util::Fatal with the protocol
// error when there is none.
Lwt::Promise<Bytearray> find_receiver(int id);
// One remote call of the named command with its argument packet (the
// arguments' tagged marshal): resolves with the result packet.  A
// ReplyTransient fails it with Util::Transient text, a ReplyFatal with
// Util::Fatal "Server: " + text.
Lwt::Promise<Bytearray> client(Connection c, std::string name, Message args);
// Runs a requested command and sends its result, or its Util::Transient /
// Util::Fatal; any other failure (and an unknown name: Util::Fatal
// "<name> not registered!") fails this promise and sends nothing.
Lwt::Promise<Lwt::Unit> processRequest(Connection c, Bytearray idBytes, std::string name, Bytearray packet);
// Passes a chunk to its stream function, or drops the stream.
Lwt::Promise<Lwt::Unit> processStream(Connection c, Bytearray idBytes, std::string name, Bytearray packet);
// Sends the StreamAborted notice for id, once until the sender asks.
Lwt::Promise<Lwt::Unit> abortStream(Connection c, int id);

// ---------------------------------------------------------------- commands

// Enter a server or stream function; Util::Fatal "<name> already
// registered!" when the name is taken in that table.
void addCommand(const std::string& name, ServerFunction f);
void addStreamCommand(const std::string& name, StreamFunction f);

template <class A, class R>
using ServerCaller = std::function<Lwt::Promise<R>(Connection, A)>;
template <class A, class R>
using ServerCmd = std::function<Lwt::Promise<R>(Connection, A)>;
// (host name, arguments); "" is this process.
template <class A, class R>
using HostCaller = std::function<Lwt::Promise<R>(std::string, A)>;
template <class A, class R>
using RootCaller = std::function<Lwt::Promise<R>(Common::root, A)>;
// (root that runs it, other root, arguments).
template <class A, class R>
using RootCallerWithConnection = std::function<Lwt::Promise<R>(Common::root, Common::root, A)>;

namespace detail {

template <class A, class R>
Lwt::Promise<ResultMarshaler> serveCommand(Connection c, Bytearray packet, TaggedMarshaling<A> args,
                                           TaggedMarshaling<R> res, ServerCmd<A, R> f) {
  A a = args.unmarshal(packet);
  Lwt::Promise<R> running = f(c, std::move(a));
  R r = co_await running;
  co_return ResultMarshaler([res, r] { return res.marshal(r, Message{}); });
}

template <class A, class R>
Lwt::Promise<R> callCommand(Connection c, std::string name, TaggedMarshaling<A> args, TaggedMarshaling<R> res,
                            A a) {
  Message m = args.marshal(a, Message{});
  Lwt::Promise<Bytearray> reply = client(c, std::move(name), std::move(m));
  Bytearray packet = co_await reply;
  co_return res.unmarshal(packet);
}

}  // namespace detail

// A command with its own payload functions; returns its remote caller.
template <class A, class R>
ServerCaller<A, R> registerSpecialServerCmd(const std::string& name, const MarshalingFunctions<A>& argFns,
                                            const MarshalingFunctions<R>& resFns, ServerCmd<A, R> f) {
  if (commandTable().count(name)) throw Util::Fatal(name + " already registered!");
  TaggedMarshaling<A> args = makeMarshalingFunctions(argFns, name + "-args");
  TaggedMarshaling<R> res = makeMarshalingFunctions(resFns, name + "-res");
  addCommand(name, [args, res, f](Connection c, Bytearray packet) {
    return detail::serveCommand<A, R>(std::move(c), std::move(packet), args, res, f);
  });
  return [name, args, res](Connection c, A a) {
    return detail::callCommand<A, R>(std::move(c), name, args, res, std::move(a));
  };
}

// The same with the codec on both sides.
template <class A, class R>
ServerCaller<A, R> registerServerCmd(const std::string& name, ServerCmd<A, R> f) {
  return registerSpecialServerCmd<A, R>(name, defaultMarshaling<A>(), defaultMarshaling<R>(), std::move(f));
}

// Host names with their connections, newest first (filled when
// connections are opened).
std::vector<std::pair<std::string, Connection>>& hostConnectionTable();
// Util::Fatal "Remote.hostConnection" when the host has no connection.
Connection hostConnection(const std::string& host);
// "" for a local root, else its host name.
std::string hostOfRoot(const Common::root& r);
Connection connectionToRoot(const Common::root& r);

// The empty host name calls f here, with the argument itself.
template <class A, class R>
HostCaller<A, R> registerHostCmd(const std::string& name, std::function<Lwt::Promise<R>(A)> f) {
  ServerCaller<A, R> c = registerServerCmd<A, R>(name, [f](Connection, A a) { return f(std::move(a)); });
  return [f, c](std::string host, A a) -> Lwt::Promise<R> {
    if (host.empty()) return f(std::move(a));
    return Lwt::apply([&] { return c(hostConnection(host), std::move(a)); });
  };
}

// The places a server serves its peer are kept per connection: a later
// client inherits nothing of an earlier one.  A root command that arrives
// from the peer names its root's path itself, so it is served only for a
// root canonised on that connection ("canonizeOnServer"; a client notes
// none) or a path beneath one; the transfers a peer asks of us (Copy)
// read and write only there too.
void noteCanonisedRoot(const Connection& c, const Fspath& f);
// f is a root or copy place noted on c, or one below it whose components
// hold no "", "." or "..".
bool underCanonisedRoot(const Connection& c, const Fspath& f);
// The same for the connection this process serves now (commandLoop): a
// server serves one client at a time.  False when it serves none.
bool underCanonisedRoot(const Fspath& f);
// Util::Transient "<command> refused: <path> lies under no root canonised
// on this host" unless underCanonisedRoot(c, f).
void checkCanonisedRoot(const std::string& command, const Connection& c, const Fspath& f);
// The connection whose places underCanonisedRoot(f) consults (none: no
// place at all).
void setServedConnection(std::optional<Connection> c);

// The working directory of a copy that a root command chose for the peer,
// with the names it handed out in it: each workingDir/name outside every
// root of c becomes a place of c (the newest 4096 are kept).
void noteWorkingDir(const Connection& c, const Fspath& workingDir, const std::vector<std::string>& names);
// checkCanonisedRoot of workingDir/path for each of the paths.
void checkWorkingDir(const std::string& command, const Connection& c, const Fspath& workingDir,
                     const std::vector<Path>& paths);

// What a root command checks and notes when a peer calls it, beyond its
// root: check runs before the command and raises to refuse it; note sees
// the result the peer gets.  Neither runs for a call of this process.
template <class A, class R>
struct PeerGuard {
  std::function<void(const Connection&, const std::pair<Fspath, A>&)> check;
  std::function<void(const Connection&, const std::pair<Fspath, A>&, const R&)> note;
};

// f runs where the root lies, with the root's local path.
template <class A, class R>
RootCaller<A, R> registerRootCmd(const std::string& name, std::function<Lwt::Promise<R>(std::pair<Fspath, A>)> f,
                                 PeerGuard<A, R> guard = {}) {
  using Args = std::pair<Fspath, A>;
  ServerCaller<Args, R> c = registerServerCmd<Args, R>(name, [name, f, guard](Connection conn, Args a) {
    checkCanonisedRoot(name, conn, a.first);
    if (guard.check) guard.check(conn, a);
    if (!guard.note) return f(std::move(a));
    Lwt::Promise<R> done = f(a);
    return Lwt::bind(done, [conn, a, note = guard.note](const R& r) {
      note(conn, a, r);
      return Lwt::return_(r);
    });
  });
  return [f, c](Common::root r, A a) -> Lwt::Promise<R> {
    Args args(r.second, std::move(a));
    std::string host = hostOfRoot(r);
    if (host.empty()) return f(std::move(args));
    return Lwt::apply([&] { return c(hostConnection(host), std::move(args)); });
  };
}

// f runs where root1 lies, with a connection to the other side.
template <class A, class R>
RootCallerWithConnection<A, R> registerRootCmdWithConnection(const std::string& name, ServerCmd<A, R> f) {
  ServerCaller<A, R> c = registerServerCmd<A, R>(name, f);
  return [f, c](Common::root root1, Common::root root2, A a) -> Lwt::Promise<R> {
    return Lwt::apply([&] {
      if (hostOfRoot(root1).empty()) return f(hostConnection(hostOfRoot(root2)), std::move(a));
      return c(hostConnection(hostOfRoot(root1)), std::move(a));
    });
  };
}

// ---------------------------------------------------------------- streams

// "stream": stream callers send chunks without replies, else as requests.
extern Prefs::Pref<bool> stream;
// One stream sent at a time by this process.
Lwt_util::region streamRegion();

using StreamPing = ServerCaller<int, std::monostate>;

namespace detail {
// The chunk sender: a promise failed with Util::Transient "Streaming
// aborted" once the receiver has dropped the stream, else the chunk as Idle
// output.  It never raises.
Lwt::Promise<Lwt::Unit> sendStreamChunk(Connection c, int id, const std::string& name, Message chunk);
// The ping after a stream: its failure wins over the body's.
template <class T>
Lwt::Promise<T> finishStream(Connection c, int id, StreamPing ping, Lwt::Promise<T> body) {
  std::exception_ptr err;
  std::optional<T> v;
  try {
    T r = co_await body;
    v.emplace(std::move(r));
  } catch (...) {
    err = std::current_exception();
  }
  if (err) Util::debug("remote+", [] { Util::msg("Pinging remote end after streaming error\n"); });
  Lwt::Promise<std::monostate> pinged = ping(c, id);
  co_await pinged;
  if (err) std::rethrow_exception(err);
  co_return std::move(*v);
}
}  // namespace detail

// Sends chunks of arguments to the peer's stream function.
template <class A>
struct StreamCaller {
  std::string name;
  TaggedMarshaling<A> chunks;
  ServerCaller<A, std::monostate> request;
  StreamPing ping;

  using Send = std::function<Lwt::Promise<Lwt::Unit>(A)>;

  // Runs body (any callable taking a Send and returning a promise) with a
  // send function; body must resolve only after its last send has.  The
  // result is body's, or the receiver's failure.
  template <class F>
  auto operator()(Connection c, F body) const -> std::invoke_result_t<F&, Send> {
    using P = std::invoke_result_t<F&, Send>;
    using T = typename P::value_type;
    return run<T>(std::move(c), std::function<P(Send)>(std::move(body)));
  }

 private:
  template <class T>
  Lwt::Promise<T> run(Connection c, std::function<Lwt::Promise<T>(Send)> body) const {
    if (!Prefs::read(stream)) {
      ServerCaller<A, std::monostate> req = request;
      Send send = [c, req](A a) {
        return Lwt::bind(req(c, std::move(a)), [](const std::monostate&) { return Lwt::return_unit(); });
      };
      return Lwt::apply(body, send);
    }
    const int id = newMsgId();
    std::string n = name;
    TaggedMarshaling<A> ch = chunks;
    StreamPing p = ping;
    Send send = [c, id, n, ch](A a) {
      return Lwt::apply([&] { return detail::sendStreamChunk(c, id, n, ch.marshal(a, Message{})); });
    };
    return Lwt_util::run_in_region(streamRegion(), 1, [c, id, p, body, send]() {
      return detail::finishStream<T>(c, id, p, Lwt::apply(body, send));
    });
  }
};

// A stream command: its request form under name, its ping under name +
// "Ping", its chunks with the tag name + "-str".
template <class A>
StreamCaller<A> registerStreamCmd(const std::string& name, const MarshalingFunctions<A>& argFns,
                                  std::function<void(Connection, A)> f) {
  StreamCaller<A> s;
  s.name = name;
  s.request = registerSpecialServerCmd<A, std::monostate>(
      name, argFns, defaultMarshaling<std::monostate>(), [f](Connection c, A a) {
        f(std::move(c), std::move(a));
        return Lwt::return_(std::monostate{});
      });
  s.ping = registerServerCmd<int, std::monostate>(name + "Ping", [](Connection, int id) {
    auto it = streamFailures().find(id);
    if (it == streamFailures().end()) return Lwt::return_(std::monostate{});
    std::exception_ptr e = it->second;
    streamFailures().erase(it);
    streamAbortSent = false;
    return Lwt::fail<std::monostate>(e);
  });
  if (streamCommandTable().count(name)) throw Util::Fatal(name + " already registered!");
  s.chunks = makeMarshalingFunctions(argFns, name + "-str");
  TaggedMarshaling<A> ch = s.chunks;
  addStreamCommand(name, [ch, f](Connection c, Bytearray packet) { f(std::move(c), ch.unmarshal(packet)); });
  return s;
}

// Whether the process owning the root has the command.
Lwt::Promise<bool> commandAvailable(Common::root r, std::string name);

namespace Thread {
namespace detail {
// Fails with err, after the clean-up when err is a Util::Transient or
// Util::Fatal.
Lwt::Promise<Lwt::Unit> unwindCleanup(std::exception_ptr err,
                                      std::function<Lwt::Promise<Lwt::Unit>(std::exception_ptr)> cleanup);
}  // namespace detail

// The action's outcome; on a Util::Transient or Util::Fatal, clean-up runs
// first (a failing clean-up gives the Util::Fatal of encodeException with
// the context "Thread.unwindProtect").  Other failures skip the clean-up.
template <class T>
Lwt::Promise<T> unwindProtect(std::function<Lwt::Promise<T>()> action,
                              std::function<Lwt::Promise<Lwt::Unit>(std::exception_ptr)> cleanup) {
  std::exception_ptr err;
  std::optional<T> v;
  try {
    Lwt::Promise<T> running = Lwt::apply(action);
    T r = co_await running;
    v.emplace(std::move(r));
  } catch (...) {
    err = std::current_exception();
  }
  if (!err) co_return std::move(*v);
  Lwt::Promise<Lwt::Unit> cleaned = detail::unwindCleanup(err, std::move(cleanup));
  co_await cleaned;
  std::rethrow_exception(err);
}
}  // namespace Thread

// ---------------------------------------------------------------- connection set-up

// Preferences of the shell connection (none is local).
extern Prefs::Pref<std::string> sshcmd;      // "ssh"
extern Prefs::Pref<std::string> rshcmd;      // "rsh"
extern Prefs::Pref<std::string> sshargs;     // extra words for ssh
extern Prefs::Pref<std::string> rshargs;     // extra words for rsh
extern Prefs::Pref<std::string> servercmd;   // the program on the server ("" : "zintra")
extern Prefs::Pref<bool> addversionno;       // "zintra-2.50" instead of "zintra"
extern Prefs::Pref<bool> halfduplex;         // no "negociateFlowControl"
// A socket server stops after a client when this is set as it leaves.
extern Prefs::Pref<bool> killserver;         // alias "killServer"

// "Zintra 2.50 with <codec tag>\n": the server sends it first and the client
// expects it byte for byte.
const std::string& connectionHeader();

// The interface's answer to the prompts of a remote shell: given the root
// as the user wrote it, the function that answers each prompt (the reply
// goes to the shell followed by "\n").  Used only when the shell runs on a
// pseudo-terminal.
using TerminalDialog = std::function<std::function<std::string(const std::string& prompt)>(const std::string& rootText)>;

// The remote shell's program and its argument vector (program first).
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};
// The words: program; "-l" user; "-p" port; host; "-e none" for "ssh"; the
// extra arguments; the remote command (servercmd or "zintra", "-2.50" with
// addversionno, " -server").  Only the preference texts are split at
// spaces; user, host and port are one word each, and Util::Fatal refuses
// one that is empty, starts with '-' or holds a blank or control byte (it
// would become an option or several words).
ShellCommand shellCommand(const std::string& shell, const std::string& host, const std::optional<std::string>& user,
                          const std::optional<std::string>& port);

// The connections of the roots connected so far, newest first; the host
// name is the one the server reported.
struct RootConnection {
  std::string host;
  Fspath path;
  Connection connection;
};
std::vector<std::pair<Clroot::Clroot, RootConnection>>& rootConnections();
// Enter (or replace) the connection of a host name / of a parsed root: the
// newest entry comes first and an earlier one of the key goes.
void registerHostConnection(const std::string& host, Connection c);
void registerRootConnection(const Clroot::Clroot& r, RootConnection rc);

// Sets the local replica calls' Unicode flag and canonises the path.
Fspath canonizeLocally(std::optional<std::string> path, bool unicode);
// The canonical root: local roots here; a remote root connects when it has
// no connection yet (shell or socket), then the server canonises the path
// ("canonizeOnServer") and both tables are filled.  The host of a remote
// root is the name its server reports.  Failures: Util::Fatal "starting
// shell connection...", "Lost connection with the server", the unexpected
// header text, the socket texts of buildSocket, the server's own
// failures (fatal texts prefixed "Server: "), and "The server of <root>
// gave no host name ..." when it reports the empty name (this host's).
Lwt::Promise<Common::root> canonizeRoot(std::string rootText, Clroot::Clroot r, std::optional<TerminalDialog> dialog);
// The canonical root without connecting: Util::Fatal "Remote.canonize" for
// a remote root never connected.
Common::root canonize(const Clroot::Clroot& r);

// Starts the remote shell (on a pseudo-terminal when a dialogue is given,
// else on pipes) and sets the connection up.  The shell child is reaped
// once the connection is lost or fails to come up.
Lwt::Promise<Connection> buildShellConnection(std::string shell, std::string host, std::optional<std::string> user,
                                              std::optional<std::string> port, std::string rootText,
                                              std::optional<TerminalDialog> dialog);
// Connects over TCP and sets the connection up.
Lwt::Promise<Connection> buildSocketConnection(std::string host, std::string port);

enum class SocketMode { Connect, Bind };
// Each address getaddrinfo gives for (host, port) in turn, until one works:
// Bind sets SO_REUSEADDR, binds and listens (backlog 1); Connect connects
// without blocking.  EINVAL, EPROTONOSUPPORT and EAFNOSUPPORT skip an
// address silently; any other failure is remembered, and when no address
// works the Util::Fatal "Can't bind socket to port %s[ on host %s]" or
// "Failed to connect to the server on host %s:%s" carries one line per
// remembered failure ("Can't bind socket to port %s at address [%s]: %s",
// "Can't connect to server %s[%s]:%d: %s").  The empty host binds every
// passive address.
Lwt::Promise<Lwt_unix::wrappedFd> buildSocket(std::string host, std::string port, SocketMode mode);

// The client side of a new connection: the header check, the receive loop
// (not awaited: its failure is raised out of the scheduler run that sees
// it), the duplex negotiation.
Lwt::Promise<Connection> initConnection(Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out);
// Reads the header one byte at a time into buf (one byte long) from pos
// to len; the first byte that differs fails with the unexpected-header
// Util::Fatal, which shows what had arrived.
Lwt::Promise<Lwt::Unit> checkHeader(Connection c, Bytearray buf, std::size_t pos, std::size_t len);
// Unless halfduplex is set, asks the server for full duplex and switches
// once it answers; returns at once.
void negociateFlowControl(Connection c);

// An interactive opening of a new shell connection, for an interface that
// answers the shell's prompts itself.
struct OpeningState {
  System::file_descr childIn;       // the child's end of the first pipe
  Lwt_unix::wrappedFd fromChild;    // our reading end of the second pipe
  Lwt_unix::wrappedFd toChild;      // our writing end of the first pipe
  System::file_descr childOut;      // the child's end of the second pipe
  std::optional<std::string> path;  // the root's path
  std::optional<Lwt_unix::wrappedFd> terminal;
  Clroot::Clroot root;
  System::pid_type pid;
};
// Nothing for a local root and for a root connected here (socket roots
// and shell roots that have a connection are canonised and registered at
// once, running the scheduler); for a new shell root the shell is started
// and the state returned, without any header read yet.
std::optional<OpeningState> openConnectionStart(const Clroot::Clroot& r);
// The shell's next prompt, or nothing once the connection shows data (or
// without a terminal).
std::optional<std::string> openConnectionPrompt(const OpeningState& s);
// Sends a reply line to the shell (does nothing without a terminal).
std::function<void(const std::string&)> openConnectionReply(const OpeningState& s);
// Finishes the connection and registers the root (runs the scheduler).
void openConnectionEnd(const OpeningState& s);
// Kills the shell (SIGKILL), reaps it and closes every descriptor; errors
// are ignored.
void openConnectionCancel(const OpeningState& s);

// ---------------------------------------------------------------- server side

// Serves one connection: sends the header, forwards every warning
// ("showWarningOnClient") and message ("forwardMsgToClient") to the
// client, and runs the receive loop until the client goes (then the
// output is closed, commands still running get ten scheduler turns, and
// the promise resolves).  Any other failure fails it.
Lwt::Promise<Lwt::Unit> commandLoop(Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out);
// The -server side: changes into HOME (Util::Fatal "changing working
// directory" when it cannot), serves standard input and output, and
// returns when the client has gone.
void beAServer();
// The -socket side: binds the port on the host, or on 127.0.0.1 when none
// is given or it is empty, prints "server started" and what it admits (on
// a loopback address only its own user's processes, elsewhere anyone: it
// authenticates nobody), and serves clients one after the other until one
// leaves with killserver set.  Util::Fatal within "waiting on port".
void waitOnPort(std::optional<std::string> host, std::string port);
// Accepts and serves clients in turn (SO_KEEPALIVE on each).  On a
// loopback address a connection whose socket belongs to another user is
// closed before anything is read, with a line naming the uid.  A failure
// of one client's connection (a protocol error, an unknown command) ends
// that connection only, with a line giving the error.
void handleClients(Lwt_unix::wrappedFd listening);

// Registers the header tag, the preference and Remote's own commands.
void init();

}  // namespace Remote
