// Globals: the roots in the user's and the canonical order, the operations
// over all roots and hosts, `path` with its wildcard expansion, the ignore
// and merge patterns, and the preferences sent to a server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote/globals.hpp"
#include "remote/clroot.hpp"
#include "support/connection_pair.hpp"
#include "support/remote_server.hpp"
#include "support/sshd_server.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "zbase/trace.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

using Common::root;
using Lwt::Promise;
using Lwt::Unit;
using TestSupport::fatalText;

root local(const std::string& p) { return {Common::LocalHost{}, Fspath::fromTrusted(p)}; }
root remote(const std::string& h, const std::string& p) { return {Common::RemoteHost{h}, Fspath::fromTrusted(p)}; }
std::string name(const root& r) { return Common::root2string(r); }

// Saves what the tests change and puts it back.
class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRoots = Globals::rootsList();
    savedRaw = Prefs::read(Globals::root());
    savedPath = Prefs::read(Globals::path());
    savedIgnore = Pred::extern_(Globals::ignore());
    savedIgnorenot = Pred::extern_(Globals::ignorenot());
    savedMerge = Pred::extern_(Globals::merge());
  }
  void TearDown() override {
    Globals::setRootsForTests(savedRoots);
    Prefs::set(Globals::root(), savedRaw);
    Prefs::set(Globals::path(), savedPath);
    Pred::intern(Globals::ignore(), savedIgnore);
    Pred::intern(Globals::ignorenot(), savedIgnorenot);
    Pred::intern(Globals::merge(), savedMerge);
  }
  std::vector<root> savedRoots;
  std::vector<std::string> savedRaw, savedIgnore, savedIgnorenot, savedMerge;
  std::vector<Path> savedPath;
};

// Counts scheduler turns while it runs.
int turnsSeen = 0;
Promise<Unit> countTurns(int n) {
  for (int i = 0; i < n; ++i) {
    Promise<Unit> t = Lwt_unix::yield();
    co_await t;
    ++turnsSeen;
  }
}

// ---------------------------------------------------------------- roots

TEST_F(GlobalsTest, RawRootsAreKeptNewestFirstAndGivenBackInTheUsersOrder) {
  Globals::setRawRoots({"/one", "ssh://h//two"});
  EXPECT_EQ(Prefs::read(Globals::root()), (std::vector<std::string>{"ssh://h//two", "/one"}));
  EXPECT_TRUE(Prefs::setExplicitly(Globals::root()));
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{"/one", "ssh://h//two"}));
  EXPECT_EQ(Globals::rawRootPair(), std::make_pair(std::string("/one"), std::string("ssh://h//two")));
  Globals::setRawRoots({"/a", "/b", "/c"});
  EXPECT_NE(fatalText([] { Globals::rawRootPair(); }), "");
}

TEST_F(GlobalsTest, InstallingChecksTheCountAndCanonisesInTheUsersOrder) {
  Globals::setRawRoots({"/a", "/b", "/c"});
  Promise<Unit> three = Globals::installRoots(std::nullopt);
  EXPECT_EQ(fatalText([&] { Lwt_unix::run(three); }),
            "Wrong number of roots: 2 expected, but 3 provided (/a, /b, /c)\n(Maybe you specified roots both on the "
            "command line and in the profile?)");

  TestSupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.sub("z").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.sub("a").c_str(), 0700), 0);
  // Given with a trailing slash and a dot: the installed roots are canonical.
  Globals::setRawRoots({dir.sub("z/"), dir.sub("./a")});
  Promise<Unit> two = Globals::installRoots(std::nullopt);
  Lwt_unix::run(two);
  const std::string canonicalDir = Fspath::canonize(dir.path()).toString();
  std::vector<root> installed = Globals::rootsList();
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(name(installed[0]), canonicalDir + "/z");
  EXPECT_EQ(name(installed[1]), canonicalDir + "/a");
  EXPECT_EQ(name(Globals::localRoot()), canonicalDir + "/a");

  // Without connecting: the same for local roots; a remote one must be
  // connected already.
  Globals::setRootsForTests({});
  Globals::installRoots2();
  EXPECT_EQ(name(Globals::rootsList()[0]), canonicalDir + "/z");
  Globals::setRawRoots({dir.sub("z"), "socket://127.0.0.1:9//x"});
  EXPECT_EQ(fatalText([] { Globals::installRoots2(); }), "Remote.canonize");

  // A root that does not parse fails before anything connects.
  Globals::setRawRoots({dir.sub("z"), "socket://127.0.0.1//x"});
  Promise<Unit> bad = Globals::installRoots(std::nullopt);
  EXPECT_TRUE(bad.is_failed());
}

