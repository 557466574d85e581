// Props: the properties of a file, directory or link that are kept in step
// besides its contents (permission bits, owner, group, modification time,
// Finder information) plus its length.
//
// The same record rests in archives and fingerprint caches and travels in
// update items, so its content and its hash must come out identically on
// both hosts of a run; the hash feeds the archive checksum.  For an
// archived directory the length carries a change stamp instead of a size.
//
// Each field is handled by its own component (PermOps, UidOps, GidOps,
// TimeOps, FinderOps below), all offering the same operations; the record
// operations apply them field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "support/codec.hpp"
#include "system/system.hpp"
#include "zbase/prefs.hpp"

namespace Osx {
struct fileInfos;
}

namespace Props {

// Permission bits (0o7777 of a mode) and the mask of the known bits; mask
// -1 means every bit.
struct Perm {
  int bits = 0;
  int mask = 0;
  bool operator==(const Perm&) const = default;
};
ZINTRA_CODEC_FIELDS(Perm, bits, mask)

// Owner or group.
struct IgnoredId {
  bool operator==(const IgnoredId&) const = default;
};
struct NamedId {
  std::string name;
  bool operator==(const NamedId&) const = default;
};
struct NumericId {
  int id = 0;
  bool operator==(const NumericId&) const = default;
};
ZINTRA_CODEC_FIELDS(IgnoredId)
ZINTRA_CODEC_FIELDS(NamedId, name)
ZINTRA_CODEC_FIELDS(NumericId, id)
using Id = std::variant<IgnoredId, NamedId, NumericId>;
ZINTRA_CODEC_VARIANT(Id, 0, 1, 2)

// A propagated and compared modification time (regular files while
// `times` is on) or any other time: shown, never propagated, and equal to
// every other UnsyncedTime.
struct SyncedTime {
  double t = 0;
  bool operator==(const SyncedTime&) const = default;
};
struct UnsyncedTime {
  double t = 0;
  bool operator==(const UnsyncedTime&) const = default;
};
ZINTRA_CODEC_FIELDS(SyncedTime, t)
ZINTRA_CODEC_FIELDS(UnsyncedTime, t)
using Time = std::variant<SyncedTime, UnsyncedTime>;
ZINTRA_CODEC_VARIANT(Time, 0, 1)

struct t {
  Perm perm;
  Id owner;
  Id group;
  Time time;
  std::optional<std::string> finderType;
  std::int64_t length = -1;
  bool operator==(const t&) const = default;
};
ZINTRA_CODEC_FIELDS(t, perm, owner, group, time, finderType, length)

// Props as the big tables hold them (archives, update trees).  A million
// files share a handful of owner, group, permission and Finder settings, so
// those are stored once per process (never freed; safe from any thread)
// and each file keeps only a pointer, its time and its length: 24 bytes
// instead of 152.  Converts to and from t; travels as t.
class Packed {
 public:
  Packed();  // dummy()
  Packed(const t& p);
  t get() const;
  operator t() const { return get(); }
  std::int64_t length() const { return length_; }
  // hash(get(), h), without unpacking: the hash reads neither the time's
  // seconds nor the length.
  int hash(int h) const;
  // Equal packed props are equal t values (the shared part is interned).
  bool operator==(const Packed&) const = default;

