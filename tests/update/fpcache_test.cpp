/*
 * Checks that fingerprints saved to the cache file come back after a reload while their files look
 * unchanged, and that damaged, closed or unwritable caches merely lead to recomputation. The cache
 * is shared state behind free functions: init loads what the old file holds and restarts it with
 * the header line alone, save and fingerprint feed it, and finish writes what is still pending. A
 * test therefore calls finish before it reloads or overwrites the file. Hits are told from
 * recomputation by storing a fingerprint that the contents do not have. Written files are taken
 * apart by parseChunks, and damaged ones are put together from chunkBytes and rawChunk.
 */
#include "update/fpcache.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fileinfo.hpp"
#include "fs/os.hpp"
#include "support/temp_dir.hpp"
#include "system/digest.hpp"
#include "zbase/util.hpp"

namespace {

using Fpcache::FpcacheEntry;

// What a chunk holds, read back with a parser of the file layout of our own
// so that the writer is checked against the layout and not only against its
// own reader.
struct StoredEntry {
  // Number of leading bytes shared with the key of the entry before, even when that entry ended
  // the previous chunk; suffix holds the rest. After "a/b/c", the key "a/b/d" is stored as 4 and
  // "d".
  std::uint32_t prefix = 0;
  std::string suffix;
  FpcacheEntry entry;
};
ZINTRA_CODEC_FIELDS(StoredEntry, prefix, suffix, entry)

std::vector<std::vector<StoredEntry>> parseChunks(const std::string& bytes) {
  // Returns the entries chunk by chunk, with keys still compressed. Mismatches are only recorded
  // and parsing goes on, so it suits files the writer has completed, not the damaged ones built
  // further down.
  const std::string head = std::string(Fpcache::header) + "\n";
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  std::vector<std::vector<StoredEntry>> chunks;
  std::size_t pos = head.size();
  while (pos < bytes.size()) {
    // A chunk is 16 bytes of header digest, 16 bytes of chunk digest, a 20-byte header and then
    // the body. The first digest covers the header alone, so the length in it can be checked
    // before it is used to find the body.
    std::string hd = bytes.substr(pos, 16), bd = bytes.substr(pos + 16, 16);
    std::string h = bytes.substr(pos + 32, 20);
    EXPECT_EQ(Digest::string(h), hd);
    EXPECT_EQ(h.substr(0, 8), std::string(Codec::tag));
    // Past the 8-byte tag the header has 12 bytes left: an 8-byte body length, then a 4-byte entry
    // count. They must be read in this order.
    Codec::Reader r(h.data() + 8, 12);
    std::uint64_t n = r.fixed<std::uint64_t>();
    std::uint32_t count = r.fixed<std::uint32_t>();
    // The second digest covers header and body together, not the body alone.
    std::string part = bytes.substr(pos + 32, 20 + n);
    EXPECT_EQ(Digest::string(part), bd);
    Codec::Reader body(part.data() + 20, n);
    std::vector<StoredEntry> chunk;
    for (std::uint32_t i = 0; i < count; ++i) chunk.push_back(Codec::decode<StoredEntry>(body));
    // The count and the length must agree: decoding count entries has to use up exactly n bytes.
    body.expectEnd();
    chunks.push_back(std::move(chunk));
    pos += 32 + 20 + n;
  }
  return chunks;
}

// A chunk with correct digests around the given header fields and body,
// for crafting damaged files.
std::string rawChunk(std::uint64_t claimedLength, std::uint32_t count, const std::string& body) {
  // Neither number is checked against the body. A wrong length or count thus sits under valid
  // digests, and the loader has to catch it by other means than a checksum.
  Codec::Writer h;
  h.bytes(Codec::tag.data(), Codec::tag.size());
  h.fixed<std::uint64_t>(claimedLength);
  h.fixed<std::uint32_t>(count);
  std::string part = h.str() + body;
  return Digest::string(part.substr(0, 20)) + Digest::string(part) + part;
}
// A chunk as the writer makes it, unless a length is claimed.
std::string chunkBytes(std::uint64_t claimedLength, const std::vector<StoredEntry>& entries) {
  // UINT64_MAX asks for the real body size, so that value itself cannot be claimed; the huge
  // length case below uses half of it.
  Codec::Writer body;
  for (const auto& e : entries) Codec::encode(body, e);
  return rawChunk(claimedLength == UINT64_MAX ? body.size() : claimedLength,
                  static_cast<std::uint32_t>(entries.size()), body.str());
}

// No file stands behind such an entry. The length in its props is enough to count towards the
// chunk limit, so a 200 MiB entry costs no disk space.
FpcacheEntry entryOfLength(std::int64_t length) {
  FpcacheEntry e;
  e.props = Props::setLength(Props::dummy(), length);
  e.fingerprint = Os::dummyFullfingerprint();
  e.stamp = Fileinfo::ByCtime{0.0};
  e.ress = Osx::Stamp::NoRess{};
  return e;
}

class FpcacheTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // Files written by the test are never "of the current second".
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
  }
  // Runs after tests that have already called finish too, so finish must accept a cache that is
  // closed. It comes first so that the cache is done before the clock and the preferences change
  // back.
  void TearDown() override {
    Fpcache::finish();
    Fileinfo::setClockForTests(nullptr, nullptr);
    Prefs::resetToDefaults();
  }
  std::string cacheBytes() const { return tmp_.readFile("fp"); }
  std::string headerLine() const { return std::string(Fpcache::header) + "\n"; }

  // A real file and its information.
  Fileinfo::t makeFile(const std::string& name, const std::string& contents) {
    tmp_.writeFile("root/" + name, contents);
    return Fileinfo::get(false, root_, Path::fromString(name));
  }
  // The entry of a file as it is now, but with a fingerprint its contents
  // do not have: a lookup that answers it was a cache hit.
  FpcacheEntry fakeEntry(const Fileinfo::t& info) {
    return FpcacheEntry{info.props, fake_, Fileinfo::stampOf(info), Osx::stamp(info.macInfo)};
  }
  // Looking up has a side effect: while the cache is open, the answer, found or computed, is saved
  // into the new file. Both halves of the fingerprint must equal fake_.
  bool hit(const std::string& name, const Fileinfo::t& info, bool fastCheck = true) {
    return Fpcache::fingerprint(fastCheck, root_, Path::fromString(name), info, std::nullopt).fingerprint == fake_;
  }

  // Must stay the first member: cache_ and root_ are initialized from it, in order of declaration.
  TestSupport::TempDir tmp_;
  std::string cache_ = tmp_.sub("fp");
  // The directory is created during initialization, so it exists before a test body makes files in
  // it.
  Fspath root_ = [this] {
    ::mkdir(tmp_.sub("root").c_str(), 0700);
    return Fspath::fromTrusted(tmp_.sub("root"));
  }();
  Os::fullfingerprint fake_{Fingerprint::string("not the contents"), Fingerprint::dummy()};
};

