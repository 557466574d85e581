/*
 * Tests pattern lists that decide whether a path matches and which string is associated with it. A
 * predicate is created under a preference name, filled through intern, loadStrings or
 * addDefaultPatterns, and queried with test, assoc or assoc_all. Queries work on a compiled form
 * that has to follow changes to the patterns, the defaults and the case mode, so several tests
 * alter one of these between queries on the same predicate.
 */
#include "fs/pred.hpp"

#include <gtest/gtest.h>

#include "fs/case.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

using Prefs::BoolWithDefaultValue;

// Every preference back at its default afterwards (reset_ runs last), and
// the predicates of a test registered in a registry of their own.
class PredTest : public testing::Test {
 protected:
  struct Reset {
    ~Reset() { Prefs::resetToDefaults(); }
  } reset_;
  // Declared after reset_, so it is destroyed before it: members go in reverse order.
  Prefs::TestScope scope_;

  // A predicate whose user patterns are exactly the given list; intern replaces the list instead
  // of adding to it.
  static Pred make(const std::vector<std::string>& patterns) {
    Pred p = Pred::create("testpred");
    Pred::intern(p, patterns);
    return p;
  }
  // Returns the message with which a pattern is refused, or "(accepted)", so that a table can hold
  // both outcomes as text.
  static std::string illegal(const std::string& pattern) {
    try {
      Pred::check(pattern);
    } catch (const Prefs::IllegalValue& e) {
      return e.text;
    }
    return "(accepted)";
  }
};

// Name looks at the last component only, so "a/x.tmp/y" fails. Path and Regex must cover the whole
// path, and a glob star neither crosses a slash nor matches a leading dot. BelowPath takes the
// path itself and what lies under it, but not a sibling such as "ab". Spaces around the pattern
// are dropped, and the part after "->" does not take part in matching.
TEST_F(PredTest, MatchTable) {
  struct Row {
    const char* pattern;
    const char* path;
    bool match;
  } rows[] = {
      {"Name *.tmp", "a/b/x.tmp", true},    {"Name *.tmp", "x.tmp", true},        {"Name *.tmp", ".tmp", false},
      {"Name *.tmp", "a/x.tmp/y", false},   {"Name .*", "a/.hidden", true},       {"Name {a,b}.o", "a.o", true},
      {"Name {a,b}.o", "b.o", true},        {"Name {a,b}.o", "c.o", false},       {"Path a/*", "a/b", true},
      {"Path a/*", "a/b/c", false},         {"Path a/*", "a/.b", false},          {"BelowPath a", "a", true},
      {"BelowPath a", "a/b", true},         {"BelowPath a", "a/b/c", true},       {"BelowPath a", "ab", false},
      {"Regex .*/core", "x/core", true},    {"Regex .*/core", "x/y/core", true},  {"Regex .*/core", "core", false},
      {"Regex core", "core", true},         {"Regex core", "x/core", false},      {"Regex core", "cores", false},
      {"Name   spaced  ", "d/spaced", true}, {"Path a -> tag", "a", true},         {"Name *.TXT", "a.txt", false},
      {"Path  a/b", "a/b", true},
  };
  // One predicate serves all rows, so each intern must also displace the compiled form of the row
  // before.
  Pred p = Pred::create("testpred");
  for (const auto& r : rows) {
    Pred::intern(p, {r.pattern});
    EXPECT_EQ(Pred::test(p, r.path), r.match) << r.pattern << " on " << r.path;
  }
}

// With no patterns, even the empty path does not match, and assoc throws NotFound instead of
// returning an empty string.
TEST_F(PredTest, EmptyPredicateMatchesNothing) {
  Pred p = Pred::create("testpred");
  EXPECT_FALSE(Pred::test(p, ""));
  EXPECT_FALSE(Pred::test(p, "a"));
  EXPECT_TRUE(Pred::extern_associated_strings(p).empty());
  EXPECT_THROW(Pred::assoc(p, "a"), NotFound);
}

