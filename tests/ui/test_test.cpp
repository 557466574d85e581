// The self-test: its trees, the guards that keep it off real data, and the
// whole run as -selftest starts it.
#include "ui/test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lwt/lwt_unix.hpp"
#include "support/codec.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "sync/stasher.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

using ::Test::fsTree;

// These three helpers wrap a value as a file, a link or a directory, so that a whole tree can be
// written as one nested expression.
fsTree file(std::string s) { return fsTree(::Test::File{std::move(s)}); }
fsTree link(std::string s) { return fsTree(::Test::Link{std::move(s)}); }
fsTree dir(std::vector<std::pair<std::string, fsTree>> e) { return fsTree(::Test::Dir{std::move(e)}); }

// A scratch directory whose own path holds no "test" (TempDir's does), so
// that the guards have something to refuse.
class PlainDir {
 public:
  PlainDir() {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal. The result points into the array and is copied to `path_` before the
    // array goes.
    char tmpl[] = "/tmp/zintra-guard-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp");
    path_ = p;
  }
  // The tree goes when the object leaves scope, also when a failed ASSERT returns from the test
  // early.
  ~PlainDir() { TestSupport::removeTree(path_); }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// lstat looks at the link itself, so a link to nowhere still counts as existing. Every failure of
// the call reads as absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- trees

TEST(SelfTestTrees, PrintedForm) {
  // An absent tree and an empty directory print differently: MISSING against Dir []. Entries keep
  // the order in which they were given.
  EXPECT_EQ(::Test::fs2string(std::nullopt), "MISSING");
  EXPECT_EQ(::Test::fs2string(dir({{"x", file("foo")}, {"d", dir({{"a", link("./b")}})}, {"e", dir({})}})),
            "Dir [(\"x\", File \"foo\"); (\"d\", Dir [(\"a\", Link \"./b\")]); (\"e\", Dir [])]");
}

