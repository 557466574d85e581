/*
 * Checks how Finder information and resource forks are kept in a "._name" companion beside a data
 * file. Expected companions are assembled byte by byte from small helpers, which pins the layout
 * independently of the code under test. OsxTest provides a temporary directory holding a file f
 * and a directory d, and turns companions on through a global preference that is reset afterwards.
 * Tests plant a companion, or let setFileInfos and openRessOut write one, then read it back
 * through getFileInfos, openRessIn and ressFingerprint. The final test compares stamps in memory
 * and needs no files.
 */
#include "fs/osx.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::transientText;
using Fileinfo::typ;

// Big-endian whatever the host's byte order, since the shifts pick bytes by value: u32(0x00051607)
// gives 00 05 16 07.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

const std::string kMagic = u32(0x00051607), kVersion = u32(0x00020000);

// One 12-byte row of the entry table. The offset counts from the start of the companion, not from
// the end of the table. In these tests id 9 is the 32-byte Finder block and id 2 the resource
// fork.
struct Ent {
  std::uint32_t id, offset, length;
};
// A companion header with the given entries, padded with payload.
std::string companion(const std::vector<Ent>& entries, std::uint16_t count = 0xffff) {
  // A count of 0xffff means the real number of entries; another value is written as given, so a
  // test can claim more entries than it supplies. The fixed part is 4 + 4 + 16 + 2 = 26 bytes and
  // each entry adds 12, so bytes appended by the caller start at 38 after one entry, 50 after two
  // and 62 after three.
  std::string s = kMagic + kVersion + zeros(16) + u16(count == 0xffff ? entries.size() : count);
  for (const auto& e : entries) s += u32(e.id) + u32(e.offset) + u32(e.length);
  return s;
}

// The blank fork, straight from its table.
std::string expectedBlankFork() {
  // Data area and map both start at 256, with 0 bytes of data and a 30-byte map. The 16 header
  // bytes, 46 of text (its three trailing spaces included) and 194 zeros make up those 256.
  std::string s = u32(256) + u32(256) + u32(0) + u32(30) + "This resource fork intentionally left blank   ";
  s += zeros(194);
  // The map opens with a copy of the 16 header bytes. The 14 bytes added next complete its 30, for
  // a fork of 286 bytes.
  s += s.substr(0, 16);
  s += zeros(4) + zeros(4) + u16(0x1c) + u16(0x1e) + "\xff\xff";
  return s;
}

// A whole new companion, straight from its table.
std::string expectedCompanion(const std::string& block) {
  // Two entries put the Finder entry at 26 + 2 * 12 = 50 (0x32). It is 3760 bytes long (0xeb0), so
  // the fork starts at 3810 (0xee2), and its 286 bytes (0x11e) end the file at 4096.
  std::string s = kMagic + kVersion + zeros(16) + u16(2);
  s += u32(9) + u32(0x32) + u32(0xeb0);
  s += u32(2) + u32(0xee2) + u32(0x11e);
  s += block;
  // The block has to be 32 bytes long: with the 38 bytes of fields after it and 3690 zeros it
  // fills the 3760 bytes declared above.
  s += zeros(2) + "ATTR" + zeros(4) + u32(0xee2) + u32(0x9c) + zeros(4) + zeros(12) + zeros(2) + zeros(2) +
       zeros(3690);
  s += expectedBlankFork();
  return s;
}

class OsxTest : public testing::Test {
 protected:
  void SetUp() override {
    write("f", "data");
    mkdir((dir_ + "/d").c_str(), 0755);
    // Companions are ignored while this preference is off, so without this line the tests would
    // see only defaults.
    Prefs::set(Osx::rsrcAux(), true);
  }
  // Preferences are global and would otherwise carry over into the next test.
  void TearDown() override { Prefs::resetToDefaults(); }
  void write(const std::string& rel, const std::string& contents) { tmp_.writeFile(rel, contents); }
  std::string read(const std::string& rel) { return tmp_.readFile(rel); }
  // stat follows links, so a dangling link counts as absent.
  bool exists(const std::string& rel) {
    struct stat st;
    return ::stat(tmp_.sub(rel).c_str(), &st) == 0;
  }
  Fspath root() { return Fspath::fromTrusted(dir_); }
  Osx::fileInfos infos(const std::string& rel, typ k = typ::FILE) {
    return Osx::getFileInfos(root(), Path::fromString(rel), k);
  }
  TestSupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
  const std::string dir_ = tmp_.path();
};

