/*
 * Drives command-line parsing at two levels: through registered preferences, and directly through
 * a table of option actions. Each case supplies an argument vector and then parses it; the vector
 * and the current index are shared by the whole process, so they must be set before every parse.
 * Successful parses are checked by reading preferences or captured variables. Most errors end the
 * process with status 2, so those cases run as death tests and match what the child wrote to
 * standard error.
 */
#include "zbase/zarg.hpp"

#include <gtest/gtest.h>

#include "system/system.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

using testing::ExitedWithCode;

// A small registry like the programs' own: the options the cases use.
class CmdLineTest : public testing::Test {
 protected:
  // Members are initialised in declaration order, so the scope exists before the first preference
  // is created and is destroyed after the last one. Keep it first.
  Prefs::TestScope scope;
  Prefs::Pref<bool> batch = Prefs::createBool("batch", false, "batch mode", "");
  Prefs::Pref<std::int64_t> height = Prefs::createInt("height", 15, "height", "");
  Prefs::Pref<std::vector<std::string>> root = Prefs::createStringList("root", "root", "");
  Prefs::Pref<std::vector<std::string>> path = Prefs::createStringList("path", "path", "");
  Prefs::Pref<std::vector<std::string>> rest = Prefs::createStringList("rest", "*roots or profile", "");
  // The first function validates the text and throws IllegalValue for anything but "a" or "b"; the
  // second gives the value back as a list of strings.
  Prefs::Pref<std::string> mode = Prefs::create<std::string>(
      "mode", "a", "mode", "",
      [](const std::string&, const std::string& t) {
        if (t != "a" && t != "b") throw Prefs::IllegalValue("mode must be a or b");
        return t;
      },
      [](const std::string& v) { return std::vector<std::string>{v}; });

  // Puts the program name in front as element 0, which is where the "zintra:" prefix of the error
  // texts comes from. The vector is taken by value, so the insertion leaves the caller's table row
  // unchanged.
  void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zintra");
    Zarg::supplyArgv(args);
    Prefs::parseCmdLine("Usage: zintra");
  }
};

TEST_F(CmdLineTest, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    bool batch;
    std::int64_t height;
    // Both lists hold the newest value first: "-root a -root=b" reads back as b, a. An empty
    // argument is kept as an anonymous one, although empty pieces around "=" are dropped.
    std::vector<std::string> root, rest;
  } cases[] = {
      {{"-batch"}, true, 15, {}, {}},
      {{"-batch=true"}, true, 15, {}, {}},
      {{"-batch=false"}, false, 15, {}, {}},
      {{"-batch", "false"}, true, 15, {}, {"false"}},  // a bool never takes the next argument
      {{"-batch="}, true, 15, {}, {}},                  // empty pieces vanish
      {{"-height", "20"}, false, 20, {}, {}},
      {{"-height=20"}, false, 20, {}, {}},
      {{"-height==0x10"}, false, 16, {}, {}},
      {{"-height=", "7"}, false, 7, {}, {}},
      {{"-root", "a", "-root=b"}, false, 15, {"b", "a"}, {}},
      {{"p", "x", "y"}, false, 15, {}, {"y", "x", "p"}},
      {{""}, false, 15, {}, {""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Without the reset, values set by one row would still be there when the next is checked.
    Prefs::resetToDefaults();
    parse(c.args);
    EXPECT_EQ(Prefs::read(batch), c.batch);
    EXPECT_EQ(Prefs::read(height), c.height);
    EXPECT_EQ(Prefs::read(root), c.root);
    EXPECT_EQ(Prefs::read(rest), c.rest);
  }
  // The last row was preceded by a reset and sets only rest, so batch still counts as not set
  // explicitly. Adding a final row that sets batch would break the second check.
  parse({"-height=1"});
  EXPECT_TRUE(Prefs::setExplicitly(height));
  EXPECT_FALSE(Prefs::setExplicitly(batch));
}

// The "-help" row expects empty standard error, because usage text goes to standard output. A
// number too large for 64 bits is reported like a non-number, and "-path=a=b" is garbled because
// two non-empty pieces follow the name.
TEST_F(CmdLineTest, ErrorsPrintTheirTextAndExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  } cases[] = {
      {{"-nosuch"}, "^zintra: unknown option `-nosuch'\\.\n$"},
      {{"-nosuch=1"}, "^zintra: unknown option `-nosuch'\\.\n$"},
      {{"-help"}, "^$"},
      {{"-height=x"}, "^zintra: wrong argument `x'; option `-height' expects an integer\\.\n$"},
      {{"-height", "99999999999999999999"}, "option `-height' expects an integer"},
      {{"-batch=yes"}, "^zintra: wrong argument `yes'; option `-batch' expects a boolean\\.\n$"},
      {{"-root"}, "^zintra: option `-root' needs an argument\\.\n$"},
      {{"-path=a=b"}, "^zintra: Garbled argument -path\\.\n$"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EXIT(parse(c.args), ExitedWithCode(2), c.stderrText);
  }
}

TEST_F(CmdLineTest, UsageGoesToStandardOutput) {
  // A death test can only match standard error, so the child captures its standard output and an
  // exit handler copies it across. The handler must be registered first, since parse does not
  // return here.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        Util::atExit([] {
          std::string out = testing::internal::GetCapturedStdout();
          std::fputs(out.c_str(), stderr);
        });
        parse({"-help"});
      },
      ExitedWithCode(2), "^Usage: zintra\nBasic options: \n -batch             batch mode\n");
}

