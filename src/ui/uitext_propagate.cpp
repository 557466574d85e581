// Uitext: propagation of the reviewed items, with progress, and the summary
// of the synchronization.
#include <chrono>
#include <cmath>
#include <memory>

#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/globals.hpp"
#include "ui/uitext.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uitext {

// Propagates the reviewed items in two passes, deletions last, and reports how they ended. doit
// calls doTransport, which builds one Run shared by the items' threads, starts a pass through
// startItem and blocks in Lwt_unix::run until that pass is over. Each thread ends in uiWrapper,
// which files the item's path under failed or partial in the Run; doit turns those lists into the
// summary line, the log and the syncOutcome. The Propagation returned here by reference holds the
// functions that do the work, and until it is assigned to, propagating an item fails with a
// transient error.
Propagation& propagation() {
  static Propagation p{
      [](Common::root, Common::root, Common::reconItem, Zutil::ItemId, MergeConfirm) -> Lwt::Promise<Lwt::Unit> {
        return Lwt::fail<Lwt::Unit>(Util::Transient("Propagation is not available in this build"));
      },
      [] {}, [] {}};
  return p;
}

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
  ProgressTable table;
  std::vector<Path> failed, partial;
};

// One item's thread: a Util::Transient fails the item only.
Lwt::Promise<Lwt::Unit> uiWrapper(std::shared_ptr<Run> run, int id, Lwt::Promise<Lwt::Unit> work) {
  std::exception_ptr error;
  try {
    co_await work;
  } catch (...) {
    error = std::current_exception();
  }
  // Growing entries would invalidate this reference, but doTransport fills the vector before it
  // starts a thread. Being a reference, it shows the bytes counted while the work was pending.
  const ProgressEntry& entry = run->table.entries[id];
  if (!error) {
    // An item that is problematic as a whole is left out here, so partial names just those that
    // were carried out in part.
    if (Common::partiallyProblematic(entry.item) && !Common::problematic(entry.item))
      run->partial.push_back(entry.item.firstPath);
    co_return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Util::Transient& t) {
    // Counts the bytes that will not come as done, so the total can still reach 100%. With size
    // 1000 and 400 done, 600 is added.
    Zutil::ByteCount rest = entry.size - entry.done;
    if (rest != 0) showProgress(run->table, id, rest, now());
    // On a line of its own, the progress line drawn again below it.
    Util::clear_infos();
    alwaysDisplay("Failed [" + entry.item.firstPath.toString() + "]: " + t.text + "\n");
    Util::show_infos();
    run->failed.push_back(entry.item.firstPath);
    co_return;
  } catch (...) {
  }
  // Other exceptions become the failure of this thread itself and are not entered in the failed
  // list.
  std::rethrow_exception(error);
}

// Makes an exception thrown while propagate is being called look like a promise that failed later.
// Both kinds then reach uiWrapper, and the loop in doTransport goes on to start the other items.
Lwt::Promise<Lwt::Unit> startItem(const std::shared_ptr<Run>& run, int id) {
  auto [r1, r2] = Globals::roots();
  Lwt::Promise<Lwt::Unit> work = Lwt::return_unit();
  try {
    work = propagation().propagate(r1, r2, run->table.entries[id].item, id, verifyMerge);
  } catch (...) {
    work = Lwt::fail<Lwt::Unit>(std::current_exception());
  }
  return uiWrapper(run, id, work);
}

}  // namespace

// Assumes that the rest goes at the average speed so far. With v = 25 after 30 seconds, 75 * 30 /
// 25 gives 90 seconds, shown as "01:30". Minutes are not folded into hours, so long waits show
// more than two digits.
std::string remainingTime(double v, double elapsed) {
  // Also keeps the division below from dividing by zero.
  if (v <= 0) return "--:--";
  if (v >= 100) return "00:00";
  long long t = static_cast<long long>((100.0 - v) * elapsed / v + 0.5);
  return Util::sprintf("%02d:%02d", t / 60, t % 60);
}

void showProgress(ProgressTable& table, Zutil::ItemId id, Zutil::ByteCount bytes, double at) {
  // Ids that belong to no entry of the table are dropped without being counted.
  if (id < 0 || static_cast<std::size_t>(id) >= table.entries.size()) return;
  table.entries[id].done += bytes;
  table.totalDone += bytes;
  // The counters above advance even when no line is shown, because uiWrapper works out the rest
  // from them.
  if (!statusLineShown()) return;
  double v = Zutil::percentageOfTotalSize(table.totalDone, table.total);
  Util::set_infos(Util::sprintf("%s  %s ETA", Util::percent2string(v), remainingTime(v, at - table.start)));
}

