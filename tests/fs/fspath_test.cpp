/*
 * Tests of Fspath, the absolute paths that name roots: recognising a root directory, normalising
 * local strings, decoding, canonizing and finding the directory to work in. The FspathRoots tests
 * handle strings alone and switch to Windows rules through a scoped override of the platform kind.
 * The FspathTest ones build real directories and links in a scratch directory, and depend on
 * process-wide state: the working directory, which canonize changes for a while, and the "follow"
 * predicate, which decides whether findWorkingDir goes through a link. Failures are compared by
 * message text.
 */
#include "fs/fspath.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>

#include "fs/pred.hpp"
#include "support/codec.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::raisedText;

// Expected strings are built from this result, so it has to be free of links: canonize returns
// resolved paths, and a temporary directory reached through a link would never compare equal.
std::string realDir(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) throw std::runtime_error("realpath " + p);
  return buf;
}

// A scratch directory; the working directory and every preference are put
// back afterwards.
class FspathTest : public testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so tmp_ has to stay declared before
  // dir_, which reads its path.
  FspathTest() : cwd_(System::getcwd()), dir_(realDir(tmp_.path())) {}
  // This body runs before tmp_ is destroyed, so the process has already left the scratch directory
  // by then.
  ~FspathTest() override {
    System::chdir(cwd_);
    Prefs::resetToDefaults();
  }

  void mkdir(const std::string& rel) { std::filesystem::create_directories(dir_ + "/" + rel); }
  // The target is stored as written: a relative one is resolved from the directory holding the
  // link, not from the working directory.
  void link(const std::string& target, const std::string& rel) { System::symlink(target, dir_ + "/" + rel); }

  std::string cwd_;
  TestSupport::TempDir tmp_;
  std::string dir_;
};

TEST(FspathRoots, RootFormsPerPlatform) {
  struct Row {
    const char* s;
    bool unixRoot, winRoot;
  } rows[] = {
      {"/", true, true},          {"C:/", false, true},           {"z:/", false, true},
      {"//srv/share/", false, true}, {"//srv/share", false, false}, {"//srv/share/x/", false, false},
      {"C:", false, false},       {"CD:/", false, false},         {"/a/", false, false},
      {"//", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Fspath::isRootDir(r.s), r.unixRoot) << r.s;
    // The override ends with each iteration, so the Unix check of the next row again runs under
    // the host's own rules.
    Util::ScopedOsKind win(Util::OsKind::Win32);
    EXPECT_EQ(Fspath::isRootDir(r.s), r.winRoot) << r.s;
  }
}

TEST(FspathRoots, LocalStringsAndJoining) {
  EXPECT_EQ(Fspath::localString2fspath("/a//").toString(), "/a");
  EXPECT_EQ(Fspath::localString2fspath("//").toString(), "/");
  // Under Unix rules a backslash is an ordinary character of a name, so nothing is converted or
  // stripped.
  EXPECT_EQ(Fspath::localString2fspath("a\\b\\").toString(), "a\\b\\");
  EXPECT_THROW(Fspath::localString2fspath(""), InvalidArgument);
  {
    Util::ScopedOsKind win(Util::OsKind::Win32);
    // A bare share is a root and gains the final slash, while an ordinary directory, as on the
    // next line, loses its own.
    EXPECT_EQ(Fspath::localString2fspath("\\\\srv\\share").toString(), "//srv/share/");
    EXPECT_EQ(Fspath::localString2fspath("C:\\Users\\x\\").toString(), "C:/Users/x");
    EXPECT_EQ(Fspath::localString2fspath("C:\\").toString(), "C:/");
    Fspath drive = Fspath::localString2fspath("C:/");
    // A root already ends in a slash, so joining must not put in a second one.
    EXPECT_EQ(Fspath::child(drive, Name::fromString("a")).toString(), "C:/a");
    Fspath share = Fspath::localString2fspath("//srv/share");
    EXPECT_EQ(Fspath::concat(share, Path::fromString("a/b")).toString(), "//srv/share/a/b");
    EXPECT_EQ(Fspath::differentSuffix(drive, share), (std::pair<std::string, std::string>("C:/", "//srv/share/")));
    EXPECT_THROW(Fspath::appleDouble(drive), InvalidArgument);
  }
  // A quote inside the path closes the quoted text, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  EXPECT_EQ(Fspath::quotes(Fspath::fromTrusted("/a b/it's")), "'/a b/it'\\''s'");
}

