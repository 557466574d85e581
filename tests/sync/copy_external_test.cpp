// The external copy program: which files it gets, the command line it is
// given, and whole runs between a client and the test server with a small
// shell script standing in for rsync.
#include "remote/globals.hpp"
#include "sync/transfer_fixture.hpp"

namespace {

using namespace TransferTest;

// Each test starts and ends with default preferences, so a threshold or program set by one test
// cannot leak into the next.
class CopyExternal : public ::testing::Test {
 protected:
  void SetUp() override { Prefs::resetToDefaults(); }
  void TearDown() override { Prefs::resetToDefaults(); }
};

TEST_F(CopyExternal, WhichFilesQualify) {
  struct Case {
    std::int64_t threshold, length;
    bool isNew;
    std::string program;
    bool uses;
  };
  const std::string rsync = "rsync --partial --inplace --compress";
  // The threshold counts units of 1000 bytes: with 5, a file of 5000 bytes qualifies and one of
  // 4999 does not. The last row guards that multiplication: 2^62 times 1000 does not fit in 64
  // bits and would wrap to 0, which a length of 2^62 would then appear to reach.
  const std::vector<Case> cases = {
      {-1, 10000000, true, rsync, false},  // the default: never
      {0, 1, true, rsync, true},
      {0, 0, true, rsync, false},  // an empty file never
      {5, 5000, true, rsync, true},
      {5, 4999, true, rsync, false},
      {5, 5000, false, rsync, false},  // a changed file never
      {0, 10000000, false, rsync, false},
      {0, 10000000, true, "", false},  // no program
      {std::int64_t{1} << 62, std::int64_t{1} << 62, true, rsync, false},
  };
  for (const Case& c : cases) {
    Prefs::set(Copy::copythreshold(), c.threshold);
    Prefs::set(Copy::copyprog(), c.program);
    Copy::update u = Copy::CopyNew{};
    // The replaced file is given the same length as the new one, so the kind of update is what
    // turns the answer to no.
    if (!c.isNew) u = Copy::ReplaceExisting{c.length, 0};
    EXPECT_EQ(Copy::shouldUseExternalCopyprog(u, Props::setLength(Props::dummy(), c.length)), c.uses)
        << c.threshold << " " << c.length << " " << c.isNew << " '" << c.program << "'";
  }
  // These read the built-in defaults, not the current values, so what the loop left behind does
  // not matter: copythreshold still holds 2^62 here.
  EXPECT_EQ(Prefs::readDefault(Copy::copythreshold()), -1);
  EXPECT_EQ(Prefs::readDefault(Copy::copymax()), 1);
  EXPECT_EQ(Prefs::readDefault(Copy::copyprogrest()), "rsync --partial --append-verify --compress");
}

TEST_F(CopyExternal, TheHostPartComesFromTheFirstRemoteRoot) {
  const Common::root localRoot(Common::LocalHost{}, Fspath::fromTrusted("/a"));
  const Common::root remoteRoot(Common::RemoteHost{"h"}, Fspath::fromTrusted("/b"));
  struct Case {
    std::vector<std::string> roots;
    std::string info;
  };
  const std::vector<Case> cases = {
      {{"/a", "ssh://u@h:2222//b"}, "u@h:"},
      {{"ssh://h//b", "/a"}, "h:"},
      {{"/a", "socket://h:1234//b"}, "h:"},
  };
  for (const Case& c : cases) {
    Globals::setRawRoots(c.roots);
    EXPECT_EQ(Copy::formatConnectionInfo(remoteRoot), c.info) << c.roots[0] << " " << c.roots[1];
    EXPECT_EQ(Copy::formatConnectionInfo(localRoot), "");
  }
  // No remote root to name the host: refused rather than copying a local
  // file of that name.
  Globals::setRawRoots({"/a", "/c"});
  // transientText answers "(no failure)" when its body raises nothing, so this demands a transient
  // error without fixing its wording.
  EXPECT_NE(TestSupport::transientText([&] { Copy::formatConnectionInfo(remoteRoot); }), "(no failure)");
}

// The remote name passes through up to two shells. Quoting /b/t for the remote one gives
// u@h:'/b/t'; quoting that again for the local one turns each inner quote into '\'' and gives the
// first expected line. The local shell strips one layer and leaves the other for the far side.
TEST_F(CopyExternal, RemotePathsAreQuotedOnceOrTwice) {
  Globals::setRawRoots({"/a", "ssh://u@h//b"});
  const Common::root a(Common::LocalHost{}, Fspath::fromTrusted("/a"));
  const Common::root b(Common::RemoteHost{"h"}, Fspath::fromTrusted("/b"));
  const std::string rsync = "rsync --partial --inplace --compress";
  struct Case {
    std::string program;
    Prefs::BoolWithDefaultValue quoterem;
    bool toRemote;
    std::string name, line;
  };
  using Q = Prefs::BoolWithDefaultValue;
  // Default lets the program's name decide: rsync gets the second layer, cp.sh does not. True and
  // False override that in either direction. The local path is quoted once in both cases.
  const std::vector<Case> cases = {
      {rsync, Q::Default, true, "t", rsync + " '/a/f' 'u@h:'\\''/b/t'\\'''"},
      {rsync, Q::Default, false, "t", rsync + " 'u@h:'\\''/b/f'\\''' '/a/t'"},
      {rsync, Q::False, true, "t", rsync + " '/a/f' 'u@h:/b/t'"},
      {"cp.sh", Q::Default, true, "t", "cp.sh '/a/f' 'u@h:/b/t'"},
      {"cp.sh", Q::True, true, "t", "cp.sh '/a/f' 'u@h:'\\''/b/t'\\'''"},
      // A name cannot end its quotes early.
      {"cp.sh", Q::Default, true, "it's $(x)", "cp.sh '/a/f' 'u@h:/b/it'\\''s $(x)'"},
  };
  for (const Case& c : cases) {
    Prefs::set(Copy::copyquoterem(), c.quoterem);
    // The arguments are the source root and path, then the target root, the directory to write in
    // and the path below it. Swapping a and b moves the host part from the second operand to the
    // first.
    const std::string line =
        c.toRemote ? Copy::externalCopyCommand(c.program, a, Path::fromString("f"), b, b.second, Path::fromString(c.name))
                   : Copy::externalCopyCommand(c.program, b, Path::fromString("f"), a, a.second, Path::fromString(c.name));
    EXPECT_EQ(line, c.line);
  }
}

// ---------------------------------------------------------------- whole runs

// Stands in for rsync: records its arguments, drops the host part and the
// extra quotes, copies (or, as copyprogrest, appends what is missing) and
// then exits with an error, which must not matter.
const char* const copyScript =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\n"
    "unq() { v=\"${1#fakehost:}\"; if [ \"$v\" != \"$1\" ]; then v=\"${v#\\'}\"; v=\"${v%\\'}\"; fi; printf '%s' \"$v\"; }\n"
    "s=$(unq \"$1\"); d=$(unq \"$2\")\n"
    "case \"$0\" in\n"
    "  *rest*) n=$(stat -c %s \"$d\"); tail -c +$((n + 1)) \"$s\" >> \"$d\";;\n"
    "  *) cp \"$s\" \"$d\";;\n"
    "esac\n"
    "exit 3\n";

class CopyExternalProcess : public RemoteTransferFixture {
 protected:
  void SetUp() override {
    RemoteTransferFixture::SetUp();
    ::mkdir(dir.sub("bin").c_str(), 0700);
    // The three scripts have the same text and differ by name alone. "rest" in $0 selects the
    // appending branch of the script, and "rsync" in the name makes the command line quote the
    // remote path twice.
    for (const char* name : {"copy.sh", "fake-rsync.sh", "rest.sh"}) {
      dir.writeFile(std::string("bin/") + name, copyScript);
      ::chmod(dir.sub(std::string("bin/") + name).c_str(), 0755);
    }
    Globals::setRootsForTests({local, remote});
    // The raw roots supply the host part "fakehost:" of the command line, which the script strips
    // again, so that the "remote" path is simply a local one.
    Globals::setRawRoots({dir.sub("a"), "ssh://fakehost//" + dir.sub("b")});
    // Five units of 1000 bytes: files of 5000 bytes and more go to the program.
    Prefs::set(Copy::copythreshold(), std::int64_t{5});
    Prefs::set(Copy::copyprog(), dir.sub("bin/copy.sh"));
    Prefs::set(Copy::copyprogrest(), dir.sub("bin/rest.sh"));
    // Has to follow the settings above, since it sends the values as they are at this moment.
    sendPrefs();
  }
  void TearDown() override {
    Globals::setRootsForTests({});
    RemoteTransferFixture::TearDown();
  }
  // The server decides when it is the target.
  void sendPrefs() { runWithin(Globals::propagatePrefs()); }

