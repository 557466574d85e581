// Connection set-up and the server side: the remote shell's argument
// vector, the version header, the server reached through a fake remote
// shell, over a socket and through a real sshd, each running the test
// server program.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/remote.hpp"
#include "support/connection_pair.hpp"
#include "support/raised.hpp"
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

using TestSupport::fatalText;
using TestSupport::TempDir;
using Words = std::vector<std::string>;

// Puts host name and path into one string, so that two roots compare with one EXPECT_EQ and a
// failure prints both parts.
std::string show(const Common::root& r) { return Common::root2hostname(r) + " " + r.second.toString(); }

// Restores the preferences of the shell connection after each test.
class ShellPrefs {
 public:
  // Writes fixed values, not ones saved beforehand, so a test that changes a preference not listed
  // here would pass its value on to the tests after it. The two program names equal the registered
  // defaults that PreferencesAreRegisteredAsGiven checks.
  ~ShellPrefs() {
    Prefs::set(Remote::sshcmd, std::string("ssh"));
    Prefs::set(Remote::rshcmd, std::string("rsh"));
    for (auto* p : {&Remote::sshargs, &Remote::rshargs, &Remote::servercmd}) Prefs::set(*p, std::string());
    Prefs::set(Remote::addversionno, false);
    Prefs::set(Remote::halfduplex, false);
  }
};

// ---------------------------------------------------------------- the argument vector

TEST(RemoteShellCommand, WordsInTheirOrder) {
  ShellPrefs restore;
  // An absent user or port must leave out the whole pair of words, -l or -p included. The prefs
  // member holds pointers to the preferences themselves, so a case names just the ones it changes.
  struct Case {
    const char* what;
    std::string shell, host;
    std::optional<std::string> user, port;
    std::vector<std::pair<Prefs::Pref<std::string>*, std::string>> prefs;
    bool addversionno;
    Words expected;
  };
  // The order under test is the program with its own options, -l and -p, the host, -e none for
  // ssh, the extra arguments, the server command and at last -server. Preferences are split at
  // blanks: "/opt/ssh -q" gives two words ahead of the host, and "-C  -4" gives two words with no
  // empty one between them. The version suffix is joined to the program word, as in
  // /opt/zintra-2.50.
  const std::vector<Case> cases = {
      {"defaults", "ssh", "h", {}, {}, {}, false, {"ssh", "h", "-e", "none", "zintra", "-server"}},
      {"user and port", "ssh", "h", "alice", "2222", {}, false,
       {"ssh", "-l", "alice", "-p", "2222", "h", "-e", "none", "zintra", "-server"}},
      {"rsh: rshcmd, rshargs, no -e none", "rsh", "h", "bob", {},
       {{&Remote::rshcmd, "/usr/bin/rsh"}, {&Remote::rshargs, "-x"}, {&Remote::sshargs, "-C"}}, false,
       {"/usr/bin/rsh", "-l", "bob", "h", "-x", "zintra", "-server"}},
      {"another shell: its own name, nothing extra", "ssh2", "h", {}, "22", {{&Remote::sshargs, "-C"}}, false,
       {"ssh2", "-p", "22", "h", "zintra", "-server"}},
      {"sshargs with two spaces", "ssh", "h", {}, {}, {{&Remote::sshargs, "-C  -4"}}, false,
       {"ssh", "h", "-e", "none", "-C", "-4", "zintra", "-server"}},
      {"sshcmd with an option", "ssh", "h", {}, {}, {{&Remote::sshcmd, "/opt/ssh -q"}}, false,
       {"/opt/ssh", "-q", "h", "-e", "none", "zintra", "-server"}},
      {"servercmd with a space", "ssh", "h", {}, {}, {{&Remote::servercmd, "/opt/bin/zintra -debug all"}}, false,
       {"ssh", "h", "-e", "none", "/opt/bin/zintra", "-debug", "all", "-server"}},
      {"addversionno", "ssh", "h", {}, {}, {}, true, {"ssh", "h", "-e", "none", "zintra-2.50", "-server"}},
      {"addversionno with servercmd", "ssh", "h", {}, {}, {{&Remote::servercmd, "/opt/zintra"}}, true,
       {"ssh", "h", "-e", "none", "/opt/zintra-2.50", "-server"}},
  };
  for (const auto& c : cases) {
    // This guard ends with each round, so one case's preferences are undone before the next case
    // sets its own.
    ShellPrefs reset;
    for (const auto& [pref, value] : c.prefs) Prefs::set(*pref, value);
    Prefs::set(Remote::addversionno, c.addversionno);
    Remote::ShellCommand cmd = Remote::shellCommand(c.shell, c.host, c.user, c.port);
    // The vector includes the program as its first word, as exec expects of argv, so the next
    // check takes the program's name from the front of the same list.
    EXPECT_EQ(cmd.args, c.expected) << c.what;
    EXPECT_EQ(cmd.program, c.expected.front()) << c.what;
  }
}