// Without a companion there is no fork and the Finder string is the bare type letter, or empty for
// a link or an absent item. The type argument decides: f is a regular file, yet passing SYMLINK
// gives the empty string.
TEST_F(OsxTest, DefaultsWithoutCompanionOrWhenOff) {
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, "F"}));
  EXPECT_EQ(infos("d", typ::DIRECTORY), (Osx::fileInfos{Osx::NoRess{}, "D"}));
  EXPECT_EQ(infos("f", typ::SYMLINK), (Osx::fileInfos{Osx::NoRess{}, ""}));
  EXPECT_EQ(Osx::defaultInfos(typ::ABSENT), (Osx::fileInfos{Osx::NoRess{}, ""}));
  // A malformed companion is not even opened while rsrc-aux is off.
  write("._f", "garbage");
  Prefs::set(Osx::rsrcAux(), false);
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, "F"}));
  Prefs::set(Osx::rsrcAux(), true);
  // The same garbage now fails, so the default seen above came from the preference and not from
  // lenient parsing.
  EXPECT_NE(transientText([&] { infos("f"); }), "(no failure)");
}

// With rsrc at Default, rsrcAux follows the flag given to init; True and False override that flag.
// The last row, for example, combines False with a true flag and gives false.
TEST_F(OsxTest, InitSetsRsrcAuxFromRsrc) {
  using V = Prefs::BoolWithDefaultValue;
  const std::tuple<V, bool, bool> cases[] = {
      {V::Default, true, true}, {V::Default, false, false}, {V::True, false, true}, {V::False, true, false}};
  for (const auto& [r, mac, expected] : cases) {
    Prefs::set(Osx::rsrc(), r);
    Osx::init(mac);
    EXPECT_EQ(Prefs::read(Osx::rsrcAux()), expected);
    EXPECT_TRUE(Prefs::setExplicitly(Osx::rsrcAux()));
  }
  EXPECT_FALSE(Osx::isMacOSX());
}

TEST_F(OsxTest, OnlyARegularFileIsACompanion) {
  // A valid companion with its Finder block at 38. If the link were followed, f would report
  // FTEXTttxt instead of the plain F expected below.
  write("target", companion({{9, 38, 32}}) + "TEXTttxt" + zeros(24));
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/._f").c_str()), 0);
  // Opening a fifo for reading normally blocks until a writer appears, so a reader that did not
  // check the file type first could hang here.
  ASSERT_EQ(mkfifo((dir_ + "/._d").c_str(), 0600), 0);
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, "F"}));
  EXPECT_EQ(infos("d", typ::DIRECTORY), (Osx::fileInfos{Osx::NoRess{}, "D"}));
  // Nothing is written through the link.
  std::string before = read("target");
  EXPECT_NE(transientText([&] { Osx::setFileInfos(root(), Path::fromString("f"), "FABCDabcd"); }), "(no failure)");
  EXPECT_EQ(read("target"), before);
}

