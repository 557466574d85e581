// The Windows system's path and command-line rules, which are plain string
// functions: checked here on every build, and against the system's own
// parsing in the Windows tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/system_impl.hpp"

namespace {

TEST(ExtendedPath, PrefixesAbsoluteDriveAndUncPathsOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"c:/a/b", "\\\\?\\c:\\a\\b"},
      {"C:\\a/b", "\\\\?\\C:\\a\\b"},
      {"//srv/share/d", "\\\\?\\UNC\\srv\\share\\d"},
      {"\\\\srv\\share\\", "\\\\?\\UNC\\srv\\share\\"},
      {"a/b", "a/b"},                  // relative: unchanged, slashes kept
      {"c:", "c:"},                    // a bare drive
      {"c:a", "c:a"},                  // drive-relative
      {"//srv/share", "//srv/share"},  // no separator after the share
      {"/a/b", "/a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(System_impl::extendedPath(c.in, true), c.out) << c.in;
    EXPECT_EQ(System_impl::extendedPath(c.in, false), c.in) << c.in;
  }
}

// The standard parsing of the arguments after the program's name, as
// CommandLineToArgvW does it.
std::vector<std::string> parseArgs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); i++) {
      std::size_t bs = 0;
      while (i < line.size() && line[i] == '\\') bs++, i++;
      if (i < line.size() && line[i] == '"') {
        arg.append(bs / 2, '\\');
        if (bs % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          i++;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      arg.append(bs, '\\');
      if (i == line.size()) break;
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      arg += line[i];
    }
    out.push_back(arg);
  }
  return out;
}

TEST(MakeCmdline, TheStandardParsingGivesBackEveryArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", "say \"hi\""},
      {"dir\\", "next"},        // a trailing backslash must not swallow the quote
      {"a b\\", "c"},           // the same inside a quoted argument
      {"", "x", ""},            // empty arguments are kept
      {"tab\there", "nl\nhere"},
      {"\\\\server\\share", "back\\\\\"slash"},
      {"\"", "\\", "\\\"", "\\\\"},
  };
  for (const auto& args : cases) {
    const std::string line = System_impl::make_cmdline(args);
    EXPECT_EQ(parseArgs(line), args) << line;
  }
}

TEST(MakeCmdline, QuotesOnlyWhereNeeded) {
  EXPECT_EQ(System_impl::make_cmdline({"a", "b\\c"}), "a b\\c");
  EXPECT_EQ(System_impl::make_cmdline({"a b\\"}), "\"a b\\\\\"");
  EXPECT_EQ(System_impl::make_cmdline({""}), "\"\"");
  EXPECT_EQ(System_impl::make_cmdline({"x\"y"}), "\"x\\\"y\"");
}

}  // namespace
