// Test fixtures for two connections of one process over a socketpair.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/remote.hpp"

namespace TestSupport {

// Turns the scheduler until the receive loops have failed and every flush
// behind them has run (writes on the dead sockets fail through the
// scheduler), then expects each loop to have failed with "Lost connection
// with the server".
void drainAfterLoss(const std::vector<Lwt::Promise<Lwt::Unit>>& loops);

// A client connection (holding the write token) and a server connection,
// each running its receive loop.
class ConnectionPairTest : public ::testing::Test {
 protected:
  void openPair();
  // Shuts both sockets, lets both loops fail and closes the descriptors.
  void closePair();

  int sv[2] = {-1, -1};
  Lwt_unix::wrappedFd a, b;
  Remote::Connection client, server;
  Lwt::Promise<Lwt::Unit> clientLoop, serverLoop;
};

}  // namespace TestSupport
