// The console modes are taken from the descriptor itself: one that is no
// console (a redirected standard input) is refused, so the text interface
// reads it by lines.
#include <gtest/gtest.h>

#include "system/system.hpp"

namespace {

TEST(ConsoleWin, ADescriptorThatIsNoConsoleHasNoModes) {
  auto [r, w] = System::pipe();
  for (System::file_descr fd : {r, w}) {
    try {
      System::terminalStateFunctions(fd);
      ADD_FAILURE() << "a pipe has console modes";
    } catch (const OsError& e) {
      EXPECT_EQ(e.call, "get_console_mode");
    }
  }
  System::close(r);
  System::close(w);
}

}  // namespace