// A companion swapped for a link after it was looked at: nothing is read or
// written through the link.
TEST_F(OsxTest, ACompanionSwappedForALinkIsNotFollowed) {
  mkdir((dir_ + "/outside").c_str(), 0755);
  // Well formed as well, with a 6-byte fork at 50 + 32 = 82, so an access through the link would
  // go through and be noticed instead of stopping at a parse error.
  std::string outside = companion({{9, 50, 32}, {2, 82, 6}}) + zeros(32) + "secret";
  write("outside/target", outside);
  write("._f", companion({{9, 50, 32}, {2, 82, 5}}) + zeros(32) + "hello");
  // Stands in for another process acting between the look at the companion and its use. It unlinks
  // whatever is there first, so it can run again when the link is already in place.
  auto swap = [&](const Fspath& d) {
    ASSERT_EQ(d.toString(), dir_ + "/._f");
    ::unlink(d.toString().c_str());
    ASSERT_EQ(symlink((dir_ + "/outside/target").c_str(), d.toString().c_str()), 0);
  };
  // The hook is global and holds references to locals of this test, so it is cleared by a
  // destructor, which also runs if an exception ends the test.
  struct Restore {
    ~Restore() { Osx::setCompanionHookForTests(nullptr); }
  } restore;
  Osx::setCompanionHookForTests(swap);
  EXPECT_NE(transientText([&] { Osx::setFileInfos(root(), Path::fromString("f"), "FABCDabcd"); }), "(no failure)");
  EXPECT_EQ(read("outside/target"), outside);
  EXPECT_EQ(transientText([&] { Osx::openRessIn(root(), Path::fromString("f")); }), "No resource fork found");
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, "F"}));
}

TEST_F(OsxTest, ZeroEntriesGiveTrimmedFinderString) {
  write("._f", companion({}));
  // Resolves to ._d beside d; the detour works because SetUp has created d.
  write("d/../._d", companion({}));
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, "F"}));
  EXPECT_EQ(infos("d", typ::DIRECTORY), (Osx::fileInfos{Osx::NoRess{}, "D"}));
}

TEST_F(OsxTest, MalformedCompanions) {
  std::string fork = "hello";
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  // 43 bytes: 26 of header, 12 of table and 5 of fork. Several cases below are cuts or edits of
  // it.
  std::string ok = companion({{2, 38, 5}}) + fork;
  // Sizes are chosen to sit just past a limit or to overflow. A fork of 6 bytes at 38 ends at 44
  // in a 43-byte file. In 32-bit arithmetic 38 + 0xffffffff wraps to 37 and 0xffffffff + 1 wraps
  // to 0, so a bounds check on wrapped sums would accept both. The count 0xfffe is the largest
  // that companion() writes as given. The bad magic needs an explicit length because it starts
  // with a NUL.
  const Case cases[] = {
      {"short header", ok.substr(0, 20), "truncated"},
      {"bad magic", std::string("\x00\x05\x16\x08", 4) + ok.substr(4), "bad magic number"},
      {"bad version", ok.substr(0, 4) + u32(0x00010000) + ok.substr(8), "bad version"},
      {"missing entries", companion({{2, 38, 5}}, 3) + fork, "truncated"},
      {"huge entry count", companion({}, 0xfffe), "truncated"},
      {"fork beyond end", companion({{2, 38, 6}}) + fork, "truncated"},
      {"huge fork length", companion({{2, 38, 0xffffffff}}) + fork, "truncated"},
      {"huge fork offset", companion({{2, 0xffffffff, 1}}) + fork, "truncated"},
      {"finder info beyond end", companion({{9, 38, 32}}), "truncated"},
      {"short finder info", companion({{9, 38, 16}}) + zeros(16), "bad finder info"},
  };
  for (const auto& c : cases) {
    write("._f", c.bytes);
    EXPECT_EQ(transientText([&] { infos("f"); }),
              "The AppleDouble Header file '" + dir_ + "/._f' associated to data file " + dir_ +
                  "/f is malformed: " + c.reason)
        << c.what;
  }
  // Unknown entries are ignored, wherever they point.
  write("._f", companion({{7, 0xffffffff, 0xffffffff}}));
  EXPECT_EQ(infos("f").finderInfo, "F");
}

