// The statistics window: rate texts, graph scaling, the sampling counter
// and the window itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/xvfb.hpp"
#include "remote/remote.hpp"

namespace {

TEST(StatsTest, RateTexts) {
  const std::pair<double, const char*> cases[] = {
      {0.0, " "},           {99.0, " "},           {100.0, "0.10 KiB/s"},  {990.0, "0.99 KiB/s"},
      {991.0, "1.0 KiB/s"}, {9900.0, "9.9 KiB/s"}, {9901.0, "10 KiB/s"},    {999000.0, "999 KiB/s"},
      {999001.0, "1.0 MiB/s"}, {9900000.0, "9.9 MiB/s"}, {9900001.0, "10 MiB/s"}, {3.5e12, "3500000 MiB/s"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(Uigtk2::rate2str(r), text) << r;
  EXPECT_EQ(Uigtk2::kib2str(0.0), "0 B");
  // Past 32 bits, no unit scaling.
  EXPECT_EQ(Uigtk2::kib2str(5e9), "5000000000 B");
}

TEST(StatsTest, GraphScaleFollowsItsMaximum) {
  Uigtk2::GraphModel g(4, 50);
  using D = Uigtk2::GraphModel::Draw;
  EXPECT_EQ(g.push(0.5), D::None);  // inactive: only collects
  g.active = true;
  EXPECT_EQ(g.push(0.8), D::Scroll);
  // Above the scale: redraw with a larger one.
  EXPECT_EQ(g.push(4.0), D::Redraw);
  g.rescale();
  EXPECT_DOUBLE_EQ(g.scale(), 1.5 * 1.5 * 1.5 * 1.5);  // 5.0625, the first >= 4
  EXPECT_EQ(g.scaleOf(4.0), static_cast<int>(50 * 4.0 / 5.0625));
  // While the 4.0 is among the samples the scale stays; once it leaves, the
  // maximum (3.0) is below two thirds of the scale and the graph shrinks.
  EXPECT_EQ(g.push(3.0), D::Scroll);
  EXPECT_EQ(g.push(2.0), D::Scroll);
  EXPECT_EQ(g.push(0.1), D::Scroll);
  EXPECT_EQ(g.push(0.1), D::Redraw);
  EXPECT_DOUBLE_EQ(g.maxim(), 3.0);
  g.rescale();
  EXPECT_DOUBLE_EQ(g.scale(), 3.375);
}

TEST(StatsTest, SlopeShadesInSixteenSteps) {
  EXPECT_EQ(Uigtk2::slopeGrey(1, 0, 2), 28672);  // 32767 rounded down
  EXPECT_EQ(Uigtk2::slopeGrey(2, 0, 2), 61440);  // 65535 rounded down to a multiple of 4096
  EXPECT_EQ(Uigtk2::slopeGrey(1, 0, 16), 0);  // 4095: the first step is black
  EXPECT_EQ(Uigtk2::slopeGrey(2, 0, 16), 4096);
}

struct SamplerFixture {
  double sent = 0, recv = 0;
  int timers = 0;
  std::vector<std::pair<double, double>> pushed;
  Uigtk2::StatsSampler s{{[this] { return std::make_pair(sent, recv); }, [this] { timers++; },
                          [this](double a, double b) { pushed.emplace_back(a, b); }, nullptr}};
};

TEST(StatsTest, SamplingRunsTenTicksAfterStop) {
  Uigtk2::transferStats() = {};
  SamplerFixture f;
  f.sent = 1000;
  f.s.start();
  EXPECT_EQ(f.timers, 1);
  EXPECT_EQ(f.s.counter(), -1);
  f.sent = 2000;  // 1000 bytes in half a second
  EXPECT_TRUE(f.s.tick());
  EXPECT_DOUBLE_EQ(f.pushed.back().first, 0.5 * 1000 / 0.5);
  EXPECT_DOUBLE_EQ(Uigtk2::transferStats().longSendRate, 0.2 * 1000 / 0.5);
  f.s.stop();
  // Restarting while the timer runs out keeps the same timer.
  f.s.start();
  EXPECT_EQ(f.timers, 1);
  f.s.stop();
  int ticks = 0;
  while (f.s.tick()) ticks++;
  EXPECT_EQ(ticks + 1, 10);  // exactly ten more ticks, the last ends the timer
  EXPECT_EQ(Uigtk2::transferStats().longSendRate, 0.0);
  EXPECT_EQ(Uigtk2::rate2str(Uigtk2::transferStats().longSendRate), " ");
  // Idle again: a new start adds a new timer.
  f.s.start();
  EXPECT_EQ(f.timers, 2);
}

TEST(StatsTest, StopBeforeAnyTimerLeavesTheNextStartWorking) {
  SamplerFixture f;
  f.s.stop();  // nothing runs: nothing to run out
  EXPECT_EQ(f.s.counter(), 0);
  f.s.start();
  EXPECT_EQ(f.timers, 1);
}

TEST(StatsTest, TableTexts) {
  Uigtk2::TransferStats st;
  st.longRecvRate = 2000;
  st.longSendRate = 20;
  st.writtenHere = 10;
  st.writtenThere = 5e9;
  const auto t = Uigtk2::statsTable(300, 7000000000.0, st);
  EXPECT_EQ(t[0], (std::vector<std::string>{"2.0 KiB/s", " ", "2.0 KiB/s"}));
  EXPECT_EQ(t[1], (std::vector<std::string>{"7000000000 B", "300 B", "7000000300 B"}));
  EXPECT_EQ(t[2], (std::vector<std::string>{"10 B", "5000000000 B", "5000000010 B"}));
}

TEST(StatsGuiTest, WindowShowsItsTableAndHidesOnClose) {
  ZINTRA_NEED_DISPLAY();
  Uigtk2::Statistics st = Uigtk2::statistics();
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(st.window));
  const double sent0 = Remote::totalSent, recv0 = Remote::totalReceived;
  st.start();
  gtk_widget_show(st.window);
  // A transfer: bytes flow while the timer ticks in the main loop.
  for (int i = 0; i < 6; i++) {
    Remote::totalSent += 40000.0 * (i + 1);
    Remote::totalReceived += 150000.0 * (i % 3 + 1);
    const gint64 until = g_get_monotonic_time() + 520000;
    while (g_get_monotonic_time() < until) {
      gtk_main_iteration_do(FALSE);
      g_usleep(5000);
    }
  }
  TestSupport::DialogView v = TestSupport::viewOf(st.window);
  EXPECT_EQ(v.title, "Statistics");
  ASSERT_FALSE(v.buttons.empty());
  EXPECT_EQ(v.buttons.back(), "gtk-close");
  const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
  {
    // Closing hides the window; it stays for the next showing.
    TestSupport::Responder r(TestSupport::Answer::Close, "", keep ? std::string(keep) + "/statistics.png" : "");
    for (int i = 0; i < 100 && r.answered() == 0; i++) {
      gtk_main_iteration_do(FALSE);
      g_usleep(10000);
    }
    EXPECT_EQ(r.answered(), 1);
  }
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(st.window));
  st.stop();
  Remote::totalSent = sent0;
  Remote::totalReceived = recv0;
}

}  // namespace