// A chunk is written as soon as it holds more than 5000 entries or its files add up to more than
// 100 MiB, tested after each entry is added. Entry 5001 therefore still belongs to the chunk it
// closes.
TEST_F(FpcacheTest, ChunkBoundaries) {
  struct Case {
    int entries;
    std::int64_t length;  // of each entry
    // Sizes of the chunks already in the file while the cache is open; entries of an unfinished
    // chunk are not there yet.
    std::vector<std::size_t> chunksBeforeFinish;
  } cases[] = {
      {5000, 0, {}},
      {5001, 0, {5001}},
      {10002, 0, {5001, 5001}},
      {1, 200LL << 20, {1}},  // one 200 MiB file fills a chunk at once
      {2, 60LL << 20, {2}},   // 120 MiB: past the limit at the second
      {1, 100LL << 20, {}},   // exactly 100 MiB is not past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries of " << c.length);
    // Restarts the file, so chunks of the previous case do not count in this one.
    Fpcache::init(true, false, cache_);
    for (int i = 0; i < c.entries; ++i) Fpcache::save(Path::fromString(fmt::format("d/f{}", i)), entryOfLength(c.length));
    std::vector<std::size_t> sizes;
    for (const auto& ch : parseChunks(cacheBytes())) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.chunksBeforeFinish);
    Fpcache::finish();
    // Finish adds what was pending: for 5000 empty entries the file goes from no chunk to 5000
    // entries, and for 5001 it gains none.
    std::size_t total = 0;
    for (const auto& ch : parseChunks(cacheBytes())) total += ch.size();
    EXPECT_EQ(total, static_cast<std::size_t>(c.entries));
  }
}