// User, host and port stay single words and can never become options.
TEST(RemoteShellCommand, WordsThatWouldSplitOrBecomeOptionsAreRefused) {
  struct Case {
    std::string host;
    std::optional<std::string> user, port;
    std::string text;
  };
  // Starts with the quote that closes the refused value, so each expected text is the kind of
  // word, an opening quote, the value and this tail. Control characters appear escaped: a real tab
  // in the user name is expected as a backslash and a t.
  const std::string tail = "\" cannot be given to the remote shell: it is empty, starts with '-' or holds blanks or "
                           "control characters";
  const std::vector<Case> cases = {
      {"-oProxyCommand=touch /tmp/x", {}, {}, "The host name \"-oProxyCommand=touch /tmp/x" + tail},
      {"h", "-oProxyCommand=x", {}, "The user name \"-oProxyCommand=x" + tail},
      {"h", {}, "22 -oX", "The port \"22 -oX" + tail},
      {"h h2", {}, {}, "The host name \"h h2" + tail},
      {"h", "a\tb", {}, "The user name \"a\\tb" + tail},
      {"", {}, {}, "The host name \"" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fatalText([&] { Remote::shellCommand("ssh", c.host, c.user, c.port); }), c.text) << c.host;
  ShellPrefs restore;
  // Two blanks split into no words at all, which leaves no program to run even though the string
  // itself has a length.
  Prefs::set(Remote::sshcmd, std::string("  "));
  EXPECT_EQ(fatalText([] { Remote::shellCommand("ssh", "h", {}, {}); }),
            "No remote shell program to run: the preference sshcmd is empty");
}

TEST(RemoteShellCommand, PreferencesAreRegisteredAsGiven) {
  EXPECT_EQ(Prefs::readDefault(Remote::sshcmd), "ssh");
  EXPECT_EQ(Prefs::readDefault(Remote::rshcmd), "rsh");
  EXPECT_EQ(Prefs::readDefault(Remote::servercmd), "");
  EXPECT_FALSE(Prefs::readDefault(Remote::halfduplex));
  EXPECT_EQ(Prefs::name(Remote::killserver), (Words{"killServer", "killserver"}));
}

// ---------------------------------------------------------------- the version header

TEST(RemoteHeader, NamesTheVersionAndTheCodec) {
  EXPECT_EQ(Remote::connectionHeader(), "Zintra 2.50 with zcodec 1\n");
}

// A header that differs shows what arrived, up to what the buffer held.
TEST(RemoteHeader, AWrongHeaderIsShownWhereItDiffers) {
  // The pair stands for a connection: the test writes into sv[1] as the server would, and the
  // client side reads from sv[0].
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The first 24 bytes agree with the expected header; byte 25 is a 9 where a 1 should be. The
  // bytes after it show what happens to input behind the difference.
  const std::string sent = "Zintra 2.50 with zcodec 9\nmore";
  ASSERT_EQ(::write(sv[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // A socket carries both directions, so the one wrapped descriptor is handed over twice, as the
  // connection's input and its output.
  Lwt_unix::wrappedFd a = Lwt_unix::wrap_own_fd(sv[0]);
  Remote::Connection c = Remote::makeConnection(false, a, a);
  EXPECT_EQ(fatalText([&] {
              // The buffer holds a single byte, so the header is compared byte by byte and reading
              // can stop exactly at the first difference. Of the 30 bytes sent, 25 are consumed
              // and the last 5 stay in the input buffer, where the message can quote them.
              Lwt::Promise<Lwt::Unit> p =
                  Remote::checkHeader(c, Bytearray::create(1), 0, Remote::connectionHeader().size());
              Lwt_unix::run(p);
            }),
            "Received unexpected header from the server:\n"
            " expected \"Zintra 2.50 with zcodec 1\\n\" but received \"Zintra 2.50 with zcodec 9\\nmore\", \n"
            "which differs at \"Zintra 2.50 with zcodec 9\".\n"
            "This can happen because you have different versions of Zintra\n"
            "installed on the client and server machines, or because\n"
            "your connection is failing and somebody is printing an error\n"
            "message, or because your remote login shell is printing\n"
            "something itself before starting Zintra.");
  // Nothing behind the differing byte was consumed.
  EXPECT_EQ(Remote::peekWithoutBlocking(c.inputBuffer), "\nmore");
  // The wrapper owns sv[0], so closing it covers that end, and just sv[1] is left to close by
  // hand.
  Lwt_unix::close(a);
  ::close(sv[1]);
}

TEST(RemoteCanonize, LocalRootsHereRemoteOnesOnlyOnceConnected) {
  TempDir dir;
  Common::root r = Remote::canonize(Clroot::LocalRoot{dir.path()});
  EXPECT_EQ(r.first, Common::host(Common::LocalHost{}));
  // The temporary directory may be reached through a symbolic link, so the expected value is its
  // resolved path and not the one TempDir gives.
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  EXPECT_EQ(r.second.toString(), real);
  // The promise version, which can also open connections, must agree with the direct one on a
  // local root.
  Common::root viaPromise = Lwt_unix::run(Remote::canonizeRoot(dir.path(), Clroot::LocalRoot{dir.path()}, {}));
  EXPECT_EQ(viaPromise.second.toString(), real);
  // The direct version opens nothing: for a remote root it can only look up a connection made
  // earlier, and with none it raises a fatal error.
  EXPECT_EQ(fatalText([] { Remote::canonize(Clroot::SocketRoot{"h", "1", std::nullopt}); }), "Remote.canonize");
  EXPECT_EQ(fatalText([] { Remote::canonize(Clroot::ShellRoot{"ssh", "h", {}, {}, "d"}); }), "Remote.canonize");
}

TEST(RemoteCanonize, AHostKeepsOnlyItsNewestConnection) {
  // A reference to the process-wide table, while the next line takes a copy of its contents to put
  // back at the end.
  auto& t = Remote::hostConnectionTable();
  auto saved = t;
  // These connections have no descriptors behind them. Each gets its own output queue, whose
  // identity tells later which connection a lookup returned.
  Remote::Connection c1, c2;
  c1.outputQueue = Remote::makeOutputQueue(false, nullptr);
  c2.outputQueue = Remote::makeOutputQueue(false, nullptr);
  Remote::registerHostConnection("h", c1);
  Remote::registerHostConnection("other", c1);
  Remote::registerHostConnection("h", c2);
  // Three registrations add two entries, since the second "h" replaces the first. The newest entry
  // stands at the front.
  ASSERT_EQ(t.size(), saved.size() + 2);
  EXPECT_EQ(t[0].first, "h");
  EXPECT_EQ(Remote::hostConnection("h").outputQueue, c2.outputQueue);
  EXPECT_EQ(Remote::hostConnection("other").outputQueue, c1.outputQueue);
  // Puts back the earlier contents, or later tests would find hosts whose connections lead
  // nowhere.
  t = saved;
}

// A connection pair of this process stands for a server whose host name
// comes from clientHostName.
class RemoteCanonizeSocket : public TestSupport::ConnectionPairTest {
 protected:
  void SetUp() override { openPair(); }
  // The tables are emptied before the pair is closed, so that they do not go on listing a
  // connection whose ends are gone.
  void TearDown() override {
    Prefs::set(Os::clientHostNamePref(), saved);
    Remote::rootConnections().clear();
    Remote::hostConnectionTable().clear();
    closePair();
  }
  // Read when the fixture is built, which gtest does anew for each test, so it holds the value
  // from before the test body changes the preference.
  std::string saved = Prefs::read(Os::clientHostNamePref());
};

// An empty name would make the remote root a local one: its commands
// would run here, on a path the server chose.
TEST_F(RemoteCanonizeSocket, AServerWithoutAHostNameIsRefused) {
  TempDir dir;
  const Clroot::Clroot r = Clroot::SocketRoot{"srv", "1", dir.path()};
  // With the root registered beforehand, canonizeRoot finds the in-process connection and does not
  // try to reach a host called srv.
  Remote::registerRootConnection(r, Remote::RootConnection{"srv", Fspath::fromTrusted("/"), client});
  Prefs::set(Os::clientHostNamePref(), std::string());
  EXPECT_EQ(fatalText([&] { Lwt_unix::run(Remote::canonizeRoot("socket://srv:1/d", r, std::nullopt)); }),
            "The server of " + Clroot::clroot2string(r) + " gave no host name (is ZINTRALOCALHOSTNAME empty there?)");
  // The refusal must come before the host is entered, or the table would hold a connection under
  // the empty name.
  for (const auto& [h, c] : Remote::hostConnectionTable()) EXPECT_NE(h, "");
  // The same connection is asked again: the refusal did not end it. The resulting host is the name
  // the server reports, srvbox, and not the srv written in the root.
  Prefs::set(Os::clientHostNamePref(), std::string("srvbox"));
  Common::root ok = Lwt_unix::run(Remote::canonizeRoot("socket://srv:1/d", r, std::nullopt));
  EXPECT_EQ(std::get<Common::RemoteHost>(ok.first).name, "srvbox");
}

// ---------------------------------------------------------------- helpers for live servers

std::string realPath(const std::string& p) {
  // realpath needs room for PATH_MAX bytes. If the path cannot be resolved it comes back
  // unchanged, so a failing comparison still shows which path was meant.
  char real[PATH_MAX];
  return ::realpath(p.c_str(), real) ? std::string(real) : p;
}

// Blocks the calling thread, so the Lwt loop makes no progress meanwhile. Use it to wait for other
// processes; where this process has input to handle, run Lwt_unix::sleep instead.
void pause10ms() {
  struct timespec t{0, 10 * 1000 * 1000};
  ::nanosleep(&t, nullptr);
}

// Whether the child pid has been reaped (it is no zombie of ours any
// more); waits for it up to 10 s, since the reaping follows the shell's end.
bool reaped(int pid) {
  for (int i = 0; i < 1000; i++) {
    // Signal 0 delivers nothing and just tests whether the process exists. A zombie still counts
    // as existing, so ESRCH appears only once the child has been waited for.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    pause10ms();
  }
  return false;
}

// What the client shows of the server's warnings and messages.
struct Shown {
  std::vector<std::string> warnings, messages;
  // Both handlers capture this object's address, so it has to stay in place and enclose every
  // command whose output it should collect.
  Shown() {
    Util::setWarnPrinter([this](const std::string& t) { warnings.push_back(t); });
    Trace::setMessageDisplayer([this](const std::string& t) { messages.push_back(t); });
  }
  // The handlers must be replaced before the vectors they write to are destroyed.
  ~Shown() {
    Util::setWarnPrinter(nullptr);
    Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
  }
};

// ---------------------------------------------------------------- through a fake remote shell

// A stand-in for ssh that skips the options and the host it is given and
// runs the remaining words here, after what the test puts in front.
class RemoteShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::serverCommands();
    ::mkdir(dir.sub("home").c_str(), 0700);
    // The word that follows the host's arguments is the test server program, which the fake shell
    // then runs on this machine.
    Prefs::set(Remote::servercmd, testServer());
  }
  // gtest calls this before it destroys the fixture, so the connections are closed while the
  // script and the home directory still exist.
  void TearDown() override { closeConnections(); }

  // The shell: records its arguments and pid, then runs before, then the
  // server command (or whatever before does instead).
  void fakeShell(const std::string& before, const std::string& run = "exec \"$@\"") {
    // The first loop drops the options before the host, taking two words for -l, -p and -e; the
    // shift drops the host; the second loop drops the options behind it. From "-l alice -p 2222
    // fakehost -e none server -server" there remain "server -server", which become "$@". The loops
    // stop at the first word without a dash, so the server's own -server survives. With the
    // default exec the recorded $$ is also the server's pid.
    dir.writeFile("fakessh", "#!/bin/sh\n"
                             "echo \"$$ $*\" >> " + dir.sub("calls") + "\n"
                             "skip() { :; }\n"
                             "while [ $# -gt 0 ]; do case \"$1\" in -l|-p|-e) shift 2;; -*) shift;; *) break;; esac; done\n"
                             "shift\n"
                             "while [ $# -gt 0 ]; do case \"$1\" in -l|-p|-e) shift 2;; -*) shift;; *) break;; esac; done\n"
                             "HOME=" + dir.sub("home") + "; export HOME\n" +
                             before + "\n" + run + "\n");
    ::chmod(dir.sub("fakessh").c_str(), 0755);
    // The value is split at blanks like a typed command, so the temporary path must not contain
    // any.
    Prefs::set(Remote::sshcmd, dir.sub("fakessh"));
  }
  // Each start of the script adds one line, so the number of lines is the number of shells
  // started.
  std::vector<std::string> calls() {
    std::istringstream in(dir.readFile("calls"));
    std::vector<std::string> l;
    for (std::string line; std::getline(in, line);) l.push_back(line);
    return l;
  }
  // A line begins with the pid, and atoi stops at the blank behind it: "4711 -l alice" gives 4711.
  // With too few calls, at() throws instead of reading past the end.
  int shellPid(std::size_t i = 0) { return std::atoi(calls().at(i).c_str()); }

  // The text is passed along with the parsed root because the dialog is given it as typed. Without
  // a dialog the shell is started with no way to answer prompts.
  Common::root canonize(const std::string& text, std::optional<Remote::TerminalDialog> dialog = std::nullopt) {
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), dialog);
    return runWithin(p);
  }

  // As a member it restores the preferences even when an ASSERT leaves the test body early.
  ShellPrefs restore;
  TempDir dir;
};