TEST_F(OsxTest, ForkInsideCompanion) {
  std::string block = "TEXTttxt" + zeros(24);
  // Two resource entries: the last one wins.
  std::string bytes = companion({{2, 0, 4}, {9, 62, 32}, {2, 94, 5}}) + block + "hello";
  write("._f", bytes);
  Osx::fileInfos i = infos("f");
  EXPECT_EQ(i.finderInfo, "FTEXTttxt");
  auto* a = std::get_if<Osx::AppleDoubleFork>(&i.forkInfo);
  ASSERT_NE(a, nullptr);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/._f").c_str(), &st), 0);
  // Only the low 30 bits of the inode number are kept.
  EXPECT_EQ(a->inode, static_cast<std::int64_t>(st.st_ino & 0x3fffffff));
  // The stored time may carry a fraction that st_mtime lacks, so whole seconds are compared.
  EXPECT_EQ(std::trunc(a->mtime), static_cast<double>(st.st_mtime));
  EXPECT_EQ(a->ctime, 0.0);
  EXPECT_EQ(a->length, 5);
  EXPECT_EQ(a->offset, 94);
  EXPECT_EQ(a->file.toString(), dir_ + "/._f");
  EXPECT_EQ(Osx::ressLength(i.forkInfo), 5);

  EXPECT_EQ(Osx::ressFingerprint(root(), Path::fromString("f"), i), Fingerprint::string("hello"));
  System::in_chan in = Osx::openRessIn(root(), Path::fromString("f"));
  EXPECT_EQ(in->really_input_string(5), "hello");
  in->close();

  Osx::ressStamp s = Osx::stamp(i);
  // The stamp carries inode, times and length, and leaves out the offset and the companion's path.
  EXPECT_EQ(s, (Osx::ressStamp{Osx::Stamp::AppleDoubleFork{a->inode, a->mtime, 0.0, 5}}));

  // Windows inode numbers are not stable: the stamp carries 0 there.
  Util::ScopedOsKind win(Util::OsKind::Win32);
  // The inode is settled when the companion is read, so the file has to be read again under the
  // new platform; i still holds the real number.
  Osx::fileInfos w = infos("f");
  auto* wa = std::get_if<Osx::AppleDoubleFork>(&w.forkInfo);
  ASSERT_NE(wa, nullptr);
  EXPECT_EQ(wa->inode, 0);
  EXPECT_EQ(wa->length, 5);
}

TEST_F(OsxTest, BlankForkCountsAsNone) {
  std::string bytes = companion({{9, 50, 32}, {2, 82, 286}}) + zeros(32) + expectedBlankFork();
  write("._f", bytes);
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, "F"}));
  EXPECT_EQ(Osx::ressFingerprint(root(), Path::fromString("f"), infos("f")), Fingerprint::dummy());
  // A 286-byte fork with other text is a real fork.
  std::string other = expectedBlankFork();
  // Index 20 is the space after "This" in the text that starts at 16. The length stays 286, so it
  // is the content that decides whether a fork is blank.
  other[20] = 'X';
  write("._f", companion({{9, 50, 32}, {2, 82, 286}}) + zeros(32) + other);
  EXPECT_EQ(Osx::ressLength(infos("f").forkInfo), 286);
}

