/*
 * Reads, compares, merges, hashes, prints and applies the metadata of files. Each attribute has
 * its own group of operations, which consult the preferences that decide whether it is
 * synchronised, and the record functions further down combine them. Data flows from get, through
 * diff and override, to set, and check then compares a later stat with what was asked for. The
 * preferences and default records sit in one static State, which init() must fill before the rest
 * is used. Packed stores records compactly by sharing everything except seconds and length.
 */
#include "fs/props.hpp"

#include <cerrno>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/fs.hpp"
#include "fs/osx.hpp"
#include "support/zutil.hpp"
#include "system/system_impl.hpp"
#include "zbase/util.hpp"

namespace Props {

namespace {

struct State {
  Prefs::Pref<std::int64_t> perms;
  Prefs::Pref<bool> dontchmod, numericids, owner, group, times;
  t dummy, defaultFile, ownerOnlyFile, defaultDir;
};

// A function-local static, so it exists whenever another module's start-up code first asks for it.
State& st() {
  static State s;
  return s;
}

// Read afresh on each call, because init(bool) can narrow the preference during the run.
std::int64_t P() { return Prefs::read(st().perms); }

// Permission bits as the system sees them: -1 stands for every bit.
bool hasBits(std::int64_t mask, std::int64_t bits) { return (mask & bits) == bits; }

std::string octal(std::int64_t v) { return Util::sprintf("%o", v); }

// Text of the escaped absolute path, for debug lines.
std::string debugPath(const Fspath& f) { return Fspath::toDebugString(f); }

// What a mode or owner is set on.  The calls never follow a link, so that a
// file swapped for one cannot pass the change on; a link that "follow"
// names stands for its target, which is resolved here instead.
Fspath changedObject(const Fspath& fspath, const Path& path) {
  if (path.isEmpty() || !Path::followLink(path)) return Fspath::concat(fspath, path);
  auto [dir, name] = Fspath::findWorkingDir(fspath, path);
  return Fspath::concat(dir, name);
}

}  // namespace

// The arithmetic is unsigned, so overflow wraps and a negative input such as -1 is well defined.
// Keeping 30 bits makes the result a non-negative int. The two factors differ, so order counts:
// combine(1, 2) is 17 + 514 = 531, while combine(2, 1) is 34 + 257 = 291.
int combine(std::int64_t x, std::int64_t h) {
  std::uint64_t v = 17u * static_cast<std::uint64_t>(x) + 257u * static_cast<std::uint64_t>(h);
  return static_cast<int>(v & 0x3FFFFFFF);
}

// A template has no real file behind it: the identifiers are ignored, the time is unsynced and the
// length is -1, which no file size equals.
t templateProps(int bits, int mask) {
  return t{Perm{bits, mask}, IgnoredId{}, IgnoredId{}, UnsyncedTime{0.0}, std::nullopt, -1};
}

const t& dummy() { return st().dummy; }
const t& defaultFileProps() { return st().defaultFile; }
const t& ownerOnlyFileProps() { return st().ownerOnlyFile; }
const t& defaultDirProps() { return st().defaultDir; }

const Prefs::Pref<bool>& timesPref() { return st().times; }
const Prefs::Pref<std::int64_t>& permsPref() { return st().perms; }
const Prefs::Pref<bool>& dontchmodPref() { return st().dontchmod; }
const Prefs::Pref<bool>& numericidsPref() { return st().numericids; }
const Prefs::Pref<bool>& ownerPref() { return st().owner; }
const Prefs::Pref<bool>& groupPref() { return st().group; }

// ---------------------------------------------------------------- packed props

namespace {

// Zeroes the two fields that vary from file to file, so that the remaining core is shared by many
// entries. The alternative held by time is kept, which lets Packed::get put the seconds back into
// the right one.
t withoutSeconds(t p) {
  std::visit([](auto& t) { t.t = 0; }, p.time);
  p.length = 0;
  return p;
}

double secondsOf(const t& p) {
  return std::visit([](const auto& t) { return t.t; }, p.time);
}

// The hash must depend on the value alone (Props::hash follows the
// preferences), so that equal props always meet the same entry.
struct StructuralHash {
  std::size_t operator()(const t& p) const {
    return static_cast<std::size_t>(Zutil::hash(Codec::encodeString(p)));
  }
};

// Interned props live as long as the process: the table is reachable from
// a static pointer and never destroyed.
// Two archives may be decoded, or two replicas scanned, at once: the
// table is shared under a lock, the last entry met is each thread's own.
const t* intern(const t& p) {
  static auto* table = new std::unordered_set<t, StructuralHash>();
  static auto* lock = new std::mutex;
  thread_local const t* last = nullptr;
  t core = withoutSeconds(p);
  // Neighbouring entries of an archive mostly share their props.
  if (last && *last == core) return last;
  std::lock_guard<std::mutex> g(*lock);
  // insert returns the existing entry when an equal one is present, so equal cores share one
  // address. Elements of the set keep their address when it rehashes and none is erased, which is
  // why the pointer may be kept and read without the lock.
  last = &*table->insert(std::move(core)).first;
  return last;
}

}  // namespace

Packed::Packed() : Packed(dummy()) {}

Packed::Packed(const t& p) : shared_(intern(p)), time_(secondsOf(p)), length_(p.length) {}

t Packed::get() const {
  t p = *shared_;
  // The seconds go into whichever alternative the shared core holds, so the synced mark comes from
  // there.
  std::visit([this](auto& t) { t.t = time_; }, p.time);
  p.length = length_;
  return p;
}

// The core lacks the seconds and the length, but Props::hash uses neither, so the result equals
// the hash of the full record.
int Packed::hash(int h) const { return Props::hash(*shared_, h); }

// ------------------------------------------------------------ permissions

namespace PermOps {

// Bits outside the mask are left out, so values that differ only in unknown bits hash alike.
int hash(const Perm& p, int h) { return combine(p.bits & p.mask, combine(p.mask, h)); }

bool similar(const Perm& a, const Perm& b) {
  std::int64_t m = P();
  // Both sides must know every synchronised bit: with a preference of 0777, a value whose mask is
  // 0200 is similar to nothing. With a preference of 0 every pair is similar.
  if (!hasBits(a.mask, m) || !hasBits(b.mask, m)) return false;
  return (a.bits & m) == (b.bits & m);
}

// Takes from newP the bits it knows and that are synchronised, and the rest from oldP. With old
// bits 0644, new bits 0711 under mask 0111 and a preference of 0777, m is 0111 and the result is
// 0111 | 0644 = 0755.
Perm override(const Perm& oldP, const Perm& newP) {
  int m = static_cast<int>(newP.mask & P());
  return Perm{(newP.bits & m) | (oldP.bits & ~m), m};
}

// The bits themselves stay; narrowing the mask is enough because hash, diff and check look through
// it.
Perm strip(const Perm& p) { return Perm{p.bits, static_cast<int>(p.mask & P())}; }

// The mask keeps the bits that changed and that both sides know: from 0644 to 0755 under full
// masks it is 0111. A mask of 0 therefore means no change, which set skips for an update.
Perm diff(const Perm& oldP, const Perm& newP) {
  return Perm{newP.bits, (oldP.bits ^ newP.bits) & oldP.mask & newP.mask};
}

namespace {
struct BitText {
  int bit;
  const char* unknown;
  const char* clear;
  const char* set;
};
// The rows are in printing order. An unknown set-uid or set-gid bit prints nothing, and so does a
// clear sticky bit, which keeps the usual text at nine letters.
constexpr BitText bitTexts[] = {
    {04000, "", "-", "S"}, {02000, "", "-", "s"}, {01000, "?", "", "t"}, {0400, "?", "-", "r"},
    {0200, "?", "-", "w"}, {0100, "?", "-", "x"}, {040, "?", "-", "r"},  {020, "?", "-", "w"},
    {010, "?", "-", "x"},  {04, "?", "-", "r"},   {02, "?", "-", "w"},   {01, "?", "-", "x"},
};

// Bits 0644 with 01777 known print as "rw-r--r--". With 07777 known the two clear set-id bits each
// add a dash in front, giving "--rw-r--r--".
std::string bitsText(int bits, std::int64_t known) {
  std::string s;
  for (const auto& b : bitTexts) s += !(known & b.bit) ? b.unknown : (bits & b.bit) ? b.set : b.clear;
  return s;
}
}  // namespace

std::string toString(const Perm& p) {
  if (p.mask == 0) return "unknown permissions";
  // With the write bit as the whole mask, as init(bool) leaves the default for a Windows host, the
  // letters would be nearly all question marks, so words are used.
  if (P() == 0200) return (p.bits & 0200) ? "read-write" : "read-only";
  return bitsText(p.bits, P());
}

// Shows the bits in the value's own mask, where toString goes by the preference; after diff this
// means just the changed bits.
std::string syncedPartsToString(const Perm& p) {
  if (p.mask == 0) return "unknown permissions";
  return bitsText(p.bits, p.mask);
}

// All the bits are stored, but the mask claims only the synchronised ones as known.
Perm get(const System::stats& stats) { return Perm{stats.st_perm, static_cast<int>(P())}; }

void set(const Fspath& fspath, const Path& path, setKind kind, const Perm& p) {
  // An update with an empty mask asks for no change. Other kinds go on even then, because a new
  // file still needs its bits.
  if (p.mask == 0 && kind == setKind::Update) return;
  if (Prefs::read(st().dontchmod)) return;
  Util::convertUnixErrorsToTransient("setting permissions", [&] {
    Fspath abs = changedObject(fspath, path);
    Util::debug("props", [&] {
      Util::msg("Setting permissions for %s to %s (%s)\n", debugPath(abs), toString(Perm{p.bits, static_cast<int>(P())}),
                Util::sprintf("%o/%o", p.bits, p.mask));
    });
    try {
      // chmod receives all the bits and not just those under the mask, so the caller must have
      // filled in the others, as override does.
      Fs::chmod(abs, p.bits);
    } catch (const OsError& e) {
      if (e.code != EOPNOTSUPP) throw;
      try {
        // The conversion is run first to obtain the usual error text, and the advice is then
        // appended to it. Errors other than EOPNOTSUPP go to the enclosing conversion unchanged.
        Util::convertUnixErrorsToExn("setting permissions", Util::ErrorKind::Transient, std::current_exception());
      } catch (const Util::Transient& t) {
        throw Util::Transient(t.text +
                              ". You can use preference \"fat\",or else set preference \"perms\" to 0 and "
                              "preference \"dontchmod\" to true to avoid this error");
      }
    }
  });
}

}  // namespace PermOps

// ------------------------------------------------------------ owner and group

namespace {

// One identifier component: owner or group.
struct IdComp {
  IdComp(const char* w, bool u) : word(w), isUser(u) {}
  const char* word;  // "user" or "group"
  bool isUser;
  // Holds only names that were resolved to a non-zero number. A failed lookup is not remembered,
  // so it is tried again next time.
  std::unordered_map<std::string, int> toNumTable{17};
  // Also remembers numbers without a name, stored as NumericId, so that the system is asked once
  // per number.
  std::unordered_map<int, Id> fromNumTable{17};
  // Both replicas' scans look names up at once.
  std::mutex lock;