TEST_F(RemoteShellProcess, TheServerCanonisesInItsHomeAndServesCommands) {
  // Runs the server without exec, so that the shell outlives it and can write down its exit
  // status. The recorded pid is therefore the shell's and not the server's.
  fakeShell("", "\"$@\"; echo \"exit $?\" > " + dir.sub("status"));
  ::mkdir(dir.sub("home/rel").c_str(), 0700);
  // One slash after the port makes the path relative to the server's home; the other tests use two
  // slashes in front of an absolute path. Only home/rel exists: the last component of a root may
  // be missing.
  Common::root r = canonize("ssh://alice@fakehost:2222/rel/dir");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_NE(calls()[0].find(" -l alice -p 2222 fakehost -e none " + testServer() + " -server"), std::string::npos)
      << calls()[0];
  // The table is keyed by the name the server gave, not by fakehost, so it has to be taken from
  // the canonised root.
  const std::string host = std::get<Common::RemoteHost>(r.first).name;
  EXPECT_FALSE(host.empty());
  // The relative path is the server's, from its home.
  EXPECT_EQ(r.second.toString(), realPath(dir.sub("home")) + "/rel/dir");
  Remote::Connection c = Remote::hostConnection(host);
  EXPECT_EQ(runWithin(TestSupport::serverCommands().cwd(c, {})), realPath(dir.sub("home")));
  EXPECT_TRUE(runWithin(Remote::commandAvailable(r, "canonizeOnServer")));
  EXPECT_FALSE(runWithin(Remote::commandAvailable(r, "noSuchCommand")));
  // A root command for a path the server never canonised is refused there.
  const Common::root home{r.first, Fspath::fromTrusted(realPath(dir.sub("home")))};
  // The canonised root is home/rel/dir, which does not cover home two levels above it. The refusal
  // comes instead of the answer false, and as a transient error, so the connection goes on serving
  // the commands below.
  EXPECT_EQ(TestSupport::transientText([&] { runWithin(Remote::commandAvailable(home, "noSuchCommand")); }),
            "commandAvailable refused: " + home.second.toString() + " lies under no root canonised on this host");
  // Full duplex, on both sides.
  EXPECT_FALSE(c.outputQueue->flowControl);
  EXPECT_FALSE(runWithin(TestSupport::serverCommands().flowControl(c, {})));
  // Warnings and messages of the server are the client's, handled before
  // the command answers.
  {
    Shown shown;
    runWithin(TestSupport::serverCommands().say(c, std::string("mind the gap")));
    EXPECT_EQ(shown.warnings, Words{"mind the gap"});
    EXPECT_EQ(shown.messages.at(0), "mind the gap");
  }
  // Now that the root is connected, the direct lookup answers too, and with the same host and
  // path.
  EXPECT_EQ(show(Remote::canonize(Clroot::parseRoot("ssh://alice@fakehost:2222/rel/dir"))), show(r));
  // The client goes: the server ends with status 0 and the shell is reaped.
  closeConnections();
  // The status file appears only after the server has noticed the closed connection and ended, so
  // its contents are polled for, at most 1000 times 10 ms.
  for (int i = 0; i < 1000 && dir.readFile("status").empty(); i++) pause10ms();
  EXPECT_EQ(dir.readFile("status"), "exit 0\n");
  EXPECT_TRUE(reaped(shellPid()));
}

