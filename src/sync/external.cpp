/*
 * Runs a command line through the shell and turns its output and exit status into one text, and
 * also expands command templates. runExternalProgram picks one of two routes: a coroutine that
 * starts the child on two pipes, drains both together, closes them and then waits for the child,
 * or a blocking route for native Windows. The two template functions share one matcher, so filling
 * a template and asking whether it uses a name agree.
 */
#include "sync/external.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "zbase/util.hpp"

using Lwt_unix::closeQuietly;
using System::closeQuietly;

namespace External {

using Lwt::Promise;
using Lwt::Unit;

namespace {

bool exitedWithZero(const System::process_status& st) {
  return st.kind == System::process_status::Kind::Exited && st.code == 0;
}

// The bytes up to the end of fd, as lines joined by "\n": only a final line
// end is dropped.
Promise<std::string> readToEnd(Lwt_unix::wrappedFd fd) {
  auto buf = std::make_shared<std::string>(Lwt_unix::kBufferSize, '\0');
  std::string text;
  for (;;) {
    Promise<int> r = Lwt_unix::read(fd, buf, 0, Lwt_unix::kBufferSize);
    int n = co_await r;
    if (n == 0) break;
    text.append(buf->data(), static_cast<std::size_t>(n));
  }
  // "a\n\n" gives "a\n", the same text that readChannelTillEof builds from these bytes.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  co_return text;
}

// Waits for the child without holding up the other threads: once both its
// pipes have ended it is normally gone or about to go.
Promise<System::process_status> reap(System::pid_type pid) {
  // The waits run 1, 2, 4 and so on up to 64 ms, then stay at 100 ms: a quick exit is noticed
  // early and a slow one costs few wake-ups.
  double delay = 0.001;
  for (;;) {
    std::optional<System::process_status> st = System::waitpid(pid, true);
    if (st) co_return *st;
    Promise<Unit> s = Lwt_unix::sleep(delay);
    co_await s;
    delay = std::min(delay * 2, 0.1);
  }
}

std::string joinWindowsText(const std::string& command, const std::string& out, const System::process_status& st) {
  std::string text = command;
  if (!out.empty()) text += "\n\n" + out;
  if (!exitedWithZero(st)) text += "\n\n" + Util::process_status_to_string(st);
  return text;
}

// Output "x\n" and error text "y\n" with exit code 0 give "x\n\nError Output:y". Trimming comes
// first so that a stream of blanks counts as empty.
std::string joinUnixText(const std::string& rawOut, const std::string& rawErr, const System::process_status& st) {
  std::string out = Util::trimWhitespace(rawOut);
  std::string err = Util::trimWhitespace(rawErr);
  std::string text;
  if (err.empty())
    text = out;
  else if (out.empty())
    text = err;
  else
    text = out + "\n\nError Output:" + err;
  if (!exitedWithZero(st)) text += "\n\n" + Util::process_status_to_string(st);
  return text;
}

// Not a coroutine: the work is over before the promise is returned, and exceptions are put into it
// so that callers meet failures as on the other route.
Promise<Result> runWindowsStyle(const std::string& command) {
  try {
    Util::debug("external", [] { Util::msg("Executing external program windows-style\n"); });
    System::in_chan c = System::open_process_in("\"" + command + "\"");
    std::string out = readChannelTillEof(c);
    System::process_status st = System::close_process_in(c);
    return Lwt::return_(Result(st, joinWindowsText(command, out, st)));
  } catch (...) {
    return Lwt::fail<Result>(std::current_exception());
  }
}

Promise<Result> runUnixStyle(std::string command) {
  // The program's standard input is the empty file: one that reads it must
  // not wait for us.
  System::file_descr devnull = System::openfile(System::fspathFromString("/dev/null"), {System::DescrFlag::rdonly}, 0);
  std::pair<Lwt_unix::wrappedFd, int> outPipe, errPipe;
  System::pid_type pid = -1;
  try {
    outPipe = Lwt_unix::pipe_in();
    errPipe = Lwt_unix::pipe_in();
    pid = System::create_process("/bin/sh", {"/bin/sh", "-c", command}, devnull, outPipe.second, errPipe.second);
  } catch (...) {
    System::closeQuietly(devnull);
    if (outPipe.first) {
      System::closeQuietly(outPipe.second);
      closeQuietly(outPipe.first);
    }
    if (errPipe.first) {
      System::closeQuietly(errPipe.second);
      closeQuietly(errPipe.first);
    }
    throw;
  }
  System::closeQuietly(devnull);
  // Our copies of the write ends must go before reading starts: a pipe ends only when its last
  // writer closes, so readToEnd would otherwise wait for ever.
  System::closeQuietly(outPipe.second);
  System::closeQuietly(errPipe.second);

  std::vector<std::string> texts;
  // C++ allows no co_await in a handler, so the error is kept here until the child has been waited
  // for.
  std::exception_ptr failure;
  try {
    Promise<std::vector<std::string>> both = readChannelsTillEof({outPipe.first, errPipe.first});
    texts = co_await both;
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed before the wait: after a failed read, a child still writing then gets an error instead
  // of blocking on a full pipe and holding up reap.
  closeQuietly(outPipe.first);
  closeQuietly(errPipe.first);
  // Reaped even after a read failure, so no zombie is left behind.
  Promise<System::process_status> waited = reap(pid);
  System::process_status st = co_await waited;
  if (failure) std::rethrow_exception(failure);
  co_return Result(st, joinUnixText(texts[0], texts[1], st));
}

// The longest name that starts at tmpl[i], or nullptr.
const std::string* variableAt(const std::string& tmpl, std::size_t i, const std::vector<std::string>& names) {
  // Needs i within tmpl, or compare throws; a name cut off by the end does not match. Empty names
  // are skipped because they would match everywhere and stop the callers' scans from advancing.
  // The result points into names.
  const std::string* best = nullptr;
  for (const auto& n : names)
    if (!n.empty() && tmpl.compare(i, n.size(), n) == 0 && (!best || n.size() > best->size())) best = &n;
  return best;
}

}  // namespace

std::string fillTemplate(const std::string& tmpl, const std::vector<std::string>& names,
                         const std::function<std::string(const std::string&)>& value) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (const std::string* n = variableAt(tmpl, i, names)) {
      out += value(*n);
      i += n->size();
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

bool templateUses(const std::string& tmpl, const std::vector<std::string>& names, const std::string& name) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Steps over whole variables as fillTemplate does: with the names CURRENTARCH and
    // CURRENTARCHOPT, the template "CURRENTARCHOPT" uses only the longer one.
    const std::string* n = variableAt(tmpl, i, names);
    if (!n) {
      i++;
      continue;
    }
    if (*n == name) return true;
    i += n->size();
  }
  return false;
}

std::string readChannelTillEof(const System::in_chan& c) {
  std::vector<std::string> lines;
  for (;;) {
    try {
      lines.push_back(c->input_line());
    } catch (const EndOfFile&) {
      break;
    }
  }
  return Util::concatmap<std::string>("\n", [](const std::string& l) { return l; }, lines);
}

Promise<std::vector<std::string>> readChannelsTillEof(std::vector<Lwt_unix::wrappedFd> fds) {
  // Every reader starts before any is awaited, so a full pipe never waits
  // for one that is read later.
  std::vector<Promise<std::string>> readers;
  readers.reserve(fds.size());
  for (const auto& fd : fds) readers.push_back(readToEnd(fd));
  std::vector<std::string> texts;
  std::exception_ptr failure;
  for (auto& r : readers) {
    try {
      std::string t = co_await r;
      texts.push_back(std::move(t));
    } catch (...) {
      // The first error in the order of fds wins, but the other readers are still awaited, so none
      // is using its descriptor when the caller closes it.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return texts;
}

Promise<Result> runExternalProgram(std::string command) {
  if (Util::osKind() == Util::OsKind::Win32 && !Util::onCygwin()) return runWindowsStyle(command);
  return runUnixStyle(std::move(command));
}

}  // namespace External
