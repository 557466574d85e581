// The main of every test binary: modules start first, as in the programs.
//
// Every test runs under a time limit, so that a lost completion (a promise
// nobody will ever settle, a read that never returns) fails the run with
// the test's name instead of hanging it.  The limit is 300 seconds;
// ZINTRA_TEST_TIMEOUT sets another (whole seconds, 0 turns it off).  It is
// an alarm, not a thread: death tests fork, and a second thread would make
// them warn and their children unsafe.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "init_modules.hpp"

namespace {

// What the alarm handler writes; filled before each test, read only there.
char timeoutLine[1024];
std::size_t timeoutLength = 0;

extern "C" void onTimeout(int) {
  (void)!::write(2, timeoutLine, timeoutLength);
  ::_exit(124);
}

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(unsigned seconds) : seconds_(seconds) {
    struct sigaction sa {};
    sa.sa_handler = onTimeout;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
  }

  void OnTestStart(const testing::TestInfo& t) override {
    const std::string line = "\n[  TIMEOUT ] " + std::string(t.test_suite_name()) + "." + t.name() +
                             " did not finish within " + std::to_string(seconds_) + " seconds\n";
    ::alarm(0);
    timeoutLength = std::min(line.size(), sizeof timeoutLine);
    std::memcpy(timeoutLine, line.data(), timeoutLength);
    ::alarm(seconds_);
  }

  void OnTestEnd(const testing::TestInfo&) override { ::alarm(0); }

 private:
  const unsigned seconds_;
};

unsigned timeLimit() {
  const char* v = std::getenv("ZINTRA_TEST_TIMEOUT");
  if (!v || !*v) return 300;
  char* end = nullptr;
  const long s = std::strtol(v, &end, 10);
  return (*end == '\0' && s >= 0 && s < 1000000) ? static_cast<unsigned>(s) : 300;
}

}  // namespace

int main(int argc, char** argv) {
  initModules();
  testing::InitGoogleTest(&argc, argv);
  const unsigned limit = timeLimit();
  if (limit > 0) testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  return RUN_ALL_TESTS();
}
