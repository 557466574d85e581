// Uitext: the text interface.  This part holds its console primitives:
// display on standard output, the raw single-key mode of the terminal with
// its set-up and restoration, key input, the status formatter and the
// update-detection spinner, the two warning printers and the pager.
//
// Raw mode keeps the signal keys: Ctrl-C reaches the program as the user
// interrupt (the scheduler's SIGINT flag; a key read in progress raises
// UserInterrupt), Ctrl-Z stops the process with the terminal restored and
// raw mode comes back when it continues.  Every way out through Util::exit
// restores the terminal first.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "system/system.hpp"
#include "zbase/prefs.hpp"

namespace Uitext {

// ---------------------------------------------------------------- display

void alwaysDisplay(const std::string& text);           // writes and flushes
void display(const std::string& text);                 // unless silent
void displayWhenInteractive(const std::string& text);  // unless batch
void newLine();    // "\n" in raw mode unless silent
void overwrite();  // "\r" in raw mode unless silent

// ---------------------------------------------------------------- terminal

// Takes the console into raw mode unless dumbtty is set; a console that
// refuses (standard input not a terminal) leaves line mode in force.
void setupTerminal();
// Back to the state found by setupTerminal; raw mode is over.
void restoreTerminal();
void rawTerminal();
void defaultTerminal();
// Whether raw mode is in force.
bool inRawMode();

// The answer: "" for Return, else one character (in line mode the first of
// the line).  End of input raises EndOfFile; Ctrl-C raises UserInterrupt.
std::string getInput();
// One byte of standard input, unbuffered; EndOfFile at the end, the byte 3
// or an interrupted read after Ctrl-C raises UserInterrupt.
char input_char();

// ---------------------------------------------------------------- status

// Installed as Trace's status formatter.
std::string formatStatus(const std::string& major, const std::string& minor);
// The spinner line for a path text at time `now` (seconds): "<c> <text>",
// the text cut to 34 + "..." + 33 characters when longer than 70.
std::string spinnerLine(const std::string& path, double now);
// The update-detection status printer; "" clears the status line.
void showStatus(const std::string& path);

// ---------------------------------------------------------------- warnings

// Until the start-up is over a warning ends the run: "Error: <w>\n" on
// standard output, exit status 3.
void setWarnPrinterForInitialization();
// Afterwards: "Warning: <w>", then (not in batch mode) a question whether
// to go on; the answers n, q and x end the run with status 3.
void setWarnPrinter();

// Releases the archive locks when the user quits at a warning; the update
// detection module installs it.  The default does nothing.
std::function<void()>& unlockArchivesHook();

// ---------------------------------------------------------------- pager

// Shows "\n<title>\n\n<text>\n\n" through the command in PAGER (the
// terminal in its default state meanwhile), or on standard output when
// PAGER is unset.  A pager that quits early ends the paging, not the run.
void pagerPrinter(const std::string& title, const std::string& text);

// ---------------------------------------------------------------- preferences

const Prefs::Pref<bool>& dumbtty();  // "dumbtty"
const Prefs::Pref<bool>& silent();   // "silent"
// Whether the stop and continue signals of a job-control shell are used.
bool jobControl();

// Module start-up: registers dumbtty and silent.
void init();

// Tests only: forget the last major status.
void resetStatusForTests();

}  // namespace Uitext
