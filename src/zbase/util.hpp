// Util: the error model of the whole system and its lowest layer of console
// output.
//
// Util::Fatal ends the run and is shown to the user; Util::Transient fails
// only the current item (a path, a file, a transfer).  The conversions turn
// the run-time failures of zbase/errors.hpp into one of the two with a
// context phrase.  Util::msg is how every user message reaches standard
// error without destroying the one-line status text on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zbase/errors.hpp"
#include "zbase/printf_format.hpp"

namespace Util {

// ---------------------------------------------------------------- errors

// An exception of this system carrying one text under its registered name;
// printException shows one it has no better form for as Name("text").
struct NamedException : std::exception {
  virtual const char* registeredName() const noexcept = 0;
};

struct Fatal : NamedException {
  std::string text;
  explicit Fatal(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  const char* registeredName() const noexcept override { return "Util.Fatal"; }
};

struct Transient : NamedException {
  std::string text;
  explicit Transient(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  const char* registeredName() const noexcept override { return "Util.Transient"; }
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

// The carried text of Fatal and Transient; otherwise the generic form:
// Name("text") for a NamedException, the exception's own text else.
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

// printf-style user message on standard error (the format is checked when
// the call compiles, see printf_format.hpp).
template <typename... Args>
void msg(PrintfFormat<Args...> format, const Args&... args) {
  msgText(Util::sprintf(format, args...));
}

// The pretty-printing formatter: standard output, or a string while
// format_to_string runs.
void formatText(const std::string& text);
template <typename... Args>
void format(PrintfFormat<Args...> fmtString, const Args&... args) {
  formatText(Util::sprintf(fmtString, args...));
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
// before anything uses it.  Called earlier, it aborts the process (in every
// build): that is a programming error, not a condition to handle.
std::string fileInZintraDir(const std::string& name);

// ---------------------------------------------------------------- process exit

// Registers a clean-up to run at exit (flush the log, restore the terminal);
// they run newest first.
void atExit(std::function<void()> hook);
// The single way out of the process: clean-up hooks, flush, exit.
[[noreturn]] void exit(int status);

// ---------------------------------------------------------------- base helpers

// The platform tag.  Several preferences and formats depend on it; it is
// fixed at start-up from the run-time platform name ("Unix" on this build).
enum class OsKind { Win32, Unix };
OsKind osKind();
// True when the platform name is "Cygwin" (osKind is then Win32).
bool onCygwin();
// "Win32" and "Cygwin" give Win32, "Unix" gives Unix; any other name raises
// Util::Fatal "Unknown OS: " + name.
OsKind osKindOfPlatform(const std::string& platformName);

// Tests only: while alive, osKind() and onCygwin() answer as on the given
// platform, so the pure-logic Windows branches can be exercised here.
// Guards nest; each restores what was in force before it.
class ScopedOsKind {
 public:
  explicit ScopedOsKind(OsKind kind, bool cygwin = false);
  ~ScopedOsKind();
  ScopedOsKind(const ScopedOsKind&) = delete;
  ScopedOsKind& operator=(const ScopedOsKind&) = delete;

 private:
  bool hadOverride_;
  OsKind prevKind_;
  bool prevCygwin_;
};

// Ordered containers keyed by byte strings in byte order.
template <typename V>
using StringMap = std::map<std::string, V>;
using StringSet = std::set<std::string>;
StringSet stringSetFromList(const std::vector<std::string>& l);

// Broken-down local time of `seconds` (fraction dropped); a time the system
// cannot represent raises Util::Transient (context "localtime").
std::tm localtime(double seconds);
// Current time in seconds, with the sub-second part; failures raise
// Util::Transient (context "time").
double time();
// "2000-01-01 at  9:05:03" in local time; "(invalid date)" when the local
// time cannot be computed.
std::string time2string(double seconds);
// "Jan" .. "Dec" for 0..11; InvalidArgument "Util.monthname" otherwise.
std::string monthname(int month);

// Integer part of current * 100.0 / total.  A zero total gives 100 and the
// result is kept within the range of int.
int percentageOfTotal(std::int64_t current, std::int64_t total);
// "%3d%%" of p clamped to 0..100 and truncated: always four bytes.  NaN
// counts as 0.
std::string percent2string(double p);

template <typename T>
T extractValueFromOption(const std::optional<T>& o) {
  if (!o) throw Fatal("extractValueFromOption failed");
  return *o;
}
// The printer's text of the value, or "N.A." when absent.
template <typename T, typename Printer>
std::string option2string(Printer&& printer, const std::optional<T>& o) {
  return o ? std::string(printer(*o)) : std::string("N.A.");
}

// Strings are byte strings; positions count bytes from 0.

// Byte-wise comparison after Latin-1 lower-casing ('A'-'Z', 0xC0-0xD6 and
// 0xD8-0xDE gain 32); -1, 0 or 1; a proper prefix is smaller.
int nocase_cmp(const std::string& a, const std::string& b);
bool nocase_eq(const std::string& a, const std::string& b);
// s padded with spaces to width when it fits; otherwise its first width - 3
// bytes and "...", except that s shorter than 3 bytes comes back unchanged.
// Shortening needs width >= 3: InvalidArgument "Util.truncateString".
std::string truncateString(const std::string& s, int width);
// s followed by max(0, n - length) spaces.
std::string padto(int n, const std::string& s);
// First position of sub in s; the empty sub occurs at 0.
std::optional<std::size_t> findsubstring(const std::string& sub, const std::string& s);
// Every occurrence of from, left to right without overlap, replaced by to.
// An empty from raises InvalidArgument "Util.replacesubstring".
std::string replacesubstring(const std::string& s, const std::string& from, const std::string& to);
// The pairs applied one after the other, each by replacesubstring.
std::string replacesubstrings(const std::string& s,
                              const std::vector<std::pair<std::string, std::string>>& pairs);
bool startswith(const std::string& s, const std::string& prefix);
bool endswith(const std::string& s, const std::string& suffix);
// The texts of f over l joined by sep.
template <typename T, typename F>
std::string concatmap(const std::string& sep, F&& f, const std::vector<T>& l) {
  std::string out;
  bool first = true;
  for (const auto& x : l) {
    if (!first) out += sep;
    first = false;
    out += f(x);
  }
  return out;
}
// s without its last byte when that byte is '\r'.
std::string removeTrailingCR(const std::string& s);
// s without leading and trailing ' ', '\t', '\n' and '\r'.
std::string trimWhitespace(const std::string& s);
// The maximal runs of bytes other than c; no empty words.
std::vector<std::string> splitIntoWords(const std::string& s, char c);
// The pieces between occurrences of sep, empty pieces kept; s without sep
// gives {s}.  An empty sep raises InvalidArgument "Util.splitIntoWordsByString".
std::vector<std::string> splitIntoWordsByString(const std::string& s, const std::string& sep);
// s as inside a string literal, for debug lines and messages: quote and
// backslash preceded by a backslash; newline, tab, carriage return and
// backspace as \n, \t, \r, \b; every other byte outside space..tilde as a
// backslash and three decimal digits.
std::string escaped(const std::string& s);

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
// $HOME on Unix and Cygwin (Util::Fatal when it is unset); on native
// Windows USERPROFILE, else ZINTRA, else "c:/".
std::string homeDir();
// The home directory joined with name: no separator after an empty
// directory or one ending in '/', '\\' or ':', else '\\' on native Windows
// and '/' elsewhere.
std::string fileInHomeDir(const std::string& name);
// "Exited with status %d", "Killed by signal %d" or "Stopped by signal %d".
std::string process_status_to_string(const System::process_status& status);

// Module start-up (called from initModules).
void init();

}  // namespace Util