TEST_F(GlobalsTest, NoRootsInstalled) {
  Globals::setRootsForTests({});
  EXPECT_TRUE(Globals::rootsList().empty());
  EXPECT_EQ(TestSupport::raisedText<Failure>([] { Globals::localRoot(); }), "hd");
  EXPECT_NE(fatalText([] { Globals::roots(); }), "");
}

// Every action records (root, turns seen when it started) and answers the
// root's name after one more turn.
struct MapRun {
  std::vector<std::pair<std::string, int>> started;
  std::vector<std::string> results;
};

MapRun mapOver(const std::vector<root>& user) {
  Globals::setRootsForTests(user);
  auto run = std::make_shared<MapRun>();
  turnsSeen = 0;
  Promise<Unit> ticker = countTurns(12);
  Promise<std::vector<std::string>> p = Globals::allRootsMap<std::string>([run](root r) -> Promise<std::string> {
    run->started.emplace_back(name(r), turnsSeen);
    return Lwt::bind(Lwt_unix::yield(), [r](Unit) { return Lwt::return_(name(r)); });
  });
  run->results = Lwt_unix::run(p);
  Lwt_unix::run(ticker);
  return *run;
}

TEST_F(GlobalsTest, RootOrderAndTheDelayOfTheLocalRoot) {
  struct Case {
    std::vector<root> user;
    std::vector<root> canonical;
    // (root, turns before its action started), in the order they started.
    std::vector<std::pair<std::string, int>> started;
  };
  const std::vector<Case> cases = {
      // The remote request goes out first; the local action five turns on.
      {{local("/a"), remote("h", "/b")}, {local("/a"), remote("h", "/b")}, {{"//h//b", 0}, {"/a", 5}}},
      {{remote("h", "/b"), local("/a")}, {local("/a"), remote("h", "/b")}, {{"//h//b", 0}, {"/a", 5}}},
      // Two local roots: no delay, by path.
      {{local("/b"), local("/a")}, {local("/a"), local("/b")}, {{"/a", 0}, {"/b", 0}}},
      // Two remote roots: by host name, then path.
      {{remote("z", "/a"), remote("h", "/b")}, {remote("h", "/b"), remote("z", "/a")}, {{"//h//b", 0}, {"//z//a", 0}}},
      {{remote("h", "/b"), remote("h", "/a")}, {remote("h", "/a"), remote("h", "/b")}, {{"//h//a", 0}, {"//h//b", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.user[0]) + " " + name(c.user[1]));
    Globals::setRootsForTests(c.user);
    std::vector<root> canonical = Globals::rootsInCanonicalOrder();
    ASSERT_EQ(canonical.size(), 2u);
    EXPECT_EQ(name(canonical[0]), name(c.canonical[0]));
    EXPECT_EQ(name(canonical[1]), name(c.canonical[1]));
    EXPECT_EQ(name(Globals::localRoot()), name(c.canonical[0]));
    EXPECT_EQ(name(Globals::roots().first), name(c.user[0]));
    MapRun got = mapOver(c.user);
    EXPECT_EQ(got.started, c.started);
    // Results come back in the user's order whatever the canonical one.
    EXPECT_EQ(got.results, (std::vector<std::string>{name(c.user[0]), name(c.user[1])}));
  }
}

// An action that fails at once on its root, or answers only when the test
// wakes it.
struct Gate {
  std::vector<std::string> started;
  Promise<Unit> wake = Lwt::wait<Unit>();
};

TEST_F(GlobalsTest, AFailureIsRaisedOnlyOnceEveryRootHasSettled) {
  // Each case: which canonical roots fail ("a" first, "b" second).
  struct Case {
    bool failA, failB;
    bool raiseA;  // the action raises instead of failing its promise
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, false, false, "fail /a"},
      {false, true, false, "fail /b"},
      {true, true, false, "fail /a"},  // the first in canonical order
      {true, false, true, "fail /a"},
  };
  for (const Case& c : cases) {
    Globals::setRootsForTests({local("/b"), local("/a")});
    auto gate = std::make_shared<Gate>();
    auto action = [gate, c](root r) -> Promise<int> {
      const std::string n = name(r);
      gate->started.push_back(n);
      const bool fail = n == "/a" ? c.failA : c.failB;
      if (n == "/a" && c.raiseA) throw Util::Transient("fail " + n);
      // /a settles at once, /b only when woken.
      if (n == "/a") return fail ? Lwt::fail<int>(Util::Transient("fail " + n)) : Lwt::return_(1);
      return Lwt::bind(gate->wake, [fail, n](Unit) { return fail ? Lwt::fail<int>(Util::Transient("fail " + n)) : Lwt::return_(2); });
    };
    Promise<std::vector<int>> mapped = Globals::allRootsMap<int>(action);
    Promise<Unit> iterated = Globals::allRootsIter([action](root r) {
      return Lwt::bind(action(r), [](int) { return Lwt::return_unit(); });
    });
    EXPECT_EQ(gate->started, (std::vector<std::string>{"/a", "/b", "/a", "/b"}));
    for (int i = 0; i < 3; ++i) Lwt_unix::run(Lwt_unix::yield());
    EXPECT_TRUE(mapped.is_pending());
    EXPECT_TRUE(iterated.is_pending());
    Lwt::wakeup(gate->wake, Lwt::unit);
    EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(mapped); }), c.expected);
    EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(iterated); }), c.expected);
  }
}

