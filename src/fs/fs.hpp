// Fs: the file system as the synchronizer sees it inside a replica.
//
// Every call on a path under a root goes through here (the program's own
// files use System directly), so that replica paths reach the system in the
// form the replica's Unicode setting demands.  Errors are those of System;
// callers convert them with a context.
#pragma once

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

}  // namespace Fs
