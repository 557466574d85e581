/*
 * Converts run-time failures into Util's two error kinds, prints to the console around a one-line
 * status text, and holds the replaceable hooks and the exit sequence. Both public conversions go
 * through convert, which reports a converted error to the exn debug category and then throws, so a
 * debug hook has to be installed before errors are converted. msgText takes the status text off
 * standard output, writes to standard error and puts the status back. The status text, formatter
 * sink, hooks and exit list are process-wide statics.
 */
#include "zbase/util.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/system_impl.hpp"

// ---------------------------------------------------------------- errors.hpp

OsError::OsError(int c, std::string cl, std::string a)
    : code(c), call(std::move(cl)), arg(std::move(a)) {
  // Reads the members, since cl and a have been moved from by now.
  text_ = "Unix_error(" + message() + ", " + call + ", " + arg + ")";
}

std::string OsError::message() const { return std::strerror(code); }

bool OsError::named() const { return System_impl::errnoName(code) != nullptr; }

namespace Util {

// ---------------------------------------------------------------- errors

const char* errorKindName(ErrorKind k) { return k == ErrorKind::Fatal ? "Fatal" : "Transient"; }

void debugExn(const std::string& line) {
  debug("exn", [&] { msgText(line); });
}

namespace {

[[noreturn]] void raise(ErrorKind kind, const std::string& text) {
  if (kind == ErrorKind::Fatal) throw Fatal(text);
  throw Transient(text);
}

// Shared by encodeException (fromEncode) and the two conversions; the
// differences are the unnamed-code suffix, InvalidArgument and EndOfFile.
[[noreturn]] void convert(const std::string& ctx, ErrorKind kind, std::exception_ptr e, bool fromEncode) {
  const char* kindName = errorKindName(kind);
  // The debug line goes out before the throw, as the original exception's type is lost afterwards.
  auto logAndRaise = [&](PrintfFormat<const char*, std::string> debugFormat, const std::string& text) {
    debug("exn", [&] { msgText(Util::sprintf(debugFormat, kindName, text)); });
    raise(kind, text);
  };
  try {
    std::rethrow_exception(e);
  } catch (const OsError& err) {
    std::string text = "Error in " + ctx + ":\n" + err.message() + " [" + err.call + "(" + err.arg + ")]";
    // For context saving, call open and argument /x, the text is "Error in saving:", a new line,
    // the system's message and [open(/x)]; the number is added when errnoName has no name for the
    // code.
    if (fromEncode && !err.named()) text += " (code " + std::to_string(err.code) + ")";
    logAndRaise("Converting a Unix error to %s:\n%s\n", text);
  } catch (const Transient& t) {
    // The text is kept as it is and ctx goes into the debug line alone, so nested conversions do
    // not pile up context phrases.
    if (kind == ErrorKind::Fatal)
      debug("exn", [&] {
        msgText(Util::sprintf("In %s: Converting a Transient error to %s:\n%s\n", ctx, kindName, t.text));
      });
    else
      debug("exn", [&] { msgText(Util::sprintf("In %s: Propagating Transient error\n", ctx)); });
    raise(kind, t.text);
  } catch (const NotFound&) {
    logAndRaise("Converting a Not_found to %s:\n%s\n", "Not_found raised in " + ctx + " (this indicates a bug!)");
  } catch (const InvalidArgument& err) {
    if (!fromEncode) throw;
    logAndRaise("Converting an Invalid_argument to %s:\n%s\n",
                "Invalid_argument(" + err.text + ") raised in " + ctx + " (this indicates a bug!)");
  } catch (const EndOfFile&) {
    if (fromEncode) throw;
    logAndRaise("Converting an End_of_file to %s:\n%s\n",
                "End_of_file exception raised in " + ctx + " (this indicates a bug!)");
  } catch (const SysError& err) {
    logAndRaise("Converting a Sys_error to %s:\n%s\n", "Error in " + ctx + ":\n" + err.text);
  } catch (const BlockedIo&) {
    logAndRaise("Converting a Sys_blocked_io to %s:\n%s\n", "Blocked IO error in " + ctx);
  }
  // Anything else, Util::Fatal included, passes unchanged.
  std::rethrow_exception(e);
}

}  // namespace

void encodeException(const std::string& ctx, ErrorKind kind, std::exception_ptr e) {
  convert(ctx, kind, e, true);
}

void convertUnixErrorsToExn(const std::string& ctx, ErrorKind kind, std::exception_ptr e) {
  convert(ctx, kind, e, false);
}

// e must hold an exception: std::rethrow_exception on a null pointer is undefined.
std::optional<std::string> transientText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Transient& t) {
    return t.text;
  } catch (...) {
    return std::nullopt;
  }
}

void ignoreTransientErrors(const std::function<void()>& f) {
  try {
    f();
  } catch (const Transient&) {
  }
}

