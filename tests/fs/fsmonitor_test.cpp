// zintra-fsmonitor driven through its standard input and output.
#include <fcntl.h>
#include <poll.h>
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
  explicit Monitor(bool overflow = false) {
    auto [inR, inW] = System::pipe();
    auto [outR, outW] = System::pipe();
    if (overflow) ::setenv("ZINTRA_FSMONITOR_TEST_OVERFLOW", "1", 1);
    pid_ = System::create_process(monitorPath(), {monitorPath()}, inR, outW, 2);
    ::unsetenv("ZINTRA_FSMONITOR_TEST_OVERFLOW");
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
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return "<timeout>";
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

  // Closes its input; its exit status.
  int finish() {
    System::close(to_);
    to_ = -1;
    auto st = System::waitpid(pid_);
    return st && st->kind == System::process_status::Kind::Exited ? st->code : -1;
  }

 private:
  System::pid_type pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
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

}  // namespace
