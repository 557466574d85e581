// The start-up of a run as zintra-text goes through it for -testserver:
// real programs with their own HOME and state directory.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/zutil.hpp"
#include "ui/uicommon.hpp"

namespace {

using TestSupport::ProgramResult;

// The tests here start zintra-text as a child process and judge it by its error text, its exit
// status and the files it leaves behind. The directory `tmp` plays HOME and holds the state
// directory named by ZINTRA, so the user's own profiles stay out of it. Usage errors are expected
// to end with status 1, fatal errors with 3.
class UicommonProcessStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parent stands before its child in the list, because mkdir makes one level at a time. No
    // "serverstate" is made here; a test that needs it beforehand makes it.
    for (const char* d : {"a", "b", "home", "home/replica", "state"}) ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
  }
  ProgramResult run(const std::vector<std::string>& args) {
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), args,
                                   {{"HOME", tmp.path()}, {"ZINTRA", tmp.sub("state")}});
  }
  // Names come in readdir's order, unsorted, so compare the result with at most one name or sort
  // it first. Names starting with a dot are left out. A directory that cannot be opened gives an
  // empty list, the same as an empty one.
  std::vector<std::string> stateFiles(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(tmp.sub(dir).c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  const std::string waitLine = "Zintra " + Zutil::versionText() + ": Contacting server...\n";
  TestSupport::TempDir tmp;
};

TEST_F(UicommonProcessStartup, FourRootsAreAUsageError) {
  ProgramResult r = run({"-testserver", "a", "b", "c", "d"});
  EXPECT_EQ(r.err, Uicommon::usageHelpText() + "\nzintra was invoked incorrectly (too many roots)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// A single argument is taken as a profile name: "nosuch" is looked up as nosuch.prf in the state
// directory.
TEST_F(UicommonProcessStartup, AMissingProfileIsTold) {
  ProgramResult r = run({"-testserver", "nosuch"});
  EXPECT_EQ(r.err, Uicommon::usageHelpText() + "\nProfile " + tmp.sub("state/nosuch.prf") + " does not exist\n");
  EXPECT_EQ(r.status, 1);
  // Three arguments: the first names the profile, which must exist too.
  r = run({"-testserver", "other", tmp.sub("a"), tmp.sub("b")});
  EXPECT_EQ(r.err, Uicommon::usageHelpText() + "\nProfile " + tmp.sub("state/other.prf") + " does not exist\n");
  EXPECT_EQ(r.status, 1);
}

// Two arguments are both roots, which leaves no profile name, so the default profile is used and
// created.
TEST_F(UicommonProcessStartup, TheFirstRunCreatesTheDefaultProfile) {
  ProgramResult r = run({"-testserver", tmp.sub("a"), tmp.sub("b")});
  EXPECT_EQ(r.err, waitLine);  // local roots: no "Connected" line
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("state/default.prf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.readFile("state/default.prf"), "# Zintra preferences file");
  // A profile with roots of its own plus roots on the command line are too
  // many roots.
  tmp.writeFile("state/default.prf", "root = " + tmp.sub("a") + "\nroot = " + tmp.sub("b") + "\n");
  r = run({"-testserver", tmp.sub("a"), tmp.sub("b")});
  // Two roots from the profile and two from the command line make the 4. The refusal ends with
  // status 3, unlike the usage error for four roots on the command line.
  EXPECT_NE(r.err.find("Wrong number of roots: 2 expected, but 4 provided"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 3);
  // The profile alone names them.
  r = run({"-testserver", "-contactquietly"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(UicommonProcessStartup, NoRootsAnywherePrintsTheUsage) {
  ProgramResult r = run({"-testserver"});
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
  // The default profile is written even though the run then stops for want of roots.
  EXPECT_EQ(tmp.readFile("state/default.prf"), "# Zintra preferences file");
}

TEST_F(UicommonProcessStartup, SelftestReadsNoProfileAndPutsItsRootsBesideATemporaryDirectory) {
  ASSERT_EQ(::mkdir(tmp.sub("tmp").c_str(), 0700), 0);
  // This calls runProgram directly because `run` sets no TMPDIR. A TMPDIR of its own lets the test
  // find the program's temporary directory as the sole entry there.
  ProgramResult r = TestSupport::runProgram(
      TestSupport::programPath("zintra-text"), {"-testserver", "-selftest", "-debug", "startup"},
      {{"HOME", tmp.path()}, {"ZINTRA", tmp.sub("state")}, {"TMPDIR", tmp.sub("tmp")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(stateFiles("state").empty());
  std::vector<std::string> made = stateFiles("tmp");
  ASSERT_EQ(made.size(), 1u);
  const std::string t = tmp.sub("tmp/" + made[0]);
  EXPECT_EQ(made[0].rfind("zintratest.", 0), 0u);
  // The root names are the directory's name with a letter appended, not paths inside it:
  // zintratest.1 would give zintratest.1a and zintratest.1b, and the log zintratest.1zintra.log.
  // The size check above shows that neither root is created. These lines appear through "-debug
  // startup".
  EXPECT_NE(r.err.find("Roots: \n        " + t + "a\n        " + t + "b\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("logfile = " + t + "zintra.log\n"), std::string::npos) << r.err;
}

// The profile p is picked by the first of three arguments, and its selftest line is refused
// although the profile itself exists.
TEST_F(UicommonProcessStartup, SelftestInAProfileIsRefused) {
  tmp.writeFile("state/p.prf", "selftest = true\n");
  ProgramResult r = run({"-testserver", "p", tmp.sub("a"), tmp.sub("b")});
  EXPECT_EQ(r.err, "Fatal error: The 'test' flag should only be given on the command line\n");
  EXPECT_EQ(r.status, 3);
}

TEST_F(UicommonProcessStartup, ARemoteRootConnectsAndStopsBeforeUpdateDetection) {
  // The "remote shell" runs the real zintra-text as the server, with a home
  // and a state directory of its own.
  tmp.writeFile("fakessh",
                "#!/bin/sh\n"
                "HOME='" + tmp.sub("home") + "' ZINTRA='" + tmp.sub("serverstate") +
                    "' ZINTRALOCALHOSTNAME=serverbox exec '" + TestSupport::programPath("zintra-text") +
                    "' -server\n");
  ASSERT_EQ(::chmod(tmp.sub("fakessh").c_str(), 0700), 0);
  // The path "replica" is taken below the server's HOME, which is why SetUp makes home/replica.
  ProgramResult r = run({"-testserver", tmp.sub("a"), "ssh://somehost/replica", "-sshcmd", tmp.sub("fakessh")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind(waitLine, 0), 0u) << r.err;
  // The last line: "Connected [<root> -> <root>]".
  const std::string lead = "\nConnected [";
  std::size_t at = r.err.rfind(lead);
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(r.err.substr(r.err.size() - 2), "]\n") << r.err;
  // The length leaves out the lead and the closing "]\n". For "x\nConnected [A -> B]\n", 21 bytes
  // long, `at` is 1 and the lead has 12 bytes, so 21 - 1 - 12 - 2 = 6 bytes remain: "A -> B". The
  // two assertions above keep this subtraction from wrapping round.
  const std::string names = r.err.substr(at + lead.size(), r.err.size() - at - lead.size() - 2);
  EXPECT_EQ(names.find('\n'), std::string::npos) << names;
  EXPECT_NE(names.find(" -> "), std::string::npos) << names;
  EXPECT_NE(names.find("//serverbox/"), std::string::npos) << names;
  EXPECT_EQ(names.find(", "), std::string::npos) << names;
  // No archive, lock or cache anywhere: detection never started.
  EXPECT_EQ(stateFiles("state"), std::vector<std::string>{"default.prf"});
  // The index [0] is evaluated only when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(stateFiles("serverstate").empty()) << stateFiles("serverstate")[0];

  // Quietly: neither the wait message nor "Connected".
  r = run({"-testserver", tmp.sub("a"), "ssh://somehost/replica", "-sshcmd", tmp.sub("fakessh"), "-terse"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(UicommonProcessStartup, TwoRemoteRootsAreFatal) {
  // Both servers start at once: their state directory is there already.
  ASSERT_EQ(::mkdir(tmp.sub("serverstate").c_str(), 0700), 0);
  tmp.writeFile("fakessh",
                "#!/bin/sh\n"
                "HOME='" + tmp.sub("home") + "' ZINTRA='" + tmp.sub("serverstate") +
                    "' exec '" + TestSupport::programPath("zintra-text") + "' -server\n");
  ASSERT_EQ(::chmod(tmp.sub("fakessh").c_str(), 0700), 0);
  ProgramResult r = run({"-testserver", "ssh://one/replica", "ssh://two/replica", "-sshcmd", tmp.sub("fakessh"),
                         "-contactquietly"});
  // The whole error text can be compared because -contactquietly drops the waiting line that would
  // come first.
  EXPECT_EQ(r.err, "Fatal error: cannot synchronize more than one remote root\n");
  EXPECT_EQ(r.status, 3);
}

}  // namespace
