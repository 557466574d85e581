// The main window at work: profile loads, update detection and
// reconciliation into the item list, propagation of the lines, commits,
// and the outcome in the status bar and the summary dialog.
#include <algorithm>
#include <map>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/globals.hpp"
#include "support/unicode.hpp"
#include "sync/sortri.hpp"
#include "ui/uitext.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

// ---------------------------------------------------------------- texts and rules

Summary summaryOf(const std::vector<rowState>& rows) {
  // The tests are separate, so one row can enter more than one list: a partly transferred row
  // whose direction is a conflict counts as both partial and skipped. Entries hold row indices, so
  // they fit the rows as long as these are not sorted or replaced.
  Summary s;
  for (std::size_t k = 0; k < rows.size(); k++) {
    const rowState& r = rows[k];
    const int i = static_cast<int>(k);
    if (r.result && r.result->failed) s.failures.push_back({i, {r.result->message}, "transport failure"});
    if (r.result && !r.result->failed && Common::partiallyProblematic(r.item) && !Common::problematic(r.item)) {
      const auto& d = std::get<Common::Different>(r.item.outcome).diff;
      std::vector<std::string> errors = d.errorList1;
      errors.insert(errors.end(), d.errorList2.begin(), d.errorList2.end());
      s.partials.push_back({i, errors, "partial transfer (errors during update detection)"});
    }
    if (const auto* p = std::get_if<Common::Problematic>(&r.item.outcome)) {
      s.skipped.push_back({i, {p->message}, "error during update detection"});
    } else {
      const auto& d = std::get<Common::Different>(r.item.outcome).diff;
      // A conflict in the current direction is called "skipped" when the default direction was not
      // one.
      if (Common::isConflict(d.currentDirection))
        s.skipped.push_back({i, {}, Common::isConflict(d.defaultDirection) ? "conflict" : "skipped"});
    }
  }
  return s;
}

// Zero counts are left out: 1, 0 and 2 give "1 failure, 2 skipped" after the fixed text.
std::string completionText(int failures, int partials, int skipped) {
  std::vector<std::string> parts;
  if (failures != 0) parts.push_back(Util::sprintf("%d failure%s", failures, failures == 1 ? "" : "s"));
  if (partials != 0) parts.push_back(Util::sprintf("%d partially transferred", partials));
  if (skipped != 0) parts.push_back(Util::sprintf("%d skipped", skipped));
  std::string list;
  for (std::size_t i = 0; i < parts.size(); i++) list += (i ? ", " : "") + parts[i];
  return Util::sprintf("Synchronization complete         %s", list);
}

// Expects at least one count above zero, as synchronize checks. One kind is put into the sentence,
// as in "There was one failure."; several become a list. The verb follows the total, so 0, 0 and 2
// give "There were 2 skipped items."
std::string summaryMessage(int failures, int partials, int skipped) {
  std::vector<std::string> phrases;
  // The noun is a stem and the two endings complete it: "director" with "y" or "ies".
  auto phrase = [&](int c, const char* noun, const char* one, const char* many) {
    if (c == 1)
      phrases.push_back(Util::sprintf("one %s%s", noun, one));
    else if (c > 1)
      phrases.push_back(Util::sprintf("%d %s%s", c, noun, many));
  };
  phrase(failures, "failure", "", "s");
  phrase(partials, "partially transferred director", "y", "ies");
  phrase(skipped, "skipped item", "", "s");
  std::string list;
  if (phrases.size() == 1) {
    list = " " + phrases[0];
  } else {
    list = ":\n  - ";
    for (std::size_t i = 0; i < phrases.size(); i++) list += (i ? ";\n  - " : "") + phrases[i];
  }
  list += ".";
  const int n = failures + partials + skipped;
  return std::string(failures == 0 ? "The synchronization was successful.\n\n" : "") +
         "The replicas are not fully synchronized.\n" + (n == 1 ? "There was" : "There were") + list;
}