TEST(FspathRoots, DecodingChecksTheInvariants) {
  // A peer's paths follow its platform's rules: a Windows server's roots
  // reach a Unix client.
  for (const char* good : {"/", "/a", "/a/b", "C:/", "C:/x", "//srv/share/", "//srv/share/d"})
    EXPECT_EQ(Codec::decodeString<Fspath>(Codec::encodeString(Fspath::fromTrusted(good))).toString(), good);
  // The explicit length 4 keeps the NUL and the b after it; built from the literal alone, the
  // string would end at "/a" and be valid.
  for (const std::string& bad : std::vector<std::string>{"", "a", "/a/", std::string("/a\0b", 4), "C:x", "C:/x/", "1:/x"})
    EXPECT_THROW(Codec::decodeString<Fspath>(Codec::encodeString(bad)), Codec::DecodeError) << bad;
  Util::ScopedOsKind win(Util::OsKind::Win32);
  EXPECT_TRUE(Fspath::valid("C:/x"));
  EXPECT_TRUE(Fspath::valid("//srv/share/"));
  EXPECT_FALSE(Fspath::valid("C:/x/"));
}

TEST_F(FspathTest, CanonizeExistingAndAbsent) {
  EXPECT_EQ(Fspath::canonize(std::nullopt).toString(), cwd_);
  EXPECT_EQ(Fspath::canonize("").toString(), cwd_);
  mkdir("real/sub");
  link(dir_ + "/real", "alias");
  EXPECT_EQ(Fspath::canonize(dir_ + "/real/sub/").toString(), dir_ + "/real/sub");
  EXPECT_EQ(Fspath::canonize(dir_ + "/alias//sub").toString(), dir_ + "/real/sub");
  EXPECT_EQ(Fspath::canonize(dir_ + "/real/sub/..").toString(), dir_ + "/real");
  // A root that does not exist yet: its canonical parent plus its name.
  EXPECT_EQ(Fspath::canonize(dir_ + "/alias/new").toString(), dir_ + "/real/new");
  EXPECT_EQ(Fspath::canonize(dir_ + "/alias/new/").toString(), dir_ + "/real/new");
  EXPECT_EQ(System::getcwd(), cwd_);
  // Entered through the link, the directory is still reported by its real path, so relative names
  // resolve below real, not alias.
  System::chdir(dir_ + "/alias");
  EXPECT_EQ(Fspath::canonize("new").toString(), dir_ + "/real/new");
  EXPECT_EQ(Fspath::canonize(".").toString(), dir_ + "/real");
  EXPECT_EQ(System::getcwd(), dir_ + "/real");
}

TEST_F(FspathTest, CanonizeFailures) {
  // Both levels are missing on purpose: with m1 present, canonize would succeed by way of the
  // parent.
  std::string t = dir_ + "/m1/m2";
  std::string text = raisedText<Util::Fatal>([&] { Fspath::canonize(t); });
  // A find at position 0 tests the prefix only, since the text in parentheses comes from the
  // system and may vary.
  EXPECT_EQ(text.rfind("Cannot find canonical name of " + t + ": unable to cd either to it\n\n(", 0), 0u) << text;
  EXPECT_NE(text.find(")\nor to its parent " + dir_ + "/m1\n("), std::string::npos) << text;
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(System::getcwd(), cwd_);

  {
    Util::ScopedOsKind win(Util::OsKind::Win32);
    // A root directory has no parent to fall back on, so the message gives a single reason.
    text = raisedText<Util::Fatal>([&] { Fspath::canonize("Q:\\"); });
    EXPECT_EQ(text.rfind("Cannot find canonical name of root directory Q:/\n(", 0), 0u) << text;
  }
  EXPECT_EQ(System::getcwd(), cwd_);

  // A line break in a root would break its archive's header line.
  mkdir("a\nb");
  // The break sits in turn in an existing directory, in an absent last name and in the parent of
  // an absent name, which covers both ways canonize finds its answer.
  for (const std::string& bad : {dir_ + "/a\nb", dir_ + "/x\ny", dir_ + "/a\nb/new"}) {
    text = raisedText<Util::Fatal>([&] { Fspath::canonize(bad); });
    EXPECT_NE(text.find("line break"), std::string::npos) << text;
    EXPECT_EQ(System::getcwd(), cwd_);
  }
}