TEST_F(GlobalsTest, WaitingActionRunsBeforeEachResultIsAwaited) {
  Globals::setRootsForTests({remote("h", "/r"), local("/l")});
  std::vector<std::string> log;
  auto remoteAnswer = Lwt::wait<std::string>();
  Promise<std::vector<std::string>> p = Globals::allRootsMapWithWaitingAction<std::string>(
      [&log, remoteAnswer](root r) -> Promise<std::string> {
        log.push_back("start " + name(r));
        if (std::holds_alternative<Common::RemoteHost>(r.first)) return remoteAnswer;
        return Lwt::return_(name(r));
      },
      [&log](const root& r) { log.push_back("wait " + name(r)); });
  // The local root comes first in canonical order and is waited for first.
  EXPECT_EQ(log, (std::vector<std::string>{"wait /l", "start //h//r"}));
  for (int i = 0; i < 6; ++i) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(log, (std::vector<std::string>{"wait /l", "start //h//r", "start /l", "wait //h//r"}));
  Lwt::wakeup(remoteAnswer, std::string("there"));
  EXPECT_EQ(Lwt_unix::run(p), (std::vector<std::string>{"there", "/l"}));
}

TEST_F(GlobalsTest, Iter2PairsValuesWithTheRootsInTheUsersOrder) {
  Globals::setRootsForTests({remote("h", "/r"), local("/l")});
  std::vector<std::string> calls;
  std::function<Promise<Unit>(root, std::string)> f = [&calls](root r, std::string v) {
    calls.push_back(name(r) + "=" + v);
    return Lwt::return_unit();
  };
  Promise<Unit> p = Globals::allRootsIter2<std::string>(f, {"first", "second"});
  Lwt_unix::run(p);
  // Started in canonical order: the remote root first, the local one later.
  EXPECT_EQ(calls, (std::vector<std::string>{"//h//r=first", "/l=second"}));
  Promise<Unit> wrong = Globals::allRootsIter2<std::string>(f, {"only"});
  EXPECT_EQ(TestSupport::raisedText<InvalidArgument>([&] { Lwt_unix::run(wrong); }), "Util.combine");
}

