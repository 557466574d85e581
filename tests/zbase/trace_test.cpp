/*
 * Exercises debug categories, headers, status lines, messages, log files, timers and registered
 * preferences. A typical test sets preferences or Trace state, triggers output, then compares
 * captured stderr or the strings collected by a replacement displayer. That state is global to the
 * process, so the fixture's TearDown puts it back after each test, while tests outside the fixture
 * look after what they change. Log tests add a temporary directory, and the default log is written
 * by a child process whose file the parent then inspects.
 */
#include "zbase/trace.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zbase/util.hpp"

namespace {

// Reads the bytes unchanged. A file that cannot be opened reads as "", so comparing with non-empty
// text also shows that the file exists.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts every piece of Trace state a test may change back as it was.
class TraceTest : public testing::Test {
 protected:
  // GoogleTest calls this even when an ASSERT ended the test early, so a failure does not leak a
  // displayer, hook or preference into the next test.
  void TearDown() override {
    Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
    Trace::setStatusFormatter(Trace::defaultStatusFormatter);
    Trace::setForwardHook(std::nullopt);
    Trace::setServerMode(false);
    Trace::setEchoLog(true);
    Trace::redirect(Trace::Destination::Stderr);
    Trace::closeLog();
    Prefs::resetToDefaults();
  }
  // Replaces the whole list of categories, whereas Trace::enable adds or removes a single name.
  void debugList(std::vector<std::string> l) { Prefs::set(Trace::debugPref(), std::move(l)); }
};

TEST_F(TraceTest, CategorySelection) {
  // With list as the debug preference, the names in on must be enabled and those in off must not.
  // "update" leaves "update+" off, while "update+" also turns on "update" and the empty category.
  // "all" leaves "update+" off; "all+" and "verbose" turn it on.
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> on, off;
  } cases[] = {
      {{}, {}, {"", "update", "update+"}},
      {{"update+"}, {"", "update", "update+"}, {"remote", "remote+"}},
      {{"update"}, {"update"}, {"update+", "remote"}},
      {{"all"}, {"update", "remote", ""}, {"update+"}},
      {{"all+"}, {"update", "update+"}, {}},
      {{"verbose"}, {"update", "update+"}, {}},
      {{"remote", "update"}, {"update", "remote"}, {"props"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list));
    debugList(c.list);
    EXPECT_EQ(Trace::debugging(), !c.list.empty());
    for (auto& m : c.on) EXPECT_TRUE(Trace::enabled(m)) << m;
    for (auto& m : c.off) EXPECT_FALSE(Trace::enabled(m)) << m;
  }
  debugList({});
  Trace::enable("fspath", true);
  Trace::enable("pred", true);
  // A newly enabled name goes to the front, so fspath followed by pred reads back as pred, fspath.
  EXPECT_EQ(Prefs::read(Trace::debugPref()), (std::vector<std::string>{"pred", "fspath"}));
  Trace::enable("fspath", false);
  EXPECT_EQ(Prefs::read(Trace::debugPref()), std::vector<std::string>{"pred"});
  EXPECT_TRUE(Prefs::setExplicitly(Trace::debugPref()));
}

TEST_F(TraceTest, ProducerRunsOnlyWhenCategoryIsOn) {
  int calls = 0;
  auto producer = [&] { ++calls; };
  testing::internal::CaptureStderr();
  Util::debug("update", producer);
  debugList({"remote"});
  Util::debug("update", producer);
  EXPECT_EQ(calls, 0);
  Util::debug("remote", producer);
  // The list holds "remote", which does not turn on "remote+", so this call adds neither a count
  // nor a header.
  Util::debug("remote+", producer);
  EXPECT_EQ(calls, 1);
  // The header appears although the producer printed nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[remote] ");
}

TEST_F(TraceTest, Headers) {
  // Returns just what reached stderr; that matters at the end of the test, when the header goes to
  // stdout.
  auto header = [](const std::string& category) {
    testing::internal::CaptureStderr();
    Trace::debug(category, [] { Util::msg("line\n"); });
    return testing::internal::GetCapturedStderr();
  };
  debugList({"all"});
  EXPECT_EQ(header("update"), "[update] line\n");
  // An empty category gets no brackets at all, but in server mode it does, as "[server: ] ".
  EXPECT_EQ(header(""), "line\n");
  Trace::setServerMode(true);
  EXPECT_EQ(header(""), "[server: ] line\n");
  Prefs::set(Trace::debugtimes(), true);
  // The time varies, so a pattern is matched. The parts come in a fixed order: time, server,
  // category.
  EXPECT_TRUE(testing::internal::RE::FullMatch(header("update"), "\\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]: server: update\\] line\n"));
  Trace::setServerMode(false);
  EXPECT_TRUE(testing::internal::RE::FullMatch(header(""), "\\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\] line\n"));
  Prefs::set(Trace::debugtimes(), false);
  Trace::redirect(Trace::Destination::Stdout);
  testing::internal::CaptureStdout();
  // Redirecting moves only the header. Text written by Util::msg still arrives on stderr, so the
  // two captures each hold half of the line.
  EXPECT_EQ(header("update"), "line\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[update] ");
}

