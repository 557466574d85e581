// The main of the Windows test binaries: modules start first, as in the
// programs.  The time limit of each run is ctest's (the alarm of the Linux
// main has no Windows form).
#include <gtest/gtest.h>

#include "init_modules.hpp"

int main(int argc, char** argv) {
  initModules();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
