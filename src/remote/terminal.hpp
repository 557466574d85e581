// Terminal: a remote shell on a pseudo-terminal of ours, so that the
// password, pass phrase and host-key prompts it shows on its controlling
// terminal reach the user interface and the answers go back.
//
// Where no pseudo-terminal can be opened (always on Windows) the shell runs
// as a plain child sharing this program's console and asks there itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "system/system.hpp"

namespace Terminal {

// Bytes taken by one terminal read; each read is one prompt.
constexpr int kPromptBufferSize = 10000;

// Starts program (searched along PATH) with args (program name first) and
// in, out, err as its standard descriptors.  With a pseudo-terminal the
// child runs in a new session with the slave as controlling terminal, echo
// off; the result holds the master, ready for Lwt_unix.  Without one the
// terminal is absent.  The caller reaps the child (System::waitpid).
// OsError "fork" or "create_process" when the child cannot be started; a
// failure inside the child prints "Some error in create_session child" on
// its standard error and ends it with status 255.
std::pair<std::optional<Lwt_unix::wrappedFd>, System::pid_type> create_session(const std::string& program,
                                                                               const std::vector<std::string>& args,
                                                                               System::file_descr in,
                                                                               System::file_descr out,
                                                                               System::file_descr err);

using AnswerCallback = std::function<std::string(const std::string& prompt)>;

// Relays, in the background, every prompt read from the terminal to the
// callback and writes its answer and "\n" back; a lone "\r\n" is skipped.
// Stops at end of file on the terminal, or on an error of its own (a
// failed read or write, a callback that raised), which is traced under
// "terminal": the returned promise never fails, so nobody needs to wait
// for it.  Answers are never logged.
Lwt::Promise<Lwt::Unit> handlePasswordRequests(const Lwt_unix::wrappedFd& term, AnswerCallback callback);

// Runs the scheduler until a prompt arrives on the terminal (returned), or
// the connection's input is readable or the terminal ends (nothing).  A
// prompt that is already there wins over a readable input, even when both
// became ready in the same scheduler turn; a terminal read not yet started
// when the input wins is not started, so no prompt is swallowed.
std::optional<std::string> termInput(const Lwt_unix::wrappedFd& term, const Lwt_unix::wrappedFd& input);

// Whole-text matches of the prompt of each role.
bool password(const std::string& s);      // ".*assword:[ ]*"
bool passphrase(const std::string& s);    // "Enter passphrase for key.*"
bool authenticity(const std::string& s);  // "The authenticity of host .* continue connecting \(yes/no\)\? "

}  // namespace Terminal