TEST_F(RemoteShellProcess, TheSameRootTwiceUsesOneShell) {
  fakeShell("");
  Common::root r1 = canonize("ssh://fakehost//" + dir.sub("a"));
  Common::root r2 = canonize("ssh://fakehost//" + dir.sub("a"));
  EXPECT_EQ(show(r1), show(r2));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(Remote::rootConnections().size(), 1u);
  // Another root of the same host opens its own connection, which the
  // host's commands use from now on.
  Common::root r3 = canonize("ssh://fakehost//" + dir.sub("b"));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(r3.first, r1.first);
  EXPECT_EQ(Remote::hostConnectionTable().size(), 1u);
  // Comparing the output buffers shows that both tables lead to the very same connection, the
  // newest one, which is at the front of the root table.
  EXPECT_EQ(Remote::hostConnection(std::get<Common::RemoteHost>(r3.first).name).outputBuffer,
            Remote::rootConnections().front().second.connection.outputBuffer);
}

// Only differences between two such counts matter, since both are taken in the same way.
int openFds() { return TestSupport::countFds("/proc/self/fd"); }

// Neither a root the server refuses nor a shell that dies leaves a
// descriptor open here.
TEST_F(RemoteShellProcess, ARefusedRootOrALostShellClosesItsPipes) {
  fakeShell("");
  // Taken before the first shell starts, so a later return to this number means that everything
  // opened for a connection was closed again.
  const int before = openFds();
  // The parent directory nowhere does not exist either, unlike the single missing component of the
  // other roots. The connection is already up at that point, so the refusal has to take it down.
  EXPECT_NE(fatalText([&] { canonize("ssh://fakehost//" + dir.sub("nowhere/deeper")); }), "");
  // Its receive loop ends quietly, and the shell is reaped.
  for (int i = 0; i < 10; i++) Lwt_unix::run(Lwt_unix::sleep(0.01));
  EXPECT_TRUE(reaped(shellPid(0)));
  EXPECT_EQ(openFds(), before);

  // This starts the second shell, whose pid is at index 1 of the calls.
  canonize("ssh://fakehost//" + dir.sub("a"));
  EXPECT_GT(openFds(), before);
  // The shell has become the server.
  ::kill(shellPid(1), SIGKILL);
  bool lost = false;
  for (int i = 0; i < 1000 && !lost; i++) {
    try {
      // A lost connection is raised out of whichever Lwt run is active when the end of input is
      // noticed, here a plain sleep. The loop gives it up to 1000 short runs to surface.
      Lwt_unix::run(Lwt_unix::sleep(0.01));
    } catch (const Util::Fatal& f) {
      EXPECT_EQ(f.text, "Lost connection with the server");
      lost = true;
    }
  }
  EXPECT_TRUE(lost);
  Remote::rootConnections().clear();
  Remote::hostConnectionTable().clear();
  EXPECT_TRUE(reaped(shellPid(1)));
  EXPECT_EQ(openFds(), before);
}

