// The text-only program and the test server (the server side as the driver
// runs it) load neither GTK+ nor GLib, as the dynamic loader lists them:
// only `zintra` links the graphical library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/program_run.hpp"

namespace {

std::string loaded(const std::string& binary) {
  auto res = TestSupport::runProgram("/usr/bin/ldd", {binary});
  EXPECT_EQ(res.status, 0) << binary << ": " << res.err;
  return res.out;
}

bool hasGraphicalLibrary(const std::string& list) {
  for (const char* lib : {"libgtk-", "libgdk-", "libgdk_pixbuf", "libglib-", "libgobject-", "libpango"})
    if (list.find(lib) != std::string::npos) return true;
  return false;
}

TEST(LinkProcessTest, TextProgramAndServerLoadNoGtk) {
  const std::string build = std::getenv("ZINTRA_BUILD_DIR") ? std::getenv("ZINTRA_BUILD_DIR") : ".";
  // The check itself sees GTK+ where it is: in this test binary.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(hasGraphicalLibrary(loaded(std::string(self, static_cast<std::size_t>(n)))));
  for (const std::string& b : {TestSupport::programPath("zintra-text"), build + "/tests/zintra_test_server"}) {
    const std::string list = loaded(b);
    EXPECT_FALSE(list.empty()) << b;
    EXPECT_FALSE(hasGraphicalLibrary(list)) << b << " loads:\n" << list;
  }
}

}  // namespace
