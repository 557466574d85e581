// Fs: the file system as the synchronizer sees it inside a replica.
//
// Every call on a path under a root goes through here (the program's own
// files use System directly), so that replica paths reach the system in the
// form the replica's Unicode setting demands.  Errors are those of System;
// callers convert them with a context.
//
// A write (every call below that creates, changes or removes something)
// on a path under a noted replica root reaches the item's directory from
// the root one component at a time without following a symbolic link,
// but one that "follow" names: a directory swapped for a link while the
// synchronizer works cannot send the write outside the replica.  Such a
// link in the way raises Util::Transient "Refusing to write <path>: <dir>
// is now a symbolic link"; nothing is written.  The item itself is never
// followed either where it is a link (but one that "follow" names) unless
// the call says it follows.  Paths under no noted root go to the system
// as they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fspath.hpp"
#include "system/system.hpp"

namespace Fs {

void symlink(const std::string& target, const Fspath& link);
std::string readlink(const Fspath& f);
void chown(const Fspath& f, int uid, int gid);
void chmod(const Fspath& f, int perm);
void utimes(const Fspath& f, double atime, double mtime);
void unlink(const Fspath& f);
void rmdir(const Fspath& f);
void mkdir(const Fspath& f, int perm);
// Replaces an existing target.
void rename(const Fspath& oldPath, const Fspath& newPath);
System::stats stat(const Fspath& f);
System::stats lstat(const Fspath& f);
// A directory held open for looking up its entries, and lstat of the entry
// name through it (full is its whole path, for errors); see
// System::openDirForLookup.
System::file_descr openDirForLookup(const Fspath& f);
System::stats lstatAt(System::file_descr dir, const std::string& name, const Fspath& full);
System::dirListing opendir(const Fspath& f);
System::file_descr openfile(const Fspath& f, const std::vector<System::DescrFlag>& flags, int perm);
System::in_chan open_in_gen(const std::vector<System::ChannelFlag>& flags, int perm, const Fspath& f);
System::out_chan open_out_gen(const std::vector<System::ChannelFlag>& flags, int perm, const Fspath& f);
// Read-only, binary, permission bits 0.
System::in_chan open_in_bin(const Fspath& f);
// Whether stat succeeds; false on ENOENT or ENOTDIR (a path below a regular
// file), every other error passes.
bool file_exists(const Fspath& f);
// The raw 16-byte MD5 digest of the whole file.
std::string fingerprint(const Fspath& f);
bool canSetTime(const Fspath& f);
bool hasInodeNumbers();
void setUnicodeEncoding(bool flag);

// A replica root of this process (noted where roots are canonised); the
// writes under it are walked from it.
void noteReplicaRoot(const Fspath& root);

// The directory holding the item path of the replica at base, reached as
// the writes reach it: from the noted root that holds base when there is
// one, else from base.  A descriptor for the System calls relative to a
// directory (the caller closes it), or -errno: -ELOOP for a link in the
// way, -ENOENT when a directory on the way is gone or is no directory.
// path must not be empty.
System::file_descr openParentDir(const Fspath& base, const Path& path);

// The creation of a new file off the scheduler's thread.  placeNewFile,
// on the scheduler's thread, notes where openfile would create f: in a
// directory held from an earlier write, or one to walk to from the noted
// root.  createNewFile, on any thread, walks there when it must (following
// no link at all), makes f exclusively (0600, write only), and then looks
// again at where the system places the directory: if it is no longer where
// the walk found it (moved away, perhaps with a link put in its stead), the
// file just made is removed.  It gives -1 where the walk or that look
// fails, so that the caller takes openfile's way, which walks again and
// raises what openfile raises.  Paths under no noted root are created as
// they are.
struct NewFilePlace {
  std::shared_ptr<void> held;  // keeps dir open
  System::file_descr dir = System::noDir;
  std::string name;  // in dir, or the whole path when under no noted root
  std::optional<std::string> at;  // where dir must still be
  std::string full;
  // Under a noted root: the root, the names below it, and the directory's
  // path, for the walk.
  std::string root;
  std::vector<std::string> names;
  std::string dirPath;
};
NewFilePlace placeNewFile(const Fspath& f);
// OsError as openfile raises it.
System::file_descr createNewFile(NewFilePlace& p);
// The permissions and the status of the file createNewFile made, reached
// through its place; on any thread.  OsError as chmod and lstat raise it.
void chmodNewFile(const NewFilePlace& p, int perm);
System::stats lstatNewFile(const NewFilePlace& p);

// Tests only: called with the whole path of the item before each write
// under a noted root walks to it; empty for none.
void setWriteHookForTests(std::function<void(const std::string&)> hook);

}  // namespace Fs