TEST_F(RemoteShellProcess, HalfDuplexSendsNoNegotiation) {
  fakeShell("");
  // Set ahead of canonize, because the opening of the connection is where the two sides would
  // otherwise agree to drop flow control.
  Prefs::set(Remote::halfduplex, true);
  Common::root r = canonize("ssh://fakehost//" + dir.sub("a"));
  Remote::Connection c = Remote::connectionToRoot(r);
  // Both ends must agree on the mode, so the client's queue is checked here and the server's own
  // view is asked for next. Without the preference both are false.
  EXPECT_TRUE(c.outputQueue->flowControl);
  EXPECT_TRUE(runWithin(TestSupport::serverCommands().flowControl(c, {})));
  // The token still goes back and forth.
  EXPECT_EQ(runWithin(TestSupport::serverCommands().cwd(c, {})), realPath(dir.sub("home")));
}

TEST_F(RemoteShellProcess, ABannerBeforeTheServerIsTheUnexpectedHeader) {
  // The banner goes to standard output, the same stream that carries the server's header, and so
  // arrives first.
  fakeShell("echo 'Welcome to fakehost!'");
  std::string text = fatalText([&] { canonize("ssh://fakehost//" + dir.sub("a")); });
  // A search from position 0 that returns 0 means that the text starts with this prefix. The
  // prefix stops after the banner because how much of the real header had also arrived depends on
  // timing.
  EXPECT_EQ(text.rfind("Received unexpected header from the server:\n expected \"Zintra 2.50 with zcodec 1\\n\" "
                       "but received \"Welcome to fakehost!\\n",
                       0),
            0u)
      << text;
  // The banner's W already differs from the expected Z, so the part up to the difference is a
  // single character.
  EXPECT_NE(text.find("\", \nwhich differs at \"W\".\nThis can happen because"), std::string::npos) << text;
  EXPECT_TRUE(Remote::rootConnections().empty());
  EXPECT_TRUE(reaped(shellPid()));
}

TEST_F(RemoteShellProcess, EndOfInputDuringTheHeaderIsALostConnection) {
  // The ten bytes match the start of the header, so there is no difference to report and the end
  // of input decides. The second argument replaces the server command, which therefore is not run.
  fakeShell("printf 'Zintra 2.5'", "exit 0");
  EXPECT_EQ(fatalText([&] { canonize("ssh://fakehost//" + dir.sub("a")); }), "Lost connection with the server");
  EXPECT_TRUE(reaped(shellPid()));
}

TEST_F(RemoteShellProcess, AShellThatCannotStartIsFatal) {
  Prefs::set(Remote::sshcmd, dir.sub("no-such-shell"));
  std::string text = fatalText([&] { canonize("ssh://fakehost//" + dir.sub("a")); });
  // Only the first line is compared; the text behind it is left open.
  EXPECT_EQ(text.rfind("Error in starting shell connection:\n", 0), 0u) << text;
}

