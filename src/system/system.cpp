// The portable half of System: path helpers, buffered channels, channel
// openings, the process table.  Platform calls live in the back end.
#include "system/system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "system/digest.hpp"
#include "system/system_impl.hpp"
#include "zbase/util.hpp"

namespace System {

// ---------------------------------------------------------------- paths

fspath fspathFromString(const std::string& s) { return s; }
std::string fspathToPrintString(const fspath& p) { return p; }
std::string fspathToString(const fspath& p) { return p; }

std::string fspathToDebugString(const fspath& p) { return Util::escaped(p); }

fspath fspathConcat(const fspath& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

fspath fspathDirname(const fspath& p) {
  std::size_t n = p.size();
  while (n > 1 && p[n - 1] == '/') n--;  // trailing separators do not count
  if (n == 0) return ".";
  if (n == 1 && p[0] == '/') return "/";
  std::size_t slash = p.rfind('/', n - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && p[slash - 1] == '/') slash--;
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& suffix) { return p + suffix; }

// ---------------------------------------------------------------- errors

void sys_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const OsError& err) {
    throw SysError(err.arg.empty() ? err.message() : fmt::format("{}: {}", err.arg, err.message()));
  }
}

namespace {

constexpr std::size_t channelBufferSize = 65536;

// Descriptor failures on channels read as the system's message alone.
template <typename F>
auto channelCall(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const OsError& e) {
    throw SysError(e.message());
  }
}

[[noreturn]] void closedChannel() { throw SysError(std::strerror(EBADF)); }

}  // namespace

// ---------------------------------------------------------------- in_channel

// The buffer's file positions start where the descriptor stands, so that a
// seek inside the buffer finds the right bytes on a descriptor not at 0.
in_channel::in_channel(file_descr fd, bool owned)
    : fd_(fd), owned_(owned), offset_(System_impl::tellFd(fd)), buf_(new char[channelBufferSize]) {}

in_channel::~in_channel() {
  try {
    close();
  } catch (...) {
  }
}

std::size_t in_channel::fill() {
  if (closed_) closedChannel();
  std::size_t n = channelCall([&] { return System_impl::readFd(fd_, buf_.get(), channelBufferSize); });
  cur_ = 0;
  end_ = n;
  offset_ += std::int64_t(n);
  return n;
}

std::size_t in_channel::input(char* buf, std::size_t len) {
  if (len == 0) return 0;
  if (cur_ == end_) {
    if (closed_) closedChannel();
    if (len >= channelBufferSize) {
      // Big reads go straight to the caller's buffer.
      std::size_t n = channelCall([&] { return System_impl::readFd(fd_, buf, len); });
      offset_ += std::int64_t(n);
      cur_ = end_ = 0;  // the buffer no longer ends at offset_
      return n;
    }
    if (fill() == 0) return 0;
  }
  std::size_t n = std::min(len, end_ - cur_);
  std::memcpy(buf, buf_.get() + cur_, n);
  cur_ += n;
  return n;
}

void in_channel::really_input(char* buf, std::size_t len) {
  while (len > 0) {
    std::size_t n = input(buf, len);
    if (n == 0) throw EndOfFile();
    buf += n;
    len -= n;
  }
}

std::string in_channel::really_input_string(std::size_t len) {
  // Grown as the bytes come, so that a corrupt length over a short input
  // fails with EndOfFile instead of allocating it all first.
  constexpr std::size_t step = std::size_t(1) << 20;
  std::string s;
  while (s.size() < len) {
    std::size_t n = std::min(step, len - s.size());
    std::size_t at = s.size();
    s.resize(at + n);
    really_input(s.data() + at, n);
  }
  return s;
}

char in_channel::input_char() {
  if (cur_ == end_ && fill() == 0) throw EndOfFile();
  return buf_[cur_++];
}

std::string in_channel::input_line() {
  std::string line;
  bool any = false;
  for (;;) {
    if (cur_ == end_ && fill() == 0) {
      if (!any) throw EndOfFile();
      return line;
    }
    any = true;
    const char* start = buf_.get() + cur_;
    const void* nl = std::memchr(start, '\n', end_ - cur_);
    if (nl) {
      std::size_t n = static_cast<const char*>(nl) - start;
      line.append(start, n);
      cur_ += n + 1;
      return line;
    }
    line.append(start, end_ - cur_);
    cur_ = end_;
  }
}

void in_channel::seek(std::int64_t pos) {
  if (closed_) closedChannel();
  std::int64_t bufStart = offset_ - std::int64_t(end_);
  if (pos >= bufStart && pos <= offset_) {
    cur_ = std::size_t(pos - bufStart);  // still inside the buffer
    return;
  }
  channelCall([&] { return System_impl::seekFd(fd_, pos); });
  offset_ = pos;
  cur_ = end_ = 0;
}

