// Fswatch against a fake watcher: a shell script that logs every line it is
// sent and answers from files the test writes beside it.
#include "fs/fswatch.hpp"

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lwt/lwt_unix.hpp"
#include "support/raised.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace fs = std::filesystem;

namespace {

// Answers: VERSION with "VERSION 1"; START, DIR and LINK with the file ack
// (default "OK"); CHANGES with the file changes (default "DONE"); WAIT with
// a notification.  With the file die present it exits at CHANGES; with slow
// it answers CHANGES a second late.
const char* const kFake = R"SH(#!/bin/sh
D=$(dirname "$0")
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$D/log"
  case "$line" in
    VERSION*) echo "VERSION 1 $(basename "$0")" ;;
    START*|DIR*|LINK*) if [ -f "$D/ack" ]; then cat "$D/ack"; else echo OK; fi ;;
    CHANGES*) [ -f "$D/die" ] && exit 0
              [ -f "$D/slow" ] && sleep 1
              if [ -f "$D/changes" ]; then cat "$D/changes"; else echo DONE; fi ;;
    WAIT*) echo "CHANGES ${line#WAIT }" ;;
  esac
done
)SH";

using TestSupport::fatalText;

// Flattens the reply to plain strings, keeping its order and duplicates. A fatal error from
// getChanges passes straight through, so tests that expect one call getChanges inside fatalText
// instead.
std::vector<std::string> changes(const std::string& hash) {
  std::vector<std::string> r;
  for (auto& p : Fswatch::getChanges(hash)) r.push_back(p.toString());
  return r;
}

// Gives each test its own directory, which serves both as the watcher's search path and as the
// fake's mailbox. The Fswatch state and the preference are static, so both are reset before and
// after every test.
class FswatchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests running in parallel from sharing a log
    // or an answer file.
    dir_ = fs::temp_directory_path() / ("fswatch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The fake appends to its log, so lines left by an earlier run under the same id would show up
    // in this test's log.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Prefs::set(Fswatch::watch(), true);
    // Searching this directory alone means a watcher is found only once the test has installed
    // one.
    Fswatch::resetForTests({dir_.string()});
  }
  void TearDown() override {
    Fswatch::resetForTests({});
    Prefs::set(Fswatch::watch(), true);
    fs::remove_all(dir_);
  }
  // The script finds its files through dirname of $0, so installing it here is what makes put and
  // log reach it. The stream is a temporary, closed at the end of its statement, so the script is
  // complete before anything can run it.
  void install(const std::string& name) {
    fs::path p = dir_ / name;
    std::ofstream(p) << kFake;
    fs::permissions(p, fs::perms::owner_all);
  }
  // Replaces the whole file. The fake looks at its files afresh on each request, so a new answer
  // counts from the next request on, without a restart. For die and slow only the presence
  // matters, so an empty text will do.
  void put(const std::string& file, const std::string& text) { std::ofstream(dir_ / file) << text; }
  // The lines received by the fake so far; complete after any request that
  // awaited an answer.
  std::vector<std::string> log() {
    // If no watcher has run there is no log; the stream then fails at once and the result is
    // empty.
    std::ifstream in(dir_ / "log");
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
  }
  fs::path dir_;
};

TEST(FswatchQuote, QuotesExactlyTheSpecialBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain/path-1_2.txt", "plain/path-1_2.txt"},
      {"c:/My Files", "c:/My%20Files"},
      {"\"%<>\\^`{|}", "%22%25%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "%00%1F%7F%80%FF"},
      {"!#$&'()*+,-.:;=?@[]_~", "!#$&'()*+,-.:;=?@[]_~"},
  };
  // Each row is read both ways: a space, byte 0x20, must become %20 and %20 must come back as a
  // space. Quoting writes upper-case hex digits, as in %5C for the backslash.
  for (auto& c : cases) {
    EXPECT_EQ(Fswatch::quote(c.in), c.out);
    EXPECT_EQ(Fswatch::unquote(c.out), c.in);
  }
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  std::string q = Fswatch::quote(all);
  // A raw space separates the words of a protocol line, so none may survive quoting, whatever the
  // input bytes.
  EXPECT_EQ(q.find(' '), std::string::npos);
  EXPECT_EQ(Fswatch::unquote(q), all);
  // Decoding is laxer than encoding: lower-case hex digits are accepted too.
  EXPECT_EQ(Fswatch::unquote("a%2fb%2Fc"), "a/b/c");
}

