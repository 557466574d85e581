// zintra-text synchronizing with a replica on a server: through a real
// sshd on 127.0.0.1 and through a -socket server on loopback.  Client and
// server each have a HOME and a ZINTRA of their own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/remote_server.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using TestSupport::ProgramResult;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

class RemoteReplicas {
 public:
  RemoteReplicas() {
    for (const char* d : {"home", "state", "serverhome", "serverstate", "a", "b"})
      ::mkdir(tmp.sub(d).c_str(), 0700);
  }
  std::string a(const std::string& rel) const { return tmp.sub("a/" + rel); }
  std::string b(const std::string& rel) const { return tmp.sub("b/" + rel); }
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ProgramResult sync(const std::string& remoteRoot, std::vector<std::string> extra) {
    std::vector<std::string> args{tmp.sub("a"), remoteRoot, "-batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), args,
                                   {{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("state")}}, 120);
  }

  // First run, changes on both sides, and a large file changed in the
  // middle, which goes by the rsync method over its old version.
  void scenario(const std::string& remoteRoot, const std::vector<std::string>& extra,
                const std::function<std::string()>& serverLog) {
    write(a("f"), "from a");
    const std::string big = randomBytes(3 << 20, 1);
    write(a("big"), big);
    ProgramResult r = sync(remoteRoot, extra);
    ASSERT_EQ(r.status, 0) << r.out << r.err << serverLog();
    EXPECT_EQ(read(b("f")), "from a");
    EXPECT_EQ(read(b("big")), big);

    write(a("f"), "changed in a");
    write(b("g"), "new in b");
    std::string changed = big;
    changed.replace(big.size() / 2, 4096, randomBytes(4096, 2));
    write(a("big"), changed);
    r = sync(remoteRoot, extra);
    EXPECT_EQ(r.status, 0) << r.out << r.err << serverLog();
    EXPECT_EQ(read(b("f")), "changed in a");
    EXPECT_EQ(read(a("g")), "new in b");
    EXPECT_EQ(read(b("big")), changed);
    // The transfer shows in the client's log.
    EXPECT_NE(tmp.readFile("home/zintra.log").find("[END] Updating file big"), std::string::npos);

    r = sync(remoteRoot, extra);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Nothing to do: replicas have not changed since last sync."), std::string::npos) << r.err;
  }

  TestSupport::TempDir tmp;
};

class TextSyncSsh : public ::testing::Test, public RemoteReplicas {
 protected:
  void SetUp() override {
    tmp.writeFile("server", "#!/bin/sh\nHOME='" + tmp.sub("serverhome") + "' ZINTRA='" + tmp.sub("serverstate") +
                                "' exec '" + TestSupport::programPath("zintra-text") + "' \"$@\" 2>>'" +
                                tmp.sub("servererr") + "'\n");
    ASSERT_EQ(::chmod(tmp.sub("server").c_str(), 0700), 0);
  }
  TestSupport::SshdServer sshd;
};

TEST_F(TextSyncSsh, SynchronizesWithAReplicaBehindSsh) {
  scenario("ssh://127.0.0.1//" + tmp.sub("b"), {"-sshargs", sshd.sshArgs(), "-servercmd", tmp.sub("server")},
           [this] { return "\nsshd:\n" + sshd.log() + "\nserver:\n" + tmp.readFile("servererr"); });
}

class TextSyncSocket : public ::testing::Test, public RemoteReplicas {};

TEST_F(TextSyncSocket, SynchronizesWithASocketServerOnLoopback) {
  int port = TestSupport::freeLoopbackPort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     {{"HOME", tmp.sub("serverhome")}, {"ZINTRA", tmp.sub("serverstate")}});
  ASSERT_EQ(server.errLine(), "server started");
  scenario("socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("b"), {}, [] { return std::string(); });
}

TEST_F(TextSyncSocket, AFirstSyncCreatesAMissingRemoteReplica) {
  int port = TestSupport::freeLoopbackPort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     {{"HOME", tmp.sub("serverhome")}, {"ZINTRA", tmp.sub("serverstate")}});
  ASSERT_EQ(server.errLine(), "server started");
  ::mkdir(a("d").c_str(), 0755);
  write(a("d/f"), "inside");
  write(a("top"), "top");
  // The whole replica is copied beside where it goes, then renamed.
  ProgramResult r = sync("socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("new"), {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(tmp.sub("new/d/f")), "inside");
  EXPECT_EQ(read(tmp.sub("new/top")), "top");
}

