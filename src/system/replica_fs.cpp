// The replica file system: each call the System operation of the same name,
// made inside a ReplicaCall so that the back end gives the path to the
// system in the form the Unicode flag asks at this moment.
#include "system/system_impl.hpp"

namespace System_impl::ReplicaFs {

// Here and below, the ReplicaCall must be a named local: it then lives until the System call has
// returned or thrown, whereas an unnamed temporary would be gone before the call started.
bool canSetTime(const fspath& p) {
  ReplicaCall c;
  return System::canSetTime(p);
}
void chdir(const fspath& p) {
  ReplicaCall c;
  System::chdir(p);
}
void chmod(const fspath& p, int perm) {
  ReplicaCall c;
  System::chmod(p, perm);
}
void chmodAt(file_descr dir, const std::string& name, int perm, const fspath& shown) {
  ReplicaCall c;
  System::chmodAt(dir, name, perm, shown);
}
// uid and gid are both plain ints, so the compiler does not notice if they are swapped.
void chown(const fspath& p, int uid, int gid) {
  ReplicaCall c;
  System::chown(p, uid, gid);
}
void chownAt(file_descr dir, const std::string& name, int uid, int gid, const fspath& shown) {
  ReplicaCall c;
  System::chownAt(dir, name, uid, gid, shown);
}
// Opening, reading and closing all happen inside this one call. The digest may come from Digest's
// memory instead of a read while a UseRemembered lives on this thread.
std::string fingerprint(const fspath& p) {
  ReplicaCall c;
  return System::fingerprint(p);
}
fspath getcwd() {
  ReplicaCall c;
  return System::getcwd();
}
bool hasInodeNumbers() {
  ReplicaCall c;
  return System::hasInodeNumbers();
}
// One ReplicaCall spans both paths, so the two names are handled under the same setting.
void link(const fspath& existing, const fspath& newPath) {
  ReplicaCall c;
  System::link(existing, newPath);
}
stats lstat(const fspath& p) {
  ReplicaCall c;
  return System::lstat(p);
}
stats lstatAt(file_descr dir, const std::string& name, const fspath& fullPath) {
  ReplicaCall c;
  return System::lstatAt(dir, name, fullPath);
}
// The ReplicaCall ends on return while the descriptor lives on, so each later call that looks up a
// name in it makes its own.
file_descr openDirForLookup(const fspath& p) {
  ReplicaCall c;
  return System::openDirForLookup(p);
}
void mkdir(const fspath& p, int perm) {
  ReplicaCall c;
  System::mkdir(p, perm);
}
void mkdirAt(file_descr dir, const std::string& name, int perm, const fspath& shown) {
  ReplicaCall c;
  System::mkdirAt(dir, name, perm, shown);
}
file_descr openDirAt(file_descr dir, const std::string& name, bool follow, const fspath& shown) {
  ReplicaCall c;
  return System::openDirAt(dir, name, follow, shown);
}
file_descr openfileAt(file_descr dir, const std::string& name, const std::vector<DescrFlag>& flags, int perm,
                      const fspath& shown) {
  ReplicaCall c;
  return System::openfileAt(dir, name, flags, perm, shown);
}
// System::open_in_bin goes on to System::open_in_gen, not to the wrapper below, so no second
// ReplicaCall is nested. An OsError from the opening arrives as SysError.
in_chan open_in_bin(const fspath& p) {
  ReplicaCall c;
  return System::open_in_bin(p);
}
in_chan open_in_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p) {
  ReplicaCall c;
  return System::open_in_gen(flags, perm, p);
}
// With nofollow set, the matching descriptor flag is added to the converted flags; binary and text
// have no counterpart there and are dropped.
out_chan open_out_at(file_descr dir, const std::string& name, const std::vector<ChannelFlag>& flags, int perm,
                     const fspath& shown, bool nofollow) {
  ReplicaCall c;
  return System::open_out_at(dir, name, flags, perm, shown, nofollow);
}
// System::open_out_gen passes the whole path as the name, with noDir as the directory and nofollow
// off.
out_chan open_out_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p) {
  ReplicaCall c;
  return System::open_out_gen(flags, perm, p);
}
dirListing opendir(const fspath& p) {
  ReplicaCall c;
  return System::opendir(p);
}
// Gives a bare descriptor, unlike the open_in and open_out calls, which wrap theirs in a channel.
file_descr openfile(const fspath& p, const std::vector<DescrFlag>& flags, int perm) {
  ReplicaCall c;
  return System::openfile(p, flags, perm);
}
std::string readlink(const fspath& p) {
  ReplicaCall c;
  return System::readlink(p);
}
void rename(const fspath& oldPath, const fspath& newPath) {
  ReplicaCall c;
  System::rename(oldPath, newPath);
}
// The two directories may differ; shownOld describes only the old side.
void renameAt(file_descr oldDir, const std::string& oldName, file_descr newDir, const std::string& newName,
              const fspath& shownOld) {
  ReplicaCall c;
  System::renameAt(oldDir, oldName, newDir, newName, shownOld);
}
void rmdir(const fspath& p) {
  ReplicaCall c;
  System::rmdir(p);
}
void rmdirAt(file_descr dir, const std::string& name, const fspath& shown) {
  ReplicaCall c;
  System::rmdirAt(dir, name, shown);
}
stats stat(const fspath& p) {
  ReplicaCall c;
  return System::stat(p);
}
void symlink(const std::string& target, const fspath& link) {
  ReplicaCall c;
  System::symlink(target, link);
}
// The target comes before the directory because it is the text stored in the link; only name is
// looked up in dir.
void symlinkAt(const std::string& target, file_descr dir, const std::string& name, const fspath& shown) {
  ReplicaCall c;
  System::symlinkAt(target, dir, name, shown);
}
void unlink(const fspath& p) {
  ReplicaCall c;
  System::unlink(p);
}
void unlinkAt(file_descr dir, const std::string& name, const fspath& shown) {
  ReplicaCall c;
  System::unlinkAt(dir, name, shown);
}
// Access time comes first and modification time second; both are doubles, so a swap would compile.
void utimes(const fspath& p, double atime, double mtime) {
  ReplicaCall c;
  System::utimes(p, atime, mtime);
}
// The caller chooses through follow whether a final symbolic link is followed, a choice that
// chmodAt and chownAt do not offer.
void utimesAt(file_descr dir, const std::string& name, double atime, double mtime, bool follow,
              const fspath& shown) {
  ReplicaCall c;
  System::utimesAt(dir, name, atime, mtime, follow, shown);
}

}  // namespace System_impl::ReplicaFs
