// Commands the test server offers besides the program's own.  Both sides
// register them (same names, same tags), so the test binaries hold their
// callers and the test server their bodies.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fs/fspath.hpp"
#include "fs/os.hpp"
#include "fs/path.hpp"
#include "remote/remote.hpp"
#include "update/update.hpp"

namespace TestSupport {

struct ServerCommands {
  // "testSay": warns with the text, then shows it as a message and as a
  // major status; answers once the client has handled all three.
  Remote::ServerCaller<std::string, std::monostate> say;
  // "testCwd": the server's working directory.
  Remote::ServerCaller<std::monostate, std::string> cwd;
  // "testKillserver": sets killserver on the server.
  Remote::ServerCaller<std::monostate, std::monostate> killAfterThisClient;
  // "testFlowControl": whether the server's side of this connection is
  // still half duplex.
  Remote::ServerCaller<std::monostate, bool> flowControl;
  // "testAskCompress": the server plays a hostile peer and asks the client
  // for the contents ("compress") and the prefix digests
  // ("fingerprintSubfile") of (fspath, path); the texts of the two
  // failures, "" for a request that was served.
  Remote::ServerCaller<std::pair<Fspath, Path>, std::pair<std::string, std::string>> askCompress;
  // "testArchive": installs the archive, when one is given, as the server's
  // archive of the root; answers the one the server holds (NoArchive when
  // it holds none).
  Remote::ServerCaller<std::pair<Fspath, std::optional<Update::archive>>, Update::archive> archive;
  // "testXferhint": records the place, when one is given, in the server's
  // transfer hints for the fingerprint (as its update detection would);
  // answers the place the hints hold for it then.
  using HintPlace = std::optional<std::pair<Fspath, Path>>;
  Remote::ServerCaller<std::pair<HintPlace, Os::fullfingerprint>, HintPlace> xferhint;
  // "testHoldOnFifo": the server stops serving (it blocks in a read of the
  // named FIFO) until a writer of the FIFO has closed it; then answers.
  Remote::ServerCaller<std::string, std::monostate> holdOnFifo;
  // "testSendPiece": the server plays a hostile peer and sends the client
  // one transfer piece for the stream id; the text of the failure, "" for
  // a piece that was taken.
  Remote::ServerCaller<int, std::string> sendPiece;
};

// Registers the commands on the first call.
const ServerCommands& serverCommands();

}  // namespace TestSupport