 private:
  const t* shared_;  // time seconds and length zeroed
  double time_;
  std::int64_t length_;
};

// Set: the whole value is wanted (a new file); Update: only a change is
// applied.
enum class setKind { Set, Update };

// ------------------------------------------------------------ values

// Templates: perm as named, owner and group ignored, UnsyncedTime 0.0, no
// Finder information, length -1.  The defaults depend on the platform and,
// on Unix, on the umask read at start-up.
const t& dummy();             // perm (0, 0)
const t& defaultFileProps();  // (0o666 & ~umask, -1); Windows (0o600, -1)
const t& ownerOnlyFileProps();  // (0o600 & ~umask, -1); Windows (0o600, -1)
const t& defaultDirProps();   // (0o777 & ~umask, -1); Windows (0o700, -1)
t templateProps(int bits, int mask);

const Prefs::Pref<bool>& timesPref();
const Prefs::Pref<std::int64_t>& permsPref();
const Prefs::Pref<bool>& dontchmodPref();
const Prefs::Pref<bool>& numericidsPref();
const Prefs::Pref<bool>& ownerPref();
const Prefs::Pref<bool>& groupPref();

// ------------------------------------------------------------ record operations

// Status record and Mac information to props: length is the size of a
// regular file, 0 otherwise.  Owner and group names are looked up (and
// remembered for the life of the process) unless `numericids` is on.
t get(const System::stats& stats, const Osx::fileInfos& infos);
// Owner, group, Finder information, time, then permissions (last, so that
// a read-only result cannot stop the others).  Util::Transient on failure.
void set(const Fspath& fspath, const Path& path, setKind kind, const t& props);
// Verifies from a fresh status record that the time and the permissions
// took; Util::Transient otherwise.
void check(const Fspath& fspath, const Path& path, const System::stats& stats, const t& props);
// Adjusts the preferences once the hosts of the run are known.
void init(bool someHostIsRunningWindows);
// Util::Fatal when `dontchmod` is set with a non-zero `perms`.
void validatePrefs();

// The deterministic hash (30 bits, non-negative) of everything but the
// length.
int hash(const t& props, int h);
bool similar(const t& a, const t& b);
t override(const t& oldProps, const t& newProps);
t strip(const t& props);
t diff(const t& oldProps, const t& newProps);
std::string toString(const t& props);
std::string syncedPartsToString(const t& props);
// The modification-time comparison of fast checking.
bool same_time(const t& a, const t& b);

std::int64_t length(const t& props);
t setLength(const t& props, std::int64_t length);
double time(const t& props);
// Replaces an UnsyncedTime's seconds; a SyncedTime is kept as it is.
t setTime(const t& props, double seconds);
int perms(const t& props);

// ------------------------------------------------------------ directory stamps

std::int64_t freshDirStamp();
// (props with length = stamp + inode, whether the length changed)
std::pair<t, bool> setDirChangeFlag(const t& props, std::int64_t stamp, int inode);
bool dirMarkedUnchanged(const t& props, std::int64_t stamp, int inode);

// ------------------------------------------------------------ components

// combine(x, h): the low 30 bits of 17 x + 257 h (two's complement).
int combine(std::int64_t x, std::int64_t h);

namespace PermOps {
int hash(const Perm& p, int h);
bool similar(const Perm& a, const Perm& b);
Perm override(const Perm& oldP, const Perm& newP);
Perm strip(const Perm& p);
Perm diff(const Perm& oldP, const Perm& newP);
std::string toString(const Perm& p);
std::string syncedPartsToString(const Perm& p);
}  // namespace PermOps

// Owner (UidOps) and group (GidOps) share one implementation.
namespace UidOps {
int hash(const Id& x, int h);
bool similar(const Id& a, const Id& b);
Id strip(const Id& x);
Id diff(const Id& oldX, const Id& newX);
std::string toString(const Id& x);
Id get(const System::stats& stats);
// The number to give chown for x; Util::Transient "No user <name>" or
// "Trying to map the non-root user <name> to user 0".
int toNum(const Id& x);
}  // namespace UidOps
namespace GidOps {
int hash(const Id& x, int h);
bool similar(const Id& a, const Id& b);
Id strip(const Id& x);
Id diff(const Id& oldX, const Id& newX);
std::string toString(const Id& x);
Id get(const System::stats& stats);
int toNum(const Id& x);
}  // namespace GidOps

namespace TimeOps {
int hash(const Time& x, int h);
bool similar(const Time& a, const Time& b);
Time override(const Time& oldT, const Time& newT);
Time strip(const Time& x);
Time diff(const Time& oldT, const Time& newT);
std::string toString(const Time& x);
std::string syncedPartsToString(const Time& x);
}  // namespace TimeOps

namespace FinderOps {
int hash(const std::optional<std::string>& x, int h);
bool similar(const std::optional<std::string>& a, const std::optional<std::string>& b);
std::string toString(const std::optional<std::string>& x);
}  // namespace FinderOps

// Module start-up: registers the preferences, reads the umask and
// chooses the templates.
void init();

}  // namespace Props

namespace Codec {
template <>
struct Traits<Props::Packed> {
  static constexpr std::size_t minSize = Traits<Props::t>::minSize;
  static void encode(Writer& w, const Props::Packed& p) { Traits<Props::t>::encode(w, p.get()); }
  static Props::Packed decode(Reader& r) { return Props::Packed(Traits<Props::t>::decode(r)); }
};
}  // namespace Codec
