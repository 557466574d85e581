// Uitext: the run of the text interface: start-up, one synchronization,
// retries and repetitions, and the ways out with their exit statuses.
#include <time.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>

#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_unix_impl.hpp"
#include "remote/globals.hpp"
#include "sync/recon.hpp"
#include "ui/uitext.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"
#include "zbase/zarg.hpp"

namespace Uitext {

namespace {

// Takes the program from start-up to its exit status. start settles the preferences and the
// terminal, then calls synchronizeUntilDone, which repeats at intervals; each repetition goes
// through synchronizeUntilNoFailures for the retries and synchronizeOnce for a single round. A
// round finds the updates, reconciles them, has dangerous paths confirmed and hands the items to
// interactAndPropagateChanges, whose outcome becomes the status. The preferences have to be final
// before the terminal is set up, because batch mode leaves it alone. Exceptions from the rounds
// end in the handler of start, which exits with 3.
[[noreturn]] void usageExit() {
  Util::msg("%s", Uicommon::usageHelpText());
  Util::exit(1);
}

// The whole process sleeps; Ctrl-C ends the sleep as the user interrupt.
void blockingSleep(std::int64_t seconds) {
  struct timespec left {
    static_cast<time_t>(seconds), 0
  };
  // nanosleep writes the time left back into its argument, so a signal after 4 of 10 seconds leads
  // to a sleep of the other 6.
  while (::nanosleep(&left, &left) != 0) {
    // An error other than an interrupted call gives up the rest of the sleep.
    if (errno != EINTR) break;
    if (Lwt_unix_impl::take_interrupt()) throw UserInterrupt();
  }
}

}  // namespace

// ---------------------------------------------------------------- one synchronization

void checkForDangerousPath(const std::vector<Path>& paths) {
  // With confirmbigdel off, dangerous paths are neither logged nor asked about.
  if (!Prefs::read(Globals::confirmbigdel()) || paths.empty()) return;
  Trace::log(Uicommon::dangerousPathMsg(paths) + "\n");
  // Nobody is there to answer, so the run ends with status 3 before anything is propagated.
  if (Prefs::read(Globals::batch())) {
    alwaysDisplay("Aborting...\n");
    restoreTerminal();
    Util::exit(3);
  }
  alwaysDisplay("Do you really want to proceed? ");
  std::vector<Command<bool>> commands{
      {{"y"}, "Continue", [] { return true; }},
      {{"n", "q", "x", ""}, "Exit",
       []() -> bool {
         alwaysDisplay("\n");
         restoreTerminal();
         Util::exit(3);
       }},
  };
  // The result can be ignored: the exit command does not return, so coming back from here means
  // yes. Return counts as Exit.
  selectAction<bool>(std::nullopt, commands, [] { display("Do you really want to proceed? "); });
}

syncOutcome interactAndPropagateChanges(const std::vector<Common::reconItem>& items) {
  auto [proceed, reviewed] = interact(items);
  int skipped = 0, toPropagate = 0;
  // The conditional picks the counter that is then incremented. Five items of which two are
  // problematic give skipped 2 and toPropagate 3.
  for (const auto& ri : reviewed) (Common::problematic(ri) ? skipped : toPropagate)++;
  const bool existed = Update::archivesExisted();
  // A first synchronization leaves archives even when it is cut short.
  if (!existed) Update::commitUpdates();
  if (toPropagate == 0) {
    // Runs just when the commit above did not, so this path commits once at most. With a repeat
    // preference set and archives already there, it does not commit at all.
    if (existed && Prefs::read(Uicommon::repeatPref()).empty()) Update::commitUpdates();
    display("No updates to propagate\n");
    if (skipped > 0) {
      Trace::log(Util::sprintf("Synchronization complete at %s  (0 item transferred, %d skipped, 0 failed)\n",
                               timeOfDay(), skipped));
      logSkipped(reviewed);
    }
    return syncOutcome{skipped > 0, false, false, {}};
  }
  // The user has already agreed with "g" in the review, so the second question is left out.
  if (proceed == ProceedMode::PropagateNow) return doit(reviewed, toPropagate, skipped);
  const bool batch = Prefs::read(Globals::batch());
  if (!batch) display("\nProceed with propagating updates? ");
  enum class Answer { Go, Again };
  std::vector<Command<Answer>> commands{
      {{"y", "g"}, "Yes: proceed with updates as selected above", [] { return Answer::Go; }},
      {{"n"}, "No: go through selections again",
       [] {
         // With auto still on, the new review would pass over everything but the conflicts, and
         // the user could not change those selections.
         Prefs::set(Uicommon::autoPref(), false);
         newLine();
         return Answer::Again;
       }},
      {{"q"}, std::string("exit ") + Zutil::programName + " without propagating any changes",
       []() -> Answer { throw UserInterrupt(); }},
  };
  // Batch mode answers "y" by itself; otherwise Return has no meaning here and a key must be
  // chosen.
  Answer a = selectAction<Answer>(batch ? std::optional<std::string>("y") : std::nullopt, commands,
                                  [] { display("Proceed with propagating updates? "); });
  if (a == Answer::Go) return doit(reviewed, toPropagate, skipped);
  // The review starts over with the directions as they now stand, without
  // what was ignored meanwhile (the reviewed items keep the list's order).
  std::vector<Common::reconItem> current;
  // One index is enough because reviewed is a subsequence of items. For items A, B, C with B
  // ignored, reviewed is A, C: A matches, B is compared with C and dropped as ignored, then C
  // matches.
  std::size_t j = 0;
  for (const auto& ri : items) {
    if (j < reviewed.size() && reviewed[j].firstPath.toString() == ri.firstPath.toString())
      current.push_back(reviewed[j++]);
    else if (!Globals::shouldIgnore(ri.firstPath))
      current.push_back(ri);
  }
  // Each "No" goes one call deeper, and the outcome of the last review is handed back unchanged.
  return interactAndPropagateChanges(current);
}

std::pair<int, std::vector<Path>> synchronizeOnce(
    std::optional<bool> wantWatcher, std::optional<std::pair<std::vector<Path>, std::vector<Path>>> subpaths) {
  Trace::status("Looking for changes");
  if (!Prefs::read(Trace::terse()) && Prefs::read(Trace::debugPref()).empty())
    Zutil::setUpdateStatusPrinter(Zutil::UpdateStatusPrinter(showStatus));
  const std::vector<Path>& paths = Prefs::read(Globals::path());
  Trace::debug("ui", [&] {
    std::string joined;
    for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? " " : "") + paths[i].toString();
    Util::msg("temp: Globals.paths = %s\n", joined);
  });
  std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> found;
  try {
    found = Update::findUpdatesOnPaths(wantWatcher.value_or(false), paths, subpaths);
  } catch (...) {
    // The printer is removed and the line cleared on this path too, so that the error text does
    // not run into a leftover status line.
    Zutil::setUpdateStatusPrinter(std::nullopt);
    Util::set_infos("");
    throw;
  }
  Zutil::setUpdateStatusPrinter(std::nullopt);
  Util::set_infos("");
  Recon::reconcileResult rec = Uicommon::reconcileFound(std::move(found));
  if (rec.items.empty()) {
    Trace::status(rec.anyEqual ? "Nothing to do: replicas have been changed only in identical ways since last sync."
                               : "Nothing to do: replicas have not changed since last sync.");
    return {0, {}};
  }
  // Comes before the review and may end the process.
  checkForDangerousPath(rec.dangerousPaths);
  syncOutcome o = interactAndPropagateChanges(rec.items);
  // Partly transferred items weigh the same as skipped ones in the exit status.
  return {Uicommon::exitCode(o.anySkipped || o.anyPartial, o.anyFailed), o.failedPaths};
}

