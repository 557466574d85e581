/*
 * Exercises the preference registry from registration to printed help. Tests create preferences
 * under names, change them through typed setters, "name = value" strings or dumped data, then read
 * them back through the handles that creation returned. Besides its value, a preference has a mark
 * telling whether it was set explicitly, which decides if a new default may still replace the
 * value. Errors that would end the program are caught as text and compared. The integer and
 * boolean parsers are also tested directly.
 */
#include "zbase/prefs.hpp"

#include <gtest/gtest.h>

#include "support/raised.hpp"
#include "zbase/util.hpp"

namespace {

using Prefs::BoolWithDefaultValue;
using Prefs::PrefKind;

using TestSupport::fatalText;

// Holds a scope for the length of each test. The tests register names such as "b" and "p" again
// and again, and a second registration in one registry is fatal.
class PrefsTest : public testing::Test {
 protected:
  Prefs::TestScope scope;
};

TEST_F(PrefsTest, CreationKindsSummariesAndPrintedForms) {
  // The first character of the summary sets visibility: "!" makes the preference advanced, "*"
  // hides it, and neither is part of the shown text. A boolean that defaults to true has this
  // added to its summary.
  auto on = Prefs::createBool("on", true, "is on", "doc on");
  auto off = Prefs::createBool("off", false, "!is off", "");
  auto n = Prefs::createInt("n", -3, "a number", "");
  auto s = Prefs::createString("s", "x", "", "doc s");
  auto l = Prefs::createStringList("l", "a list", "");
  auto b = Prefs::createBoolWithDefault("b", "three", "");
  // A custom preference supplies its own parser and printer. The parser gets the current value
  // too: here it adds, so "c = 4" turns 1 into 5, which prints as "c5".
  auto c = Prefs::create<std::int64_t>(
      "c", 1, "*custom", "doc c", [](const std::int64_t& cur, const std::string& t) { return cur + std::stoll(t); },
      [](const std::int64_t& v) { return std::vector<std::string>{"c" + std::to_string(v)}; });

  EXPECT_EQ(Prefs::documentation("on").summary, "is on (default true)");
  EXPECT_EQ(Prefs::documentation("off").summary, "is off");
  EXPECT_FALSE(Prefs::documentation("off").basic);
  // The empty summary is basic; hidden ones are reported as unknown.
  EXPECT_TRUE(Prefs::documentation("s").basic);
  EXPECT_EQ(Prefs::documentation("s").doc, "doc s");
  auto hidden = Prefs::documentation("c");
  EXPECT_EQ(hidden.summary + hidden.doc, "");
  EXPECT_FALSE(hidden.basic);

  EXPECT_EQ(Prefs::typ("on"), PrefKind::BOOL);
  EXPECT_EQ(Prefs::typ("n"), PrefKind::INT);
  EXPECT_EQ(Prefs::typ("s"), PrefKind::STRING);
  EXPECT_EQ(Prefs::typ("l"), PrefKind::STRING_LIST);
  EXPECT_EQ(Prefs::typ("b"), PrefKind::BOOLDEF);
  EXPECT_EQ(Prefs::typ("c"), PrefKind::UNKNOWN);
  EXPECT_EQ(Prefs::typ("nothing"), PrefKind::UNKNOWN);
  // The names come back sorted, without the hidden "c".
  EXPECT_EQ(Prefs::list(), (std::vector<std::string>{"b", "l", "n", "off", "on", "s"}));

  Prefs::loadStrings({"l = a", "l = b", "c = 4", "b = auto"});
  // Each new element goes to the front of the list, so the last one loaded is read first.
  EXPECT_EQ(Prefs::read(l), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(Prefs::read(c), 5);  // hidden, still settable
  testing::internal::CaptureStderr();
  Prefs::dumpPrefsToStderr();
  // The dump runs from the newest registration to the oldest and includes the hidden preference. A
  // list takes one line per element.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Preferences:\nc = c5\nb = default\nl = b\nl = a\ns = x\nn = -3\noff = false\non = true\n");
  (void)on, (void)off, (void)n, (void)s;
}

TEST_F(PrefsTest, BoolWithDefaultWords) {
  auto b = Prefs::createBoolWithDefault("b", "", "");
  // Matching is case-sensitive, and a word that is not recognised counts as False instead of
  // raising an error, so "TRUE" and the empty text both give False.
  struct Case {
    const char* text;
    BoolWithDefaultValue want;
  } cases[] = {{"yes", BoolWithDefaultValue::True},     {"true", BoolWithDefaultValue::True},
               {"TRUE", BoolWithDefaultValue::False},   {"auto", BoolWithDefaultValue::Default},
               {"default", BoolWithDefaultValue::Default}, {"no", BoolWithDefaultValue::False},
               {"", BoolWithDefaultValue::False}};
  for (auto& c : cases) {
    Prefs::loadStrings({std::string("b = ") + c.text});
    EXPECT_EQ(Prefs::read(b), c.want) << c.text;
  }
}

TEST_F(PrefsTest, SetOverrideDefaultAndReset) {
  auto p = Prefs::createInt("p", 1, "", "");
  // Overriding the default changes the value in force but does not mark the preference as set.
  Prefs::overrideDefault(p, std::int64_t{2});
  EXPECT_EQ(Prefs::read(p), 2);
  EXPECT_FALSE(Prefs::setExplicitly(p));
  Prefs::set(p, std::int64_t{3});
  // Once the value was set explicitly, the override has no effect. readDefault still gives the 1
  // from creation, not the overriding 2 or 4.
  Prefs::overrideDefault(p, std::int64_t{4});
  EXPECT_EQ(Prefs::read(p), 3);
  EXPECT_EQ(Prefs::readDefault(p), 1);
  // Resetting also clears the mark, which is why the next override works again.
  Prefs::resetToDefaults();
  EXPECT_EQ(Prefs::read(p), 1);
  EXPECT_FALSE(Prefs::setExplicitly(p));
  Prefs::overrideDefault(p, std::int64_t{4});
  EXPECT_EQ(Prefs::read(p), 4);
  // Profile and command-line setters mark the preference too.
  Prefs::resetToDefaults();
  Prefs::loadStrings({"p = 7"});
  EXPECT_TRUE(Prefs::setExplicitly(p));
}

TEST_F(PrefsTest, AliasesAreHiddenNamesOfOnePreference) {
  auto p = Prefs::createStringList("p", "a list", "doc");
  Prefs::alias(p, "q");
  Prefs::alias(p, "r");
  // The newest alias comes first and the canonical name last.
  EXPECT_EQ(Prefs::name(p), (std::vector<std::string>{"r", "q", "p"}));
  EXPECT_EQ(Prefs::canonicalName("q"), "p");
  EXPECT_EQ(Prefs::canonicalName("r"), "p");
  EXPECT_EQ(Prefs::canonicalName("p"), "p");
  EXPECT_EQ(Prefs::list(), std::vector<std::string>{"p"});
  // Both aliases feed the same list, so the second value lands in front of the first.
  Prefs::loadStrings({"q = 1", "r = 2"});
  EXPECT_EQ(Prefs::read(p), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(Prefs::listVisiblePrefs().size(), 1u);  // aliases carry no documentation
}

TEST_F(PrefsTest, DuplicateRegistrationIsFatal) {
  Prefs::createBool("twice", false, "", "");
  EXPECT_EQ(fatalText([] { Prefs::createInt("twice", 0, "", ""); }), "Preference twice registered twice");
  auto other = Prefs::createBool("other", false, "", "");
  EXPECT_EQ(fatalText([&] { Prefs::alias(other, "twice"); }), "Preference twice registered twice");
  // The refused alias must not be left behind among the names.
  EXPECT_EQ(Prefs::name(other), std::vector<std::string>{"other"});
}

TEST_F(PrefsTest, DumpAndLoadCarryValuesOnly) {
  auto i = Prefs::createInt("i", 1, "", "");
  auto l = Prefs::createStringList("l", "", "", /*local=*/true);
  auto b = Prefs::createBoolWithDefault("b", "", "");
  Prefs::alias(i, "ii");
  Prefs::set(i, std::int64_t{-42});
  // The explicit length 3 is needed, since the string would otherwise end at its leading zero
  // byte. The zero and the newline show that dumped data carries arbitrary bytes.
  Prefs::set(l, std::vector<std::string>{"x", std::string("\0y\n", 3)});
  Prefs::set(b, BoolWithDefaultValue::True);
  auto dumped = Prefs::dump();
  // One entry per preference: the alias "ii" adds none. The order is b, l, i, so index 2 below is
  // the integer.
  ASSERT_EQ(dumped.size(), 3u);
  EXPECT_EQ(dumped[0].name, "b");  // newest first
  EXPECT_TRUE(dumped[1].local);

  Prefs::resetToDefaults();
  Prefs::load(dumped);
  EXPECT_EQ(Prefs::read(i), -42);
  EXPECT_EQ(Prefs::read(l), (std::vector<std::string>{"x", std::string("\0y\n", 3)}));
  EXPECT_EQ(Prefs::read(b), BoolWithDefaultValue::True);
  EXPECT_FALSE(Prefs::setExplicitly(i));  // the flag stays the receiver's own
  EXPECT_EQ(Prefs::name(i), (std::vector<std::string>{"ii", "i"}));

  // An unknown name is skipped when its entry is marked local, and fatal when it is not.
  Prefs::load({{"peerOnly", true, ""}});  // a local preference the receiver lacks
  EXPECT_EQ(fatalText([] { Prefs::load({{"peerOnly", false, ""}}); }),
            "Preference peerOnly not found: inconsistent Zintra versions??");
  // Truncated or padded data is refused, and the value stays.
  for (std::string bad : {dumped[2].data.substr(0, 5), dumped[2].data + "x", std::string()}) {
    EXPECT_NE(fatalText([&] { Prefs::load({{"i", false, bad}}); }).find("Preference i"), std::string::npos);
    EXPECT_EQ(Prefs::read(i), -42);
  }
}

TEST(PrefsConversions, TextsAndIntegerSyntax) {
  EXPECT_TRUE(Prefs::string2bool("b", "true"));
  EXPECT_FALSE(Prefs::string2bool("b", "false"));
  EXPECT_EQ(fatalText([] { Prefs::string2bool("b", "yes"); }), "b expects a boolean value, but \nyes is not a boolean");
  EXPECT_EQ(fatalText([] { Prefs::string2int("n", "1 "); }), "n expects an integer value, but\n1  is not an integer");

  // An empty want means that the text is refused. Decimal numbers must fit the signed range, but
  // prefixed ones may fill all 64 bits, so sixteen hex f digits read as -1, and a further digit in
  // front is too much. Underscores may separate digits but not come first, even after a prefix.
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-17", -17},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0XfF", 255},
      {"0o17", 15},
      {"0B101", 5},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"0xffffffffffffffff", -1},
      {"0x1ffffffffffffffff", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"_1", std::nullopt},
      {"0x", std::nullopt},
      {"0x_1", std::nullopt},
      {"0b102", std::nullopt},
      {"12a", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(Zarg::parseInt(c.text), c.want) << c.text;
}

TEST_F(PrefsTest, UsageLinesAndFullDocs) {
  Prefs::createBool("batchy", false, "ask no questions", "Batch doc.");
  Prefs::createInt("height", 15, "!height of the window", "");
  Prefs::createString("averyveryverylongname", "", "long", "");
  Prefs::createStringList("secret", "*hidden", "Secret doc.");
  Prefs::createString("nosummary", "", "", "");
  // The text starts in a fixed column, and a name too long for it is followed by a single space.
  // Strings show "xxx", integers "n" and booleans no argument. Hidden preferences and those
  // without a summary are left out.
  EXPECT_EQ(Prefs::oneLineDocs("Usage: z"),
            "Usage: z\n"
            "Basic options: \n"
            " -averyveryverylongname xxx long\n"
            " -batchy            ask no questions\n"
            "\nAdvanced options: \n"
            " -height n          height of the window\n");
  testing::internal::CaptureStderr();
  // Here the long documentation decides: the hidden "secret" appears because it has some, while
  // "height" is omitted because it has none.
  Prefs::printFullDocs();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\\begin{description}\n"
            "\\item [{batchy \\tt }]\nBatch doc.\n\n"
            "\\item [{secret \\tt xxx}]\nSecret doc.\n\n"
            "\\end{description}\n");
}

}  // namespace