  bool sync() const { return Prefs::read(isUser ? st().owner : st().group); }

  std::optional<std::string> nameOf(int n) const {
    return isUser ? System_impl::userNameOfId(n) : System_impl::groupNameOfId(n);
  }

  std::optional<int> numberOf(const std::string& name) const {
    return isUser ? System_impl::userIdOfName(name) : System_impl::groupIdOfName(name);
  }

  int hash(const Id& x, int h) const {
    // An ignored identifier is hashed as -1; names enter through their hash and numbers as they
    // are.
    std::int64_t v = -1;
    if (auto* n = std::get_if<NamedId>(&x)) v = Zutil::hash(n->name);
    if (auto* n = std::get_if<NumericId>(&x)) v = n->id;
    return combine(v, h);
  }

  // With the attribute switched off, every pair is similar. With it on, an ignored identifier is
  // similar to nothing, not even another ignored one, since it says nothing about the file. A name
  // and a number also count as different.
  bool similar(const Id& a, const Id& b) const {
    if (!sync()) return true;
    if (std::holds_alternative<IgnoredId>(a) || std::holds_alternative<IgnoredId>(b)) return false;
    return a == b;
  }

  Id strip(const Id& x) const { return sync() ? x : Id{IgnoredId{}}; }
  // An ignored result means "leave as it is": toNum turns it into -1 and set then returns.
  Id diff(const Id& o, const Id& n) const { return similar(o, n) ? Id{IgnoredId{}} : n; }

