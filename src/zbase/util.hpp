// Util: the error model of the whole system and its lowest layer of console
// output.
//
// Util::Fatal ends the run and is shown to the user; Util::Transient fails
// only the current item (a path, a file, a transfer).  The conversions turn
// the run-time failures of zbase/errors.hpp into one of the two with a
// context phrase.  Util::msg is how every user message reaches standard
// error without destroying the one-line status text on standard output.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "zbase/errors.hpp"

namespace Util {

// ---------------------------------------------------------------- errors

struct Fatal : std::exception {
  std::string text;
  explicit Fatal(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

struct Transient : std::exception {
  std::string text;
  explicit Transient(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

enum class ErrorKind { Fatal, Transient };
// "Fatal" or "Transient".
const char* errorKindName(ErrorKind k);

// Raises the converted form of `e` (see convertUnixErrorsToExn); exceptions
// it does not convert are rethrown unchanged.  Never returns.
[[noreturn]] void encodeException(const std::string& ctx, ErrorKind kind, std::exception_ptr e);

// The common worker of the two conversions below: rethrows `e` converted.
// Unlike encodeException it converts EndOfFile and lets InvalidArgument
// through, and never shows an unnamed error code's number.
[[noreturn]] void convertUnixErrorsToExn(const std::string& ctx, ErrorKind kind, std::exception_ptr e);

template <typename F>
auto convertUnixErrorsToFatal(const std::string& ctx, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    convertUnixErrorsToExn(ctx, ErrorKind::Fatal, std::current_exception());
  }
}

template <typename F>
auto convertUnixErrorsToTransient(const std::string& ctx, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    convertUnixErrorsToExn(ctx, ErrorKind::Transient, std::current_exception());
  }
}

// Whether `e` holds a Util::Transient, and its text.
std::optional<std::string> transientText(const std::exception_ptr& e);

void debugExn(const std::string& line);  // one "exn" debug line

// Runs body; when it raises Util::Transient, runs cleanup(e) (a failing
// clean-up becomes Util::Fatal) and raises e again.  Any other exception
// passes without the clean-up.
template <typename Body, typename Cleanup>
auto unwindProtect(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
  std::exception_ptr saved;
  try {
    return body();
  } catch (const Transient&) {
    saved = std::current_exception();
  }
  debugExn("Exception caught by unwindProtect\n");
  convertUnixErrorsToFatal("unwindProtect", [&] { cleanup(saved); });
  std::rethrow_exception(saved);
}

// Runs body, then cleanup, and returns body's result.  When either raises
// Util::Transient, the clean-up runs once more (a failure then is fatal) and
// the transient error is raised again.  Other exceptions pass.
template <typename Body, typename Cleanup>
auto finalize(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
  std::exception_ptr saved;
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      cleanup();
      return;
    } else {
      auto result = body();
      cleanup();
      return result;
    }
  } catch (const Transient&) {
    saved = std::current_exception();
  }
  debugExn("Exception caught by finalize\n");
  convertUnixErrorsToFatal("finalize", [&] { cleanup(); });
  std::rethrow_exception(saved);
}

// Runs f; a Util::Transient from it is swallowed.
void ignoreTransientErrors(const std::function<void()>& f);

// The carried text of Fatal and Transient; otherwise a generic form.
std::string printException(const std::exception_ptr& e);
std::string printException(const std::exception& e);

// ---------------------------------------------------------------- messages

// The status text kept on standard output (no line end).
void set_infos(const std::string& s);
void clear_infos();
void show_infos();

// Prints an already formatted message on standard error around the status
// text.
void msgText(const std::string& text);

// printf-style user message on standard error.
template <typename... Args>
void msg(fmt::string_view format, const Args&... args) {
  msgText(fmt::sprintf(format, args...));
}

// The pretty-printing formatter: standard output, or a string while
// format_to_string runs.
void formatText(const std::string& text);
template <typename... Args>
void format(fmt::string_view fmtString, const Args&... args) {
  formatText(fmt::sprintf(fmtString, args...));
}
// Runs f with the formatter writing to a string and returns that string.
// The previous formatter is restored even when f raises.
std::string format_to_string(const std::function<void()>& f);
void flush();

// ---------------------------------------------------------------- hooks

using WarningPrinter = std::function<void(const std::string&)>;
// Replaces the warning printer; an empty function removes it.
void setWarnPrinter(WarningPrinter p);
// Passes the text to the warning printer; dropped when none is installed.
void warn(const std::string& text);

using DebugHook = std::function<void(const std::string& category, const std::function<void()>& producer)>;
void setDebugHook(DebugHook h);
// The producer runs only when the category is enabled (Trace decides).
void debug(const std::string& category, const std::function<void()>& producer);

void supplyFileInZintraDirFn(std::function<std::string(const std::string&)> f);
// Path of a file in the state directory; the driver supplies the function
// before anything uses it.
std::string fileInZintraDir(const std::string& name);

// ---------------------------------------------------------------- process exit

// Registers a clean-up to run at exit (flush the log, restore the terminal);
// they run newest first.
void atExit(std::function<void()> hook);
// The single way out of the process: clean-up hooks, flush, exit.
[[noreturn]] void exit(int status);

// ---------------------------------------------------------------- environment and home

}  // namespace Util
namespace System {
struct process_status;
}
namespace Util {

// The variable's value (an empty value is a value).  Unset: Util::Fatal
// "Environment variable NAME not found"; other failures become Util::Fatal
// with the context "querying environment".
std::string safeGetenv(const std::string& name);
// $HOME; Util::Fatal when it is unset.
std::string homeDir();
// The home directory joined with name by the platform's path rule.
std::string fileInHomeDir(const std::string& name);
// "Exited with status %d", "Killed by signal %d" or "Stopped by signal %d".
std::string process_status_to_string(const System::process_status& status);

// Module start-up (called from initModules).
void init();

}  // namespace Util
