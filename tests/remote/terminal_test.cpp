/*
 * Runs the terminal dialogue between a parent and a password-asking child. The prompt matchers are
 * tried on plain strings; the other tests start real children through Terminal::create_session and
 * play the user's side. A test either gives the terminal to handlePasswordRequests with a
 * callback, or calls termInput and writes the answer itself, driving the promises with
 * Lwt_unix::run. After the dialogue it usually drains the child's output pipe to end of file,
 * collects the exit status and closes the terminal.
 */
#include "remote/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lwt/lwt_unix.hpp"
#include "system/system.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace {

// Spaces after the password colon are accepted, other text is not. The passphrase matcher needs
// just the start of the text, in exact case. The accepted authenticity question ends in a question
// mark and a space after a parenthesised yes/no; the two refused ones lack the space or the
// parentheses.
TEST(TerminalPrompts, EachRoleMatchesTheWholeText) {
  struct Case {
    std::string text;
    bool password, passphrase, authenticity;
  };
  const std::vector<Case> cases = {
      {"Password:", true, false, false},
      {"Password: ", true, false, false},
      {"joe@host's password:   ", true, false, false},
      {"Password: x", false, false, false},
      {"password", false, false, false},
      {"Enter passphrase for key '/home/joe/.ssh/id_rsa': ", false, true, false},
      {"Enter passphrase for key", false, true, false},
      {"enter passphrase for key", false, false, false},
      {"The authenticity of host 'h (1.2.3.4)' can't be established.\nECDSA key fingerprint is x.\n"
       "Are you sure you want to continue connecting (yes/no)? ",
       false, false, true},
      {"The authenticity of host h continue connecting (yes/no)?", false, false, false},
      {"The authenticity of host h continue connecting yes/no? ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Terminal::password(c.text), c.password) << c.text;
    EXPECT_EQ(Terminal::passphrase(c.text), c.passphrase) << c.text;
    EXPECT_EQ(Terminal::authenticity(c.text), c.authenticity) << c.text;
  }
}

// A child's standard descriptors: stdin from a pipe we write, stdout and
// stderr into pipes we read once the child is done.
class TerminalProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(inR, inW) = System::pipe();
    std::tie(outR, outW) = System::pipe();
    std::tie(errR, errW) = System::pipe();
  }
  // A value of -1 marks an end already closed, so this releases what remains even when a failed
  // ASSERT left the test early.
  void TearDown() override {
    for (int fd : {inR, inW, outR, outW, errR, errW})
      if (fd >= 0) ::close(fd);
  }

  // The child has its own copies of the three ends, so ours must go at once: while we held outW or
  // errW open, drain would never see end of file.
  std::pair<std::optional<Lwt_unix::wrappedFd>, System::pid_type> start(const std::string& script) {
    auto session = Terminal::create_session("sh", {"sh", "-c", script}, inR, outW, errW);
    closeFd(inR);
    closeFd(outW);
    closeFd(errW);
    return session;
  }
  // Forgetting the number matters as much as closing it: TearDown would otherwise close it again,
  // when it may belong to another descriptor.
  static void closeFd(int& fd) {
    ::close(fd);
    fd = -1;
  }
  static std::string drain(int& fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    closeFd(fd);
    return s;
  }
  static int exitCode(System::pid_type pid) {
    auto st = System::waitpid(pid);
    EXPECT_EQ(st->kind, System::process_status::Kind::Exited);
    return st->code;
  }

  int inR = -1, inW = -1, outR = -1, outW = -1, errR = -1, errW = -1;
};

// Prompts go to the controlling terminal, answers are read from it, as a
// remote shell does; the results go to the child's standard output.
const char* const twoPrompts =
    "printf 'Password: ' >/dev/tty; IFS= read -r a </dev/tty;"
    "printf \"Enter passphrase for key 'k': \" >/dev/tty; IFS= read -r b </dev/tty;"
    "printf '%s|%s' \"$a\" \"$b\"";

