/*
 * Joins a client and a server connection in one process through a socketpair and takes them down
 * again. openPair starts both receive loops; closePair shuts the sockets, waits in drainAfterLoss
 * until the loops have failed, and only then closes the descriptors.
 */
#include "support/connection_pair.hpp"

#include <sys/socket.h>

#include "support/raised.hpp"
#include "zbase/util.hpp"

namespace TestSupport {

void drainAfterLoss(const std::vector<Lwt::Promise<Lwt::Unit>>& loops) {
  auto pending = [&] {
    for (auto& l : loops)
      if (l.is_pending()) return true;
    return false;
  };
  // Makes at least 8 turns even when no loop is pending, and at most 200 when one stays pending.
  for (int i = 0; i < 200 && (pending() || i < 8); ++i) {
    try {
      Lwt_unix::run(Lwt_unix::yield());
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.text, "Lost connection with the server");
    }
  }
  for (auto& l : loops) EXPECT_EQ(fatalText([&] { Lwt_unix::run(l); }), "Lost connection with the server");
}

void ConnectionPairTest::openPair() {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  a = Lwt_unix::wrap_own_fd(sv[0]);
  b = Lwt_unix::wrap_own_fd(sv[1]);
  client = Remote::makeConnection(true, a, a);
  server = Remote::makeConnection(false, b, b);
  clientLoop = Remote::receive(client);
  serverLoop = Remote::receive(server);
}

void ConnectionPairTest::closePair() {
  // Shutting down ends the traffic but keeps the descriptors valid while the loops still use them.
  shutdown(sv[0], SHUT_RDWR);
  shutdown(sv[1], SHUT_RDWR);
  drainAfterLoss({clientLoop, serverLoop});
  Lwt_unix::close(a);
  Lwt_unix::close(b);
}

}  // namespace TestSupport