TEST_F(RemoteShellProcess, APasswordPromptIsRelayedAndAnswered) {
  // The prompt and the answer pass through /dev/tty, so the shell needs a controlling terminal,
  // and standard output stays free for the header. The quote sequence in the middle puts an
  // apostrophe into a single-quoted shell string. A wrong answer ends the script before the server
  // starts.
  fakeShell("printf 'joe@fakehost'\"'\"'s password: ' >/dev/tty; IFS= read -r pw </dev/tty;"
            " [ \"$pw\" = 'open sesame' ] || { echo denied >&2; exit 1; }");
  std::vector<std::pair<std::string, std::string>> asked;
  // A dialog works in two steps: called with the root's text, it returns the function that answers
  // each prompt. That function outlives this call, so it keeps its own copy of rootText. The
  // answer carries no line end, although the script reads a whole line.
  Remote::TerminalDialog dialog = [&](const std::string& rootText) {
    return [&asked, rootText](const std::string& prompt) {
      asked.emplace_back(rootText, prompt);
      return std::string("open sesame");
    };
  };
  const std::string text = "ssh://fakehost//" + dir.sub("a");
  Common::root r = canonize(text, dialog);
  // Exactly one entry: the header that follows the answer must not be taken for another prompt.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{text, "joe@fakehost's password: "}}));
  EXPECT_EQ(r.second.toString(), realPath(dir.path()) + "/a");
}

TEST_F(RemoteShellProcess, WithoutHomeTheServerStaysWhereItStarted) {
  fakeShell("unset HOME");
  ::testing::internal::CaptureStderr();
  // gtest's capture redirects descriptor 2 itself, so a shell started after it inherits the
  // redirection and the server's warning ends up in the captured text.
  Common::root r = canonize("ssh://fakehost/rel");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Environment variable HOME unbound: executing server in current directory\n"), std::string::npos)
      << err;
  // With no home to change to, the server keeps the working directory it inherited from this test
  // process.
  EXPECT_EQ(r.second.toString(), realPath(System::getcwd()) + "/rel");
}

// The interactive opening: the interface reads the prompts and answers.
TEST_F(RemoteShellProcess, AnInteractiveOpeningAnswersPromptsItself) {
  fakeShell("printf 'Password: ' >/dev/tty; IFS= read -r pw </dev/tty; [ \"$pw\" = 'pw' ] || exit 1");
  Clroot::Clroot root = Clroot::parseRoot("ssh://fakehost//" + dir.sub("a"));
  // The calls go in a fixed order: start, then prompt and reply in turn until prompt returns
  // nothing, then end. The state returned here is passed to each of them.
  std::optional<Remote::OpeningState> s = Remote::openConnectionStart(root);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->terminal);
  EXPECT_EQ(Remote::openConnectionPrompt(*s), std::optional<std::string>("Password: "));
  Remote::openConnectionReply(*s)("pw");
  EXPECT_EQ(Remote::openConnectionPrompt(*s), std::nullopt);  // the header is coming
  // This step completes the connection and registers the root, which is why the direct canonize on
  // the next line succeeds.
  Remote::openConnectionEnd(*s);
  EXPECT_EQ(Remote::canonize(root).second.toString(), realPath(dir.path()) + "/a");
  // Once connected, a second start has nothing left to do.
  EXPECT_FALSE(Remote::openConnectionStart(root));
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RemoteShellProcess, ACancelledOpeningKillsAndReapsTheShell) {
  // After the prompt the script waits for a line that does not come, so the shell is surely still
  // running when the opening is cancelled.
  fakeShell("printf 'Password: ' >/dev/tty; IFS= read -r pw </dev/tty");
  std::optional<Remote::OpeningState> s = Remote::openConnectionStart(Clroot::parseRoot("ssh://fakehost//x"));
  ASSERT_TRUE(s);
  EXPECT_EQ(Remote::openConnectionPrompt(*s), std::optional<std::string>("Password: "));
  // Copied so that the process can still be looked for after the opening has been cancelled.
  const int pid = s->pid;
  Remote::openConnectionCancel(*s);
  // There is no waiting loop here: the shell must be gone when the cancel returns. A killed but
  // unreaped child would still make this call succeed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(Remote::rootConnections().empty());
}

// ---------------------------------------------------------------- over a socket

// Whether /proc/net/tcp lists a listener on the IPv4 address (as the
// kernel writes it, e.g. 0100007F for 127.0.0.1) and port.
bool listensOn(const std::string& hexAddr, int port) {
  std::ifstream in("/proc/net/tcp");
  const std::string local = fmt::format("{}:{:04X}", hexAddr, port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, loc, rem, st;
    // The first four columns are the slot, the local address, the remote address and the state; 0A
    // is the listening state. The heading line is read the same way and matches nothing.
    f >> sl >> loc >> rem >> st;
    if (loc == local && st == "0A") return true;
  }
  return false;
}