std::int64_t in_channel::pos() const { return offset_ - std::int64_t(end_ - cur_); }

std::int64_t in_channel::length() const {
  if (closed_) closedChannel();
  return channelCall([&] { return System_impl::sizeFd(fd_); });
}

void in_channel::close() {
  if (closed_) return;
  closed_ = true;
  cur_ = end_ = 0;
  if (owned_) channelCall([&] { System_impl::closeFd(fd_); });
}

// ---------------------------------------------------------------- out_channel

out_channel::out_channel(file_descr fd, bool owned)
    : fd_(fd), owned_(owned), offset_(System_impl::writePosFd(fd)), buf_(new char[channelBufferSize]) {}

out_channel::~out_channel() {
  try {
    close();
  } catch (...) {
  }
}

void out_channel::writeSome(const char* data, std::size_t len) {
  while (len > 0) {
    std::size_t n = channelCall([&] { return System_impl::writeFd(fd_, data, len); });
    data += n;
    len -= n;
    offset_ += std::int64_t(n);
  }
}

namespace {
bool allZero(const char* p, std::size_t n) {
  static const char zeros[4096] = {};
  while (n > 0) {
    std::size_t k = n < sizeof zeros ? n : sizeof zeros;
    if (std::memcmp(p, zeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}
}  // namespace

void out_channel::writeAll(const char* data, std::size_t len) {
  if (holeBlock_ == 0) return writeSome(data, len);
  const std::size_t block = std::size_t(holeBlock_);
  while (len > 0) {
    // Where the next whole block starts, and whether it may become a hole:
    // only past what the file holds, where a hole reads as zeros.
    std::size_t skip = std::size_t((holeBlock_ - offset_ % holeBlock_) % holeBlock_);
    std::size_t at = skip;
    while (at + block <= len && !(offset_ + std::int64_t(at) >= written_ && allZero(data + at, block))) at += block;
    if (at + block > len) {
      writeSome(data, len);
      written_ = std::max(written_, offset_);
      endsInHole_ = false;
      return;
    }
    if (at > 0) writeSome(data, at);
    std::size_t end = at + block;
    while (end + block <= len && allZero(data + end, block)) end += block;
    offset_ += std::int64_t(end - at);
    channelCall([&] { return System_impl::seekFd(fd_, offset_); });
    written_ = std::max(written_, offset_);
    endsInHole_ = true;
    data += end;
    len -= end;
  }
}

// The buffer up to the last block boundary, the rest kept: a zero block
// split between two writes could not become a hole.
void out_channel::flushAligned() {
  const std::size_t keep = std::size_t((offset_ + std::int64_t(used_)) % holeBlock_);
  if (keep >= used_) return flush();
  const std::size_t n = used_ - keep;
  const std::int64_t start = offset_;
  try {
    writeAll(buf_.get(), n);
  } catch (...) {
    std::size_t done = std::size_t(offset_ - start);
    std::memmove(buf_.get(), buf_.get() + done, used_ - done);
    used_ -= done;
    throw;
  }
  std::memmove(buf_.get(), buf_.get() + n, keep);
  used_ = keep;
}

void out_channel::setLengthAfterHole() {
  if (!endsInHole_) return;
  channelCall([&] { System_impl::truncateFd(fd_, offset_); });
  endsInHole_ = false;
}

void out_channel::writeHoles() {
  flush();
  holeBlock_ = channelCall([&] { return System_impl::blockSizeFd(fd_); });
  // A preferred size beyond a quarter of the buffer would leave no whole
  // block in a write; holes of that size still save the space.
  holeBlock_ = std::clamp<std::int64_t>(holeBlock_, 512, std::int64_t(channelBufferSize / 4));
  written_ = channelCall([&] { return System_impl::sizeFd(fd_); });
}

void out_channel::output(const char* data, std::size_t len) {
  if (closed_) closedChannel();
  if (tap_) tap_(data, len);
  if (holeBlock_ > 0) {
    // Through the buffer, so that every write starts on a block boundary.
    while (len > 0) {
      if (used_ == channelBufferSize) flushAligned();
      std::size_t k = std::min(len, channelBufferSize - used_);
      std::memcpy(buf_.get() + used_, data, k);
      used_ += k;
      data += k;
      len -= k;
    }
    return;
  }
  if (used_ + len <= channelBufferSize) {
    std::memcpy(buf_.get() + used_, data, len);
    used_ += len;
    return;
  }
  flush();
  if (len >= channelBufferSize) {
    writeAll(data, len);
  } else {
    std::memcpy(buf_.get(), data, len);
    used_ = len;
  }
}

void out_channel::flush() {
  if (closed_) closedChannel();
  // What was written stays out of the buffer even when a later write fails.
  const std::int64_t start = offset_;
  try {
    writeAll(buf_.get(), used_);
    setLengthAfterHole();
  } catch (...) {
    std::size_t done = std::size_t(offset_ - start);
    std::memmove(buf_.get(), buf_.get() + done, used_ - done);
    used_ -= done;
    throw;
  }
  used_ = 0;
}

void out_channel::seek(std::int64_t pos) {
  flush();
  channelCall([&] { return System_impl::seekFd(fd_, pos); });
  offset_ = pos;
}

std::int64_t out_channel::pos() const { return offset_ + std::int64_t(used_); }

std::int64_t out_channel::length() {
  flush();
  return channelCall([&] { return System_impl::sizeFd(fd_); });
}

void out_channel::close() {
  if (closed_) return;
  std::exception_ptr failure;
  try {
    flush();
  } catch (...) {
    failure = std::current_exception();
  }
  closed_ = true;
  used_ = 0;
  if (owned_) {
    try {
      channelCall([&] { System_impl::closeFd(fd_); });
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- openings

namespace {

std::vector<DescrFlag> convFlags(const std::vector<ChannelFlag>& flags) {
  std::vector<DescrFlag> out;
  for (ChannelFlag f : flags) switch (f) {
      case ChannelFlag::rdonly: out.push_back(DescrFlag::rdonly); break;
      case ChannelFlag::wronly: out.push_back(DescrFlag::wronly); break;
      case ChannelFlag::append: out.push_back(DescrFlag::append); break;
      case ChannelFlag::creat: out.push_back(DescrFlag::creat); break;
      case ChannelFlag::trunc: out.push_back(DescrFlag::trunc); break;
      case ChannelFlag::excl: out.push_back(DescrFlag::excl); break;
      case ChannelFlag::nonblock: out.push_back(DescrFlag::nonblock); break;
      case ChannelFlag::binary:
      case ChannelFlag::text: break;  // one byte is one byte here
    }
  return out;
}

}  // namespace

namespace {

// Wraps a fresh descriptor in a channel; the descriptor is closed when the
// channel cannot be made.
template <typename Chan>
std::shared_ptr<Chan> wrap(file_descr fd) {
  try {
    return std::make_shared<Chan>(fd);
  } catch (...) {
    try {
      System_impl::closeFd(fd);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

in_chan open_in_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p) {
  try {
    return wrap<in_channel>(openfile(p, convFlags(flags), perm));
  } catch (...) {
    sys_error(std::current_exception());
  }
}

out_chan open_out_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p) {
  return open_out_at(noDir, p, flags, perm, p, false);
}

out_chan open_out_at(file_descr dir, const std::string& name, const std::vector<ChannelFlag>& flags, int perm,
                     const fspath& shown, bool nofollow) {
  std::vector<DescrFlag> f = convFlags(flags);
  if (nofollow) f.push_back(DescrFlag::nofollow);
  try {
    return wrap<out_channel>(openfileAt(dir, name, f, perm, shown));
  } catch (...) {
    sys_error(std::current_exception());
  }
}

in_chan open_in_bin(const fspath& p) { return open_in_gen({ChannelFlag::rdonly, ChannelFlag::binary}, 0, p); }

bool file_exists(const fspath& p) {
  try {
    stat(p);
    return true;
  } catch (const OsError& e) {
    if (e.code == ENOENT || e.code == ENOTDIR) return false;
    sys_error(std::current_exception());
  }
}

std::string fingerprint(const fspath& p) {
  in_chan c = open_in_bin(p);
  std::string d = Digest::channel(*c, -1);
  c->close();
  return d;
}

// ---------------------------------------------------------------- processes

namespace {

enum class OpenKind { In, Out, Full };
using ProcKey = std::tuple<OpenKind, const void*, const void*, const void*>;

// An entry holds its channels, so that no other channel can be made at the
// same address while the entry lives and be taken for it.
struct ProcEntry {
  pid_type pid;
  std::vector<std::shared_ptr<void>> channels;
};

std::map<ProcKey, ProcEntry>& processTable() {
  static std::map<ProcKey, ProcEntry> table;
  return table;
}

// Starts the command and enters it in the table.  The entry is made first,
// so that nothing can fail between the start and the entry (which would
// leave the command unwaited).
void startEntered(const ProcKey& key, std::vector<std::shared_ptr<void>> channels, const std::function<pid_type()>& start) {
  auto& table = processTable();
  auto [it, fresh] = table.insert_or_assign(key, ProcEntry{-1, std::move(channels)});
  try {
    it->second.pid = start();
  } catch (...) {
    table.erase(it);
    throw;
  }
}

pid_type findProcId(const char* call, const ProcKey& key) {
  auto& table = processTable();
  auto it = table.find(key);
  if (it == table.end()) throw OsError(EBADF, call, "");
  pid_type pid = it->second.pid;
  table.erase(it);
  return pid;
}

// Runs the closings, then always waits for the process; the first closing
// failure is raised after the wait.
template <typename Close>
process_status closeAndWait(pid_type pid, Close&& closeChannels) {
  std::exception_ptr failure;
  try {
    closeChannels();
  } catch (...) {
    failure = std::current_exception();
  }
  process_status st = *waitpid(pid);
  if (failure) std::rethrow_exception(failure);
  return st;
}

struct PipeEnds {
  file_descr r = -1, w = -1;
  ~PipeEnds() {
    for (file_descr fd : {r, w})
      if (fd >= 0) try {
          System_impl::closeFd(fd);
        } catch (...) {
        }
  }
  file_descr takeR() { return std::exchange(r, -1); }
  file_descr takeW() { return std::exchange(w, -1); }
};

PipeEnds makePipe() {
  auto [r, w] = pipe();
  PipeEnds p;
  p.r = r;
  p.w = w;
  return p;
}

}  // namespace

// The channels are made before the command starts; the child's ends are
// closed here on return.
in_chan open_process_in(const std::string& command) {
  PipeEnds out = makePipe();
  auto c = wrap<in_channel>(out.takeR());
  startEntered({OpenKind::In, c.get(), nullptr, nullptr}, {c},
               [&] { return System_impl::startShell(command, 0, out.w, 2); });
  return c;
}

out_chan open_process_out(const std::string& command) {
  PipeEnds in = makePipe();
  auto c = wrap<out_channel>(in.takeW());
  startEntered({OpenKind::Out, c.get(), nullptr, nullptr}, {c},
               [&] { return System_impl::startShell(command, in.r, 1, 2); });
  return c;
}

std::tuple<in_chan, out_chan, in_chan> open_process_full(const std::string& command) {
  PipeEnds in = makePipe(), out = makePipe(), err = makePipe();
  auto o = wrap<in_channel>(out.takeR());
  auto i = wrap<out_channel>(in.takeW());
  auto e = wrap<in_channel>(err.takeR());
  startEntered({OpenKind::Full, o.get(), i.get(), e.get()}, {o, i, e},
               [&] { return System_impl::startShell(command, in.r, out.w, err.w); });
  return {o, i, e};
}

process_status close_process_in(const in_chan& c) {
  pid_type pid = findProcId("close_process_in", {OpenKind::In, c.get(), nullptr, nullptr});
  return closeAndWait(pid, [&] { c->close(); });
}

process_status close_process_out(const out_chan& c) {
  pid_type pid = findProcId("close_process_out", {OpenKind::Out, c.get(), nullptr, nullptr});
  return closeAndWait(pid, [&] { c->close(); });
}

process_status close_process_full(const std::tuple<in_chan, out_chan, in_chan>& cs) {
  // Named references, not a structured binding: the fuzz build's clang
  // cannot capture those in the lambdas below.
  const in_chan& o = std::get<0>(cs);
  const out_chan& i = std::get<1>(cs);
  const in_chan& e = std::get<2>(cs);
  pid_type pid = findProcId("close_process_full", {OpenKind::Full, o.get(), i.get(), e.get()});
  return closeAndWait(pid, [&] {
    std::exception_ptr failure;
    auto attempt = [&](auto&& f) {
      try {
        f();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    attempt([&] { o->close(); });
    attempt([&] { i->close(); });
    attempt([&] { e->close(); });
    if (failure) std::rethrow_exception(failure);
  });
}

void closeQuietly(file_descr fd) {
  try {
    close(fd);
  } catch (const std::exception&) {
  }
}

void closeNaming(file_descr fd, const std::string& shown) {
  try {
    close(fd);
  } catch (const OsError& e) {
    throw OsError(e.code, "close", shown);
  }
}

void writeAll(file_descr fd, const void* p, std::size_t n, const std::string& shown) {
  const char* at = static_cast<const char*>(p);
  try {
    while (n > 0) {
      std::size_t k = System_impl::writeFd(fd, at, n);
      at += k;
      n -= k;
    }
  } catch (const OsError& e) {
    throw OsError(e.code, "write", shown);
  }
}

}  // namespace System

namespace System_impl {

namespace {
bool& unicodeFlag() {
  static bool flag = false;
  return flag;
}
}  // namespace

void setUnicodeEncoding(bool flag) { unicodeFlag() = flag; }
bool unicodeEncoding() { return unicodeFlag(); }

}  // namespace System_impl