TEST_F(GlobalsTest, HostsOneAfterTheOther) {
  for (const auto& [roots, hosts] : std::vector<std::pair<std::vector<root>, std::vector<std::string>>>{
           {{local("/a"), local("/b")}, {"", ""}},
           {{remote("h", "/r"), local("/l")}, {"h", ""}},
       }) {
    Globals::setRootsForTests(roots);
    std::vector<std::string> seen;
    int running = 0;
    Promise<Unit> p = Globals::allHostsIter([&seen, &running](std::string host) -> Promise<Unit> {
      seen.push_back(host);
      EXPECT_EQ(running++, 0);
      return Lwt::bind(Lwt_unix::yield(), [&running](Unit) {
        --running;
        return Lwt::return_unit();
      });
    });
    Lwt_unix::run(p);
    EXPECT_EQ(seen, hosts);
    EXPECT_EQ(Globals::allHostsMap<std::string>([](std::string h) { return "<" + h + ">"; }),
              (std::vector<std::string>{"<" + hosts[0] + ">", "<" + hosts[1] + ">"}));
  }
}

// ---------------------------------------------------------------- paths

std::vector<std::string> pathTexts() {
  std::vector<std::string> out;
  for (const Path& p : Prefs::read(Globals::path())) out.push_back(p.toString());
  return out;
}

TEST_F(GlobalsTest, PathOccurrencesAppendInOrder) {
  Prefs::set(Globals::path(), {});
  Prefs::loadStrings({"path = a/b/", "path = c", "path = ./d"});
  EXPECT_EQ(pathTexts(), (std::vector<std::string>{"a/b", "c", "d"}));
  EXPECT_EQ(TestSupport::transientText([] { Prefs::loadStrings({"path = /abs"}); }),
            "The path '/abs' is not a relative path");
  EXPECT_EQ(pathTexts().size(), 3u);
}

TEST_F(GlobalsTest, WildcardPathsExpandToTheChildrenInTheLocalRoot) {
  TestSupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.sub("d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.sub("d/y").c_str(), 0700), 0);
  dir.writeFile("d/x", "");
  dir.writeFile("d/.zintra.x.tmp", "");  // never listed
  dir.writeFile("top", "");
  Globals::setRootsForTests({remote("h", "/r"), local(dir.path())});
  Prefs::set(Globals::path(), {Path::fromString("d/*"), Path::fromString("plain"), Path::fromString("d/*/x"),
                               Path::fromString("*")});
  Globals::expandWildcardPaths();
  std::vector<std::string> got = pathTexts();
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> fromD(got.begin(), got.begin() + 2), fromTop(got.begin() + 4, got.end());
  std::sort(fromD.begin(), fromD.end());
  std::sort(fromTop.begin(), fromTop.end());
  EXPECT_EQ(fromD, (std::vector<std::string>{"d/x", "d/y"}));
  EXPECT_EQ(got[2], "plain");
  EXPECT_EQ(got[3], "d/*/x");
  EXPECT_EQ(fromTop, (std::vector<std::string>{"d", "top"}));

  // No local root first in canonical order: a wildcard is an error; other
  // paths are fine.
  for (const std::vector<root>& roots : std::vector<std::vector<root>>{
           {remote("h", "/r"), remote("g", "/s")}, {local(dir.path())}}) {
    Globals::setRootsForTests(roots);
    Prefs::set(Globals::path(), {Path::fromString("plain")});
    Globals::expandWildcardPaths();
    Prefs::set(Globals::path(), {Path::fromString("plain"), Path::fromString("d/*")});
    EXPECT_EQ(fatalText([] { Globals::expandWildcardPaths(); }),
              "Path d/* ends with *, but first root (after canonizing) is non-local");
  }
}

// ---------------------------------------------------------------- patterns

TEST_F(GlobalsTest, IgnoreAndIgnorenot) {
  Pred::intern(Globals::ignore(), {"Name *.o", "BelowPath tmp"});
  Pred::intern(Globals::ignorenot(), {"Name keep.o", "Path src"});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.o", true},       {"b.o", true},       {"tmp", true},     {"tmp/x/y", true},
      {"a/keep.o", false},   // both lists
      {"src", false},        // only ignorenot
      {"a/b.c", false},      {"tmpx", false},     {"", false},
  };
  for (const auto& [p, ignored] : cases) EXPECT_EQ(Globals::shouldIgnore(Path::fromString(p)), ignored) << p;
}