  // Returns the arguments of the last program run, one per line of the file the script wrote, with
  // the program's own path first. The file is removed afterwards, so an empty result means that no
  // program has recorded a run since the previous call.
  std::vector<std::string> programArgs() {
    std::vector<std::string> lines;
    std::string all = dir.readFile("bin/args"), line;
    for (char ch : all) {
      if (ch == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    ::unlink(dir.sub("bin/args").c_str());
    return lines;
  }

  // Copies name one way, keeping the log, the "ext" reports and a failure.
  std::string run(const std::string& name, bool toRemote) {
    ext.clear();
    Zutil::setProgressPrinter([this](Zutil::ItemId, Zutil::ByteCount n, const std::string& tag) {
      if (tag == "ext") ext.push_back(n);
    });
    ::testing::internal::CaptureStderr();
    Lwt::Promise<Fileinfo::t> p = toRemote ? copy(local, remote, name) : copy(remote, local, name);
    // copy only hands back a promise. The failure has to be collected before the captured log is
    // taken, or the log could end before the transfer does.
    std::string failure = failureOf(p);
    logged = ::testing::internal::GetCapturedStderr();
    // The printer holds a pointer to this fixture and must not outlive it.
    Zutil::setProgressPrinter(nullptr);
    return failure;
  }

  std::string logged;
  std::vector<Zutil::ByteCount> ext;
};

TEST_F(CopyExternalProcess, NewFilesGoThroughTheProgramBothWays) {
  const std::string b = realPath(dir.sub("b")), a = realPath(dir.sub("a"));
  // Up: the server is the target; the remote name is quoted once for a
  // program without "rsync" in its name.
  dir.writeFile("a/up", randomBytes(6000, 31));
  EXPECT_EQ(run("up", true), "(no failure)");
  EXPECT_EQ(dir.readFile("b/" + tempName("up")), randomBytes(6000, 31));
  // The local shell has already removed the quotes here, while the logged line checked next still
  // shows them.
  EXPECT_EQ(programArgs(), (std::vector<std::string>{dir.sub("bin/copy.sh"), a + "/up",
                                                      "fakehost:" + b + "/" + tempName("up")}));
  const std::string line =
      dir.sub("bin/copy.sh") + " '" + a + "/up' 'fakehost:" + b + "/" + tempName("up") + "'\n";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  // A copy by the program is reported at its two ends only: 0 bytes, then the full length.
  EXPECT_EQ(ext, (std::vector<Zutil::ByteCount>{0, 6000}));

  // Down: this process is the target; an rsync-like program gets the
  // remote name quoted once more, for the remote shell.
  Prefs::set(Copy::copyprog(), dir.sub("bin/fake-rsync.sh"));
  dir.writeFile("b/down", randomBytes(5000, 32));
  EXPECT_EQ(run("down", false), "(no failure)");
  EXPECT_EQ(dir.readFile("a/" + tempName("down")), randomBytes(5000, 32));
  // One layer of quotes survives the local shell around the remote path; the local target has none
  // left.
  EXPECT_EQ(programArgs(), (std::vector<std::string>{dir.sub("bin/fake-rsync.sh"), "fakehost:'" + b + "/down'",
                                                      a + "/" + tempName("down")}));
}

TEST_F(CopyExternalProcess, WhatIsLeftOfAnEarlierCopyDecidesTheProgram) {
  const std::string contents = randomBytes(8000, 33);
  dir.writeFile("a/f", contents);
  struct Case {
    std::string what;
    std::optional<std::string> temp;
    std::string program;
  };
  // With one byte present, rest.sh computes n=1 and appends from byte 2 on, adding 7999 bytes to
  // reach 8000. An empty leftover gives nothing to resume, so the ordinary program is expected.
  const std::vector<Case> cases = {
      {"a partial file of one byte resumes", contents.substr(0, 1), "rest.sh"},
      {"an empty file is removed first", std::string(), "copy.sh"},
      {"nothing there", std::nullopt, "copy.sh"},
  };
  for (const Case& c : cases) {
    ::unlink(inB(tempName("f")).c_str());
    // The leftover is made read-only after it is written. An ordinary user can then append to it
    // only if the copy restores write permission first.
    if (c.temp) {
      dir.writeFile("b/" + tempName("f"), *c.temp);
      ::chmod(inB(tempName("f")).c_str(), 0400);
    }
    EXPECT_EQ(run("f", true), "(no failure)") << c.what;
    EXPECT_EQ(dir.readFile("b/" + tempName("f")), contents) << c.what;
    const std::vector<std::string> args = programArgs();
    // Stops the test here if nothing was recorded, because args[0] is read next.
    ASSERT_FALSE(args.empty()) << c.what;
    EXPECT_EQ(args[0], dir.sub("bin/" + c.program)) << c.what;
  }
  // Below the threshold the built-in transfer runs.
  dir.writeFile("a/small", randomBytes(4999, 34));
  EXPECT_EQ(run("small", true), "(no failure)");
  EXPECT_EQ(dir.readFile("b/" + tempName("small")), randomBytes(4999, 34));
  // The loop consumed each earlier record, so a record found now could only come from this copy.
  EXPECT_TRUE(programArgs().empty());
  EXPECT_TRUE(ext.empty());
}

TEST_F(CopyExternalProcess, TheLengthAndTheFingerprintDecide) {
  dir.writeFile("a/f", randomBytes(6000, 35));
  // A program that writes nothing.
  Prefs::set(Copy::copyprog(), std::string("true"));
  // "true" exits with success and copy.sh with 3, yet this run fails and those pass: the target
  // file is judged, not the exit status.
  EXPECT_EQ(run("f", true), "External copy program did not create target file (or bad length): " + tempName("f"));
  // One that writes the right length but the wrong bytes: kept under a
  // "-bad" name.
  dir.writeFile("bin/wrong.sh", "#!/bin/sh\nd=\"${2#fakehost:}\"; head -c 6000 /dev/zero > \"$d\"\n");
  ::chmod(dir.sub("bin/wrong.sh").c_str(), 0755);
  Prefs::set(Copy::copyprog(), dir.sub("bin/wrong.sh"));
  const std::string text = run("f", true);
  // Compares the start of the message only; whatever follows the saved name is left open.
  EXPECT_EQ(text.rfind("The file " + tempName("f") + " was incorrectly transferred  (fingerprint mismatch in file "
                       "contents) -- temp file saved as " + realPath(dir.sub("b")) + "/.zintra.f-bad",
                       0),
            0u)
      << text;
}

TEST_F(CopyExternalProcess, ALimitBelowOneStillLetsCopiesRun) {
  Prefs::set(Copy::copymax(), std::int64_t{0});
  dir.writeFile("a/f1", randomBytes(6000, 36));
  dir.writeFile("a/f2", randomBytes(7000, 37));
  // Both copies are started before either is waited for, so they compete for the limit. Taken
  // literally, a limit of 0 would admit neither and both promises would stay pending.
  Lwt::Promise<Fileinfo::t> p1 = copy(local, remote, "f1", std::nullopt, 1);
  Lwt::Promise<Fileinfo::t> p2 = copy(local, remote, "f2", std::nullopt, 2);
  EXPECT_EQ(failureOf(p1), "(no failure)");
  EXPECT_EQ(failureOf(p2), "(no failure)");
  EXPECT_EQ(dir.readFile("b/" + tempName("f1")), randomBytes(6000, 36));
  EXPECT_EQ(dir.readFile("b/" + tempName("f2")), randomBytes(7000, 37));
}

}  // namespace