// A value refused by the preference's own check raises Util::Fatal, which the caller can catch,
// where a malformed integer or boolean exits with status 2. The text is the refusal followed by
// the usage.
TEST_F(CmdLineTest, IllegalValueOfCustomPreferenceIsFatalWithUsage) {
  parse({"-mode", "b"});
  EXPECT_EQ(Prefs::read(mode), "b");
  try {
    parse({"-mode=c"});
    FAIL() << "no Util::Fatal";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text, "mode must be a or b \n" + Prefs::oneLineDocs("Usage: zintra") + "\n");
  }
}

TEST_F(CmdLineTest, ScanRecordsWithoutSetting) {
  Prefs::alias(root, "r");
  // Values are filed under the option name as typed, so "-r" and "-root" stay separate entries
  // even though one is an alias of the other. Integers are normalised, 0x10 becoming "16", and
  // repeated options list the newest first.
  Zarg::supplyArgv({"zintra", "-batch", "-height=0x10", "-r", "a", "-root", "b", "prof", "-batch=false"});
  auto seen = Prefs::scanCmdLine("u");
  std::map<std::string, std::vector<std::string>> want = {
      {"batch", {"false", "true"}}, {"height", {"16"}}, {"r", {"a"}}, {"root", {"b"}}, {"rest", {"prof"}}};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(Prefs::read(batch));
  EXPECT_TRUE(Prefs::read(root).empty());
}

// Does not use the fixture, because that registers rest, which would accept the stray argument.
TEST(CmdLineNoRest, AnonymousArgumentIsRefused) {
  Prefs::TestScope scope;
  Prefs::createBool("batch", false, "batch mode", "");
  Zarg::supplyArgv({"zintra", "-batch", "stray"});
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        Util::atExit([] { std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr); });
        Prefs::parseCmdLine("U");
      },
      ExitedWithCode(2), "^Anonymous arguments not allowed\nU\nBasic options");
}

