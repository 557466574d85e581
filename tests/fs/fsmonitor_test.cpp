// zintra-fsmonitor driven through its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/system.hpp"

namespace fs = std::filesystem;

namespace {

std::string monitorPath() {
  const char* b = std::getenv("ZINTRA_BUILD_DIR");
  return std::string(b ? b : ".") + "/src/programs/zintra-fsmonitor";
}

// The watcher as a child, with a line reader that gives up after a while so
// that a missing answer fails the test instead of hanging it.
class Monitor {
 public:
  explicit Monitor(bool overflow = false, const char* hook = nullptr) {
    auto [inR, inW] = System::pipe();
    auto [outR, outW] = System::pipe();
    if (overflow) ::setenv("ZINTRA_FSMONITOR_TEST_OVERFLOW", "1", 1);
    if (hook) ::setenv(hook, "1", 1);
    pid_ = System::create_process(monitorPath(), {monitorPath()}, inR, outW, 2);
    ::unsetenv("ZINTRA_FSMONITOR_TEST_OVERFLOW");
    if (hook) ::unsetenv(hook);
    System::close(inR);
    System::close(outW);
    to_ = inW;
    from_ = outR;
  }
  ~Monitor() {
    if (to_ >= 0) finish();
    System::close(from_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line, or "<timeout>".
  std::string line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) {
        timedOut_ = true;
        return "<timeout>";
      }
      char b[512];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return "<eof>";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  // The answer to CHANGES: the RECURSIVE paths (each with its quoting).
  std::vector<std::string> changes(const std::string& hash) {
    send("CHANGES " + hash);
    std::vector<std::string> r;
    for (;;) {
      std::string l = line();
      if (l == "DONE") return r;
      if (l.rfind("RECURSIVE ", 0) != 0) {
        ADD_FAILURE() << "unexpected line " << l;
        return r;
      }
      r.push_back(l.substr(10));
    }
  }

  // The answer to CHANGES as a set.  The watcher handles every event that
  // happened before a command arrives, so no waiting is needed.
  std::set<std::string> collect(const std::string& hash) {
    auto v = changes(hash);
    return {v.begin(), v.end()};
  }

  void scan(const std::string& hash, const std::string& root, const std::string& path = "") {
    send("START " + hash + " " + root + " " + path);
    EXPECT_EQ(line(), "OK");
    send("DIR ");
    EXPECT_EQ(line(), "OK");
    send("DONE");
  }

  // Closes its input; its exit status.  One that stopped answering is
  // killed first, so that a broken watcher fails the test instead of
  // hanging it.
  int finish() {
    System::close(to_);
    to_ = -1;
    if (timedOut_) ::kill(pid_, SIGKILL);
    auto st = System::waitpid(pid_);
    return st && st->kind == System::process_status::Kind::Exited ? st->code : -1;
  }

  System::pid_type pid() const { return pid_; }

 private:
  System::pid_type pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  bool timedOut_ = false;
};

class FsmonitorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("fsmonitor-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::app) << data;
  }
  std::string root() const { return root_.string(); }
  fs::path root_;
};

TEST_F(FsmonitorProcessTest, ProtocolBasicsAndExitAtEndOfInput) {
  Monitor m;
  m.send("VERSION 1");
  EXPECT_EQ(m.line(), "VERSION 1");
  // A root never scanned: everything is to be scanned.
  EXPECT_EQ(m.changes("h"), std::vector<std::string>{""});
  m.send("DIR x");
  EXPECT_EQ(m.line(), "ERROR DIR%20outside%20a%20scan");
  m.send("START h relative ");
  EXPECT_EQ(m.line(), "ERROR malformed%20START%20command");
  m.send("START h /x %G0");
  EXPECT_EQ(m.line(), "ERROR malformed%20START%20command");
  m.send("BOGUS");
  EXPECT_EQ(m.line(), "ERROR unknown%20command%20BOGUS");
  m.send("DEBUG");
  m.send("VERSION 1");
  EXPECT_EQ(m.line(), "VERSION 1");
  EXPECT_EQ(m.finish(), 0);
}

struct FileCase {
  const char* name;
  std::vector<std::string> before;  // files made before the scan ("d/" a directory)
  std::function<void(const fs::path&)> change;
  std::set<std::string> expected;
};

TEST_F(FsmonitorProcessTest, FileChangesAreReportedRelativeToTheRoot) {
  const std::vector<FileCase> cases = {
      {"created", {}, [](const fs::path& r) { std::ofstream(r / "a") << "x"; }, {"a"}},
      {"changed", {"a"}, [](const fs::path& r) { std::ofstream(r / "a", std::ios::app) << "more"; }, {"a"}},
      {"renamed", {"a"}, [](const fs::path& r) { fs::rename(r / "a", r / "b"); }, {"a", "b"}},
      {"deleted", {"a"}, [](const fs::path& r) { fs::remove(r / "a"); }, {"a"}},
      {"deep", {"d/", "d/e/"}, [](const fs::path& r) { std::ofstream(r / "d/e/f") << "x"; }, {"d/e/f"}},
      {"chmod", {"a"}, [](const fs::path& r) { fs::permissions(r / "a", fs::perms::owner_read); }, {"a"}},
      {"space", {}, [](const fs::path& r) { std::ofstream(r / "a b%") << "x"; }, {"a%20b%25"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path r = root_ / c.name;
    fs::create_directories(r);
    for (auto& b : c.before) {
      if (b.back() == '/')
        fs::create_directories(r / b);
      else
        std::ofstream(r / b) << "x";
    }
    Monitor m;
    m.scan("h", r.string());
    EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
    c.change(r);
    EXPECT_EQ(m.collect("h"), c.expected);
    EXPECT_EQ(m.finish(), 0);
  }
}

TEST_F(FsmonitorProcessTest, NewDirectoryIsReportedThroughItsParentAndWatched) {
  fs::create_directories(root_ / "sub");
  Monitor m;
  m.scan("h", root());
  fs::create_directory(root_ / "sub/new");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"sub/new"});
  // Its own watch is in place: a file made inside is reported by its path.
  write("sub/new/f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"sub/new/f"});
  // Moved away, it is reported at both places and followed at the new one.
  fs::rename(root_ / "sub/new", root_ / "moved");
  EXPECT_EQ(m.collect("h"), (std::set<std::string>{"moved", "sub/new"}));
  write("moved/g", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"moved/g"});
}

TEST_F(FsmonitorProcessTest, ARemovedDirectoryDropsOnlyItsOwnWatches) {
  for (auto d : {"d/e", "d-x", "d0", "e"}) fs::create_directories(root_ / d);
  Monitor m;
  m.scan("h", root());
  fs::remove_all(root_ / "d");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"d"});
  write("d-x/f", "x");
  write("d0/f", "x");
  EXPECT_EQ(m.collect("h"), (std::set<std::string>{"d-x/f", "d0/f"}));
  // Made again, it is watched again.
  fs::create_directories(root_ / "d/e");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"d"});
  write("d/e/f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"d/e/f"});
}