TEST_F(OsxTest, FinderStringRules) {
  // Builds a 32-byte block from index and value pairs, with zeros elsewhere.
  auto block = [](std::initializer_list<std::pair<int, unsigned char>> bytes) {
    std::string b = zeros(32);
    for (auto [i, v] : bytes) b[i] = static_cast<char>(v);
    return b;
  };
  struct Case {
    std::string block;
    bool isFile;
    std::string expected;
  };
  // Bytes 0-7 (type and creator) count for files only, 8-9 are flags and 24-25 extended flags. Bit
  // 0 of byte 8 is cleared, so 0x03 becomes 0x02, and the extended flags are dropped when byte 24
  // has 0x80 set. Other bytes are ignored. Trailing zeros are trimmed last, while inner ones stay
  // to hold positions: T at 0 and c at 4 give F, T, three zeros, c.
  const Case cases[] = {
      {block({}), true, "F"},
      {block({}), false, "D"},
      {block({{0, 'T'}, {4, 'c'}}), true, std::string("FT\0\0\0c", 6)},
      {block({{8, 0x01}}), true, "F"},
      {block({{8, 0x03}, {9, 0x40}}), true, "F" + zeros(8) + "\x02\x40"},
      {block({{8, 0x03}, {9, 0x40}}), false, "D\x02\x40"},
      {block({{24, 0x40}, {25, 0x01}}), true, "F" + zeros(10) + "\x40\x01"},
      {block({{24, 0x80}, {25, 0x01}}), true, "F"},
      {block({{24, 0x80}, {25, 0x01}, {9, 7}}), false, std::string("D\0\x07", 3)},
      {block({{10, 0x55}, {23, 0x55}, {26, 0x55}}), true, "F"},
  };
  for (const auto& c : cases) EXPECT_EQ(Osx::finderInfoString(c.block, c.isFile), c.expected);

  // The same rules apply to a block read from a companion.
  write("._f", companion({{9, 38, 32}}) + block({{8, 0x01}, {9, 0x20}}));
  EXPECT_EQ(infos("f").finderInfo, "F" + zeros(8) + std::string("\0\x20", 2));
}

TEST_F(OsxTest, NewCompanionHasTheStandardLayout) {
  // Default strings need no companion.
  Osx::setFileInfos(root(), Path::fromString("f"), "F");
  Osx::setFileInfos(root(), Path::fromString("d"), "D");
  EXPECT_FALSE(exists("._f"));
  EXPECT_FALSE(exists("._d"));

  std::string s = "FTEXTttxt\x01\x02\x03\x04";
  Osx::setFileInfos(root(), Path::fromString("f"), s);
  // The string's 12 bytes are spread over the block: 8 at offset 0, 2 at 8 and the last 2 at 24.
  // Flag byte 0x01 is stored as given; it is only dropped on reading.
  std::string block = "TEXTttxt\x01\x02" + zeros(14) + "\x03\x04" + zeros(6);
  std::string bytes = read("._f");
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes, expectedCompanion(block));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/._f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The header for a 286-byte fork is the first 3810 bytes, so the two public pieces joined must
  // equal the file just written.
  EXPECT_EQ(Osx::appleDoubleHeader(block, 286) + Osx::blankRessFork(), expectedCompanion(block));
  // Read back: the flag bit 0 of byte 8 is dropped, the fork is blank.
  EXPECT_EQ(infos("f"), (Osx::fileInfos{Osx::NoRess{}, std::string("FTEXTttxt\x00\x02\x03\x04", 13)}));

  // A directory string writes only the flags.
  Osx::setFileInfos(root(), Path::fromString("d"), std::string("D\x00\x10", 3));
  // The two bytes after D land at 8 and 9, and the type and creator stay zero.
  EXPECT_EQ(read("._d"), expectedCompanion(zeros(9) + "\x10" + zeros(22)));
  EXPECT_EQ(infos("d", typ::DIRECTORY).finderInfo, std::string("D\0\x10", 3));
}