// A socket server of the test server program, whose standard error we read.
class SocketServer : public TestSupport::SocketServerProcess {
 public:
  // Port 0 stands for no choice and picks a free loopback port. A given port lets a test aim the
  // server at one that is already taken.
  explicit SocketServer(std::vector<std::string> extra = {}, int onPort = 0) {
    start(onPort ? onPort : TestSupport::freeLoopbackPort(), extra);
  }
  // The exit status, once it has ended by itself (10 s at most).
  std::optional<int> exitStatus() {
    for (int i = 0; i < 1000; i++) {
      // Asks without blocking, so the loop can give up after its 1000 rounds instead of hanging on
      // a server that keeps running.
      auto st = System::waitpid(pid, true);
      if (st) {
        // Once reaped, the number may be given to another process, so it is forgotten here.
        pid = -1;
        // A death by signal is reported as -1, which differs from each status these tests expect;
        // no value at all means that the server is still running.
        return st->kind == System::process_status::Kind::Exited ? st->code : -1;
      }
      pause10ms();
    }
    return std::nullopt;
  }
};

class RemoteSocket : public ::testing::Test {
 protected:
  void SetUp() override { TestSupport::serverCommands(); }
  void TearDown() override { closeConnections(); }
  Common::root canonize(const std::string& text) {
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
    return runWithin(p);
  }
  TempDir dir;
};

TEST_F(RemoteSocket, ClientsOneAfterTheOtherUntilKillserver) {
  SocketServer server;
  // Reading up to this line also waits for the start-up: the listener checks and the connection
  // below need the server to be listening already.
  std::string err = server.readUntil("serves only");
  EXPECT_NE(err.find("server started\n"), std::string::npos) << err;
  EXPECT_NE(err.find("This server listens on 127.0.0.1 only and serves only processes of its own user"),
            std::string::npos)
      << err;
  // Only this machine by default.
  EXPECT_TRUE(listensOn("0100007F", server.port));
  // All zeros is the wildcard address, which would accept connections from other machines.
  EXPECT_FALSE(listensOn("00000000", server.port));

  const std::string root = fmt::format("socket://127.0.0.1:{}//{}", server.port, dir.sub("r"));
  Common::root r = canonize(root);
  EXPECT_EQ(r.second.toString(), realPath(dir.path()) + "/r");
  // Kept to show further down that the second client got a new connection and not this one.
  Remote::Connection first = Remote::connectionToRoot(r);
  EXPECT_TRUE(runWithin(Remote::commandAvailable(r, "testCwd")));
  closeConnections();

  // A client that connects and goes at once does not end the server.
  {
    // A bare socket that sends nothing, so the server meets the end of input right at the
    // beginning of a client.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Lwt_unix::SockAddr a = Lwt_unix::inet_addr("127.0.0.1", server.port);
    ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(a.raw.data()), a.raw.size()), 0);
    ::close(s);
  }

  Common::root again = canonize(root);
  EXPECT_EQ(show(again), show(r));
  Remote::Connection second = Remote::connectionToRoot(again);
  EXPECT_NE(second.outputBuffer, first.outputBuffer);
  // Asks the running server to stop after the present client. It ends only when the connection is
  // closed on the next line, and then with status 0.
  runWithin(TestSupport::serverCommands().killAfterThisClient(second, {}));
  closeConnections();
  EXPECT_EQ(server.exitStatus(), std::optional<int>(0));
}

// An empty -host names no address: still only this machine.
TEST_F(RemoteSocket, AnEmptyHostListensOnLoopbackOnly) {
  SocketServer server({"-host", ""});
  std::string err = server.readUntil("serves only");
  EXPECT_NE(err.find("This server listens on 127.0.0.1 only and serves only processes of its own user"),
            std::string::npos)
      << err;
  EXPECT_TRUE(listensOn("0100007F", server.port));
  EXPECT_FALSE(listensOn("00000000", server.port));
}

TEST_F(RemoteSocket, KillserverOnTheCommandLineServesOneClient) {
  // With the option given at the start, no command is needed: the first client to leave ends the
  // server.
  SocketServer server({"-host", "127.0.0.2", "-killserver"});
  // Another loopback address: still this user's processes only.
  std::string err = server.readUntil("serves only");
  EXPECT_NE(err.find("This server listens on 127.0.0.2 only and serves only processes of its own user"),
            std::string::npos)
      << err;
  EXPECT_TRUE(listensOn("0200007F", server.port));
  canonize(fmt::format("socket://127.0.0.2:{}//{}", server.port, dir.sub("r")));
  closeConnections();
  EXPECT_EQ(server.exitStatus(), std::optional<int>(0));
}

TEST_F(RemoteSocket, ARefusedPortNamesEveryAddressTried) {
  // Nothing listens on this port, so a connection attempt is refused at once.
  const int port = TestSupport::freeLoopbackPort();
  EXPECT_EQ(fatalText([&] { canonize(fmt::format("socket://127.0.0.1:{}/d", port)); }),
            fmt::format("Failed to connect to the server on host 127.0.0.1:{}\n"
                        "Can't connect to server 127.0.0.1[127.0.0.1]:{}: Connection refused",
                        port, port));
  // A name with several addresses: each failure is in the error.
  std::string text = fatalText([&] { canonize(fmt::format("socket://localhost:{}/d", port)); });
  // The name may also resolve to an IPv6 address, whose failure adds a line, so only the heading
  // and the IPv4 line are checked.
  EXPECT_EQ(text.rfind(fmt::format("Failed to connect to the server on host localhost:{}\n", port), 0), 0u);
  EXPECT_NE(text.find(fmt::format("Can't connect to server localhost[127.0.0.1]:{}: Connection refused", port)),
            std::string::npos)
      << text;
  EXPECT_TRUE(Remote::rootConnections().empty());
}