TEST_F(FpcacheTest, KeysArePrefixCompressedAcrossChunks) {
  Fpcache::init(true, false, cache_);
  Fpcache::save(Path::fromString("a/b/c"), entryOfLength(0));
  Fpcache::save(Path::fromString("a/b/d"), entryOfLength(200LL << 20));  // ends the chunk
  Fpcache::save(Path::fromString("a/x"), entryOfLength(0));
  Fpcache::save(Path::fromString("a/x/longer"), entryOfLength(0));
  Fpcache::save(Path::fromString("b"), entryOfLength(0));
  Fpcache::finish();
  auto chunks = parseChunks(cacheBytes());
  ASSERT_EQ(chunks.size(), 2u);
  std::vector<std::pair<std::uint32_t, std::string>> keys;
  for (const auto& ch : chunks)
    for (const auto& e : ch) keys.emplace_back(e.prefix, e.suffix);
  // Sharing is counted in bytes, not path components. "a/x" opens the second chunk yet has prefix
  // 2, from "a/b/d" in the first; "a/x/longer" takes all 3 bytes of "a/x"; "b" shares nothing.
  std::vector<std::pair<std::uint32_t, std::string>> want = {
      {0, "a/b/c"}, {4, "d"}, {2, "x"}, {3, "/longer"}, {0, "b"}};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(chunks[0].size(), 2u);
}

TEST_F(FpcacheTest, ReloadedEntriesAreHitsOnlyWhileTheFileIsClearlyUnchanged) {
  Fileinfo::t a = makeFile("a", "aaaa");
  Fileinfo::t b = makeFile("b.xls", "bbbb");
  Fileinfo::t c = makeFile("c.XLS", "cccc");
  Fileinfo::t d = makeFile("d", "dddd");
  Fpcache::init(true, false, cache_);
  for (auto [n, i] : {std::pair{"a", a}, {"b.xls", b}, {"c.XLS", c}, {"d", d}})
    Fpcache::save(Path::fromString(n), fakeEntry(i));
  Fpcache::finish();

  // Reloading needs the finish above, since four small entries stay pending until then.
  Fpcache::init(true, false, cache_);
  // The new file starts from scratch while the old one's entries are held.
  EXPECT_EQ(cacheBytes(), headerLine());
  EXPECT_TRUE(hit("a", a));
  EXPECT_FALSE(hit("b.xls", b));  // may change without changing time and length
  EXPECT_TRUE(hit("c.XLS", c));   // only the exact suffix is special
  // Five bytes instead of four, so the stored props no longer match. The failed lookup below
  // digests the new contents and saves that result.
  Fileinfo::t d2 = makeFile("d", "ddddd");  // another length
  EXPECT_FALSE(hit("d", d2));
  Fpcache::finish();

  // Hits are saved again, misses with what was computed.
  Fpcache::init(true, false, cache_);
  EXPECT_TRUE(hit("a", a));
  EXPECT_TRUE(hit("c.XLS", c));
  // The fake fingerprint must be gone for good: the entry carried over is the one computed after
  // the change.
  EXPECT_EQ(Fpcache::fingerprint(true, root_, Path::fromString("d"), d2, std::nullopt).fingerprint.first,
            Fingerprint::string("ddddd"));
}

