// The main of every test binary: modules start first, as in the programs.
#include <gtest/gtest.h>

#include "init_modules.hpp"

int main(int argc, char** argv) {
  initModules();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
