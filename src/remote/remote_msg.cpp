// Remote: messages, the table of pending replies and the receive loop.
#include <algorithm>
#include <deque>
#include <optional>

#include "remote/remote.hpp"

namespace Remote {

using Lwt::Promise;
using Lwt::Unit;

namespace {

// Carries calls, replies and stream chunks over a connection as an encoded id, a header packet
// and, for some kinds, a body packet. client() files a promise under a new id and sends the
// request; the peer's receiveLoop() starts processRequest(), whose reply wakes that promise
// through the caller's own receiveLoop(). The waiter table is shared between connections, while
// c.replies->ids lists the ids sent on one of them, so receive() can fail just those when its loop
// ends. Stream chunks get no reply: processStream() records a failure by id and tells the sender
// to stop.
std::optional<TaggedMarshaling<MessageHeader>>& headerSlot() {
  static auto* h = new std::optional<TaggedMarshaling<MessageHeader>>();
  return *h;
}

int msgIdCounter = 1;

// The encoded id (or the 5 id bytes as they arrived) and the header packet
// in front of rest.
Message messageOf(Bytearray::Slice id, const MessageHeader& h, Message rest) {
  Message m = headerMarshaling().marshal(h, std::move(rest));
  // The id goes in last but stands first, giving the order receiveLoop() reads: id, header, body.
  m.insert(m.begin(), std::move(id));
  return m;
}

}  // namespace

// Stays 0 until a StreamAborted message arrives. 0 cannot be a real source, since receiveLoop()
// takes id 0 as the write permission.
int streamAbortedSource = 0;
bool streamAbortSent = false;

const TaggedMarshaling<MessageHeader>& headerMarshaling() {
  auto& h = headerSlot();
  if (!h) h = makeMarshalingFunctions(defaultMarshaling<MessageHeader>(), "rsp");
  return *h;
}

int newMsgId() {
  // Ids run from 2 to 999999999: the counter starts at 1 and is raised before use, and on reaching
  // 1000000000 it goes back to 2. Id 0 must stay free for the write permission.
  msgIdCounter++;
  if (msgIdCounter == 1000000000) msgIdCounter = 2;
  return msgIdCounter;
}

MessageIdMap<Promise<Bytearray>>& replyWaiters() {
  static auto* t = new MessageIdMap<Promise<Bytearray>>();
  return *t;
}

std::unordered_map<std::string, ServerFunction>& commandTable() {
  static auto* t = new std::unordered_map<std::string, ServerFunction>();
  return *t;
}

std::unordered_map<std::string, StreamFunction>& streamCommandTable() {
  static auto* t = new std::unordered_map<std::string, StreamFunction>();
  return *t;
}

std::unordered_map<int, std::exception_ptr>& streamFailures() {
  static auto* t = new std::unordered_map<int, std::exception_ptr>();
  return *t;
}

namespace {
// Ids in the order their failures were recorded; may hold ids the ping has
// removed since, which are skipped (and pruned) when it comes to them.
std::deque<int>& streamFailureOrder() {
  static auto* q = new std::deque<int>();
  return *q;
}
}  // namespace

void recordStreamFailure(int id, std::exception_ptr e) {
  auto& table = streamFailures();
  auto& order = streamFailureOrder();
  // Ids removed from the table elsewhere stay in the queue, so it is rebuilt at twice the limit,
  // keeping the order of those still live.
  if (order.size() >= 2 * streamFailureLimit) {
    std::deque<int> live;
    for (int k : order)
      if (table.count(k)) live.push_back(k);
    order.swap(live);
  }
  if (!table.count(id)) {
    // A stale place of the same id would later drop this new entry early.
    std::erase(order, id);
    // Makes room for one entry, oldest first. With a limit of 2, order 5, 7, 9 and table {7, 9},
    // adding 11 pops the stale 5 without effect, then drops 7, leaving {9, 11}.
    while (table.size() >= streamFailureLimit && !order.empty()) {
      table.erase(order.front());
      order.pop_front();
    }
    order.push_back(id);
  }
  table[id] = std::move(e);
}

// ---------------------------------------------------------------- receiving

Promise<Bytearray> receivePacket(Connection c) {
  Promise<Bytearray> grabbing = grabPacket(c.inputBuffer);
  Bytearray a = co_await grabbing;
  Util::debug("remote+", [&] {
    const std::size_t l = a.length();
    std::string start = Bytearray::sub(a, 0, std::min<std::size_t>(l, 10));
    if (l > 10) start += "...";
    Util::msg("receive '%s' %d bytes\n", escape(start), l);
  });
  co_return a;
}

namespace {

Promise<Bytearray> afterOneTurn(Promise<Bytearray> w) {
  // C++ forbids co_await inside a handler, so the failure is kept here and raised after the yield.
  // Success and failure thus both reach the caller one turn late.
  std::exception_ptr err;
  Bytearray v;
  try {
    v = co_await w;
  } catch (...) {
    err = std::current_exception();
  }
  Promise<Unit> turn = Lwt_unix::yield();
  co_await turn;
  if (err) std::rethrow_exception(err);
  co_return v;
}

Promise<Unit> processRequestLater(Connection c, Bytearray idBytes, std::string name, Bytearray packet) {
  // Yielding first lets the receive loop go back to reading before the command starts. The
  // arguments are taken by value because they outlive the loop's pass.
  Promise<Unit> turn = Lwt_unix::yield();
  co_await turn;
  std::exception_ptr err;
  try {
    Promise<Unit> served = processRequest(c, std::move(idBytes), std::move(name), std::move(packet));
    co_await served;
  } catch (...) {
    err = std::current_exception();
  }
  // A request of a connection already given up (its peer gone, its
  // output dropped) fails nobody: raised, it would end whatever the
  // process does next, such as serving the next client.
  if (err && c.outputBuffer->isOpen) std::rethrow_exception(err);
}

// The waiter of a reply that arrived on c.  A reply to no request that
// this side sent on c means the peer is broken: the connection is given up.
Promise<Bytearray> takeWaiter(const Connection& c, int id) {
  // The waiter table alone would accept an id sent on another connection. Erasing also makes a
  // second reply to the same id a protocol error.
  if (!c.replies->ids.erase(id)) protocolError();
  return find_receiver(id);
}

Promise<Unit> receiveLoop(Connection c) {
  for (;;) {
    Util::debug("remote+", [] { Util::msg("Waiting for next message\n"); });
    // A new buffer for each message, because a request still running holds on to its idBytes while
    // the next id is read.
    Bytearray idBytes = Bytearray::create(intSize);
    Promise<Unit> gotId = grab(c.inputBuffer, idBytes, intSize);
    co_await gotId;
    const int id = decodeInt(idBytes, 0);
    // Id 0 comes with no header packet, so the loop must go round before trying to read one.
    if (id == 0) {
      Util::debug("remote+", [] { Util::msg("Received the write permission\n"); });
      allowWrites(c.outputQueue);
      continue;
    }
    Util::debug("remote+", [&] { Util::msg("Message received (id: %d)\n", id); });
    Promise<Bytearray> gotHeader = receivePacket(c);
    Bytearray headerPacket = co_await gotHeader;
    MessageHeader header = headerMarshaling().unmarshal(headerPacket);
    if (std::holds_alternative<ReplyOk>(header)) {
      Promise<Bytearray> gotResult = receivePacket(c);
      Bytearray result = co_await gotResult;
      Lwt::wakeup(takeWaiter(c, id), result);
    } else if (std::holds_alternative<StreamAborted>(header)) {
      streamAbortedSource = id;
    } else if (auto* t = std::get_if<ReplyTransient>(&header)) {
      Util::debug("remote_emit+", [&] { Util::msg("receive: Transient remote error '%s']", t->text); });
      Lwt::wakeup_exn(takeWaiter(c, id), Util::Transient(t->text));
    } else if (auto* f = std::get_if<ReplyFatal>(&header)) {
      Util::debug("remote_emit+", [&] { Util::msg("receive: Fatal remote error '%s']", f->text); });
      Lwt::wakeup_exn(takeWaiter(c, id), Util::Fatal("Server: " + f->text));
    } else if (auto* r = std::get_if<CallRequest>(&header)) {
      Promise<Bytearray> gotArgs = receivePacket(c);
      Bytearray args = co_await gotArgs;
      // Not awaited: the loop has to keep reading while commands run, or a command that itself
      // calls the peer would never see its reply.
      Lwt::ignore_result(processRequestLater(c, idBytes, r->name, args));
    } else {
      const std::string name = std::get<CallStream>(header).name;
      Promise<Bytearray> gotChunk = receivePacket(c);
      Bytearray chunk = co_await gotChunk;
      Promise<Unit> handled = processStream(c, idBytes, name, chunk);
      // Awaited, unlike a request, so chunks are handled in the order they arrive.
      co_await handled;
    }
  }
}

}  // namespace

Promise<Unit> receive(Connection c) {
  std::exception_ptr err;
  try {
    Promise<Unit> loop = receiveLoop(c);
    co_await loop;
  } catch (...) {
    err = std::current_exception();
  }
  // The connection is unusable: nobody waits for a reply on it for ever.
  c.replies->broken = err;
  // The ids are moved out first, so code run by a wake-up cannot alter the set being walked.
  std::set<int> ids = std::move(c.replies->ids);
  c.replies->ids.clear();
  for (int id : ids) {
    auto it = replyWaiters().find(id);
    if (it == replyWaiters().end()) continue;
    Promise<Bytearray> w = it->second;
    replyWaiters().erase(it);
    if (w.is_pending()) Lwt::wakeup_exn(w, err);
  }
  std::rethrow_exception(err);
}

// Call this before sending the request, so that the reply finds its waiter. The table holds w
// itself, while the caller gets a promise that settles a turn later.
Promise<Bytearray> wait_for_reply(int id) {
  Promise<Bytearray> w = Lwt::wait<Bytearray>();
  replyWaiters()[id] = w;
  return afterOneTurn(w);
}

Promise<Bytearray> find_receiver(int id) {
  auto it = replyWaiters().find(id);
  if (it == replyWaiters().end()) protocolError();
  Promise<Bytearray> w = it->second;
  replyWaiters().erase(it);
  return w;
}

// ---------------------------------------------------------------- calling and serving

Promise<Bytearray> client(Connection c, std::string name, Message args) {
  if (c.replies->broken) std::rethrow_exception(c.replies->broken);
  const int id = newMsgId();
  Message m = messageOf(encodeInt(id), CallRequest{name}, std::move(args));
  Promise<Bytearray> reply = wait_for_reply(id);
  c.replies->ids.insert(id);
  Util::debug("remote+", [&] { Util::msg("Sending request (id: %d)\n", id); });
  Promise<Unit> sent = dump(c, std::move(m));
  // A connection lost while the request still waits for the write token
  // fails the reply: the call ends then, not when the output would go out.
  Promise<Unit> answered = Lwt::bind(reply, [](const Bytearray&) { return Lwt::return_unit(); });
  std::vector<Promise<Unit>> first{sent, answered};
  Promise<Unit> either = Lwt::choose(first);
  co_await either;
  Bytearray result = co_await reply;
  co_return result;
}

Promise<Unit> processRequest(Connection c, Bytearray idBytes, std::string name, Bytearray packet) {
  auto cmd = commandTable().find(name);
  if (cmd == commandTable().end()) throw Util::Fatal(name + " not registered!");
  // Through apply, a command that throws at once is handled like one whose promise fails. An
  // unregistered name throws earlier and sends no reply.
  Promise<ResultMarshaler> running = Lwt::apply(cmd->second, c, packet);
  std::exception_ptr err;
  ResultMarshaler m;
  try {
    m = co_await running;
  } catch (...) {
    err = std::current_exception();
  }
  const int id = decodeInt(idBytes, 0);
  Bytearray::Slice idSlice{idBytes, 0, static_cast<std::size_t>(intSize)};
  Message reply;
  if (!err) {
    Util::debug("remote+", [&] { Util::msg("Sending result (id: %d)\n", id); });
    reply = messageOf(idSlice, ReplyOk{}, m());
  } else {
    // Rethrown to sort it by type: Transient and Fatal become replies, while another exception
    // escapes to processRequestLater().
    try {
      std::rethrow_exception(err);
    } catch (const Util::Transient& t) {
      Util::debug("remote+", [&] { Util::msg("Sending transient exception (id: %d)\n", id); });
      reply = messageOf(idSlice, ReplyTransient{t.text}, Message{});
    } catch (const Util::Fatal& f) {
      Util::debug("remote+", [&] { Util::msg("Sending fatal exception (id: %d)\n", id); });
      reply = messageOf(idSlice, ReplyFatal{f.text}, Message{});
    }
  }
  Promise<Unit> sent = dump(c, std::move(reply));
  co_await sent;
}

Promise<Unit> processStream(Connection c, Bytearray idBytes, std::string name, Bytearray packet) {
  const int id = decodeInt(idBytes, 0);
  // Once a stream has failed, its later chunks skip the handler and go straight to abortStream().
  if (!streamFailures().count(id)) {
    std::exception_ptr err;
    try {
      auto f = streamCommandTable().find(name);
      if (f == streamCommandTable().end()) throw Util::Fatal(name + " not registered!");
      f->second(c, packet);
    } catch (...) {
      err = std::current_exception();
    }
    if (!err) co_return;
    recordStreamFailure(id, err);
  }
  Promise<Unit> aborted = abortStream(std::move(c), id);
  co_await aborted;
}

Promise<Unit> abortStream(Connection c, int id) {
  if (streamAbortSent) return Lwt::return_unit();
  // Set before sending, so further chunks arriving meanwhile do not send the message again. The
  // flag covers the whole process, not one stream or connection.
  streamAbortSent = true;
  return dumpUrgent(std::move(c), messageOf(encodeInt(id), StreamAborted{}, Message{}));
}

}  // namespace Remote
