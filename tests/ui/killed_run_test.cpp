// zintra-text killed in the middle of a commit, as a crash or "kill -9"
// ends it: the locks it held are left behind, and the next run removes
// them with a warning, completes the commit and synchronizes.  A lock that
// is still held stops the run and names its holder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/os.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "update/lock.hpp"

namespace {

using TestSupport::ProgramResult;

std::vector<std::string> withPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(dir + "/" + e->d_name);
  ::closedir(d);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KilledRunProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "state", "a", "b"}) ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
  }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(tmp.sub(rel), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& rel) { return tmp.readFile(rel); }
  // -batch on the two replicas; killAt names the commit point at which
  // the run kills itself.
  ProgramResult sync(const std::string& killAt = "") {
    std::map<std::string, std::string> env{{"HOME", tmp.sub("home")},
                                           {"ZINTRA", tmp.sub("state")},
                                           {"ZINTRALOCALHOSTNAME", Os::localHostName()},
                                           {"ZINTRA_TEST_KILL_AT", killAt}};
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), {tmp.sub("a"), tmp.sub("b"), "-batch"},
                                   env, 120);
  }
  std::vector<std::string> locks() { return withPrefix(tmp.sub("state"), "lk"); }

  TestSupport::TempDir tmp;
};

TEST_F(KilledRunProcess, ALockLeftByAKilledRunIsRemovedAndTheNextRunCompletes) {
  write("a/f", "one");
  ProgramResult r = sync();
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Killed once the new archives are in place on both roots, before they
  // become the main ones: the locks stay.
  write("a/f", "two");
  r = sync("commitArchive");
  EXPECT_EQ(r.status, -1) << r.out << r.err;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(read("b/f"), "two");
  EXPECT_EQ(locks().size(), 2u);
  EXPECT_EQ(withPrefix(tmp.sub("state"), "tm").size(), 2u);

  r = sync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count(r.out, "Warning: The lock file " + tmp.sub("state") + "/lk"), 2u) << r.out;
  EXPECT_EQ(count(r.out, ", which is no longer running: it has been removed."), 2u) << r.out;
  EXPECT_NE(r.out.find("A new archive exists on all hosts: I'll use them."), std::string::npos) << r.out;
  EXPECT_TRUE(locks().empty());
  EXPECT_TRUE(withPrefix(tmp.sub("state"), "tm").empty());
  EXPECT_EQ(withPrefix(tmp.sub("state"), "ar").size(), 2u);

  // The completed commit holds the change: nothing is left to do.
  r = sync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Nothing to do: replicas have not changed since last sync."), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("lock file"), std::string::npos) << r.out << r.err;
}

// This test process holds one root's lock, as a run still going would.
TEST_F(KilledRunProcess, ALockStillHeldStopsTheRunAndNamesItsHolder) {
  write("a/f", "one");
  ProgramResult r = sync("commitArchive");
  ASSERT_EQ(locks().size(), 2u);
  // One lock left by the killed run, the other taken over by this process.
  const std::string held = locks().front();
  ::unlink(held.c_str());
  ASSERT_TRUE(Lock::acquire(held));

  r = sync();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Warning: the archives are locked."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(held + " on host " + Os::localHostName() + " should be deleted (it is held by process " +
                       std::to_string(::getpid()) + " on host " + Os::localHostName() + ", which is still running)"),
            std::string::npos)
      << r.err;
  // The killed run's lock went; the live one stays.
  EXPECT_EQ(count(r.out, ", which is no longer running: it has been removed."), 1u) << r.out;
  EXPECT_EQ(locks(), std::vector<std::string>{held});
  Lock::release(held);

  r = sync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(locks().empty());
  EXPECT_EQ(read("b/f"), "one");
}

}  // namespace
