/*
 * Checks how failures are classified and worded, how clean-up runs around them, and where messages
 * are written. The error tests raise one exception at a time, send it through a conversion or
 * clean-up wrapper, and compare the kind and exact text that come out. The message tests capture
 * standard output and standard error around each call. Status text, the warning printer and the
 * current formatter outlive a single call, so these tests depend on call order and put the state
 * back before they end. The last test needs a child process, because the behaviour it checks is an
 * abort.
 */
#include "zbase/util.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

#include "zbase/prefs.hpp"
#include "zbase/zarg.hpp"

namespace {

// Turns a raised exception into a value, because encodeException and printException take an
// exception_ptr where the other conversions take a callable. The result is null when f returns
// normally.
template <typename F>
std::exception_ptr thrown(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Runs a conversion over a raised failure and returns (is fatal, text).
struct Converted {
  bool fatal;
  std::string text;
};

// Tells the two outcomes apart by which handler catches. An exception of another type is not
// caught here and fails the calling test. If the conversion returns normally, a failure is
// recorded and the result is non-fatal with empty text.
Converted convertWith(const std::function<void()>& conversion) {
  try {
    conversion();
  } catch (const Util::Fatal& f) {
    return {true, f.text};
  } catch (const Util::Transient& t) {
    return {false, t.text};
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

TEST(UtilErrors, ConversionTexts) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    // Kept apart from viaFatal because the two differ for an error number the system has no name
    // for: with 1234, encodeException appends " (code 1234)" and the other conversion does not.
    std::string viaEncode;  // Util::encodeException, kind Fatal
    std::string viaFatal;   // Util::convertUnixErrorsToFatal
  };
  const std::string enoent = "Error in ctx:\nNo such file or directory [stat(/p)]";
  std::vector<Case> cases = {
      {"named os error", [] { throw OsError(ENOENT, "stat", "/p"); }, enoent, enoent},
      {"unnamed os error", [] { throw OsError(1234, "stat", "/p"); },
       "Error in ctx:\nUnknown error 1234 [stat(/p)] (code 1234)", "Error in ctx:\nUnknown error 1234 [stat(/p)]"},
      {"not found", [] { throw NotFound(); }, "Not_found raised in ctx (this indicates a bug!)",
       "Not_found raised in ctx (this indicates a bug!)"},
      {"sys error", [] { throw SysError("boom"); }, "Error in ctx:\nboom", "Error in ctx:\nboom"},
      {"blocked io", [] { throw BlockedIo(); }, "Blocked IO error in ctx", "Blocked IO error in ctx"},
      {"transient", [] { throw Util::Transient("t"); }, "t", "t"},
  };
  // Each row goes through three conversions. The transient one is compared with viaFatal as well,
  // since only the kind may differ and not the wording. The "transient" row also shows that a
  // fatal conversion raises the kind of a Transient but leaves its text "t" alone.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = thrown(c.raise);
    auto viaEncode = convertWith([&] { Util::encodeException("ctx", Util::ErrorKind::Fatal, e); });
    EXPECT_TRUE(viaEncode.fatal);
    EXPECT_EQ(viaEncode.text, c.viaEncode);
    auto viaFatal = convertWith([&] { Util::convertUnixErrorsToFatal("ctx", c.raise); });
    EXPECT_TRUE(viaFatal.fatal);
    EXPECT_EQ(viaFatal.text, c.viaFatal);
    auto viaTransient = convertWith([&] { Util::convertUnixErrorsToTransient("ctx", c.raise); });
    EXPECT_FALSE(viaTransient.fatal);
    EXPECT_EQ(viaTransient.text, c.viaFatal);
  }
}

// The two exceptions are treated in opposite ways. encodeException rewrites InvalidArgument and
// lets EndOfFile through, while the convertUnixErrors functions rewrite EndOfFile and let
// InvalidArgument through.
TEST(UtilErrors, InvalidArgumentAndEndOfFileDependOnTheConversion) {
  auto invalid = [] { throw InvalidArgument("Bytearray.sub"); };
  EXPECT_EQ(convertWith([&] { Util::encodeException("c", Util::ErrorKind::Transient, thrown(invalid)); }).text,
            "Invalid_argument(Bytearray.sub) raised in c (this indicates a bug!)");
  EXPECT_THROW(Util::convertUnixErrorsToTransient("c", invalid), InvalidArgument);

  auto eof = [] { throw EndOfFile(); };
  EXPECT_EQ(convertWith([&] { Util::convertUnixErrorsToFatal("c", eof); }).text,
            "End_of_file exception raised in c (this indicates a bug!)");
  EXPECT_THROW(Util::encodeException("c", Util::ErrorKind::Fatal, thrown(eof)), EndOfFile);
}

// A Fatal is not weakened by the transient conversion, a type the conversion does not know keeps
// its own type, and a normal result is handed back to the caller.
TEST(UtilErrors, FatalAndOthersPassUnchanged) {
  EXPECT_THROW(Util::convertUnixErrorsToTransient("c", [] { throw Util::Fatal("f"); }), Util::Fatal);
  EXPECT_THROW(Util::convertUnixErrorsToFatal("c", [] { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(Util::convertUnixErrorsToFatal("c", [] { return 42; }), 42);
}

// The counter is not reset between steps, so its values 0, 1, 1 show that clean-up runs for the
// Transient alone, and neither for the Fatal nor for the normal return of 7.
TEST(UtilErrors, UnwindProtect) {
  int cleanups = 0;
  auto cleanup = [&](std::exception_ptr) { ++cleanups; };
  EXPECT_THROW(Util::unwindProtect([]() -> int { throw Util::Fatal("f"); }, cleanup), Util::Fatal);
  EXPECT_EQ(cleanups, 0);
  try {
    Util::unwindProtect([]() -> int { throw Util::Transient("t"); }, cleanup);
    FAIL();
  } catch (const Util::Transient& t) {
    EXPECT_EQ(t.text, "t");
  }
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(Util::unwindProtect([] { return 7; }, cleanup), 7);
  EXPECT_EQ(cleanups, 1);
  // A failing clean-up replaces the transient error with a fatal one.
  EXPECT_THROW(Util::unwindProtect([]() -> int { throw Util::Transient("t"); },
                                   [](std::exception_ptr) { throw Util::Transient("cleanup"); }),
               Util::Fatal);
}

// Unlike unwindProtect, finalize also runs the clean-up after success. A Fatal still skips it.
TEST(UtilErrors, FinalizeRunsCleanupOnceOrTwice) {
  int cleanups = 0;
  EXPECT_EQ(Util::finalize([] { return 3; }, [&] { ++cleanups; }), 3);
  EXPECT_EQ(cleanups, 1);
  cleanups = 0;
  EXPECT_THROW(Util::finalize([]() -> int { throw Util::Transient("t"); }, [&] { ++cleanups; }), Util::Transient);
  EXPECT_EQ(cleanups, 1);
  // A clean-up that fails transiently the first time runs a second time.
  cleanups = 0;
  EXPECT_THROW(Util::finalize([] {},
                              [&] {
                                // The body succeeds, so the failure comes from the clean-up
                                // itself. The first call sees 1 and throws, the second sees 2 and
                                // returns, and the caller still gets a Transient.
                                if (++cleanups == 1) throw Util::Transient("first");
                              }),
               Util::Transient);
  EXPECT_EQ(cleanups, 2);
  cleanups = 0;
  EXPECT_THROW(Util::finalize([] { throw Util::Fatal("f"); }, [&] { ++cleanups; }), Util::Fatal);
  EXPECT_EQ(cleanups, 0);
}

// Transient and Fatal print as their bare text. Other registered exceptions print as name("text")
// with inner quotes escaped, so a carried quote cannot be mistaken for the closing one.
TEST(UtilErrors, IgnoreTransientAndPrintException) {
  EXPECT_NO_THROW(Util::ignoreTransientErrors([] { throw Util::Transient("t"); }));
  EXPECT_THROW(Util::ignoreTransientErrors([] { throw Util::Fatal("f"); }), Util::Fatal);
  EXPECT_EQ(Util::printException(thrown([] { throw Util::Transient("only this"); })), "only this");
  EXPECT_EQ(Util::printException(thrown([] { throw Util::Fatal("fatal text"); })), "fatal text");
  // The generic form: the registered name and the carried text.
  EXPECT_EQ(Util::printException(thrown([] { throw Prefs::IllegalValue("bad \"v\""); })),
            "Prefs.IllegalValue(\"bad \\\"v\\\"\")");
  EXPECT_EQ(Util::printException(thrown([] { throw Zarg::Bad("no"); })), "Zarg.Bad(\"no\")");
  EXPECT_STREQ(Util::Fatal("x").registeredName(), "Util.Fatal");
  EXPECT_STREQ(Util::Transient("x").registeredName(), "Util.Transient");
}

TEST(UtilMessages, MsgErasesAndRedrawsStatusText) {
  // The status text set here stays in force after the capture ends, and the next block relies on
  // that.
  testing::internal::CaptureStdout();
  Util::set_infos("abc");
  Util::set_infos("abc");  // the same text writes nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Util::msg("%s %d\n", "hello", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello 5\n");
  // The message goes to standard error while the status is handled on standard output: return to
  // the line start, three spaces to cover "abc", return again, then "abc" redrawn.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r   \rabc");

  // Empty text erases the status without drawing a new one, which also leaves no status behind for
  // later tests.
  testing::internal::CaptureStdout();
  Util::set_infos("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r   \r");
}

TEST(UtilMessages, WarningWithoutPrinterIsDropped) {
  Util::setWarnPrinter({});
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Util::warn("nobody hears this");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  std::string seen;
  Util::setWarnPrinter([&](const std::string& t) { seen = t; });
  Util::warn("heard");
  EXPECT_EQ(seen, "heard");
  // The printer holds a reference to the local seen, so it must be removed before this test
  // returns; a later warning would otherwise write to a dead string.
  Util::setWarnPrinter({});
}

TEST(UtilMessages, FormatToStringRestoresTheFormatterOnError) {
  EXPECT_EQ(Util::format_to_string([] { Util::format("%s-%03d", "x", 7); }), "x-007");
  EXPECT_THROW(Util::format_to_string([] {
                 Util::format("lost");
                 throw Util::Transient("t");
               }),
               Util::Transient);
  // Output after the failed capture must reach standard output again, and "lost" must not turn up
  // in it.
  testing::internal::CaptureStdout();
  Util::format("to stdout");
  Util::flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout");
  // Nested captures each get their own text.
  std::string inner;
  // Ending the inner capture has to bring back the outer one, not standard output; otherwise "c"
  // would be missing from "ac".
  std::string outer = Util::format_to_string([&] {
    Util::format("a");
    inner = Util::format_to_string([] { Util::format("b"); });
    Util::format("c");
  });
  EXPECT_EQ(outer, "ac");
  EXPECT_EQ(inner, "b");
}

}  // namespace

namespace {

// Before the driver supplied the state directory, a path there is a
// programming error in every build: the process aborts, it does not raise
// something a caller could catch and carry on from.
TEST(UtilStateDirDeathTest, FileInZintraDirBeforeTheDirectoryIsKnownAborts) {
  // Runs in a child process. Exit status 3 means an exception was caught and 0 means the call
  // returned; neither satisfies the SIGABRT check, so only a real abort passes.
  EXPECT_EXIT(
      {
        Util::supplyFileInZintraDirFn(nullptr);
        try {
          Util::fileInZintraDir("default.prf");
        } catch (...) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGABRT), "Util.fileInZintraDir called before the driver supplied the state directory");
}

}  // namespace
