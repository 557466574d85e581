/*
 * Routes user messages, status updates, log lines and debug output to the console, a formatter or
 * the log file. The message, status and log calls wrap their text in a Message for displayMessage,
 * which gives it to the forward hook when one is set and otherwise to displayMessageLocally, where
 * log lines go to writeLog and the rest to the displayer. The registered preferences and the
 * run-time settings sit in two process-wide statics reached through prefs() and state(). init has
 * to run before the calls that read preferences, and it also makes debug the printer behind
 * Util::debug.
 */
#include "zbase/trace.hpp"

#include <algorithm>
#include <ctime>

#include "system/system.hpp"
#include "zbase/util.hpp"

namespace Trace {

namespace {

// hh:mm:ss of the local time now.
std::string clockText() {
  std::tm tm = Util::localtime(Util::time());
  return Util::sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Prefs_ {
  Prefs::Pref<std::vector<std::string>> debug;
  Prefs::Pref<bool> debugtimes, log, terse, timers;
  Prefs::Pref<std::string> logfile;
  std::optional<std::string> homeError;  // why logfile has no default
};
// A function-local static is built at the first call, so start-up initialisers elsewhere can reach
// it whatever order they run in.
Prefs_& prefs() {
  static Prefs_ p;
  return p;
}

struct State {
  Destination redirect = Destination::Stderr;
  bool serverMode = false;
  bool echoLog = true;
  // The open channel paired with the name it was opened under, which lets logChannel notice that
  // logfile has changed.
  std::optional<std::pair<System::out_chan, std::string>> logch;
  MessageDisplayer displayer = defaultMessageDisplayer;
  StatusFormatter formatter = defaultStatusFormatter;
  std::string major, minor;
  std::optional<ForwardHook> forward;
};
State& state() {
  static State s;
  return s;
}

bool holds(const std::vector<std::string>& l, const std::string& s) {
  return std::find(l.begin(), l.end(), s) != l.end();
}

// Shows a text where redirect says.
void emit(const std::string& text) {
  switch (state().redirect) {
    case Destination::Stderr:
      std::fwrite(text.data(), 1, text.size(), stderr);
      break;
    case Destination::Stdout:
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      break;
    case Destination::Formatter:
      Util::formatText(text + " ");
      break;
  }
}

}  // namespace

const Prefs::Pref<std::vector<std::string>>& debugPref() { return prefs().debug; }
const Prefs::Pref<bool>& debugtimes() { return prefs().debugtimes; }
const Prefs::Pref<bool>& logPref() { return prefs().log; }
const Prefs::Pref<std::string>& logfile() { return prefs().logfile; }
const Prefs::Pref<bool>& terse() { return prefs().terse; }
const Prefs::Pref<bool>& timers() { return prefs().timers; }

// ---------------------------------------------------------------- debugging

bool debugging() { return prefs().debug.cell && !Prefs::read(prefs().debug).empty(); }

bool enabled(const std::string& m) {
  if (!debugging()) return false;
  const auto& l = Prefs::read(prefs().debug);
  // Must come before m.back() below, which is undefined on an empty string.
  if (m.empty()) return true;
  if (holds(l, "verbose") || holds(l, "all+")) return true;
  // With all in the list, props is on and props+ is off; with just props+ in it, the lookups below
  // turn on both.
  if (holds(l, "all")) return m.back() != '+';
  if (holds(l, m)) return true;
  return holds(l, m + "+");
}

void enable(const std::string& category, bool on) {
  auto l = Prefs::read(prefs().debug);
  // Duplicates are not checked for, so enabling twice stores two copies; the erase below removes
  // them all, and one disable undoes both.
  if (on) l.insert(l.begin(), category);
  else l.erase(std::remove(l.begin(), l.end(), category), l.end());
  Prefs::set(prefs().debug, std::move(l));
}

void debug(const std::string& category, const std::function<void()>& printer) {
  if (!enabled(category)) return;
  std::string t = Prefs::read(prefs().debugtimes) ? clockText() : "";
  std::string p = state().serverMode ? "server: " : "";
  if (!(t.empty() && p.empty() && category.empty())) {
    // The separator is added when something follows the time: 10:20:30 alone gives [10:20:30],
    // with category exn it gives [10:20:30: exn], and with all parts empty no header is printed.
    if (!t.empty() && !(p.empty() && category.empty())) t += ": ";
    emit(Util::sprintf("[%s%s%s] ", t, p, category));
  }
  printer();
  std::fflush(stderr);
}

void redirect(Destination d) { state().redirect = d; }
Destination redirection() { return state().redirect; }
void setServerMode(bool on) { state().serverMode = on; }
bool serverMode() { return state().serverMode; }

// ---------------------------------------------------------------- messages and status

void setMessageDisplayer(MessageDisplayer d) { state().displayer = std::move(d); }

void defaultMessageDisplayer(const std::string& text) {
  if (Prefs::read(prefs().terse)) return;
  if (debugging()) {
    // The empty category passes enabled whenever debugging is on, so this path also shows messages
    // on a server, which the plain path below suppresses.
    debug("", [&] {
      if (!text.empty()) Util::msg("%s\n", text);
    });
    return;
  }
  if (state().serverMode || text.empty()) return;
  Util::msg("%s\n", text);
}

void setStatusFormatter(StatusFormatter f) { state().formatter = std::move(f); }
std::string defaultStatusFormatter(const std::string& major, const std::string& minor) {
  return major + " " + minor;
}

void setEchoLog(bool on) { state().echoLog = on; }
bool echoLog() { return state().echoLog; }

void setForwardHook(std::optional<ForwardHook> h) { state().forward = std::move(h); }

void displayMessageLocally(const Message& m) {
  State& s = state();
  switch (m.kind) {
    case msgKind::PlainMessage:
      s.displayer(m.text);
      break;
    case msgKind::MajorStatus:
      s.major = m.text;
      // Old detail must not appear beside the new major text: with the default formatter, Scanning
      // plus a/b shows as "Scanning a/b", and a following Done shows as "Done " with nothing but
      // the joining space.
      s.minor.clear();
      s.displayer(s.formatter(s.major, s.minor));
      break;
    case msgKind::MinorStatus:
      s.minor = m.text;
      s.displayer(s.formatter(s.major, s.minor));
      break;
    case msgKind::LogLine:
      writeLog(m.text);
      break;
  }
}

void displayMessage(const Message& m) {
  // The hook replaces the local handling entirely, so a forwarded log line reaches neither the
  // console nor the log file here unless the hook itself calls displayMessageLocally or writeLog.
  if (state().forward) (*state().forward)(m);
  else displayMessageLocally(m);
}

void message(const std::string& text) { displayMessage({msgKind::PlainMessage, text}); }
void status(const std::string& text) { displayMessage({msgKind::MajorStatus, text}); }
void statusMinor(const std::string& text) { displayMessage({msgKind::MinorStatus, text}); }
void statusDetail(const std::string& text) {
  displayMessage({msgKind::MinorStatus, state().serverMode ? Util::padto(30, text) + " [server]" : text});
}
void log(const std::string& text) { displayMessage({msgKind::LogLine, text}); }

void logverbose(const std::string& text) {
  bool saved = state().echoLog;
  // The echo is switched off just for this call and cannot be switched on by it. The log file
  // still gets the text, and writeLog offers it as debug output instead.
  state().echoLog = saved && !Prefs::read(prefs().terse);
  struct Restore {
    bool saved;
    // Runs on exceptions too, since log can raise Util::Fatal when the log file cannot be opened.
    ~Restore() { state().echoLog = saved; }
  } restore{saved};
  log(text);
}

// ---------------------------------------------------------------- log file

namespace {
System::out_chan logChannel() {
  return Util::convertUnixErrorsToFatal("getLogch", [] {
    State& s = state();
    const std::string& name = Prefs::read(prefs().logfile);
    if (s.logch && s.logch->second == name) return s.logch->first;
    // Closing first means a failed open leaves no channel cached, so the next log line tries again
    // instead of writing to the old file.
    closeLog();
    if (name.empty() && prefs().homeError) throw Util::Fatal(*prefs().homeError);
    // openfile rather than open_out_gen: its error names the call and path.
    // A link planted at the log's name is not followed: the log would be
    // appended to whatever it points to.
    auto ch = std::make_shared<System::out_channel>(System::openfile(
        name,
        {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::append, System::DescrFlag::nofollow},
        0600));
    s.logch = std::make_pair(ch, name);
    return ch;
  });
}
}  // namespace

// The descriptor goes stale once closeLog runs or a changed logfile makes logChannel open another.
int getLogch() { return logChannel()->fd(); }

void closeLog() {
  State& s = state();
  if (!s.logch) return;
  auto ch = std::move(s.logch->first);
  // Cleared before closing, so a failed close cannot leave a dead channel cached.
  s.logch.reset();
  try {
    ch->close();
  } catch (const SysError&) {
  }
}

void writeLog(const std::string& text) {
  auto show = [&] {
    // Util::msg wipes and redraws the status text around the line; emit would write straight over
    // it.
    if (state().redirect == Destination::Stderr) Util::msg("%s", text);
    else emit(text);
  };
  if (state().echoLog) show();
  else debug("", show);
  if (!Prefs::read(prefs().log)) return;
  // Stays outside the try: failing to open the log is fatal, while a failed write is dropped.
  System::out_chan ch = logChannel();
  try {
    ch->output_string(text);
    ch->flush();
  } catch (const SysError&) {
  }
}

// ---------------------------------------------------------------- timers

Timer startTimer(const std::string& description) {
  if (!Prefs::read(prefs().timers)) return {description, 0.0};
  message(description + "...");
  return {description, Util::time()};
}

Timer startTimerQuietly(const std::string& description) {
  if (!Prefs::read(prefs().timers)) return {description, 0.0};
  return {description, Util::time()};
}

void showTimer(const Timer& t) {
  // The preference is read again here; a start of 100.0 shown at 102.5 prints (2.50 seconds).
  if (Prefs::read(prefs().timers) && !state().serverMode)
    message(Util::sprintf("%s (%.2f seconds)", t.description, Util::time() - t.start));
}

// ---------------------------------------------------------------- start-up

void init() {
  Prefs_& p = prefs();
  p.debug = Prefs::createStringList(
      "debug", "!debug module xxx ('all' -> everything, 'verbose' -> more)",
      "This preference is used to make Zintra print various sorts of information about what it is doing internally "
      "on the standard error stream.  It can be used many times, each time with the name of a module for which "
      "debugging information should be printed.  Possible arguments for \\verb|debug| can be found by looking for "
      "calls to \\verb|Util.debug| in the sources (using, e.g., \\verb|grep|).  Setting \\verb|-debug all| causes "
      "information from {\\em all} modules to be printed (this mode of usage is the first one to try, if you are "
      "trying to understand something that Zintra seems to be doing wrong); \\verb|-debug verbose| turns on some "
      "additional debugging output from some modules (e.g., it will show exactly what bytes are being sent across "
      "the network).");
  p.debugtimes = Prefs::createBool("debugtimes", false, "*annotate debugging messages with timestamps", "");
  p.log = Prefs::createBool("log", true, "!record actions in logfile",
                            "When this flag is set, Zintra will log all changes to the filesystems\n     on a file.");
  // Without HOME the log cannot be placed; that fails at the first log
  // line rather than at start-up, so -help and servers still run.
  std::string defaultLog;
  try {
    defaultLog = Util::fileInHomeDir("zintra.log");
  } catch (const Util::Fatal& e) {
    p.homeError = e.text;
  }
  p.logfile = Prefs::createFspath(
      "logfile", defaultLog, "!logfile name",
      "By default, logging messages will be appended to the file\n     \\verb|zintra.log| in your HOME directory.  "
      "Set this preference if\n     you prefer another file.");
  p.terse = Prefs::createBool("terse", false, "suppress status messages",
                              "When this preference is set to {\\tt true}, the user interface will not print status "
                              "messages.");
  p.timers = Prefs::createBool("timers", false, "*print timing information", "");
  // Installed after debug and debugtimes are registered, because the printer reads both.
  Util::setDebugHook(debug);
}

}  // namespace Trace
