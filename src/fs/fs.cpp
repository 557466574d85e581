#include "fs/fs.hpp"

#include <cerrno>

#include "system/system_impl.hpp"

namespace Fs {

namespace R = System_impl::ReplicaFs;

void symlink(const std::string& target, const Fspath& link) { R::symlink(target, link.toSysPath()); }
std::string readlink(const Fspath& f) { return R::readlink(f.toSysPath()); }
void chown(const Fspath& f, int uid, int gid) { R::chown(f.toSysPath(), uid, gid); }
void chmod(const Fspath& f, int perm) { R::chmod(f.toSysPath(), perm); }
void utimes(const Fspath& f, double atime, double mtime) { R::utimes(f.toSysPath(), atime, mtime); }
void unlink(const Fspath& f) { R::unlink(f.toSysPath()); }
void rmdir(const Fspath& f) { R::rmdir(f.toSysPath()); }
void mkdir(const Fspath& f, int perm) { R::mkdir(f.toSysPath(), perm); }
void rename(const Fspath& oldPath, const Fspath& newPath) { R::rename(oldPath.toSysPath(), newPath.toSysPath()); }
System::stats stat(const Fspath& f) { return R::stat(f.toSysPath()); }
System::stats lstat(const Fspath& f) { return R::lstat(f.toSysPath()); }
System::file_descr openDirForLookup(const Fspath& f) { return R::openDirForLookup(f.toSysPath()); }
System::stats lstatAt(System::file_descr dir, const std::string& name, const Fspath& full) {
  return R::lstatAt(dir, name, full.toSysPath());
}
System::dirListing opendir(const Fspath& f) { return R::opendir(f.toSysPath()); }

System::file_descr openfile(const Fspath& f, const std::vector<System::DescrFlag>& flags, int perm) {
  return R::openfile(f.toSysPath(), flags, perm);
}

System::in_chan open_in_gen(const std::vector<System::ChannelFlag>& flags, int perm, const Fspath& f) {
  return R::open_in_gen(flags, perm, f.toSysPath());
}

System::out_chan open_out_gen(const std::vector<System::ChannelFlag>& flags, int perm, const Fspath& f) {
  return R::open_out_gen(flags, perm, f.toSysPath());
}

System::in_chan open_in_bin(const Fspath& f) {
  return open_in_gen({System::ChannelFlag::rdonly, System::ChannelFlag::binary}, 0, f);
}

bool file_exists(const Fspath& f) {
  try {
    stat(f);
    return true;
  } catch (const OsError& e) {
    if (e.code == ENOENT || e.code == ENOTDIR) return false;
    throw;
  }
}

std::string fingerprint(const Fspath& f) { return R::fingerprint(f.toSysPath()); }
bool canSetTime(const Fspath& f) { return R::canSetTime(f.toSysPath()); }
bool hasInodeNumbers() { return R::hasInodeNumbers(); }
void setUnicodeEncoding(bool flag) { System_impl::setUnicodeEncoding(flag); }

}  // namespace Fs