TEST_F(TraceTest, StatusLinesAndMessages) {
  std::vector<std::string> shown;
  Trace::setMessageDisplayer([&](const std::string& t) { shown.push_back(t); });
  Trace::status("Scanning");
  Trace::statusMinor("dir/a");
  Trace::status("Propagating");
  Trace::message("hello");
  Trace::setServerMode(true);
  Trace::statusDetail("12345");
  // A minor status is appended to the current major one, and a new major status drops it, so
  // "dir/a" is gone after "Propagating". The detail fills 30 columns, 5 digits plus 25 spaces,
  // before the server mark.
  EXPECT_EQ(shown, (std::vector<std::string>{"Scanning ", "Scanning dir/a", "Propagating ", "hello",
                                             "Propagating 12345" + std::string(25, ' ') + " [server]"}));

  // A server forwards everything instead.
  std::vector<Trace::msgKind> forwarded;
  Trace::setForwardHook([&](const Trace::Message& m) { forwarded.push_back(m.kind); });
  Trace::message("m");
  Trace::status("s");
  Trace::log("l\n");
  EXPECT_EQ(forwarded, (std::vector<Trace::msgKind>{Trace::msgKind::PlainMessage, Trace::msgKind::MajorStatus,
                                                    Trace::msgKind::LogLine}));
  // Still the five texts from above: once the hook is set, none of the three calls reaches the
  // displayer.
  EXPECT_EQ(shown.size(), 5u);
}

TEST_F(TraceTest, DefaultDisplayer) {
  auto shown = [](const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(shown([] { Trace::message("hi"); }), "hi\n");
  // An empty message produces no output, not even a newline.
  EXPECT_EQ(shown([] { Trace::message(""); }), "");
  Prefs::set(Trace::terse(), true);
  EXPECT_EQ(shown([] { Trace::status("quiet"); }), "");
  Prefs::set(Trace::terse(), false);
  Trace::setServerMode(true);
  EXPECT_EQ(shown([] { Trace::message("on server"); }), "");
  // Any category in the list is enough to make the server's message visible, now with a header in
  // front.
  debugList({"x"});
  EXPECT_EQ(shown([] { Trace::message("debugging"); }), "[server: ] debugging\n");
}

class TraceLogTest : public TraceTest {
 protected:
  // Must be declared before dir, which is initialised from it. Members are destroyed only after
  // TearDown has closed the log, so the directory outlives the open file.
  TestSupport::TempDir tmp_;
  const std::string dir = tmp_.path();
};

TEST_F(TraceLogTest, LogLinesEchoAndReopen) {
  Prefs::set(Trace::logfile(), dir + "/one.log");
  testing::internal::CaptureStderr();
  Trace::log("first\n");
  Trace::setEchoLog(false);
  Trace::log("second\n");  // not echoed, still logged
  debugList({"y"});
  Trace::log("third\n");  // echoed as debug output
  debugList({});
  Prefs::set(Trace::terse(), true);
  Trace::setEchoLog(true);
  // Under terse this line is logged but not echoed, while the plain log call for "fifth" below is
  // still echoed.
  Trace::logverbose("fourth\n");
  EXPECT_TRUE(Trace::echoLog());
  // Changing the preference is enough: the next line goes to the new file without an explicit
  // closeLog.
  Prefs::set(Trace::logfile(), dir + "/two.log");
  Trace::log("fifth\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\nthird\nfifth\n");
  EXPECT_EQ(contents(dir + "/one.log"), "first\nsecond\nthird\nfourth\n");
  EXPECT_EQ(contents(dir + "/two.log"), "fifth\n");

  // Never truncated; log off writes nothing.
  Prefs::set(Trace::logfile(), dir + "/one.log");
  Prefs::set(Trace::logPref(), false);
  Trace::log("sixth\n");
  Prefs::set(Trace::logPref(), true);
  Trace::log("seventh\n");
  EXPECT_EQ(contents(dir + "/one.log"), "first\nsecond\nthird\nfourth\nseventh\n");
}

TEST_F(TraceLogTest, UnopenableLogIsFatal) {
  // The directory "missing" is not created, so opening a file inside it has to fail.
  Prefs::set(Trace::logfile(), dir + "/missing/zintra.log");
  Trace::setEchoLog(false);
  try {
    Trace::log("x\n");
    FAIL() << "no Util::Fatal";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text, "Error in getLogch:\nNo such file or directory [open(" + dir + "/missing/zintra.log)]");
  }
}