TEST_F(OsxTest, ExistingCompanionKeepsEverythingElse) {
  std::string old = zeros(32);
  // Distinct nonzero bytes, 0xa0 to 0xbf, make a stray write anywhere in the block show up.
  for (int i = 0; i < 32; ++i) old[i] = static_cast<char>(0xa0 + i);
  // The fork is listed first, so the Finder block at 50 must be found by id and not by position.
  // "tail" lies at 85, outside both entries, and must survive too.
  std::string bytes = companion({{2, 82, 3}, {9, 50, 32}}) + old + "abc" + "tail";
  write("._f", bytes);
  Osx::setFileInfos(root(), Path::fromString("f"), "Fxxxxyyyy\x11\x22");
  std::string expected = bytes;
  expected.replace(50, 8, "xxxxyyyy");
  expected.replace(58, 2, "\x11\x22");
  // Extended flags sit at 50 + 24 = 74. The bytes in between, 60 to 73, keep their old values.
  expected.replace(74, 2, zeros(2));  // the extended flags of a short string are zero
  EXPECT_EQ(read("._f"), expected);

  // A D string has no type and creator, so xxxxyyyy from the previous call stays at 50.
  Osx::setFileInfos(root(), Path::fromString("f"), std::string("D\x05\x06\x07\x08", 5));
  expected.replace(58, 2, "\x05\x06");
  expected.replace(74, 2, "\x07\x08");
  EXPECT_EQ(read("._f"), expected);

  // A Finder entry that points into the entry table is never written.
  bytes = companion({{2, 82, 3}, {9, 30, 32}}) + old + "abc" + "tail";
  write("._f", bytes);
  EXPECT_EQ(transientText([&] { Osx::setFileInfos(root(), Path::fromString("f"), "FTEXTttxt"); }),
            "The AppleDouble Header file '" + dir_ + "/._f' associated to data file " + dir_ +
                "/f is malformed: bad finder info");
  EXPECT_EQ(read("._f"), bytes);
}

TEST_F(OsxTest, SetFileInfosFailures) {
  // This companion parses, with an empty fork, but has no id 9 entry to write into. An existing
  // companion is not extended with one.
  write("._f", companion({{2, 38, 0}}));
  EXPECT_EQ(transientText([&] { Osx::setFileInfos(root(), Path::fromString("f"), "FTEXTttxt"); }),
            "Unable to set the file type and creator: \nThe AppleDouble file '" + dir_ + "/._f' has no fileinfo entry.");
  std::string shortInfo = companion({{9, 38, 8}}) + zeros(8);
  write("._f", shortInfo);
  EXPECT_EQ(transientText([&] { Osx::setFileInfos(root(), Path::fromString("f"), "FTEXTttxt"); }),
            "The AppleDouble Header file '" + dir_ + "/._f' associated to data file " + dir_ +
                "/f is malformed: bad finder info");
  EXPECT_EQ(read("._f"), shortInfo);
  EXPECT_THROW(Osx::setFileInfos(root(), Path::fromString("f"), ""), InvalidArgument);
  // A directory that cannot be written to: the failure is transient and
  // leaves nothing behind.
  chmod((dir_ + "/d").c_str(), 0500);
  write("d/g", "");
  std::string text = transientText([&] { Osx::setFileInfos(root(), Path::fromString("d/g"), "FTEXTttxt"); });
  // The mode goes back before the checks, since an ordinary user cannot remove entries from a
  // directory without write permission.
  chmod((dir_ + "/d").c_str(), 0755);
  // The superuser is not held back by permission bits, so the failure can only be expected for
  // other users.
  if (geteuid() != 0) {
    EXPECT_EQ(text.rfind("Error in setting file information:\n", 0), 0u) << text;
    EXPECT_FALSE(exists("d/._g"));
  }
}

TEST_F(OsxTest, OpenRessOutWritesAForkReadBack) {
  System::out_chan out = Osx::openRessOut(root(), Path::fromString("f"), 6);
  // The header is already written when the channel is returned, and pos counts from the start of
  // the file.
  EXPECT_EQ(out->pos(), 3810);
  out->output_string("forked");
  out->close();
  std::string bytes = read("._f");
  // Bytes 46 to 50 are the length field of the second entry (26 + 12 + 8). The given length 6
  // replaces 286 there, and the rest of the 3810 bytes is standard.
  EXPECT_EQ(bytes.substr(0, 3810), expectedCompanion(zeros(32)).substr(0, 46) + u32(6) +
                                       expectedCompanion(zeros(32)).substr(50, 3760));
  EXPECT_EQ(bytes.substr(3810), "forked");
  Osx::fileInfos i = infos("f");
  EXPECT_EQ(i.finderInfo, "F");
  EXPECT_EQ(Osx::ressLength(i.forkInfo), 6);
  EXPECT_EQ(Osx::ressFingerprint(root(), Path::fromString("f"), i), Fingerprint::string("forked"));
  // Exclusive creation: an existing companion is never overwritten.
  EXPECT_NE(transientText([&] { Osx::openRessOut(root(), Path::fromString("f"), 1); }), "(no failure)");
  EXPECT_EQ(read("._f"), bytes);
}