  // The leading blank lets the record printers join the parts directly, with nothing added for an
  // ignored identifier.
  std::string toString(const Id& x) const {
    if (auto* n = std::get_if<NamedId>(&x)) return fmt::format(" {}={}", word, n->name);
    if (auto* n = std::get_if<NumericId>(&x)) return fmt::format(" {}={}", word, n->id);
    return "";
  }

  Id get(const System::stats& stats) {
    if (!sync()) return IgnoredId{};
    int n = static_cast<int>(isUser ? stats.st_uid : stats.st_gid);
    // Zero stays a number whatever the preference, so root is never carried as a name; toNum
    // relies on this.
    if (n == 0 || Prefs::read(st().numericids)) return NumericId{n};
    std::lock_guard<std::mutex> g(lock);
    if (auto it = fromNumTable.find(n); it != fromNumTable.end()) return it->second;
    // Windows has no names to look up.
    std::optional<std::string> name = Util::osKind() == Util::OsKind::Unix ? nameOf(n) : std::nullopt;
    Id v = name ? Id{NamedId{*name}} : Id{NumericId{n}};
    fromNumTable.emplace(n, v);
    return v;
  }

  // Maps an identifier to this host's number, with -1 for an ignored one. Outside Unix there is no
  // lookup, so a name that is not cached raises Transient.
  int toNum(const Id& x) {
    if (std::holds_alternative<IgnoredId>(x)) return -1;
    if (auto* n = std::get_if<NumericId>(&x)) return n->id;
    const std::string& name = std::get<NamedId>(x).name;
    std::lock_guard<std::mutex> g(lock);
    if (auto it = toNumTable.find(name); it != toNumTable.end()) return it->second;
    std::optional<int> num = Util::osKind() == Util::OsKind::Unix ? numberOf(name) : std::nullopt;
    if (!num) throw Util::Transient(fmt::format("No {} {}", word, name));
    // get sends 0 as a number, so a name stands for a non-root account where it was read. Refusing
    // it here keeps such files from being handed to root.
    if (*num == 0) throw Util::Transient(Util::sprintf("Trying to map the non-root %s %s to %s 0", word, name, word));
    // Stored after both checks, so a name that fails them raises its error on each call.
    toNumTable.emplace(name, *num);
    return *num;
  }

