// Osx: the Mac OS metadata of files, Finder information (type, creator,
// Finder flags) and the resource fork.
//
// A host with native forks would reach them through two attribute-list
// calls; this build has none (isMacOSX() is false, the native calls fail
// with ENOSYS naming "getattrlist" / "setattrlist"), so the metadata always
// live in AppleDouble companions: for a/b the companion is a/._b.
//
// Everything here is active only while the hidden preference rsrc-aux is
// true; otherwise every file has the default information and no fork.
//
// Companion headers are outside input: every field is checked against the
// companion's size before it is used, and nothing is allocated by a length
// read from it.  A malformed companion is Util::Transient
// "The AppleDouble Header file '<companion>' associated to data file <file>
// is malformed: <reason>" with the reasons "bad magic number",
// "bad version", "truncated" or "bad finder info".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "fs/filekind.hpp"
#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "support/codec.hpp"
#include "system/system.hpp"
#include "zbase/prefs.hpp"

namespace Osx {

// ------------------------------------------------------------ where the fork is

struct NoRess {
  bool operator==(const NoRess&) const = default;
};
struct HfsFork {
  std::int64_t length = 0;
  bool operator==(const HfsFork&) const = default;
};
// A fork inside a companion: inode (masked to 30 bits), mtime and ctime
// (always 0.0) describe the companion; location is (companion, offset).
struct AppleDoubleFork {
  std::int64_t inode = 0;
  double mtime = 0;
  double ctime = 0;
  std::int64_t length = 0;
  Fspath file = Fspath::fromTrusted("/");
  std::int64_t offset = 0;
  bool operator==(const AppleDoubleFork& o) const;
};
using forkInfo = std::variant<NoRess, HfsFork, AppleDoubleFork>;

struct fileInfos {
  ::Osx::forkInfo forkInfo;
  std::string finderInfo;
  bool operator==(const fileInfos&) const = default;
};

// ------------------------------------------------------------ stamps

// What archives and update items record of a fork: forkInfo without the
// location.
namespace Stamp {
struct NoRess {
  bool operator==(const NoRess&) const = default;
};
struct HfsFork {
  std::int64_t length = 0;
  bool operator==(const HfsFork&) const = default;
};
struct AppleDoubleFork {
  std::int64_t inode = 0;
  double mtime = 0;
  double ctime = 0;
  std::int64_t length = 0;
  bool operator==(const AppleDoubleFork&) const = default;
};
}  // namespace Stamp
using ressStamp = std::variant<Stamp::NoRess, Stamp::HfsFork, Stamp::AppleDoubleFork>;

ressStamp stamp(const fileInfos& infos);
// "NoRess", "Hfs(<length>)" or "Hfs(<inode>,<mtime %f>,<ctime %f>,<length>)".
std::string ressStampToString(const ressStamp& s);

// ------------------------------------------------------------ preferences and start-up

// Registers the preferences (module start-up).
void init();
// Once per run: sets rsrc-aux explicitly from rsrc (true / false), or to
// someHostIsMacOSX when rsrc is default.
void init(bool someHostIsMacOSX);
const Prefs::Pref<Prefs::BoolWithDefaultValue>& rsrc();  // "rsrc"
const Prefs::Pref<bool>& rsrcAux();                        // "rsrc-aux"

// Whether this host has native resource forks; read once at start-up.
bool isMacOSX();

// ------------------------------------------------------------ information

// {NoRess; "F"} for FILE, {NoRess; "D"} for DIRECTORY, {NoRess; ""} else.
fileInfos defaultInfos(Fileinfo::typ kind);
// The Finder information and fork of fspath/path; the default information
// when rsrc-aux is false, for other kinds than FILE and DIRECTORY, and when
// there is no companion.  Util::Transient (context "getting file
// information", or the malformed text).
fileInfos getFileInfos(const Fspath& fspath, const Path& path, Fileinfo::typ kind);
// Writes the Finder information string s (not empty; InvalidArgument
// "Osx.setFileInfos" otherwise) into the companion, creating a 4096-byte
// one unless s is just "F" or "D".  Util::Transient (context "setting file
// information", the malformed text, or "Unable to set the file type and
// creator: \nThe AppleDouble file '<companion>' has no fileinfo entry.").
void setFileInfos(const Fspath& fspath, const Path& path, const std::string& s);

// Whether the fork is unchanged; for two AppleDoubleFork values the lengths
// are not compared, and a companion whose mtime equals now makes the
// answer false after a one-second pause.
bool ressUnchanged(const forkInfo& oldInfo, const forkInfo& newInfo, std::optional<double> now, bool dataUnchanged);
// The dummy for NoRess; otherwise the digest of the fork (Util::Transient as
// Fingerprint::file / Fingerprint::subfile).
Fingerprint::t ressFingerprint(const Fspath& fspath, const Path& path, const fileInfos& infos);
std::int64_t ressLength(const forkInfo& f);
// path/..namedfork/rsrc: where a native fork is read and written.
Path ressPath(const Path& path);

// An input channel at the start of the fork (native, else the companion's
// resource entry).  Util::Transient (context "reading resource fork",
// "No resource fork found", or the malformed text).  The caller closes it.
System::in_chan openRessIn(const Fspath& fspath, const Path& path);
// A new companion (created exclusively, mode 0600) holding the standard
// header with a resource entry of length bytes, positioned at offset 3810
// where the caller writes the fork.  Util::Transient (context "writing
// resource fork").  The caller closes it.
System::out_chan openRessOut(const Fspath& fspath, const Path& path, std::int64_t length);

// Tests only: called with the companion's path just before it is opened
// (where another process could swap in a link); empty for none.
void setCompanionHookForTests(std::function<void(const Fspath&)> hook);

// ------------------------------------------------------------ the companion format

// Byte offset of the fork in a companion written here, and its full size.
inline constexpr std::int64_t appleDoubleRessOffset = 3810;
inline constexpr std::int64_t appleDoubleFileSize = 4096;
// The 3810-byte header with the given 32-byte Finder block and resource
// entry length (exposed for tests and for openRessOut).
std::string appleDoubleHeader(const std::string& finderBlock, std::int64_t ressLength);
// The 286-byte blank resource fork.
std::string blankRessFork();
// The Finder information string of a 32-byte block.
std::string finderInfoString(const std::string& block, bool isFile);
// The block made from old (32 bytes) with the string s written into it.
std::string finderBlockOfString(const std::string& old, const std::string& s);

}  // namespace Osx

// The fork's place and the Finder information travel inside the file
// information a target reports after writing a file.
namespace Osx {
ZINTRA_CODEC_FIELDS(NoRess)
ZINTRA_CODEC_FIELDS(HfsFork, length)
ZINTRA_CODEC_FIELDS(AppleDoubleFork, inode, mtime, ctime, length, file, offset)
ZINTRA_CODEC_VARIANT(forkInfo, 0, 1, 2)
ZINTRA_CODEC_FIELDS(fileInfos, forkInfo, finderInfo)
}  // namespace Osx

// Codec entries of the fork stamps that archives and update descriptions
// carry.
namespace Osx::Stamp {
ZINTRA_CODEC_FIELDS(NoRess)
ZINTRA_CODEC_FIELDS(HfsFork, length)
ZINTRA_CODEC_FIELDS(AppleDoubleFork, inode, mtime, ctime, length)
ZINTRA_CODEC_VARIANT(::Osx::ressStamp, 0, 1, 2)
}  // namespace Osx::Stamp
