// External: running a command line the user gave in a preference (the merge
// program, the external copy program) and collecting what it printed.
//
// The command runs on this host through the command interpreter.  How it
// ended is handed back with the text; a non-zero exit is not a failure, the
// caller decides.  A command that cannot be started, and a failure while
// reading its output or waiting for it, fail the call with the error of the
// system layer (OsError); nothing is caught here.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "system/system.hpp"

namespace External {

using Result = std::pair<System::process_status, std::string>;

// Every line of c up to its end, joined by "\n" (no line end after the
// last).  Errors other than the end of the channel pass on.
std::string readChannelTillEof(const System::in_chan& c);

// The same for several cooperative descriptors read at the same time; one
// text per descriptor, in the order given.  The descriptors are not closed.
Lwt::Promise<std::vector<std::string>> readChannelsTillEof(std::vector<Lwt_unix::wrappedFd> fds);

// Runs "/bin/sh -c command" with standard input on /dev/null (a program
// that reads it sees its end at once), and reads its standard output and
// error at the same time while other threads go on.  The text: the trimmed
// output, the trimmed error output, or both as output "\n\nError Output:"
// error; then "\n\n" and Util::process_status_to_string unless it exited
// with 0.
//
// Native Windows (osKind Win32 off Cygwin) keeps its own form: the command
// enclosed in double quotes, only its output read, synchronously; the text
// is the command, "\n\n" and the output when there is one, "\n\n" and the
// status text unless it exited with 0.
Lwt::Promise<Result> runExternalProgram(std::string command);

// Fills a command template (diff, merge, copyprog) in one left-to-right
// pass: at each position the longest of `names` that starts there is
// replaced by value(name), and the scan goes on after the inserted text,
// which is never looked at again.  So a file named after a variable, or
// holding a quote, cannot change what the command does, provided value
// quotes what it returns (Zutil::quotes).  Whatever value raises passes.
std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& names,
                         const std::function<std::string(const std::string& name)>& value);
// Whether the template holds the variable where fillTemplate would replace
// it (a longer name starting at the same place wins).
bool templateUses(const std::string& tmpl, const std::vector<std::string>& names, const std::string& name);

}  // namespace External