  void set(const Fspath& fspath, const Path& path, const Id& x) {
    // Done outside the conversion below because toNum raises its own Transient texts.
    int n = toNum(x);
    if (n == -1) return;
    Util::convertUnixErrorsToTransient("setting file ownership", [&] {
      Fspath abs = changedObject(fspath, path);
      // An identifier of -1 tells chown to leave that one alone, so owner and group can be set
      // independently.
      if (isUser)
        Fs::chown(abs, n, -1);
      else
        Fs::chown(abs, -1, n);
    });
  }
};

// One instance per process, so that its lookup caches serve every scan.
IdComp& uidComp() {
  static IdComp c{"user", true};
  return c;
}
IdComp& gidComp() {
  static IdComp c{"group", false};
  return c;
}

}  // namespace

namespace UidOps {
int hash(const Id& x, int h) { return uidComp().hash(x, h); }
bool similar(const Id& a, const Id& b) { return uidComp().similar(a, b); }
Id strip(const Id& x) { return uidComp().strip(x); }
Id diff(const Id& o, const Id& n) { return uidComp().diff(o, n); }
std::string toString(const Id& x) { return uidComp().toString(x); }
Id get(const System::stats& stats) { return uidComp().get(stats); }
int toNum(const Id& x) { return uidComp().toNum(x); }
}  // namespace UidOps

namespace GidOps {
int hash(const Id& x, int h) { return gidComp().hash(x, h); }
bool similar(const Id& a, const Id& b) { return gidComp().similar(a, b); }
Id strip(const Id& x) { return gidComp().strip(x); }
Id diff(const Id& o, const Id& n) { return gidComp().diff(o, n); }
std::string toString(const Id& x) { return gidComp().toString(x); }
Id get(const System::stats& stats) { return gidComp().get(stats); }
int toNum(const Id& x) { return gidComp().toNum(x); }
}  // namespace GidOps

// ------------------------------------------------------------ time

namespace {
double seconds(const Time& x) {
  return std::visit([](const auto& v) { return v.t; }, x);
}
bool isSynced(const Time& x) { return std::holds_alternative<SyncedTime>(x); }

// Whole-second differences that count as the same time: clock rounding and
// a daylight-saving hour either way.
bool toleratedDifference(double a, double b) {
  // Fractions are dropped first, as file systems keep times at different precision. Times 100.9
  // and 101.1 give -1 and are tolerated. 3599 and 3601 are the hour combined with one second of
  // rounding, while two hours is a real difference.
  double d = std::trunc(a) - std::trunc(b);
  for (double ok : {0.0, 1.0, -1.0, 3599.0, -3599.0, 3600.0, -3600.0, 3601.0, -3601.0})
    if (d == ok) return true;
  return false;
}
}  // namespace

namespace TimeOps {

// Only the synced mark is hashed. Similar times may differ by a second or an hour, and they must
// still hash alike.
int hash(const Time& x, int h) { return combine(isSynced(x) ? 1 : 0, h); }

bool similar(const Time& a, const Time& b) {
  if (!Prefs::read(st().times)) return true;
  if (isSynced(a) != isSynced(b)) return false;
  // Two unsynced times are alike whatever their seconds, which are just informative.
  if (!isSynced(a)) return true;
  return toleratedDifference(seconds(a), seconds(b));
}

// An unsynced new time asks for nothing, so the old seconds are kept. They are marked unsynced
// even if the old time was synced, which makes set leave the file's time alone.
Time override(const Time& oldT, const Time& newT) {
  if (isSynced(newT)) return newT;
  return UnsyncedTime{seconds(oldT)};
}

Time strip(const Time& x) {
  // The seconds stay available for display and same_time, but set and check pass over an unsynced
  // time.
  if (isSynced(x) && !Prefs::read(st().times)) return UnsyncedTime{seconds(x)};
  return x;
}

// Similar times become an unsynced one, the mark that override and set read as no change.
Time diff(const Time& oldT, const Time& newT) { return similar(oldT, newT) ? Time{UnsyncedTime{seconds(newT)}} : newT; }

std::string toString(const Time& x) { return Util::time2string(seconds(x)); }

std::string syncedPartsToString(const Time& x) {
  if (!isSynced(x)) return "";
  return Util::sprintf("%s (%f)", Util::time2string(seconds(x)), seconds(x));
}

Time get(const System::stats& stats) {
  // Directories and links get an unsynced time even when the preference is on, so their times are
  // never propagated.
  if (stats.st_kind == System::file_kind::regular && Prefs::read(st().times)) return SyncedTime{stats.st_mtime_};
  return UnsyncedTime{stats.st_mtime_};
}

void set(const Fspath& fspath, const Path& path, const Time& x) {
  if (!isSynced(x)) return;
  double tm = seconds(x);
  Fspath abs = Fspath::concat(fspath, path);
  Util::convertUnixErrorsToTransient("setting modification time", [&] {
    if (Fs::canSetTime(abs)) {
      // The same value is given for the access and the modification time.
      Fs::utimes(abs, tm, tm);
      return;
    }
    // The file must be writable for its times to change; its own bits come
    // back whatever happens.
    int old = Fs::lstat(abs).st_perm;
    Fs::chmod(abs, 0600);
    Util::finalize([&] { Fs::utimes(abs, tm, tm); }, [&] { Fs::chmod(abs, old); });
  });
}

}  // namespace TimeOps

// ------------------------------------------------------------ Finder information

namespace FinderOps {

int hash(const std::optional<std::string>& x, int h) {
  // The leading 1 separates a present but empty string from an absent one.
  return combine(x ? Zutil::hash2(1, Zutil::hash(*x)) : Zutil::hashInteger(0), h);
}

bool similar(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!Prefs::read(Osx::rsrcAux())) return true;
  return a == b;
}

std::string toString(const std::optional<std::string>& x) {
  if (!x || x->empty() || (*x)[0] != 'F') return "";
  // The string is 'F', four bytes of type and four of creator, possibly cut short. The padding
  // keeps substr in range: a plain "F" yields eight NULs, which print as nothing.
  std::string s = *x + std::string(8, '\0');
  std::string type = s.substr(1, 4), creator = s.substr(5, 4);
  if (type + creator == std::string(8, '\0')) return "";
  return fmt::format(" {} {}", Util::escaped(type), Util::escaped(creator));
}

std::optional<std::string> get(const System::stats& stats, const Osx::fileInfos& infos) {
  // No value is recorded while the feature is off, nor for kinds other than files and directories.
  if (!Prefs::read(Osx::rsrcAux())) return std::nullopt;
  if (stats.st_kind != System::file_kind::regular && stats.st_kind != System::file_kind::directory) return std::nullopt;
  return infos.finderInfo;
}

void set(const Fspath& fspath, const Path& path, const std::optional<std::string>& x) {
  // setFileInfos raises InvalidArgument for an empty string, so it is filtered out here along with
  // an absent value.
  if (x && !x->empty()) Osx::setFileInfos(fspath, path, *x);
}

}  // namespace FinderOps

