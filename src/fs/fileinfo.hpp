// Fileinfo: what one path of a replica is (kind, inode number, properties,
// Mac OS information), the stamp by which fast update detection recognises
// a file it has fingerprinted, and the re-inspection that tells whether a
// file is unchanged since an earlier look.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <variant>

#include "fs/filekind.hpp"
#include "fs/fspath.hpp"
#include "fs/osx.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "support/codec.hpp"
#include "zbase/prefs.hpp"

namespace Fileinfo {

ZINTRA_CODEC_ENUM(typ, typ::SYMLINK)

struct t {
  typ kind = typ::ABSENT;
  int inode = 0;  // the low 30 bits of the status record's inode; 0 when absent
  Props::t props;
  Osx::fileInfos macInfo;
  bool operator==(const t&) const = default;
};

// "file", "dir", "symlink", "nonexistent".
std::string type2string(typ k);
ZINTRA_CODEC_FIELDS(t, kind, inode, props, macInfo)

// The fast-check stamp: the inode number, or ByCtime 0.0 when inode numbers
// are ignored or meaningless (the change time itself is never used).
struct ByInode {
  int inode = 0;
  bool operator==(const ByInode&) const = default;
};
struct ByCtime {
  double ctime = 0;
  bool operator==(const ByCtime&) const = default;
};
ZINTRA_CODEC_FIELDS(ByInode, inode)
ZINTRA_CODEC_FIELDS(ByCtime, ctime)
using stamp = std::variant<ByInode, ByCtime>;
ZINTRA_CODEC_VARIANT(stamp, 0, 1)

// What Fileinfo::set applies on top of: the props the file had (Set), those
// of another path (Copy), or only what changed from the old props (Update).
struct Set {
  Props::t oldProps;
};
struct Copy {
  Path otherPath;
};
struct Update {
  Props::t oldProps;
};
using action = std::variant<Set, Copy, Update>;

// Inspects fspath/path; a missing path (ENOENT, ENOTDIR) is ABSENT.  With
// followLinks the path is seen as update detection sees it: links marked to
// be followed (Path::followLink) are followed and the `links` setting
// applies.  Util::Transient
// (context "querying file information") for system errors and with the texts
// "path <p> is a symbolic link" (links refused), "path <p> has unknown file
// type" (devices, FIFOs, sockets) and "Path <p> is marked 'follow' but its
// target is missing".
t get(bool followLinks, const Fspath& fspath, const Path& path);
// As get for path, an entry name of a directory that the caller holds open
// as dir (Fs::openDirForLookup): the entry is looked up through dir, not by
// its whole path.  For walks that inspect every entry of a directory.
t getAt(int dir, const Name& name, bool followLinks, const Fspath& fspath, const Path& path);
// An absolute local path through the general interface, following links:
// FILE whatever its kind, or ABSENT.
t getPrime(const Fspath& fspath);
// Props::check on a fresh status record (context "checking file
// information").
void check(const Fspath& fspath, const Path& path, const Props::t& props);
// Applies props as the action says, then checks them.
void set(const Fspath& fspath, const Path& path, const action& a, const Props::t& props);

stamp stampOf(const t& info);
Osx::ressStamp ressStamp(const t& info);

// Looks again at a file inspected earlier: (fresh info, data unchanged,
// resource fork unchanged).  A file whose whole-second modification time is
// the current second counts as changed, after a pause of one second, since
// a write later in that second would leave time and size as they are.
std::tuple<t, bool, bool> unchanged(const Fspath& fspath, const Path& path, const t& info);

// Once per run: links-aux from links (default: allowed unless some host
// runs Windows).
void init(bool someHostIsRunningWindows);

const Prefs::Pref<Prefs::BoolWithDefaultValue>& linksPref();  // "links"
const Prefs::Pref<bool>& linksAuxPref();                         // "links-aux"
const Prefs::Pref<bool>& ignoreInodeNumbersPref();               // "ignoreinodenumbers"

// The clock and the pause of `unchanged`, replaceable by tests; empty
// functions restore the real ones.
void setClockForTests(std::function<double()> now, std::function<void()> sleepOneSecond);

// Module start-up: registers the preferences.
void init();

}  // namespace Fileinfo
