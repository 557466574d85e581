/*
 * Checks the three forms of a fingerprint: a 16-byte digest of contents, a pseudo form made from a
 * path and a length, and an empty dummy. Digests of files and of ranges are compared with those of
 * the same text in memory, and the byte form is parsed back strictly. The last test covers pairs,
 * where the first half stands for the contents and the second for the resource fork. Failures are
 * checked through transientText, which gives "(no failure)" when nothing is raised.
 */
#include "fs/fingerprint.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/md5_vectors.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/digest.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::transientText;

class FingerprintTest : public testing::Test {
 protected:
  void write(const std::string& rel, const std::string& contents) { tmp_.writeFile(rel, contents); }
  Fspath root() { return Fspath::fromTrusted(dir_); }
  Fspath at(const std::string& rel) { return Fspath::fromTrusted(tmp_.sub(rel)); }
  TestSupport::TempDir tmp_;
  // Initialized from tmp_, so it has to be declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(FingerprintTest, Rfc1321VectorsThroughStringAndFile) {
  for (const auto& [input, hex] : TestSupport::md5Vectors()) {
    EXPECT_EQ(Fingerprint::toString(Fingerprint::string(input)), hex) << input;
    write("f", input);
    Fingerprint::t f = Fingerprint::file(root(), Path::fromString("f"));
    EXPECT_EQ(Fingerprint::toString(f), hex) << input;
    EXPECT_EQ(f.kind(), Fingerprint::t::Kind::Digest);
    EXPECT_FALSE(Fingerprint::ispseudo(f));
  }
}

TEST_F(FingerprintTest, FileErrorsAreTransientWithThePath) {
  std::string text = transientText([&] { Fingerprint::file(root(), Path::fromString("missing")); });
  // Only the beginning is compared; what follows the line break depends on the system's error.
  EXPECT_EQ(text.rfind("Error in digesting " + dir_ + "/missing:\n", 0), 0u) << text;
}

TEST_F(FingerprintTest, PseudoLayoutHashAndText) {
  Fingerprint::t p = Fingerprint::pseudo("a", 0);
  // The path's digest is stored as 16 raw bytes, and toString leaves them raw as well; only real
  // digests are printed in hex.
  std::string expected = "LEN0@" + Digest::string("a");
  EXPECT_EQ(p.toBytes(), expected);
  EXPECT_TRUE(Fingerprint::ispseudo(p));
  EXPECT_EQ(Fingerprint::toString(p), expected);
  // This length does not fit in 32 bits and must be written out in full.
  EXPECT_EQ(Fingerprint::pseudo("dir/b", 123456789012).toBytes(), "LEN123456789012@" + Digest::string("dir/b"));
  // Every pseudo fingerprint shares the hash of "LEN".
  EXPECT_EQ(Fingerprint::hash(p), 'L' + 256 * 'E' + 65536 * 'N');
  EXPECT_EQ(Fingerprint::hash(Fingerprint::pseudo("zz", 7)), Fingerprint::hash(p));
  EXPECT_FALSE(Fingerprint::equal(p, Fingerprint::pseudo("a", 1)));
  EXPECT_FALSE(Fingerprint::equal(p, Fingerprint::pseudo("b", 0)));
  EXPECT_TRUE(Fingerprint::equal(p, Fingerprint::pseudo("a", 0)));
}

TEST_F(FingerprintTest, DummyAndDigestForms) {
  Fingerprint::t d = Fingerprint::dummy();
  EXPECT_EQ(Fingerprint::toString(d), "");
  EXPECT_EQ(d.toBytes(), "");
  // The dummy has no bytes to hash, so its value is fixed.
  EXPECT_EQ(Fingerprint::hash(d), 1234577);
  EXPECT_FALSE(Fingerprint::ispseudo(d));
  EXPECT_TRUE(Fingerprint::equal(d, Fingerprint::t()));

  // High bytes hash as unsigned values.
  std::string raw = "\xff\x01\x80" + std::string(13, 'x');
  Fingerprint::t f = Fingerprint::t::ofDigest(raw);
  // The first three bytes count, the lowest first: 255 + 256 + 8388608 = 8389119. Read as signed,
  // 0xff would add -1 instead.
  EXPECT_EQ(Fingerprint::hash(f), 255 + 256 * 1 + 65536 * 128);
  std::string hex = "ff0180";
  for (int i = 0; i < 13; ++i) hex += "78";
  EXPECT_EQ(Fingerprint::toString(f), hex);
  EXPECT_FALSE(Fingerprint::equal(f, d));
}