TEST_F(TraceLogTest, ALinkAtTheLogsNameIsNotFollowed) {
  tmp_.writeFile("other", "kept\n");
  // Without the link the log would simply be created and the checks below would mean nothing,
  // hence ASSERT.
  ASSERT_EQ(::symlink((dir + "/other").c_str(), (dir + "/zintra.log").c_str()), 0);
  Prefs::set(Trace::logfile(), dir + "/zintra.log");
  Trace::setEchoLog(false);
  try {
    Trace::log("x\n");
    FAIL() << "no Util::Fatal";
  } catch (const Util::Fatal& e) {
    // This is the system's text for ELOOP, which open on Linux reports when O_NOFOLLOW is given
    // and the last path component is a symbolic link.
    EXPECT_EQ(e.text, "Error in getLogch:\nToo many levels of symbolic links [open(" + dir + "/zintra.log)]");
  }
  EXPECT_EQ(contents(dir + "/other"), "kept\n");
}

// The default log file is fixed at start-up from HOME, so this runs in a
// fresh copy of the test program started with a temporary HOME.
TEST(TraceDefaultLog, FirstLineCreatesHomeLogWithMode0600) {
  // Set only in the re-executed copy, which runs this test from the top and must use its parent's
  // directory instead of making another.
  const char* inherited = std::getenv("ZINTRA_TEST_LOG_HOME");
  // Made, and removed, by this process only: the copy inherits it.
  std::optional<TestSupport::TempDir> made;
  if (!inherited) made.emplace();
  std::string home = inherited ? inherited : made->path();
  // Stays empty when HOME was unset, so that it can be unset again and not left as an empty
  // string.
  std::optional<std::string> oldHome;
  if (!inherited) {
    if (const char* h = std::getenv("HOME")) oldHome = h;
    setenv("ZINTRA_TEST_LOG_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
  }
  // The "threadsafe" style re-executes the program, so start-up code runs again under the new
  // HOME. A plain fork would keep the path already computed, so both variables must be set before
  // this point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child. Exit code 3 means the default path did not follow HOME and fails
  // the check for 0. Clearing the umask lets the mode requested at creation reach the file
  // unaltered.
  EXPECT_EXIT(
      {
        if (Prefs::read(Trace::logfile()) != home + "/zintra.log") Util::exit(3);
        ::umask(0);
        Trace::setEchoLog(false);
        Trace::log("a log line\n");
        Util::exit(0);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "fast");
  if (inherited) return;
  // The environment is restored before the checks below, because a failing ASSERT returns at once.
  unsetenv("ZINTRA_TEST_LOG_HOME");
  if (oldHome) setenv("HOME", oldHome->c_str(), 1);
  else unsetenv("HOME");
  EXPECT_EQ(contents(home + "/zintra.log"), "a log line\n");
  struct stat st;
  ASSERT_EQ(stat((home + "/zintra.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, Timers) {
  std::vector<std::string> shown;
  Trace::setMessageDisplayer([&](const std::string& t) { shown.push_back(t); });
  auto quiet = Trace::startTimer("off");
  // With the timers preference off, a timer starts at 0.0 and showing it prints nothing.
  EXPECT_EQ(quiet.start, 0.0);
  Trace::showTimer(quiet);
  EXPECT_TRUE(shown.empty());
  Prefs::set(Trace::timers(), true);
  auto t = Trace::startTimer("Scanning");
  EXPECT_GT(t.start, 0.0);
  Trace::showTimer(t);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Scanning...");
  EXPECT_TRUE(testing::internal::RE::FullMatch(shown[1], "Scanning \\([0-9]+\\.[0-9][0-9] seconds\\)")) << shown[1];
  Trace::setServerMode(true);
  Trace::showTimer(Trace::startTimerQuietly("x"));
  // The quiet timer in server mode adds neither a start line nor an elapsed time.
  EXPECT_EQ(shown.size(), 2u);
}

TEST(TraceRegistration, PreferencesAsRegistered) {
  EXPECT_EQ(Prefs::documentation("log").summary, "record actions in logfile (default true)");
  EXPECT_FALSE(Prefs::documentation("log").basic);
  EXPECT_TRUE(Prefs::documentation("terse").basic);
  EXPECT_EQ(Prefs::typ("debugtimes"), Prefs::PrefKind::UNKNOWN);
  EXPECT_EQ(Prefs::typ("debug"), Prefs::PrefKind::STRING_LIST);
  EXPECT_EQ(Prefs::typ("logfile"), Prefs::PrefKind::STRING);
  EXPECT_EQ(Prefs::typ("addprefsto"), Prefs::PrefKind::STRING);
}

}  // namespace

namespace {

TEST(TraceHook, UtilDebugWithoutPrinterIsAProgrammingError) {
  EXPECT_DEBUG_DEATH(
      {
        Util::setDebugHook(nullptr);
        Util::debug("exn", [] {});
      },
      "Trace::init");
  // In a build with NDEBUG, EXPECT_DEBUG_DEATH runs its block in this process, so the null hook
  // would remain for later tests. In a debug build only the child changes it.
  Util::setDebugHook(Trace::debug);
}

}  // namespace
