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
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/common.hpp"
#include "fs/path.hpp"
#include "lwt/lwt.hpp"
#include "support/zutil.hpp"
#include "sync/recon.hpp"
#include "system/system.hpp"
#include "ui/uicommon.hpp"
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
// Whether the one-line status text (redrawn with carriage returns) is
// written: only to a terminal, and not with dumbtty.  Output to a file or
// a pipe gets the log lines, item lines, questions and summary alone.
bool statusLineShown();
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

// ================================================================ item review (uitext_review.cpp)

// One command of a prompt: its keys ("" is Return), its help text, its
// action.  The first command whose keys hold the input wins.
template <typename R>
struct Command {
  std::vector<std::string> keys;
  std::string help;
  std::function<R()> action;
};

// "<ret>" for "", "<spc>" for " ", else the key itself.
std::string formatname(const std::string& key);
// "  <keys joined by \" or \">" padded to column 24, the help, "\n".
std::string helpLine(const std::vector<std::string>& keys, const std::string& help);
// "[<default keys>] " (nothing when silent).
void summarizeChoicesText(const std::vector<std::vector<std::string>>& keys);

namespace detail {
// The prompt machinery without its type: runs the action of the command
// found for the input and answers true, or reports the input and answers
// false.
bool dispatch(const std::string& input, const std::vector<std::vector<std::string>>& keys,
              const std::vector<std::string>& helps, const std::function<void(std::size_t)>& run);
}  // namespace detail

// Asks until a command is chosen (the forced answer is taken as typed, and
// taken again after a refusal); runs tryagain before each new question.
template <typename R>
R selectAction(std::optional<std::string> forced, const std::vector<Command<R>>& commands,
               const std::function<void()>& tryagain) {
  std::vector<std::vector<std::string>> keys;
  std::vector<std::string> helps;
  for (const auto& c : commands) {
    keys.push_back(c.keys);
    helps.push_back(c.help);
  }
  for (;;) {
    std::string input;
    if (forced) {
      input = *forced;
    } else {
      summarizeChoicesText(keys);
      input = getInput();
    }
    std::optional<R> result;
    if (detail::dispatch(input, keys, helps, [&](std::size_t i) { result.emplace(commands[i].action()); }))
      return std::move(*result);
    tryagain();
  }
}

enum class ProceedMode { AskBeforePropagating, PropagateNow };

// The item line: "<status1> <arrow> <status2>   <path>  ".
std::string itemLine(const Common::reconItem& ri);
// The arrow, with the "=" forms once the user changed the direction.
std::string arrowOf(const Common::reconItem& ri);
void displayri(const Common::reconItem& ri);
void redisplayri(const Common::reconItem& ri);
void alwaysDisplayDetails(const Common::reconItem& ri);
void displayDetails(const Common::reconItem& ri);
void alwaysDisplayErrors(const std::string& prefix, const std::vector<std::string>& errors);

// The review of the items, one by one; directions change in place.
// Answers how to go on and the items left (in their order, without those
// an ignore command removed).  "q" raises UserInterrupt.
std::pair<ProceedMode, std::vector<Common::reconItem>> interact(std::vector<Common::reconItem> items);

// The merge confirmation handed to propagation: shows the result text and,
// unless batch is set or confirmmerge is off, asks whether to commit it.
bool verifyMerge(const std::string& title, const std::string& text);

// ================================================================ propagation (uitext_propagate.cpp)

// What review and propagation of one synchronization report.
struct syncOutcome {
  bool anySkipped = false;
  bool anyPartial = false;
  bool anyFailed = false;
  std::vector<Path> failedPaths;
};

// The operations of the propagation module the text interface drives:
// one item in its current direction (roots in the user's order, item
// number, merge confirmation), and the lines that open and close a
// propagation phase.  Installed at start-up; until then an item fails with
// Util::Transient.
using MergeConfirm = std::function<bool(const std::string&, const std::string&)>;
struct Propagation {
  std::function<Lwt::Promise<Lwt::Unit>(Common::root, Common::root, Common::reconItem, Zutil::ItemId, MergeConfirm)>
      propagate;
  std::function<void()> logStart, logFinish;
};
Propagation& propagation();

// One entry of the progress table.
struct ProgressEntry {
  Common::reconItem item;
  Zutil::ByteCount done = 0;
  Zutil::ByteCount size = 0;
};
struct ProgressTable {
  std::vector<ProgressEntry> entries;
  Zutil::ByteCount total = 0, totalDone = 0;
  double start = 0;
};
// Accounts bytes to item id and sets the status line "<pct>  <mm:ss> ETA"
// (when statusLineShown).
void showProgress(ProgressTable& table, Zutil::ItemId id, Zutil::ByteCount bytes, double now);
// "--:--", "00:00" or the remaining minutes and seconds.
std::string remainingTime(double percent, double elapsed);

