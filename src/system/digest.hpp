// Digest: the MD5 message digest (RFC 1321), the one hash of file contents
// that fingerprints, the fingerprint cache and temporary names rely on.
// Digests are 16 raw bytes; toHex gives the 32-character lower-case form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace System {
class in_channel;
}

namespace Digest {

constexpr std::size_t length = 16;

// Incremental hashing: feed any number of pieces, then take the digest once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The 16-byte digest; the object is spent afterwards.
  std::string final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MD5 of the bytes.
std::string string(std::string_view bytes);
// MD5 of the next len bytes of the channel, or of all that is left when len
// is negative.  A channel that ends before len bytes raises EndOfFile; read
// failures pass on as the channel raises them.
std::string channel(System::in_channel& c, std::int64_t len);
// MD5 of a whole file; SysError when it cannot be opened (System::fingerprint).
std::string file(const std::string& path);

// ---------------------------------------------------------------- digests taken ahead
//
// A file about to be checked by reading it whole (the old version of a
// target, checked again just before it is replaced) can be hashed earlier,
// alongside other work; the check then takes that digest instead of reading
// the file a second time, provided the file provably did not change since
// the hash began: its device, inode, size, modification time and change
// time, taken before the first byte was read, are all the same at the
// check.  A file whose times lie within the last two seconds of that first
// look could still change without moving them (coarse file-system clocks),
// so its digest is never taken ahead.

// What the file's status said when its hashing began.
struct Snapshot {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0;
  double mtime = 0, ctime = 0;
  bool settled = false;  // its times are old enough to show a later change
};
// The open file's status now; OsError "fstat".  Any thread (the clock of
// tests is set before any work starts).
Snapshot snapshot(int fd);

// Scheduler's thread only.  Records the digest of the file whose hashing
// began in state s; an unsettled snapshot records nothing.  A bounded
// number of entries is kept, the oldest going first.
void remember(const Snapshot& s, const std::string& digest);

// While one lives on this thread, channel(c, -1) of a channel at its start
// answers with the remembered digest of that file when the file's status
// still equals its snapshot, without reading it; either way the entry is
// forgotten.  Scheduler's thread only.
class UseRemembered {
 public:
  UseRemembered();
  ~UseRemembered();
  UseRemembered(const UseRemembered&) = delete;
  UseRemembered& operator=(const UseRemembered&) = delete;
};

// Tests only: the clock of the settled test (seconds since the epoch;
// empty: the system's), and how many digests were taken from memory.
void setClockForTests(std::function<double()> clock);
std::int64_t rememberedUsedForTests();

// 32 lower-case hex digits.
std::string toHex(std::string_view digest);
// The inverse of toHex (either case); InvalidArgument "Digest.from_hex"
// for anything but 32 hex digits.
std::string fromHex(std::string_view hex);

}  // namespace Digest
