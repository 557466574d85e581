// Main: the driver.  It runs once every module has registered its tables,
// looks at the raw command line before any profile is read, serves the
// modes that need no interface (version, manual, preference documentation,
// the two server modes) and ends the process in each of them; otherwise it
// starts the interface that the link unit handed it.
//
// Only the command line counts: the special options are preferences so
// that they are accepted and documented, but their values (in a profile,
// say) are never read.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ui/uicommon.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace Main {

// Option name -> the values given for it, the value given last first.
using ScannedCmdLine = std::map<std::string, std::vector<std::string>>;

// The special options, in their order of precedence: the first present
// ends the process before the others are looked at; -ui counts only when
// none is there.
//   -version    "zintra version <versionText>" on standard output; status 0
//   -prefsdocs  Prefs::printFullDocs (standard error); status 0
//   -doc T      the manual section T, "all" or "topics"; status 0
//   -server     serves one client on standard input and output; status 0
//   -socket N   listens on port N (bound to -host when given); status 0
// Before the server modes the state-directory function is supplied to
// Util.  Errors of the command line itself end the process with status 2
// (the option parser), errors of a server mode with status 1 (catch_all).
ScannedCmdLine init();

// init, then the interface: -ui "text" or "graphic" (the value given last),
// else the module's defaultKind; any other -ui value prints the usage and
// ends with status 1.  Returns only when the interface's start does.
void Body(const Uicommon::UiModule& ui);

// Prints "Zintra failed: <exn2string>\n" on standard error and ends the
// process with status 1.
[[noreturn]] void failed(const std::exception_ptr& e);

// Runs f and returns its result; any exception ends the process through
// failed.
template <typename F>
auto catch_all(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    failed(std::current_exception());
  }
}

// Prints the manual for -doc with this topic ("all", "topics" or a section
// name) on standard output; an unknown topic is told, not an error.
void printDoc(const std::string& topic);

// The port of -socket: a decimal number, else Util::Fatal "-socket must be
// followed by a number"; one outside 0..65535 is Util::Fatal too.
std::int64_t parsePort(const std::string& text);

// Preferences (registered by initModule; the driver itself reads the
// scanned command line, not these).
const Prefs::Pref<std::optional<std::int64_t>>& socketPref();  // "socket"
const Prefs::Pref<Uicommon::uiKind>& uiPref();                 // "ui"

// Module start-up: registers version, doc, prefsdocs, server, socket, host
// and ui.  (Main::init is the driver's own first step.)
void initModule();

}  // namespace Main