// Strips at most one newline at each end and keeps empty lines inside: "\na\n\nb\n" gives "a", ""
// and "b". An empty text or a lone newline gives no lines.
std::vector<std::string> messageLines(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.front() == '\n') t.erase(0, 1);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  std::vector<std::string> lines;
  if (t.empty()) return lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = t.find('\n', from);
    lines.push_back(t.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

// Keeps rows that still need work: without a result, failed, with an error from detection, or in
// conflict. Rows are walked from last to first, so the paths come out in reverse order.
std::vector<Path> recheckPaths(const std::vector<rowState>& rows) {
  std::vector<Path> paths;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const auto* d = std::get_if<Common::Different>(&it->item.outcome);
    const bool keep = !it->result || it->result->failed || !d || Common::isConflict(d->diff.currentDirection);
    if (keep) paths.push_back(it->item.firstPath);
  }
  return paths;
}

std::pair<std::string, std::string> propagateLabels(bool initial, const std::string& h1, const std::string& h2) {
  // With equal host names both labels would read the same, so sides are named instead.
  if (initial || h1 == h2) return {"Left to Right", "Right to Left"};
  return {Util::sprintf("from %s to %s", h1, h2),
          Util::sprintf("from %s to %s", Unicode::protect(h2), Unicode::protect(h1))};
}

// ---------------------------------------------------------------- state

Update::PreviousPaths& unsynchronizedPaths() {
  // Written by detection and by synchronize, handed to the next findUpdates, and emptied when a
  // profile is loaded.
  static auto* p = new Update::PreviousPaths;
  return *p;
}

namespace {

RunSeams realRunSeams() {
  return RunSeams{[](bool wantWatcher, const std::vector<Path>& paths, const Update::PreviousPaths& previous) {
                    return Update::findUpdatesOnPaths(wantWatcher, paths, previous);
                  },
                  [](std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> found) {
                    return Uicommon::reconcileFound(std::move(found));
                  },
                  [] { return Update::archivesExisted(); }, [] { Update::commitUpdates(); }};
}

// The report text handed to each line's merge confirmation, until the line
// ends.
std::map<int, std::string>& mergeDetails() {
  // Keyed by row index: confirmMerge stores the text, and itemThread moves it into the row's
  // result and erases it.
  static auto* m = new std::map<int, std::string>;
  return *m;
}

}  // namespace

RunSeams& runSeams() {
  static auto* s = new RunSeams(realRunSeams());
  return *s;
}

void resetRunForTests() {
  runSeams() = realRunSeams();
  unsynchronizedPaths().reset();
  mergeDetails().clear();
}

// ---------------------------------------------------------------- detection

void clearMainWindow() {
  // Leaves the action groups disabled and the busy cursor on; detectUpdatesAndReconcile undoes
  // both as far as needed at its end.
  MainWindow& w = mainWindow();
  w.groups.disableAll();
  make_busy(GTK_WIDGET(w.window));
  // The flag marks selection changes caused by clearing the list as the program's own, not the
  // user's.
  w.selectingByProgram = true;
  w.list->clear();
  w.selectingByProgram = false;
  selection().clear();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(w.details), "", 0);
}

std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> findUpdates() {
  Trace::Timer t = Trace::startTimer("Checking for updates");
  Trace::status("Looking for changes");
  auto found = runSeams().findUpdatesOnPaths(true, Prefs::read(Globals::path()), unsynchronizedPaths());
  Trace::showTimer(t);
  return found;
}

Recon::reconcileResult reconcile(std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> updates) {
  Trace::Timer t = Trace::startTimer("Reconciling");
  Recon::reconcileResult r = runSeams().reconcile(std::move(updates));
  Trace::showTimer(t);
  return r;
}

void commitUpdates() {
  Trace::status("Updating synchronizer state");
  Trace::Timer t = Trace::startTimer("Updating synchronizer state");
  // Forced, so the new status is painted before the commit occupies the thread.
  gtk_sync(true);
  runSeams().commitUpdates();
  Trace::showTimer(t);
}