TEST(FswatchQuote, UnquoteRefusesBadAndTruncatedEscapes) {
  // These cover no digits, one digit, and a wrong first or second digit. In "%%41" the first
  // percent sign is followed by "%4", which is not a hex pair, so the string is refused rather
  // than read as "%A".
  for (const char* bad : {"%", "%4", "a%", "%G0", "%0g", "ab%2", "%%41"}) {
    try {
      Fswatch::unquote(bad);
      // A non-fatal failure, so the remaining strings are still tried.
      ADD_FAILURE() << bad;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.text, "unquote") << bad;
    }
  }
}

TEST(FswatchSearch, DirectoriesAreTheProgramsOwnThenPath) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Fswatch::searchDirectories("/exe", std::string("/a:/b")), (V{"/exe", "/a", "/b"}));
  // The leading and the trailing colon each produce an empty entry, and both are dropped.
  EXPECT_EQ(Fswatch::searchDirectories("/exe", std::string(":/a:/b:")), (V{"/exe", "/a", "/b"}));
  EXPECT_EQ(Fswatch::searchDirectories("/exe", std::nullopt), (V{"/exe"}));
  // An empty program directory is dropped by the same rule as an empty PATH entry, which leaves
  // nothing to search.
  EXPECT_EQ(Fswatch::searchDirectories("", std::string("")), V{});
  // An empty entry would be the current directory: never searched.
  EXPECT_EQ(Fswatch::searchDirectories("/exe", std::string("/a::/b")), (V{"/exe", "/a", "/b"}));
  // Nor would a relative one: only absolute directories are searched.
  EXPECT_EQ(Fswatch::searchDirectories(".", std::string(".:bin:/a:./x:../y:/b")), (V{"/a", "/b"}));
  // From here to the end of the test the Windows rules hold: entries are split at semicolons, so
  // the colon in "c:/a" stays part of the entry.
  Util::ScopedOsKind win(Util::OsKind::Win32);
  EXPECT_EQ(Fswatch::searchDirectories("c:/z", std::string("c:/a;d:/b;")), (V{"c:/z", "c:/a", "d:/b"}));
  // Under Windows "c:z" and "c:x" are relative to the drive's current directory, and "/c" names no
  // drive, so all three are dropped. The share path and the path with both drive and root remain.
  EXPECT_EQ(Fswatch::searchDirectories("c:z", std::string(".;bin;c:x;\\\\srv\\s;d:\\b;/c")),
            (V{"\\\\srv\\s", "d:\\b"}));
}

TEST_F(FswatchProcessTest, WatchOffAnswersFalseWithoutSearching) {
  Prefs::set(Fswatch::watch(), false);
  EXPECT_FALSE(Fswatch::start("h"));
  install("zintra-fsmonitor");  // a search made above would have missed it for good
  Prefs::set(Fswatch::watch(), true);
  EXPECT_TRUE(Fswatch::start("h"));
}

// A failed search is remembered: the second start still answers false although the program is
// there by then. Only a reset makes Fswatch look again.
TEST_F(FswatchProcessTest, AMissingProgramIsSearchedForOnce) {
  EXPECT_FALSE(Fswatch::start("h"));
  install("zintra-fsmonitor");
  EXPECT_FALSE(Fswatch::start("h"));
  EXPECT_EQ(fatalText([] { Fswatch::getChanges("h"); }), "No file monitoring helper program found");
  EXPECT_EQ(fatalText([] { Fswatch::wait("h"); }), "File monitoring helper program not running");
  // Without a watcher the scan calls do nothing.
  Fswatch::startScanning("h", Fspath::fromTrusted("/r"), Path::empty());
  Fswatch::scanDirectory(Path::fromString("a"));
  Fswatch::stopScanning();
  EXPECT_FALSE(Fswatch::scanning());
}

TEST_F(FswatchProcessTest, TheVersionedNameIsPreferredOverEarlierDirectories) {
  fs::create_directories(dir_ / "first");
  fs::path plain = dir_ / "first" / "zintra-fsmonitor";
  // This one exits at once and writes no log, so the log line checked below can only come from the
  // versioned program in the second directory. The name thus outranks the order of the
  // directories.
  std::ofstream(plain) << "#!/bin/sh\nexit 1\n";
  fs::permissions(plain, fs::perms::owner_all);
  install("zintra-fsmonitor-2.50");
  Fswatch::resetForTests({(dir_ / "first").string(), dir_.string()});
  EXPECT_TRUE(Fswatch::start("h"));
  EXPECT_EQ(log(), std::vector<std::string>{"VERSION 1"});
}