// The table keeps reloaded entries packed; a hit must still answer the
// very fingerprint saved, whatever its form.
TEST_F(FpcacheTest, ReloadedHitsAnswerTheSavedFingerprintWhateverItsForm) {
  // Covers content digests and pseudo fingerprints, each with and without a second half. The
  // pseudo numbers include 0 and one that needs more than 32 bits.
  const Os::fullfingerprint forms[] = {
      {Fingerprint::string("digest"), Fingerprint::dummy()},
      {Fingerprint::string("data"), Fingerprint::string("fork")},
      {Fingerprint::pseudo("some/where", 123456789012), Fingerprint::dummy()},
      {Fingerprint::pseudo("x", 0), Fingerprint::string("fork")},
  };
  std::vector<Fileinfo::t> infos;
  Fpcache::init(true, false, cache_);
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    // Lengths run from 1 to 4, and the contents have nothing to do with the saved forms, so a
    // recomputed answer would not match.
    infos.push_back(makeFile("f" + std::to_string(i), std::string(i + 1, 'x')));
    FpcacheEntry e{infos[i].props, forms[i], Fileinfo::stampOf(infos[i]), Osx::stamp(infos[i].macInfo)};
    Fpcache::save(Path::fromString("f" + std::to_string(i)), e);
  }
  Fpcache::finish();
  Fpcache::init(true, false, cache_);
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    FpcacheEntry got = Fpcache::fingerprint(true, root_, Path::fromString("f" + std::to_string(i)), infos[i], std::nullopt);
    EXPECT_EQ(got.fingerprint, forms[i]) << i;
    EXPECT_EQ(got.props, infos[i].props) << i;
  }
}

// Tests the decision alone, with no cache open. Every row takes info from the file "f" and varies
// one thing; the path matters just for its suffix, so "d/f.xls" need not exist.
TEST_F(FpcacheTest, ClearlyUnchanged) {
  Fileinfo::t info = makeFile("f", "contents");
  Props::t older = Props::setTime(info.props, Props::time(info.props) - 10);
  Props::t shorter = Props::setLength(info.props, 3);
  Fileinfo::stamp same = Fileinfo::ByInode{info.inode}, other = Fileinfo::ByInode{info.inode + 1};
  // A stamp without an inode cannot contradict the file, so time and length decide alone.
  Fileinfo::stamp noInode = Fileinfo::ByCtime{0.0};
  struct Case {
    const char* what;
    bool fastCheck;
    std::string path;
    Props::t props;
    Fileinfo::stamp stamp;
    bool want;
  } cases[] = {
      {"all agree", true, "f", info.props, same, true},
      {"fast checking off", false, "f", info.props, same, false},
      {"other time", true, "f", older, same, false},
      {"other length", true, "f", shorter, same, false},
      {"other inode", true, "f", info.props, other, false},
      {"no usable inode", true, "f", info.props, noInode, true},
      {"spreadsheet", true, "d/f.xls", info.props, same, false},
      {"project file", true, "f.mpp", info.props, same, false},
      {"upper-case suffix", true, "f.XLS", info.props, same, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Fpcache::dataClearlyUnchanged(c.fastCheck, Path::fromString(c.path), info, c.props, c.stamp), c.want);
    // With no resource fork on record, the combined check has to agree with the data check in each
    // row.
    EXPECT_EQ(Fpcache::clearlyUnchanged(c.fastCheck, Path::fromString(c.path), info, c.props, c.stamp,
                                        Osx::Stamp::NoRess{}),
              c.want);
  }
  // The fork check can refuse by itself: when fast checking is off, even with no fork recorded,
  // and when the stored stamp names a fork that this plain file does not match.
  EXPECT_FALSE(Fpcache::ressClearlyUnchanged(false, info, Osx::Stamp::NoRess{}, true));
  EXPECT_FALSE(Fpcache::ressClearlyUnchanged(true, info, Osx::Stamp::HfsFork{3}, true));
}

