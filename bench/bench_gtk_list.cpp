// Filling the main window's item list with 100 000 lines, as a detection
// that finds that many items does, against filling a bare list store of the
// same shape with the same texts in the same iteration (ratio = list /
// bare store).  The fill and the first drawing of the visible lines must
// stay well under 2 seconds (seconds counter): it is one batch with the
// list detached from its view, not a redraw per line.  fill_s is the fill
// alone; settle_s the time the view then spends, between events, sizing
// the lines that are not shown (its columns fit their contents).  Runs on
// an X server of its own (Xvfb).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/props.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/xvfb.hpp"
#include "init_modules.hpp"
#include "remote/globals.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 100000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<Uigtk2::rowState> manyRows() {
  std::vector<Uigtk2::rowState> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; i++) {
    Common::replicaContent a, b;
    a.kind = b.kind = Fileinfo::typ::FILE;
    a.changeStatus = Common::replicaStatus::Modified;
    a.props = b.props = Props::defaultFileProps();
    const Common::direction d = i % 3 ? Common::direction(Common::Replica1ToReplica2{})
                                      : Common::direction(Common::Replica2ToReplica1{});
    Common::replicaDiff diff{a, b, {}, {}, d, d};
    const Path p = Path::fromString("dir" + std::to_string(i / 100) + "/file" + std::to_string(i));
    rows.push_back({{p, p, Common::Different{diff}}, 0, 0, std::nullopt});
  }
  return rows;
}

void BM_FillItemList(benchmark::State& state) {
  std::string why;
  if (!TestSupport::guiReady(&why)) {
    state.SkipWithError(("no X server: " + why).c_str());
    return;
  }
  Globals::setRootsForTests({{Common::LocalHost{}, Fspath::fromTrusted("/tmp/one")},
                             {Common::LocalHost{}, Fspath::fromTrusted("/tmp/two")}});
  Uigtk2::MainWindow& w = Uigtk2::createToplevelWindow();
  const auto rows = manyRows();
  double listTime = 0, refTime = 0, fillTime = 0, settleTime = 0, longestStep = 0;
  for (auto _ : state) {
    Uigtk2::displayedRows() = rows;
    Uigtk2::selection().clear();
    auto t0 = Clock::now();
    Uigtk2::displayMain();
    auto tm = Clock::now();
    // Shown: the visible lines drawn.  The view sizes the other lines in
    // the background, between events, as GTK+ does for any long list.
    gtk_widget_queue_draw(GTK_WIDGET(w.list->view()));
    gdk_window_process_all_updates();
    auto t1 = Clock::now();
    // Events are served between the view's steps: the longest step is how
    // long a click may wait meanwhile.
    while (gtk_events_pending()) {
      auto s0 = Clock::now();
      gtk_main_iteration_do(FALSE);
      longestStep = std::max(longestStep, seconds(s0, Clock::now()));
    }
    auto t3 = Clock::now();
    fillTime += seconds(t0, tm);
    settleTime += seconds(t1, t3);
    // The reference: the same texts into a bare store of the same shape.
    t3 = Clock::now();
    GtkListStore* bare = gtk_list_store_new(6, G_TYPE_STRING, GDK_TYPE_PIXBUF, G_TYPE_STRING, GDK_TYPE_PIXBUF,
                                            G_TYPE_STRING, G_TYPE_STRING);
    for (int i = kRows - 1; i >= 0; i--) {
      const Uigtk2::Columns c = Uigtk2::columnsOf(rows, i);
      GtkTreeIter it;
      gtk_list_store_insert_with_values(bare, &it, 0, 0, c.replica1.c_str(), 1, w.right.coloured.get(), 2,
                                        c.replica2.c_str(), 4, " ", 5, c.path.c_str(), -1);
    }
    auto t2 = Clock::now();
    g_object_unref(bare);
    listTime += seconds(t0, t1);
    refTime += seconds(t3, t2);
    state.SetIterationTime(seconds(t0, t1));
    benchmark::DoNotOptimize(w.list->rows());
  }
  state.counters["rows"] = w.list->rows();
  state.counters["seconds"] = listTime / static_cast<double>(state.iterations());
  state.counters["ratio"] = listTime / refTime;
  state.counters["fill_s"] = fillTime / static_cast<double>(state.iterations());
  state.counters["longest_step_ms"] = longestStep * 1000;
  state.counters["settle_s"] = settleTime / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FillItemList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  initModules();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
