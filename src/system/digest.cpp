#include "system/digest.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "system/system.hpp"
#include "zbase/errors.hpp"

namespace Digest {

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) != 1)
    throw Failure("MD5 is not available");
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(state_->ctx, data, len);
}

std::string Md5::final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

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
thread_local int useRemembered = 0;

double seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

double wallClock() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return seconds(t);
}

bool sameFile(const Snapshot& a, const Snapshot& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

// The remembered digest of the file open at fd, when its status still
// equals the snapshot; the entry goes either way.
std::optional<std::string> recall(int fd) {
  Memory& m = memory();
  if (m.entries.empty()) return std::nullopt;
  const Snapshot now = snapshot(fd);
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
  struct stat st;
  if (::fstat(fd, &st) != 0) throw OsError(errno, "fstat", "");
  Snapshot s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = seconds(st.st_mtim);
  s.ctime = seconds(st.st_ctim);
  const std::function<double()>& clock = memory().clock;
  s.settled = (clock ? clock() : wallClock()) - std::max(s.mtime, s.ctime) >= settleTime;
  return s;
}

void remember(const Snapshot& s, const std::string& digest) {
  Memory& m = memory();
  if (!s.settled) return;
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
      len -= std::int64_t(n);
    }
  }
  return m.final();
}

std::string file(const std::string& path) { return System::fingerprint(path); }

std::string toHex(std::string_view digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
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
