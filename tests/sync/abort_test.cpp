/*
 * Checks when work on an item is called off: after enough errors of its own, or at once for all
 * items. Abort::check throws in that case, and the tests compare the text of what it throws, with
 * "(no failure)" standing for a normal return.
 */
#include "sync/abort.hpp"

#include <gtest/gtest.h>

#include "support/raised.hpp"
#include "zbase/util.hpp"

namespace {

class AbortTest : public testing::Test {
 protected:
  // Error counts and preferences are global, so both are reset before and after each test.
  void SetUp() override {
    Prefs::resetToDefaults();
    Abort::reset();
  }
  void TearDown() override {
    Prefs::resetToDefaults();
    Abort::reset();
  }
  static std::string checked(Zutil::ItemId id) {
    return TestSupport::transientText([&] { Abort::check(id); });
  }
};

TEST_F(AbortTest, CountsPerItemUpToMaxerrors) {
  EXPECT_EQ(checked(1), "(no failure)");
  // With the default limit a single error is enough.
  Abort::file(1);
  EXPECT_EQ(checked(1), "Aborted");
  EXPECT_EQ(checked(2), "(no failure)");  // another item's count does not matter
  EXPECT_EQ(checked(Zutil::ItemIds::dummy), "(no failure)");
  Abort::reset();
  EXPECT_EQ(checked(1), "(no failure)");
  EXPECT_EQ(Abort::errorCount(1), 0);

  Prefs::set(Abort::maxerrors(), std::int64_t{3});
  for (int i = 0; i < 2; i++) Abort::file(7);
  EXPECT_EQ(checked(7), "(no failure)");
  // Adds to the same count as Abort::file. Two errors passed under a limit of 3; the third reaches
  // it and aborts.
  Abort::bumpErrorCount(7);
  EXPECT_EQ(Abort::errorCount(7), 3);
  EXPECT_EQ(checked(7), "Aborted");
}

TEST_F(AbortTest, AllStopsEveryItemUntilReset) {
  Abort::all();
  EXPECT_EQ(checked(1), "Aborted");
  EXPECT_EQ(checked(2), "Aborted");
  Abort::reset();
  EXPECT_EQ(checked(1), "(no failure)");
}

TEST_F(AbortTest, TestExceptionIsExactlyTheTransientAborted) {
  EXPECT_TRUE(Abort::testException(std::make_exception_ptr(Util::Transient("Aborted"))));
  // One trailing space is enough to fail: both the type and the whole text must match.
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(Util::Transient("Aborted "))));
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(Util::Fatal("Aborted"))));
}

}  // namespace