void detectUpdatesAndReconcile() {
  MainWindow& w = mainWindow();
  clearMainWindow();
  w.stats.start();
  w.pulse = true;
  // Each gtk_sync that gets past its interval test now moves the bar, so it shows life while the
  // amount of work is still unknown.
  syncHook() = [] { gtk_progress_bar_pulse(mainWindow().progressBar); };
  Recon::reconcileResult rec = reconcile(findUpdates());
  const bool existed = runSeams().archivesExisted();
  // The state found becomes the first synchronized state.
  if (!existed) commitUpdates();
  if (rec.items.empty() && rec.anyEqual) {
    // Identical changes need no propagation, but the new state still has to be recorded. Where no
    // archives existed, the commit above has done that, so at most one commit runs.
    if (existed) commitUpdates();
    Trace::status("Replicas have been changed only in identical ways since last sync");
  } else if (rec.items.empty()) {
    Trace::status("Everything is up to date");
  } else {
    Trace::status("Check and/or adjust selected actions; then press Go");
  }
  auto& rows = displayedRows();
  rows.clear();
  std::vector<Path> paths;
  for (auto& item : rec.items) {
    // The path is copied before the item is moved into its row on the next line.
    paths.push_back(item.firstPath);
    rows.push_back(rowState{std::move(item), 0, 0, std::nullopt});
  }
  unsynchronizedPaths() = std::make_pair(std::move(paths), std::vector<Path>{});
  // The selection holds row indices, which mean nothing for the new rows.
  selection().clear();
  displayMain();
  w.pulse = false;
  // Removed before the bar is set to zero, so later rounds of the pump don't make it pulse again.
  syncHook() = nullptr;
  displayGlobalProgress(0.0);
  w.stats.stop();
  // Go needs at least one row, while a rescan makes sense even for an empty list.
  ActionGroups::set(w.groups.go, !rows.empty());
  ActionGroups::set(w.groups.rescan, true);
  make_interactive(GTK_WIDGET(w.window));
  // detectCmd reads the batch preference after this function has returned, so clearing it here
  // makes the run stop at the displayed list.
  if (Prefs::read(Globals::confirmbigdel()) && !rec.dangerousPaths.empty()) {
    // Nothing is propagated after this question, not even in batch mode.
    Prefs::set(Globals::batch(), false);
    Util::warn(Uicommon::dangerousPathMsg(rec.dangerousPaths));
  }
}

void detectCmd() {
  // Must have returned before synchronize is locked below, because getLock refuses a nested call.
  getLock(detectUpdatesAndReconcile);
  updateDetails();
  if (Prefs::read(Globals::batch())) {
    // Batch mode counts for one run: a later rescan stops at the list and waits for the user.
    Prefs::set(Globals::batch(), false);
    // Under the lock like every synchronization: the lines are written by
    // the propagation's threads, so nothing else may change them.
    getLock(synchronize);
  }
}

void sortAndRedisplay() {
  // Sorting moves rows to other indices, so a kept selection would point at different items.
  selection().clear();
  const Sortri::Comparison cmp = Sortri::compareReconItems();
  auto& rows = displayedRows();
  // Stable, so items that compare equal keep their present order.
  std::stable_sort(rows.begin(), rows.end(),
                   [&cmp](const rowState& a, const rowState& b) { return cmp(a.item, b.item) < 0; });
  displayMain();
}

// ---------------------------------------------------------------- synchronization

bool confirmMerge(int i, const std::string& title, const std::string& text) {
  // Stored even when no question is asked, so the row's details can show the merge report either
  // way.
  mergeDetails()[i] = text;
  if (!Prefs::read(Uicommon::confirmmerge())) return true;
  return twoBoxAdvanced(toplevelWindow(), title, "Do you want to commit the changes to the replicas ?", text,
                        "View details...");
}