TEST_F(FpcacheTest, DamagedFilesKeepWhatCameBeforeTheDamage) {
  Fileinfo::t a = makeFile("a", "aaaa");
  Fileinfo::t b = makeFile("b", "bbbb");
  auto good = [&](const std::string& key, const Fileinfo::t& i, std::uint32_t prefix = 0) {
    return StoredEntry{prefix, key, fakeEntry(i)};
  };
  std::string first = chunkBytes(UINT64_MAX, {good("a", a)});
  std::string second = chunkBytes(UINT64_MAX, {good("b", b)});
  std::string flipped = second;
  // Changes the last body byte. The header digest still holds, so only the digest over the whole
  // chunk can notice.
  flipped.back() ^= 1;
  std::string badHeader = second;
  // Offset 40 is 32 bytes of digests plus the 8-byte tag, so this alters the first byte of the
  // length field and the header digest no longer fits.
  badHeader[40] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    bool hitA, hitB;
  } cases[] = {
      {"intact", headerLine() + first + second, true, true},
      {"last chunk cut short", headerLine() + first + second.substr(0, second.size() - 3), true, false},
      {"cut inside the digests", headerLine() + first + second.substr(0, 20), true, false},
      {"bad chunk checksum", headerLine() + first + flipped, true, false},
      {"bad header checksum", headerLine() + first + badHeader, true, false},
      {"other first line", "Zintra fingerprint cache format 1\n" + first + second, false, false},
      {"no line end at all", std::string(10, 'x'), false, false},
      // Lengths claimed beyond the file are never allocated.
      {"huge claimed length", headerLine() + first + chunkBytes(UINT64_MAX / 2, {good("b", b)}), true, false},
      {"prefix beyond the last key", headerLine() + first + chunkBytes(UINT64_MAX, {good("b", b, 7)}), true, false},
      {"undecodable body", headerLine() + first + rawChunk(5, 1, std::string(5, '\xff')), true, false},
      {"count beyond the body", headerLine() + first + rawChunk(0, 1000000000, ""), true, false},
  };
  // The last three rows of the table have correct digests, so those chunks must fail while being
  // decoded: a prefix of 7 after the one-byte key "a", bytes that form no entry, and a billion
  // entries in an empty body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tmp_.writeFile("fp", c.bytes);
    EXPECT_NO_THROW(Fpcache::init(true, false, cache_));
    EXPECT_EQ(cacheBytes(), headerLine());  // rewritten from scratch
    EXPECT_EQ(hit("a", a), c.hitA);
    EXPECT_EQ(hit("b", b), c.hitB);
    Fpcache::finish();
    // Both lookups were saved, hit or miss, and two small entries fit in one chunk.
    EXPECT_EQ(parseChunks(cacheBytes()).size(), 1u);  // what this scan looked up
  }
}

TEST_F(FpcacheTest, CompressedKeysRebuildAcrossChunks) {
  ::mkdir(tmp_.sub("root/dir").c_str(), 0700);
  Fileinfo::t x = makeFile("dir/xy", "1"), z = makeFile("dir/xz", "2");
  Fpcache::init(true, false, cache_);
  Fpcache::save(Path::fromString("dir/xy"), fakeEntry(x));
  // Closes the first chunk and becomes the key that "dir/xz" is compressed against: 4 shared
  // bytes, then "xz". The loader must carry the last key over to the next chunk to rebuild it.
  Fpcache::save(Path::fromString("dir/big"), entryOfLength(200LL << 20));
  Fpcache::save(Path::fromString("dir/xz"), fakeEntry(z));
  Fpcache::finish();
  Fpcache::init(true, false, cache_);
  EXPECT_TRUE(hit("dir/xy", x));
  EXPECT_TRUE(hit("dir/xz", z));
}

