/*
 * Checks how a loaded archive is installed: the case mode is read from its magic, and its files go
 * to the fingerprint cache when that mode differs from the current one. The tests share
 * process-wide tables of archives, properties and file infos, which the teardown empties. The host
 * name and state directory are set before each test because root and cache file names are derived
 * from them.
 */
#include <gtest/gtest.h>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace {

using namespace Update;

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
    Os::setZintraDirForTests(tmp_.path());
  }
  void TearDown() override {
    // The installed callbacks hold references to locals of the test, so they must not outlive it.
    setCacheFeed({});
    archives().clear();
    archiveProperties().clear();
    archiveFileInfos().clear();
    Os::setZintraDirForTests(std::nullopt);
    Prefs::resetToDefaults();
  }
  TestSupport::TempDir tmp_;
};

TEST_F(LoadTest, ArchiveModeOfAMagic) {
  ASSERT_EQ(Case::ops().modeDesc(), "case sensitive");
  // Built by count, since text converted from a literal would end at its zero byte.
  const std::string z(1, '\0');
  // The mode is the text before the first zero byte, so "a", zero, "b", zero gives "a". An empty
  // magic gives the current mode; one without a zero byte gives a fallback that depends on whether
  // the current mode is Unicode.
  struct Row {
    bool unicodeInsensitive;
    std::string magic, mode;
  } cases[] = {
      {false, "", "case sensitive"},
      {false, "Latin-1 case insensitive" + z + "12.34", "Latin-1 case insensitive"},
      {false, "a" + z + "b" + z, "a"},
      {false, "no zero byte", "case sensitive"},
      {true, "no zero byte", "some non-Unicode"},
      {true, "", "Unicode case insensitive"},
      {true, "case sensitive" + z + "1.2", "case sensitive"},
  };
  for (const Row& c : cases) {
    // Nothing switches back inside the loop, so the rows with false have to come first.
    if (c.unicodeInsensitive) Case::init(true, false);
    ASSERT_EQ(Case::ops().mode() == Case::caseMode::UnicodeCaseInsensitive, c.unicodeInsensitive);
    EXPECT_EQ(archiveMode(c.magic), c.mode) << c.magic;
  }
}

// An archive ordered under another mode hands its files to the cache,
// depth first, names in increasing order; the magic's mode becomes the
// "case mode" property.
TEST_F(LoadTest, SetArchiveDataFillsTheCacheOnlyWhenTheModeDiffers) {
  auto file = [](const std::string& c) {
    return archive(ArchiveFile(Props::dummy(), {Fingerprint::string(c), Fingerprint::dummy()},
                               Fileinfo::ByCtime{0.0}, Osx::ressStamp{}));
  };
  auto dir = [](std::vector<std::pair<Name, archive>> kids) {
    return archive(ArchiveDir(Props::dummy(), ChildrenMap::ofSortedVector(std::move(kids))));
  };
  auto n = [](const char* s) { return Name::fromString(s); };
  // Holds three files and a symlink, "a/y", which must not reach the cache.
  const archive a = dir({{n("a"), dir({{n("x"), file("1")}, {n("y"), ArchiveSymlink{"t"}}})},
                         {n("b"), file("2")},
                         {n("c"), dir({{n("z"), file("3")}})}});
  std::vector<std::string> seen;
  // All three callbacks write to one list, so the order of opening, entries and closing is checked
  // too.
  setCacheFeed({[&](const std::string& f) { seen.push_back("open " + f); },
                [&](const Path& p, const ArchiveFile&) { seen.push_back(p.toString()); },
                [&] { seen.push_back("close"); }});
  const Fspath root = Fspath::fromTrusted("/r");
  const std::string g = thisRootsGlobalName(root);
  const std::string cache = Os::fileInZintraDir(archiveName(root, ArchiveFileKind::FingerprintCache).first);

  // The magic names the current mode, so the cache is not even opened. The id returned is the pair
  // of 7 and the magic.
  LoadedArchive same{a, 7, "case sensitive" + std::string(1, '\0') + "1.2", Proplist::empty()};
  Fileinfo::t info;
  auto id = Lwt_unix::run(setArchiveData(g, root, same, info));
  EXPECT_EQ(id, ArchiveId(std::make_pair(7, same.magic)));
  EXPECT_TRUE(seen.empty());

  // The stale property shows that the mode from the magic replaces a stored one.
  LoadedArchive other{a, 8, "Latin-1 case insensitive" + std::string(1, '\0') + "1.2",
                      Proplist::add(caseModeKey(), std::string("stale"), Proplist::empty())};
  Lwt_unix::run(setArchiveData(g, root, other, info));
  EXPECT_EQ(seen, (std::vector<std::string>{"open " + cache, "a/x", "b", "c/z", "close"}));
  EXPECT_EQ(Proplist::find(caseModeKey(), getArchiveProps(g)), "Latin-1 case insensitive");
  EXPECT_TRUE(archiveEqual(getArchive(g), a));

  // Clearing sets the property back to the current mode instead of removing it.
  Lwt_unix::run(clearArchiveData(g));
  EXPECT_TRUE(archiveEqual(getArchive(g), NoArchive{}));
  EXPECT_EQ(Proplist::find(caseModeKey(), getArchiveProps(g)), "case sensitive");
  EXPECT_EQ(archiveFileInfos().count(g), 0u);
}

}  // namespace