TEST_F(GlobalsTest, AddedIgnorePatternActsAtOnceAndComesFirst) {
  Pred::intern(Globals::ignore(), {"Name *.o"});
  EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("x/core")));
  Globals::addRegexpToIgnore("Path x/core");
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("x/core")));
  EXPECT_EQ(Pred::extern_(Globals::ignore()), (std::vector<std::string>{"Path x/core", "Name *.o"}));
  // A malformed pattern is refused and changes nothing.
  EXPECT_EQ(TestSupport::raisedText<Prefs::IllegalValue>([] { Globals::addRegexpToIgnore("Path /abs"); }),
            "Malformed pattern: \"Path /abs\"\n'Path' patterns may not begin with a slash; only relative paths are "
            "allowed.");
  EXPECT_EQ(Pred::extern_(Globals::ignore()), (std::vector<std::string>{"Path x/core", "Name *.o"}));
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("a.o")));
}

TEST_F(GlobalsTest, MergeCommandOfTheMatchingPattern) {
  Pred::intern(Globals::merge(), {"Name *.txt -> diff3 -m CURRENT1 OLD CURRENT2", "Name *.c"});
  EXPECT_TRUE(Globals::shouldMerge(Path::fromString("a/b.txt")));
  EXPECT_TRUE(Globals::shouldMerge(Path::fromString("b.c")));
  EXPECT_FALSE(Globals::shouldMerge(Path::fromString("b.h")));
  EXPECT_EQ(Globals::mergeCmdForPath(Path::fromString("a/b.txt")), "diff3 -m CURRENT1 OLD CURRENT2");
  EXPECT_THROW(Globals::mergeCmdForPath(Path::fromString("b.c")), NotFound);
}

TEST(Globals, PreferenceKindsAndMarkers) {
  EXPECT_EQ(Prefs::canonicalName("confirmbigdeletes"), "confirmbigdel");
  EXPECT_EQ(Prefs::documentation("confirmbigdel").summary, "ask about whole-replica (or path) deletes (default true)");
  EXPECT_FALSE(Prefs::documentation("confirmbigdel").basic);
  EXPECT_TRUE(Prefs::read(Globals::confirmbigdel()));
  EXPECT_EQ(Prefs::typ("someHostIsRunningWindows"), Prefs::PrefKind::UNKNOWN);
  EXPECT_EQ(Prefs::typ("allHostsAreRunningWindows"), Prefs::PrefKind::UNKNOWN);
  EXPECT_EQ(Prefs::typ("root"), Prefs::PrefKind::STRING_LIST);
  EXPECT_EQ(Prefs::typ("path"), Prefs::PrefKind::CUSTOM);
  EXPECT_EQ(Prefs::documentation("atomic").summary, "add a pattern to the atomic list");
  EXPECT_FALSE(Prefs::documentation("atomic").basic);
  EXPECT_TRUE(Prefs::documentation("ignorenot").basic);
  // Only fat may be missing on the receiver.
  for (const Prefs::PrefDump& d : Prefs::dump())
    if (d.name == "fat" || d.name == "batch" || d.name == "path") {
      EXPECT_EQ(d.local, d.name == "fat") << d.name;
    }
}

// ---------------------------------------------------------------- preferences to a server

class GlobalsSocket : public TestSupport::ConnectionPairTest {
 protected:
  void SetUp() override {
    saved = Globals::rootsList();
    openPair();
    Remote::hostConnectionTable().insert(Remote::hostConnectionTable().begin(), {"peerhost", client});
  }
  void TearDown() override {
    Remote::hostConnectionTable().clear();
    Globals::setRootsForTests(saved);
    Prefs::set(Globals::batch(), false);
    closePair();
  }
  std::vector<root> saved;
};

// The server end of the pair lives in this process, which plays a server
// while it installs the preferences.
struct AsServer {
  AsServer() { Trace::setServerMode(true); }
  ~AsServer() { Trace::setServerMode(false); }
};

TEST_F(GlobalsSocket, PropagatePrefsSendsTheDumpOfTheMomentToRemoteRootsOnly) {
  // Both ends live in this process: the value the server end installs is the
  // one dumped when propagatePrefs was called, not the one set afterwards.
  Globals::setRootsForTests({local("/l"), remote("peerhost", "/r")});
  Prefs::set(Globals::batch(), true);
  Promise<Unit> p = Globals::propagatePrefs();
  Prefs::set(Globals::batch(), false);
  {
    AsServer server;
    Lwt_unix::run(p);
  }
  EXPECT_TRUE(Prefs::read(Globals::batch()));

  Globals::setRootsForTests({local("/l"), local("/m")});
  Promise<Unit> q = Globals::propagatePrefs();
  Prefs::set(Globals::batch(), false);
  Lwt_unix::run(q);
  EXPECT_FALSE(Prefs::read(Globals::batch()));
}

