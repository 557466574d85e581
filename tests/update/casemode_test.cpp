// Archives built under another case mode: rebuilt under the current one, or
// the user is told which archives to delete.
#include <gtest/gtest.h>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;
using Case::caseMode;

// Builds small archives under one case mode and checks what becomes of them under another. The
// helpers put names into a directory and print them back in map order, so a whole rebuilt tree is
// compared as one string. Later tests install such archives, with recorded properties, for two
// local roots and run checkArchiveCaseSensitivity over them. The mode is global and decides how
// names compare, so a test first selects the mode it builds in, then the one it converts to.
Name N(const std::string& s) { return Name::fromString(s); }

void select(caseMode m) {
  Prefs::set(Case::unicode(), m == caseMode::Latin1CaseInsensitive ? Prefs::BoolWithDefaultValue::False
                                                                    : Prefs::BoolWithDefaultValue::Default);
  bool insensitive = m == caseMode::Latin1CaseInsensitive || m == caseMode::UnicodeCaseInsensitive;
  // Both insensitive modes pass (true, false) here; only the unicode preference tells them apart,
  // so it has to be set before this call.
  Case::init(insensitive, m == caseMode::UnicodeCaseSensitive);
  ASSERT_EQ(Case::ops().mode(), m);
}

// Files are all alike, so names alone decide what a rebuild keeps.
archive file() {
  return ArchiveFile(Props::dummy(), Os::dummyFullfingerprint(), Fileinfo::ByCtime{0}, Osx::Stamp::NoRess{});
}

// A directory of the given names, added under the mode in force.
archive dir(const std::vector<std::pair<std::string, archive>>& children) {
  ChildrenMap m;
  for (const auto& [n, a] : children) m = m.add(N(n), a);
  return ArchiveDir(Props::dummy(), m);
}

// The names of a directory as "name" or "name{...}", in map order.
std::string names(const archive& a) {
  // A file gives the same empty string as an empty directory; the braces added by the caller tell
  // them apart, as in "X x{}".
  auto* d = std::get_if<ArchiveDir>(&a);
  if (!d) return "";
  std::string s;
  d->children().iter([&](const Name& n, const archive& c) {
    s += (s.empty() ? "" : " ") + n.toString();
    if (std::holds_alternative<ArchiveDir>(c)) s += "{" + names(c) + "}";
  });
  return s;
}

class CaseModeTest : public testing::Test {
 protected:
  // The mode and the preferences outlive a test, so both are put back for the next one in the
  // process.
  ~CaseModeTest() override {
    Case::init(false, false);
    Prefs::resetToDefaults();
  }
};

// The mode name is the text before the NUL: 24 of the 28 characters, then the NUL and "abc". The
// length is spelled out because a plain literal would end at the NUL. Without a NUL the answer
// depends on the current mode, so "1234567890" appears twice. An empty magic counts as case
// sensitive.
TEST_F(CaseModeTest, TheModeAMagicRecords) {
  struct Case {
    caseMode current;
    std::string magic, mode;
  } cases[] = {
      {caseMode::CaseSensitive, "", "case sensitive"},
      {caseMode::CaseSensitive, std::string("Latin-1 case insensitive\0abc", 28), "Latin-1 case insensitive"},
      {caseMode::UnicodeCaseInsensitive, "1234567890", "some non-Unicode"},
      {caseMode::CaseSensitive, "1234567890", "case sensitive"},
  };
  for (const auto& c : cases) {
    select(c.current);
    EXPECT_EQ(archiveMode(c.magic), c.mode) << c.magic;
  }
}

// Of names that become equal none is kept: "A" and "a" both go, and inside d both "X" and "x",
// though one is a file and the other a directory.
TEST_F(CaseModeTest, RebuildingDropsNamesTheModeMakesEqualOrCannotHold) {
  select(caseMode::CaseSensitive);
  archive a = dir({{"A", file()},
                   {"a", file()},
                   {"B", file()},
                   {"c", file()},
                   {"d", dir({{"X", file()}, {"x", dir({})}, {"y", file()}})},
                   {"\xff", file()}});
  // Case sensitive order goes by bytes: capitals before small letters, 0xff last.
  ASSERT_EQ(names(a), "A B a c d{X x{} y} \xff");
  select(caseMode::Latin1CaseInsensitive);
  archive r = makeCaseSensitiveRec(a);
  EXPECT_EQ(names(r), "B c d{y} \xff");
  EXPECT_NO_THROW(checkArchive({}, r, 0));
  select(caseMode::UnicodeCaseInsensitive);
  // Rebuilt from a, not r, so collisions and the name that is not valid UTF-8 go in one pass.
  EXPECT_EQ(names(makeCaseSensitiveRec(a)), "B c d{y}");
  // Back to a sensitive mode nothing collides.
  select(caseMode::CaseSensitive);
  EXPECT_EQ(names(makeCaseSensitiveRec(r)), "B c d{y} \xff");
  // A symlink has no children to compare and stays a symlink.
  EXPECT_TRUE(std::holds_alternative<ArchiveSymlink>(makeCaseSensitiveRec(ArchiveSymlink{"t"})));
}