// A sparse file reaches the server's replica sparse, and the same.
TEST_F(TextSyncSocket, ASparseFileArrivesSparse) {
  int port = TestSupport::freeLoopbackPort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     {{"HOME", tmp.sub("serverhome")}, {"ZINTRA", tmp.sub("serverstate")}});
  ASSERT_EQ(server.errLine(), "server started");
  const off_t size = 32 << 20;
  int fd = ::open(a("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "middle", 6, size / 2), 6);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  ProgramResult r = sync("socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("b"), {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct stat sb;
  ASSERT_EQ(::stat(b("sparse").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, size);
  EXPECT_LT(sb.st_blocks * 512, 1 << 20) << sb.st_blocks;
  EXPECT_TRUE(read(b("sparse")) == read(a("sparse")));
}

// The server's directory swapped for a link to a directory outside both
// replicas as the first file is written into it: each file fails, none
// lands outside, and the run says so.
TEST_F(TextSyncSocket, NothingIsWrittenThroughADirectorySwappedForALink) {
  ::mkdir(a("d").c_str(), 0755);
  ::mkdir(b("d").c_str(), 0755);
  ::mkdir(tmp.sub("outside").c_str(), 0755);
  for (int i = 0; i < 20; i++) write(a("d/f" + std::to_string(i)), "file " + std::to_string(i));
  int port = TestSupport::freeLoopbackPort();
  TestSupport::RunningProgram server(TestSupport::testServer(),
                                     {"-socket", std::to_string(port), "-swaponwrite", b("d"), tmp.sub("outside")},
                                     {{"HOME", tmp.sub("serverhome")}, {"ZINTRA", tmp.sub("serverstate")}});
  ASSERT_EQ(server.errLine(), "server started");
  ProgramResult r = sync("socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("b"), {});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("is now a symbolic link"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Synchronization complete"), std::string::npos) << r.out;
  DIR* d = ::opendir(tmp.sub("outside").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> landed;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") landed.push_back(e->d_name);
  ::closedir(d);
  EXPECT_TRUE(landed.empty()) << landed.size() << " files landed outside, e.g. " << landed.front();
}

// The server runs behind a fake remote shell on this host, its standard
// error going to a file.
class TextSyncFakeShellProcess : public ::testing::Test, public RemoteReplicas {
 protected:
  void SetUp() override {
    tmp.writeFile("fakessh", "#!/bin/sh\nHOME='" + tmp.sub("serverhome") + "' ZINTRA='" + tmp.sub("serverstate") +
                                 "' exec '" + TestSupport::programPath("zintra-text") + "' -server 2>>'" +
                                 tmp.sub("servererr") + "'\n");
    ASSERT_EQ(::chmod(tmp.sub("fakessh").c_str(), 0700), 0);
  }
  ProgramResult run(std::vector<std::string> extra, const std::string& remote = "b") {
    extra.insert(extra.end(), {"-sshcmd", tmp.sub("fakessh")});
    return sync("ssh://localhost//" + tmp.sub(remote), extra);
  }
  // The server's archive hash, which its temporary names carry.
  std::string serverArchiveHash() {
    std::string hash;
    DIR* d = ::opendir(tmp.sub("serverstate").c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (std::string n = e->d_name; n.rfind("ar", 0) == 0) hash = n.substr(2);
    if (d) ::closedir(d);
    return hash;
  }
};

// A transfer that finds in its temporary file the prefix of an earlier one
// that was cut off keeps that prefix.  Every debug category is on, on both
// sides: each debug line of that path is formatted (a bad format there once
// killed the server that owned the target).
TEST_F(TextSyncFakeShellProcess, EveryDebugCategoryRunsThroughAResumedTransfer) {
  write(a("big"), randomBytes(3 << 20, 3));
  ProgramResult r = run({});
  ASSERT_EQ(r.status, 0) << r.out << r.err << tmp.readFile("servererr");
  const std::string hash = serverArchiveHash();
  ASSERT_FALSE(hash.empty());
  const std::string temp = b(".zintra.big." + hash + ".zintra.tmp");

  unsigned seed = 10;
  for (const char* debug : {"all", "verbose"}) {
    SCOPED_TRACE(debug);
    const std::string contents = randomBytes(3 << 20, ++seed);
    write(a("big"), contents);
    // What a transfer cut off after 2 MiB leaves behind.
    write(temp, contents.substr(0, 2 << 20));
    r = run({"-debug", debug});
    EXPECT_EQ(r.status, 0) << r.out << r.err.substr(0, 4000) << tmp.readFile("servererr").substr(0, 4000);
    EXPECT_EQ(read(b("big")), contents);
    EXPECT_NE(tmp.readFile("servererr").find("Keeping 2097152 bytes previously transferred for file big\n"),
              std::string::npos);
    EXPECT_EQ(::access(temp.c_str(), F_OK), -1);
  }
}

// A root on a server of this host inside the local one is nested all the
// same: the canonical roots are compared.
TEST_F(TextSyncFakeShellProcess, ARemoteRootInsideTheLocalOneOnThisHostStopsTheRun) {
  ::mkdir(a("sub").c_str(), 0700);
  write(a("f"), "1");
  ProgramResult r = run({}, "a/sub");
  EXPECT_EQ(r.status, 3);
  const std::string out = r.out + r.err;
  EXPECT_NE(out.find("sub lies inside the root " + tmp.sub("a") + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  ignore = Path sub\n"), std::string::npos) << out;
  EXPECT_EQ(::access(a("sub/f").c_str(), F_OK), -1);
  r = run({"-ignore", "Path sub"}, "a/sub");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(a("sub/f")), "1");
}

}  // namespace
