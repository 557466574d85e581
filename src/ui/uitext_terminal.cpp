// Uitext: console primitives of the text interface.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "system/system_impl.hpp"
#include "ui/uitext.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uitext {

namespace {

// Provides the output, keyboard, status line, warning and pager primitives of the text interface,
// all resting on this one shared State. setupTerminal fills terminalFunctions and restoreTerminal
// empties it; inRawMode looks at nothing else, so newLine, overwrite and getInput follow a change
// of mode at once. init creates the two preferences and has to run before dumbtty() or silent() is
// called. Code that exits from a prompt or starts another program on the terminal calls
// restoreTerminal first.
struct State {
  Prefs::Pref<bool> dumbtty, silent;
  bool jobControl = false;
  std::optional<System::terminal_functions> terminalFunctions;
  std::string lastMajorStatus;
  bool exitHookInstalled = false;
};
State& st() {
  static State s;
  return s;
}

// Before init the preference has no cell and counts as false, so display already works during
// start-up. dumbSet does the same.
bool silentSet() { return st().silent.cell && Prefs::read(st().silent); }
bool dumbSet() { return st().dumbtty.cell && Prefs::read(st().dumbtty); }

System::in_channel& stdinChannel() {
  // Allocated once and not deleted, so no destructor touches standard input while the program
  // ends.
  static System::in_channel* c = new System::in_channel(0, false);
  return *c;
}

// Channels report a failed write as SysError with the system's text.
bool brokenPipe(const std::exception_ptr& e) {
  // Throwing the exception again is how its type is found; what is neither of the two known types
  // does not count as a broken pipe.
  try {
    std::rethrow_exception(e);
  } catch (const OsError& o) {
    return o.code == EPIPE;
  } catch (const SysError& s) {
    return s.text == std::strerror(EPIPE);
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- display

void alwaysDisplay(const std::string& text) {
  // Written by length rather than as a format, so percent signs come out as they are. The flush is
  // needed because prompts end without a newline.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void display(const std::string& text) {
  if (!silentSet()) alwaysDisplay(text);
}

void displayWhenInteractive(const std::string& text) {
  if (!Prefs::read(Globals::batch())) alwaysDisplay(text);
}

void newLine() {
  // In raw mode a key leaves the cursor on the prompt's line. In line mode the user's own Return
  // has moved it already, and a second newline would leave a gap.
  if (inRawMode() && !silentSet()) alwaysDisplay("\n");
}

void overwrite() {
  if (inRawMode() && !silentSet()) alwaysDisplay("\r");
}

// ---------------------------------------------------------------- terminal

bool inRawMode() { return st().terminalFunctions.has_value(); }

void rawTerminal() {
  if (st().terminalFunctions) st().terminalFunctions->rawTerminal();
}

void defaultTerminal() {
  if (st().terminalFunctions) st().terminalFunctions->defaultTerminal();
}

// The functions are dropped last because defaultTerminal still needs them. A second call finds
// none and leaves the terminal mode as it is.
void restoreTerminal() {
  if (st().jobControl) System_impl::resetJobControlHandlers(!dumbSet());
  System_impl::forgetTerminalModes();
  defaultTerminal();
  st().terminalFunctions.reset();
}

void setupTerminal() {
  if (dumbSet()) return;
  // setupTerminal runs again after each use of the pager, but the hook must be registered just
  // once.
  if (!st().exitHookInstalled) {
    st().exitHookInstalled = true;
    // Every way out (a fatal error, Ctrl-C, the prompts' exits) passes
    // through Util::exit.
    Util::atExit([] {
      if (!inRawMode()) return;
      // The process is already on its way out, so a failure to restore must not stop the exit.
      try {
        restoreTerminal();
      } catch (...) {
      }
    });
  }
  try {
    // The shell's mode has to be saved while it is still in force, and the raw mode after
    // rawTerminal has set it.
    System_impl::saveShellTerminalMode();
    st().terminalFunctions = System::terminalStateFunctions(0);
    if (st().jobControl) System_impl::installJobControlHandlers();
    rawTerminal();
    System_impl::saveRawTerminalMode();
  } catch (const OsError&) {
    // No console to take: line mode.
    restoreTerminal();
  }
}

char input_char() {
  std::optional<char> c =
      System_impl::readConsoleByte([] {
        if (Lwt_unix_impl::take_interrupt()) throw UserInterrupt();
      });
  // No byte means that the input has ended.
  if (!c) throw EndOfFile();
  // 3 is the byte that Ctrl-C produces when the terminal passes it on as input instead of raising
  // a signal.
  if (*c == 3) throw UserInterrupt();
  return *c;
}

std::string getInput() {
  if (inRawMode()) {
    // Paired with endRead on both ways out, so an interrupt or the end of input does not leave the
    // read open.
    st().terminalFunctions->beginRead();
    char c;
    try {
      c = input_char();
    } catch (...) {
      st().terminalFunctions->endRead();
      throw;
    }
    st().terminalFunctions->endRead();
    // Return becomes the empty string, the key under which the command tables list their default.
    std::string answer = (c == '\n' || c == '\r') ? "" : std::string(1, c);
    // Shows the key again, because the raw terminal does not echo it.
    if (!silentSet()) alwaysDisplay(answer);
    return answer;
  }
  std::string line = stdinChannel().input_line();
  // The first character of the line counts, so that "yes" answers like the key "y". An empty line
  // is the same as Return in raw mode.
  return line.empty() ? "" : line.substr(0, 1);
}

// ---------------------------------------------------------------- status

std::string formatStatus(const std::string& major, const std::string& minor) {
  std::string text;
  // Under an unchanged major status just the minor one is shown, indented. "Propagating updates"
  // with minor "a" and then "b" gives the heading and "  a" first, then "  b" alone.
  if (major == st().lastMajorStatus)
    text = "  " + minor;
  else
    text = minor.empty() ? major : major + "\n  " + minor;
  st().lastMajorStatus = major;
  return text;
}

void resetStatusForTests() { st().lastMajorStatus.clear(); }

std::string spinnerLine(const std::string& path, double now) {
  std::string text = path;
  // Shortens to exactly 70 characters, 34 from the front, three dots and 33 from the end, so that
  // both the start of the path and the file name's end stay visible.
  if (text.size() > 70) text = text.substr(0, 34) + "..." + text.substr(text.size() - 33);
  static const char spinner[] = "-\\|/";
  // Turns four steps a second: at 10.3 seconds, 41.2 modulo 4 is 1.2, which picks the character at
  // index 1.
  int i = static_cast<int>(std::fmod(4.0 * now, 4.0));
  // fmod keeps the sign of its argument, so a negative time would otherwise index before the
  // array.
  if (i < 0 || i > 3) i = 0;
  return Util::sprintf("%c %s", spinner[i], text);
}

bool statusLineShown() {
  // Tested on each call, outside the cached answer, because start may still change the preference.
  if (dumbSet()) return false;
  // Asked once: where standard output goes does not change during a run.
  static const bool terminal = [] {
    try {
      // Asking for the terminal state of descriptor 1 is the test itself: it throws OsError when
      // output goes elsewhere, and the result is not needed.
      System::terminalStateFunctions(1);
      return true;
    } catch (const OsError&) {
      return false;
    }
  }();
  return terminal;
}

void showStatus(const std::string& path) {
  // An empty path takes the line away.
  if (path.empty() || !statusLineShown()) {
    Util::set_infos("");
    return;
  }
  Util::set_infos(spinnerLine(path, Util::time()));
}

// ---------------------------------------------------------------- warnings

std::function<void()>& unlockArchivesHook() {
  // Starts as a function that does nothing, so that the warning printer can call it without a
  // test.
  static std::function<void()> hook = [] {};
  return hook;
}

void setWarnPrinterForInitialization() {
  Util::setWarnPrinter([](const std::string& w) {
    alwaysDisplay("Error: " + w + "\n");
    Util::exit(3);
  });
}

void setWarnPrinter() {
  Util::setWarnPrinter([](const std::string& w) {
    alwaysDisplay("Warning: " + w);
    // A batch run prints the warning and goes on, since nobody can answer.
    if (Prefs::read(Globals::batch())) return;
    // The question in the form of the review's prompts: Return, space or
    // y go on; n, q or x quit; ? lists the keys.
    display("Press return to continue.");
    for (;;) {
      display("[<spc>] ");
      std::string a = getInput();
      if (a.empty() || a == " " || a == "y") return;
      if (a == "n" || a == "q" || a == "x") {
        alwaysDisplay("\n");
        // The terminal and the archive locks are given back before the process ends.
        restoreTerminal();
        unlockArchivesHook()();
        Util::exit(3);
      }
      newLine();
      if (a == "?")
        display("Commands:\n"
                "  <ret> or <spc> or y   Continue\n"
                "  n or q or x           Exit\n");
      else
        display("Unrecognized command '" + Util::escaped(a) + "': try again  [type '?' for help]\n");
      display("Press return to continue.");
    }
  });
}

// ---------------------------------------------------------------- pager

void pagerPrinter(const std::string& title, const std::string& text) {
  const std::string page = Util::sprintf("\n%s\n\n%s\n\n", title, text);
  std::optional<std::string> pager;
  try {
    // Without PAGER the lookup throws NotFound, pager stays empty and the page is printed
    // directly.
    pager = System::getenv("PAGER");
  } catch (const NotFound&) {
  }
  if (!pager) {
    alwaysDisplay(page);
    return;
  }
  // The pager needs the terminal in its normal mode; setupTerminal at the end takes it back for
  // the prompts.
  restoreTerminal();
  System::out_chan out = System::open_process_out(*pager);
  // A pager that quits before the end closes its input: that ends the
  // paging (SIGPIPE is ignored, the write fails with EPIPE).
  std::exception_ptr failure;
  try {
    out->output_string(page);
    out->flush();
  } catch (...) {
    if (!brokenPipe(std::current_exception())) failure = std::current_exception();
  }
  // The process is closed even when writing failed, so that it is not left open.
  try {
    System::close_process_out(out);
  } catch (...) {
    // The first failure is the one reported; an error from closing does not replace it.
    if (!failure && !brokenPipe(std::current_exception())) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  setupTerminal();
}

// ---------------------------------------------------------------- preferences

const Prefs::Pref<bool>& dumbtty() {
  // Without this test a call before init would go on with a preference that has no cell.
  if (!st().dumbtty.cell) throw Util::Fatal("Uitext.dumbtty used before Uitext.init");
  return st().dumbtty;
}
const Prefs::Pref<bool>& silent() {
  if (!st().silent.cell) throw Util::Fatal("Uitext.silent used before Uitext.init");
  return st().silent;
}
bool jobControl() { return st().jobControl; }

void init() {
  State& s = st();
  s.jobControl = Util::osKind() == Util::OsKind::Unix || Util::onCygwin();
  // Inside Emacs, where EMACS is set and not empty, dumbtty is on by default.
  const char* emacs = std::getenv("EMACS");
  s.dumbtty = Prefs::createBool(
      "dumbtty", emacs != nullptr && *emacs != '\0', "!do not change terminal settings in text UI",
      std::string("When set to \\verb|true|, this flag makes the text mode user ") +
          "interface avoid trying to change any of the terminal settings.  " +
          "(Normally, Zintra puts the terminal in " + "`" + "raw mode', so that it can " +
          "do things like overwriting the current line.) This is useful, for " +
          "example, when Zintra runs in a shell inside of Emacs.  " + "\n\n" +
          "When \\verb|dumbtty| is set, commands to the user interface need to " +
          "be followed by a carriage return before Zintra will execute them.  " + "(When it is off, Zintra " +
          "recognizes keystrokes as soon as they are typed.)\n\n" + "This preference has no effect on the graphical user " +
          "interface.");
  // Creating the preference sets nothing else; start does that once the preferences have been
  // read.
  s.silent = Prefs::createBool("silent", false, "print nothing except error messages",
                               std::string("When this preference is set to {\\tt true}, the textual user ") +
                                   "interface will print nothing at all, except in the case of errors.  " +
                                   "Setting \\texttt{silent} to true automatically sets the " +
                                   "\\texttt{batch} preference to {\\tt true}.");
}

}  // namespace Uitext
