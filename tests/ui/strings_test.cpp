// The built-in manual: its sections, their order and texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/zutil.hpp"
#include "ui/strings.hpp"
#include "zbase/prefs.hpp"

namespace {

// Sections are compared by position, since several have an empty name and a name alone would not
// identify them.
TEST(Strings, SectionsInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"about", "About Zintra"},
      {"", "Overview"},
      {"", "Preface"},
      {"people", "People"},
      {"lists", "Mailing Lists and Bug Reporting"},
      {"status", "Development Status"},
      {"copying", "Copying"},
      {"ack", "Acknowledgements"},
      {"install", "Installation"},
      {"tutorial", "Tutorial"},
      {"basics", "Basic Concepts"},
      {"failures", "Invariants"},
      {"", "Reference Guide"},
      {"running", "Running Zintra"},
      {"ssh", "Installing Ssh"},
      {"news", "Changes in Version 2.49.543"},
      {"", "Junk"},
  };
  const auto sections = Strings::manualSections();
  // This must stop the test on a mismatch, because the loop indexes `expected` by the position in
  // `sections`.
  ASSERT_EQ(sections.size(), expected.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(sections[i].title);
    EXPECT_EQ(sections[i].name, expected[i].first);
    EXPECT_EQ(sections[i].title, expected[i].second);
    // The first section is the version banner and is compared whole. The others must open with
    // their title on a line of its own: for "People" the first 7 bytes are "People\n".
    if (i == 0)
      EXPECT_EQ(sections[i].text, std::string("Zintra File Synchronizer\nVersion ") + Zutil::versionText() + "\n");
    else
      EXPECT_EQ(sections[i].text.substr(0, sections[i].title.size() + 1), sections[i].title + "\n");
    // With unsigned char, bytes from 0x80 up compare as large values and not as negative ones.
    // Tabs and carriage returns are refused as well.
    for (unsigned char c : sections[i].text)
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(c);
  }
}

TEST(Strings, ReferenceListsEveryPreference) {
  std::string running;
  for (const auto& s : Strings::manualSections())
    if (s.name == "running") running = s.text;
  const auto names = Prefs::list();
  // Without a lower bound, an empty registry would let the loop below pass without checking a
  // thing.
  ASSERT_GT(names.size(), 20u);
  // The newline and indent tie the match to the start of an entry, so a mention within a sentence
  // does not count.
  for (const auto& n : names) EXPECT_NE(running.find("\n    -" + n), std::string::npos) << n;
  // Hidden preferences stay hidden.
  EXPECT_EQ(running.find("-prefsdocs"), std::string::npos);
}

TEST(Strings, ReferenceFollowsTheRegistry) {
  // The list is made when the manual is asked for.
  Prefs::TestScope scope;
  Prefs::createBool("brandnewflag", false, "a flag for this test", "Set it to see it in the \\verb|manual|.");
  std::string running;
  for (const auto& s : Strings::manualSections())
    if (s.name == "running") running = s.text;
  // The name is indented by 4 spaces and both texts by 8, with a blank line between the short and
  // the long one. The \verb markup is gone, as docToPlain would leave it.
  EXPECT_NE(running.find("    -brandnewflag\n        a flag for this test\n\n        Set it to see it in the manual.\n"),
            std::string::npos)
      << running.substr(running.find("Preferences"));
}

// The character after \verb is its delimiter, so between plus signs a bar is ordinary text. An
// unclosed group or \verb loses its markup but keeps its text. A double backslash becomes a
// newline, and the spaces around it stay.
TEST(Strings, DocToPlain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"the \\verb|ignore| clauses", "the ignore clauses"},
      {"\\verb+a|b+ c", "a|b c"},
      {"\\texttt{addprefsto \\ARG{filename}} here", "addprefsto filename here"},
      {"{\\tt zintra} and {\\em all}", "zintra and all"},
      {"See \\sectionref{symlinks}{Symbolic Links} for more", "See \"Symbolic Links\" for more"},
      {"a \\\\ b", "a \n b"},
      {"50\\% and \\_x", "50% and _x"},
      {"unclosed \\verb|tail", "unclosed tail"},
      {"unclosed {\\tt group", "unclosed group"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Strings::docToPlain(in), out) << in;
}

}  // namespace