// Keywords are case-sensitive, must open the string and need something after them, so "name foo",
// " Name x" and a bare "Name" are all refused. The association is cut off before the slash check:
// the BelowPath message quotes "BelowPath /abs " with the space that stood before the arrow.
TEST_F(PredTest, MalformedPatterns) {
  struct Row {
    const char* pattern;
    const char* text;
  } rows[] = {
      {"Path /abs", "Malformed pattern: \"Path /abs\"\n'Path' patterns may not begin with a slash; only relative "
                    "paths are allowed."},
      {"BelowPath /abs -> x", "Malformed pattern: \"BelowPath /abs \"\n'BelowPath' patterns may not begin with a "
                              "slash; only relative paths are allowed."},
      {"Name a -> x -> y", "Malformed pattern: \"Name a -> x -> y\"\nOnly one instance of -> allowed."},
      {"Name [", "Malformed pattern \"Name [\"."},
      {"Regex a(", "Malformed pattern \"Regex a(\"."},
      {"name foo", "bad pattern: name foo\nA pattern must be introduced by one of the following keywords:\n    "
                   "Name, Path, BelowPath or Regex."},
      {"Name", "bad pattern: Name\nA pattern must be introduced by one of the following keywords:\n    Name, "
               "Path, BelowPath or Regex."},
      {" Name x", "bad pattern:  Name x\nA pattern must be introduced by one of the following keywords:\n    "
                  "Name, Path, BelowPath or Regex."},
  };
  for (const auto& r : rows) EXPECT_EQ(illegal(r.pattern), r.text) << r.pattern;
  // An empty association is legal; AssociationsInOrder shows how it is returned.
  EXPECT_EQ(illegal("Name foo ->"), "(accepted)");
}

TEST_F(PredTest, SettingThePreferenceChecksAndPrepends) {
  Pred p = Pred::create("testpred");
  Prefs::loadStrings({"testpred = Name a", "testpred = Name b"});
  // Each loaded line goes to the front, so the later "Name b" is listed first.
  EXPECT_EQ(Pred::extern_(p), (std::vector<std::string>{"Name b", "Name a"}));
  try {
    Prefs::loadStrings({"testpred = Path /x"});
    ADD_FAILURE() << "a bad pattern was accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_NE(e.text.find("'Path' patterns may not begin with a slash"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("line 1"), std::string::npos) << e.text;
  }
  // The refused line must leave the earlier list intact and still usable.
  EXPECT_EQ(Pred::extern_(p), (std::vector<std::string>{"Name b", "Name a"}));
  EXPECT_TRUE(Pred::test(p, "d/b"));
  EXPECT_EQ(Prefs::documentation("testpred").summary, "add a pattern to the testpred list");
  EXPECT_TRUE(Prefs::documentation("testpred").basic);
  // The returned predicate is dropped, because create itself registers the preference whose
  // documentation is read here.
  Pred::create("advpred", false, true, "doc");
  EXPECT_FALSE(Prefs::documentation("advpred").basic);
  EXPECT_EQ(Prefs::documentation("advpred").doc, "doc");
}

TEST_F(PredTest, AssociationsInOrder) {
  Pred p = Pred::create("testpred");
  // Added one after the other: the newest user pattern comes first.
  Prefs::loadStrings({"testpred = Name *.c -> old", "testpred = Name x.* -> new", "testpred = Name *.o",
                      "testpred = Name foo ->"});
  Pred::addDefaultPatterns(p, {"Path d/* -> default"});
  // Defaults come before user patterns, and these run from newest to oldest. "Name *.o" has no
  // association and is left out, while "Name foo ->" contributes an empty string.
  EXPECT_EQ(Pred::extern_associated_strings(p), (std::vector<std::string>{"default", "", "new", "old"}));
  // "x.c" fits both "*.c" and "x.*"; the first match in list order wins, and "x.*" was added
  // later.
  EXPECT_EQ(Pred::assoc(p, "x.c"), "new");
  EXPECT_EQ(Pred::assoc(p, "d/x.c"), "default");
  // A matched pattern with an empty association gives "", which differs from the NotFound raised
  // below.
  EXPECT_EQ(Pred::assoc(p, "y/foo"), "");
  EXPECT_EQ(Pred::assoc_all(p, "d/x.c"), (std::vector<std::string>{"default", "new", "old"}));
  // "a.o" matches, but only through a pattern without an association, so test is true while assoc
  // has nothing to return.
  EXPECT_TRUE(Pred::assoc_all(p, "a.o").empty());
  EXPECT_TRUE(Pred::test(p, "a.o"));
  EXPECT_THROW(Pred::assoc(p, "a.o"), NotFound);
}