int synchronizeUntilNoFailures(bool repeatMode) {
  // Counts the extra rounds, not the first one: a value of 2 allows up to three rounds. A negative
  // value does not reach 0 by counting down, so rounds go on until nothing fails.
  std::int64_t triesLeft = Prefs::read(Uicommon::retryPref());
  std::optional<std::pair<std::vector<Path>, std::vector<Path>>> subpaths;
  for (;;) {
    auto [status, failed] = synchronizeOnce(repeatMode ? std::optional<bool>(true) : std::nullopt, subpaths);
    if (failed.empty() || triesLeft == 0) return status;
    --triesLeft;
    // The next round gets just the paths that failed in this one, and its status replaces the
    // earlier one.
    subpaths = std::make_pair(failed, std::vector<Path>{});
  }
}

// Gives -1 for an empty preference, which synchronizeUntilDone takes as a single run, and the
// number itself for a value such as "30". An empty result tells the caller that the value is not a
// number.
std::optional<std::int64_t> repeatInterval(const std::string& value) {
  if (value.empty()) return -1;
  return Zarg::parseInt(value);
}

int synchronizeUntilDone() {
  for (;;) {
    const std::string value = Prefs::read(Uicommon::repeatPref());
    std::optional<std::int64_t> interval = repeatInterval(value);
    if (!interval) {
      if (value == "watch") synchronizePathsFromFilesystemWatcher();
      throw Util::Fatal("Value of 'repeat' preference (" + value + ") should be either a number or 'watch'\n");
    }
    int status = synchronizeUntilNoFailures(*interval >= 0);
    if (*interval < 0) return status;
    // Keeps the seconds within the range of int for the %d below: 3000000000 becomes 2147483647.
    std::int64_t secs = std::min<std::int64_t>(*interval, std::numeric_limits<int>::max());
    Trace::status(Util::sprintf("\nSleeping for %d seconds...\n", secs));
    // The loop has no other end in repeat mode than an exception, such as the UserInterrupt thrown
    // here on Ctrl-C.
    blockingSleep(secs);
  }
}

