// The main window's progress display: the whole propagation in the
// progress bar, each item in its status cell, and the counters of file
// data written.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "remote/globals.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

// Turns the byte counts of a running propagation into what the main window shows: the bar's
// fraction and text, and the text in column 3 of an item's row. A run begins with
// initGlobalProgress, which notes which roots are local and restarts the clock and byte counts of
// the bar; showProgress then feeds in each block of bytes. GlobalProgress decides what has changed
// enough to redraw, and showBar applies it. The totals that showProgress adds to in
// transferStats() come back through written(), from whose growth the transfer rate is computed.
std::string remainingText(double elapsed, double v) {
  if (v >= 100.0) return "00:00 remaining";
  // In 64 bits: a small percentage after a long time is a very long wait.
  const double s = elapsed * (100.0 - v) / v + 0.5;
  // Converting a double outside the 64-bit range is undefined, so an infinite, NaN or huge wait
  // becomes INT64_MAX. With 30 seconds elapsed at 25%, s is 30 * 75 / 25 + 0.5 = 90.5, shown as
  // "01:30 remaining". Minutes are not split into hours.
  const std::int64_t secs = std::isfinite(s) && s < 9.2e18 ? static_cast<std::int64_t>(s) : INT64_MAX;
  return fmt::format("{:02d}:{:02d} remaining", secs / 60, secs % 60);
}

std::string itemProgressText(Zutil::ByteCount done, Zutil::ByteCount total, const std::string& tag, bool debug) {
  const std::string text =
      done == 0 || total == 0 ? "start " : Util::percent2string(Zutil::percentageOfTotalSize(done, total));
  return debug ? tag + "/" + text : text;
}

// A direction that names neither replica as its target counts as written here.
bool writtenHere(const Common::direction& d, bool firstRootLocal, bool secondRootLocal) {
  if (std::holds_alternative<Common::Replica1ToReplica2>(d)) return secondRootLocal;
  if (std::holds_alternative<Common::Replica2ToReplica1>(d)) return firstRootLocal;
  return true;
}

void GlobalProgress::init(Zutil::ByteCount total, double now, double written) {
  total_ = total;
  transferred_ = 0;
  start_ = now;
  last_ = now;
  rate_ = 0.0;
  // Starts from the bytes already counted, so that earlier transfers do not inflate the first
  // rate.
  lastBytes_ = written;
}

GlobalProgress::Bar GlobalProgress::show(Zutil::ByteCount bytes, double now, double written) {
  transferred_ += bytes;
  return display(Zutil::percentageOfTotalSize(transferred_, total_), now, written);
}

GlobalProgress::Bar GlobalProgress::display(double v, double now, double written) {
  Bar bar;
  // Small moves leave the fraction unset: after 10.0, a v of 10.8 changes nothing and 11.2 gives
  // 0.112. Zero gets through regardless, which empties the bar for a new run.
  if (v == 0.0 || std::fabs(v - lastPercentage_) > 1.0) {
    lastPercentage_ = v;
    bar.fraction = std::clamp(v / 100.0, 0.0, 1.0);
  }
  if (v < 0.001) {
    bar.text = " ";
    return bar;
  }
  const double delta = now - last_;
  // Less than half a second after the last text the bar keeps it, though a fraction set above is
  // still returned. last_ and lastBytes_ stay put, so the next rate covers the whole interval.
  if (delta < 0.5) return bar;
  last_ = now;
  const std::string remaining = remainingText(now - start_, v);
  // The old rate keeps a weight of 0.64 per second, however often updates come: two steps of half
  // a second give 0.8 * 0.8. From a rate of 0, 1000 bytes in one second give 360.
  const double alpha = std::pow(0.64, delta);
  rate_ = (written - lastBytes_) * (1 - alpha) / delta + alpha * rate_;
  lastBytes_ = written;
  bar.text = rate_ > 99.0 ? fmt::format("{}  ({})", remaining, rate2str(rate_)) : remaining;
  return bar;
}

// ---------------------------------------------------------------- the window's progress

namespace {

struct ProgressState {
  GlobalProgress bar;
  bool firstLocal = true, secondLocal = true;
};

ProgressState& progress() {
  static auto* p = new ProgressState;
  return *p;
}

double written() { return transferStats().writtenHere + transferStats().writtenThere; }

void showBar(const GlobalProgress::Bar& b) {
  GtkProgressBar* pb = mainWindow().progressBar;
  if (b.fraction) gtk_progress_bar_set_fraction(pb, *b.fraction);
  if (b.text) gtk_progress_bar_set_text(pb, b.text->c_str());
}

}  // namespace

void initGlobalProgress(Zutil::ByteCount total) {
  auto& p = progress();
  const auto [r1, r2] = Globals::roots();
  p.firstLocal = std::holds_alternative<Common::LocalHost>(r1.first);
  p.secondLocal = std::holds_alternative<Common::LocalHost>(r2.first);
  p.bar.init(total, seams().clock(), written());
  displayGlobalProgress(0.0);
}

void showGlobalProgress(Zutil::ByteCount bytes) { showBar(progress().bar.show(bytes, seams().clock(), written())); }

void displayGlobalProgress(double percentage) {
  showBar(progress().bar.display(percentage, seams().clock(), written()));
}

void showProgress(Zutil::ItemId item, Zutil::ByteCount bytes, const std::string& tag) {
  const int i = Zutil::ItemIds::toLine(item);
  auto& rows = displayedRows();
  // An item without a displayed row is dropped entirely: its bytes reach neither the bar nor the
  // totals.
  if (i < 0 || static_cast<std::size_t>(i) >= rows.size()) return;
  rowState& row = rows[static_cast<std::size_t>(i)];
  row.bytesDone += bytes;
  const std::string text = itemProgressText(row.bytesDone, row.bytesTotal, tag, Trace::enabled("progress"));
  ItemList& list = *mainWindow().list;
  if (list.text(i, 3) != text || list.image(i, 3)) list.setText(i, 3, text);
  // Runs before the totals below are raised, so these bytes enter the rate at a later update.
  showGlobalProgress(bytes);
  gtk_sync(false);
  const auto* d = std::get_if<Common::Different>(&row.item.outcome);
  // Without a difference there is no direction to tell the sides apart, so the bytes move the bar
  // but are left out of the totals.
  if (!d) return;
  auto& st = transferStats();
  const auto& p = progress();
  (writtenHere(d->diff.currentDirection, p.firstLocal, p.secondLocal) ? st.writtenHere : st.writtenThere) +=
      static_cast<double>(bytes);
}

}  // namespace Uigtk2
