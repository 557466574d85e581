/*
 * Each turn runs one yield, so a failure raised out of the scheduler is caught and checked on its
 * own; running each loop's promise afterwards brings out that loop's stored failure.
 */
#include "support/lost_connection.hpp"

#include <gtest/gtest.h>

#include "lwt/lwt_unix.hpp"
#include "support/raised.hpp"
#include "zbase/util.hpp"

namespace TestSupport {

void drainAfterLoss(const std::vector<Lwt::Promise<Lwt::Unit>>& loops) {
  auto pending = [&] {
    for (auto& l : loops)
      if (l.is_pending()) return true;
    return false;
  };
  // At least 8 turns run even when no loop is pending, and at most 200 in all.
  for (int i = 0; i < 200 && (pending() || i < 8); ++i) {
    try {
      Lwt_unix::run(Lwt_unix::yield());
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.text, "Lost connection with the server");
    }
  }
  for (auto& l : loops) EXPECT_EQ(fatalText([&] { Lwt_unix::run(l); }), "Lost connection with the server");
}

}  // namespace TestSupport