TEST(ZargParse, OtherActionsAndStartIndex) {
  // The two flags start at opposite values so that both setting and clearing leave a visible
  // change.
  bool flag = false, cleared = true;
  int calls = 0;
  double f = 0;
  std::vector<std::string> restArgs, anon;
  Zarg::Table table = {
      {"-call", Zarg::Call{[&] { ++calls; }}, "calls"},
      {"-set", Zarg::SetFlag{&flag}, "*hidden doc"},
      {"-clear", Zarg::ClearFlag{&cleared}, ""},
      {"-f", Zarg::TakeFloat{[&](double d) { f = d; }}, "a float"},
      {"--", Zarg::TakeRest{[&](const std::string& s) { restArgs.push_back(s); }}, ""},
  };
  Zarg::supplyArgv({"ignored", "prog", "-call", "-set", "-clear", "-f", "2.5", "x", "--", "-call", "y"});
  // The index points at the program name and parsing starts after it, so 1 skips "ignored" and
  // treats "prog" as the program. The "-call" after "--" is collected as plain text, which is why
  // calls stays at 1.
  Zarg::argIndex() = 1;
  Zarg::parse(table, [&](const std::string& a) { anon.push_back(a); }, "u");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(cleared);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(anon, std::vector<std::string>{"x"});
  EXPECT_EQ(restArgs, (std::vector<std::string>{"-call", "y"}));

  // Bad from an action or the anonymous handler is a Message error; an
  // outside start index names the program "(?)".
  Zarg::supplyArgv({"prog", "-f", "1e", "z"});
  Zarg::argIndex() = 0;
  // The empty handler is never reached: "1e" is refused before "z" is looked at.
  EXPECT_EXIT(Zarg::parse(table, {}, "u"), ExitedWithCode(2), "^prog: wrong argument `1e'; option `-f' expects a float");
  Zarg::supplyArgv({"prog", "z"});
  // With -1 no element serves as the program name. The handler throws for whichever argument it
  // gets first, so the text is the same in any case.
  Zarg::argIndex() = -1;
  EXPECT_EXIT(Zarg::parse(table, [](const std::string&) { throw Zarg::Bad("no z here"); }, "u"), ExitedWithCode(2),
              "^\\(\\?\\): no z here\\.\n$");
  Zarg::Table badCall = {{"-boom", Zarg::Call{[] { throw Zarg::Bad("boom failed"); }}, ""}};
  Zarg::supplyArgv({"prog", "-boom"});
  Zarg::argIndex() = 0;
  EXPECT_EXIT(Zarg::parse(badCall, {}, "u"), ExitedWithCode(2), "^prog: boom failed\\.\n$");
}

// The whole text must be a decimal number. Hexadecimal, "inf", "nan" and leading blanks are
// refused here even though the C library's strtod accepts them. The expected values are exactly
// representable, so comparing with equality is fine.
TEST(ZargParse, FloatsAreDecimal) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"2.5", 2.5},          {"-1e3", -1000.0},   {".5", 0.5},          {"7", 7.0},
               {"1e", std::nullopt},  {"", std::nullopt},  {" 1", std::nullopt}, {"0x10", std::nullopt},
               {"inf", std::nullopt}, {"nan", std::nullopt}, {"1.5 ", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(Zarg::parseFloat(c.text), c.want) << c.text;
}

// Entries print in reverse table order. Those with an empty description or one starting with "*"
// are left out, so only -d and -a appear.
TEST(ZargUsage, DocumentedEntriesLastFirst) {
  Zarg::Table table = {{"-a", Zarg::Call{[] {}}, "first"},
                       {"-b", Zarg::Call{[] {}}, "*hidden"},
                       {"-c", Zarg::Call{[] {}}, ""},
                       {"-d", Zarg::Call{[] {}}, "last"}};
  testing::internal::CaptureStdout();
  Zarg::usage(table, "head");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "head\n -d last\n -a first\n");
}

// Nothing supplied: the process's own arguments.  The "threadsafe" style
// runs the check in a fresh copy of this program, where no test has
// supplied a vector yet.
TEST(ZargArgv, DefaultsToTheProcessArguments) {
  // The style is a global flag, so it is saved here and put back at the end to keep other death
  // tests as they were.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The comparison happens in the child and comes back as its exit status. The emptiness check
  // stops two empty vectors from counting as a match.
  EXPECT_EXIT(
      {
        bool same = !Zarg::argv().empty() && Zarg::argv() == System::argv();
        Util::exit(same ? 0 : 1);
      },
      ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