// ------------------------------------------------------------ records

t get(const System::stats& stats, const Osx::fileInfos& infos) {
  // Only regular files take their size. A directory starts with length 0, and setDirChangeFlag
  // later uses that field for its stamp.
  return t{PermOps::get(stats), UidOps::get(stats), GidOps::get(stats), TimeOps::get(stats),
           FinderOps::get(stats, infos), stats.st_kind == System::file_kind::regular ? stats.st_size : 0};
}

void set(const Fspath& fspath, const Path& path, setKind kind, const t& props) {
  // The order matters. Changing the owner can clear set-id bits on Unix systems, so the
  // permissions come after it. They also come after the time, because the final mode may remove
  // the write access that setting a time can need.
  uidComp().set(fspath, path, props.owner);
  gidComp().set(fspath, path, props.group);
  FinderOps::set(fspath, path, props.finderType);
  TimeOps::set(fspath, path, props.time);
  PermOps::set(fspath, path, kind, props.perm);
}

// Expects stats read after set has run, and raises Transient when the file system did not keep
// what was asked.
void check(const Fspath& fspath, const Path& path, const System::stats& stats, const t& props) {
  Fspath abs = Fspath::concat(fspath, path);
  if (isSynced(props.time)) {
    // Built as a synced time directly, so that similar compares the seconds rather than failing on
    // the mark.
    Time found = SyncedTime{stats.st_mtime_};
    if (!TimeOps::similar(found, props.time))
      throw Util::Transient(Util::sprintf("Failed to set modification time of file %s to %s: the time was set to %s instead",
                                          abs.toPrintString(), TimeOps::syncedPartsToString(props.time),
                                          TimeOps::syncedPartsToString(found)));
  }
  const Perm& p = props.perm;
  int a = stats.st_perm;
  // Only bits in the mask are compared. The suggested "perms" value removes the bits that did not
  // hold: with a preference of 01777, 01755 wanted and 0755 found, the difference is 01000 and the
  // text proposes 0777.
  if ((a & p.mask) != (p.bits & p.mask))
    throw Util::Transient(Util::sprintf(
        "Failed to set permissions of file %s to %s: the permissions was set to %s instead. The filesystem probably "
        "does not support all permission bits. If this is a FAT filesystem, you should set the \"fat\" option to "
        "true. Otherwise, you should probably set the \"perms\" option to 0o%o (or to 0 if you don't need to "
        "synchronize permissions).",
        abs.toPrintString(), PermOps::syncedPartsToString(p), PermOps::syncedPartsToString(Perm{a, p.mask}),
        P() & ~static_cast<std::int64_t>(p.bits ^ a)));
}