TEST_F(OsxTest, OpenRessInWithoutFork) {
  EXPECT_EQ(transientText([&] { Osx::openRessIn(root(), Path::fromString("f")); }), "No resource fork found");
  // A companion that has Finder information but no fork gives the same message as no companion at
  // all.
  write("._f", companion({{9, 38, 32}}) + zeros(32));
  EXPECT_EQ(transientText([&] { Osx::openRessIn(root(), Path::fromString("f")); }), "No resource fork found");
}

TEST(OsxStamps, UnchangedAndTexts) {
  Fspath c = Fspath::fromTrusted("/x/._f");
  // In order: inode, mtime, ctime, length, companion path, offset.
  Osx::AppleDoubleFork a{5, 100.5, 0.0, 7, c, 3810};
  Osx::AppleDoubleFork longer = a;
  longer.length = 9;
  Osx::AppleDoubleFork touched = a;
  touched.mtime = 101.0;
  Osx::AppleDoubleFork other = a;
  other.inode = 6;
  struct Case {
    Osx::forkInfo o, n;
    bool dataUnchanged, expected;
  };
  // Companion forks are compared by inode and mtime, so a different length alone (longer) still
  // counts as unchanged. Native forks carry only a length, so equal lengths count only if the data
  // is unchanged as well. Two absent forks are unchanged regardless, and a change of kind is
  // always a change.
  const Case cases[] = {
      {Osx::NoRess{}, Osx::NoRess{}, false, true},
      {Osx::HfsFork{3}, Osx::HfsFork{3}, true, true},
      {Osx::HfsFork{3}, Osx::HfsFork{3}, false, false},
      {Osx::HfsFork{3}, Osx::HfsFork{4}, true, false},
      {a, longer, true, true},
      {a, touched, true, false},
      {a, other, true, false},
      {Osx::NoRess{}, a, true, false},
      {Osx::HfsFork{7}, a, true, false},
  };
  for (const auto& k : cases) EXPECT_EQ(Osx::ressUnchanged(k.o, k.n, 200.0, k.dataUnchanged), k.expected);
  // A companion changed within the current second is reported changed.
  EXPECT_FALSE(Osx::ressUnchanged(a, a, 100.5, true));
  // Without a reference time the current-second rule does not apply.
  EXPECT_TRUE(Osx::ressUnchanged(a, a, std::nullopt, true));

  EXPECT_EQ(Osx::ressStampToString(Osx::Stamp::NoRess{}), "NoRess");
  EXPECT_EQ(Osx::ressStampToString(Osx::Stamp::HfsFork{12}), "Hfs(12)");
  // A companion stamp prints with the Hfs prefix too, listing inode, mtime, ctime and length.
  EXPECT_EQ(Osx::ressStampToString(Osx::stamp({a, "F"})), "Hfs(5,100.500000,0.000000,7)");
  EXPECT_EQ(Osx::stamp({Osx::HfsFork{4}, "F"}), (Osx::ressStamp{Osx::Stamp::HfsFork{4}}));
  EXPECT_EQ(Osx::ressLength(Osx::NoRess{}), 0);
  EXPECT_EQ(Osx::ressPath(Path::fromString("a/b")).toString(), "a/b/..namedfork/rsrc");
  EXPECT_EQ(Osx::ressFingerprint(Fspath::fromTrusted("/x"), Path::fromString("f"), {Osx::NoRess{}, "F"}),
            Fingerprint::dummy());
}

}  // namespace