TEST(SelfTestTrees, EqualityIgnoresEntryOrderOnly) {
  fsTree a = dir({{"x", file("1")}, {"y", dir({{"p", link("t")}, {"q", file("")}})}});
  // The entries are swapped at both levels, so a comparison that ignored order at the top alone
  // would fail here.
  fsTree b = dir({{"y", dir({{"q", file("")}, {"p", link("t")}})}, {"x", file("1")}});
  EXPECT_TRUE(::Test::equal(a, b));
  struct Case {
    const char* what;
    fsTree other;
  } cases[] = {
      {"other contents", dir({{"x", file("2")}, {"y", dir({{"p", link("t")}, {"q", file("")}})}})},
      {"a link for a file", dir({{"x", link("1")}, {"y", dir({{"p", link("t")}, {"q", file("")}})}})},
      {"other target", dir({{"x", file("1")}, {"y", dir({{"p", link("u")}, {"q", file("")}})}})},
      {"an entry missing", dir({{"x", file("1")}, {"y", dir({{"p", link("t")}})}})},
      {"an entry renamed", dir({{"x", file("1")}, {"y", dir({{"p", link("t")}, {"r", file("")}})}})},
      {"a file for the directory", dir({{"x", file("1")}, {"y", file("")}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(::Test::equal(a, c.other)) << c.what;
}

TEST(SelfTestTrees, WriteThenReadGivesTheTreeBack) {
  TestSupport::TempDir tmp;
  // The length is given because the text holds a zero byte, at which the plain constructor would
  // stop after "a". Written out, the 6 bytes are a, NUL, b, CR, LF and 0xff, which would show up
  // any text conversion on the way.
  std::string bytes("a\0b\r\n\xff", 6);
  fsTree t = dir({{"f", file(bytes)}, {"l", link("./nowhere")}, {"d", dir({{"e", dir({})}, {"g", file("x")}})}});
  // What was there before goes, even a file in place of the root.
  tmp.writeFile("root", "old");
  Fspath root = Fspath::fromTrusted(tmp.sub("root"));
  ::Test::writefs(root, t);
  std::optional<fsTree> back = ::Test::readfs(root);
  ASSERT_TRUE(back);
  EXPECT_TRUE(::Test::equal(*back, t)) << ::Test::fs2string(back);
  struct stat st;
  ASSERT_EQ(::lstat(tmp.sub("root/f").c_str(), &st), 0);
  // The mask covers the group and other bits: a written file must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(::Test::readfs(Fspath::fromTrusted(tmp.sub("absent"))));
  // A path below a regular file reads as absent, like a missing name, and does not raise an error.
  EXPECT_FALSE(::Test::readfs(Fspath::fromTrusted(tmp.sub("root/f/under-a-file"))));
}

TEST(SelfTestTrees, RemovingDoesNotFollowLinks) {
  TestSupport::TempDir tmp;
  tmp.writeFile("data", "keep");
  ASSERT_EQ(::mkdir(tmp.sub("root").c_str(), 0700), 0);
  // The directory "other" lies beside the root and is reached from it only through a link. Removal
  // has to delete the link and leave the directory's contents alone.
  ASSERT_EQ(::mkdir(tmp.sub("other").c_str(), 0700), 0);
  tmp.writeFile("other/kept", "keep");
  ASSERT_EQ(::symlink(tmp.sub("other").c_str(), tmp.sub("root/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.sub("data").c_str(), tmp.sub("root/filelink").c_str()), 0);
  ::Test::removeRec(Fspath::fromTrusted(tmp.sub("root")));
  EXPECT_FALSE(exists(tmp.sub("root")));
  EXPECT_EQ(tmp.readFile("data"), "keep");
  EXPECT_EQ(tmp.readFile("other/kept"), "keep");
}

TEST(SelfTestTrees, CodecRoundTripsAndRefusesNamesThatLeaveTheRoot) {
  // The link target "../x" is accepted: the names of entries are restricted, not where links
  // point.
  fsTree t = dir({{"a", file(std::string("\0", 1))}, {"b", dir({{"c", link("../x")}})}});
  fsTree back = Codec::decodeString<fsTree>(Codec::encodeString(t));
  EXPECT_TRUE(::Test::equal(t, back));
  // The names are refused at two places with different errors. Encoding lets them through and
  // decoding throws DecodeError, here for a name one level down. A tree handed straight to writefs
  // has not been decoded, so writefs makes its own check and throws Fatal.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    std::string enc = Codec::encodeString(dir({{"ok", dir({{bad, file("x")}})}}));
    EXPECT_THROW(Codec::decodeString<fsTree>(enc), Codec::DecodeError) << bad;
    TestSupport::TempDir tmp;
    EXPECT_THROW(::Test::writefs(Fspath::fromTrusted(tmp.sub("r")), dir({{bad, file("x")}})), Util::Fatal) << bad;
  }
}

// ---------------------------------------------------------------- guards

TEST(SelfTestGuard, ResolvedPathsDecide) {
  // The four entries made here pair a plain and a test directory with links whose names say the
  // opposite. For what exists, the resolved path decides: linktest resolves to data and is
  // refused. "linktest/sub/more" is refused although "test" occurs in the string as written, so
  // searching the given path would not be enough.
  PlainDir g;
  ASSERT_EQ(::mkdir(g.sub("data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(g.sub("atest").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(g.sub("data").c_str(), g.sub("linktest").c_str()), 0);
  ASSERT_EQ(::symlink(g.sub("atest").c_str(), g.sub("plainlink").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {g.sub("atest"), true},
      {g.sub("data"), false},
      {g.sub("linktest"), false},             // a test name leading to data
      {g.sub("plainlink"), true},             // a plain name leading to a test root
      {g.sub("linktest/newtest"), true},      // not there yet: its own name counts
      {g.sub("linktest/sub/more"), false},
      {g.sub("notyettest"), true},
      {g.sub("notyet"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(::Test::resolvesToTestPath(c.path), c.ok) << c.path;
}

TEST(SelfTestGuard, WipingHandlersRefuseWhatLeadsOutsideATestPath) {
  PlainDir g;
  ASSERT_EQ(::mkdir(g.sub("data").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(g.sub("data/sub").c_str(), 0700), 0);
  // The file lies below both link targets, data and data/sub, so following either link to wipe
  // would remove it.
  std::string keep = g.sub("data/sub/keep");
  ASSERT_EQ(::symlink(g.sub("data").c_str(), g.sub("roottest").c_str()), 0);
  ASSERT_EQ(::symlink(g.sub("data/sub").c_str(), g.sub("backuptest").c_str()), 0);
  {
    FILE* f = std::fopen(keep.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("real data", f);
    std::fclose(f);
  }
  Common::root viaLink{Common::LocalHost{}, Fspath::fromTrusted(g.sub("roottest"))};
  Common::root plain{Common::LocalHost{}, Fspath::fromTrusted(g.sub("data"))};
  for (const Common::root& r : {viaLink, plain}) {
    // The call stands outside EXPECT_THROW, so the refusal has to arrive through the promise when
    // it is run. An exception from the call itself would end the test.
    Lwt::Promise<std::monostate> p = ::Test::makeRootEmpty(r);
    EXPECT_THROW(Lwt_unix::run(p), Util::Fatal) << r.second.toString();
  }
  // Both variables are cleared so that values from the caller's environment play no part. They
  // stay unset for the rest of this process.
  ASSERT_EQ(::unsetenv("ZINTRABACKUPDIR"), 0);
  ASSERT_EQ(::unsetenv("ZINTRAMIRRORDIR"), 0);
  // The preference belongs to the whole process, so the old value is put back after the loop for
  // the tests that follow.
  const std::string saved = Prefs::read(Stasher::backupdirPref());
  for (const std::string& b : {g.sub("backuptest"), g.sub("data/sub")}) {
    Prefs::set(Stasher::backupdirPref(), b);
    // The path of a TempDir contains "test", so the root gives no cause for refusal and the
    // exception must be due to the backup directory.
    TestSupport::TempDir rootDir;
    Lwt::Promise<std::monostate> p =
        ::Test::makeBackupEmpty(Common::root{Common::LocalHost{}, Fspath::fromTrusted(rootDir.sub("r"))});
    EXPECT_THROW(Lwt_unix::run(p), Util::Fatal) << b;
  }
  Prefs::set(Stasher::backupdirPref(), saved);
  std::FILE* f = std::fopen(keep.c_str(), "r");
  ASSERT_TRUE(f) << "the data behind the links was removed";
  std::fclose(f);
}

// ---------------------------------------------------------------- the program

class SelfTestProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp.sub("home").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.sub("tmp").c_str(), 0700), 0);
  }
  // Both parameters are taken by value because they are extended here. HOME, ZINTRA and TMPDIR
  // replace what the caller passed under those names; other variables, such as ZINTRABACKUPDIR,
  // pass through. "-selftest" goes in front of the caller's roots.
  TestSupport::ProgramResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["HOME"] = tmp.sub("home");
    env["ZINTRA"] = tmp.sub("state");
    env["TMPDIR"] = tmp.sub("tmp");
    args.insert(args.begin(), "-selftest");
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), args, env, 300);
  }
  TestSupport::TempDir tmp;
};

TEST_F(SelfTestProcess, PassesOnItsOwnTemporaryRoots) {
  // No roots are given, so the program makes its own below TMPDIR, inside this test's directory.
  TestSupport::ProgramResult r = run({});
  std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 0) << all;
  EXPECT_NE(all.find("Running internal tests...\n"), std::string::npos) << all;
  // These are samples from the run, not its full list of tests; the status and the "Success" line
  // speak for the rest.
  for (const char* s : {"Atomicity of certain directories 1...", "fastercheckUNSAFE 1...", "backups 1 (local)...",
                        "backups 6 (backup prefix/suffix)...", "links 2 (symlink to nowhere)...", "Success :-)\n"})
    EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
  // Two local roots: the remote variant of the first backup test is skipped.
  EXPECT_EQ(all.find("backups 1 (remote)"), std::string::npos);
}

TEST_F(SelfTestProcess, RefusesBeforeTouchingAnything) {
  const std::string rootsMsg = "Self-tests can only be run if both roots include the string 'test'";
  const std::string backupMsg = "Self-tests can only be run if the 'backupdir' preference";
  struct Case {
    const char* what;
    std::vector<std::string> roots;  // relative to the plain directory
    std::string backupEnv;           // ZINTRABACKUPDIR, relative; "" for none
    std::string message;
  } cases[] = {
      {"plain roots", {"a", "b"}, "", rootsMsg},
      {"a test name linked to data", {"atest", "datalinktest"}, "", rootsMsg},
      {"a plain backup directory", {"atest", "btest"}, "backup", backupMsg},
      {"a test backup name linked to data", {"atest", "btest"}, "backuplinktest", backupMsg},
  };
  for (const Case& c : cases) {
    PlainDir g;
    for (const char* d : {"a", "b", "atest", "btest", "data", "backup"}) {
      ASSERT_EQ(::mkdir(g.sub(d).c_str(), 0700), 0);
      // An empty marker goes into each directory, including the two reached through links. Its
      // survival at the end shows that nothing was wiped.
      std::FILE* f = std::fopen(g.sub(std::string(d) + "/keep").c_str(), "w");
      ASSERT_TRUE(f);
      std::fclose(f);
    }
    ASSERT_EQ(::symlink(g.sub("data").c_str(), g.sub("datalinktest").c_str()), 0);
    ASSERT_EQ(::symlink(g.sub("backup").c_str(), g.sub("backuplinktest").c_str()), 0);
    std::map<std::string, std::string> env;
    // An empty entry leaves the variable unset. Passing it on would name the scratch directory
    // itself, since sub("") gives its path with a slash.
    if (!c.backupEnv.empty()) env["ZINTRABACKUPDIR"] = g.sub(c.backupEnv);
    TestSupport::ProgramResult r = run({g.sub(c.roots[0]), g.sub(c.roots[1])}, env);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 3) << c.what << "\n" << all;
    EXPECT_NE(all.find(c.message), std::string::npos) << c.what << "\n" << all;
    // This is the name of one of the self-tests; its absence shows that the refusal came before
    // that test was announced.
    EXPECT_EQ(all.find("Atomicity"), std::string::npos) << c.what;
    for (const char* d : {"a", "b", "atest", "btest", "data", "backup"})
      EXPECT_TRUE(exists(g.sub(std::string(d) + "/keep"))) << c.what << ": " << d;
  }
}

// The same with the second root behind a socket server on this machine;
// the server keeps its backups apart, as a real remote host would.
class SelfTestSocket : public SelfTestProcess {};

// The address is zeroed, so bind is asked for port 0 and the kernel picks an unused one, which
// getsockname then reads back in network byte order. The socket is closed before returning so that
// the server can bind the port; call this right before starting it.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(SelfTestSocket, PassesWithARemoteRoot) {
  const int port = freePort();
  // The server has a state and a backup directory of its own but shares HOME with the client.
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     {{"HOME", tmp.sub("home")},
                                      {"ZINTRA", tmp.sub("serverstate")},
                                      {"ZINTRABACKUPDIR", tmp.sub("tmp/serverbackup")}});
  // The client may start only after this line has come, since before it the server may not be
  // listening yet.
  ASSERT_EQ(server.errLine(), "server started");
  TestSupport::ProgramResult r =
      run({tmp.sub("tmp/atest"), "socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("tmp/btest")});
  std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 0) << all;
  // The expectations mirror the run with two local roots: the remote variant of the first backup
  // test replaces the local one, and the fastercheckUNSAFE test is left out.
  EXPECT_NE(all.find("backups 1 (remote)..."), std::string::npos) << all;
  EXPECT_EQ(all.find("fastercheckUNSAFE"), std::string::npos) << all;
  EXPECT_EQ(all.find("backups 1 (local)"), std::string::npos) << all;
  EXPECT_NE(all.find("Success :-)\n"), std::string::npos) << all;
}

}  // namespace