TEST_F(CaseModeTest, TheDeepestArchiveIsRebuilt) {
  archive a = file();
  // Each turn wraps one more directory around the file, so the file ends up below exactly
  // maxArchiveDepth directories.
  for (std::size_t i = 0; i < maxArchiveDepth; ++i) a = dir({{"n", a}});
  select(caseMode::Latin1CaseInsensitive);
  archive r = makeCaseSensitiveRec(a);
  int depth = 0;
  for (archive cur = r; auto* d = std::get_if<ArchiveDir>(&cur); ++depth) {
    // d points into cur, so the child needs a variable of its own before cur is overwritten.
    archive next = d->children().find(N("n"));
    cur = next;
  }
  EXPECT_EQ(depth, static_cast<int>(maxArchiveDepth));
}

// Two local roots with archives recorded in a given mode.
class CaseModeRootsTest : public CaseModeTest {
 protected:
  CaseModeRootsTest() {
    roots_ = {Common::root(Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("one"))),
              Common::root(Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub("two")))};
    Globals::setRootsForTests(roots_);
  }
  // Erases the entries through its own copy of the roots; the base destructor then restores the
  // mode.
  ~CaseModeRootsTest() override {
    for (const auto& r : roots_) {
      archives().erase(thisRootsGlobalName(r.second));
      archiveProperties().erase(thisRootsGlobalName(r.second));
    }
    Globals::setRootsForTests({});
  }
  // Selects the mode before building, since the map is ordered by the mode in force, and leaves it
  // selected. The recorded text is passed separately and not checked against it.
  void record(caseMode built, const std::string& recorded) {
    select(built);
    for (const auto& r : roots_) {
      std::string g = thisRootsGlobalName(r.second);
      // These names differ even when case is ignored, so a rebuild may reorder them but loses
      // none.
      setArchiveLocal(g, dir({{"Abc", file()}, {"abd", file()}, {"ABE", file()}}));
      Proplist p = Proplist::add(caseModeKey(), recorded, Proplist::empty());
      // The 7 is a marker: finding it later shows that the properties were left alone.
      setArchivePropsLocal(g, Proplist::add(dirStampKey(), std::int64_t(7), p));
    }
  }
  Proplist props(int i) { return getArchiveProps(thisRootsGlobalName(roots_[i].second)); }
  archive arch(int i) { return getArchive(thisRootsGlobalName(roots_[i].second)); }

  TestSupport::TempDir tmp_;
  std::vector<Common::root> roots_;
};

TEST_F(CaseModeRootsTest, TheSameModeChangesNothing) {
  record(caseMode::CaseSensitive, "case sensitive");
  archive before = arch(0);
  Lwt_unix::run(checkArchiveCaseSensitivity());
  EXPECT_EQ(Proplist::find(dirStampKey(), props(0)), 7);
  EXPECT_TRUE(archiveEqual(arch(0), before));
}

TEST_F(CaseModeRootsTest, ArchivesOfAnInsensitiveModeAreRebuiltSilently) {
  record(caseMode::Latin1CaseInsensitive, "Latin-1 case insensitive");
  select(caseMode::CaseSensitive);
  std::vector<std::string> warnings;
  Util::setWarnPrinter([&](const std::string& t) { warnings.push_back(t); });
  testing::internal::CaptureStderr();
  Lwt_unix::run(checkArchiveCaseSensitivity());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The printer refers to a local vector, so it must be removed before the test returns.
  Util::setWarnPrinter(nullptr);
  EXPECT_TRUE(warnings.empty());
  for (int i : {0, 1}) {
    EXPECT_EQ(Proplist::find(caseModeKey(), props(i)), "case sensitive");
    EXPECT_NE(Proplist::find(dirStampKey(), props(i)), 7);
    // Ignoring case the order was Abc, abd, ABE; by bytes "ABE" comes first, because 'B' sorts
    // before 'b'.
    EXPECT_EQ(names(arch(i)), "ABE Abc abd");
    EXPECT_NO_THROW(checkArchive({}, arch(i), 0));
  }
}

// The refusal goes by the mode, not by the contents: no two of the recorded names would collide,
// yet the user is still told to delete the archives.
TEST_F(CaseModeRootsTest, ArchivesBuiltCaseSensitiveAreNotConverted) {
  record(caseMode::CaseSensitive, "case sensitive");
  select(caseMode::UnicodeCaseInsensitive);
  std::string lines;
  for (const auto& r : roots_)
    lines += "    archive " + archiveName(r.second, ArchiveFileKind::MainArchive).first + " on host " +
             Os::myCanonicalHostName() + "\n";
  EXPECT_EQ(TestSupport::fatalText([] { Lwt_unix::run(checkArchiveCaseSensitivity()); }),
            "Warning: incompatible case sensitivity settings.\n"
            "Zintra is currently in Unicode case insensitive mode,\n"
            "while the archives were created in case sensitive mode.\n"
            "You should either change Zintra's setup or delete\n"
            "the following archives from the .zintra directories:\n" +
                lines +
                "(or invoke Zintra once with -ignorearchives flag).\n"
                "Then, try again.");
  // The refusal leaves the recorded mode as it was.
  EXPECT_EQ(Proplist::find(caseModeKey(), props(0)), "case sensitive");
}

}  // namespace
