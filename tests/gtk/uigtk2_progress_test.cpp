// The progress display's arithmetic on a fake clock, and the item texts.
#include <gtest/gtest.h>

#include <string>

#include "gtk/uigtk2_windows.hpp"

namespace {

using Uigtk2::GlobalProgress;

TEST(ProgressTest, BarFractionAndText) {
  GlobalProgress g;
  g.init(1000, 100.0, 0.0);
  // init ends with an empty bar.
  auto b = g.display(0.0, 100.0, 0.0);
  EXPECT_EQ(b.fraction, 0.0);
  EXPECT_EQ(b.text, " ");
  // 0 -> 0.5 %: the fraction stays (not above one point), the text too
  // until half a second has passed.
  b = g.show(5, 100.1, 5.0);
  EXPECT_FALSE(b.fraction);
  EXPECT_FALSE(b.text);
  b = g.show(0, 100.6, 5.0);
  EXPECT_FALSE(b.fraction);
  ASSERT_TRUE(b.text);
  // 50 % after 30 s: 00:30 left, and the rate once above 99 bytes a second.
  GlobalProgress h;
  h.init(1000, 0.0, 0.0);
  b = h.show(500, 30.0, 30000.0);
  EXPECT_EQ(b.fraction, 0.5);
  EXPECT_EQ(b.text, "00:30 remaining  (" + Uigtk2::rate2str(h.rate()) + ")");
  EXPECT_GT(h.rate(), 99.0);
  GlobalProgress slow;
  slow.init(1000, 0.0, 0.0);
  EXPECT_EQ(slow.show(500, 30.0, 10.0).text, "00:30 remaining");
}

TEST(ProgressTest, RemainingTexts) {
  EXPECT_EQ(Uigtk2::remainingText(30.0, 50.0), "00:30 remaining");
  EXPECT_EQ(Uigtk2::remainingText(3725.0, 50.0), "62:05 remaining");
  EXPECT_EQ(Uigtk2::remainingText(1.0, 100.0), "00:00 remaining");
  // A month at 0.001 %: more seconds than 32 bits hold.
  EXPECT_EQ(Uigtk2::remainingText(86400.0 * 30, 0.001), "4319956800:00 remaining");
}

TEST(ProgressTest, OverallTotalOfZeroFillsTheBar) {
  GlobalProgress g;
  g.init(0, 10.0, 0.0);
  auto b = g.show(100, 10.1, 100.0);
  EXPECT_EQ(b.fraction, 1.0);
  EXPECT_FALSE(b.text);
  b = g.show(100, 10.6, 200.0);
  EXPECT_EQ(b.text->rfind("00:00 remaining", 0), 0u);
}

TEST(ProgressTest, ItemTexts) {
  EXPECT_EQ(Uigtk2::itemProgressText(250, 1000, "t", false), " 25%");
  EXPECT_EQ(Uigtk2::itemProgressText(250, 1000, "t", true), "t/ 25%");
  EXPECT_EQ(Uigtk2::itemProgressText(250, 0, "t", false), "start ");
  EXPECT_EQ(Uigtk2::itemProgressText(0, 1000, "t", false), "start ");
  EXPECT_EQ(Uigtk2::itemProgressText(5000, 1000, "t", false), "100%");
  // Past 32 bits.
  EXPECT_EQ(Uigtk2::itemProgressText(3'000'000'000LL, 6'000'000'000LL, "t", false), " 50%");
}

TEST(ProgressTest, WrittenCounters) {
  using D = Common::direction;
  struct Case {
    D d;
    bool l1, l2, here;
  };
  const Case cases[] = {
      {Common::Replica1ToReplica2{}, true, false, false},  // to a remote second root
      {Common::Replica1ToReplica2{}, true, true, true},
      {Common::Replica2ToReplica1{}, false, true, false},
      {Common::Replica2ToReplica1{}, true, false, true},
      {Common::Merge{}, false, false, true},
      {Common::Conflict{""}, false, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Uigtk2::writtenHere(c.d, c.l1, c.l2), c.here);
}

}  // namespace