std::string printException(const std::exception& e) {
  // Fatal and Transient are tested before their base NamedException; otherwise they would print as
  // Util.Fatal("text") instead of the bare text.
  if (auto* f = dynamic_cast<const Fatal*>(&e)) return f->text;
  if (auto* t = dynamic_cast<const Transient*>(&e)) return t->text;
  if (auto* n = dynamic_cast<const NamedException*>(&e))
    return std::string(n->registeredName()) + "(\"" + escaped(n->what()) + "\")";
  return e.what();
}

std::string printException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return printException(ex);
  } catch (...) {
    return "(unknown exception)";
  }
}

// ---------------------------------------------------------------- messages

namespace {
std::string& infos() {
  static std::string s;
  return s;
}
}  // namespace

void clear_infos() {
  const std::string& s = infos();
  if (s.empty()) return;
  // Six bytes of status become a carriage return, six spaces and another return. The stored text
  // is kept, so show_infos can draw it again.
  std::string blank = "\r" + std::string(s.size(), ' ') + "\r";
  std::fwrite(blank.data(), 1, blank.size(), stdout);
  std::fflush(stdout);
}

void show_infos() {
  const std::string& s = infos();
  if (s.empty()) return;
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void set_infos(const std::string& s) {
  if (s == infos()) return;
  // Has to run before the assignment, because the number of blanks comes from the old text: going
  // from Scanning to Done must wipe eight columns, not four.
  clear_infos();
  infos() = s;
  show_infos();
}

void msgText(const std::string& text) {
  // clear_infos flushes standard output, so the blanks are sent before the message is.
  clear_infos();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  show_infos();
}

namespace {
// The formatter's sink: null means standard output.
std::string*& formatterSink() {
  static std::string* sink = nullptr;
  return sink;
}
}  // namespace

void formatText(const std::string& text) {
  if (std::string* sink = formatterSink())
    *sink += text;
  else
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string format_to_string(const std::function<void()>& f) {
  std::string out;
  std::string* previous = formatterSink();
  // Points at a local string. restore is declared after out and so destroyed first, which means
  // the sink does not outlive the string, and nested calls give the outer string back.
  formatterSink() = &out;
  struct Restore {
    std::string* previous;
    ~Restore() { formatterSink() = previous; }
  } restore{previous};
  f();
  return out;
}

void flush() {
  if (!formatterSink()) std::fflush(stdout);
}

// ---------------------------------------------------------------- hooks

namespace {
WarningPrinter& warningHook() {
  static WarningPrinter h;
  return h;
}
DebugHook& debugHook() {
  static DebugHook h;
  return h;
}
std::function<std::string(const std::string&)>& zintraDirFn() {
  static std::function<std::string(const std::string&)> f;
  return f;
}
std::vector<std::function<void()>>& exitHooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}
}  // namespace

void setWarnPrinter(WarningPrinter p) { warningHook() = std::move(p); }

void warn(const std::string& text) {
  if (warningHook()) warningHook()(text);
}

void setDebugHook(DebugHook h) { debugHook() = std::move(h); }

void debug(const std::string& category, const std::function<void()>& producer) {
  // Trace installs its printer while the modules start; a call before that
  // is a start-up order mistake.
  assert(debugHook() && "Util::debug before Trace::init installed the debug printer");
  // With assertions compiled out, a debug call without a hook is dropped.
  if (debugHook()) debugHook()(category, producer);
}

void supplyFileInZintraDirFn(std::function<std::string(const std::string&)> f) { zintraDirFn() = std::move(f); }

std::string fileInZintraDir(const std::string& name) {
  // A start-up order mistake in every build: a path made up here would put
  // profiles and archives somewhere else, and a Fatal could be caught and
  // shown as an ordinary error.
  if (!zintraDirFn()) {
    static const char text[] = "Util.fileInZintraDir called before the driver supplied the state directory\n";
    // The length leaves out the terminating zero byte. abort then ends the process without running
    // the exit hooks.
    System_impl::writeStderrRaw(text, sizeof text - 1);
    std::abort();
  }
  return zintraDirFn()(name);
}

// ---------------------------------------------------------------- process exit

void atExit(std::function<void()> hook) { exitHooks().push_back(std::move(hook)); }

void exit(int status) {
  auto& hooks = exitHooks();
  while (!hooks.empty()) {
    auto hook = std::move(hooks.back());
    // Removed before it runs, so a hook that calls exit again continues with the remaining ones
    // and does not repeat itself. Moving it out first also keeps it valid if it registers another
    // hook and the vector reallocates.
    hooks.pop_back();
    try {
      hook();
    } catch (...) {
      // A failing clean-up must not keep the process from ending.
    }
  }
  // Flushed after the hooks, which may still print.
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void init() {
  // The platform tag is fixed now, so an unknown platform stops start-up.
  (void)osKind();
}

}  // namespace Util