TEST_F(PredTest, RecompilesWhenPatternsOrDefaultsChange) {
  Pred p = make({"Name a"});
  EXPECT_TRUE(Pred::test(p, "a"));
  EXPECT_FALSE(Pred::test(p, "b"));
  Pred::intern(p, {"Name b"});
  EXPECT_FALSE(Pred::test(p, "a"));
  EXPECT_TRUE(Pred::test(p, "b"));
  Pred::addDefaultPatterns(p, {"Name c"});
  EXPECT_TRUE(Pred::test(p, "c"));
  // Defaults accumulate: "Name c" from the call before must still match.
  Pred::addDefaultPatterns(p, {"Name d"});
  EXPECT_TRUE(Pred::test(p, "c"));
  EXPECT_TRUE(Pred::test(p, "d"));
  // A malformed default is reported again at each query.
  Pred::addDefaultPatterns(p, {"Path /bad"});
  // "c" matches an earlier default, yet the query throws, because the whole list has to compile
  // first. The second query shows that a failed compilation is not remembered as done.
  EXPECT_THROW(Pred::test(p, "c"), Prefs::IllegalValue);
  EXPECT_THROW(Pred::test(p, "c"), Prefs::IllegalValue);
}

TEST_F(PredTest, CaseModeChangesRecompile) {
  // The pattern holds the accented letter as one code point (C3 A9). The decomposed path spells it
  // as a plain e plus a combining accent (CC 81), so the two are equal only after Unicode
  // normalisation. The patterns are not set again in this test, so each change of result comes
  // from the case mode.
  Pred p = make({"Name *.TXT", "Path caf\xC3\xA9/x -> accent"});
  const std::string decomposed = "cafe\xCC\x81/x";
  EXPECT_FALSE(Pred::test(p, "a.txt"));
  EXPECT_FALSE(Pred::test(p, decomposed));

  // Set before Case::init, whose choice of mode depends on it: the same init arguments give a
  // Latin-1 mode now and a Unicode mode once it is back at Default.
  Prefs::set(Case::unicode(), BoolWithDefaultValue::False);
  Case::init(true, false);
  ASSERT_EQ(Case::ops().mode(), Case::caseMode::Latin1CaseInsensitive);
  EXPECT_TRUE(Pred::test(p, "a.txt"));
  EXPECT_TRUE(Pred::test(p, "A.TXT"));
  // Letter case is folded here, but the accent is the same two bytes as in the pattern. The
  // decomposed spelling has other bytes and still fails.
  EXPECT_EQ(Pred::assoc(p, "CAF\xC3\xA9/X"), "accent");
  EXPECT_FALSE(Pred::test(p, decomposed));

  Prefs::set(Case::unicode(), BoolWithDefaultValue::Default);
  Case::init(true, false);
  ASSERT_EQ(Case::ops().mode(), Case::caseMode::UnicodeCaseInsensitive);
  EXPECT_TRUE(Pred::test(p, "a.txt"));
  EXPECT_TRUE(Pred::test(p, decomposed));
  EXPECT_EQ(Pred::assoc(p, "CAFE\xCC\x81/X"), "accent");

  // Normalisation without case folding: the decomposed path matches, "a.txt" does not match
  // "*.TXT".
  Case::init(false, true);
  ASSERT_EQ(Case::ops().mode(), Case::caseMode::UnicodeCaseSensitive);
  EXPECT_FALSE(Pred::test(p, "a.txt"));
  EXPECT_TRUE(Pred::test(p, decomposed));

  Case::init(false, false);
  EXPECT_FALSE(Pred::test(p, "a.txt"));
  EXPECT_FALSE(Pred::test(p, decomposed));
}

TEST_F(PredTest, TraceLine) {
  Pred p = make({"Name a"});
  Trace::enable("pred", true);
  // Trace lines go to stderr, so capturing has to start before the queries.
  testing::internal::CaptureStderr();
  Pred::test(p, "x/a");
  Pred::test(p, "b");
  std::string err = testing::internal::GetCapturedStderr();
  Trace::enable("pred", false);
  // The line shows the whole path that was queried, not just the component that matched.
  EXPECT_NE(err.find("testpred 'x/a' = true\n"), std::string::npos) << err;
  EXPECT_NE(err.find("testpred 'b' = false\n"), std::string::npos) << err;
}

TEST_F(PredTest, AliasSetsTheSamePreference) {
  Pred p = Pred::create("testpred");
  Pred::alias(p, "tp");
  // Set through the alias but queried through the original predicate, which shows that both names
  // share one list.
  Prefs::loadStrings({"tp = Name z"});
  EXPECT_TRUE(Pred::test(p, "y/z"));
}

}  // namespace
