// Fswatchold: the watcher front end of update detection and of the text
// interface's repeat-on-change mode.
//
// It prefers the watcher program (Fswatch, zintra-fsmonitor).  When that
// cannot be started it runs the older watcher script "fsmonitor.py" (found
// beside our own executable) with a Python interpreter; the script appends
// the paths of changed files, one per line, to the change file
// "changes<hash>" in the state directory and keeps its own state in
// "state<hash>".  We only read the change file, never truncate or remove
// it: an open channel that keeps its position is what stops a line from
// being read twice.
//
// The script is started from an argument vector, never through a shell, so
// no root, path or pattern text can change what runs.
//
// A root is named by its archive hash.  Everything runs on the scheduler
// thread of the root's host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "lwt/lwt.hpp"
#include "system/system.hpp"

namespace Fswatchold {

// Whether a watcher serves the root from now on.  False when `watch` is off
// or neither the watcher program nor the script can be run.  A root already
// served is reset (the program) or drained (the script): the caller scans
// it in full next.  The program's failures are its Util::Fatal errors.
bool start(const std::string& hash, const Fspath& root);

// The paths changed in a root that start has made served, since the last
// call.
std::vector<Path> getChanges(const std::string& hash);

// Resolved once changes are known to exist (or may exist).  Util::Fatal
// "No file monitoring helper program found" when nothing serves the root.
Lwt::Promise<Lwt::Unit> wait(std::string hash);

// The script's command: the change file it writes and its argument vector
// ("python", the script, the root, "--outfile" file, "--statefile" file,
// "--follow" pattern for each `follow` pattern, then each `path` text).
struct WatcherCommand {
  std::string changeFile;
  std::vector<std::string> argv;
};
// Nothing when the script is not beside our executable.
std::optional<WatcherCommand> watchercmd(const std::string& hash, const std::string& root);
// The state directory joined with prefix + hash.
std::string watcherTemp(const std::string& hash, const std::string& prefix);

// The script's side of a served root.
struct LegacyWatcher {
  std::string changeFile;
  System::in_chan channel;  // null until the change file exists
  std::string buffer;       // an incomplete last line
  std::vector<std::string> lines;  // complete lines not handed out, newest first
};
// Opens the change file once it exists, then reads what it holds now.
void readChanges(LegacyWatcher& w);
// Reads the channel up to its current end: each complete line is added to
// w.lines, a partial one stays in w.buffer.
void readAvailableLinesFromWatcher(LegacyWatcher& w);

// The lines sorted by bytes, each dropped that the next one covers: equal
// to it, or a directory of which the next line names something inside
// ("a" before "a/b", but not "a" before "ab").
std::vector<std::string> trim_duplicates(std::vector<std::string> lines);

// Tests: where the script is looked for and which interpreter runs it
// (empty: the executable's directory and "python"), and the poll interval
// of wait (0: 5 seconds).
struct TestSettings {
  std::string scriptDir;
  std::string interpreter;
  double pollInterval = 0;
};
void setForTests(TestSettings s);
// Tests: forgets every served root; the scripts started are sent nothing
// more (their input is closed) and reaped.
void resetForTests();

}  // namespace Fswatchold
