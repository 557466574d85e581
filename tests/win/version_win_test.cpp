// The version line of the Windows build names its tool chain and the
// compiler's version in numbers.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/zutil.hpp"

namespace {

TEST(VersionWin, NamesTheCrossToolChainAndItsVersion) {
  const std::string& v = Zutil::versionText();
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(2\.50\.0 \(mingw-w64 g\+\+ [0-9]+\.[0-9]+\.[0-9]+\))"))) << v;
  EXPECT_EQ(Zutil::nameAndVersion(), "zintra " + v);
}

}  // namespace