TEST_F(TerminalProcess, PromptsReachTheCallbackAndAnswersTheChild) {
  auto [term, pid] = start(twoPrompts);
  ASSERT_TRUE(term);
  std::vector<std::string> prompts;
  bool ownSession = false;
  // pid is copied by an init capture because C++17 does not let a lambda capture a structured
  // binding directly.
  Lwt::Promise<Lwt::Unit> relay = Terminal::handlePasswordRequests(*term, [&, pid = pid](const std::string& p) {
    prompts.push_back(p);
    // Asked inside the callback because the child is then still alive, waiting for its answer; a
    // session id equal to its pid means it leads its own session.
    ownSession = ::getsid(pid) == pid;
    return prompts.size() == 1 ? std::string("s3cret pass") : std::string("phrase");
  });
  Trace::enable("terminal", true);
  ::testing::internal::CaptureStderr();
  Lwt_unix::run(relay);
  std::string debugLines = ::testing::internal::GetCapturedStderr();
  Trace::enable("terminal", false);
  // Prompts may be logged, answers never.
  EXPECT_NE(debugLines.find("Password: "), std::string::npos) << debugLines;
  EXPECT_EQ(debugLines.find("s3cret"), std::string::npos) << debugLines;
  // The line end is part of the search because the second prompt itself contains phrase, followed
  // there by a space.
  EXPECT_EQ(debugLines.find("phrase\n"), std::string::npos) << debugLines;
  // With echo off the answers never come back as prompts.
  EXPECT_EQ(prompts, (std::vector<std::string>{"Password: ", "Enter passphrase for key 'k': "}));
  EXPECT_TRUE(ownSession);
  EXPECT_EQ(drain(outR), "s3cret pass|phrase");
  EXPECT_EQ(exitCode(pid), 0);
  Lwt_unix::close(*term);
}

TEST_F(TerminalProcess, TheLineEndAfterAnAnswerIsNotAPrompt) {
  // The bare echo imitates the line end that a program prints after reading a hidden answer. The
  // relay must swallow it, or the callback would be asked twice.
  auto [term, pid] = start("printf 'Password: ' >/dev/tty; IFS= read -r a </dev/tty; echo >/dev/tty; echo \"$a\"");
  ASSERT_TRUE(term);
  std::vector<std::string> prompts;
  Lwt::Promise<Lwt::Unit> relay = Terminal::handlePasswordRequests(*term, [&](const std::string& p) {
    prompts.push_back(p);
    return std::string("x");
  });
  Lwt_unix::run(relay);
  EXPECT_EQ(prompts, std::vector<std::string>{"Password: "});
  EXPECT_EQ(drain(outR), "x\n");
  EXPECT_EQ(exitCode(pid), 0);
  Lwt_unix::close(*term);
}

TEST_F(TerminalProcess, AChildThatExitsAtOnceEndsTheDialogue) {
  auto [term, pid] = start("exit 3");
  ASSERT_TRUE(term);
  // inputTheirs stays open and unwritten, so the input is neither readable nor at end of file and
  // cannot be what ends the call.
  auto [inputOurs, inputTheirs] = Lwt_unix::pipe_in();
  // End of file on the terminal: nothing, although the input never becomes readable.
  EXPECT_EQ(Terminal::termInput(*term, inputOurs), std::nullopt);
  int calls = 0;
  Lwt::Promise<Lwt::Unit> relay = Terminal::handlePasswordRequests(*term, [&](const std::string&) {
    calls++;
    return std::string();
  });
  Lwt_unix::run(relay);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(exitCode(pid), 3);
  ::close(inputTheirs);
  Lwt_unix::close(inputOurs);
  Lwt_unix::close(*term);
}

TEST_F(TerminalProcess, TermInputReturnsAPromptAndTheAnswerGetsThrough) {
  auto [term, pid] = start("printf 'Password: ' >/dev/tty; IFS= read -r a </dev/tty; echo \"$a\"");
  ASSERT_TRUE(term);
  auto [inputOurs, inputTheirs] = Lwt_unix::pipe_in();
  EXPECT_EQ(Terminal::termInput(*term, inputOurs), std::optional<std::string>("Password: "));
  // The answer brings its own line end here, as the child's read waits for one; the relay's
  // callbacks return theirs without it.
  Lwt::Promise<int> answered = Lwt_unix::write(*term, "pw\n", 0, 3);
  EXPECT_EQ(Lwt_unix::run(answered), 3);
  EXPECT_EQ(Terminal::termInput(*term, inputOurs), std::nullopt);  // end of file
  EXPECT_EQ(drain(outR), "pw\n");
  EXPECT_EQ(exitCode(pid), 0);
  ::close(inputTheirs);
  Lwt_unix::close(inputOurs);
  Lwt_unix::close(*term);
}

