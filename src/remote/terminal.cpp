#include "remote/terminal.hpp"

#include <cerrno>
#include <memory>

#include "system/system_impl.hpp"
#include "zbase/errors.hpp"
#include "zbase/rx.hpp"
#include "zbase/util.hpp"

namespace Terminal {

namespace {

void debugTerminal(const std::function<void()>& f) { Util::debug("terminal", f); }

// ------------------------------------------------------------ platform operations

// (master, slave), both close-on-exec and neither our controlling terminal.
// Windows has no pseudo-terminals.
std::pair<int, int> openpty() {
  if (Util::osKind() == Util::OsKind::Win32) throw OsError(ENOSYS, "openpty", "");
  return System_impl::openPty();
}

// ------------------------------------------------------------ reading prompts

// Reads the terminal until a prompt (anything but a lone "\r\n") or end of
// file.  With a watch, waits for the terminal to be readable first and
// reads only if the watch is not abandoned yet, so an abandoned wait
// consumes nothing; the watch tells whether a read is under way.
struct Watch {
  bool abandoned = false;
  bool reading = false;
};

Lwt::Promise<std::optional<std::string>> readPrompt(Lwt_unix::wrappedFd term, std::shared_ptr<Watch> watch) {
  auto buf = std::make_shared<std::string>(kPromptBufferSize, '\0');
  for (;;) {
    if (watch) {
      Lwt::Promise<Lwt::Unit> readable = Lwt_unix::wait_read(term);
      co_await readable;
      if (watch->abandoned) co_return std::nullopt;
      watch->reading = true;
    }
    Lwt::Promise<int> reading = Lwt_unix::read(term, buf, 0, kPromptBufferSize);
    int n = co_await reading;
    if (watch) watch->reading = false;
    if (n == 0) co_return std::nullopt;
    std::string text = buf->substr(0, static_cast<std::size_t>(n));
    if (text == "\r\n") continue;
    co_return text;
  }
}

// Whether fd has bytes (or its end) to read now, without waiting.
bool readableNow(const Lwt_unix::wrappedFd& fd) {
  return System_impl::readableNow(Lwt_unix::unix_fd(fd));
}

// Overwrites a secret in place; the volatile stores are not optimised away.
void overwrite(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

struct Overwritten {
  std::shared_ptr<std::string> secret;
  ~Overwritten() { overwrite(*secret); }
};

// The text is shared so that the caller can overwrite it after a write that
// failed half way.
Lwt::Promise<Lwt::Unit> writeAll(Lwt_unix::wrappedFd term, std::shared_ptr<std::string> text) {
  const std::string& s = *text;
  std::size_t done = 0;
  while (done < s.size()) {
    Lwt::Promise<int> writing =
        Lwt_unix::write(term, s, static_cast<int>(done), static_cast<int>(s.size() - done));
    int n = co_await writing;
    done += static_cast<std::size_t>(n);
  }
}

Lwt::Promise<Lwt::Unit> relayLoop(Lwt_unix::wrappedFd term, AnswerCallback callback) {
  for (;;) {
    Lwt::Promise<std::optional<std::string>> reading = readPrompt(term, nullptr);
    std::optional<std::string> prompt = co_await reading;
    if (!prompt) {
      debugTerminal([] { Util::msg("end of file on the terminal\n"); });
      co_return;
    }
    debugTerminal([&] { Util::msg("prompt %s\n", "\"" + Util::escaped(*prompt) + "\""); });
    std::string answer = callback(*prompt);
    // The answer may be a password: it is written, never shown, and our
    // copies of it are overwritten once it has been written.
    auto line = std::make_shared<std::string>();
    line->reserve(answer.size() + 1);
    line->append(answer).push_back('\n');
    overwrite(answer);
    Overwritten guard{line};
    Lwt::Promise<Lwt::Unit> writing = writeAll(term, line);
    co_await writing;
  }
}

// Nobody waits for the relay: a failure of its own (the terminal closed
// under it, a callback that raised) ends it and is traced, instead of
// being raised out of whatever scheduler run notices it.
Lwt::Promise<Lwt::Unit> relay(Lwt_unix::wrappedFd term, AnswerCallback callback) {
  std::exception_ptr err;
  try {
    Lwt::Promise<Lwt::Unit> loop = relayLoop(term, std::move(callback));
    co_await loop;
  } catch (...) {
    err = std::current_exception();
  }
  if (!err) co_return;
  std::string text = "unknown error";
  try {
    std::rethrow_exception(err);
  } catch (const Util::Fatal& f) {
    text = f.text;
  } catch (const Util::Transient& t) {
    text = t.text;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  debugTerminal([&] { Util::msg("the prompt relay stops: %s\n", text); });
}

Lwt::Promise<std::optional<std::string>> whenReadable(Lwt_unix::wrappedFd input) {
  Lwt::Promise<Lwt::Unit> readable = Lwt_unix::wait_read(input);
  co_await readable;
  co_return std::nullopt;
}

bool matches(const char* pattern, const std::string& s) {
  return Rx::match_string(Rx::rx(pattern), s);
}

}  // namespace

std::pair<std::optional<Lwt_unix::wrappedFd>, System::pid_type> create_session(const std::string& program,
                                                                               const std::vector<std::string>& args,
                                                                               System::file_descr in,
                                                                               System::file_descr out,
                                                                               System::file_descr err) {
  // Windows has no pseudo-terminals: the shell shares our console and asks
  // its questions there.
  if (Util::osKind() == Util::OsKind::Win32) return {std::nullopt, System::create_process(program, args, in, out, err)};
  std::pair<int, int> pty;
  try {
    pty = openpty();
  } catch (const OsError& e) {
    debugTerminal([&] { Util::msg("no pseudo-terminal (%s): plain child\n", e.what()); });
    return {std::nullopt, System::create_process(program, args, in, out, err)};
  }
  auto [master, slave] = pty;

  const System::pid_type pid = System_impl::startOnTerminal(master, slave, program, args, in, out, err);
  debugTerminal([&] { Util::msg("started %s (pid %d) on a pseudo-terminal\n", program, pid); });
  return {Lwt_unix::wrap_own_fd(master), pid};
}

Lwt::Promise<Lwt::Unit> handlePasswordRequests(const Lwt_unix::wrappedFd& term, AnswerCallback callback) {
  return relay(term, std::move(callback));
}

std::optional<std::string> termInput(const Lwt_unix::wrappedFd& term, const Lwt_unix::wrappedFd& input) {
  auto watch = std::make_shared<Watch>();
  Lwt::Promise<std::optional<std::string>> fromTerm = readPrompt(term, watch);
  Lwt::Promise<std::optional<std::string>> fromInput = whenReadable(input);
  Lwt::Promise<std::optional<std::string>> first = Lwt::choose(std::vector{fromTerm, fromInput});
  Lwt_unix::run(first);
  // The terminal wins when it is ready too: its wait may not have been
  // served in the turn that saw the input, and a read once started must be
  // finished here, or the prompt it takes would be lost.
  for (int turns = 0; fromTerm.is_pending() && !watch->reading && turns < 2 && readableNow(term); turns++)
    Lwt_unix::run(Lwt_unix::yield());
  watch->abandoned = true;
  if (fromTerm.is_pending() && watch->reading) Lwt_unix::run(fromTerm);
  if (fromTerm.is_resolved()) return fromTerm.value();
  if (fromTerm.is_failed()) std::rethrow_exception(fromTerm.error());
  return std::nullopt;
}

bool password(const std::string& s) { return matches(".*assword:[ ]*", s); }
bool passphrase(const std::string& s) { return matches("Enter passphrase for key.*", s); }
bool authenticity(const std::string& s) {
  return matches("The authenticity of host .* continue connecting \\(yes/no\\)\\? ", s);
}

}  // namespace Terminal