namespace {

// One line's thread: a Util::Transient fails the line only; anything else
// fails the whole pass.
Lwt::Promise<Lwt::Unit> itemThread(int i) {
  std::pair<Common::root, Common::root> roots = Globals::roots();
  // A copy, held in the coroutine's frame while the thread is suspended.
  Common::reconItem item = displayedRows()[static_cast<std::size_t>(i)].item;
  Uitext::MergeConfirm confirm = [i](const std::string& title, const std::string& text) {
    return confirmMerge(i, title, text);
  };
  // An exception thrown while propagate is being called becomes a failed promise, so it takes the
  // same path below as one that comes out of the awaited work.
  Lwt::Promise<Lwt::Unit> work = Lwt::return_unit();
  try {
    work = Uitext::propagation().propagate(roots.first, roots.second, item, Zutil::ItemIds::ofLine(i), confirm);
  } catch (...) {
    work = Lwt::fail<Lwt::Unit>(std::current_exception());
  }
  std::exception_ptr error;
  try {
    co_await work;
  } catch (...) {
    error = std::current_exception();
  }
  RowResult result;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const Util::Transient& t) {
      result.failed = true;
      result.message = t.text;
    } catch (...) {
    }
    // Thrown before the row is touched, so the row is left without a result.
    if (!result.failed) std::rethrow_exception(error);
  }
  // Looked up after the wait, so no reference into the rows is held across the suspension.
  rowState& row = displayedRows()[static_cast<std::size_t>(i)];
  // Reports what the transfer left uncounted, also after a failure: with 1000 bytes planned and
  // 700 done, the other 300 are reported now.
  const Zutil::ByteCount remaining = row.bytesTotal - row.bytesDone;
  if (remaining != 0) showProgress(Zutil::ItemIds::ofLine(i), remaining, "done");
  if (auto d = mergeDetails().find(i); d != mergeDetails().end()) {
    result.detail = d->second;
    mergeDetails().erase(d);
  }
  // Having a result marks the row as finished: runPass starts no thread for it again, and its size
  // counts as 0 in a further synchronize.
  displayedRows()[static_cast<std::size_t>(i)].result = result;
  fastRedisplay(i);
  // Unforced, so many small rows ending close together don't each drain the event queue.
  gtk_sync(false);
}

// Starts a thread for each row without a result that matches the wanted kind, then blocks until
// they have all ended. The scheduler also runs the event pump, so the window stays alive
// meanwhile.
void runPass(bool deletions) {
  std::vector<Lwt::Promise<Lwt::Unit>> threads;
  const auto& rows = displayedRows();
  for (std::size_t i = 0; i < rows.size(); i++)
    if (!rows[i].result && Common::isDeletion(rows[i].item) == deletions)
      threads.push_back(itemThread(static_cast<int>(i)));
  Lwt::Promise<Lwt::Unit> pass = Lwt_util::join(std::move(threads));
  Lwt_unix::run(pass);
}

}  // namespace

void synchronize() {
  MainWindow& w = mainWindow();
  auto& rows = displayedRows();
  if (rows.empty()) {
    Trace::status("Nothing to synchronize");
    return;
  }
  w.groups.disableAll();
  make_busy(GTK_WIDGET(w.window));
  Trace::status("Propagating changes");
  Uitext::propagation().logStart();
  Zutil::ByteCount total = 0;
  for (rowState& r : rows) {
    r.bytesDone = 0;
    // Rows finished earlier count as 0, so the global bar measures just the work of this run.
    r.bytesTotal = r.result ? 0 : Common::riLength(r.item);
    total += r.bytesTotal;
  }
  initGlobalProgress(total);
  Trace::Timer t = Trace::startTimer("Propagating changes");
  w.stats.start();
  // Deletions wait until the other changes have ended, so nothing is removed by this run while
  // copies are still under way.
  runPass(false);
  runPass(true);
  Uitext::propagation().logFinish();
  Trace::showTimer(t);
  // A row's Util::Transient is kept in its result, so the commit runs despite failed rows. Any
  // other error leaves through runPass and skips it.
  commitUpdates();
  w.stats.stop();
  const Summary s = summaryOf(rows);
  const int nF = static_cast<int>(s.failures.size());
  const int nP = static_cast<int>(s.partials.size());
  const int nS = static_cast<int>(s.skipped.size());
  std::vector<Path> left;
  // These paths go to the next detection as the ones still unsynchronized; a row in two lists is
  // entered twice.
  for (const auto* entries : {&s.failures, &s.partials, &s.skipped})
    for (const SummaryEntry& e : *entries) left.push_back(rows[static_cast<std::size_t>(e.row)].item.firstPath);
  unsynchronizedPaths() = std::make_pair(std::move(left), std::vector<Path>{});
  Trace::status(completionText(nF, nP, nS));
  displayGlobalProgress(0.0);
  // Go stays disabled, so the user has to rescan before another propagation.
  ActionGroups::set(w.groups.rescan, true);
  make_interactive(GTK_WIDGET(w.window));
  if (nF + nP + nS > 0)
    summaryBox(w.window, "Synchronization summary", summaryMessage(nF, nP, nS),
               [s](GtkTextView* view) { fillSummaryDetails(view, s); });
}

