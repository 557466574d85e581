/*
 * Stores and reads the resource fork and Finder information of replica items. The native calls
 * here fail with ENOSYS, so the work falls to an AppleDouble companion file beside the item.
 * init() registers the preferences and init(bool) then settles rsrc-aux, without which
 * getFileInfos reports defaults. Reads go through openDouble, which checks the header and hands
 * over an open channel with the entries found. Writes patch an existing companion or create one
 * exclusively, so openRessOut has to come before setFileInfos stores non-default information,
 * which would otherwise create the companion itself.
 */
#include "fs/osx.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "fs/fs.hpp"
#include "fs/name.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Osx {

// ------------------------------------------------------------ native calls

namespace {

// This build has no native forks: the calls fail as on a host without them,
// which sends every operation to the AppleDouble route.
bool nativeIsMacOSX() { return false; }

// The pair is the Finder block and the native fork length, as getFileInfos unpacks it. Throwing,
// rather than returning an empty pair, is what makes the callers go on to the companion.
std::pair<std::string, std::int64_t> nativeGetFileInfos(const std::string& path, bool /*isFile*/) {
  throw OsError(ENOSYS, "getattrlist", path);
}

void nativeSetFileInfos(const std::string& path, const std::string& /*block*/) {
  throw OsError(ENOSYS, "setattrlist", path);
}

// These two codes mean that the native route does not exist. Callers rethrow other errors, so a
// permission or I/O failure is not taken as a reason to look for a companion.
bool noNativeSupport(const OsError& e) { return e.code == ENOSYS || e.code == EOPNOTSUPP; }

void debugMsg(const std::string& text) {
  Util::debug("osx", [&] { Util::msgText(text); });
}

}  // namespace

bool isMacOSX() {
  static const bool answer = nativeIsMacOSX();
  return answer;
}

// ------------------------------------------------------------ preferences

namespace {
struct Prefs_ {
  Prefs::Pref<Prefs::BoolWithDefaultValue> rsrc;
  Prefs::Pref<bool> rsrcAux;
};
// A function-local static exists by its first use, whatever the order in which other translation
// units are initialised. The handles in it are filled by init(), which must run before they are
// read.
Prefs_& prefs() {
  static Prefs_ p;
  return p;
}
}  // namespace

const Prefs::Pref<Prefs::BoolWithDefaultValue>& rsrc() { return prefs().rsrc; }
const Prefs::Pref<bool>& rsrcAux() { return prefs().rsrcAux; }

void init() {
  auto& p = prefs();
  p.rsrc = Prefs::createBoolWithDefault(
      "rsrc", "!synchronize resource forks (true/false/default)",
      "When set to {\\tt true}, this flag causes Zintra to synchronize resource forks and HFS meta-data.  On "
      "filesystems that do not natively support resource forks, this data is stored in Carbon-compatible ._ "
      "AppleDouble files.  When the flag is set to {\\tt false}, Zintra will not synchronize these data.  "
      "Ordinarily, the flag is set to {\\tt default}, and these data are automatically synchronized if either "
      "host is running OSX.  In rare circumstances it is useful to set the flag manually.");
  p.rsrcAux = Prefs::createBool("rsrc-aux", false, "*synchronize resource forks and HFS meta-data", "");
}

// Turns the three-valued rsrc into the plain rsrc-aux that getFileInfos tests, so it must run
// after init() and before information on replica items is gathered.
void init(bool someHostIsMacOSX) {
  switch (Prefs::read(rsrc())) {
    case Prefs::BoolWithDefaultValue::True:
      Prefs::set(rsrcAux(), true);
      break;
    case Prefs::BoolWithDefaultValue::False:
      Prefs::set(rsrcAux(), false);
      break;
    case Prefs::BoolWithDefaultValue::Default:
      Prefs::set(rsrcAux(), someHostIsMacOSX);
      break;
  }
}

// ------------------------------------------------------------ records

