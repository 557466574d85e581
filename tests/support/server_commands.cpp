/*
 * Registers the extra remote commands and keeps their callers in one table built on first use.
 * Most bodies do their work at once and return a finished promise. Two of them, askCompress and
 * sendPiece, instead send requests back over the connection they were called on, wait for the
 * outcome and return failures as text, so that the caller can compare what was refused.
 * Registration has to have happened in both processes before a command is called.
 */
#include "support/server_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "remote/xferhint.hpp"
#include "sync/copy.hpp"
#include "system/system.hpp"
#include "zbase/trace.hpp"

namespace TestSupport {

namespace {

// The text of the failure of p, "" when it succeeds.
template <class T>
Lwt::Promise<std::string> failureText(Lwt::Promise<T> p) {
  // Stays empty when p succeeds. The prefix tells which of the two exception types was raised;
  // other types pass on to whoever awaits the result.
  std::string text;
  try {
    co_await p;
  } catch (const Util::Transient& e) {
    text = "Transient: " + e.text;
  } catch (const Util::Fatal& e) {
    text = "Fatal: " + e.text;
  }
  co_return text;
}

// Sends the two requests one after the other. The first failure is turned into text, so it does
// not keep the second request from being sent.
Lwt::Promise<std::pair<std::string, std::string>> askCompress(Remote::Connection c, std::pair<Fspath, Path> a) {
  Lwt::Promise<std::monostate> compressed = Copy::wire::compress()(
      c, Copy::wire::CompressArgs(std::nullopt, a.first, a.second, Copy::DataPart{}, 1, -1, Remote::newMsgId()));
  Lwt::Promise<std::string> t1 = failureText(compressed);
  std::string first = co_await t1;
  Lwt::Promise<std::vector<Fingerprint::t>> digested =
      Copy::wire::fingerprintSubfile()(c, Copy::wire::FingerprintSubfileArgs(a.first, a.second, 1));
  Lwt::Promise<std::string> t2 = failureText(digested);
  std::string second = co_await t2;
  co_return std::make_pair(first, second);
}

Lwt::Promise<std::string> sendPiece(Remote::Connection c, int streamId) {
  Bytearray piece = Bytearray::of_string("E");
  // The stream call takes a producer, which is handed a send function and here calls it for a
  // single instruction. The piece and the stream id are captured by value, so the producer does
  // not depend on this coroutine's locals.
  std::function<Lwt::Promise<std::monostate>(Remote::StreamCaller<Copy::wire::Instruction>::Send)> producer =
      [piece, streamId](Remote::StreamCaller<Copy::wire::Instruction>::Send send) {
        // The bind turns the Unit that send yields into the monostate the producer must return.
        return Lwt::bind(send(Copy::wire::Instruction(streamId, Transfer::TransferInstruction{piece, 0, 1})),
                         [](const Lwt::Unit&) { return Lwt::return_(std::monostate{}); });
      };
  Lwt::Promise<std::monostate> sent = Copy::wire::processTransferInstruction()(c, producer);
  Lwt::Promise<std::string> text = failureText(sent);
  std::string t = co_await text;
  co_return t;
}

}  // namespace

const ServerCommands& serverCommands() {
  // A function-local static is initialised once, so each command name is registered a single time.
  // The table is never deleted, so references to it stay valid until the process ends.
  static const ServerCommands* c = [] {
    auto* s = new ServerCommands();
    // The three calls run in this order before the answer is returned.
    s->say = Remote::registerServerCmd<std::string, std::monostate>("testSay", [](Remote::Connection, std::string t) {
      Util::warn(t);
      Trace::message(t);
      Trace::status(t);
      return Lwt::return_(std::monostate{});
    });
    s->cwd = Remote::registerServerCmd<std::monostate, std::string>(
        "testCwd", [](Remote::Connection, std::monostate) { return Lwt::return_(System::getcwd()); });
    // Only sets the preference; the handler itself ends nothing, so the caller still gets its
    // answer.
    s->killAfterThisClient = Remote::registerServerCmd<std::monostate, std::monostate>(
        "testKillserver", [](Remote::Connection, std::monostate) {
          Prefs::set(Remote::killserver, true);
          return Lwt::return_(std::monostate{});
        });
    // Reads the flag from the connection object given to the handler, which is the server's end
    // and not the caller's.
    s->flowControl = Remote::registerServerCmd<std::monostate, bool>(
        "testFlowControl",
        [](Remote::Connection c, std::monostate) { return Lwt::return_(c.outputQueue->flowControl); });
    s->askCompress = Remote::registerServerCmd<std::pair<Fspath, Path>, std::pair<std::string, std::string>>(
        "testAskCompress", askCompress);
    s->archive = Remote::registerServerCmd<std::pair<Fspath, std::optional<Update::archive>>, Update::archive>(
        "testArchive", [](Remote::Connection, std::pair<Fspath, std::optional<Update::archive>> a) {
          const std::string name = Update::thisRootsGlobalName(a.first);
          // Installing comes before the lookup, so a call that brings an archive gets back what
          // the table holds after the change. Without one the call only reads.
          if (a.second) Update::setArchiveLocal(name, *a.second);
          auto it = Update::archives().find(name);
          return Lwt::return_(it == Update::archives().end() ? Update::archive(Update::NoArchive{}) : it->second);
        });
    s->xferhint = Remote::registerServerCmd<std::pair<ServerCommands::HintPlace, Os::fullfingerprint>,
                                            ServerCommands::HintPlace>(
        "testXferhint", [](Remote::Connection, std::pair<ServerCommands::HintPlace, Os::fullfingerprint> a) {
          // The insertion comes before the lookup, so the answer reflects it. An empty answer
          // means that the lookup found no entry for the fingerprint.
          if (a.first) Xferhint::insertEntry(a.first->first, a.first->second, a.second);
          ServerCommands::HintPlace now;
          if (auto h = Xferhint::lookup(a.second)) now = std::make_pair(std::get<0>(*h), std::get<1>(*h));
          return Lwt::return_(now);
        });
    s->holdOnFifo = Remote::registerServerCmd<std::string, std::monostate>(
        "testHoldOnFifo", [](Remote::Connection, std::string fifo) {
          // Opening a FIFO for reading blocks until a writer opens it, and read returns 0 once the
          // last writer has closed. Nothing here yields to the scheduler, which is what holds the
          // whole server. If the open fails, the answer comes at once.
          int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) {
            char b[64];
            while (::read(fd, b, sizeof b) > 0) {
            }
            ::close(fd);
          }
          return Lwt::return_(std::monostate{});
        });
    s->sendPiece = Remote::registerServerCmd<int, std::string>("testSendPiece", sendPiece);
    return s;
  }();
  return *c;
}

}  // namespace TestSupport
