// The usage texts and the user's texts of exceptions.
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lwt/lwt_unix.hpp"
#include "ui/uicommon.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

std::exception_ptr thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Uicommon, UsageTexts) {
  EXPECT_EQ(Uicommon::usageText(),
            "Usage: zintra [options]\n"
            "    or zintra root1 root2 [options]\n"
            "    or zintra profilename [options]\n");
  EXPECT_EQ(Uicommon::usageHelpText(), Uicommon::usageText() +
                                           "\n"
                                           "For a list of options, type \"zintra -help\".\n"
                                           "For a tutorial on basic usage, type \"zintra -doc tutorial\".\n"
                                           "For other documentation, type \"zintra -doc topics\".\n");
}

TEST(Uicommon, Exn2string) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"interrupt", [] { throw UserInterrupt(); }, "Terminated!"},
      {"fatal", [] { throw Util::Fatal("abc"); }, "Fatal error: abc"},
      {"transient", [] { throw Util::Transient("abc"); }, "Error: abc"},
      {"named code", [] { throw OsError(ENOENT, "open", "/x/y"); },
       "Uncaught unix error: open failed on \"/x/y\": No such file or directory\n"},
      {"no argument", [] { throw OsError(EACCES, "chdir", ""); },
       "Uncaught unix error: chdir failed: Permission denied\n"},
      {"unnamed code", [] { throw OsError(4321, "read", "fd"); },
       "Uncaught unix error: read failed on \"fd\": Unknown error 4321 (code 4321)\n"},
      {"invalid argument", [] { throw InvalidArgument("Bytearray.sub"); }, "Invalid argument: Bytearray.sub\n"},
      {"named exception", [] { throw Prefs::IllegalValue("bad \"v\""); },
       "Uncaught exception Prefs.IllegalValue(\"bad \\\"v\\\"\")\n"},
      {"other", [] { throw NotFound(); }, "Uncaught exception Not_found\n"},
      {"standard", [] { throw std::logic_error("oops"); }, "Uncaught exception oops\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Uicommon::exn2string(thrown(c.raise)), c.text);
  }
}

}  // namespace
