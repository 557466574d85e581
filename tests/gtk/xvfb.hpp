// Test fixture: an X server of the test's own (Xvfb), and the one GTK+ of a
// test process started on it.
#pragma once

#include <sys/types.h>

#include <string>

namespace TestSupport {

// Xvfb on a display number that it picks itself (-displayfd), without TCP.
// It ends when its last client leaves, and at the latest when this object
// dies.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N" once started.
  const std::string& display() const { return display_; }
  // Why it could not start.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

// Starts an X server for this process (once), points DISPLAY at it and
// starts GTK+ on it.  False, with the reason, when no X server can be
// started.
bool guiReady(std::string* why);

}  // namespace TestSupport

// Skips the test, saying why, when there is no X server to run it on.
#define ZINTRA_NEED_DISPLAY()                                                 \
  do {                                                                        \
    std::string whyNoDisplay;                                                 \
    if (!TestSupport::guiReady(&whyNoDisplay))                                \
      GTEST_SKIP() << "no X server could be started: " << whyNoDisplay;       \
  } while (0)