TEST_F(FswatchProcessTest, TheLinesSentDuringAScan) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h1"));
  // The hash, the root and the path are quoted separately and joined by raw spaces. That is why "h
  // 1" is expected as h%201 in the START line.
  Fswatch::startScanning("h 1", Fspath::fromTrusted("c:/My Files"), Path::fromString("a/b"));
  EXPECT_TRUE(Fswatch::scanning());
  // Directories are sent relative to the path the scan began at: "a/b/c d" under "a/b" becomes
  // "c%20d", and "a/b" itself becomes an empty argument after the space.
  Fswatch::scanDirectory(Path::fromString("a/b/c d"));
  Fswatch::scanDirectory(Path::fromString("a/b"));
  Fswatch::followLink(Path::fromString("a/b/l"));
  // "a/bc" begins with the characters "a/b" but does not lie below it, so the test for being
  // inside must compare whole path components.
  Fswatch::scanDirectory(Path::fromString("a/bc"));  // outside the scan: nothing sent
  Fswatch::scanDirectory(Path::fromString("x"));
  Fswatch::stopScanning();
  EXPECT_FALSE(Fswatch::scanning());
  Fswatch::scanDirectory(Path::fromString("a/b/c"));  // outside a scan: nothing sent
  // No scan is open any more, so this second stop must not add another DONE to the log.
  Fswatch::stopScanning();
  Fswatch::startScanning("h1", Fspath::fromTrusted("/r"), Path::empty());
  Fswatch::scanDirectory(Path::fromString("top"));
  Fswatch::stopScanning();
  // Starting again while the watcher runs keeps the process and sends RESET with the hash; the
  // expected log has no second VERSION line.
  EXPECT_TRUE(Fswatch::start("h1"));
  // The fake does not answer DONE or RESET, so they may still be on their way. Waiting for the
  // reply to CHANGES guarantees that every earlier line has been logged.
  EXPECT_EQ(changes("h1"), std::vector<std::string>{});
  EXPECT_EQ(log(), (std::vector<std::string>{"VERSION 1", "START h%201 c:/My%20Files a/b", "DIR c%20d", "DIR ",
                                             "LINK l", "DONE", "START h1 /r ", "DIR top", "DONE", "RESET h1",
                                             "CHANGES h1"}));
}

TEST_F(FswatchProcessTest, DebugLineFollowsTheVersionLine) {
  install("zintra-fsmonitor");
  Trace::enable("fswatch", true);
  bool started = Fswatch::start("h");
  // Tracing is switched off before the assertion, since a failed ASSERT leaves the test at once
  // and would keep it on for later tests.
  Trace::enable("fswatch", false);
  ASSERT_TRUE(started);
  EXPECT_EQ(changes("h"), std::vector<std::string>{});
  EXPECT_EQ(log(), (std::vector<std::string>{"VERSION 1", "DEBUG", "CHANGES h"}));
}

TEST_F(FswatchProcessTest, ChangesAreReadInOrderAndNotificationsSkipped) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  // The CHANGES line in the middle is a notification, not part of the reply, and must neither end
  // it nor add a path. The RECURSIVE line with an empty argument stands for the root and gives an
  // empty path.
  put("changes", "RECURSIVE a%20b\nCHANGES h\nRECURSIVE c/d\nRECURSIVE \nDONE\n");
  EXPECT_EQ(changes("h"), (std::vector<std::string>{"a b", "c/d", ""}));
}