std::pair<std::vector<Path>, std::vector<Path>> doTransport(const std::vector<Common::reconItem>& items) {
  auto run = std::make_shared<Run>();
  // The total has to be complete before the first thread starts, or the early percentages would be
  // too high. Entries keep the order of items, so an index into one is the id in the other.
  for (const auto& ri : items) {
    ProgressEntry e{ri, 0, Common::riLength(ri)};
    run->table.total += e.size;
    run->table.entries.push_back(std::move(e));
  }
  run->table.start = now();
  if (!Prefs::read(Trace::terse()) && Prefs::read(Trace::debugPref()).empty()) {
    // The printer holds no share in the Run, so a report that arrives after the Run is gone is
    // ignored.
    std::weak_ptr<Run> weak = run;
    Zutil::setProgressPrinter([weak](Zutil::ItemId id, Zutil::ByteCount bytes, const std::string&) {
      if (auto r = weak.lock()) showProgress(r->table, id, bytes, now());
    });
  }
  propagation().logStart();
  // Each pass is waited for before the next one begins, so no deletion starts while another kind
  // of item is still under way.
  for (bool deletions : {false, true}) {
    std::vector<Lwt::Promise<Lwt::Unit>> threads;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (Common::isDeletion(items[i]) == deletions) threads.push_back(startItem(run, static_cast<int>(i)));
    Lwt::Promise<Lwt::Unit> pass = Lwt_util::join(std::move(threads));
    Lwt_unix::run(pass);
  }
  propagation().logFinish();
  // The printer goes before the line is cleared, so that a late report cannot draw it again.
  Zutil::setProgressPrinter({});
  Util::set_infos("");
  return {run->failed, run->partial};
}

void logSkipped(const std::vector<Common::reconItem>& items) {
  for (const auto& ri : items) {
    if (!Common::problematic(ri)) continue;
    std::string why;
    // A problematic item has either a Problematic outcome or a Different one whose direction is a
    // conflict; std::get below would throw on anything else.
    if (const auto* p = std::get_if<Common::Problematic>(&ri.outcome))
      why = p->message;
    else if (const auto* c =
                 std::get_if<Common::Conflict>(&std::get<Common::Different>(ri.outcome).diff.currentDirection))
      why = c->reason;
    Trace::log(Util::sprintf("  skipped: %s (%s)\n", ri.firstPath.toString(), why));
  }
}

std::string timeOfDay() {
  std::tm t = Util::convertUnixErrorsToTransient("time", [] { return Util::localtime(now()); });
  return Util::sprintf("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

syncOutcome doit(const std::vector<Common::reconItem>& items, int toPropagate, int skipped) {
  const bool terse = Prefs::read(Trace::terse());
  if (!Prefs::read(Globals::batch()) && !terse) newLine();
  if (!terse) Trace::status("Propagating updates");
  Trace::Timer timer = Trace::startTimer("Transmitting all files");
  auto [failed, partial] = doTransport(items);
  Trace::showTimer(timer);
  if (!terse) Trace::status("Saving synchronizer state");
  // Comes after both passes; an exception out of doTransport skips it and the summary.
  Update::commitUpdates();
  int failures = static_cast<int>(failed.size());
  int partials = static_cast<int>(partial.size());
  // Partial items count as transferred too. Of 5 items with 1 failed and 1 partial, the line
  // reports 4 transferred, 1 partially transferred and 1 failed.
  int transferred = toPropagate - failures;
  Trace::log(Util::sprintf("Synchronization %s at %s  (%d item%s transferred, %s%d skipped, %d failed)\n",
                           failures == 0 ? "complete" : "incomplete", timeOfDay(), transferred,
                           transferred == 1 ? "" : "s",
                           partials == 0 ? std::string() : Util::sprintf("%d partially transferred, ", partials),
                           skipped, failures));
  if (skipped > 0) logSkipped(items);
  for (const auto& p : partial) Trace::log("  partially transferred: " + p.toString() + "\n");
  for (const auto& p : failed) Trace::log("  failed: " + p.toString() + "\n");
  return syncOutcome{skipped > 0, partials > 0, failures > 0, failed};
}

}  // namespace Uitext