TEST_F(TerminalProcess, AReadableInputWinsAndTheLaterPromptIsNotLost) {
  // The child prompts only after a line on its standard input.
  auto [term, pid] =
      start("IFS= read -r go; printf 'Password: ' >/dev/tty; IFS= read -r a </dev/tty; echo \"$go $a\"");
  ASSERT_TRUE(term);
  auto [inputOurs, inputTheirs] = Lwt_unix::pipe_in();
  // One byte makes the connection's input readable while the child cannot have prompted yet, so
  // the next call has one possible winner.
  ASSERT_EQ(::write(inputTheirs, "v", 1), 1);
  EXPECT_EQ(Terminal::termInput(*term, inputOurs), std::nullopt);

  // Releases the child to prompt. A terminal read left pending by the earlier termInput could take
  // that prompt, and the relay would never see it.
  ASSERT_EQ(::write(inW, "go\n", 3), 3);
  closeFd(inW);
  std::vector<std::string> prompts;
  Lwt::Promise<Lwt::Unit> relay = Terminal::handlePasswordRequests(*term, [&](const std::string& p) {
    prompts.push_back(p);
    return std::string("pw");
  });
  Lwt_unix::run(relay);
  EXPECT_EQ(prompts, std::vector<std::string>{"Password: "});
  EXPECT_EQ(drain(outR), "go pw\n");
  EXPECT_EQ(exitCode(pid), 0);
  ::close(inputTheirs);
  Lwt_unix::close(inputOurs);
  Lwt_unix::close(*term);
}

// The prompt and the connection's input ready before the call: the
// terminal wins, and its prompt is neither lost nor left in a read nobody
// waits for.
TEST_F(TerminalProcess, APromptReadyWithTheInputIsReturned) {
  auto [term, pid] = start("printf 'Password: ' >/dev/tty; IFS= read -r a </dev/tty; echo \"$a\"");
  ASSERT_TRUE(term);
  auto [inputOurs, inputTheirs] = Lwt_unix::pipe_in();
  ASSERT_EQ(::write(inputTheirs, "v", 1), 1);
  // Waits up to ten seconds until the terminal is readable, so both sources are ready when
  // termInput chooses, however slowly the shell starts.
  struct pollfd p{Lwt_unix::unix_fd(*term), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the prompt is on the terminal
  EXPECT_EQ(Terminal::termInput(*term, inputOurs), std::optional<std::string>("Password: "));
  Lwt::Promise<int> answered = Lwt_unix::write(*term, "pw\n", 0, 3);
  EXPECT_EQ(Lwt_unix::run(answered), 3);
  EXPECT_EQ(drain(outR), "pw\n");
  EXPECT_EQ(exitCode(pid), 0);
  ::close(inputTheirs);
  Lwt_unix::close(inputOurs);
  Lwt_unix::close(*term);
}

// A callback that raises ends the relay quietly: the failure is traced,
// not raised out of the scheduler run of whoever happens to run it.
TEST_F(TerminalProcess, TheRelayTracesItsOwnFailure) {
  auto [term, pid] = start("printf 'Password: ' >/dev/tty; IFS= read -r a </dev/tty");
  ASSERT_TRUE(term);
  Lwt::Promise<Lwt::Unit> relay =
      Terminal::handlePasswordRequests(*term, [](const std::string&) -> std::string { throw Util::Fatal("no answer"); });
  Trace::enable("terminal", true);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(Lwt_unix::run(relay));
  std::string debugLines = ::testing::internal::GetCapturedStderr();
  Trace::enable("terminal", false);
  EXPECT_NE(debugLines.find("the prompt relay stops: no answer"), std::string::npos) << debugLines;
  Lwt_unix::close(*term);
  ::kill(pid, SIGKILL);
  // The child never got an answer and is ended by a signal, so exitCode, which expects a normal
  // exit, does not fit here.
  System::waitpid(pid);
}

TEST_F(TerminalProcess, AFailureInTheChildIsReportedOnItsStandardError) {
  // Called directly because start would run sh. A terminal still comes back, as the failure
  // happens later, inside the child.
  auto session = Terminal::create_session("zintra-no-such-program", {"zintra-no-such-program"}, inR, outW, errW);
  closeFd(inR);
  closeFd(outW);
  closeFd(errW);
  ASSERT_TRUE(session.first);
  Lwt::Promise<Lwt::Unit> relay = Terminal::handlePasswordRequests(*session.first, [](const std::string&) {
    return std::string();
  });
  Lwt_unix::run(relay);
  EXPECT_EQ(drain(errR), "Some error in create_session child\n");
  EXPECT_EQ(exitCode(session.second), 255);
  Lwt_unix::close(*session.first);
}

TEST_F(TerminalProcess, OnWindowsTheChildSharesTheConsoleWithTheGivenDescriptors) {
  std::pair<std::optional<Lwt_unix::wrappedFd>, System::pid_type> session;
  {
    Util::ScopedOsKind win(Util::OsKind::Win32);
    session = start("cat; echo oops >&2");
  }
  EXPECT_FALSE(session.first);
  ASSERT_EQ(::write(inW, "hello\n", 6), 6);
  // cat stops at end of file on its input, so this end has to be closed before drain can return.
  closeFd(inW);
  EXPECT_EQ(drain(outR), "hello\n");
  EXPECT_EQ(drain(errR), "oops\n");
  EXPECT_EQ(exitCode(session.second), 0);
}

}  // namespace
