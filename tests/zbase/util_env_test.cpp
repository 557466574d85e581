/*
 * Checks how Util finds the home directory, joins file names to it and words a process status.
 * Tests change real environment variables and, for Windows rules, override the platform kind;
 * scoped guards undo both. Each EnvGuard must therefore exist before its variable is touched.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "system/system.hpp"
#include "zbase/util.hpp"

namespace {

// Sets or unsets a variable for one test and puts the old value back.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    // The value is copied because a later setenv may invalidate the pointer; an empty old means
    // the variable was unset.
    if (const char* v = ::getenv(name.c_str())) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(UtilEnv, SafeGetenvAndHome) {
  EnvGuard home("HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Util::safeGetenv("HOME"), "/home/u");
  EXPECT_EQ(Util::homeDir(), "/home/u");
  EXPECT_EQ(Util::fileInHomeDir("zintra.log"), "/home/u/zintra.log");
  ::setenv("HOME", "/", 1);
  // A home ending in a slash gets no second one, and an empty home adds none.
  EXPECT_EQ(Util::fileInHomeDir("x"), "/x");
  ::setenv("HOME", "", 1);  // set, though empty
  EXPECT_EQ(Util::homeDir(), "");
  EXPECT_EQ(Util::fileInHomeDir("x"), "x");

  ::unsetenv("HOME");
  try {
    Util::homeDir();
    ADD_FAILURE();
  } catch (const Util::Fatal& f) {
    EXPECT_EQ(f.text, "Environment variable HOME not found");
  }
}

TEST(UtilEnv, HomeOnNativeWindowsNeverFails) {
  EnvGuard profile("USERPROFILE"), zintra("ZINTRA"), home("HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("ZINTRA");
  ::setenv("HOME", "/home/u", 1);
  {
    Util::ScopedOsKind windows(Util::OsKind::Win32);
    // HOME is ignored here. The fallback is "c:/"; ZINTRA overrides it, and USERPROFILE overrides
    // ZINTRA.
    EXPECT_EQ(Util::homeDir(), "c:/");
    EXPECT_EQ(Util::fileInHomeDir("zintra.log"), "c:/zintra.log");
    ::setenv("ZINTRA", "d:\\z", 1);
    EXPECT_EQ(Util::homeDir(), "d:\\z");
    EXPECT_EQ(Util::fileInHomeDir("zintra.log"), "d:\\z\\zintra.log");
    ::setenv("USERPROFILE", "c:", 1);
    EXPECT_EQ(Util::homeDir(), "c:");
    // After a bare drive no separator is inserted.
    EXPECT_EQ(Util::fileInHomeDir("zintra.log"), "c:zintra.log");
  }
  {
    Util::ScopedOsKind cygwin(Util::OsKind::Win32, true);
    EXPECT_EQ(Util::homeDir(), "/home/u");
    EXPECT_EQ(Util::fileInHomeDir("zintra.log"), "/home/u/zintra.log");
  }
}

TEST(UtilEnv, ProcessStatusTexts) {
  using K = System::process_status::Kind;
  EXPECT_EQ(Util::process_status_to_string({K::Exited, 3}), "Exited with status 3");
  EXPECT_EQ(Util::process_status_to_string({K::Signaled, SIGKILL}), "Killed by signal 9");
  // The number 19 is SIGSTOP's value on common Linux platforms.
  EXPECT_EQ(Util::process_status_to_string({K::Stopped, SIGSTOP}), "Stopped by signal 19");
}

}  // namespace
