/*
 * Exercises reading preference profiles from disk, applying their entries to registered
 * preferences, and appending new entries. Each test writes small files into a temporary directory,
 * which the fixture makes the place where profile names are looked up, then compares entries,
 * preference values or error texts. Reading and applying are separate steps: readAFile returns
 * entries tagged with file and line, and processLines stores their values. The selected profile
 * and the lookup function live outside the fixture, so it sets them before a test and resets them
 * afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

namespace fs = std::filesystem;

using TestSupport::fatalText;

// A state directory of its own and a registry holding what profiles set.
class ProfileTest : public testing::Test {
 protected:
  void SetUp() override {
    Util::supplyFileInZintraDirFn([d = dir](const std::string& n) { return d + "/" + n; });
    Prefs::selectedProfile().reset();
    Prefs::set(Prefs::addprefsto(), std::string());
  }
  void TearDown() override {
    Prefs::resetToDefaults();
    Prefs::selectedProfile().reset();
    Util::supplyFileInZintraDirFn(nullptr);
  }
  void write(const std::string& name, const std::string& contents) { tmp_.writeFile(name, contents); }
  std::string contents(const std::string& name) { return tmp_.readFile(name); }

  Prefs::TestScope scope;
  TestSupport::TempDir tmp_;
  // Declared after tmp_ because members are initialised in declaration order and this one reads
  // tmp_.path().
  const std::string dir = tmp_.path();
  Prefs::Pref<std::vector<std::string>> ignore = Prefs::createStringList("ignore", "", "");
  Prefs::Pref<std::vector<std::string>> root = Prefs::createStringList("root", "", "");
  Prefs::Pref<bool> batch = Prefs::createBool("batch", false, "", "");
  Prefs::Pref<std::int64_t> height = Prefs::createInt("height", 1, "", "");
  Prefs::Pref<std::string> label = Prefs::createString("label", "x", "", "");
};

using Entries = std::vector<Prefs::ProfileEntry>;
std::vector<std::string> show(const Entries& es) {
  std::vector<std::string> out;
  for (auto& e : es) out.push_back(e.file + ":" + std::to_string(e.line) + ":" + e.name + "=" + e.value);
  return out;
}

TEST_F(ProfileTest, LineFormat) {
  write("default.prf",
        "\xEF\xBB\xBFignore = Name *.o\r\n"
        "  # a comment\n"
        "\t \r\n"
        "root = a=b\n"
        "label =\n"
        "   height   =  0x10  \n"
        "batch=true");  // no line end at the end
  auto entries = Prefs::readAFile("default");
  EXPECT_EQ(show(entries), (std::vector<std::string>{"default:1:ignore=Name *.o", "default:4:root=a=b",
                                                     "default:5:label=", "default:6:height=0x10",
                                                     "default:7:batch=true"}));
  Prefs::processLines(entries);
  EXPECT_EQ(Prefs::read(ignore), std::vector<std::string>{"Name *.o"});
  EXPECT_EQ(Prefs::read(root), std::vector<std::string>{"a=b"});
  EXPECT_EQ(Prefs::read(label), "");
  EXPECT_EQ(Prefs::read(height), 16);
  EXPECT_TRUE(Prefs::read(batch));
}

// An include is recognised only when the word starts the line and a space follows. With a tab
// after it or a space before it, the line is taken as an ordinary one and fails for lack of an =.
// The carriage return is removed before the line is quoted.
TEST_F(ProfileTest, GarbledLines) {
  struct Case {
    std::string contents, text;
  } cases[] = {
      {"include a b\n", "File \"p\", line 1:\nGarbled 'include' directive: include a b"},
      {"include \r\n", "File \"p\", line 1:\nGarbled 'include' directive: include "},
      {"include\ta\n", "File \"p\", line 1:\nGarbled line (no '='):\ninclude\ta"},
      {" include a\n", "File \"p\", line 1:\nGarbled line (no '='):\n include a"},
      {"batch = true\n\nno equals sign\r\n", "File \"p\", line 3:\nGarbled line (no '='):\nno equals sign"},
  };
  for (auto& c : cases) {
    write("p.prf", c.contents);
    EXPECT_EQ(fatalText([] { Prefs::readAFile("p"); }), c.text);
  }
}

TEST_F(ProfileTest, ApplyingErrorsNameFileAndLine) {
  // This parser refuses any text. Its IllegalValue is given the file and line prefix, whereas the
  // messages for batch and height arrive without one.
  Prefs::create<std::string>(
      "mode", "a", "", "",
      [](const std::string&, const std::string& t) -> std::string { throw Prefs::IllegalValue("bad mode " + t); },
      [](const std::string& v) { return std::vector<std::string>{v}; });
  struct Case {
    std::string line, text;
  } cases[] = {
      {"nosuch = 1", "File \"<internal>\", line 2: `nosuch' is not a valid option"},
      {"mode = z", "File \"<internal>\", line 2: bad mode z"},
      {"batch = yes", "batch expects a boolean value, but \nyes is not a boolean"},
      {"height = 1.5", "height expects an integer value, but\n1.5 is not an integer"},
  };
  for (auto& c : cases) {
    // Clears what the previous case stored in ignore, so the check below sees only this round's
    // first.
    Prefs::resetToDefaults();
    EXPECT_EQ(fatalText([&] { Prefs::loadStrings({"ignore = first", c.line, "ignore = never"}); }), c.text);
    EXPECT_EQ(Prefs::read(ignore), std::vector<std::string>{"first"});  // applied before the error
  }
}

TEST_F(ProfileTest, IncludesNestedMissingAndCyclic) {
  write("top.prf", "ignore = t1\ninclude mid\nignore = t3\n");
  write("mid.prf", "# mid\ninclude leaf.txt\nignore = m3\n");
  write("leaf.txt", "ignore = l1\n");
  // Included entries land where the directive stood and keep the name and line of their own file.
  // An existing file is found under its exact name, as leaf.txt is, while mid is found as mid.prf.
  EXPECT_EQ(show(Prefs::readAFile("top")),
            (std::vector<std::string>{"top:1:ignore=t1", "leaf.txt:1:ignore=l1", "mid:3:ignore=m3", "top:3:ignore=t3"}));

  write("broken.prf", "include gone\n");
  EXPECT_EQ(fatalText([] { Prefs::readAFile("broken"); }), "Preference file gone not found");
  EXPECT_EQ(fatalText([] { Prefs::readAFile("absent"); }), "Preference file absent not found");

  write("self.prf", "include self\n");
  EXPECT_EQ(fatalText([] { Prefs::readAFile("self"); }), "Cycle of 'include' directives in preference files: self -> self");
  write("a.prf", "include b\n");
  write("b.prf", "ignore = x\ninclude c\n");
  write("c.prf", "include a.prf\n");  // another name for a
  // The chain lists names as written, yet a.prf is recognised as the a already being read.
  EXPECT_EQ(fatalText([] { Prefs::readAFile("a"); }), 
            "Cycle of 'include' directives in preference files: a -> b -> c -> a.prf");
  // After a failed read the next one starts clean.
  EXPECT_EQ(show(Prefs::readAFile("mid")).size(), 2u);
}

TEST_F(ProfileTest, PathnamesAndSelection) {
  write("exact", "");
  EXPECT_EQ(Prefs::profilePathname("exact"), dir + "/exact");
  EXPECT_EQ(Prefs::profilePathname("other"), dir + "/other.prf");
  EXPECT_THROW(Prefs::thePrefsFile(), Util::Transient);
  Prefs::loadTheFile();  // nothing selected: nothing read
  write("sel.prf", "label = chosen\n");
  Prefs::selectedProfile() = "sel";
  EXPECT_EQ(Prefs::thePrefsFile(), dir + "/sel.prf");
  Prefs::loadTheFile();
  EXPECT_EQ(Prefs::read(label), "chosen");
}

TEST_F(ProfileTest, ProfileUnchangedSeesTouchesAndRemovals) {
  write("a.prf", "include b\n");
  write("b.prf", "batch = true\n");
  Prefs::readAFile("a");
  EXPECT_TRUE(Prefs::profileUnchanged());
  // UTIME_OMIT leaves the access time alone, and the second entry sets a fixed modification time
  // long past, so it differs from that of the file just written without waiting for the clock. The
  // touched file is reached only through a, so included files are watched too.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/b.prf").c_str(), times, 0), 0);
  EXPECT_FALSE(Prefs::profileUnchanged());
  Prefs::resetToDefaults();  // forgets what was read
  EXPECT_TRUE(Prefs::profileUnchanged());
  Prefs::readAFile("a");
  fs::remove(dir + "/a.prf");
  EXPECT_FALSE(Prefs::profileUnchanged());
}

TEST_F(ProfileTest, AddAppendsWithMode0600) {
  Prefs::selectedProfile() = "new";
  EXPECT_EQ(Prefs::add("ignore", "Name a b"), "'ignore = Name a b' added to profile " + dir + "/new.prf");
  Prefs::addComment("note");
  // The line break goes before the added text and not after it, so an append starts on a new line
  // even if the file lacks a final one.
  EXPECT_EQ(contents("new.prf"), "\nignore = Name a b\n# note");
  struct stat st;
  ASSERT_EQ(stat((dir + "/new.prf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Prefs::processLines(Prefs::readAFile("new"));
  EXPECT_EQ(Prefs::read(ignore), std::vector<std::string>{"Name a b"});

  Prefs::set(Prefs::addprefsto(), std::string("extra"));
  Prefs::add("batch", "true");
  EXPECT_EQ(contents("extra.prf"), "\nbatch = true");
}

TEST_F(ProfileTest, ValueWithLineBreakIsRefused) {
  write("p.prf", "batch = false\n");
  Prefs::selectedProfile() = "p";
  // Written out as it is, this value would be read back as two entries, the second setting batch.
  std::string text = fatalText([] { Prefs::add("ignore", "Name evil\nbatch = true"); });
  EXPECT_NE(text.find("line break"), std::string::npos) << text;
  EXPECT_NE(text.find("Name evil\\nbatch = true"), std::string::npos) << text;
  EXPECT_EQ(contents("p.prf"), "batch = false\n");
}

TEST_F(ProfileTest, FailedAppendIsAWarning) {
  // A directory in the file's place makes opening it for writing fail.
  fs::create_directory(dir + "/d.prf");
  Prefs::selectedProfile() = "d";
  std::string warned;
  Util::setWarnPrinter([&](const std::string& w) { warned = w; });
  std::string text = Prefs::add("batch", "true");
  // The printer refers to the local warned, so it is removed before warned goes out of scope.
  Util::setWarnPrinter(nullptr);
  EXPECT_EQ(text, "Could not write preferences file (Is a directory)\n");
  EXPECT_EQ(warned, text);
}

}  // namespace
