/*
 * Checks how a root becomes the name its archive is filed under: host and path give a global name,
 * aliases may rewrite it, the names of both roots are sorted and joined, and the result is hashed
 * into a file name. The fixture fixes the client host name as "h" so that expected strings can be
 * spelled out. Preferences, trace switches and the list of roots outlast a test, so what the
 * fixture does not put back a test restores itself. The hash also covers the stored roots name, so
 * the hash tests set that first.
 */
#include <gtest/gtest.h>

#include <regex>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"

namespace {

using namespace Update;
using TestSupport::fatalText;

Common::root local(const std::string& p) { return {Common::LocalHost{}, Fspath::fromTrusted(p)}; }
Common::root remote(const std::string& h, const std::string& p) {
  return {Common::RemoteHost{h}, Fspath::fromTrusted(p)};
}

class ArchiveNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    // The host name enters the name of a local root: with "h", the path /p becomes //h//p.
    Prefs::set(Os::clientHostNamePref(), std::string("h"));
  }
  void TearDown() override {
    Prefs::resetToDefaults();
    // Drops the roots that the roots name test installs, so that the next test starts with none.
    Globals::setRootsForTests({});
  }
  void aliases(std::vector<std::string> l) { Prefs::set(rootaliasPref(), std::move(l)); }
};

TEST_F(ArchiveNamesTest, GlobalNamesAndAliases) {
  // A local root is named by this host as a remote one would be.
  EXPECT_EQ(root2stringOrAlias(local("/p")), "/p");
  EXPECT_EQ(thisRootsGlobalName(Fspath::fromTrusted("/p")), "//h//p");
  EXPECT_EQ(root2stringOrAlias(remote("o", "/q")), "//o//q");
  // In server mode the name comes from the machine's own host name, not from the preference set to
  // "h". The mode is switched back at once because later checks expect //h//p.
  Trace::setServerMode(true);
  EXPECT_EQ(thisRootsGlobalName(Fspath::fromTrusted("/p")), "//" + Os::localHostName() + "//p");
  Trace::setServerMode(false);

  // Put before the text of a caught error, so that one column of expected strings covers both
  // names and failures.
  const std::string bad = "fatal: ";
  struct Case {
    std::vector<std::string> aliases;
    std::string expected;  // for //h//p
  } cases[] = {
      {{}, "//h//p"},
      {{"//h//p -> //x//y"}, "//x//y"},
      {{"   //h//p   ->  //x//y \t"}, "//x//y"},           // sides are trimmed
      {{"//o//q -> //z//z", "//h//p -> //x//y"}, "//x//y"},  // only exact matches count
      {{"//h//p -> //first", "//h//p -> //second"}, "//first"},
      {{"//h//p -> //h//p"}, "//h//p"},
      {{"//h//p->//x//y"}, bad + "rootalias //h//p->//x//y should be two strings separated by ' -> '"},
      {{"a -> b -> c"}, bad + "rootalias a -> b -> c should be two strings separated by ' -> '"},
      // One bad entry spoils every lookup, even one matched before it.
      {{"//h//p -> //x//y", "nothing"}, bad + "rootalias nothing should be two strings separated by ' -> '"},
  };
  for (const Case& c : cases) {
    aliases(c.aliases);
    std::string got;
    try {
      got = thisRootsGlobalName(Fspath::fromTrusted("/p"));
    } catch (const Util::Fatal& e) {
      got = bad + e.text;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ArchiveNamesTest, AliasesAreReportedWhenTheyChangeAName) {
  Trace::enable("rootalias", true);
  // The first alias maps a name to itself and must stay silent; the second changes //h//q and must
  // be reported.
  aliases({"//h//p -> //h//p", "//h//q -> //x//y"});
  testing::internal::CaptureStderr();
  thisRootsGlobalName(Fspath::fromTrusted("/p"));
  thisRootsGlobalName(Fspath::fromTrusted("/q"));
  const std::string err = testing::internal::GetCapturedStderr();
  Trace::enable("rootalias", false);
  EXPECT_EQ(err.find("//h//p is aliased"), std::string::npos) << err;
  EXPECT_NE(err.find("Canonical root name //h//q is aliased to //x//y\n"), std::string::npos) << err;
}

TEST_F(ArchiveNamesTest, RootsNameIgnoresTheOrderOfTheRoots) {
  EXPECT_EQ(rootsNameOf({local("/p"), remote("o", "/q")}), "//h//p, //o//q");
  EXPECT_EQ(rootsNameOf({remote("o", "/q"), local("/p")}), "//h//p, //o//q");
  // Sorted by bytes after aliasing.
  aliases({"//h//p -> //zz//p"});
  // Without the alias //h//p came first; as //zz//p it sorts after //o//q. The order is therefore
  // taken from the rewritten names.
  EXPECT_EQ(rootsNameOf({local("/p"), remote("o", "/q")}), "//o//q, //zz//p");
  aliases({});

  EXPECT_EQ(getRootsName(), "");
  Globals::setRootsForTests({remote("o", "/q"), local("/p")});
  storeRootsName();
  // Taken with the remote root listed first, then compared with the hash after the two roots are
  // swapped.
  const std::string h1 = archiveHash(Fspath::fromTrusted("/p"));
  EXPECT_EQ(getRootsName(), "//h//p, //o//q");
  Globals::setRootsForTests({local("/p"), remote("o", "/q")});
  storeRootsName();
  EXPECT_EQ(archiveHash(Fspath::fromTrusted("/p")), h1);
  EXPECT_EQ(verboseArchiveName("//h//p"), "Archive for root //h//p synchronizing roots //h//p, //o//q");
}

TEST_F(ArchiveNamesTest, HashAndFileNames) {
  // Set directly instead of through storeRootsName, so the test needs no installed roots and later
  // aliases leave this text alone.
  Prefs::set(rootsNamePref(), std::string("//h//p, //o//q"));
  // The MD5 of "//h//p;//h//p, //o//q;22".
  const std::string md5 = "3b26cf2dfbe8f69322d078b99f5fdb97";
  const Fspath p = Fspath::fromTrusted("/p");
  EXPECT_EQ(archiveHash(p), md5);
  {
    // The override ends with this block. Within it the hash is cut to its first six digits,
    // 3b26cf, and the main archive is called ar3b26cf.
    Util::ScopedOsKind win(Util::OsKind::Win32);
    EXPECT_EQ(archiveHash(p), md5.substr(0, 6));
    EXPECT_EQ(archiveName(p, ArchiveFileKind::MainArchive).first, "ar" + md5.substr(0, 6));
  }
  struct Case {
    ArchiveFileKind kind;
    std::string prefix;
  } cases[] = {{ArchiveFileKind::MainArchive, "ar"},
               {ArchiveFileKind::NewArchive, "tm"},
               {ArchiveFileKind::ScratchArchive, "sc"},
               {ArchiveFileKind::LockFile, "lk"},
               {ArchiveFileKind::FingerprintCache, "fp"}};
  for (const Case& c : cases)
    EXPECT_EQ(archiveName(p, c.kind), std::make_pair(c.prefix + md5, std::string("//h//p")));

  // An alias onto the other root's name shares that root's files.
  const std::string q = archiveHash(Fspath::fromTrusted("/q"));
  // The hash for /q was taken before this alias existed. With it, /p hashes the same text, since
  // only the root's own name changes and the stored roots name stays.
  aliases({"//h//p -> //h//q"});
  EXPECT_EQ(archiveHash(p), q);
  aliases({});

  // showarchive tells the user the text behind the hash.
  Prefs::set(showarchivePref(), true);
  testing::internal::CaptureStderr();
  archiveHash(p);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Archive name is //h//p;//h//p, //o//q;22; hashcode is " +
                                                         md5 + "\n"),
            std::string::npos);
  EXPECT_EQ(Prefs::canonicalName("showArchiveName"), "showarchive");
}