// Runs once the preferences have been read and the kinds of both hosts are known.
void init(bool someHostIsRunningWindows) {
  std::int64_t old = P();
  std::int64_t mask = someHostIsRunningWindows ? 0200 : 07777;
  // The mask can only narrow the user's choice: the default 01777 becomes 0200 with a Windows
  // host, -1 becomes 07777 without one, and 0 stays 0.
  Prefs::set(st().perms, old & mask);
  Util::debug("props", [&] {
    Util::msg("Setting permission mask to %s (%s and %s)\n", octal(P()), octal(old), octal(mask));
  });
  if (someHostIsRunningWindows) {
    // Owner and group are switched off even if the user asked for them.
    Prefs::set(st().owner, false);
    Prefs::set(st().group, false);
  }
}

void validatePrefs() {
  // With dontchmod, PermOps::set changes nothing, so bits that are still synchronised would never
  // be applied.
  if (Prefs::read(st().dontchmod) && P() != 0)
    throw Util::Fatal("If the 'dontchmod' preference is set, the 'perms' preference should be 0");
}

// Each result is the seed of the next, so the order of the attributes is part of the hash. Seconds
// and length are left out, which keeps the value stable when only they change.
int hash(const t& props, int h) {
  int h1 = FinderOps::hash(props.finderType, h);
  int h2 = TimeOps::hash(props.time, h1);
  int h3 = GidOps::hash(props.group, h2);
  int h4 = UidOps::hash(props.owner, h3);
  return PermOps::hash(props.perm, h4);
}

