/*
 * Serves a root, named by its hash, through one of two watchers and hides which one from the
 * caller. start tries Fswatch first and falls back to launching the Python script; the choice is
 * kept in the process-wide State, where getChanges and wait look it up. For Fswatch they only
 * forward the call. For the script both use readChanges, which gathers complete lines in the
 * LegacyWatcher: wait polls until there are some and leaves them in place, and getChanges takes
 * them out, trims them and turns them into paths.
 */
#include "update/fswatchold.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fs/fswatch.hpp"
#include "fs/os.hpp"
#include "fs/pred.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/zutil.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Fswatchold {

namespace {

constexpr double pollInterval = 5;

// A script we started: its pid, and the write end of its input, which we
// keep open (the script must not see the end of its input) but never use.
struct Started {
  System::pid_type pid;
  System::file_descr input;
};

// A hash in newWatchers is served by Fswatch, one in oldWatchers by the script. getChanges and
// wait look in newWatchers first, so that one wins if a hash is in both.
struct State {
  std::set<std::string> newWatchers;
  std::map<std::string, LegacyWatcher> oldWatchers;
  std::vector<Started> started;
  TestSettings test;
};
// Lives as long as the process.
State& st() {
  static State* s = new State;
  return *s;
}

void debug(const std::function<std::string()>& text) {
  if (!Trace::debugging()) return;
  Util::debug("fswatch", [&] { Util::msgText(text()); });
}

// Tries the test setting, then the link to the running executable, then argv[0] if it holds a
// slash. A bare name such as "zintra" tells no directory, so the answer is then empty.
std::string executableDir() {
  if (!st().test.scriptDir.empty()) return st().test.scriptDir;
  try {
    return System::fspathDirname(System::readlink("/proc/self/exe"));
  } catch (const OsError&) {
  }
  try {
    auto args = System::argv();
    if (!args.empty() && args[0].find('/') != std::string::npos) return System::fspathDirname(args[0]);
  } catch (const OsError&) {
  }
  return "";
}

// The command as a shell would show it, for the debug line only.
std::string showCommand(const std::vector<std::string>& argv) {
  return Util::concatmap<std::string>(" ", [](const std::string& a) { return Zutil::quotes(a); }, argv);
}

// Adds nothing to oldWatchers when there is no script to run; start reads success from that entry.
void startScript(const std::string& hash, const std::string& rootText) {
  auto cmd = watchercmd(hash, rootText);
  if (!cmd) return;
  debug([&] { return Util::sprintf("Starting watcher on fspath %s\n", Util::escaped(rootText)); });
  auto [childIn, ourEnd] = System::pipe();
  System::pid_type pid = -1;
  try {
    Util::convertUnixErrorsToFatal("starting filesystem watcher",
                                   [&] { pid = System::create_process(cmd->argv[0], cmd->argv, childIn, 1, 2); });
  } catch (const std::exception&) {
    System::close(childIn);
    System::close(ourEnd);
    throw;
  }
  // The child has its own copy of the read end. Our write end is kept in started, since closing it
  // would give the script the end of its input.
  System::close(childIn);
  st().started.push_back({pid, ourEnd});
  st().oldWatchers[hash] = LegacyWatcher{cmd->changeFile, nullptr, std::string(), {}};
  st().oldWatchers[hash].buffer.reserve(80);
}

}  // namespace

std::string watcherTemp(const std::string& hash, const std::string& prefix) {
  return Os::fileInZintraDir(prefix + hash);
}

std::optional<WatcherCommand> watchercmd(const std::string& hash, const std::string& root) {
  std::string script = System::fspathConcat(executableDir(), "fsmonitor.py");
  bool exists = false;
  try {
    // A system error in this check counts as no script, so start answers false instead of failing.
    exists = System::file_exists(script);
  } catch (const SysError&) {
  }
  if (!exists) return std::nullopt;
  WatcherCommand c;
  c.changeFile = watcherTemp(hash, "changes");
  std::string state = watcherTemp(hash, "state");
  std::string python = st().test.interpreter.empty() ? "python" : st().test.interpreter;
  c.argv = {python, script, root, "--outfile", c.changeFile, "--statefile", state};
  for (const std::string& pattern : Pred::extern_(Path::followPred())) {
    c.argv.push_back("--follow");
    c.argv.push_back(pattern);
  }
  for (const Path& p : Prefs::read(Globals::path())) c.argv.push_back(p.toString());
  debug([&] { return Util::sprintf("watchercmd = %s\n", showCommand(c.argv)); });
  return c;
}

