/*
 * Tests the archive tree and the file it is kept in: packed fields, equality, the checksum fold,
 * the in-memory tables, and then storing, loading and dumping. Small builders such as file() and
 * dir() make trees that the tests sum, store and read back. The file tests either go through
 * storeArchiveLocal or assemble the bytes by hand from header(), triple() and the encoded
 * properties, which lets them cut or damage a file at a chosen place. The tables and the write
 * hook are global, so each test that touches them clears them again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include <sys/stat.h>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "support/zutil.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace {

using namespace Update;
using TestSupport::fatalText;

Name nm(const std::string& s) { return Name::fromString(s); }

Props::t props(int perm, std::int64_t length, double mtime = 1000.5) {
  // The time is a SyncedTime, whereas info() further down replaces it with an UnsyncedTime.
  Props::t p = Props::templateProps(perm, -1);
  p.time = Props::SyncedTime{mtime};
  p.length = length;
  return p;
}

// The second half, for the resource fork, stays a default fingerprint to go with the NoRess stamp
// that file() uses.
Os::fullfingerprint digestOf(const std::string& contents) { return {Fingerprint::string(contents), Fingerprint::t()}; }

archive file(const std::string& contents, int inode = 7) {
  // The length follows the contents, so file("hello") has length 5. Passing another inode gives a
  // file that differs in its stamp alone.
  return ArchiveFile(props(0644, static_cast<std::int64_t>(contents.size())), digestOf(contents),
                     Fileinfo::ByInode{inode}, Osx::Stamp::NoRess{});
}

// A directory of the given children, which must come in increasing order.
archive dir(std::vector<std::pair<Name, archive>> kids, std::int64_t stamp = 0) {
  // The directory's stamp travels in the length field of its properties. The children are taken in
  // the order given, without a check, and the tests of corrupted maps depend on that.
  return ArchiveDir(props(0755, stamp), ChildrenMap::ofSortedVector(kids));
}

class ArchiveTest : public testing::Test {
 protected:
  void SetUp() override { Prefs::resetToDefaults(); }
  void TearDown() override {
    Prefs::resetToDefaults();
    // ArchiveFileTest installs a printer that captures the fixture, so it has to go before the
    // fixture is destroyed.
    Util::setWarnPrinter({});
  }
};

// ---------------------------------------------------------------- model

TEST_F(ArchiveTest, FilesKeepEveryFieldThroughThePackedForm) {
  // The length 123456789012 does not fit in 32 bits, so a packed form that narrowed it would show
  // up here.
  const Fingerprint::t pseudo = Fingerprint::pseudo("a/b", 123456789012);
  const Fingerprint::t digest = Fingerprint::string("data");
  const Fingerprint::t ressDigest = Fingerprint::string("fork");
  // Gathers values an ordinary file does not have: an unsynced time, an owner given by name and an
  // eight-character Finder type.
  Props::t unsyncedOwned = props(0600, 42, 77.25);
  unsyncedOwned.time = Props::UnsyncedTime{77.25};
  unsyncedOwned.owner = Props::NamedId{"a-rather-long-owner-name"};
  unsyncedOwned.finderType = std::string("TEXTR*ch");
  struct Case {
    Props::t props;
    Os::fullfingerprint fp;
    Fileinfo::stamp stamp;
    Osx::ressStamp ress;
  } cases[] = {
      {props(0644, 5), {digest, Fingerprint::t()}, Fileinfo::ByInode{12345}, Osx::Stamp::NoRess{}},
      {props(0644, 5), {Fingerprint::t(), Fingerprint::t()}, Fileinfo::ByCtime{0.0}, Osx::Stamp::NoRess{}},
      {props(0644, 123456789012), {pseudo, Fingerprint::t()}, Fileinfo::ByCtime{3.5}, Osx::Stamp::NoRess{}},
      {unsyncedOwned, {digest, ressDigest}, Fileinfo::ByInode{0}, Osx::Stamp::HfsFork{99}},
      {props(0, -1), {pseudo, ressDigest}, Fileinfo::ByCtime{-1.0},
       Osx::Stamp::AppleDoubleFork{11, 1.5, 2.5, 4096}},
  };
  for (const Case& c : cases) {
    ArchiveFile f(c.props, c.fp, c.stamp, c.ress);
    ArchiveFile copy = f;  // copies carry the rare parts too
    // Original and copy are both read field by field, so a part lost in copying is seen even if
    // equality overlooked it.
    for (const ArchiveFile* g : {&f, &copy}) {
      EXPECT_EQ(g->props(), c.props);
      EXPECT_EQ(g->fingerprint(), c.fp);
      EXPECT_EQ(g->stamp(), c.stamp);
      EXPECT_EQ(g->ress(), c.ress);
    }
    EXPECT_EQ(f, copy);
  }
}

TEST_F(ArchiveTest, DirectoriesAndEqualityAndKindNames) {
  archive d = dir({{nm("a"), file("x")}, {nm("b"), ArchiveSymlink{"t"}}}, 99);
  const auto& ad = std::get<ArchiveDir>(d);
  EXPECT_EQ(Props::length(ad.props()), 99);
  EXPECT_EQ(ad.children().size(), 2u);
  // Equality goes down into the children. Each of the next four comparisons changes one thing
  // only: a file's contents, a child's name, the number of children, the inode in a stamp.
  EXPECT_TRUE(archiveEqual(d, dir({{nm("a"), file("x")}, {nm("b"), ArchiveSymlink{"t"}}}, 99)));
  EXPECT_FALSE(archiveEqual(d, dir({{nm("a"), file("y")}, {nm("b"), ArchiveSymlink{"t"}}}, 99)));
  EXPECT_FALSE(archiveEqual(d, dir({{nm("a"), file("x")}, {nm("c"), ArchiveSymlink{"t"}}}, 99)));
  EXPECT_FALSE(archiveEqual(d, dir({{nm("a"), file("x")}}, 99)));
  EXPECT_FALSE(archiveEqual(file("x", 1), file("x", 2)));
  EXPECT_EQ(archive2string(NoArchive{}), "NoArchive");
  EXPECT_EQ(archive2string(d), "ArchiveDir");
  EXPECT_EQ(archive2string(file("x")), "ArchiveFile");
  EXPECT_EQ(archive2string(ArchiveSymlink{"t"}), "ArchiveSymlink");
  // A default-constructed archive has to be NoArchive, so that an unset value reads as nothing
  // archived.
  EXPECT_EQ(archive2string(archive()), "NoArchive");
}

// ---------------------------------------------------------------- checksum

std::int64_t fpHash(const Os::fullfingerprint& fp) {
  // Both halves enter, data before resource fork, even when the second is the default fingerprint.
  return Zutil::hashCombine(Zutil::hash(fp.first.toBytes()), Zutil::hash(fp.second.toBytes()));
}

TEST_F(ArchiveTest, ChecksumFollowsTheFold) {
  const Props::t dp = props(0755, 0);
  const Props::t fpA = props(0644, 1);
  // The incoming sums run from 0 up to 1073741823, the largest value that fits in 30 bits.
  for (int h : {0, 1, 12345, (1 << 30) - 1}) {
    // The incoming sum is dropped here: all four values of h give 135. Later tests store the same
    // number along with an empty archive.
    EXPECT_EQ(checkArchive({}, NoArchive{}, h), 135);
    EXPECT_EQ(checkArchive({}, ArchiveDir(dp, ChildrenMap()), h), Props::hash(dp, h));
    EXPECT_EQ(checkArchive({}, ArchiveSymlink{"target"}, h), Props::combine(Zutil::hash("target"), h));
    // The properties are hashed onto h first, and the fingerprint is then combined with that
    // result; the other order would give another sum.
    EXPECT_EQ(checkArchive({}, file("x"), h), Props::combine(fpHash(digestOf("x")), Props::hash(fpA, h)));
  }
  // Children are folded from the greatest name down, each on top of the sum
  // of those before it.
  const int h0 = Props::hash(dp, 0);
  // A child's own sum starts from the running one and its name is combined on top. So h0 leads
  // through b to afterB, and afterB leads through a to afterA.
  const int afterB = Props::combine(Name::hash(nm("b")), checkArchive({}, file("y"), h0));
  const int afterA = Props::combine(Name::hash(nm("a")), checkArchive({}, file("x"), afterB));
  EXPECT_EQ(checkArchive({}, dir({{nm("a"), file("x")}, {nm("b"), file("y")}}), 0), afterA);
  // The names go with their contents: swapping which name holds which file
  // changes the sum.
  EXPECT_NE(checkArchive({}, dir({{nm("a"), file("x")}, {nm("b"), file("y")}}), 0),
            checkArchive({}, dir({{nm("a"), file("y")}, {nm("b"), file("x")}}), 0));
  // Stamps, resource stamps and directory stamps do not enter.
  EXPECT_EQ(checkArchive({}, dir({{nm("a"), file("x", 1)}}, 5), 0), checkArchive({}, dir({{nm("a"), file("x", 2)}}, 6), 0));
}

TEST_F(ArchiveTest, ChecksumIsTheSameOnEveryBuild) {
  // Both hosts compare this number: it must not depend on the build.
  archive a = dir({{nm("doc"), dir({{nm("a.txt"), file("hello")}, {nm("link"), ArchiveSymlink{"../x"}}})},
                   {nm("empty"), dir({})},
                   {nm("z"), NoArchive{}}});
  // A literal on purpose: recomputing the value with the same helpers would hide a change in the
  // hashing itself.
  EXPECT_EQ(checkArchive({}, a, 0), 93802632);
}

TEST_F(ArchiveTest, CorruptedChildrenMapsAreFatal) {
  // ofSortedVector trusts its input, as a decoded archive does.
  archive bad = dir({{nm("b"), file("x")}, {nm("a"), file("y")}});
  // Equal neighbours have a message of their own, apart from the one for a wrong order.
  archive dup = dir({{nm("a"), file("x")}, {nm("a"), file("y")}});
  // The start path is empty, so the message ends right after "directory " with nothing behind it.
  EXPECT_EQ(fatalText([&] { checkArchive({}, bad, 0); }),
            "Corrupted archive: the files b and a are not correctely ordered in directory ");
  EXPECT_EQ(fatalText([&] { checkArchive({}, dup, 0); }),
            "Corrupted archive: the file a occurs twice in path ");
  // The path is the directory's, root-most name first; the start path is
  // given deepest first.
  archive nested = dir({{nm("d1"), dir({{nm("d2"), bad}})}});
  // The start path {inner, top} reads top/inner once reversed, and the walk adds d1 and d2.
  EXPECT_EQ(fatalText([&] { checkArchive({nm("inner"), nm("top")}, nested, 0); }),
            "Corrupted archive: the files b and a are not correctely ordered in directory top/inner/d1/d2");
}

TEST_F(ArchiveTest, ArchivesIdentical) {
  using Id = ArchiveId;
  // An id is a number with a string, and both have to agree: a2 differs from a only in the string,
  // b only in the number.
  const Id a = std::make_pair(5, std::string("m1"));
  const Id a2 = std::make_pair(5, std::string("m2"));
  const Id b = std::make_pair(6, std::string("m1"));
  struct Case {
    std::vector<Id> l;
    bool identical;
  } cases[] = {
      {{}, true},       {{std::nullopt, std::nullopt}, false}, {{std::nullopt}, false}, {{a, a}, true},
      {{a}, true},      {{a, a2}, false},                     {{a, b}, false},        {{a, std::nullopt}, false},
      {{a, a, a}, true}, {{a, a, b}, false},
  };
  // An empty list counts as identical, but a single missing id does not: nullopt matches nothing,
  // not even another nullopt.
  for (const Case& c : cases) EXPECT_EQ(archivesIdentical(c.l), c.identical);
}

// ---------------------------------------------------------------- file infos

Fileinfo::t info(Fileinfo::typ kind, double mtime, std::int64_t length, int inode) {
  Fileinfo::t i;
  i.kind = kind;
  i.inode = inode;
  i.props = props(0644, length, mtime);
  i.props.time = Props::UnsyncedTime{mtime};  // as a status record gives it
  return i;
}

TEST_F(ArchiveTest, FileUnchanged) {
  using Fileinfo::typ;
  // The reference has time 100, length 5 and inode 9; each row below departs from it in at most
  // one of kind, time, length or inode.
  const auto f = info(typ::FILE, 100, 5, 9);
  struct Case {
    Fileinfo::t b;
    bool ignoreInodes;
    bool unchanged;
  } cases[] = {
      {info(typ::FILE, 100, 5, 9), false, true},
      {info(typ::FILE, 100, 5, 8), false, false},  // ByInode: another inode
      {info(typ::FILE, 100, 5, 8), true, true},    // ByCtime: the times do not matter either
      {info(typ::FILE, 100, 6, 9), false, false},
      {info(typ::FILE, 100, 6, 9), true, false},
      {info(typ::FILE, 200, 5, 9), false, false},
      {info(typ::DIRECTORY, 100, 5, 9), false, false},
      {info(typ::SYMLINK, 100, 5, 9), false, false},
  };
  for (const Case& c : cases) {
    // Set anew for each row, because the same pair of infos gives a different answer with and
    // without inode numbers.
    Prefs::set(Fileinfo::ignoreInodeNumbersPref(), c.ignoreInodes);
    EXPECT_EQ(fileUnchanged(f, c.b), c.unchanged);
  }
  Prefs::set(Fileinfo::ignoreInodeNumbersPref(), false);
  const auto d = info(typ::DIRECTORY, 100, 5, 9);
  // Only regular files can count as unchanged; a directory does not even when compared with
  // itself.
  EXPECT_FALSE(fileUnchanged(d, d));
}

TEST_F(ArchiveTest, TablesAndArchiveUnchanged) {
  TestSupport::TempDir tmp;
  const Fspath root = Fspath::fromTrusted(tmp.path());
  const std::string g = thisRootsGlobalName(root);
  // An absent entry is an exception, not an empty archive, so callers can tell "never loaded" from
  // "nothing there".
  EXPECT_THROW(getArchive(g), NotFound);
  EXPECT_THROW(getArchiveProps(g), NotFound);
  const auto now = info(Fileinfo::typ::FILE, 100, 5, 9);
  // With no recorded info to compare against, the answer is false rather than an exception.
  EXPECT_FALSE(archiveUnchanged(root, now));
  setArchiveLocal(g, file("x"));
  EXPECT_EQ(getArchive(g), file("x"));
  setArchivePropsLocal(g, Proplist::add(caseModeKey(), std::string("m"), Proplist::empty()));
  EXPECT_EQ(Proplist::find(caseModeKey(), getArchiveProps(g)), "m");
  // The info is recorded under the global name, the same key the archive and its properties use.
  archiveFileInfos()[g] = now;
  EXPECT_TRUE(archiveUnchanged(root, now));
  EXPECT_FALSE(archiveUnchanged(root, info(Fileinfo::typ::FILE, 100, 6, 9)));
  // The three tables outlive the test, so its entries are taken out one by one.
  archives().erase(g);
  archiveProperties().erase(g);
  archiveFileInfos().erase(g);
}

// ---------------------------------------------------------------- archive files

class ArchiveFileTest : public ArchiveTest {
 protected:
  // Collects warnings instead of printing them, so tests can check both their text and that none
  // came. The base class's TearDown removes the printer again.
  void SetUp() override {
    ArchiveTest::SetUp();
    Util::setWarnPrinter([this](const std::string& t) { warnings_.push_back(t); });
  }
  std::string path(const std::string& name = "ar0") const { return tmp_.sub(name); }
  Proplist fullProps() const {
    // One property for each of four value types, among them an integer too large for 32 bits and a
    // predicate with an empty list.
    Proplist p = Proplist::empty();
    p = Proplist::add(dirStampKey(), std::int64_t{1234567890123}, p);
    p = Proplist::add(caseModeKey(), Case::ops().modeDesc(), p);
    p = Proplist::add(updatePredicatesKey(), UpdatePredicates{{"fastcheck", {"Name *.c", "Path a/b"}}, {"x", {}}}, p);
    p = Proplist::add(rsrcKey(), Prefs::BoolWithDefaultValue::Default, p);
    return p;
  }
  static archive sample() {
    // Covers a plain file, a nested and an empty directory, a symbolic link, and a file with a
    // pseudo fingerprint and a fork stamp. The names a, sub and z are in increasing order, as the
    // loader demands.
    return dir({{nm("a"), file("hello")},
                {nm("sub"), dir({{nm("deep"), dir({})}, {nm("l"), ArchiveSymlink{"../a"}}}, 17)},
                {nm("z"), ArchiveFile(props(0600, 3), {Fingerprint::pseudo("z", 3), Fingerprint::string("r")},
                                      Fileinfo::ByCtime{0.0}, Osx::Stamp::HfsFork{3})}});
  }
  // The three header lines and the encoded triple, as a store writes them.
  std::string header(const std::string& globalName) const {
    // The third line is free text to the loader: files with this made-up time and mode load
    // without complaint.
    return archiveFormatLine() + "\n" + verboseArchiveName(globalName) + "\nWritten at now - some mode\n";
  }
  static std::string triple(const archive& a, int checksum, const std::string& magic) {
    // The loader reads the three parts in this order: tree, 32-bit checksum, magic string.
    // Changing the order or the width here would make every hand-built file look damaged.
    Codec::Writer w;
    encodeArchive(w, a);
    Codec::encode<std::int32_t>(w, checksum);
    Codec::encode<std::string>(w, magic);
    return w.str();
  }
  TestSupport::TempDir tmp_;
  std::vector<std::string> warnings_;
};

TEST_F(ArchiveFileTest, RoundTrip) {
  const archive a = sample();
  const int sum = checkArchive({}, a, 0);
  storeArchiveLocal(path(), "//h//r", a, sum, "magic-1", fullProps());
  auto l = loadArchiveLocal(path(), "//h//r");
  // The test stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(l);
  EXPECT_EQ(l->arch, a);
  EXPECT_EQ(l->checksum, sum);
  // Sums the loaded tree afresh, which shows that the tree itself survived and not just the number
  // stored beside it.
  EXPECT_EQ(checkArchive({}, l->arch, 0), sum);
  EXPECT_EQ(l->magic, "magic-1");
  EXPECT_EQ(Proplist::find(dirStampKey(), l->props), 1234567890123);
  EXPECT_EQ(Proplist::find(caseModeKey(), l->props), Case::ops().modeDesc());
  EXPECT_EQ(Proplist::find(updatePredicatesKey(), l->props), Proplist::find(updatePredicatesKey(), fullProps()));
  EXPECT_EQ(Proplist::find(rsrcKey(), l->props), Prefs::BoolWithDefaultValue::Default);
  EXPECT_TRUE(warnings_.empty());

  // The layout: three lines, the triple, a NUL, the properties.
  const std::string bytes = tmp_.readFile("ar0");
  const std::string head = header("//h//r");
  ASSERT_EQ(bytes.compare(0, archiveFormatLine().size() + 1, archiveFormatLine() + "\n"), 0);
  const std::string line2 = verboseArchiveName("//h//r") + "\n";
  EXPECT_EQ(bytes.compare(archiveFormatLine().size() + 1, line2.size(), line2), 0);
  // The search starts at the first byte of the third line: the first line and its break, plus
  // line2, which already includes its own break.
  const std::size_t line3 = bytes.find('\n', archiveFormatLine().size() + line2.size() + 1);
  EXPECT_TRUE(Util::startswith(bytes.substr(archiveFormatLine().size() + 1 + line2.size()), "Written at "));
  EXPECT_TRUE(Util::endswith(bytes.substr(0, line3), " - " + Case::ops().modeDesc() + " mode"));
  const std::string t = triple(a, sum, "magic-1");
  // Compares everything up to the end of the file, so stray bytes after the properties would fail
  // too.
  EXPECT_EQ(bytes.substr(line3 + 1), t + std::string(1, '\0') + encodeArchiveProps(fullProps()));
  (void)head;

  // Empty properties and an empty archive come back as such.
  storeArchiveLocal(path(), "//h//r", NoArchive{}, 135, "", Proplist::empty());
  l = loadArchiveLocal(path(), "//h//r");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->arch, archive(NoArchive{}));
  EXPECT_FALSE(Proplist::mem(caseModeKey(), l->props));
}

TEST_F(ArchiveFileTest, FilesWithoutPropertiesLoadWithEmptyOnes) {
  const archive a = sample();
  // Three endings are tolerated: no separator at all, a separator with nothing behind it, and a
  // separator followed by a byte that is no complete property list.
  for (const std::string& tail : {std::string(), std::string(1, '\0'), std::string(1, '\0') + "\x03"}) {
    tmp_.writeFile("ar0", header("g") + triple(a, 7, "m") + tail);
    auto l = loadArchiveLocal(path(), "g");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->arch, a);
    // The made-up 7 comes back as it was stored; loading hands the checksum on and leaves the
    // comparison to the caller.
    EXPECT_EQ(l->checksum, 7);
    EXPECT_FALSE(Proplist::mem(dirStampKey(), l->props));
  }
}

TEST_F(ArchiveFileTest, MissingFileAndHeaderMismatches) {
  // A missing file is an ordinary case: no archive, no error and no warning, unlike the two
  // mismatches below.
  EXPECT_FALSE(loadArchiveLocal(path("none"), "g"));
  EXPECT_TRUE(warnings_.empty());

  tmp_.writeFile("ar0", "Zintra archive format 21\n" + verboseArchiveName("g") + "\nx\n" + triple(sample(), 1, ""));
  EXPECT_FALSE(loadArchiveLocal(path(), "g"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Archive format mismatch: found\n 'Zintra archive format 21'\nbut expected\n 'Zintra archive format "
            "22'.\nI will delete the old archive and start from scratch.\n");

  // The second header line names the root, so an archive stored for one root and read for another
  // is caught there before its tree is used.
  storeArchiveLocal(path(), "other root", sample(), 1, "m", Proplist::empty());
  EXPECT_FALSE(loadArchiveLocal(path(), "g"));
  // Warnings pile up over the test, so the second one is at index 1.
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[1], "Archive mismatch: found\n '" + verboseArchiveName("other root") +
                              "'\nbut expected\n '" + verboseArchiveName("g") +
                              "'.\nI will delete the old archive and start from scratch.\n");
}

TEST_F(ArchiveFileTest, DamagedFilesAreFatalAndLoadNothing) {
  const std::string whole = header("g") + triple(sample(), 7, "m") + std::string(1, '\0') +
                            encodeArchiveProps(fullProps());
  // The two offsets bound the triple, so that the loop cuts inside it and touches neither the
  // header nor the properties.
  const std::size_t start = header("g").size();
  const std::size_t tripleEnd = start + triple(sample(), 7, "m").size();
  const std::string damagedPrefix = "Archive file seems damaged (";
  const std::string damagedSuffix = "): throw away archives on both machines and try again";
  // Every cut inside the triple is a damaged archive, whatever byte it hits.
  for (std::size_t cut = start + 1; cut < tripleEnd; cut += 7) {
    // Begins one byte into the triple and moves on by 7, so the cuts fall at many different places
    // within the encoded values.
    tmp_.writeFile("ar0", whole.substr(0, cut));
    std::string t = fatalText([&] { loadArchiveLocal(path(), "g"); });
    // Which of the two messages appears depends on where the cut falls, so either one is accepted.
    EXPECT_TRUE(Util::startswith(t, damagedPrefix + "truncated input") || Util::startswith(t, damagedPrefix + "count "))
        << cut << ": " << t;
    EXPECT_TRUE(Util::endswith(t, damagedSuffix)) << t;
  }
  struct Case {
    std::string contents;
    std::string text;
  } cases[] = {
      // A file cut before its triple is as damaged as one cut inside it.
      {"", damagedPrefix + "empty file" + damagedSuffix},
      {archiveFormatLine(), damagedPrefix + "the file ends before the archive" + damagedSuffix},
      {archiveFormatLine() + "\n", damagedPrefix + "the file ends before the archive" + damagedSuffix},
      {header("g"), damagedPrefix + "the file ends before the archive" + damagedSuffix},
      {header("g") + "\x09", damagedPrefix + "bad archive tag 9 at byte 1" + damagedSuffix},
      {header("g") + triple(sample(), 7, "m") + "\x01", damagedPrefix + "no separator after the archive" + damagedSuffix},
      {whole + "junk", damagedPrefix + "4 bytes left after the value at byte " +
                           std::to_string(whole.size() - start) + damagedSuffix},
  };
  // Byte positions in these messages count from the start of the triple, not of the file: the
  // "\x09" straight after the header is byte 1, and the four bytes of junk follow byte
  // whole.size() - start.
  for (const Case& c : cases) {
    tmp_.writeFile("ar0", c.contents);
    EXPECT_EQ(fatalText([&] { loadArchiveLocal(path(), "g"); }), c.text);
  }
  // Properties cut off are as good as none.
  tmp_.writeFile("ar0", whole.substr(0, whole.size() - 3));
  // Four extra bytes were fatal above, but three missing ones cost only the properties: the tree
  // comes before them and is already complete.
  auto l = loadArchiveLocal(path(), "g");
  ASSERT_TRUE(l);
  EXPECT_FALSE(Proplist::mem(dirStampKey(), l->props));
}

// A children map is rebuilt in its stored order, so one out of order would
// be searched wrongly (an archived name found missing, a listed one taken
// for new): a file holding one is damaged, unless it was written in another
// case mode, whose order the conversion replaces.
TEST_F(ArchiveFileTest, ChildrenOutOfOrderForTheirModeAreDamaged) {
  // The rows hold only in this mode, where names compare by bytes and "B" (66) sorts before "a"
  // (97).
  ASSERT_EQ(Case::ops().modeDesc(), "case sensitive");
  // In these magic strings a NUL ends the description of the case mode. The loader goes by that
  // description to decide whether the order of names must fit the current mode.
  const std::string z(1, '\0');
  const std::string damaged = "Archive file seems damaged (Corrupted archive: ";
  const std::string suffix = "): throw away archives on both machines and try again";
  struct Row {
    archive a;
    std::string magic;
    std::string text;  // empty: loads
  } cases[] = {
      {dir({{nm("sub"), dir({{nm("b"), file("1")}, {nm("a"), file("2")}})}}), "m",
       damaged + "the files b and a are not correctely ordered in directory sub" + suffix},
      {dir({{nm("x"), file("1")}, {nm("x"), file("2")}}), "case sensitive" + z + "1.2",
       damaged + "the file x occurs twice in path " + suffix},
      // Ordered as the Latin-1 mode it was written in orders names.
      {dir({{nm("a"), file("1")}, {nm("B"), file("2")}}), "Latin-1 case insensitive" + z + "1.2", ""},
      {dir({{nm("B"), file("1")}, {nm("a"), file("2")}}), "case sensitive" + z + "1.2", ""},
  };
  for (const Row& c : cases) {
    // Storing does not check the order of children, so the faulty rows do reach the file and it is
    // the load that refuses them.
    storeArchiveLocal(path(), "g", c.a, 1, c.magic, Proplist::empty());
    if (c.text.empty()) {
      auto l = loadArchiveLocal(path(), "g");
      ASSERT_TRUE(l);
      EXPECT_TRUE(archiveEqual(l->arch, c.a));
    } else {
      EXPECT_EQ(fatalText([&] { loadArchiveLocal(path(), "g"); }), c.text);
    }
  }
}

TEST_F(ArchiveFileTest, StoreWritesOwnerOnlyThroughATemporaryFile) {
  // An old archive readable by others is replaced by an owner-only one.
  tmp_.writeFile("ar0", "old");
  ::chmod(path().c_str(), 0644);
  storeArchiveLocal(path(), "g", sample(), 1, "m", Proplist::empty());
  struct stat sb;
  ASSERT_EQ(::stat(path().c_str(), &sb), 0);
  // The old file had mode 0644. Renaming a fresh file over it replaces the permissions along with
  // the contents.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A failure before the rename leaves the old file whole and no temporary.
  std::string seenTemp;
  // The hook runs before each system call with its name and file. For a rename the second argument
  // is the temporary path, a space and the target.
  detail::setArchiveWriteHookForTests([&](const std::string& call, const std::string& f) {
    if (call != "rename") return;
    seenTemp = f.substr(0, f.find(' '));
    struct stat tb;
    ASSERT_EQ(::stat(seenTemp.c_str(), &tb), 0);
    // The temporary file is already private before it takes its final name, so the contents are at
    // no point readable by others.
    EXPECT_EQ(tb.st_mode & 0777, 0600u);
    throw Util::Transient("injected");
  });
  const std::string before = tmp_.readFile("ar0");
  EXPECT_EQ(fatalText([&] { storeArchiveLocal(path(), "g", NoArchive{}, 135, "m2", Proplist::empty()); }), "injected");
  // The hook is global and refers to local variables, so it must be gone before they are.
  detail::setArchiveWriteHookForTests(nullptr);
  // The temporary file sits in the archive's own directory, which keeps the rename within one file
  // system.
  EXPECT_EQ(seenTemp, tmp_.sub(".zintra.ar0.tmp"));
  EXPECT_EQ(tmp_.readFile("ar0"), before);
  EXPECT_FALSE(System::file_exists(seenTemp));
}

// Every system call that fails while an archive is written is reported as
// the archive file's failure, not the temporary file's; the old file stays
// and no temporary is left.
TEST_F(ArchiveFileTest, WriteFailuresNameTheArchiveFile) {
  storeArchiveLocal(path(), "g", sample(), 1, "m", Proplist::empty());
  const std::string before = tmp_.readFile("ar0");
  // Each round lets the steps before the chosen one really happen, so the cleanup is tried from
  // every stage up to the rename.
  for (const char* failing : {"open", "write", "fsync", "close", "rename"}) {
    SCOPED_TRACE(failing);
    detail::setArchiveWriteHookForTests([&](const std::string& call, const std::string& f) {
      // The error carries the path the hook was given, which is the temporary one, yet the message
      // expected below names the archive file.
      if (call == failing) throw OsError(EACCES, call, f);
    });
    EXPECT_EQ(fatalText([&] { storeArchiveLocal(path(), "g", NoArchive{}, 135, "m2", Proplist::empty()); }),
              "Error in saving archive:\n" + path() + ": Permission denied");
    detail::setArchiveWriteHookForTests(nullptr);
    EXPECT_EQ(tmp_.readFile("ar0"), before);
    EXPECT_FALSE(System::file_exists(tmp_.sub(".zintra.ar0.tmp")));
  }
  // A directory that is not there, for real.
  EXPECT_EQ(fatalText([&] { storeArchiveLocal(tmp_.sub("no/such/ar"), "g", NoArchive{}, 135, "", Proplist::empty()); }),
            "Error in saving archive:\n" + tmp_.sub("no/such/ar") + ": No such file or directory");
}

// The contents reach the disk before the file takes the archive's name,
// and the name before the store returns: write, fsync, close, rename, then
// the directory's fsync.
TEST_F(ArchiveFileTest, StoreWritesSyncsThenRenames) {
  std::vector<std::string> calls;
  detail::setArchiveWriteHookForTests([&](const std::string& call, const std::string& f) {
    // The contents may go out in several writes; a run of them on one file is recorded once, so
    // the list does not depend on their number.
    if (call == "write" && !calls.empty() && calls.back() == "write " + f) return;
    calls.push_back(call + " " + f);
  });
  storeArchiveLocal(path(), "g", sample(), 1, "m", Proplist::empty());
  detail::setArchiveWriteHookForTests(nullptr);
  const std::string t = tmp_.sub(".zintra.ar0.tmp");
  EXPECT_EQ(calls, (std::vector<std::string>{"open " + t, "write " + t, "fsync " + t, "close " + t,
                                             "rename " + t + " " + path(), "fsyncdir " + tmp_.path()}));
}

// Roots whose names hold a line break never get an archive: canonisation
// refuses them, and a name that reaches the file another way is refused
// before anything is written.
TEST_F(ArchiveFileTest, RootNamesWithLineBreaksAreRefused) {
  // The root's name takes up one line of the header, and a line break inside it would shift the
  // lines after it.
  const std::string odd = tmp_.sub("two\nlines");
  // The directory really exists, so canonize fails on account of the name and not because nothing
  // is there.
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  EXPECT_TRUE(Util::startswith(fatalText([&] { Fspath::canonize(odd); }), "Cannot use "));
  EXPECT_EQ(fatalText([&] { storeArchiveLocal(path(), "//h/" + odd, NoArchive{}, 135, "", Proplist::empty()); }),
            "Cannot save the archive of //h/" + odd + ": its name contains a line break");
  EXPECT_FALSE(System::file_exists(path()));
}

// A tree as deep as any file system allows loads and sums without
// exhausting the stack; a deeper one is refused as damaged.
TEST_F(ArchiveFileTest, DeepArchives) {
  archive a = file("leaf");
  // Wraps the leaf in exactly maxArchiveDepth directories, the deepest tree that still loads; the
  // single extra level added later goes over the limit.
  for (std::size_t i = 0; i < maxArchiveDepth; ++i) a = dir({{nm("d"), a}});
  const int sum = checkArchive({}, a, 0);
  storeArchiveLocal(path(), "g", a, sum, "m", Proplist::empty());
  auto l = loadArchiveLocal(path(), "g");
  ASSERT_TRUE(l);
  EXPECT_EQ(checkArchive({}, l->arch, 0), sum);

  a = dir({{nm("d"), a}});
  // Storing accepts the deeper tree, so the limit is enforced only when the file is read.
  storeArchiveLocal(path(), "g", a, 0, "m", Proplist::empty());
  EXPECT_TRUE(Util::startswith(fatalText([&] { loadArchiveLocal(path(), "g"); }),
                               "Archive file seems damaged (archive nesting deeper than 4096"));
}

// Whatever bytes a file holds, loading gives an archive or the fatal
// error, and never a crash (the sanitizers watch) or a runaway allocation.
TEST_F(ArchiveFileTest, MutatedFilesNeverCrashTheLoader) {
  const std::string whole = header("g") + triple(sample(), 7, "m") + std::string(1, '\0') +
                            encodeArchiveProps(fullProps());
  // Edits stay behind the header, because a damaged header gives a warning and no archive rather
  // than a fatal error, and the check for a result below would fail.
  const std::size_t start = header("g").size();
  // A fixed seed repeats the same edits on every run of one build, so a failing round can be
  // reproduced.
  std::mt19937 gen(2024);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = whole;
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
      // Picks a byte after the header. The remainder needs at least one such byte, or it would
      // divide by zero.
      const std::size_t at = start + gen() % (bytes.size() - start);
      switch (gen() % 4) {
        case 0:
          bytes[at] = static_cast<char>(gen());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (gen() % 8)));
          break;
        case 2:
          // The count may reach past the end; erase then stops at the last byte.
          bytes.erase(at, 1 + gen() % 8);
          break;
        default:
          bytes.insert(at, 1 + gen() % 4, static_cast<char>(gen()));
      }
      // Earlier edits may have removed nearly everything after the header. Starting over from the
      // whole file keeps the range for the next edit from becoming empty.
      if (bytes.size() <= start + 1) bytes = whole;
    }
    tmp_.writeFile("ar0", bytes);
    try {
      auto l = loadArchiveLocal(path(), "g");
      ASSERT_TRUE(l);
      ++loaded;
      try {
        // A file that loads may still hold a tree the sum rejects, so a fatal error is accepted
        // here, but only one about a corrupted archive.
        checkArchive({}, l->arch, 0);
      } catch (const Util::Fatal& e) {
        EXPECT_TRUE(Util::startswith(e.text, "Corrupted archive: ")) << e.text;
      }
    } catch (const Util::Fatal& e) {
      ++refused;
      EXPECT_TRUE(Util::startswith(e.text, "Archive file seems damaged (")) << e.text;
    }
  }
  // Both outcomes have to occur; otherwise the rounds would have exercised only one side of the
  // loader.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

TEST_F(ArchiveFileTest, DecodedNamesAreChecked) {
  // A child named ".." would let a path leave the replica.
  Codec::Writer w;
  // Encodes by hand what no Name could be built for: a directory tag, its properties, a count of
  // one, the child's name and the child's own tag.
  w.byte(0);
  Codec::encode<Props::t>(w, props(0755, 0));
  w.length(1);
  Codec::encode<std::string>(w, "..");
  w.byte(3);
  Codec::Reader r(w.data(), w.size());
  // Called directly, the decoder throws its own error type; the text about a damaged file belongs
  // to loadArchiveLocal.
  EXPECT_THROW(decodeArchive(r), Codec::DecodeError);
}

TEST_F(ArchiveFileTest, ShowAndDump) {
  const archive a = dir({{nm("a"), file("hello")}, {nm("s"), dir({{nm("l"), ArchiveSymlink{"t"}}})}, {nm("z"), NoArchive{}}});
  const std::string dp = Props::syncedPartsToString(props(0755, 0));
  const std::string fp = Props::syncedPartsToString(props(0644, 5));
  // A child's name stands one column in from its directory and its contents two, so the link two
  // levels down starts at column 4.
  const std::string expected = "Directory, " + dp + "\n" +
                               " a -> \n"
                               "  File, " + fp + "   " + Os::fullfingerprint_to_string(digestOf("hello")) + "\n" +
                               " s -> \n"
                               "  Directory, " + dp + "\n" +
                               "   l -> \n"
                               "    Symbolic link: t\n"
                               " z -> \n"
                               "  No archive\n";
  EXPECT_EQ(Util::format_to_string([&] { showArchive(a); }), expected);

  // The dump goes to zintra.dump under HOME, which therefore points to the temporary directory for
  // a while. The old value is copied into a string because setenv may invalidate the pointer
  // getenv returned.
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", tmp_.path().c_str(), 1);
  const Fspath root = Fspath::fromTrusted(tmp_.sub("root"));
  const std::string g = thisRootsGlobalName(root);
  // Nothing is in the table for this root yet, so running the promise ends in NotFound.
  Lwt::Promise<Lwt::Unit> missing = dumpArchiveLocal(root, Lwt::Unit{});
  EXPECT_THROW(Lwt_unix::run(missing), NotFound);
  setArchiveLocal(g, a);
  // An earlier dump readable by others is not left so.
  tmp_.writeFile("zintra.dump", "old dump");
  ASSERT_EQ(::chmod(tmp_.sub("zintra.dump").c_str(), 0644), 0);
  Lwt::Promise<Lwt::Unit> done = dumpArchiveLocal(root, Lwt::Unit{});
  Lwt_unix::run(done);
  // Takes the entry out of the global table before the checks, so a failing one cannot leave it
  // behind.
  archives().erase(g);
  ::setenv("HOME", savedHome.c_str(), 1);
  const std::string dump = tmp_.readFile("zintra.dump");
  // The second line contains the time of writing, so the start and the end of the dump are
  // compared separately.
  EXPECT_TRUE(Util::startswith(dump, "Contents of archive for " + g + "\nWritten at ")) << dump;
  EXPECT_TRUE(Util::endswith(dump, "\n\n" + expected)) << dump;
  struct stat sb;
  ASSERT_EQ(::stat(tmp_.sub("zintra.dump").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
