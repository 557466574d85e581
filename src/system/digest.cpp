/*
 * Computes MD5 digests of strings, channels and files, and keeps a small memory of digests taken
 * ahead. A snapshot taken before hashing goes to remember together with the result; later, while a
 * UseRemembered lives, channel asks recall for that digest before reading anything. An entry
 * answers at most one lookup, and only when the file's status is unchanged.
 */
#include "system/digest.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "system/system.hpp"
#include "zbase/errors.hpp"

namespace Digest {

// Md5 itself is the platform's: system_impl_md5_*.cpp.

std::string string(std::string_view bytes) {
  Md5 m;
  m.update(bytes);
  return m.final();
}

namespace {

constexpr double settleTime = 2.0;
constexpr std::size_t maxRemembered = 64;

struct Remembered {
  Snapshot at;
  std::string digest;
};

// Scheduler's thread only.
struct Memory {
  std::deque<Remembered> entries;
  std::function<double()> clock;
  std::int64_t used = 0;
};
Memory& memory() {
  static Memory* m = new Memory;
  return *m;
}
// A count, not a flag, so that nested UseRemembered objects work; being per thread, it leaves
// hashing on other threads to read the file.
thread_local int useRemembered = 0;

double wallClock() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) * 1e-9;
}

// The change time matters beside the modification time, because a program can rewrite a file and
// then set the latter back.
bool sameFile(const Snapshot& a, const Snapshot& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

// The remembered digest of the file open at fd, when its status still
// equals the snapshot; the entry goes either way.
std::optional<std::string> recall(int fd) {
  Memory& m = memory();
  if (m.entries.empty()) return std::nullopt;
  const Snapshot now = snapshot(fd);
  // Matched by device and inode alone, so that an entry for a file that has since changed is found
  // and dropped too.
  auto it = std::find_if(m.entries.begin(), m.entries.end(),
                         [&](const Remembered& r) { return r.at.dev == now.dev && r.at.ino == now.ino; });
  if (it == m.entries.end()) return std::nullopt;
  Remembered r = std::move(*it);
  m.entries.erase(it);
  if (!sameFile(r.at, now)) return std::nullopt;
  m.used++;
  return r.digest;
}

}  // namespace

Snapshot snapshot(int fd) {
  // Read straight from the system: this may run on a worker thread.
  const System::stats st = System::fstat(fd);
  Snapshot s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtime_;
  s.ctime = st.st_ctime_;
  const std::function<double()>& clock = memory().clock;
  // The later of the two times counts: with mtime 100 and ctime 101.5, a clock at 103 gives 1.5
  // and is unsettled, one at 103.5 is settled. Times in the future give a negative age, so they
  // are unsettled.
  s.settled = (clock ? clock() : wallClock()) - std::max(s.mtime, s.ctime) >= settleTime;
  return s;
}

void remember(const Snapshot& s, const std::string& digest) {
  Memory& m = memory();
  if (!s.settled) return;
  // Removing the file's older entry first keeps one entry per file, so recall cannot meet a stale
  // duplicate.
  m.entries.erase(std::remove_if(m.entries.begin(), m.entries.end(),
                                 [&](const Remembered& r) { return r.at.dev == s.dev && r.at.ino == s.ino; }),
                  m.entries.end());
  if (m.entries.size() >= maxRemembered) m.entries.pop_front();
  m.entries.push_back(Remembered{s, digest});
}

UseRemembered::UseRemembered() { useRemembered++; }
UseRemembered::~UseRemembered() { useRemembered--; }

void setClockForTests(std::function<double()> clock) { memory().clock = std::move(clock); }
std::int64_t rememberedUsedForTests() { return memory().used; }

std::string channel(System::in_channel& c, std::int64_t len) {
  // Only a request for the whole file can use a whole-file digest. On a hit the channel is not
  // advanced: its position stays at 0.
  if (useRemembered > 0 && len < 0 && c.pos() == 0)
    if (std::optional<std::string> d = recall(c.fd())) return *d;
  // Large reads go past the channel's buffer straight into this one: one
  // for each thread, made once, since hashing runs once per file of a scan.
  constexpr std::size_t chunk = 1 << 20;
  thread_local const std::unique_ptr<char[]> buffer(new char[chunk]);
  char* const data = buffer.get();
  Md5 m;
  if (len < 0) {
    for (;;) {
      std::size_t n = c.input(data, chunk);
      if (n == 0) break;
      m.update(data, n);
    }
  } else {
    while (len > 0) {
      std::size_t want = std::size_t(std::min<std::int64_t>(len, chunk));
      std::size_t n = c.input(data, want);
      if (n == 0) throw EndOfFile();
      m.update(data, n);
      // Reduced by what was actually read, since input may return less than asked.
      len -= std::int64_t(n);
    }
  }
  return m.final();
}

// System::fingerprint calls channel with -1, so a remembered digest can answer here as well.
std::string file(const std::string& path) { return System::fingerprint(path); }

std::string toHex(std::string_view digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  // Taken as unsigned so that bytes from 128 up index correctly: 0xAF gives 10 and 15, written
  // "af".
  for (unsigned char c : digest) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop, which reads pairs and relies on an even length. "4f" becomes 4 * 16 +
  // 15 = 79.
  if (hex.size() != 2 * length) throw InvalidArgument("Digest.from_hex");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw InvalidArgument("Digest.from_hex");
    out += char(hi * 16 + lo);
  }
  return out;
}

}  // namespace Digest
