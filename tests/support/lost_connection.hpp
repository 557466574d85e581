// Test fixture for connections whose peer went away.
#pragma once

#include <vector>

#include "lwt/lwt.hpp"

namespace TestSupport {

// Turns the scheduler until the receive loops have failed and every flush
// behind them has run (writes on the dead sockets fail through the
// scheduler), then expects each loop to have failed with "Lost connection
// with the server".
void drainAfterLoss(const std::vector<Lwt::Promise<Lwt::Unit>>& loops);

}  // namespace TestSupport
