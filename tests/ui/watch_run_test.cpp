// zintra-text -repeat watch: the real program with the real file watcher
// (zintra-fsmonitor) on both hosts.  Its debug output shows each scanned
// path and each wait, so the test can tell a change picked up through the
// watcher from a scan of everything.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class WatchReplicas {
 public:
  WatchReplicas() {
    for (const char* d : {"home", "state", "serverhome", "serverstate", "a", "b", "a/quiet"})
      ::mkdir(tmp.sub(d).c_str(), 0700);
    for (int i = 0; i < 5; ++i) write(a("quiet/q" + std::to_string(i)), "q");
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

  // Reads the client's standard error up to a line holding `text`; false
  // when the program ends or is silent too long.  Counts the scans of the
  // quiet directory on the way.
  bool readUntil(TestSupport::RunningProgram& p, const std::string& text) {
    for (;;) {
      std::string line = p.errLine(30);
      transcript += line + "\n";
      if (line == "<timeout>" || line == "<eof>") return false;
      if (line.find("buildUpdateRec: ") != std::string::npos && line.find("/quiet") != std::string::npos)
        ++quietScans;
      if (line.find(text) != std::string::npos) return true;
    }
  }
  // Until the loop is idle: a cycle that found nothing, then its wait.
  bool settle(TestSupport::RunningProgram& p) {
    return readUntil(p, "Nothing to do: replicas have not changed") && readUntil(p, "[watch] Waiting for changes");
  }

  // The first synchronization copies everything; once the loop is idle a
  // change in replica 1, then one in replica 2, each arrives within seconds
  // without the quiet directory being scanned again.
  void scenario(const std::string& remoteRoot) {
    TestSupport::RunningProgram client(
        TestSupport::programPath("zintra-text"),
        {tmp.sub("a"), remoteRoot, "-repeat", "watch", "-debug", "update", "-debug", "watch"},
        {{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("state")}});
    ASSERT_TRUE(settle(client)) << transcript;
    EXPECT_EQ(read(b("quiet/q4")), "q");
    // The wait of an idle loop has no timer.
    EXPECT_NE(transcript.rfind("[watch] Waiting for changes\n"), std::string::npos) << transcript;
    quietScans = 0;

    for (const auto& [side, name] : {std::pair{"a", "new1"}, std::pair{"b", "new2"}}) {
      SCOPED_TRACE(name);
      const bool inA = std::string(side) == "a";
      const auto start = Clock::now();
      write(inA ? a(name) : b(name), std::string("from ") + side);
      ASSERT_TRUE(readUntil(client, std::string("[END] Copying ") + name)) << transcript;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(read(inA ? b(name) : a(name)), std::string("from ") + side);
      ASSERT_TRUE(settle(client)) << transcript;
    }
    EXPECT_EQ(quietScans, 0) << transcript;
    client.stop();
  }

  TestSupport::TempDir tmp;
  std::string transcript;
  int quietScans = 0;
};

class WatchProcess : public ::testing::Test, public WatchReplicas {};

TEST_F(WatchProcess, ChangesInEitherLocalReplicaArriveThroughTheWatcher) { scenario(tmp.sub("b")); }

TEST_F(WatchProcess, WithoutAWatcherTheRunEndsAfterTheFirstSynchronization) {
  TestSupport::ProgramResult r = TestSupport::runProgram(
      TestSupport::programPath("zintra-text"), {tmp.sub("a"), tmp.sub("b"), "-repeat", "watch", "-watch=false"},
      {{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("state")}}, 60);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("Fatal error: No file monitoring helper program found"), std::string::npos) << r.err;
  EXPECT_EQ(read(b("quiet/q0")), "q");
}

class WatchSocket : public ::testing::Test, public WatchReplicas {};

TEST_F(WatchSocket, ChangesOnTheServersReplicaWakeTheClient) {
  int port = TestSupport::freeLoopbackPort();
  TestSupport::RunningProgram server(TestSupport::programPath("zintra-text"), {"-socket", std::to_string(port)},
                                     {{"HOME", tmp.sub("serverhome")}, {"ZINTRA", tmp.sub("serverstate")}});
  ASSERT_EQ(server.errLine(), "server started");
  scenario("socket://127.0.0.1:" + std::to_string(port) + "/" + tmp.sub("b"));
}

}  // namespace