bool AppleDoubleFork::operator==(const AppleDoubleFork& o) const {
  // Full equality, including where the fork lies. ressUnchanged is looser: for two companions it
  // ignores length, file and offset.
  return inode == o.inode && mtime == o.mtime && ctime == o.ctime && length == o.length &&
         Fspath::compare(file, o.file) == 0 && offset == o.offset;
}

// Drops the companion's path and the fork's offset: a stamp records the state of a fork, not where
// to read it.
ressStamp stamp(const fileInfos& infos) {
  if (auto* h = std::get_if<HfsFork>(&infos.forkInfo)) return Stamp::HfsFork{h->length};
  if (auto* a = std::get_if<AppleDoubleFork>(&infos.forkInfo))
    return Stamp::AppleDoubleFork{a->inode, a->mtime, a->ctime, a->length};
  return Stamp::NoRess{};
}

std::string ressStampToString(const ressStamp& s) {
  if (auto* h = std::get_if<Stamp::HfsFork>(&s)) return Util::sprintf("Hfs(%s)", std::to_string(h->length));
  if (auto* a = std::get_if<Stamp::AppleDoubleFork>(&s))
    return Util::sprintf("Hfs(%d,%f,%f,%s)", a->inode, a->mtime, a->ctime, std::to_string(a->length));
  return "NoRess";
}

std::int64_t ressLength(const forkInfo& f) {
  if (auto* h = std::get_if<HfsFork>(&f)) return h->length;
  if (auto* a = std::get_if<AppleDoubleFork>(&f)) return a->length;
  return 0;
}

// For a/b this gives a/b/..namedfork/rsrc, the name under which a Mac exposes the native fork of
// a/b.
Path ressPath(const Path& path) {
  return Path::child(Path::child(path, Name::fromString("..namedfork")), Name::fromString("rsrc"));
}

// "F" and "D" equal what finderInfoString makes of an all-zero block, so an item without a
// companion and one whose companion has no Finder data compare equal. The empty string for other
// kinds must not reach setFileInfos, which rejects it.
fileInfos defaultInfos(Fileinfo::typ kind) {
  switch (kind) {
    case Fileinfo::typ::FILE:
      return {NoRess{}, "F"};
    case Fileinfo::typ::DIRECTORY:
      return {NoRess{}, "D"};
    default:
      return {NoRess{}, ""};
  }
}

// ------------------------------------------------------------ Finder information

namespace {
constexpr std::size_t finderBlockSize = 32;
}

// For a file the string is 'F' and bytes 0 to 7, 8 to 9 and 24 to 25 of the block, thirteen
// characters in all; for a directory it is 'D' and the last two pairs, five in all. Trailing NULs
// are then cut: a file block holding TEXTttxt and otherwise zeros gives "FTEXTttxt".
std::string finderInfoString(const std::string& block, bool isFile) {
  std::string b = block;
  b.resize(finderBlockSize, '\0');
  // The lowest bit of byte 8 is masked out, so a change of that bit alone is not seen as a
  // difference: 0x21 and 0x20 both give 0x20.
  std::string flags{static_cast<char>(static_cast<unsigned char>(b[8]) & 254), b[9]};
  // Bytes 24 and 25 count only while the top bit of byte 24 is clear. Otherwise two NULs stand in
  // for them.
  std::string ext = (static_cast<unsigned char>(b[24]) & 0x80) ? std::string(2, '\0') : b.substr(24, 2);
  std::string s = isFile ? "F" + b.substr(0, 8) + flags + ext : "D" + flags + ext;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Reverses finderInfoString on top of old: the bytes that s describes are replaced and the others,
// such as 10 to 23, keep their old values. For a directory bytes 0 to 7 are kept as well.
std::string finderBlockOfString(const std::string& old, const std::string& s) {
  std::string b = old;
  b.resize(finderBlockSize, '\0');
  // Puts back the NULs that finderInfoString cut, so that each field is found at its fixed
  // position. Without this, s = "F" would make the replace that starts at position 11 throw
  // out_of_range.
  std::string p = s + std::string(13, '\0');
  if (!s.empty() && s[0] == 'F') {
    b.replace(0, 8, p, 1, 8);
    b.replace(8, 2, p, 9, 2);
    b.replace(24, 2, p, 11, 2);
  } else {
    b.replace(8, 2, p, 1, 2);
    b.replace(24, 2, p, 3, 2);
  }
  return b;
}

// ------------------------------------------------------------ the companion format

namespace {

constexpr std::uint32_t idRsrc = 2;
constexpr std::uint32_t idFinfo = 9;
constexpr std::int64_t finfoOffset = 50;
constexpr std::int64_t finfoLength = 3760;
constexpr std::int64_t blankLength = 286;
const std::string blankText = "This resource fork intentionally left blank   ";
// The explicit length is needed because the bytes start with a NUL; without it the string would be
// empty. The same holds for version.
const std::string magic("\x00\x05\x16\x07", 4);
const std::string version("\x00\x02\x00\x00", 4);

// Big-endian whatever the host's byte order: 286 is stored as 00 00 01 1E. The string must already
// reach to at + 4, since nothing is checked or grown here.
void putU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}
void putU16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}
std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended, which would set all the higher
  // bits of v.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// Placeholder for an item that has Finder information but no fork: 256 bytes, then 30 more, giving