TEST_F(FspathTest, FindWorkingDir) {
  Fspath root = Fspath::fromTrusted("/");
  EXPECT_EQ(raisedText<Util::Transient>([&] { Fspath::findWorkingDir(root, Path::empty()); }),
            "The path / is a root directory");
  auto [d, n] = Fspath::findWorkingDir(Fspath::fromTrusted("/x"), Path::fromString("a/b"));
  EXPECT_EQ(d.toString(), "/x/a");
  EXPECT_EQ(n.toString(), "b");
  auto [d2, n2] = Fspath::findWorkingDir(root, Path::fromString("a"));
  EXPECT_EQ(d2.toString(), "/");
  EXPECT_EQ(n2.toString(), "a");

  // Without a matching "follow" pattern a link stays what it is.
  mkdir("t");
  link("t", "l");
  Fspath base = Fspath::fromTrusted(dir_);
  EXPECT_EQ(Fspath::findWorkingDir(base, Path::fromString("l")).second.toString(), "l");
  // The pattern also matches lroot, lroot2 and lroot3 below, so those links are followed too.
  Pred::intern(Path::followPred(), {"Path l*"});
  auto [d3, n3] = Fspath::findWorkingDir(base, Path::fromString("l"));
  EXPECT_EQ(d3.toString(), dir_);
  EXPECT_EQ(n3.toString(), "t");
  link("/", "lroot");
  EXPECT_EQ(raisedText<Util::Transient>([&] { Fspath::findWorkingDir(base, Path::fromString("lroot")); }),
            "The path " + dir_ + "/lroot is a root directory");
  // Other spellings of the root are the root as well, never ".".
  link("//", "lroot2");
  link("///", "lroot3");
  for (const char* l : {"lroot2", "lroot3"})
    EXPECT_EQ(raisedText<Util::Transient>([&] { Fspath::findWorkingDir(base, Path::fromString(l)); }),
              "The path " + dir_ + "/" + l + " is a root directory");
}

TEST_F(FspathTest, LinkHopLimit) {
  Pred::intern(Path::followPred(), {"Regex .*"});
  Fspath base = Fspath::fromTrusted(dir_);
  // chain<n>_<i> -> chain<n>_<i+1> -> ... -> chain<n>_<n> (a missing file):
  // n links; absolute and relative texts alternate.
  auto chain = [&](int n) {
    // The length is part of each name, so the two chains cannot collide in the shared directory.
    // For n = 2, chain2_0 holds the relative text chain2_1, chain2_1 holds the absolute path of
    // chain2_2, and chain2_2 is never made.
    std::string prefix = "chain" + std::to_string(n) + "_";
    for (int i = 0; i < n; ++i) {
      std::string next = prefix + std::to_string(i + 1);
      link(i % 2 ? dir_ + "/" + next : next, prefix + std::to_string(i));
    }
    return Path::fromString(prefix + "0");
  };
  // 99 links are the most that may be followed; the chain of 100 below fails, and its message
  // names the path the walk began with, not the link where it stopped.
  auto [d, n] = Fspath::findWorkingDir(base, chain(99));
  EXPECT_EQ(d.toString(), dir_);
  EXPECT_EQ(n.toString(), "chain99_99");
  EXPECT_EQ(raisedText<Util::Transient>([&] { Fspath::findWorkingDir(base, chain(100)); }),
            "Too many symbolic links from " + dir_ + "/chain100_0");
  // A cycle has no end to reach, so it runs into the same limit and gives the same message as a
  // chain that is too long.
  link("cycle2", "cycle1");
  link(dir_ + "/cycle1", "cycle2");
  EXPECT_EQ(raisedText<Util::Transient>([&] { Fspath::findWorkingDir(base, Path::fromString("cycle1")); }),
            "Too many symbolic links from " + dir_ + "/cycle1");
  // A link into another directory moves the working directory there.
  mkdir("sub");
  link("sub/inner", "into");
  auto [d2, n2] = Fspath::findWorkingDir(base, Path::fromString("into"));
  EXPECT_EQ(d2.toString(), dir_ + "/sub");
  EXPECT_EQ(n2.toString(), "inner");
}

}  // namespace
