// System_impl: the seam between the portable half of System (paths,
// channels, the process table, digests) and the platform back end.
//
// The back end (system_impl_posix.cpp on this platform) defines the
// platform operations declared in system.hpp (stat, rename, opendir,
// create_process, terminalStateFunctions, ...) and the descriptor
// primitives below.  On POSIX the native calls are the 8-bit calls, so the
// generic implementation and the native one are the same code and the
// replica file system has a single target; the Unicode flag is still kept
// for root canonization and for a back end where the two differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "system/system.hpp"

namespace System_impl {

// ---------------------------------------------------------------- descriptor primitives
// Raised failures are OsError with the primitive's name ("read", "write",
// "lseek", "fstat", "close"); EINTR is retried inside.

// Bytes read, 0 at the end; raises BlockedIo on EAGAIN.
std::size_t readFd(System::file_descr fd, char* buf, std::size_t len);
// Bytes written (at least one); raises BlockedIo on EAGAIN.
std::size_t writeFd(System::file_descr fd, const char* buf, std::size_t len);
std::int64_t seekFd(System::file_descr fd, std::int64_t pos);  // from the start
std::int64_t sizeFd(System::file_descr fd);
// Where a channel over fd starts: the current position, 0 for a descriptor
// that cannot seek (pipe, terminal).
std::int64_t tellFd(System::file_descr fd);
// Where the next write lands: as tellFd, but the end of the file for an
// O_APPEND descriptor (whose pointer is moved there; writes go to the end
// anyway).
std::int64_t writePosFd(System::file_descr fd);
void closeFd(System::file_descr fd);
// The file's length set to len (a hole where it grows); OsError "ftruncate".
void truncateFd(System::file_descr fd, std::int64_t len);
// The file system's preferred block size for fd (st_blksize); OsError
// "fstat".
std::int64_t blockSizeFd(System::file_descr fd);

// Starts "/bin/sh -c command" with the three descriptors; OsError
// "create_process" ("/bin/sh").
System::pid_type startShell(const std::string& command, System::file_descr in, System::file_descr out,
                            System::file_descr err);

// ---------------------------------------------------------------- replica file system

// Whether replica paths go to the system as Unicode; false at start.
void setUnicodeEncoding(bool flag);
bool unicodeEncoding();

// The operations on paths inside a replica.  Read the flag at each call on
// a back end where the two encodings differ; here they are the System
// operations themselves.
namespace ReplicaFs {
using System::canSetTime;
using System::chdir;
using System::chmod;
using System::chmodAt;
using System::chown;
using System::chownAt;
using System::fingerprint;
using System::fspathConcat;
using System::fspathDirname;
using System::getcwd;
using System::hasInodeNumbers;
using System::link;
using System::lstat;
using System::lstatAt;
using System::openDirForLookup;
using System::mkdir;
using System::mkdirAt;
using System::noDir;
using System::openDirAt;
using System::openfileAt;
using System::open_in_bin;
using System::open_in_gen;
using System::open_out_at;
using System::open_out_gen;
using System::opendir;
using System::openfile;
using System::readlink;
using System::rename;
using System::renameAt;
using System::rmdir;
using System::rmdirAt;
using System::stat;
using System::symlink;
using System::symlinkAt;
using System::unlink;
using System::unlinkAt;
using System::utimes;
using System::utimesAt;
}  // namespace ReplicaFs

// ---------------------------------------------------------------- peers of a TCP server

// Who is at the other end of an accepted TCP connection, whose own and
// peer addresses are given as raw socket addresses.  The peer's owner is
// found in the kernel's socket tables (on Linux /proc/net/tcp and tcp6:
// the socket bound to the peer's address and port and connected to ours);
// it is absent when no socket of this machine matches (the peer is on
// another machine, or already gone) or the tables cannot be read.
struct TcpPeer {
  bool loopback = false;   // our address is a loopback one (127.0.0.0/8, ::1)
  std::optional<int> uid;  // the owner of the peer's socket
  int ownUid = -1;         // this process's effective user
};
TcpPeer tcpPeer(const std::string& local, const std::string& peer);

}  // namespace System_impl
