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
// Everything runs on the one thread of the process, as cooperative threads.
// Bytes from the peer are untrusted: anything malformed is Util::Fatal with
// the protocol-error, tag-mismatch or unmarshaling text, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/bytearray.hpp"
#include "support/codec.hpp"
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

struct Connection {
  Buffer inputBuffer;
  Buffer outputBuffer;
  Queue outputQueue;
};

// A connection whose flush (once its queue falls idle, one scheduler turn
// later) writes the buffered bytes and, with flow control on, hands over
// the write token.
Connection makeConnection(bool hasWriteToken, Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out);
inline Connection setupIO(bool hasWriteToken, Lwt_unix::wrappedFd in, Lwt_unix::wrappedFd out) {
  return makeConnection(hasWriteToken, std::move(in), std::move(out));
}

// The message as Normal output; resolves once its bytes are in the output
// buffer (they reach the descriptor when it fills or at the next flush).
Lwt::Promise<Lwt::Unit> dump(Connection c, Message m);
// The same as Idle output.
Lwt::Promise<Lwt::Unit> dumpIdle(Connection c, Message m);
// The same as Urgent output, written out before the promise resolves.
Lwt::Promise<Lwt::Unit> dumpUrgent(Connection c, Message m);

}  // namespace Remote