// The length takes no part; for a directory it holds a stamp and not an attribute to synchronise.
bool similar(const t& a, const t& b) {
  return PermOps::similar(a.perm, b.perm) && UidOps::similar(a.owner, b.owner) && GidOps::similar(a.group, b.group) &&
         TimeOps::similar(a.time, b.time) && FinderOps::similar(a.finderType, b.finderType);
}

// Permissions and time are merged with the old values. Owner, group and Finder information come
// from n as they are, since an ignored or absent one is skipped by set.
t override(const t& o, const t& n) {
  return t{PermOps::override(o.perm, n.perm), n.owner, n.group, TimeOps::override(o.time, n.time), n.finderType,
           n.length};
}

// The Finder information passes through unchanged because its comparison consults rsrc-aux itself.
t strip(const t& p) {
  return t{PermOps::strip(p.perm), UidOps::strip(p.owner), GidOps::strip(p.group), TimeOps::strip(p.time),
           p.finderType, p.length};
}

// Each unchanged attribute takes its "nothing to do" form: a mask of 0, an ignored identifier, an
// unsynced time or no Finder information. The length is n's in either case.
t diff(const t& o, const t& n) {
  std::optional<std::string> finder =
      FinderOps::similar(o.finderType, n.finderType) ? std::nullopt : n.finderType;
  return t{PermOps::diff(o.perm, n.perm), UidOps::diff(o.owner, n.owner), GidOps::diff(o.group, n.group),
           TimeOps::diff(o.time, n.time), finder, n.length};
}

std::string toString(const t& p) {
  return Util::sprintf("modified on %s  size %-9.f %s%s%s%s", TimeOps::toString(p.time), static_cast<double>(p.length),
                       PermOps::toString(p.perm), UidOps::toString(p.owner), GidOps::toString(p.group),
                       FinderOps::toString(p.finderType));
}

std::string syncedPartsToString(const t& p) {
  std::string tm = TimeOps::syncedPartsToString(p.time);
  // An unsynced time gives an empty text, and its introducing words are then dropped too.
  return Util::sprintf("%s%s  size %-9.f %s%s%s%s", tm.empty() ? "" : "modified at ", tm, static_cast<double>(p.length),
                       PermOps::syncedPartsToString(p.perm), UidOps::toString(p.owner), GidOps::toString(p.group),
                       FinderOps::toString(p.finderType));
}

bool same_time(const t& a, const t& b) {
  // Two synced times get the full tolerance, and count as equal when "times" is off. Otherwise the
  // fractions count: 10.0 and 10.5 differ, and only a difference of exactly zero or one hour
  // passes.
  if (isSynced(a.time) && isSynced(b.time)) return TimeOps::similar(a.time, b.time);
  double d = seconds(a.time) - seconds(b.time);
  return d == 0 || d == 3600 || d == -3600;
}

std::int64_t length(const t& p) { return p.length; }
t setLength(const t& p, std::int64_t len) {
  t c = p;
  c.length = len;
  return c;
}
double time(const t& p) { return seconds(p.time); }
t setTime(const t& p, double s) {
  t c = p;
  // A synced time is a value to be propagated, so it is not overwritten; only an informative one
  // is replaced.
  if (!isSynced(c.time)) c.time = UnsyncedTime{s};
  return c;
}
int perms(const t& p) { return p.perm.bits; }

// ------------------------------------------------------------ directory stamps

std::int64_t freshDirStamp() {
  // A clock in milliseconds, shifted by an irrational multiple of the process id so that processes
  // started together are unlikely to share a stamp. At time 1000 with process id 100 the sum is
  // 1141.421..., giving 1141421.
  double now = Util::time();
  return static_cast<std::int64_t>(std::trunc((now + std::sqrt(2.0) * static_cast<double>(getpid())) * 1000.0));
}