TEST_F(FsmonitorProcessTest, PathsBelowAReportedPathAreFoldedIntoIt) {
  fs::create_directories(root_ / "d");
  Monitor m;
  m.scan("h", root());
  write("d/f", "x");
  fs::permissions(root_ / "d", fs::perms::owner_all);  // the entry d itself
  write("d-x", "x");
  EXPECT_EQ(m.changes("h"), (std::vector<std::string>{"d", "d-x"}));
}

TEST_F(FsmonitorProcessTest, ScanStartedBelowTheRootReportsRootRelativePaths) {
  fs::create_directories(root_ / "a/b/c");
  Monitor m;
  m.send("START h " + root() + " a/b");
  EXPECT_EQ(m.line(), "OK");
  m.send("DIR c");
  EXPECT_EQ(m.line(), "OK");
  m.send("DONE");
  write("a/b/c/f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"a/b/c/f"});
}

TEST_F(FsmonitorProcessTest, OverflowReportsTheWholeRootOnce) {
  Monitor m(true);
  m.scan("h", root());
  write("f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{""});
  write("g", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"g"});
}

TEST_F(FsmonitorProcessTest, AWatchThatCannotBeAddedIsNotAnError) {
  write("plain", "x");
  Monitor m;
  m.scan("h", root());
  EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
  m.send("START h " + root() + " ");
  EXPECT_EQ(m.line(), "OK");
  // Gone (or not a directory): that path is to be rescanned.
  m.send("DIR missing");
  EXPECT_EQ(m.line(), "OK");
  m.send("DIR plain");
  EXPECT_EQ(m.line(), "OK");
  m.send("DONE");
  EXPECT_EQ(m.changes("h"), (std::vector<std::string>{"missing", "plain"}));
  if (::geteuid() != 0) {
    // Any other failure leaves a hole: the whole root.
    fs::create_directory(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms::none);
    m.send("START h " + root() + " locked");
    EXPECT_EQ(m.line(), "OK");
    m.send("DIR ");
    EXPECT_EQ(m.line(), "OK");
    m.send("DONE");
    EXPECT_EQ(m.changes("h"), std::vector<std::string>{""});
  }
}

TEST_F(FsmonitorProcessTest, FollowedLinkIsWatchedUnderTheLinkPath) {
  fs::create_directories(root_ / "outside");
  fs::create_directories(root_ / "r");
  fs::create_directory_symlink(root_ / "outside", root_ / "r/ln");
  Monitor m;
  m.scan("h", (root_ / "r").string());
  m.send("START h " + (root_ / "r").string() + " ");
  EXPECT_EQ(m.line(), "OK");
  m.send("LINK ln");
  EXPECT_EQ(m.line(), "OK");
  m.send("DONE");
  write("outside/f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"ln/f"});
}

TEST_F(FsmonitorProcessTest, WaitIsAnsweredAtTheNextChangeAndResetForgetsChanges) {
  fs::create_directories(root_ / "h");
  fs::create_directories(root_ / "k");
  Monitor m;
  m.scan("h", (root_ / "h").string());
  m.scan("k", (root_ / "k").string());
  m.send("WAIT h");
  m.send("WAIT k");
  write("h/f", "x");
  EXPECT_EQ(m.line(), "CHANGES h");  // k's waiter is not woken by h's change
  m.send("WAIT h");                  // a change is known: at once
  EXPECT_EQ(m.line(), "CHANGES h");
  m.send("RESET h");
  EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
  write("k/g", "x");
  EXPECT_EQ(m.line(), "CHANGES k");
  EXPECT_EQ(m.changes("k"), std::vector<std::string>{"g"});
  EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
}

// An escaped NUL would cut the name short and name another directory.
TEST_F(FsmonitorProcessTest, ArgumentsHoldingANulAreRefused) {
  fs::create_directories(root_ / "a");
  Monitor m;
  m.send("START h " + root() + "%00x ");
  EXPECT_EQ(m.line(), "ERROR malformed%20START%20command");
  m.send("START h " + root() + " a%00");
  EXPECT_EQ(m.line(), "ERROR malformed%20START%20command");
  m.send("START h " + root() + " ");
  EXPECT_EQ(m.line(), "OK");
  m.send("DIR a%00");
  EXPECT_EQ(m.line(), "ERROR malformed%20DIR%20command");
  m.send("LINK %00");
  EXPECT_EQ(m.line(), "ERROR malformed%20LINK%20command");
  m.send("VERSION 1");
  EXPECT_EQ(m.line(), "VERSION 1");
  EXPECT_EQ(m.finish(), 0);
}

// Only the tree below the root is watched: no "..", no link on the way that
// was not announced as a followed one.
TEST_F(FsmonitorProcessTest, DirectoriesOutsideTheRootAreNeverWatched) {
  fs::create_directories(root_ / "outside/b");
  fs::create_directories(root_ / "r/d");
  fs::create_directory_symlink(root_ / "outside", root_ / "r/ln");
  std::string r = (root_ / "r").string();
  Monitor m;
  m.scan("h", r);
  m.send("START h " + r + " ");
  EXPECT_EQ(m.line(), "OK");
  for (const char* bad : {"../outside", "d/../../outside", "d/./x", "d//x"}) {
    m.send(std::string("DIR ") + bad);
    EXPECT_EQ(m.line(), "ERROR malformed%20DIR%20command") << bad;
  }
  m.send("DIR ln/b");  // not a directory of the tree: that path is rescanned
  EXPECT_EQ(m.line(), "OK");
  m.send("DONE");
  m.send("START h " + r + " ..");
  EXPECT_EQ(m.line(), "ERROR malformed%20START%20command");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"ln/b"});
  write("outside/f", "x");
  write("outside/b/f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{});
  // Below a followed link the walk goes on through it.
  m.send("START h " + r + " ");
  EXPECT_EQ(m.line(), "OK");
  m.send("LINK ln");
  EXPECT_EQ(m.line(), "OK");
  m.send("DIR ln/b");
  EXPECT_EQ(m.line(), "OK");
  m.send("DONE");
  write("outside/b/g", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"ln/b/g"});
}