bool start(const std::string& hash, const Fspath& root) {
  if (!Prefs::read(Fswatch::watch())) return false;
  if (Fswatch::start(hash)) {
    st().newWatchers.insert(hash);
    return true;
  }
  if (st().oldWatchers.count(hash)) {
    // A full scan follows: what was reported so far is of no use.
    getChanges(hash);
    return true;
  }
  startScript(hash, root.toString());
  return st().oldWatchers.count(hash) > 0;
}

// The channel keeps its position between calls, and so does the buffer. If the file holds
// "a/b\nc", the line "a/b" is complete and "c" waits; when "d\n" is appended, the next call
// completes "cd".
void readAvailableLinesFromWatcher(LegacyWatcher& w) {
  char buf[4096];
  for (;;) {
    std::size_t n = w.channel->input(buf, sizeof buf);
    if (n == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        w.lines.push_back(std::move(w.buffer));
        w.buffer.clear();
      } else {
        w.buffer += buf[i];
      }
    }
  }
}

void readChanges(LegacyWatcher& w) {
  if (!w.channel) {
    if (!System::file_exists(w.changeFile)) {
      debug([&] { return Util::sprintf("Waiting for change file %s\n", w.changeFile); });
      return;
    }
    w.channel = System::open_in_bin(w.changeFile);
  }
  readAvailableLinesFromWatcher(w);
}

// Sorting puts duplicates side by side, so comparing neighbours is enough for them. "ab", "a/b",
// "a", "a/b" sort to "a", "a/b", "a/b", "ab"; the first two are covered by their successors, which
// leaves "a/b" and "ab".
std::vector<std::string> trim_duplicates(std::vector<std::string> lines) {
  std::stable_sort(lines.begin(), lines.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size()) {
      const std::string& l = lines[i];
      const std::string& next = lines[i + 1];
      // Only a directory covers what lies inside it: "a" does not cover
      // "ab", another file.
      bool covered =
          next == l || (next.size() > l.size() && next.compare(0, l.size(), l) == 0 && next[l.size()] == '/');
      if (covered) continue;
    }
    out.push_back(lines[i]);
  }
  return out;
}

std::vector<Path> getChanges(const std::string& hash) {
  if (st().newWatchers.count(hash)) return Fswatch::getChanges(hash);
  auto it = st().oldWatchers.find(hash);
  if (it == st().oldWatchers.end()) throw Util::Fatal("No file monitoring helper program found");
  LegacyWatcher& w = it->second;
  readChanges(w);
  std::vector<std::string> lines(w.lines.begin(), w.lines.end());
  // Emptied before the lines are parsed, so a line that raises Fatal below is not met again by the
  // next call.
  w.lines.clear();
  std::vector<Path> out;
  for (const std::string& l : trim_duplicates(std::move(lines))) {
    try {
      out.push_back(Path::fromString(l));
    } catch (const Util::Transient& e) {
      throw Util::Fatal("The file watcher reported a change at '" + l + "', which is no path of the replica (" +
                        e.text + ")");
    } catch (const InvalidArgument&) {
      throw Util::Fatal("The file watcher reported a change at '" + l + "', which is no path of the replica");
    }
  }
  return out;
}

Lwt::Promise<Lwt::Unit> wait(std::string hash) {
  if (st().newWatchers.count(hash)) {
    Lwt::Promise<Lwt::Unit> p = Lwt::apply([&] { return Fswatch::wait(hash); });
    co_await p;
    co_return;
  }
  if (!st().oldWatchers.count(hash)) throw Util::Fatal("No file monitoring helper program found");
  for (;;) {
    // Looked up anew in each round, so no reference into the map is held across the sleep.
    LegacyWatcher& w = st().oldWatchers.at(hash);
    readChanges(w);
    if (!w.lines.empty()) co_return;
    double d = st().test.pollInterval > 0 ? st().test.pollInterval : pollInterval;
    debug([] { return Util::sprintf("Sleeping for %d seconds...\n", static_cast<int>(pollInterval)); });
    Lwt::Promise<Lwt::Unit> slept = Lwt_unix::sleep(d);
    co_await slept;
  }
}

void setForTests(TestSettings s) { st().test = std::move(s); }

void resetForTests() {
  st().newWatchers.clear();
  st().oldWatchers.clear();
  for (const Started& s : st().started) {
    try {
      // The input is closed before the wait: a script that runs until its input ends could
      // otherwise block waitpid forever.
      System::close(s.input);
      System::waitpid(s.pid);
    } catch (const OsError&) {
    }
  }
  st().started.clear();
}

}  // namespace Fswatchold