// blankLength = 286. ressEntry recognises it by that length and by the text at offset 16, so the
// three must change together.
std::string blankRessFork() {
  std::string s(blankLength, '\0');
  putU32(s, 0, 256);
  putU32(s, 4, 256);
  putU32(s, 12, 30);
  s.replace(16, blankText.size(), blankText);
  // Copies the first 16 bytes, so it has to follow the writes to them above.
  s.replace(256, 16, s, 0, 16);
  putU16(s, 280, 28);
  putU16(s, 282, 30);
  putU16(s, 284, 0xFFFF);
  return s;
}

// Builds all that precedes the fork: 26 fixed bytes, two 12-byte entries and, from 26 + 24 = 50
// on, the Finder area. The caller must append exactly ressLength bytes; until then openDouble sees
// the fork entry run past the end of the file and reports the companion as truncated.
std::string appleDoubleHeader(const std::string& finderBlock, std::int64_t ressLength) {
  std::string s(appleDoubleRessOffset, '\0');
  s.replace(0, 4, magic);
  s.replace(4, 4, version);
  putU16(s, 24, 2);
  putU32(s, 26, idFinfo);
  putU32(s, 30, finfoOffset);
  putU32(s, 34, finfoLength);
  putU32(s, 38, idRsrc);
  putU32(s, 42, appleDoubleRessOffset);
  // The cast keeps just the low 32 bits, so the range must be checked beforehand, as openRessOut
  // does.
  putU32(s, 46, static_cast<std::uint32_t>(ressLength));
  std::string block = finderBlock;
  block.resize(finderBlockSize, '\0');
  s.replace(50, finderBlockSize, block);
  s.replace(84, 4, "ATTR");
  putU32(s, 92, appleDoubleRessOffset);
  putU32(s, 96, 156);
  return s;
}