void fillSummaryDetails(GtkTextView* view, const Summary& s) {
  // Measures the bullet and its space in the view's own font, to give the indents below in pixels.
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), "\u2022 ");
  int bw = 0;
  pango_layout_get_pixel_size(layout, &bw, nullptr);
  g_object_unref(layout);
  GtkTextBuffer* b = gtk_text_view_get_buffer(view);
  GtkTextTag* pathTag = gtk_text_buffer_create_tag(b, nullptr, "font", "bold", nullptr);
  GtkTextTag* labelTag = gtk_text_buffer_create_tag(b, nullptr, "font", "italic", nullptr);
  // The negative indent hangs the first line: with a width of 12 the bullet starts at 12 and
  // wrapped text at 24. Continuation lines use a margin of twice the width to line up with it.
  GtkTextTag* firstTag = gtk_text_buffer_create_tag(b, nullptr, "left-margin", bw, "indent", -bw, nullptr);
  GtkTextTag* contTag = gtk_text_buffer_create_tag(b, nullptr, "left-margin", 2 * bw, nullptr);
  auto insert = [b](const std::string& text, GtkTextTag* tag) {
    // Fetched anew for each insertion, because changing the buffer invalidates older iterators.
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(b, &end);
    gtk_text_buffer_insert_with_tags(b, &end, text.data(), static_cast<gint>(text.size()), tag, nullptr);
  };
  const auto& rows = displayedRows();
  for (const auto* entries : {&s.failures, &s.partials, &s.skipped}) {
    for (const SummaryEntry& e : *entries) {
      // The index is checked against the rows now displayed; one out of range gives an empty path
      // instead of a bad access.
      const std::string path = e.row >= 0 && static_cast<std::size_t>(e.row) < rows.size()
                                   ? rows[static_cast<std::size_t>(e.row)].item.firstPath.toString()
                                   : std::string();
      insert(transcodeFilename(path), pathTag);
      insert(" \u2014 " + e.label + "\n", labelTag);
      for (const std::string& m : e.messages) {
        // One message may hold several lines: the first gets the bullet, the others just the
        // matching margin.
        const auto lines = messageLines(transcode(m));
        for (std::size_t k = 0; k < lines.size(); k++)
          insert(k == 0 ? "\u2022 " + lines[k] + "\n" : lines[k] + "\n", k == 0 ? firstTag : contTag);
      }
    }
  }
}

// ---------------------------------------------------------------- profiles

namespace {

Remote::TerminalDialog passwordDialog() {
  // Works in two steps, first the root and then each prompt. The root text is captured by value,
  // since the inner function outlives this call.
  return [](const std::string& rootText) {
    return std::function<std::string(const std::string&)>(
        [rootText](const std::string& prompt) { return getPassword(rootText, prompt); });
  };
}

}  // namespace

void loadProfile(const std::string& name, bool reload) {
  Trace::debug("ui", [&] { Util::msg("Loading profile %s...\n", name); });
  Trace::status("Loading profile");
  // Paths left over from another profile must not steer the detection for this one.
  unsynchronizedPaths().reset();
  Uicommon::DisplayWaitMessage wait = [reload] {
    if (!reload) displayWaitMessage();
  };
  Uicommon::initPrefs(name, wait, getFirstRoot, getSecondRoot, passwordDialog());
  // Runs after initPrefs, when the preferences of the new profile are in place.
  mainWindow().profileLoadHook();
}

void reloadProfile() {
  const std::optional<std::string> name = Prefs::selectedProfile();
  clearMainWindow();
  // Without a selected profile, or with an unchanged one, the preferences are kept; the window has
  // been cleared in either case.
  if (name && !Prefs::profileUnchanged()) loadProfile(*name, true);
}

void profileChange() {
  const std::optional<std::string> chosen = getProfile(false);
  // A cancelled choice returns before anything is cleared, so the present list stays usable.
  if (!chosen) return;
  clearMainWindow();
  loadProfile(*chosen, false);
  detectCmd();
}

}  // namespace Uigtk2