// Stores stamp plus inode in the length field and tells whether that changed the record. Stamp
// 1000 with inode 7 stores 1007; repeating the call returns false. Adding the inode makes a
// directory that was replaced by another fail to match.
std::pair<t, bool> setDirChangeFlag(const t& props, std::int64_t stamp, int inode) {
  std::int64_t s = stamp + inode;
  return {setLength(props, s), props.length != s};
}

bool dirMarkedUnchanged(const t& props, std::int64_t stamp, int inode) {
  std::int64_t s = stamp + inode;
  // Directories come from get with length 0, so without the first test a sum of 0 would match one
  // that was never stamped.
  return s != 0 && props.length == s;
}

// ------------------------------------------------------------ start-up

void init() {
  // Must run before the other functions here, including init(bool), which reads and changes the
  // preferences registered below.
  State& s = st();
  s.perms = Prefs::createInt(
      "perms", 01777, "part of the permissions which is synchronized",
      "The integer value of this preference is a mask indicating which permission bits should be synchronized.  It "
      "is set by default to $0o1777$: all bits but the set-uid and set-gid bits are synchronised (synchronizing "
      "these latter bits can be a security hazard).  If you want to synchronize all bits, you can set the value of "
      "this preference to $-1$.  If one of the replica is on a FAT [Windows] filesystem, you should consider using "
      "the {\\tt fat} preference instead of this preference.  If you need Zintra not to set permissions at all, set "
      "the value of this preference to $0$ and set the preference {\\tt dontchmod} to {\\tt true}.");
  s.dontchmod = Prefs::createBool(
      "dontchmod", false, "!when set, never use the chmod system call",
      "By default, Zintra uses the 'chmod' system call to set the permission bits of files after it has copied "
      "them.  But in some circumstances (and under some operating systems), the chmod call always fails.  Setting "
      "this preference completely prevents Zintra from ever calling chmod.");
  s.numericids = Prefs::createBool(
      "numericids", false, "!don't map uid/gid values by user/group names",
      "When this flag is set to \\verb|true|, groups and users are synchronized numerically, rather than by name. "
      "\n\nThe special uid 0 and the special group 0 are never mapped via user/group names even if this "
      "preference is not set.");
  Prefs::alias(s.numericids, "numericIds");
  s.owner = Prefs::createBool("owner", false, "synchronize owner",
                              "When this flag is set to \\verb|true|, the owner attributes of the files are "
                              "synchronized.  Whether the owner names or the owner identifiers are synchronized "
                              "depends on the preference \\texttt{numericids}.");
  s.group = Prefs::createBool("group", false, "synchronize group attributes",
                              "When this flag is set to \\verb|true|, the group attributes of the files are "
                              "synchronized.  Whether the group names or the group identifiers are synchronized "
                              "depends on the preference \\texttt{numericids}.");
  s.times = Prefs::createBool("times", false, "synchronize modification times",
                              "When this flag is set to \\verb|true|, file modification times (but not directory "
                              "modtimes) are propagated.");

  // A mask of 0 means that no bit is known, so the dummy prints as "unknown permissions".
  s.dummy = templateProps(0, 0);
  if (Util::osKind() == Util::OsKind::Win32) {
    Util::debug("props", [] { Util::msg("Using windows defaults for file permissions\n"); });
    // The mask -1 marks every bit as known; 0600 and 0700 stand in for a umask, which is not
    // consulted on Windows.
    s.defaultFile = templateProps(0600, -1);
    s.ownerOnlyFile = templateProps(0600, -1);
    s.defaultDir = templateProps(0700, -1);
  } else {
    const int mask = System_impl::fileCreationMask();
    Util::debug("props", [&] { Util::msg("Umask: %s\n", octal(mask)); });
    const int m = mask;
    // The usual creation modes reduced by the umask: with 022 a file gets 0644, an owner-only file
    // 0600 and a directory 0755.
    s.defaultFile = templateProps(0666 & ~m, -1);
    s.ownerOnlyFile = templateProps(0600 & ~m, -1);
    s.defaultDir = templateProps(0777 & ~m, -1);
  }
}

}  // namespace Props
