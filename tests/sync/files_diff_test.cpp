/*
 * Drives Files::diff with real shell commands on two small files, and checks the command shown,
 * its output and what becomes of the temporary copy. The fixture installs path translations that
 * change nothing and a copier that notes its destination, so a root labelled remote needs no
 * connection. A test sets the command template first, then calls diff, which hands the command and
 * its output to a callback. The installed functions are process-wide, so they are replaced again
 * after each test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/os.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "sync/files.hpp"
#include "zbase/util.hpp"

namespace {

Path p(const std::string& s) { return Path::fromString(s); }

// lstat does not follow links, so a dangling link counts as present, and so does a directory.
bool exists(const std::string& f) {
  struct stat sb {};
  return ::lstat(f.c_str(), &sb) == 0;
}

// A file changed on this replica: new contents of that length.
Common::updateInfo changedFile(std::int64_t length) {
  Props::t props = Props::setLength(Props::defaultFileProps(), length);
  return Common::Updated{Common::FileContent{props, Common::DataChanged{{}, {}, Osx::Stamp::NoRess{}}},
                         Common::NotArchived{}};
}

class FilesDiffProcess : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    if (!savedOps_) savedOps_ = Files::updateOps();
    ::mkdir(tmp_.sub("r1").c_str(), 0755);
    ::mkdir(tmp_.sub("r2").c_str(), 0755);
    Files::UpdateOps ops;
    ops.translatePathLocal = [](const Fspath&, const Path& path) { return path; };
    ops.translatePath = [](Common::root, Path path) { return Lwt::return_(path); };
    Files::setUpdateOps(ops);
    // The "remote" replica lies on this host too: its copy is a local one,
    // watched for the name it writes.
    Files::setCopyFile([this](Common::root from, Path pathFrom, Common::root, Fspath fspathTo, Path pathTo,
                              Path realPathTo, Copy::update u, Props::t desc, Os::fullfingerprint,
                              std::optional<Fileinfo::stamp>, Osx::ressStamp, Zutil::ItemId) {
      return Lwt::apply([&] {
        // Noted before the copy, so the name can be checked even when the copier throws.
        written_ = Fspath::concat(fspathTo, pathTo).toString();
        Copy::localFile(from.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, 0);
        // Thrown once the file is written, so a failed transfer leaves a copy behind that diff has
        // to remove.
        if (copyFails_) throw Util::Transient("lost connection");
        return Lwt::return_(Fileinfo::get(false, fspathTo, pathTo));
      });
    });
    tmp_.writeFile("r1/f", "one\n");
    tmp_.writeFile("r2/f", "two\n");
  }
  void TearDown() override {
    // Later tests get update detection's own operations back.
    Files::setUpdateOps(*savedOps_);
    // The copier captures this fixture and must not outlive it.
    Files::setCopyFile({});
    Prefs::resetToDefaults();
  }
  void diff(const Common::root& r1, const Common::root& r2, const Files::displayFn& show) {
    // Both files are 4 bytes long: three letters and a line end.
    Files::diff(r1, p("f"), changedFile(4), r2, p("f"), changedFile(4), show, 7);
  }
  Common::root local(const std::string& r) { return {Common::LocalHost{}, Fspath::fromTrusted(tmp_.sub(r))}; }
  Common::root remote(const std::string& r) {
    return {Common::RemoteHost{"elsewhere"}, Fspath::fromTrusted(tmp_.sub(r))};
  }

  std::optional<Files::UpdateOps> savedOps_;
  TestSupport::TempDir tmp_;
  std::string written_;
  bool copyFails_ = false;
};

TEST_F(FilesDiffProcess, LocalRootsRunTheTemplateOnBothFiles) {
  const std::string f1 = tmp_.sub("r1/f"), f2 = tmp_.sub("r2/f");
  struct Case {
    std::string tmpl, command;
  } cases[] = {
      // diff exits with 1 here: the output is shown all the same.
      {"diff -u CURRENT2 CURRENT1", "diff -u " + Zutil::quotes(f2) + " " + Zutil::quotes(f1)},
      {"cat", "cat " + Zutil::quotes(f1) + " " + Zutil::quotes(f2)},
      // Only CURRENT1 is looked for.
      {"cat CURRENT2", "cat CURRENT2 " + Zutil::quotes(f1) + " " + Zutil::quotes(f2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Prefs::set(Files::diffPref(), c.tmpl);
    std::vector<std::pair<std::string, std::string>> shown;
    diff(local("r1"), local("r2"), [&](const std::string& cmd, const std::string& out) { shown.emplace_back(cmd, out); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, c.command);
    // Only the changed lines are looked for, since the header of a unified diff carries file
    // times. CURRENT2 comes first in that template, so r2's line is the removed one and r1's the
    // added one.
    if (c.tmpl[0] == 'd') {
      EXPECT_NE(shown[0].second.find("-two"), std::string::npos) << shown[0].second;
      EXPECT_NE(shown[0].second.find("+one"), std::string::npos);
    } else {
      // The final line end is dropped. In the last case cat also complains on its error stream
      // that it finds no file called CURRENT2; that complaint is not part of the output shown.
      EXPECT_EQ(shown[0].second, "one\ntwo");
    }
  }
}

// A path that holds a variable name or a quote stays one word.
TEST_F(FilesDiffProcess, PathsCannotInjectCommands) {
  ::mkdir(tmp_.sub("CURRENT2").c_str(), 0755);
  ::mkdir(tmp_.sub("CURRENT2/r1").c_str(), 0755);
  ::mkdir(tmp_.sub("CURRENT2/r2").c_str(), 0755);
  // Unescaped, the first quote would end the quoted word and let touch x run. The CURRENT1 here
  // and the CURRENT2 in the directory name would be replaced too if inserted text were scanned
  // again.
  const std::string name = "';touch x;'CURRENT1";
  tmp_.writeFile("CURRENT2/r1/" + name, "a\n");
  tmp_.writeFile("CURRENT2/r2/" + name, "b\n");
  Prefs::set(Files::diffPref(), std::string("cat CURRENT1 CURRENT2"));
  std::string out;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A stray touch x would write to the working directory, so the test moves to where the last
  // check looks.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  Files::diff(local("CURRENT2/r1"), p(name), changedFile(2), local("CURRENT2/r2"), p(name), changedFile(2),
              [&](const std::string&, const std::string& o) { out = o; }, 7);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(out, "a\nb");
  EXPECT_FALSE(exists(tmp_.sub("x")));
}

TEST_F(FilesDiffProcess, RemoteVersionIsCopiedBesideTheLocalFileAndRemoved) {
  Prefs::set(Files::diffPref(), std::string("cat CURRENT1 CURRENT2"));
  struct Case {
    // The copy lands in whichever replica is local, and its name differs with the side: r2 when
    // the first root is remote, r1 when the second is.
    bool remote1;
    std::string temp;  // the copy, in the local replica
    std::string out;   // CURRENT1 then CURRENT2
  } cases[] = {
      {true, "r2/f#zintradiff-", "one\ntwo"},
      {false, "r1/f.zintra.diff-", "one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp);
    // A leftover of an earlier display goes first.
    ::mkdir(tmp_.sub(c.temp).c_str(), 0700);
    // The leftover is a directory with a file in it, so a plain unlink or rmdir would not clear
    // the name for the new copy.
    tmp_.writeFile(c.temp + "/stale", "x");
    bool sawCopy = false;
    std::string out;
    diff(c.remote1 ? remote("r1") : local("r1"), c.remote1 ? local("r2") : remote("r2"),
         [&](const std::string&, const std::string& o) {
           // Looked up inside the callback, because the copy exists only while the result is being
           // displayed.
           sawCopy = exists(tmp_.sub(c.temp));
           out = o;
         });
    EXPECT_EQ(written_, tmp_.sub(c.temp));
    EXPECT_TRUE(sawCopy);
    EXPECT_EQ(out, c.out);
    EXPECT_FALSE(exists(tmp_.sub(c.temp)));
  }
}

TEST_F(FilesDiffProcess, TemporaryCopyIsRemovedAfterAFailure) {
  const std::string temp = tmp_.sub("r1/f.zintra.diff-");
  EXPECT_EQ(TestSupport::transientText([&] {
              diff(local("r1"), remote("r2"),
                   [](const std::string&, const std::string&) { throw Util::Transient("display failed"); });
            }),
            "display failed");
  EXPECT_FALSE(exists(temp));
  copyFails_ = true;
  EXPECT_EQ(TestSupport::transientText([&] {
              // The callback fails the test if called: nothing may be displayed after a failed
              // copy.
              diff(local("r1"), remote("r2"), [](const std::string&, const std::string&) { FAIL(); });
            }),
            "lost connection");
  EXPECT_EQ(written_, temp);
  EXPECT_FALSE(exists(temp));
}

TEST(FilesDiff, NativeWindowsQuotesTheWholeCommand) {
  EXPECT_EQ(Files::shellCommandText("diff a b"), "diff a b");
  Util::ScopedOsKind cyg(Util::OsKind::Win32, true);
  EXPECT_EQ(Files::shellCommandText("diff a b"), "diff a b");
  // Without the second argument this is native Windows, and one pair of quotes goes around the
  // whole command, not around each word.
  Util::ScopedOsKind win(Util::OsKind::Win32);
  EXPECT_EQ(Files::shellCommandText("diff a b"), "\"diff a b\"");
}

TEST(FilesLs, MatchesTheGlobInByteOrder) {
  TestSupport::TempDir tmp;
  for (const char* n : {"b.prf", "a.prf", "notes.txt", ".hidden.prf", "B.prf"}) tmp.writeFile(n, "");
  // Capital B sorts before a in byte order, and a leading dot is matched only by a pattern that
  // spells it out, as the next check does.
  EXPECT_EQ(Files::ls(tmp.path(), "*.prf"), (std::vector<std::string>{"B.prf", "a.prf", "b.prf"}));
  EXPECT_EQ(Files::ls(tmp.path(), ".*"), (std::vector<std::string>{".", "..", ".hidden.prf"}));
  std::string err = TestSupport::transientText([&] { Files::ls(tmp.sub("missing"), "*"); });
  EXPECT_NE(err.find("listing files"), std::string::npos) << err;
}

}  // namespace