TEST_F(FswatchProcessTest, BadAnswersAreFatalAndDropTheConnection) {
  struct Case {
    const char* answer;
    const char* text;
  } cases[] = {
      {"ERROR disk%20gone\n",
       "Filesystem watcher error: disk gone\nThe watcher can be disabled by setting preference 'watch' to false"},
      {"FOO bar\n", "Unexpected response 'FOO bar' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"RECURSIVE a\nOK\n", "Unexpected response 'OK ' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"RECURSIVE %zz\n", "Unexpected response 'RECURSIVE %zz' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"RECURSIVE a%2\n", "Unexpected response 'RECURSIVE a%2' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"RECURSIVE /etc\n", "Unexpected response 'RECURSIVE /etc' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"RECURSIVE a/../..\n",
       "Unexpected response 'RECURSIVE a/../..' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"ERROR %\n", "Unexpected response 'ERROR %' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {nullptr, "Unexpected response 'RECURSIVE aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' from "
                "the filesystem watcher (expected a line of at most 1048576 bytes)"},
  };
  install("zintra-fsmonitor");
  // The rows cover a reported error, an unknown word, a word that belongs to another request, bad
  // escapes, paths that are absolute or climb out of the root, and an overlong line. An ERROR
  // whose own text cannot be decoded counts as an unexpected response.
  for (auto& c : cases) {
    // nullptr: a line that never ends within what a reply may hold.
    std::string answer = c.answer ? c.answer : "RECURSIVE " + std::string(std::size_t(2) << 20, 'a') + "\nDONE\n";
    // The cut keeps the two-megabyte answer of the last row out of the failure output.
    SCOPED_TRACE(answer.substr(0, 40));
    ASSERT_TRUE(Fswatch::start("h"));
    put("changes", answer);
    EXPECT_EQ(fatalText([] { Fswatch::getChanges("h"); }), c.text);
    // The first failure dropped the connection, so a second request finds no watcher until start
    // is called again. It must not go on reading the rest of the bad reply.
    EXPECT_EQ(fatalText([] { Fswatch::getChanges("h"); }), "No file monitoring helper program found");
  }
  // Each start after a drop ran a new watcher.
  auto l = log();
  EXPECT_EQ(std::count(l.begin(), l.end(), "VERSION 1"), static_cast<long>(std::size(cases)));
}

TEST_F(FswatchProcessTest, AnErrorAnswerToStartLeavesNoScanOpen) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  put("ack", "ERROR no%20such%20root\n");
  EXPECT_EQ(fatalText([] { Fswatch::startScanning("h", Fspath::fromTrusted("/r"), Path::empty()); }),
            "Filesystem watcher error: no such root\nThe watcher can be disabled by setting preference 'watch' to "
            "false");
  // The scan counts as open only once START has been accepted. If it stayed open here, later
  // scanDirectory calls would be sent for a scan the watcher refused.
  EXPECT_FALSE(Fswatch::scanning());
  put("ack", "NOPE\n");
  ASSERT_TRUE(Fswatch::start("h"));
  // Each request names the answers it can accept: OK here, RECURSIVE or DONE when asking for
  // changes.
  EXPECT_EQ(fatalText([] { Fswatch::startScanning("h", Fspath::fromTrusted("/r"), Path::empty()); }),
            "Unexpected response 'NOPE ' from the filesystem watcher (expected OK)");
}

TEST_F(FswatchProcessTest, ScanGuardClosesTheBracketOnAnError) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  try {
    Fswatch::ScanGuard g("h", Fspath::fromTrusted("/r"), Path::empty());
    EXPECT_TRUE(Fswatch::scanning());
    Fswatch::scanDirectory(Path::fromString("a"));
    // Thrown while the guard is alive, so unwinding destroys it and sends DONE before the handler
    // runs.
    throw Util::Transient("walk failed");
  } catch (const Util::Transient&) {
  }
  EXPECT_FALSE(Fswatch::scanning());
  {
    Fswatch::ScanGuard g("h", Fspath::fromTrusted("/r"), Path::empty());
    Fswatch::stopScanning();  // closed early: the guard sends nothing more
  }
  EXPECT_EQ(changes("h"), std::vector<std::string>{});
  // There is one DONE for each START: the first from the guard's destructor, the second from the
  // explicit stop.
  EXPECT_EQ(log(), (std::vector<std::string>{"VERSION 1", "START h /r ", "DIR a", "DONE", "START h /r ", "DONE",
                                             "CHANGES h"}));
}

TEST_F(FswatchProcessTest, ADeadWatcherIsRespawnedOnTheNextStart) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  Fswatch::startScanning("h", Fspath::fromTrusted("/r"), Path::empty());
  // The fake logs the line before it exits, so the CHANGES that kills it still appears in the log,
  // while the open scan never gets its DONE.
  put("die", "");
  EXPECT_EQ(fatalText([] { Fswatch::getChanges("h"); }), "Filesystem watcher died unexpectively");
  // The dead watcher's scan is over with it.
  EXPECT_FALSE(Fswatch::scanning());
  EXPECT_EQ(fatalText([] { Fswatch::wait("h"); }), "File monitoring helper program not running");
  // With the file still there, the new watcher would exit at its first CHANGES as well.
  fs::remove(dir_ / "die");
  ASSERT_TRUE(Fswatch::start("h"));
  EXPECT_EQ(changes("h"), std::vector<std::string>{});
  EXPECT_EQ(log(), (std::vector<std::string>{"VERSION 1", "START h /r ", "CHANGES h", "VERSION 1", "CHANGES h"}));
}