TEST_F(ArchiveNamesTest, ArchiveNameCommand) {
  TestSupport::TempDir state;
  const std::string savedDir = Os::zintraDir();
  // Archive files are looked up in this directory, so an empty temporary one makes the answers
  // depend only on what the test writes. The saved directory is put back at the end.
  Os::setZintraDirForTests(state.path());
  const Common::root r = local("/p");
  auto ask = [&](ArchiveFileKind k) {
    Lwt::Promise<std::tuple<std::string, std::string, bool>> p = archiveNameOnRoot(r, k);
    return Lwt_unix::run(p);
  };
  const std::string main = archiveName(r.second, ArchiveFileKind::MainArchive).first;
  // The answer holds the file name, the host name and whether that file exists; only the last
  // changes once the file is written.
  EXPECT_EQ(ask(ArchiveFileKind::MainArchive), std::make_tuple(main, std::string("h"), false));
  state.writeFile(main, "x");
  EXPECT_EQ(ask(ArchiveFileKind::MainArchive), std::make_tuple(main, std::string("h"), true));
  // Only the file with the "ar" prefix was written, so the one with "lk" is still absent.
  EXPECT_EQ(std::get<2>(ask(ArchiveFileKind::LockFile)), false);
  Os::setZintraDirForTests(savedDir);
}

}  // namespace