TEST_F(FingerprintTest, ByteFormRoundTripsAndRefusesOtherStrings) {
  for (const Fingerprint::t& f :
       {Fingerprint::dummy(), Fingerprint::string("x"), Fingerprint::pseudo("p", 0), Fingerprint::pseudo("q", -3)})
    EXPECT_EQ(Fingerprint::t::fromBytes(f.toBytes()), f);
  // A digest whose bytes happen to start with "LEN" stays a digest.
  Fingerprint::t len = Fingerprint::t::fromBytes("LEN" + std::string(13, '\0'));
  // The size settles it: 16 bytes are a digest, while a pseudo form needs at least 21, for "LEN",
  // one digit, "@" and the 16-byte digest.
  EXPECT_EQ(len.kind(), Fingerprint::t::Kind::Digest);
  EXPECT_EQ(Fingerprint::toString(len).substr(0, 6), "4c454e");

  std::string d = Digest::string("a");
  // Apart from wrong sizes, these are near misses of the pseudo form: no digits, a leading zero, a
  // plus sign, a stray letter, a byte too many and a wrong prefix. Strict parsing keeps a single
  // spelling for each length.
  for (const std::string& bad : {std::string("x"), std::string(17, 'y'), "LEN@" + d, "LEN01@" + d, "LEN+1@" + d,
                                 "LEN1x@" + d, "LEN1@" + d + "z", "XEN1@" + d})
    EXPECT_THROW(Fingerprint::t::fromBytes(bad), InvalidArgument) << bad;
  EXPECT_THROW(Fingerprint::t::ofDigest("short"), InvalidArgument);
}

TEST_F(FingerprintTest, SubfileDigestsARange) {
  write("f", "0123456789");
  EXPECT_EQ(Fingerprint::subfile(at("f"), 2, 3), Fingerprint::string("234"));
  EXPECT_EQ(Fingerprint::subfile(at("f"), 0, 10), Fingerprint::string("0123456789"));
  EXPECT_EQ(Fingerprint::subfile(at("f"), 10, 0), Fingerprint::string(""));
  // Two bytes are left after offset 8. A range that cannot be read in full is an error, not a
  // shorter digest.
  EXPECT_EQ(transientText([&] { Fingerprint::subfile(at("f"), 8, 5); }),
            "Error in digesting subfile '" + dir_ + "/f': truncated file");
  EXPECT_EQ(transientText([&] { Fingerprint::subfile(at("f"), 20, 1); }),
            "Error in digesting subfile '" + dir_ + "/f': truncated file");
  // Only the fact of a failure is required for negative arguments, not its wording.
  EXPECT_NE(transientText([&] { Fingerprint::subfile(at("f"), -1, 3); }), "(no failure)");
  EXPECT_NE(transientText([&] { Fingerprint::subfile(at("f"), 0, -1); }), "(no failure)");
  std::string text = transientText([&] { Fingerprint::subfile(at("missing"), 0, 1); });
  EXPECT_EQ(text.rfind("Error in digesting subfile:\n", 0), 0u) << text;
}

TEST_F(FingerprintTest, SubfileLimitIsTwoToTheThirtyMinusOne) {
  // Refused before the file is opened: the file need not exist.
  EXPECT_EQ(transientText([&] { Fingerprint::subfile(at("missing"), 0, 1073741824); }),
            "File '" + dir_ + "/missing' too big for fingerprinting");

  write("sparse", "");
  // Extending the file with truncate leaves a hole that reads as zeros, so the largest allowed
  // range needs hardly any disk space.
  ASSERT_EQ(truncate((dir_ + "/sparse").c_str(), 1073741823), 0);
  Digest::Md5 md5;
  std::string zeros(1 << 20, '\0');
  // 1023 blocks of 1 MiB and one block short by a byte make 2^30 - 1 = 1073741823 bytes, fed in
  // pieces so that no string of that size is needed.
  for (int i = 0; i < 1023; ++i) md5.update(zeros);
  md5.update(zeros.data(), zeros.size() - 1);
  EXPECT_EQ(Fingerprint::subfile(at("sparse"), 0, Fingerprint::maxSubfileLength),
            Fingerprint::t::ofDigest(md5.final()));
}

TEST(OsFingerprint, FullFingerprints) {
  Fingerprint::t a = Fingerprint::string("a"), b = Fingerprint::string("b");
  Os::fullfingerprint fa{a, Fingerprint::dummy()};
  EXPECT_EQ(Os::fullfingerprint_to_string(fa), "(0cc175b9c0f1b6a831c399e269772661,)");
  EXPECT_EQ(Os::fullfingerprint_to_string(Os::dummyFullfingerprint()), "(,)");

  struct Case {
    Os::fullfingerprint x, y;
    std::string reason;
  };
  // The rows differ in the second half, in the first, and in both.
  const Case cases[] = {
      {{a, a}, {a, b}, "resource fork"},
      {{a, b}, {b, b}, "file contents"},
      {{a, a}, {b, b}, "both file contents and resource fork"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Os::reasonForFingerprintMismatch(c.x, c.y), c.reason);
    EXPECT_FALSE(Os::fullfingerprintEqual(c.x, c.y));
  }
  EXPECT_TRUE(Os::fullfingerprintEqual({a, b}, {a, b}));
  // The factor 31 keeps the halves apart, so swapping two fingerprints with different hashes
  // changes the result.
  EXPECT_EQ(Os::fullfingerprintHash({a, b}), Fingerprint::hash(a) + 31 * Fingerprint::hash(b));
  EXPECT_EQ(Os::fullfingerprintHash(fa), Fingerprint::hash(a) + 31 * 1234577);

  Os::fullfingerprint p = Os::pseudoFingerprint("a", 0);
  EXPECT_TRUE(Os::isPseudoFingerprint(p));
  // Only the contents half is a pseudo fingerprint; the resource fork half stays the dummy.
  EXPECT_EQ(p.second, Fingerprint::dummy());
  EXPECT_FALSE(Os::isPseudoFingerprint(fa));
}

}  // namespace