// ---------------------------------------------------------------- start

void handleException(const std::exception_ptr& e) {
  // Comes first so that the message is printed with the terminal in its normal mode.
  restoreTerminal();
  std::string text = Uicommon::exn2string(e);
  Trace::log(text + "\n");
  // When the log is echoed, the text has already been shown by the line above and would appear
  // twice.
  if (!Trace::echoLog()) alwaysDisplay("\n" + text + "\n");
}

void start(Uicommon::uiKind kind) {
  if (kind == Uicommon::uiKind::Graphic)
    Util::msg("%s", "This Zintra binary only provides the text GUI...\n");
  try {
    // Until the preferences are known there is no way to ask, so a warning during start-up ends
    // the program.
    setWarnPrinterForInitialization();
    Uicommon::uiInit(
        [](const std::string& text) {
          Util::msg("%s\n%s\n", Uicommon::usageHelpText(), text);
          Util::exit(1);
        },
        [](const std::string&) -> bool { usageExit(); },
        [] {
          setWarnPrinter();
          if (Prefs::read(silent()))
            Prefs::set(Trace::terse(), true);
          else
            Util::msg("%s\n", Uicommon::contactingServerMsg());
        },
        [] { return std::optional<std::string>("default"); },
        []() -> std::optional<std::string> { usageExit(); }, []() -> std::optional<std::string> { usageExit(); },
        std::nullopt);
    // silent brings the other preferences with it: no questions, no status messages, no terminal
    // changes and no echo of the log. This has to stand before the test for setupTerminal.
    if (Prefs::read(silent())) {
      Prefs::set(Globals::batch(), true);
      Prefs::set(Trace::terse(), true);
      Prefs::set(dumbtty(), true);
      Trace::setEchoLog(false);
    }
    // A repeating run cannot wait for answers, so it is a batch run as well.
    if (!Prefs::read(Uicommon::repeatPref()).empty()) Prefs::set(Globals::batch(), true);
    // Ctrl-C already reaches the program as UserInterrupt through the
    // scheduler's flag; from here on it is reported as "Terminated!".
    if (!Prefs::read(Globals::batch())) setupTerminal();
    setWarnPrinter();
    Trace::setStatusFormatter(formatStatus);
    int status = synchronizeUntilDone();
    restoreTerminal();
    Util::exit(status);
  } catch (...) {
    handleException(std::current_exception());
  }
  // Reached after an exception was reported; a normal end leaves through the exit above with its
  // own status.
  Util::exit(3);
}

Uicommon::UiModule Ui() { return Uicommon::UiModule{[](Uicommon::uiKind k) { start(k); }, Uicommon::uiKind::Text}; }

}  // namespace Uitext