// Propagates, non-deletions first, then deletions; answers (failed paths,
// partially transferred paths), each in finishing order.
std::pair<std::vector<Path>, std::vector<Path>> doTransport(const std::vector<Common::reconItem>& items);
// Propagates, commits the archives and logs the summary.
syncOutcome doit(const std::vector<Common::reconItem>& items, int toPropagate, int skipped);
// "  skipped: <path> (<reason>)" in the log for every problem and conflict.
void logSkipped(const std::vector<Common::reconItem>& items);
// "%02d:%02d:%02d" of the local time now.
std::string timeOfDay();

// ================================================================ the run (uitext_run.cpp)

// The interface module handed to the driver.
Uicommon::UiModule Ui();
// Runs the text interface; ends the process.
[[noreturn]] void start(Uicommon::uiKind kind);
int synchronizeUntilDone();
int synchronizeUntilNoFailures(bool repeatMode);
std::pair<int, std::vector<Path>> synchronizeOnce(
    std::optional<bool> wantWatcher, std::optional<std::pair<std::vector<Path>, std::vector<Path>>> subpaths);
void checkForDangerousPath(const std::vector<Path>& paths);
syncOutcome interactAndPropagateChanges(const std::vector<Common::reconItem>& items);
void handleException(const std::exception_ptr& e);
// The interval of a repeat value: -1 for "", the number, or none (not a
// number).
std::optional<std::int64_t> repeatInterval(const std::string& value);

// ================================================================ watch mode (uitext_watch.cpp)
//
// With `repeat` "watch" the text interface synchronizes, pauses a second,
// then waits for a watcher report on either root.  Paths that failed are
// tried again on a schedule that backs off from 5 seconds to half an hour;
// only while such a try is due within the longest timer does a timer race
// the watchers.

constexpr double kFirstRetryDelay = 5.0;
constexpr double kRetryFactor = 2.0;
constexpr double kMaxRetryDelay = 1800.0;
constexpr double kCyclePause = 1.0;
constexpr double kNoWake = 1e20;  // the wake time while no retry is pending
constexpr double kLongestTimer = 1800.0;

// A failed path's next try (seconds since the epoch) and the delay that
// led to it (0 for the try on the cycle after its first failure).
struct RetryEntry {
  double nextTry = 0;
  double delay = 0;
};
struct PathOrder {
  bool operator()(const Path& a, const Path& b) const { return Path::compare(a, b) < 0; }
};
using RetrySchedule = std::map<Path, RetryEntry, PathOrder>;

// The delay after a path failed again: max(5, min(1800, 2 x previous)).
double nextRetryDelay(double previous);
// (due: next try <= now, waiting: the others), each list in reverse key
// order.
std::pair<std::vector<Path>, std::vector<Path>> splitSchedule(const RetrySchedule& s, double now);
// The schedule after a cycle, from the paths that were waiting and those
// that failed: a new path is due at once, one whose try is still ahead
// keeps its entry, one that was due and failed again backs off.  Due paths
// that did not fail leave.
RetrySchedule nextSchedule(const RetrySchedule& old, const std::vector<Path>& waiting,
                           const std::vector<Path>& failed, double now);
// The earliest next try, kNoWake for an empty schedule.
double wakeTime(const RetrySchedule& s);
// The timer to race the watchers with for a wake d seconds away: none when
// d exceeds kLongestTimer.
std::optional<double> timerFor(double d);

// Returns once either root's watcher reports changes or the wake time
// (seconds since the epoch) is reached; at once when it has passed.  A root
// whose wait of an earlier call is still pending keeps it: a quiet root
// holds one wait, however many cycles run.  Runs the scheduler.
void waitForChanges(double wake);
// The root command "waitForChanges": resolves once that root's watcher
// reports changes.
Lwt::Promise<Lwt::Unit> waitForChangesOnRoot(Common::root r);
// The watch loop; ends only by an exception.
[[noreturn]] void synchronizePathsFromFilesystemWatcher();

// Registers the root command "waitForChanges".
void initWatch();

// Tests: the clock (empty: Util::time), the wait on one root (empty: the
// root command), a call before each cycle with its number (it may raise to
// end the loop), the synchronization (empty: synchronizeOnce with the
// watcher) and the pause between cycles (empty: the 1-second sleep).
struct WatchHooks {
  std::function<double()> now;
  std::function<Lwt::Promise<Lwt::Unit>(Common::root)> waitOnRoot;
  std::function<void(int)> cycle;
  std::function<std::pair<int, std::vector<Path>>(std::optional<std::pair<std::vector<Path>, std::vector<Path>>>)>
      synchronize;
  std::function<void()> pause;
};
void setWatchHooksForTests(WatchHooks hooks);
// Tests: the waits held for later calls, and forgetting them.
std::size_t pendingWaitsForTests();
void resetWatchForTests();

// Module start-up: registers dumbtty and silent.
void init();

// Tests only: forget the last major status.
void resetStatusForTests();

}  // namespace Uitext