namespace {

struct Entry {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// Result of openDouble. Whoever receives it must close ch, also on failure. An entry that is
// present lies inside size; an empty one means that the table does not list it.
struct Companion {
  Fspath file;
  System::in_chan ch;  // over the one descriptor opened
  System::stats st;    // of that descriptor
  std::int64_t size = 0;
  std::int64_t headerEnd = 0;  // end of the entry table
  std::optional<Entry> rsrc;
  std::optional<Entry> finfo;
};

// Called with the companion's path just before it is opened, so a test can alter the file system
// between the two steps.
std::function<void(const Fspath&)>& companionHook() {
  static std::function<void(const Fspath&)> h;
  return h;
}

// For use while another exception is on its way: an error from close must not replace the one that
// the caller should see.
void closeQuietly(const System::in_chan& ch) {
  try {
    ch->close();
  } catch (...) {
  }
}

[[noreturn]] void malformed(const Fspath& companion, const Fspath& dataFile, const std::string& reason) {
  debugMsg("called 'fail'");
  throw Util::Transient(
      Util::sprintf("The AppleDouble Header file '%s' associated to data file %s is malformed: %s",
                    companion.toString(), dataFile.toString(), reason));
}

// The companion of fspath/path, beside the real item when "follow" makes a
// link at path invisible; none for a root, which has no parent to hold one.
std::optional<Fspath> companionPath(const Fspath& fspath, const Path& path) {
  if (Fspath::isRootDir(Fspath::concat(fspath, path).toString())) return std::nullopt;
  auto [workingDir, realPath] = Fspath::findWorkingDir(fspath, path);
  return Fspath::appleDouble(Fspath::concat(workingDir, realPath));
}

// Opens and checks the companion; nothing when it cannot be opened.  The
// header is outside input: entries are read one at a time, and a used entry
// must lie inside the file, so no length from it is trusted.
//
// The companion is opened once, without following a link and without
// waiting on a FIFO, and is used only if that descriptor is a regular file:
// a symbolic link swapped in after a look at the path would otherwise send
// reads and writes outside the replica.  forWrite opens it for reading and
// writing; a companion that exists but cannot be opened so is an error,
// not a missing one.
std::optional<Companion> openDouble(const Fspath& fspath, const Path& path, bool forWrite = false) {
  Fspath dataFile = Fspath::concat(fspath, path);
  std::optional<Fspath> d = companionPath(fspath, path);
  if (!d) return std::nullopt;
  if (companionHook()) companionHook()(*d);
  using F = System::DescrFlag;
  System::file_descr fd = -1;
  try {
    // noctty keeps a terminal found under this name from becoming the process's controlling
    // terminal.
    fd = Fs::openfile(*d, {forWrite ? F::rdwr : F::rdonly, F::nofollow, F::nonblock, F::noctty}, 0);
  } catch (const OsError& e) {
    // ELOOP: a link; ENXIO: a socket or a FIFO without writer.
    if (!forWrite || e.code == ENOENT || e.code == ENOTDIR || e.code == ELOOP || e.code == ENXIO)
      return std::nullopt;
    throw;
  }
  // Until the channel below takes over the descriptor, each way out has to close it by hand.
  System::stats st;
  try {
    st = System::fstat(fd);
  } catch (...) {
    System::close(fd);
    throw;
  }
  if (st.st_kind != System::file_kind::regular) {
    System::close(fd);
    return std::nullopt;
  }
  System::in_chan ch = std::make_shared<System::in_channel>(fd);
  try {
    return Util::convertUnixErrorsToTransient("opening AppleDouble file", [&] {
      Companion c{*d, ch, st, st.st_size, 0, std::nullopt, std::nullopt};
      char head[26];
      try {
        ch->really_input(head, sizeof head);
      } catch (const EndOfFile&) {
        malformed(*d, dataFile, "truncated");
      }
      if (std::string(head, 4) != magic) malformed(*d, dataFile, "bad magic number");
      if (std::string(head + 4, 4) != version) malformed(*d, dataFile, "bad version");
      unsigned n = (static_cast<unsigned char>(head[24]) << 8) | static_cast<unsigned char>(head[25]);
      // Two entries give 26 + 24 = 50. setFileInfos compares against this before it writes.
      c.headerEnd = 26 + 12 * static_cast<std::int64_t>(n);
      for (unsigned i = 0; i < n; ++i) {
        char e[12];
        try {
          ch->really_input(e, sizeof e);
        } catch (const EndOfFile&) {
          malformed(*d, dataFile, "truncated");
        }
        std::uint32_t id = getU32(e);
        // Entries with other ids are skipped without a range check. If a used id occurs twice, the
        // later entry wins.
        if (id != idRsrc && id != idFinfo) continue;
        Entry entry{getU32(e + 4), getU32(e + 8)};
        // Both values come from 32 bits but are added in 64, so the sum cannot wrap: offset
        // 0xFFFFFFFF with length 2 gives 0x100000001, not 1.
        if (entry.offset + entry.length > c.size) malformed(*d, dataFile, "truncated");
        (id == idRsrc ? c.rsrc : c.finfo) = entry;
      }
      return c;
    });
  } catch (...) {
    closeQuietly(ch);
    throw;
  }
}

// Moves the channel's single read position and does not restore it, so later reads must seek
// first.
std::string readAt(const System::in_chan& ch, std::int64_t offset, std::size_t len) {
  ch->seek(offset);
  return ch->really_input_string(len);
}

// The fork's (offset, length); (0, 0) for none or the blank fork.
Entry ressEntry(const Companion& c) {
  if (!c.rsrc) return {};
  // The length test comes first: it spares other forks the read, and 286 bytes have room for the
  // text at offset 16, so the read stays inside the entry.
  if (c.rsrc->length == blankLength && readAt(c.ch, c.rsrc->offset + 16, blankText.size()) == blankText) return {};
  return *c.rsrc;
}

// A missing entry counts as all zeros, which finderInfoString turns into "F" or "D". One shorter
// than 32 bytes is an error, because reading a full block would run past it.
std::string finderBlock(const Companion& c, const Fspath& dataFile) {
  if (!c.finfo) return std::string(finderBlockSize, '\0');
  if (c.finfo->length < static_cast<std::int64_t>(finderBlockSize)) malformed(c.file, dataFile, "bad finder info");
  return readAt(c.ch, c.finfo->offset, finderBlockSize);
}

// Writes a new companion exclusively; a partly written one is removed so
// that no malformed companion is left behind.
System::out_chan createDouble(const Fspath& d, const std::string& contents, bool keepOpen) {
  // Stands outside the try on purpose: if the name is taken this throws, and the cleanup below
  // must not delete a file that this call did not create.
  System::out_chan out = Fs::open_out_gen(
      {System::ChannelFlag::wronly, System::ChannelFlag::creat, System::ChannelFlag::excl, System::ChannelFlag::binary},
      0600, d);
  try {
    out->output_string(contents);
    // Flushing brings out a write error while the file can still be removed here. The channel then
    // stands just behind contents, ready for the caller to append.
    if (keepOpen)
      out->flush();
    else
      out->close();
  } catch (...) {
    try {
      out->close();
    } catch (...) {
    }
    try {
      Fs::unlink(d);
    } catch (...) {
    }
    throw;
  }
  return out;
}

}  // namespace

void setCompanionHookForTests(std::function<void(const Fspath&)> hook) { companionHook() = std::move(hook); }

// ------------------------------------------------------------ getting and setting

fileInfos getFileInfos(const Fspath& fspath, const Path& path, Fileinfo::typ kind) {
  if (!Prefs::read(rsrcAux()) || (kind != Fileinfo::typ::FILE && kind != Fileinfo::typ::DIRECTORY))
    return defaultInfos(kind);
  bool isFile = kind == Fileinfo::typ::FILE;
  Fspath dataFile = Fspath::concat(fspath, path);
  return Util::convertUnixErrorsToTransient("getting file information", [&]() -> fileInfos {
    try {
      auto [block, length] = nativeGetFileInfos(dataFile.toSysPath(), isFile);
      return {length == 0 ? forkInfo{NoRess{}} : forkInfo{HfsFork{length}}, finderInfoString(block, isFile)};
    } catch (const OsError& e) {
      if (!noNativeSupport(e)) throw;
    }
    std::optional<Companion> c = openDouble(fspath, path);
    if (!c) return defaultInfos(kind);
    Entry ress;
    std::string block;
    try {
      ress = ressEntry(*c);
      debugMsg(Util::sprintf("AppleDouble for file %s / %s: resource fork length: %d\n", fspath.toString(),
                             path.toString(), ress.length));
      block = finderBlock(*c, dataFile);
    } catch (...) {
      closeQuietly(c->ch);
      throw;
    }
    c->ch->close();
    // The status of the file just read, not of whatever the name leads to now.
    const System::stats& st = c->st;
    forkInfo f = NoRess{};
    // Windows has no stable inode numbers to compare.
    std::int64_t inode =
        Util::osKind() == Util::OsKind::Win32 ? 0 : static_cast<std::int64_t>(st.st_ino & 0x3FFFFFFF);
    // A blank or empty fork stays NoRess, while the Finder string still comes from the companion.
    // The offset is recorded so that ressFingerprint can find the fork without parsing the header
    // again.
    if (ress.length != 0) f = AppleDoubleFork{inode, st.st_mtime_, 0.0, ress.length, c->file, ress.offset};
    return {f, finderInfoString(block, isFile)};
  });
}

// An existing companion has its 32-byte Finder block overwritten in place, even for plain "F",
// since old values may have to be cleared. Without a companion, one with a blank fork is created,
// unless s is the default.
void setFileInfos(const Fspath& fspath, const Path& path, const std::string& s) {
  if (s.empty()) throw InvalidArgument("Osx.setFileInfos");
  Fspath dataFile = Fspath::concat(fspath, path);
  Util::convertUnixErrorsToTransient("setting file information", [&] {
    try {
      auto old = nativeGetFileInfos(dataFile.toSysPath(), false);
      nativeSetFileInfos(dataFile.toSysPath(), finderBlockOfString(old.first, s));
      return;
    } catch (const OsError& e) {
      if (!noNativeSupport(e)) throw;
    }
    std::optional<Companion> c = openDouble(fspath, path, true);
    if (c) {
      Entry finfo;
      std::string old;
      try {
        if (!c->finfo)
          throw Util::Transient(Util::sprintf(
              "Unable to set the file type and creator: \nThe AppleDouble file '%s' has no fileinfo entry.",
              c->file.toString()));
        finfo = *c->finfo;
        // Writing there would overwrite the header itself.
        if (finfo.offset < c->headerEnd) malformed(c->file, dataFile, "bad finder info");
        // Must precede the write, because the new block keeps those old bytes that s does not
        // describe.
        old = finderBlock(*c, dataFile);
      } catch (...) {
        closeQuietly(c->ch);
        throw;
      }
      // Written through the descriptor the header was read from.
      try {
        System::out_channel out(c->ch->fd(), false);
        // Reading the header and the old block has moved the file position, so it has to be set
        // before the write.
        out.seek(finfo.offset);
        out.output_string(finderBlockOfString(old, s));
        out.close();
      } catch (...) {
        closeQuietly(c->ch);
        throw;
      }
      c->ch->close();
      return;
    }
    // Default information needs no companion.
    if (s == "F" || s == "D") return;
    std::optional<Fspath> d = companionPath(fspath, path);
    if (!d)
      throw Util::Transient(Util::sprintf("Unable to set the file type and creator: \n'%s' cannot have an AppleDouble file.",
                                          dataFile.toString()));
    // openDouble also returns nothing for a link or other non-regular file at this name; the
    // exclusive creation then fails instead of writing through it.
    createDouble(*d, appleDoubleHeader(finderBlockOfString(std::string(finderBlockSize, '\0'), s), blankLength) +
                         blankRessFork(),
                 false);
  });
}

// ------------------------------------------------------------ update detection

bool ressUnchanged(const forkInfo& oldInfo, const forkInfo& newInfo, std::optional<double> now, bool dataUnchanged) {
  // Two items without a fork match whatever dataUnchanged says. A fork that appeared, vanished or
  // changed kind reaches the final return false.
  if (std::holds_alternative<NoRess>(oldInfo) && std::holds_alternative<NoRess>(newInfo)) return true;
  auto* h1 = std::get_if<HfsFork>(&oldInfo);
  auto* h2 = std::get_if<HfsFork>(&newInfo);
  // The record of a native fork holds a length and no times, so equal lengths prove nothing unless
  // the caller also found the data file unchanged.
  if (h1 && h2) return dataUnchanged && h1->length == h2->length;
  auto* a1 = std::get_if<AppleDoubleFork>(&oldInfo);
  auto* a2 = std::get_if<AppleDoubleFork>(&newInfo);
  if (a1 && a2) {
    // The companion is a file of its own, so its inode and times decide here and dataUnchanged
    // plays no part.
    if (a1->inode != a2->inode || a1->mtime != a2->mtime || a1->ctime != a2->ctime) return false;
    // A companion changed within the current second could change again
    // unnoticed: wait the second out and report it changed.
    if (now && *now == a2->mtime) {
      // With now = 1000 and mtime = 1000 the call takes a second and returns false; with now =
      // 1001 it returns true at once. Without now it never waits.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return false;
    }
    return true;
  }
  return false;
}

// infos must be current: the companion's path, offset and length are used as recorded, with no new
// look at the header. Without a fork no file is read.
Fingerprint::t ressFingerprint(const Fspath& fspath, const Path& path, const fileInfos& infos) {
  if (std::get_if<HfsFork>(&infos.forkInfo)) return Fingerprint::file(fspath, ressPath(path));
  if (auto* a = std::get_if<AppleDoubleFork>(&infos.forkInfo)) {
    debugMsg(Util::sprintf("resource fork fingerprint: path %s, offset %d, len %d", a->file.toString(), a->offset,
                           a->length));
    return Fingerprint::subfile(a->file, a->offset, a->length);
  }
  return Fingerprint::dummy();
}

// ------------------------------------------------------------ fork channels

System::in_chan openRessIn(const Fspath& fspath, const Path& path) {
  return Util::convertUnixErrorsToTransient("reading resource fork", [&]() -> System::in_chan {
    // Only a host with native forks has them at path/..namedfork/rsrc; on
    // others that name could be a real file of the user's.
    if (isMacOSX()) {
      try {
        System::file_descr fd = Fs::openfile(Fspath::concat(fspath, ressPath(path)), {System::DescrFlag::rdonly}, 0444);
        return std::make_shared<System::in_channel>(fd);
      } catch (const OsError& e) {
        // Either code means that there is no native fork at this path, so the companion is tried
        // next.
        if (e.code != ENOENT && e.code != ENOTDIR) throw;
      }
    }
    std::optional<Companion> c = openDouble(fspath, path);
    if (!c) throw Util::Transient("No resource fork found");
    // Tests the raw entry rather than ressEntry, so a blank fork is opened like any other,
    // although getFileInfos reports none.
    if (!c->rsrc) {
      closeQuietly(c->ch);
      throw Util::Transient("No resource fork found");
    }
    try {
      c->ch->seek(c->rsrc->offset);
    } catch (...) {
      closeQuietly(c->ch);
      throw;
    }
    // Stands at the fork's first byte but is not limited to the fork: the caller must stop after
    // the fork's length, and close the channel.
    return c->ch;
  });
}

// The caller must write exactly length bytes and close the channel, since a new companion's header
// already announces that length. On that route no companion may exist yet, and its Finder block
// starts as zeros for setFileInfos to fill in afterwards.
System::out_chan openRessOut(const Fspath& fspath, const Path& path, std::int64_t length) {
  return Util::convertUnixErrorsToTransient("writing resource fork", [&]() -> System::out_chan {
    if (isMacOSX()) {
      try {
        System::file_descr fd = Fs::openfile(Fspath::concat(fspath, ressPath(path)),
                                             {System::DescrFlag::wronly, System::DescrFlag::trunc}, 0600);
        return std::make_shared<System::out_channel>(fd);
      } catch (const OsError& e) {
        if (e.code != ENOENT && e.code != ENOTDIR) throw;
      }
    }
    // The header holds the length in 32 bits.
    if (length < 0 || length > 0xFFFFFFFFLL)
      throw Util::Transient(Util::sprintf("Resource fork of %s too big for an AppleDouble file",
                                          Fspath::concat(fspath, path).toString()));
    std::optional<Fspath> d = companionPath(fspath, path);
    if (!d) throw Util::Transient("No resource fork found");
    return createDouble(*d, appleDoubleHeader(std::string(finderBlockSize, '\0'), length), true);
  });
}

}  // namespace Osx
