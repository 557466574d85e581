// Trace: debug lines by category, user messages, status lines and the log.
//
// Trace::init registers the preferences debug, debugtimes, log, logfile,
// terse and timers and installs Trace::debug as Util's debug hook.  The
// interfaces decide how messages and status lines are shown by replacing
// the message displayer and the status formatter; a server installs the
// forwarding hook, which then receives every message instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zbase/prefs.hpp"

namespace Trace {

enum class msgKind { PlainMessage, MajorStatus, MinorStatus, LogLine };
struct Message {
  msgKind kind;
  std::string text;
};

// ------------------------------------------------------------ preferences

const Prefs::Pref<std::vector<std::string>>& debugPref();  // "debug"
const Prefs::Pref<bool>& debugtimes();
const Prefs::Pref<bool>& logPref();  // "log"
const Prefs::Pref<std::string>& logfile();
const Prefs::Pref<bool>& terse();
const Prefs::Pref<bool>& timers();

// ------------------------------------------------------------ debugging

// The debug list is not empty.
bool debugging();
// "verbose" and "all+" enable everything, "all" every category not ending
// in '+', "name+" both name and name+; the empty category is on whenever
// debugging is.
bool enabled(const std::string& category);
// Puts the category in front of the debug list or removes it.
void enable(const std::string& category, bool on);
// When enabled: the header "[time: server: category] ", the printer, then
// standard error is flushed.  Otherwise the printer never runs.  A clock
// failure with debugtimes on is Util::Transient.
void debug(const std::string& category, const std::function<void()>& printer);

enum class Destination { Stderr, Stdout, Formatter };
void redirect(Destination d);
Destination redirection();

void setServerMode(bool on);
bool serverMode();

// ------------------------------------------------------------ messages and status

// Shows a message text; the default prints a line on standard error
// through Util unless terse is set (only as debug output while debugging,
// nothing on a server).
using MessageDisplayer = std::function<void(const std::string&)>;
void setMessageDisplayer(MessageDisplayer d);
void defaultMessageDisplayer(const std::string& text);

// (major text, minor text) -> the text to show.
using StatusFormatter = std::function<std::string(const std::string&, const std::string&)>;
void setStatusFormatter(StatusFormatter f);
std::string defaultStatusFormatter(const std::string& major, const std::string& minor);

// Whether log lines are also shown on the console.
void setEchoLog(bool on);
bool echoLog();

// On a server: receives every message instead of showing it here.
using ForwardHook = std::function<void(const Message&)>;
void setForwardHook(std::optional<ForwardHook> h);

void message(const std::string& text);
void status(const std::string& text);       // new major text, minor cleared
void statusMinor(const std::string& text);
void statusDetail(const std::string& text);  // on a server: padded to 30 and " [server]"
void log(const std::string& text);           // the text carries its own line ends
void logverbose(const std::string& text);    // like log; not echoed when terse
void displayMessage(const Message& m);
void displayMessageLocally(const Message& m);

// ------------------------------------------------------------ log file

// Echoes the text as echoLog says, then appends it to the log file when
// log is set (write errors are ignored).
void writeLog(const std::string& text);
// The descriptor of the log file, opened (write-only, create, append, mode
// 0600) or reopened when logfile changed.  Util::Fatal when it cannot be
// opened.
int getLogch();
// Closes the log file (tests; the process end closes it otherwise).
void closeLog();

// ------------------------------------------------------------ timers

struct Timer {
  std::string description;
  double start;
};
Timer startTimer(const std::string& description);
Timer startTimerQuietly(const std::string& description);
void showTimer(const Timer& t);

void init();

}  // namespace Trace