TEST_F(FpcacheTest, ClosedCacheReadsAndWritesNothing) {
  Fileinfo::t a = makeFile("a", "aaaa");
  Fpcache::init(true, false, cache_);
  Fpcache::save(Path::fromString("a"), fakeEntry(a));
  Fpcache::finish();
  std::string written = cacheBytes();
  // The cache stays closed if fast checking is off or archives are ignored. In the second pair
  // fast checking is on, so the miss shows that the old entries were not loaded.
  for (auto [fastCheck, ignoreArchives] : {std::pair{false, false}, {true, true}}) {
    Fpcache::init(fastCheck, ignoreArchives, cache_);
    EXPECT_FALSE(Fpcache::isOpen());
    EXPECT_FALSE(hit("a", a, fastCheck));  // computed
    Fpcache::finish();
    // Init must not even restart the file here, or the entries would be lost to later runs.
    EXPECT_EQ(cacheBytes(), written);
  }
  // A cache that cannot be written is no error: saves do nothing.
  EXPECT_NO_THROW(Fpcache::init(true, false, tmp_.sub("missing/fp")));
  EXPECT_FALSE(Fpcache::isOpen());
  EXPECT_FALSE(hit("a", a));
}

TEST_F(FpcacheTest, FastercheckGivesNewFilesPseudoFingerprints) {
  Fileinfo::t a = makeFile("a", "aaaa");
  // Set before init; TearDown puts the default back for the tests that follow.
  Prefs::set(Fpcache::fastercheckUNSAFE(), true);
  Fpcache::init(true, false, cache_);
  // The extra first argument says whether the file is new. A new one gets a fingerprint made from
  // its path and length, 4 here, instead of its contents.
  FpcacheEntry n = Fpcache::fingerprint(true, true, root_, Path::fromString("a"), a, std::nullopt);
  EXPECT_EQ(n.fingerprint, Os::pseudoFingerprint("a", 4));
  FpcacheEntry old = Fpcache::fingerprint(false, true, root_, Path::fromString("a"), a, std::nullopt);
  EXPECT_EQ(old.fingerprint.first, Fingerprint::string("aaaa"));
  Fpcache::finish();
  auto chunks = parseChunks(cacheBytes());
  ASSERT_EQ(chunks.size(), 1u);
  // Saving one path twice does not merge the entries: both are written, in the order of the calls.
  ASSERT_EQ(chunks[0].size(), 2u);
  EXPECT_EQ(chunks[0][0].entry.fingerprint, Os::pseudoFingerprint("a", 4));
  EXPECT_EQ(chunks[0][1].entry.fingerprint.first, Fingerprint::string("aaaa"));
}

