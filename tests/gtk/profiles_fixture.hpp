// Test fixture: a state directory of the test's own for the profiles the
// graphical interface reads and writes, and the tests on screen that use one.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fs/os.hpp"
#include "gtk/xvfb.hpp"
#include "support/temp_dir.hpp"
#include "ui/profilefile.hpp"
#include "zbase/util.hpp"

namespace TestSupport {

class ProfileDir {
 public:
  ProfileDir() {
    Os::setZintraDirForTests(tmp_.path());
    Util::supplyFileInZintraDirFn([](const std::string& n) { return Os::fileInZintraDir(n); });
  }
  ~ProfileDir() {
    Os::setZintraDirForTests(std::nullopt);
    Profilefile::writeHookForTests() = nullptr;
  }
  const TempDir& dir() const { return tmp_; }

 private:
  TempDir tmp_;
};

// A test on screen with a state directory of its own.
class ProfileGuiTest : public testing::Test {
 protected:
  void SetUp() override { ZINTRA_NEED_DISPLAY(); }
  ProfileDir p;
};

}  // namespace TestSupport
