// Test fixture: one of our programs run as a child process, its output
// collected and its exit status taken, with a deadline so that a program
// that hangs fails the test instead of blocking it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace TestSupport {

// Starts program with args and the environment of this process changed by
// env (an empty value unsets the variable), standard input /dev/null and
// standard output and error on the given descriptors; SIGPIPE is back to
// its default in the child.  Throws std::runtime_error when it cannot start.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, int outFd, int errFd);

// The path of a program of the build: $ZINTRA_BUILD_DIR/src/programs/name.
std::string programPath(const std::string& name);

struct ProgramResult {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status; -1 when killed or timed out
  bool timedOut = false;
};

// Runs program with args (not counting argv[0]) and the environment of this
// process changed by env (an empty value unsets the variable); standard
// input is /dev/null.  Killed after `seconds`.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}, int seconds = 30);

// A started child whose standard error is read line by line.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
  ~RunningProgram();  // kills the child if it still runs, and reaps it
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The next line of standard error (without its line end), or "<timeout>"
  // / "<eof>".
  std::string errLine(int seconds = 20);
  // Sends SIGTERM and waits; the exit status or -1 for a signal.
  int stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buf_;
};

}  // namespace TestSupport