// A client takes no preferences from its server: they name the programs
// it runs and the questions it asks.
TEST_F(GlobalsSocket, AClientRefusesThePeersPreferences) {
  Globals::setRootsForTests({local("/l"), remote("peerhost", "/r")});
  Prefs::set(Globals::batch(), true);
  Promise<Unit> p = Globals::propagatePrefs();
  Prefs::set(Globals::batch(), false);
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(p); }),
            "installPrefs refused: only a server takes its peer's preferences");
  EXPECT_FALSE(Prefs::read(Globals::batch()));
}

// ---------------------------------------------------------------- with a server process

void pause10ms() {
  struct timespec t{0, 10 * 1000 * 1000};
  ::nanosleep(&t, nullptr);
}

// A socket server of the test server program on 127.0.0.1, ready once it
// has said so on its standard error.
class GlobalsServerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRoots = Globals::rootsList();
    savedRaw = Prefs::read(Globals::root());
    port = TestSupport::freeLoopbackPort();
    std::string err;
    pid = TestSupport::startSocketServer(port, &err);
    ASSERT_NE(err.find("server started"), std::string::npos) << err;
  }
  void TearDown() override {
    closeConnections();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      System::waitpid(pid);
    }
    Globals::setRootsForTests(savedRoots);
    Prefs::set(Globals::root(), savedRaw);
    Prefs::set(Remote::killserver, false);
  }
  // The exit status once the server has ended by itself (10 s at most).
  std::optional<int> exitStatus() {
    for (int i = 0; i < 1000; i++) {
      auto st = System::waitpid(pid, true);
      if (st) {
        pid = -1;
        return st->kind == System::process_status::Kind::Exited ? st->code : -1;
      }
      pause10ms();
    }
    return std::nullopt;
  }

  int port = 0, pid = -1;
  std::vector<root> savedRoots;
  std::vector<std::string> savedRaw;
  TestSupport::TempDir dir;
};

TEST_F(GlobalsServerSocket, RootsInstalledOverTheServerAndPreferencesSentToIt) {
  ASSERT_EQ(mkdir(dir.sub("l").c_str(), 0700), 0);
  // The remote root is given first.
  Globals::setRawRoots({"socket://127.0.0.1:" + std::to_string(port) + "//" + dir.sub("r"), dir.sub("l")});
  Promise<Unit> installing = Globals::installRoots(std::nullopt);
  Lwt_unix::run(installing);
  const std::string canonicalDir = Fspath::canonize(dir.path()).toString();
  auto [first, second] = Globals::roots();
  ASSERT_TRUE(std::holds_alternative<Common::RemoteHost>(first.first));
  EXPECT_EQ(first.second.toString(), canonicalDir + "/r");
  EXPECT_EQ(name(second), canonicalDir + "/l");
  EXPECT_EQ(name(Globals::localRoot()), canonicalDir + "/l");

  // A command on both roots, the answers in the user's order.
  Promise<std::vector<std::string>> where = Globals::allRootsMap<std::string>([](root r) {
    return Lwt::bind(Remote::commandAvailable(r, "installPrefs"), [r](bool known) {
      return Lwt::return_(Common::root2hostname(r) + (known ? " knows it" : " does not"));
    });
  });
  EXPECT_EQ(Lwt_unix::run(where), (std::vector<std::string>{Common::root2hostname(first) + " knows it", "local knows it"}));

  // killserver reaches the server only through the preferences sent: once
  // this client goes, the server ends.
  Prefs::set(Remote::killserver, true);
  Promise<Unit> sent = Globals::propagatePrefs();
  Prefs::set(Remote::killserver, false);
  Lwt_unix::run(sent);
  closeConnections();
  EXPECT_EQ(exitStatus(), std::optional<int>(0));
}

}  // namespace