TEST_F(FpcacheTest, CacheFileIsPrivate) {
  Fpcache::init(true, false, cache_);
  struct stat s {};
  ASSERT_EQ(::stat(cache_.c_str(), &s), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  Fpcache::finish();
  // A cache left readable by others (copied in, or made by another
  // program) becomes private when it is rewritten.
  ASSERT_EQ(::chmod(cache_.c_str(), 0644), 0);
  Fpcache::init(true, false, cache_);
  EXPECT_TRUE(Fpcache::isOpen());
  ASSERT_EQ(::stat(cache_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

// Every cut and every flipped byte of a cache file of three chunks: the
// load never fails, keeps exactly the chunks that are whole before the
// damage, and the file is rewritten.
TEST_F(FpcacheTest, EveryCutAndFlipIsSurvived) {
  std::vector<Fileinfo::t> infos;
  for (const char* n : {"k0", "k1", "k2"}) infos.push_back(makeFile(n, n));
  Fpcache::init(true, false, cache_);
  for (int i = 0; i < 3; ++i) {
    Fpcache::save(Path::fromString("k" + std::to_string(i)), fakeEntry(infos[i]));
    Fpcache::save(Path::fromString("k" + std::to_string(i) + "big"), entryOfLength(200LL << 20));  // ends a chunk
  }
  Fpcache::finish();
  const std::string good = cacheBytes();
  std::vector<std::size_t> chunkEnds;
  std::size_t pos = headerLine().size();
  // Finds where each chunk ends by encoding its entries again and adding the 52 bytes in front of
  // the body. The assertion on the last end confirms the sum against the real file size.
  for (const auto& ch : parseChunks(good)) {
    Codec::Writer body;
    for (const auto& e : ch) Codec::encode(body, e);
    pos += 32 + 20 + body.size();
    chunkEnds.push_back(pos);
  }
  ASSERT_EQ(chunkEnds.size(), 3u);
  ASSERT_EQ(chunkEnds.back(), good.size());
  auto hits = [&] {
    std::vector<bool> h;
    for (int i = 0; i < 3; ++i) h.push_back(hit("k" + std::to_string(i), infos[i]));
    return h;
  };
  // Includes the full length, where all three chunks must survive, and lengths inside the header
  // line, where none does.
  for (std::size_t len = 0; len <= good.size(); ++len) {
    tmp_.writeFile("fp", good.substr(0, len));
    ASSERT_NO_THROW(Fpcache::init(true, false, cache_)) << len;
    std::vector<bool> want;
    // The ends are exclusive offsets, so a chunk is whole once the cut lies at its end or later.
    for (std::size_t end : chunkEnds) want.push_back(end <= len);
    EXPECT_EQ(hits(), want) << "cut at " << len;
    Fpcache::finish();
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // The mask is not zero, so the byte is certain to change.
    bad[at] ^= 0x5a;
    tmp_.writeFile("fp", bad);
    ASSERT_NO_THROW(Fpcache::init(true, false, cache_)) << at;
    EXPECT_EQ(cacheBytes(), headerLine());
    std::vector<bool> h = hits(), want;
    // A chunk counts only if it ends before the damage. A flip in the second chunk leaves k0
    // alone: the third is intact, but loading stops at the first bad chunk.
    for (std::size_t i = 0; i < 3; ++i) want.push_back(at >= chunkEnds[i]);
    EXPECT_EQ(h, want) << "flip at " << at;
    Fpcache::finish();
  }
}

}  // namespace

namespace {

// A cache file that stops taking bytes in the middle of a scan: the scan
// goes on, the cache is closed, nothing escapes.
TEST_F(FpcacheTest, WriteFailureClosesTheCacheQuietly) {
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of this signal ends the process, so it must be ignored before the limit is
  // lowered.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
  struct rlimit small = old;
  // Only the soft limit drops; the hard one is kept, so the old value can be restored without
  // privileges. The header line fits in 4096 bytes, a chunk of 5001 entries does not.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Fpcache::init(true, false, cache_);
  // The limit holds for the whole process, so both states are kept in variables and checked once
  // it is lifted.
  bool openAfterHeader = Fpcache::isOpen();
  // The first 5000 entries stay in memory; the last one passes the limit and sets off the write
  // that fails.
  EXPECT_NO_THROW({
    for (int i = 0; i < 5001; ++i) Fpcache::save(Path::fromString(fmt::format("f{}", i)), entryOfLength(0));
  });
  bool openAfterChunk = Fpcache::isOpen();
  // The cache has already closed itself by now, and finish must cope with that.
  EXPECT_NO_THROW(Fpcache::finish());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Restored before any later file is written, so that neither the limit nor the ignored signal
  // reaches other tests.
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(openAfterHeader);
  EXPECT_FALSE(openAfterChunk);
  // What reached the file is only a damaged chunk: the next load ignores it.
  Fileinfo::t a = makeFile("a", "aaaa");
  EXPECT_NO_THROW(Fpcache::init(true, false, cache_));
  EXPECT_FALSE(hit("a", a));
}

}  // namespace