bool waitStopped(System::pid_type pid) {
  for (int i = 0; i < 10000; ++i) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(st)), {});
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T') return true;
    ::usleep(1000);
  }
  return false;
}

// Every change made before CHANGES was sent is in its answer, however many
// events wait in the queue (the hook makes each read of the queue small).
TEST_F(FsmonitorProcessTest, ChangesTakesEveryEventQueuedBeforeIt) {
  Monitor m(false, "ZINTRA_FSMONITOR_TEST_SMALL_READS");
  m.scan("h", root());
  EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
  // Stopped, the watcher reads nothing while the events pile up.
  ASSERT_EQ(::kill(m.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitStopped(m.pid()));
  std::set<std::string> made;
  for (int i = 0; i < 3000; ++i) {
    std::string n = "f" + std::to_string(10000 + i);
    int fd = ::open((root_ / n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    made.insert(n);
  }
  m.send("CHANGES h");
  ASSERT_EQ(::kill(m.pid(), SIGCONT), 0);
  std::set<std::string> got;
  for (std::string l; (l = m.line()) != "DONE";) {
    ASSERT_EQ(l.rfind("RECURSIVE ", 0), 0u) << l;
    got.insert(l.substr(10));
  }
  EXPECT_EQ(got.size(), made.size());
  EXPECT_EQ(got, made);
}

int queueLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n;
}

// The watches of a big tree moved out are dropped without flooding the
// queue with the kernel's acknowledgements (which would overflow it and
// make the next answer the whole root).
TEST_F(FsmonitorProcessTest, MovingABigTreeOutDoesNotOverflowTheQueue) {
  int n = queueLimit() + 1000;
  if (n <= 1000 || n > 70000) GTEST_SKIP() << "queue limit " << n - 1000;
  fs::create_directories(root_ / "r/big");
  int big = ::open((root_ / "r/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(big, 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(::mkdirat(big, std::to_string(i).c_str(), 0755), 0);
  ::close(big);
  Monitor m;
  m.scan("h", (root_ / "r").string());
  EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
  fs::rename(root_ / "r/big", root_ / "big");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"big"});
  write("r/f", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"f"});
  write("big/0/g", "x");  // moved away: no longer ours
  write("r/f2", "x");
  EXPECT_EQ(m.collect("h"), std::set<std::string>{"f2"});
}

// A line longer than any command is refused as a whole, and the commands
// after it are read as usual.
TEST_F(FsmonitorProcessTest, AnOverlongLineIsAnError) {
  Monitor m;
  m.send("START h " + root() + " ");
  EXPECT_EQ(m.line(), "OK");
  m.send("DIR " + std::string(std::size_t(3) << 20, 'a'));
  EXPECT_EQ(m.line(), "ERROR line%20too%20long");
  m.send("VERSION 1");
  EXPECT_EQ(m.line(), "VERSION 1");
  EXPECT_EQ(m.finish(), 0);
}

// A directory whose path is longer than the system takes in one call is
// watched like any other.
TEST_F(FsmonitorProcessTest, DirectoriesBeyondPathMaxAreWatched) {
  const std::string name(200, 'd');
  std::vector<int> fds{::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string rel;
  for (int i = 0; i < 25; ++i) {  // 25 * 201 bytes: beyond PATH_MAX
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    rel += (rel.empty() ? "" : "/") + name;
  }
  {
    Monitor m;
    m.scan("h", root());
    EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
    int fd = ::openat(fds.back(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(m.collect("h"), std::set<std::string>{rel + "/f"});
    EXPECT_EQ(m.changes("h"), std::vector<std::string>{});
  }
  ::unlinkat(fds.back(), "f", 0);
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

}  // namespace
