// The watcher front end: the change lines of the older watcher script and
// how the script is started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "fs/fswatch.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "update/fswatchold.hpp"

namespace {

// The expected lists are sorted and free of duplicates. An entry goes when one inside it follows,
// so "b", "a/x", "a", "a/x" become "a/x", "b". In the row with "a.txt" the "a" stays although
// "a/b" lies inside it: '.' comes before '/' in byte order, so "a.txt" stands between the two.
TEST(FswatcholdTrim, ALineIsCoveredOnlyByItselfOrWhatLiesInsideIt) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"a", "a/b", "a/b", "c"}, {"a/b", "c"}},
      {{"b", "a/x", "a", "a/x"}, {"a/x", "b"}},
      // Two different files: neither covers the other.
      {{"a", "ab"}, {"a", "ab"}},
      {{"ab", "a"}, {"a", "ab"}},
      {{"a", "a.txt", "a/b"}, {"a", "a.txt", "a/b"}},
      {{"dir/f", "dir/f", "dir/f"}, {"dir/f"}},
      {{"x"}, {"x"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fswatchold::trim_duplicates(c.in), c.out) << testing::PrintToString(c.in);
}

// Text after the last line feed stays in the buffer until a later read completes it, so a path
// half written by the script is not reported as a change.
TEST(FswatcholdLines, APartialLineWaitsForItsLineFeed) {
  TestSupport::TempDir tmp;
  tmp.writeFile("changes", "a\nb/c\npart");
  // The watcher starts with no open channel, an empty buffer and no lines, so the first read has
  // to open the file itself.
  Fswatchold::LegacyWatcher w{tmp.sub("changes"), nullptr, "", {}};
  Fswatchold::readChanges(w);
  EXPECT_EQ(w.lines, (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(w.buffer, "part");
  // Only the finished lines are cleared. The buffer keeps "part", which the next read joins with
  // "ial" to give "partial".
  w.lines.clear();
  // The unnamed stream is closed at the end of this statement, so the appended bytes are in the
  // file before the next read.
  std::ofstream(tmp.sub("changes"), std::ios::app) << "ial\nd\n";
  Fswatchold::readChanges(w);
  EXPECT_EQ(w.lines, (std::vector<std::string>{"partial", "d"}));
  EXPECT_EQ(w.buffer, "");
}

TEST(FswatcholdLines, AMissingChangeFileIsWaitedFor) {
  TestSupport::TempDir tmp;
  // No change file has been written here: reading must neither fail nor leave a channel behind, so
  // that a later read can try again.
  Fswatchold::LegacyWatcher w{tmp.sub("changes"), nullptr, "", {}};
  Fswatchold::readChanges(w);
  EXPECT_FALSE(w.channel);
  EXPECT_TRUE(w.lines.empty());
}

// The script and a stand-in for the interpreter, which writes the
// arguments it was given, one per line, to "args" beside itself.
class FswatcholdProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Os::setZintraDirForTests(tmp_.sub("state"));
    ::mkdir(tmp_.sub("state").c_str(), 0700);
    ::mkdir(tmp_.sub("bin").c_str(), 0755);
    Fswatch::resetForTests({});  // no watcher program: the script serves
    tmp_.writeFile("bin/fsmonitor.py", "# the script itself is not run here\n");
    // Writing each argument on its own line shows where one argument ends and the next begins,
    // which a joined command line would hide.
    tmp_.writeFile("bin/python",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n");
    ::chmod(tmp_.sub("bin/python").c_str(), 0755);
    Fswatchold::setForTests({tmp_.sub("bin"), tmp_.sub("bin/python"), 0.01});
  }
  void TearDown() override {
    // The process started by the test is reaped before the settings and directories it was started
    // with are taken back.
    Fswatchold::resetForTests();
    Fswatchold::setForTests({});
    Fswatch::resetForTests({});
    Os::setZintraDirForTests(std::nullopt);
    Prefs::resetToDefaults();
  }
  // Ends the running watcher before reading, so a test can call this only once it is done with
  // that watcher.
  std::vector<std::string> argsSeen() {
    Fswatchold::resetForTests();  // reaps the stand-in: its file is complete
    std::vector<std::string> out;
    std::ifstream in(tmp_.sub("bin/args"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TestSupport::TempDir tmp_;
};

TEST_F(FswatcholdProcessTest, TheScriptGetsEveryTextAsOneArgumentUntouched) {
  // Quotes, a variable and backquotes would all change if a shell read them. The checks expect the
  // same bytes back, so a start that went through a shell would fail here.
  const std::string root = tmp_.sub("it's a \"root\" $HOME `id`");
  Prefs::set(Globals::path(), {Path::fromString("dir with space"), Path::fromString("$(touch x)")});
  Pred::intern(Path::followPred(), {"Name `rm -rf`'*"});
  ASSERT_TRUE(Fswatchold::start("h1", Fspath::fromTrusted(root)));
  // The order is part of the check: script, root, the two state files, followed names, then the
  // paths. The name "h1" given to start ends both file names, which keeps the files of different
  // archives apart.
  EXPECT_EQ(argsSeen(), (std::vector<std::string>{tmp_.sub("bin/fsmonitor.py"), root, "--outfile",
                                                  tmp_.sub("state/changesh1"), "--statefile",
                                                  tmp_.sub("state/stateh1"), "--follow", "Name `rm -rf`'*",
                                                  "dir with space", "$(touch x)"}));
}

TEST_F(FswatcholdProcessTest, ChangesComeFromTheChangeFileTrimmed) {
  ASSERT_TRUE(Fswatchold::start("h2", Fspath::fromTrusted(tmp_.sub("r"))));
  // Before the script has made its change file.
  EXPECT_TRUE(Fswatchold::getChanges("h2").empty());
  // Four lines are complete. Trimming drops the repeated "a/x" and the "a" above it, leaving "a/x"
  // and "b"; "half" has no line feed and is held back.
  tmp_.writeFile("state/changesh2", "b\na/x\na\na/x\nhalf");
  auto strings = [](const std::vector<Path>& ps) {
    std::vector<std::string> out;
    for (const Path& p : ps) out.push_back(p.toString());
    return out;
  };
  EXPECT_EQ(strings(Fswatchold::getChanges("h2")), (std::vector<std::string>{"a/x", "b"}));
  // The first call took the lines, so nothing is reported twice, and the unfinished "half" does
  // not show either.
  EXPECT_TRUE(Fswatchold::getChanges("h2").empty());
  std::ofstream(tmp_.sub("state/changesh2"), std::ios::app) << "way\n";
  // The promise of wait resolves at once: lines are there.
  Lwt_unix::run(Fswatchold::wait("h2"));
  EXPECT_EQ(strings(Fswatchold::getChanges("h2")), (std::vector<std::string>{"halfway"}));
  // A second start drains what came meanwhile: a full scan follows it.
  std::ofstream(tmp_.sub("state/changesh2"), std::ios::app) << "c\n";
  // The line "c" must be gone afterwards, or a change the full scan already covers would be
  // reported again.
  ASSERT_TRUE(Fswatchold::start("h2", Fspath::fromTrusted(tmp_.sub("r"))));
  EXPECT_TRUE(Fswatchold::getChanges("h2").empty());
}

TEST_F(FswatcholdProcessTest, AChangeLineThatIsNoPathIsAnError) {
  ASSERT_TRUE(Fswatchold::start("h4", Fspath::fromTrusted(tmp_.sub("r"))));
  // The good line stands before the bad one, so the empty answer after the error shows that "ok"
  // was dropped along with it.
  tmp_.writeFile("state/changesh4", "ok\n../escape\n");
  EXPECT_EQ(TestSupport::fatalText([] { Fswatchold::getChanges("h4"); }),
            "The file watcher reported a change at '../escape', which is no path of the replica (Reference to parent "
            "directory '..' not allowed in path '../escape')");
  // The lines were taken: the walk scans everything after such an error.
  EXPECT_TRUE(Fswatchold::getChanges("h4").empty());
}

TEST_F(FswatcholdProcessTest, WithoutScriptOrProgramNothingServes) {
  ::unlink(tmp_.sub("bin/fsmonitor.py").c_str());
  EXPECT_FALSE(Fswatchold::watchercmd("h3", "/r"));
  EXPECT_FALSE(Fswatchold::start("h3", Fspath::fromTrusted(tmp_.sub("r"))));
  // Unlike start, which answers false, waiting for a watcher that was never started ends in a
  // fatal error.
  EXPECT_EQ(TestSupport::fatalText([] { Lwt_unix::run(Fswatchold::wait("h3")); }),
            "No file monitoring helper program found");
  // The script is put back below, so the preference alone is what makes this start answer false.
  Prefs::set(Fswatch::watch(), false);
  tmp_.writeFile("bin/fsmonitor.py", "");
  EXPECT_FALSE(Fswatchold::start("h3", Fspath::fromTrusted(tmp_.sub("r"))));
}

}  // namespace
