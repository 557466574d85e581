/*
 * Runs a helper process that watches the file system and talks to it in lines over two pipes. One
 * Conn, held in the shared state, is the live link: requests write a command with emitCmd and,
 * where a reply is due, block in readLine, while the reader coroutine splits the input into lines
 * and hands over one reply at a time. Scan commands are sent only between startScanning and
 * stopScanning. A failure on either pipe or an unexpected reply drops the connection, after which
 * start may launch a new process. init must run first, since it creates the preference that start
 * reads.
 */
#include "fs/fswatch.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "lwt/lwt_unix.hpp"
#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

using Lwt_unix::closeQuietly;
using System::closeQuietly;

namespace Fswatch {

namespace {

using Lwt::Promise;
using Lwt::Unit;

const char* const kNotRunning = "File monitoring helper program not running";

// No line of the protocol comes near this (a quoted path is at most three
// times its length); a longer one is a broken watcher, not a reply to hold.
constexpr std::size_t kMaxLine = std::size_t(1) << 20;

[[noreturn]] void lineTooLong(const std::string& line) {
  auto sp = line.find(' ');
  // For a line without a space sp is npos, so min gives 64 and the message still quotes only the
  // head of the line.
  std::string word = line.substr(0, std::min<std::size_t>(sp, 64));
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1, 64) + "...";
  throw Util::Fatal(Util::sprintf("Unexpected response '%s %s' from the filesystem watcher (expected %s)", word, rest,
                                  Util::sprintf("a line of at most %d bytes", kMaxLine)));
}

// Waiters woken together.
struct Condition {
  std::vector<Promise<Unit>> waiters;
  Promise<Unit> wait() {
    auto p = Lwt::wait<Unit>();
    waiters.push_back(p);
    return p;
  }
  void signal() {
    // The list is taken out before the loop because a woken waiter may run at once and call wait
    // again; it then joins the next signal instead of changing the vector being walked.
    auto l = std::move(waiters);
    waiters.clear();
    for (auto& p : l) Lwt::wakeup(p, Lwt::unit);
  }
  // The same from the next turn of the scheduler.  The reader wakes the
  // waiters for changes this way: a waiter that goes on to a request would
  // otherwise wait, inside the reader, for the reply that only the reader
  // can deliver.
  void signalLater();
};

// The list is taken by value so that the coroutine's own frame owns the promises across the yield.
Promise<Unit> wakeLater(std::vector<Promise<Unit>> l) {
  co_await Lwt_unix::yield();
  for (auto& p : l) Lwt::wakeup(p, Lwt::unit);
}

void Condition::signalLater() {
  if (waiters.empty()) return;
  auto l = std::move(waiters);
  waiters.clear();
  wakeLater(std::move(l));
}

struct watcherConnection {
  Lwt_unix::wrappedFd output;
  Condition changes;
  Condition lineReady;
  Condition lineTaken;
  // A one-place hand-over from the reader to readLine. A line is cleared when taken; a failure
  // stays, so every later readLine on this connection raises it again.
  std::optional<std::variant<std::string, std::exception_ptr>> pending;
  // Ours, beside the record: the read end, the process, and whether the
  // connection was dropped (the reader then stops handing lines over).
  Lwt_unix::wrappedFd input;
  System::pid_type pid = -1;
  bool dropped = false;
};
using Conn = std::shared_ptr<watcherConnection>;

struct State {
  // Empty until init runs; watch() dereferences it unchecked.
  std::optional<Prefs::Pref<bool>> watch;
  Conn connection;
  bool scanning = false;
  // The path given to the last startScanning; paths in scan commands are sent relative to it.
  std::string scanStart;
  std::vector<std::string> searchDirs;
  // Tells "not looked for yet" from "looked for and not found", which both leave location empty.
  bool searched = false;
  std::optional<std::string> location;
  // Processes of dropped connections whose exit status is still to be collected by reap.
  std::vector<System::pid_type> unreaped;
};

// Lives as long as the process, like the scheduler's tables.
State& st() {
  static State* s = new State;
  return *s;
}

// Keeps only the processes for which waitpid has no status yet, to be tried at the next call. An
// OsError also removes the entry, so a process that can't be waited for isn't retried for ever.
void reap() {
  auto& l = st().unreaped;
  std::erase_if(l, [](System::pid_type pid) {
    try {
      return System::waitpid(pid, true).has_value();
    } catch (const OsError&) {
      return true;
    }
  });
}

// Drops the connection: no watcher runs any more, the scan bracket (which
// belonged to it) is closed, and the reader is released.
void closeConnection(Conn c) {
  if (c->dropped) return;
  c->dropped = true;
  // By now a newer connection may be current; its state and scan bracket must survive the end of
  // an old one.
  if (st().connection == c) {
    st().connection.reset();
    st().scanning = false;
  }
  st().unreaped.push_back(c->pid);
  closeQuietly(c->output);
  closeQuietly(c->input);
  // The reader may be suspended until its last line is taken; this lets it run on, see dropped and
  // end.
  c->lineTaken.signal();
}

std::pair<std::string, std::string> splitLine(const std::string& l) {
  auto sp = l.find(' ');
  if (sp == std::string::npos) return {l, ""};
  return {l.substr(0, sp), l.substr(sp + 1)};
}

// One reader runs per connection until the stream ends, fails or is dropped. It reads up to 160
// bytes at a time, and line carries an unfinished line over to the next read. After handing over a
// reply it reads no further until that reply is taken, so pending is never overwritten.
Promise<Unit> reader(Conn c) {
  auto buf = std::make_shared<std::string>(160, '\0');
  std::string line;
  line.reserve(160);
  std::exception_ptr failure;
  try {
    bool stop = false;
    while (!stop) {
      int n = co_await Lwt_unix::read(c->input, buf, 0, 160);
      // The connection may have been dropped during the read; that is an ordinary end, not a
      // failure.
      if (c->dropped) break;
      if (n == 0) throw Util::Fatal("Filesystem watcher died unexpectively");
      for (int i = 0; i < n && !stop; i++) {
        char ch = (*buf)[i];
        if (ch != '\n') {
          if (line.size() >= kMaxLine) lineTooLong(line);
          line += ch;
          continue;
        }
        std::string l = std::move(line);
        line.clear();
        Util::debug("fswatch+", [&] { Util::msg(">> %s\n", l); });
        // Each line wakes these waiters, replies included, so waking up doesn't prove a change;
        // getChanges gives the answer.
        c->changes.signalLater();
        // This notice answers no request; handed over, it would be taken for the reply to the next
        // command.
        if (splitLine(l).first == "CHANGES") continue;
        // The wait is registered before lineReady is signalled, because the signal may run
        // readLine at once, and its lineTaken signal would otherwise find no waiter and leave the
        // reader stuck.
        auto taken = c->lineTaken.wait();
        c->pending = l;
        c->lineReady.signal();
        co_await taken;
        stop = c->dropped;
      }
    }
  } catch (const std::exception&) {
    if (!c->dropped) failure = std::current_exception();
  }
  if (failure) {
    // A read error reaches the requests as Util::Fatal, like every failure here.
    try {
      Util::convertUnixErrorsToExn("reading from filesystem watcher", Util::ErrorKind::Fatal, failure);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }
  closeConnection(c);
  reap();
  // Those waiting for changes are released without an error; their next request finds the
  // connection gone and raises.
  c->changes.signalLater();
  if (failure) {
    // Stored after the connection is closed but before the wake-up, so that readLine, which looks
    // at pending before dropped, raises the real cause and not just that no watcher runs.
    c->pending = failure;
    c->lineReady.signal();
  }
}

Conn current() {
  if (!st().connection) throw Util::Fatal(kNotRunning);
  return st().connection;
}

// Sends a whole line, which must end with a newline, looping because a write may take only part of
// it. Each write runs the scheduler, so other code, the reader included, may run before this
// returns. A failure drops the connection, since half a command may have been sent.
void emitCmd(Conn c, const std::string& line) {
  // The watcher may have gone while an earlier command ran the scheduler.
  if (c->dropped) throw Util::Fatal(kNotRunning);
  Util::debug("fswatch+", [&] { Util::msg("<< %s", line); });
  try {
    Util::convertUnixErrorsToFatal("sending command to filesystem watcher", [&] {
      int pos = 0, len = static_cast<int>(line.size());
      while (pos < len) pos += Lwt_unix::run(Lwt_unix::write(c->output, line, pos, len - pos));
    });
  } catch (const std::exception&) {
    closeConnection(c);
    throw;
  }
}

// Blocks the caller by running the scheduler until the reader delivers a line or a failure. The
// line may already be there, so pending is tested before any wait.
std::string readLine(Conn c) {
  while (!c->pending) {
    if (c->dropped) throw Util::Fatal(kNotRunning);
    try {
      Lwt_unix::run(c->lineReady.wait());
    } catch (const std::exception&) {
      // Interrupted: the reply would reach the next request instead.
      closeConnection(c);
      throw;
    }
  }
  if (auto* e = std::get_if<std::exception_ptr>(&*c->pending)) std::rethrow_exception(*e);
  std::string l = std::get<std::string>(*c->pending);
  // The place is emptied before the signal, because the reader may resume inside it and store the
  // next line, which a later reset would wipe out.
  c->pending.reset();
  c->lineTaken.signal();
  return l;
}

[[noreturn]] void badResponse(Conn c, const std::string& word, const std::string& rest,
                              const std::string& expected) {
  // After an unexpected line, replies can no longer be matched to requests, so the connection
  // isn't reused.
  closeConnection(c);
  if (word == "ERROR") {
    std::optional<std::string> text;
    try {
      text = unquote(rest);
    } catch (const InvalidArgument&) {
    }
    if (text)
      throw Util::Fatal("Filesystem watcher error: " + *text +
                        "\nThe watcher can be disabled by setting preference 'watch' to false");
  }
  throw Util::Fatal(
      Util::sprintf("Unexpected response '%s %s' from the filesystem watcher (expected %s)", word, rest, expected));
}

// Only the first word is compared; whatever follows it is ignored.
void readReply(Conn c, const std::string& expected) {
  auto [w, rest] = splitLine(readLine(c));
  if (w != expected) badResponse(c, w, rest, expected);
}

std::optional<std::string> findProgram() {
  std::string ext = Util::osKind() == Util::OsKind::Win32 ? ".exe" : "";
  // The name is the outer loop, so a program with the version in its name wins from any directory
  // over the plain name, even one in an earlier directory.
  for (const std::string& name :
       {std::string("zintra-fsmonitor-") + Zutil::majorVersion + ext, std::string("zintra-fsmonitor") + ext}) {
    for (auto& dir : st().searchDirs) {
      std::string p = System::fspathConcat(dir, name);
      try {
        if (System::file_exists(p)) return p;
      } catch (const SysError&) {
      }
    }
  }
  return std::nullopt;
}

const std::optional<std::string>& location() {
  if (!st().searched) {
    st().searched = true;
    st().location = findProgram();
  }
  return st().location;
}

Conn startProcess(const std::string& program) {
  auto [childIn, output] = Lwt_unix::pipe_out();
  auto [input, childOut] = Lwt_unix::pipe_in();
  System::pid_type pid = -1;
  try {
    Util::convertUnixErrorsToFatal("starting filesystem watcher",
                                   [&] { pid = System::create_process(program, {program}, childIn, childOut, 2); });
  } catch (const std::exception&) {
    System::closeQuietly(childIn);
    System::closeQuietly(childOut);
    closeQuietly(output);
    closeQuietly(input);
    throw;
  }
  // The parent must give up its copies of the child's ends: while it held childOut, the reader
  // would never see the end of the stream when the child dies.
  System::closeQuietly(childIn);
  System::closeQuietly(childOut);
  auto c = std::make_shared<watcherConnection>();
  c->output = output;
  c->input = input;
  c->pid = pid;
  st().connection = c;
  reader(c);
  return c;
}

// With a scan started at "a/b", "a/b/c" gives "c" and "a/b" gives the empty string. "a/bc" gives
// nothing, because the byte after the prefix must be '/'.
std::optional<std::string> relpath(const std::string& path) {
  const std::string& s = st().scanStart;
  if (s.empty()) return path;
  if (path == s) return std::string();
  if (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/')
    return path.substr(s.size() + 1);
  return std::nullopt;
}

void scanCommand(const std::string& word, const Path& path) {
  if (!st().connection || !st().scanning) return;
  auto r = relpath(path.toString());
  if (!r) return;  // not below the scan's start: the watcher has no name for it
  Conn c = st().connection;
  emitCmd(c, word + " " + quote(*r) + "\n");
  readReply(c, "OK");
}

// On Windows "C:/bin" and "\\host\share" pass, while "C:bin" and "/bin" don't, as both depend on
// the current drive or directory.
bool absoluteDir(const std::string& d) {
  if (Util::osKind() != Util::OsKind::Win32) return !d.empty() && d[0] == '/';
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (d.size() >= 2 && sep(d[0]) && sep(d[1])) return true;  // a share
  return d.size() >= 3 && std::isalpha(static_cast<unsigned char>(d[0])) && d[1] == ':' && sep(d[2]);
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

const Prefs::Pref<bool>& watch() { return *st().watch; }

// Makes a string fit for one field of a command: spaces separate fields and a newline ends the
// line, so both are escaped, as is '%' itself. "a b" becomes "a%20b". The loop variable is
// unsigned so that bytes from 128 up index hex correctly: 0xC3 gives "%C3".
std::string quote(const std::string& s) {
  static const char* const hex = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  for (unsigned char ch : s) {
    bool special = ch <= 32 || ch == '"' || ch == '%' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
                   ch == '`' || (ch >= '{' && ch <= '}') || ch >= 127;
    if (special) {
      r += '%';
      r += hex[ch >> 4];
      r += hex[ch & 15];
    } else {
      r += static_cast<char>(ch);
    }
  }
  return r;
}

std::string unquote(const std::string& s) {
  if (s.find('%') == std::string::npos) return s;
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // Two digits must follow: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) throw InvalidArgument("unquote");
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) throw InvalidArgument("unquote");
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return r;
}

// The program's own directory comes first, so between files of the same name the one beside the
// executable is preferred to one on PATH.
std::vector<std::string> searchDirectories(const std::string& exeDir, const std::optional<std::string>& pathVar) {
  std::vector<std::string> dirs;
  if (!exeDir.empty()) dirs.push_back(exeDir);
  if (pathVar) {
    for (auto& d : Util::splitIntoWords(*pathVar, Util::osKind() == Util::OsKind::Win32 ? ';' : ':'))
      dirs.push_back(d);
  }
  // Only absolute directories: an empty or relative entry ("." or "bin")
  // would take the watcher from wherever we happen to run.
  std::erase_if(dirs, [](const std::string& d) { return !absoluteDir(d); });
  return dirs;
}

// False means that watching is switched off or no program was found, which is no error; failures
// to launch or talk to the process are raised. A live connection is reused and told to forget what
// it holds under hash, and no reply is read for that.
bool start(const std::string& hash) {
  if (!Prefs::read(watch())) return false;
  reap();
  if (st().connection) {
    emitCmd(st().connection, "RESET " + quote(hash) + "\n");
    return true;
  }
  const auto& program = location();
  if (!program) return false;
  Conn c = startProcess(*program);
  emitCmd(c, "VERSION 1\n");
  if (Trace::enabled("fswatch")) {
    Util::msg("debugging enabled\n");
    emitCmd(c, "DEBUG\n");
  }
  readReply(c, "VERSION");
  return true;
}

bool running() { return st().connection != nullptr; }

// Without a connection this does nothing, and the later scan calls then do nothing either. The
// bracket counts as open only once the watcher has answered OK.
void startScanning(const std::string& hash, const Fspath& root, const Path& path) {
  if (!st().connection) return;
  Conn c = st().connection;
  emitCmd(c, "START " + quote(hash) + " " + quote(root.toString()) + " " + quote(path.toString()) + "\n");
  readReply(c, "OK");
  st().scanning = true;
  st().scanStart = path.toString();
}

void scanDirectory(const Path& path) { scanCommand("DIR", path); }

void followLink(const Path& path) { scanCommand("LINK", path); }

void stopScanning() {
  if (!st().connection || !st().scanning) return;
  // Cleared before the command is sent, so that a failed write can't leave the bracket open.
  st().scanning = false;
  emitCmd(st().connection, "DONE\n");
}

bool scanning() { return st().scanning; }

ScanGuard::ScanGuard(const std::string& hash, const Fspath& root, const Path& path) {
  startScanning(hash, root, path);
}

ScanGuard::~ScanGuard() {
  try {
    stopScanning();
  } catch (const std::exception&) {
    // The connection is dropped already; the next start runs a new watcher.
  }
}

Promise<Unit> wait(const std::string& hash) {
  Conn c = current();
  // Joined before the command goes out: emitCmd runs the scheduler, and a notice read meanwhile
  // would otherwise find nobody waiting.
  auto p = c->changes.wait();
  emitCmd(c, "WAIT " + quote(hash) + "\n");
  return p;
}

// The reply is a run of RECURSIVE lines, each with one quoted path, closed by DONE; a bare DONE
// gives an empty result.
std::vector<Path> getChanges(const std::string& hash) {
  if (!st().connection) throw Util::Fatal("No file monitoring helper program found");
  Conn c = st().connection;
  emitCmd(c, "CHANGES " + quote(hash) + "\n");
  std::vector<Path> res;
  for (;;) {
    auto [w, rest] = splitLine(readLine(c));
    if (w == "DONE") return res;
    if (w != "RECURSIVE") badResponse(c, w, rest, "RECURSIVE or DONE");
    std::optional<Path> p;
    try {
      p = Path::fromString(unquote(rest));
    } catch (const InvalidArgument&) {
    } catch (const Util::Transient&) {
    }
    // A path that can't be decoded ends the connection instead of being skipped, which would
    // silently lose a change.
    if (!p) badResponse(c, w, rest, "RECURSIVE or DONE");
    res.push_back(*p);
  }
}

// Processes already dropped stay listed for reap, and the preference keeps its value.
void resetForTests(std::vector<std::string> dirs) {
  if (st().connection) closeConnection(st().connection);
  st().scanning = false;
  st().scanStart.clear();
  st().searched = false;
  st().location.reset();
  st().searchDirs = std::move(dirs);
}

void init() {
  st().watch = Prefs::createBool(
      "watch", true, "!when set, use a file watcher process to detect changes",
      "Zintra uses a file watcher process, when available, to detect filesystem changes; this is used to speed up "
      "update detection, and for continuous synchronization (\\verb|-repeat watch| preference. Setting this flag to "
      "false disable the use of this process.");
  std::string exeDir;
  try {
    exeDir = System::fspathDirname(System::readlink("/proc/self/exe"));
  } catch (const OsError&) {
    try {
      auto args = System::argv();
      // A bare command name says nothing about its directory, so it is left out; a relative one is
      // filtered out by searchDirectories.
      if (!args.empty() && args[0].find('/') != std::string::npos) exeDir = System::fspathDirname(args[0]);
    } catch (const OsError&) {
    }
  }
  std::optional<std::string> pathVar;
  try {
    pathVar = System::getenv("PATH");
  } catch (const NotFound&) {
  }
  st().searchDirs = searchDirectories(exeDir, pathVar);
}

}  // namespace Fswatch