TEST_F(RemoteSocket, APortInUseCannotBeBound) {
  const int port = TestSupport::freeLoopbackPort();
  // The test itself takes the port, in the same way as a server would, and holds it until the end
  // so that the server started below cannot have it.
  Lwt::Promise<Lwt_unix::wrappedFd> p = Remote::buildSocket("127.0.0.1", std::to_string(port), Remote::SocketMode::Bind);
  Lwt_unix::wrappedFd held = runWithin(p);
  EXPECT_TRUE(listensOn("0100007F", port));
  SocketServer server({}, port);
  // The failure to bind is fatal to the server, which ends by itself with status 3.
  EXPECT_EQ(server.exitStatus(), std::optional<int>(3));
  std::string err = server.readUntil("in use");
  EXPECT_NE(err.find(fmt::format("Fatal error: Can't bind socket to port {} on host 127.0.0.1\n"
                                 "Can't bind socket to port {} at address [127.0.0.1]: Address already in use",
                                 port, port)),
            std::string::npos)
      << err;
  Lwt_unix::close(held);
}

// Without a host every passive address is tried; the error then names only
// the port, with each address that failed.
TEST_F(RemoteSocket, BindingEveryAddressNamesOnlyThePort) {
  const int port = TestSupport::freeLoopbackPort();
  Lwt_unix::wrappedFd held = runWithin(Remote::buildSocket("", std::to_string(port), Remote::SocketMode::Bind));
  std::string text = fatalText([&] { runWithin(Remote::buildSocket("", std::to_string(port), Remote::SocketMode::Bind)); });
  // Which addresses are tried, and in what order, depends on the machine, so the comparison stops
  // at the opening bracket and the reason is searched for separately.
  EXPECT_EQ(text.rfind(fmt::format("Can't bind socket to port {}\nCan't bind socket to port {} at address [", port, port), 0),
            0u)
      << text;
  EXPECT_NE(text.find("]: Address already in use"), std::string::npos) << text;
  Lwt_unix::close(held);
}

// ---------------------------------------------------------------- through a real sshd

class RemoteSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    TestSupport::serverCommands();
    Prefs::set(Remote::sshargs, sshd.sshArgs());
    Prefs::set(Remote::servercmd, testServer());
    ::mkdir(dir.sub("replica").c_str(), 0700);
  }
  // Closes the connections while sshd still runs; as a member of the fixture it is destroyed only
  // afterwards.
  void TearDown() override { closeConnections(); }
  Common::root canonize(const std::string& text, std::optional<Remote::TerminalDialog> dialog = std::nullopt) {
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(text, Clroot::parseRoot(text), dialog);
    return runWithin(p);
  }

  ShellPrefs restore;
  TestSupport::SshdServer sshd;
  TempDir dir;
};

TEST_F(RemoteSsh, CanonisesAndServesThroughSsh) {
  const std::string text = "ssh://127.0.0.1//" + dir.sub("replica");
  // Starts empty because the root is only known inside the try block. FAIL returns from the test,
  // so the value is read below only after a successful connection.
  std::optional<Common::root> connected;
  try {
    connected = canonize(text);
  } catch (const Util::Fatal& e) {
    // The client's error alone seldom tells why a login failed, so the log of sshd is added to it.
    FAIL() << e.text << "\nsshd:\n" << sshd.log();
  }
  const Common::root r = *connected;
  // The server runs on this same machine and reports its own host name, so the root carries that
  // name and not 127.0.0.1.
  EXPECT_EQ(r.first, Common::host(Common::RemoteHost{Os::localHostName()}));
  EXPECT_EQ(r.second.toString(), realPath(dir.sub("replica")));
  Remote::Connection c = Remote::connectionToRoot(r);
  // The server runs in the user's home, full duplex.
  EXPECT_EQ(runWithin(TestSupport::serverCommands().cwd(c, {})), realPath(::getpwuid(::getuid())->pw_dir));
  EXPECT_FALSE(runWithin(TestSupport::serverCommands().flowControl(c, {})));
  EXPECT_TRUE(runWithin(Remote::commandAvailable(r, "testSay")));
  {
    Shown shown;
    runWithin(TestSupport::serverCommands().say(c, std::string("from afar")));
    EXPECT_EQ(shown.warnings, Words{"from afar"});
  }
  // A second root through a pseudo-terminal: no prompt with BatchMode.
  int prompts = 0;
  // Supplying a dialog is what selects the pseudo-terminal. The counter shows that neither ssh's
  // output nor the header was taken for a prompt.
  Remote::TerminalDialog dialog = [&](const std::string&) {
    return [&](const std::string&) {
      prompts++;
      return std::string();
    };
  };
  Common::root r2 = canonize("ssh://127.0.0.1//" + dir.path(), dialog);
  EXPECT_EQ(r2.second.toString(), realPath(dir.path()));
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(Remote::rootConnections().size(), 2u);
  // Looks the connection up by root and not by host, so the command travels over the second one
  // and proves that it carries data as well.
  EXPECT_EQ(runWithin(TestSupport::serverCommands().cwd(Remote::connectionToRoot(r2), {})),
            realPath(::getpwuid(::getuid())->pw_dir));
}

TEST_F(RemoteSsh, AServerProgramMissingThereIsALostConnection) {
  // Replaces the command set in SetUp. The login succeeds, but the remote shell finds nothing to
  // run and ends without writing a header, so the client sees the end of input.
  Prefs::set(Remote::servercmd, dir.sub("no-such-server"));
  ::testing::internal::CaptureStderr();
  std::string text = fatalText([&] { canonize("ssh://127.0.0.1//" + dir.sub("replica")); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "Lost connection with the server");
}

}  // namespace