TEST_F(FswatchProcessTest, WaitIsResolvedByTheNextLine) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  // The fake answers WAIT at once with a CHANGES line. Running the event loop until the promise
  // resolves consumes that line, so it cannot get mixed into the reply read next.
  auto p = Fswatch::wait("h");
  Lwt_unix::run(p);
  EXPECT_TRUE(p.is_resolved());
  // The notification was not taken for a reply.
  put("changes", "RECURSIVE x\nDONE\n");
  EXPECT_EQ(changes("h"), std::vector<std::string>{"x"});
  // A waiter is also released when the watcher dies.
  auto q = Fswatch::wait("h");
  Lwt_unix::run(q);
  put("die", "");
  EXPECT_EQ(fatalText([] { Fswatch::getChanges("h"); }), "Filesystem watcher died unexpectively");
}

// Raises the signal after 0.05 seconds, well inside the full second for which the slow fake holds
// back its answer, so the request is still waiting when it arrives.
Lwt::Promise<Lwt::Unit> interruptSoon() {
  co_await Lwt_unix::sleep(0.05);
  ::raise(SIGINT);
}

TEST_F(FswatchProcessTest, AnInterruptedRequestDropsTheConnection) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  put("slow", "");
  put("changes", "RECURSIVE late\nDONE\n");
  // Begun before the blocking request: the timer has to be pending already when getChanges starts
  // to wait.
  auto t = interruptSoon();
  EXPECT_THROW(Fswatch::getChanges("h"), UserInterrupt);
  // Lets the coroutine run to its end before the test goes on.
  Lwt_unix::run(t);
  // Its late answer cannot be taken for the answer to a later request.
  EXPECT_EQ(fatalText([] { Fswatch::getChanges("h"); }), "No file monitoring helper program found");
  fs::remove(dir_ / "slow");
  // The new answer differs from the delayed one, so a stray "late" in the last result would show
  // that an old reply had leaked through.
  put("changes", "DONE\n");
  ASSERT_TRUE(Fswatch::start("h"));
  EXPECT_EQ(changes("h"), std::vector<std::string>{});
}

// After the wait the coroutine resumes inside the event loop and makes a blocking request from
// there, so getChanges has to work while an outer run is still active.
Lwt::Promise<int> waitThenAsk() {
  co_await Fswatch::wait("h");
  co_return static_cast<int>(Fswatch::getChanges("h").size());
}

TEST_F(FswatchProcessTest, AWokenWaiterMayMakeRequests) {
  install("zintra-fsmonitor");
  ASSERT_TRUE(Fswatch::start("h"));
  put("changes", "RECURSIVE a\nRECURSIVE b\nDONE\n");
  EXPECT_EQ(Lwt_unix::run(waitThenAsk()), 2);
}

// The client against the real watcher, end to end.
TEST_F(FswatchProcessTest, AgainstTheRealWatcher) {
  const char* b = std::getenv("ZINTRA_BUILD_DIR");
  ASSERT_NE(b, nullptr);
  // Replaces the search path set by the fixture, so the built program is used and not the fake.
  Fswatch::resetForTests({std::string(b) + "/src/programs"});
  fs::create_directories(dir_ / "root/sub");
  ASSERT_TRUE(Fswatch::start("h"));
  Fswatch::startScanning("h", Fspath::fromTrusted((dir_ / "root").string()), Path::empty());
  // The root and its subdirectory are each announced, as a real scan would do while walking the
  // tree.
  Fswatch::scanDirectory(Path::empty());
  Fswatch::scanDirectory(Path::fromString("sub"));
  Fswatch::stopScanning();
  EXPECT_EQ(changes("h"), std::vector<std::string>{});
  // The wait is requested before the file is created, and run returns only once the watcher has
  // reported something.
  auto p = Fswatch::wait("h");
  std::ofstream(dir_ / "root/sub/new file") << "x";
  Lwt_unix::run(p);
  // The path comes back relative to the scanned root, with its space restored after the trip
  // through quoting.
  EXPECT_EQ(changes("h"), std::vector<std::string>{"sub/new file"});
}

}  // namespace

namespace {

TEST(FswatchPrefs, WatchIsDocumented) {
  Prefs::Documentation d = Prefs::documentation("watch");
  EXPECT_EQ(d.summary, "when set, use a file watcher process to detect changes (default true)");
  EXPECT_FALSE(d.basic);
  EXPECT_EQ(d.doc,
            "Zintra uses a file watcher process, when available, to detect filesystem changes; this is used to speed "
            "up update detection, and for continuous synchronization (\\verb|-repeat watch| preference. Setting this "
            "flag to false disable the use of this process.");
  EXPECT_TRUE(Prefs::readDefault(Fswatch::watch()));
}

}  // namespace
