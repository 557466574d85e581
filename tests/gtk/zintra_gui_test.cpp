// The real zintra on an X server of the test's own with a window manager,
// driven by keys as a person would: detect, change a direction,
// synchronize, close; locally and with the second replica behind ssh; and
// the question when the window is closed during a propagation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtk/xvfb.hpp"
#include "support/program_run.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A child whose standard error (and output) is collected while it runs.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    try {
      pid_ = TestSupport::spawnProgram(program, args, env, fds[1], fds[1]);
    } catch (const std::runtime_error&) {
      pid_ = -1;
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until what it wrote holds `text` `count` times; false after
  // `seconds` or when it ended first.
  bool waitFor(const std::string& text, int count, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (occurrences(text) < count) {
      if (Clock::now() > until || !read(100)) return occurrences(text) >= count;
    }
    return true;
  }
  int occurrences(const std::string& text) const {
    int n = 0;
    for (auto p = text_.find(text); p != std::string::npos; p = text_.find(text, p + 1)) n++;
    return n;
  }
  // The exit status, or -1 when it did not end within `seconds`.
  int wait(int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      read(50);
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        while (read(0)) {
        }
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      }
    }
    return -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  const std::string& output() const { return text_; }

 private:
  // False at the end of the output.
  bool read(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The leak checker of the sanitized build would fail the program at exit
// for the caches fontconfig never frees.
const char* const lsanSuppressions = "leak:libfontconfig.so\n";

class ZintraGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X server could be started: " << x.failure();
    if (::access("/usr/bin/openbox", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
      GTEST_SKIP() << "openbox and xdotool are needed (scripts/install-deps.sh installs them)";
    for (const char* d : {"home", "state", "a", "b", "wmhome"}) ::mkdir(tmp.sub(d).c_str(), 0700);
    tmp.writeFile("lsan", lsanSuppressions);
    // Xvfb ends when its last client leaves: this one stays from the start
    // and tells when the window manager has named itself on the root
    // window.
    keeper = std::make_unique<Child>("/usr/bin/xprop", std::vector<std::string>{"-root", "-spy"},
                                     std::map<std::string, std::string>{{"DISPLAY", x.display()}});
    ASSERT_TRUE(keeper->waitFor("_XKB_RULES_NAMES", 1, 20)) << keeper->output();
    wm = std::make_unique<Child>(
        "/usr/bin/openbox", std::vector<std::string>{},
        std::map<std::string, std::string>{{"DISPLAY", x.display()}, {"HOME", tmp.sub("wmhome")}});
    ASSERT_TRUE(keeper->waitFor("_NET_SUPPORTING_WM_CHECK(WINDOW)", 1, 20)) << keeper->output() << wm->output();
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp.sub("home")},
            {"ZINTRA", tmp.sub("state")},
            {"DISPLAY", x.display()},
            {"LSAN_OPTIONS", "suppressions=" + tmp.sub("lsan")}};
  }
  TestSupport::ProgramResult text(std::vector<std::string> args) const {
    auto e = env();
    e["DISPLAY"] = "";
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), args, e, 120);
  }
  // The graphical zintra; the "ui" debug lines tell when a detection has
  // filled the list.
  std::unique_ptr<Child> gui(std::vector<std::string> args) const {
    args.insert(args.end(), {"-debug", "ui"});
    return std::make_unique<Child>(TestSupport::programPath("zintra"), args, env());
  }
  std::string xdotool(const std::vector<std::string>& args) const {
    return TestSupport::runProgram("/usr/bin/xdotool", args, {{"DISPLAY", x.display()}}).out;
  }
  // The id of the shown window whose title matches, once it is there.
  std::string windowNamed(const std::string& title, int seconds = 30) const {
    for (int i = 0; i < seconds * 10; i++) {
      std::string id = xdotool({"search", "--onlyvisible", "--name", title});
      if (!id.empty()) return id.substr(0, id.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  // Keys through XTest, once the window has the input focus.
  void keys(const std::string& window, const std::vector<std::string>& ks) const {
    xdotool({"windowactivate", "--sync", window});
    for (int i = 0; i < 40 && xdotool({"getwindowfocus"}) != window + "\n"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& k : ks) xdotool({"key", "--clearmodifiers", k});
  }
  static const char* detected() { return "reset current to"; }

  // First run with the text interface, changes on both sides, then the
  // window: detect, turn the first line around, go, rescan, close.
  void scenario(const std::string& second, const std::vector<std::string>& extra, const std::string& bdir) {
    tmp.writeFile("a/f1", "one");
    tmp.writeFile(bdir + "/f2", "two");
    std::vector<std::string> args{tmp.sub("a"), second};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> batch = args;
    batch.push_back("-batch");
    auto first = text(batch);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    tmp.writeFile("a/f1", "one changed in a");
    tmp.writeFile(bdir + "/f2", "two changed in b");
    tmp.writeFile("a/new", "fresh");

    auto z = gui(args);
    ASSERT_TRUE(z->waitFor(detected(), 1, 60)) << z->output();
    const std::string w = windowNamed("^Zintra \\[default\\]$");
    ASSERT_FALSE(w.empty()) << z->output();
    // Lines f1, f2, new; f1 is selected.  Left turns it around (replica 2's
    // old version wins), then Go.
    keys(w, {"Left", "g"});
    for (int i = 0; i < 600 && tmp.readFile(bdir + "/new") != "fresh"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Rescan works once the synchronization is over.
    for (int i = 0; i < 60 && z->occurrences(detected()) < 2; i++) {
      keys(w, {"r"});
      z->waitFor(detected(), 2, 1);
    }
    ASSERT_GE(z->occurrences(detected()), 2) << z->output();
    EXPECT_EQ(tmp.readFile("a/f1"), "one");
    EXPECT_EQ(tmp.readFile(bdir + "/f1"), "one");
    EXPECT_EQ(tmp.readFile("a/f2"), "two changed in b");
    EXPECT_EQ(tmp.readFile(bdir + "/new"), "fresh");
    const std::string log = tmp.readFile("home/zintra.log");
    EXPECT_NE(log.find("[END] Updating file f1"), std::string::npos) << log;
    EXPECT_NE(log.find("[END] Copying new\n"), std::string::npos) << log;
    // Closed while idle.
    keys(w, {"alt+F4"});
    EXPECT_EQ(z->wait(30), 0) << z->output();
    // The archives hold the new state.
    auto again = text(batch);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.err.find("Nothing to do: replicas have not changed since last sync."), std::string::npos)
        << again.out << again.err;
  }

  TestSupport::Xvfb x;
  TestSupport::TempDir tmp;
  std::unique_ptr<Child> keeper, wm;
};

TEST_F(ZintraGuiTest, DetectChangeADirectionSynchronizeAndClose) { scenario(tmp.sub("b"), {}, "b"); }

TEST_F(ZintraGuiTest, TheSecondReplicaBehindSsh) {
  std::unique_ptr<TestSupport::SshdServer> sshd;
  try {
    sshd = std::make_unique<TestSupport::SshdServer>();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no sshd: " << e.what();
  }
  for (const char* d : {"serverhome", "serverstate"}) ::mkdir(tmp.sub(d).c_str(), 0700);
  tmp.writeFile("server", "#!/bin/sh\nHOME='" + tmp.sub("serverhome") + "' ZINTRA='" + tmp.sub("serverstate") +
                              "' exec '" + TestSupport::programPath("zintra-text") + "' \"$@\" 2>>'" +
                              tmp.sub("servererr") + "'\n");
  ASSERT_EQ(::chmod(tmp.sub("server").c_str(), 0700), 0);
  scenario("ssh://127.0.0.1//" + tmp.sub("b"), {"-sshargs", sshd->sshArgs(), "-servercmd", tmp.sub("server")}, "b");
  if (HasFailure()) ADD_FAILURE() << "sshd:\n" << sshd->log() << "\nserver:\n" << tmp.readFile("servererr");
}

// A merge that waits for the test keeps the propagation running.
TEST_F(ZintraGuiTest, ClosingWhilePropagatingAsksFirst) {
  tmp.writeFile("merge.sh", "#!/bin/sh\ntouch '" + tmp.sub("started") + "'\nwhile [ ! -e '" + tmp.sub("release") +
                                "' ]; do sleep 0.05; done\ncat \"$1\" \"$2\" > \"$3\"\n");
  ASSERT_EQ(::chmod(tmp.sub("merge.sh").c_str(), 0700), 0);
  tmp.writeFile("a/c", "base\n");
  const std::vector<std::string> args{tmp.sub("a"), tmp.sub("b"), "-merge",
                                      "Name c -> '" + tmp.sub("merge.sh") + "' CURRENT1 CURRENT2 NEW",
                                      // Else the merge warns, in a dialog of its own.
                                      "-backupcurrent", "Name c"};
  std::vector<std::string> batch = args;
  batch.push_back("-batch");
  ASSERT_EQ(text(batch).status, 0);
  tmp.writeFile("a/c", "from a\n");
  tmp.writeFile("b/c", "from b\n");

  auto z = gui(args);
  ASSERT_TRUE(z->waitFor(detected(), 1, 60)) << z->output();
  const std::string w = windowNamed("^Zintra \\[default\\]$");
  ASSERT_FALSE(w.empty());
  keys(w, {"g"});
  for (int i = 0; i < 600 && ::access(tmp.sub("started").c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::access(tmp.sub("started").c_str(), F_OK), 0) << z->output();
  keys(w, {"alt+F4"});
  // The question's window carries the program's name; "Premature exit" is
  // its text.
  const std::string question = windowNamed("^zintra$");
  EXPECT_FALSE(question.empty()) << z->output();
  // "No" is the default: the run goes on.
  for (int i = 0; i < 20 && !windowNamed("^zintra$", 1).empty(); i++) keys(question, {"Return"});
  ASSERT_TRUE(windowNamed("^zintra$", 1).empty());
  EXPECT_TRUE(z->running());
  // A command key pressed while the window is busy does nothing, and
  // leaves nothing open that would take the keys pressed afterwards.
  keys(w, {"r", "a"});
  tmp.writeFile("release", "");
  for (int i = 0; i < 60 && z->occurrences(detected()) < 2; i++) {
    keys(w, {"r"});
    z->waitFor(detected(), 2, 1);
  }
  EXPECT_GE(z->occurrences(detected()), 2) << z->output();
  EXPECT_EQ(tmp.readFile("b/c"), "from a\nfrom b\n");
  EXPECT_EQ(tmp.readFile("a/c"), "from a\nfrom b\n");
  keys(w, {"alt+F4"});
  EXPECT_EQ(z->wait(30), 0) << z->output();
}

// Both programs hold the same preference table.
TEST(ZintraProcessTest, BothProgramsDocumentTheSamePreferences) {
  TestSupport::TempDir tmp;
  const std::map<std::string, std::string> env{{"HOME", tmp.path()}, {"ZINTRA", tmp.sub("state")}, {"DISPLAY", ""}};
  auto gui = TestSupport::runProgram(TestSupport::programPath("zintra"), {"-prefsdocs"}, env);
  auto text = TestSupport::runProgram(TestSupport::programPath("zintra-text"), {"-prefsdocs"}, env);
  EXPECT_EQ(gui.status, 0);
  EXPECT_FALSE(gui.err.empty());
  EXPECT_EQ(gui.out + gui.err, text.out + text.err);
}

}  // namespace
