/*
 * Checks a table that maps a full fingerprint to the root and path of a file with those contents.
 * Inserting, looking up and deleting go through static calls, so the table and its preference are
 * shared by the tests of the process, and each test deletes the entries it inserts. The fixture
 * turns the preference back on afterwards, since lookups need it. The last test replays
 * pseudo-random operations on the table and on a std::map and compares the two.
 */
#include "remote/xferhint.hpp"

#include <gtest/gtest.h>
#include <map>
#include <string>

#include "support/raised.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"

namespace {

// An empty rsrc gives the dummy as second half, not the fingerprint of an empty string. So
// contents("data") and contents("data", "fork") agree in the first half and differ only in the
// second.
Os::fullfingerprint contents(const std::string& bytes, const std::string& rsrc = "") {
  return {Fingerprint::string(bytes), rsrc.empty() ? Fingerprint::dummy() : Fingerprint::string(rsrc)};
}

// Two digests that hash alike (same first three bytes) but differ.
Os::fullfingerprint digest(char last) {
  return {Fingerprint::t::ofDigest(std::string(15, 'k') + last), Fingerprint::dummy()};
}

// The hint for fp as "root path", "" when there is none.
std::string hint(const Os::fullfingerprint& fp) {
  // Call this only with the preference on: with it off, lookup raises a fatal error instead of
  // returning nothing.
  auto h = Xferhint::lookup(fp);
  if (!h) return "";
  // The entry returns the fingerprint it was stored under, so a match on the hash alone would show
  // up here.
  EXPECT_EQ(fp, std::get<2>(*h));
  return std::get<0>(*h).toString() + " " + std::get<1>(*h).toString();
}

class XferhintTest : public ::testing::Test {
 protected:
  // Runs even when a test stops early, so a preference left off cannot make lookups in later tests
  // fatal.
  void TearDown() override { Prefs::set(Xferhint::xferbycopying(), true); }
  const Fspath r1 = Fspath::fromTrusted("/r1");
  const Fspath r2 = Fspath::fromTrusted("/r2");
};

TEST_F(XferhintTest, PreferenceIsOnByDefault) {
  EXPECT_TRUE(Prefs::readDefault(Xferhint::xferbycopying()));
  EXPECT_EQ("xferbycopying", Prefs::name(Xferhint::xferbycopying()).back());
}

TEST_F(XferhintTest, HintsAreFoundReplacedAndDeleted) {
  auto fp = contents("same contents");
  EXPECT_EQ("", hint(fp));
  Xferhint::insertEntry(r1, Path::fromString("a/one"), fp);
  EXPECT_EQ("/r1 a/one", hint(fp));
  // A second file with the same contents takes the place of the first.
  Xferhint::insertEntry(r2, Path::fromString("b/two"), fp);
  EXPECT_EQ("/r2 b/two", hint(fp));
  Xferhint::deleteEntry(fp);
  EXPECT_EQ("", hint(fp));
  Xferhint::deleteEntry(fp);  // deleting what is not there is harmless
  EXPECT_EQ("", hint(fp));
}

TEST_F(XferhintTest, KeysAreTheWholeFullFingerprint) {
  struct Case {
    Os::fullfingerprint fp;
    const char* path;
  };
  const Case cases[] = {
      {contents("data"), "plain"},
      {contents("data", "fork"), "with-fork"},
      {contents("data", "other fork"), "other-fork"},
      {digest('1'), "collide-1"},
      {digest('2'), "collide-2"},
  };
  // All five go in before any is read, so an entry that wrongly replaced another is noticed in the
  // next loop.
  for (const Case& c : cases) Xferhint::insertEntry(r1, Path::fromString(c.path), c.fp);
  for (const Case& c : cases) EXPECT_EQ(std::string("/r1 ") + c.path, hint(c.fp)) << c.path;
  Xferhint::deleteEntry(digest('1'));
  EXPECT_EQ("", hint(digest('1')));
  EXPECT_EQ("/r1 collide-2", hint(digest('2')));
  for (const Case& c : cases) Xferhint::deleteEntry(c.fp);
  // Never inserted, but it hashes like the two digests just deleted, so the lookup must still find
  // nothing.
  EXPECT_EQ("", hint(digest('3')));
}

TEST_F(XferhintTest, PseudoFingerprintsAreNeverRecorded) {
  auto pseudo = Os::pseudoFingerprint("a/unread", 1234);
  Xferhint::insertEntry(r1, Path::fromString("a/unread"), pseudo);
  // The insertion was refused without an error; only the lookup shows it.
  EXPECT_EQ("", hint(pseudo));
}

TEST_F(XferhintTest, TurningThePreferenceOffStopsRecording) {
  auto kept = contents("recorded while on");
  auto lost = contents("offered while off");
  Xferhint::insertEntry(r1, Path::fromString("kept"), kept);
  Prefs::set(Xferhint::xferbycopying(), false);
  Xferhint::insertEntry(r1, Path::fromString("lost"), lost);
  // The table does hold an entry for kept: the preference gates reading as well as recording.
  EXPECT_EQ("Xferhint.lookup: xferbycopying is not set", TestSupport::fatalText([&] { Xferhint::lookup(kept); }));
  // Deleting works whatever the preference.
  Xferhint::deleteEntry(kept);
  // Needed before hint() can look anything up. That lost is still absent shows its insertion was
  // dropped, not postponed.
  Prefs::set(Xferhint::xferbycopying(), true);
  EXPECT_EQ("", hint(lost));
  EXPECT_EQ("", hint(kept));
}

TEST_F(XferhintTest, DebugLines) {
  auto fp = contents("traced");
  auto pseudo = Os::pseudoFingerprint("p", 1);
  const std::string text = Os::fullfingerprint_to_string(fp);
  Trace::enable("xferhint", true);
  testing::internal::CaptureStderr();
  // The quote in this root lets the check below tell the debug form of the root from its plain
  // text.
  Xferhint::insertEntry(Fspath::fromTrusted("/r\"1"), Path::fromString("d/f"), fp);
  Xferhint::insertEntry(r1, Path::fromString("p"), pseudo);
  Xferhint::lookup(fp);
  Xferhint::deleteEntry(fp);
  std::string err = testing::internal::GetCapturedStderr();
  Trace::enable("xferhint", false);
  EXPECT_NE(err.find("insertEntry: fspath=" + Fspath::toDebugString(Fspath::fromTrusted("/r\"1")) +
                     ", path=d/f, fp=" + text + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::string::npos, err.find("path=p,")) << "a refused insertion is not logged: " << err;
  EXPECT_NE(err.find("lookup: fp = " + text + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("deleteEntry: fp=" + text + "\n"), std::string::npos) << err;
}

TEST(Xferhint, UsedBeforeStartUpIsAFatalErrorNotACrash) {
  {
    // Puts back the state before start-up for this block only; the call after the block shows that
    // the normal state returns.
    Xferhint::BeforeInitForTests before;
    const std::string text = "Xferhint.xferbycopying used before Xferhint.init";
    EXPECT_EQ(TestSupport::fatalText([] { Xferhint::xferbycopying(); }), text);
    EXPECT_EQ(TestSupport::fatalText([] { Xferhint::lookup(contents("x")); }), text);
  }
  EXPECT_NO_THROW(Xferhint::xferbycopying());
}

}  // namespace

namespace {

// The table against a plain map under many insertions, replacements and
// deletions, colliding hashes among them, across its growth and clean-ups.
TEST_F(XferhintTest, ManyHintsFollowAPlainMap) {
  // Keyed by the first half alone, which is enough because fpOf gives every key the same dummy
  // second half.
  std::map<std::string, std::string> model;
  auto fpOf = [](int k) {
    // Keys below 300 share their first three digest bytes.
    std::string d = k < 300 ? std::string(3, 'c') + std::to_string(1000000 + k) : Fingerprint::string(std::to_string(k)).toBytes();
    // Pads the short keys to 16 bytes: k = 5 gives "ccc1000005" and six dots. Adding 1000000 keeps
    // the number at seven digits.
    d.resize(16, '.');
    return Os::fullfingerprint{Fingerprint::t::ofDigest(d), Fingerprint::dummy()};
  };
  unsigned seed = 7;
  auto rnd = [&seed](unsigned n) {
    // The fixed seed makes each run repeat the same steps. The low 8 bits are dropped below
    // because they have short periods in a generator of this kind.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 60000; ++step) {
    // 60000 steps over 20000 keys hit each key about three times, so replacements and deletions of
    // present keys do occur.
    int k = static_cast<int>(rnd(20000));
    std::string key = fpOf(k).first.toBytes();
    if (rnd(3) == 0) {
      Xferhint::deleteEntry(fpOf(k));
      model.erase(key);
    } else {
      std::string p = "p" + std::to_string(step);
      Xferhint::insertEntry(step % 2 ? r1 : r2, Path::fromString(p), fpOf(k));
      model[key] = (step % 2 ? "/r1 " : "/r2 ") + p;
    }
  }
  for (int k = 0; k < 20000; ++k) {
    auto it = model.find(fpOf(k).first.toBytes());
    ASSERT_EQ(hint(fpOf(k)), it == model.end() ? "" : it->second) << k;
    // Empties the table for other tests, and makes the later lookups run on a table that is losing
    // entries.
    Xferhint::deleteEntry(fpOf(k));
  }
}

}  // namespace
