// System_impl: the seam between the portable half of System (paths,
// channels, the process table, digests) and the platform back end.
//
// The back end (system_impl_posix.cpp or system_impl_win.cpp) defines the
// platform operations declared in system.hpp (stat, rename, opendir,
// create_process, terminalStateFunctions, ...) and the descriptor
// primitives below.  On POSIX the native calls are the 8-bit calls, so the
// replica file system and System are the same calls; on Windows System
// takes plain paths, and the replica file system (ReplicaFs) the
// extended-length wide calls or the 8-bit ones, as the Unicode flag says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <utility>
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

// ---------------------------------------------------------------- Windows rules

// With longPaths, an absolute drive path (c:/a) gets the extended-length
// prefix and a UNC path (//srv/share/d) the UNC one, slashes turned to
// backslashes; any other path (relative, or a bare drive "c:") is left as
// it is.
std::string extendedPath(const std::string& path, bool longPaths);
// The command line whose standard parsing (CommandLineToArgvW) gives back
// exactly args: an argument that is empty or holds a blank, TAB, newline
// or '"' is quoted, the backslashes before every quote (the closing one
// included) doubled.
std::string make_cmdline(const std::vector<std::string>& args);

// ---------------------------------------------------------------- platform services
// What modules above need from the system besides the System interface,
// each the POSIX call on this platform and its nearest Windows form there.

// The run time's name of this platform: "Unix" or "Win32".
const char* platformName();
// The name and version of the tool chain this build came from, for the
// version text ("g++ 12.2.0"; "mingw-w64 g++ 12.2.0" for the Windows cross
// build).
std::string toolChain();
// The symbolic name of an error number ("ENOENT"), nullptr when it has
// none.
const char* errnoName(int code);
// Writes straight to the standard error descriptor, ignoring failures; safe
// where nothing else is (a signal handler, just before an abort).
void writeStderrRaw(const char* text, std::size_t len);
// The local time of t; false (errno set) when the system cannot give it.
bool localTime(std::time_t t, std::tm& out);
// Flushes fd's data to the disk; OsError "fsync" naming shown.
void fsyncFd(System::file_descr fd, const std::string& shown);
// Makes a rename or link in dir durable, as far as the system allows; a
// directory that cannot be opened or synced is no failure.
void syncDirectory(const System::fspath& dir);
// Moves from to to unless to exists: true when moved, false when to
// exists, nothing when the file system cannot tell (the caller falls back
// to another way); other failures OsError "rename" (from).
std::optional<bool> renameNoReplace(const System::fspath& from, const System::fspath& to);
// Takes an exclusive lock on the directory dir, waiting for it, and gives
// a descriptor to close to release it; the system releases it when the
// process ends.  Where directories cannot be locked (Windows) the file
// "dirlock" in dir, held open without sharing, stands for the directory.
// OsError "open" or "flock".
System::file_descr lockDirectory(const System::fspath& dir);
long processId();
// False only when no process pid exists (a stale lock's owner).
bool processMayRun(long pid);
// Ends this process at once, as a kill would (the tests' crash points).
[[noreturn]] void killSelf();
// Ends a child process of ours at once.
void killProcess(System::pid_type pid);
// The user the process runs as; 0 where files have no owner (Windows).
int effectiveUid();
// The file-creation mask.
int fileCreationMask();
// The path with every link and "." or ".." resolved; nothing when some
// part of it does not exist (or cannot be resolved).
std::optional<std::string> realPath(const System::fspath& p);
// Where the directory held open as dir (openDirForLookup, openDirAt) is
// now: the whole path the system would give it, each component a
// directory (a descriptor follows its directory when it moves, and
// keeps it when it is removed).  Nothing when the system cannot tell, or
// the directory has been removed.
std::optional<std::string> heldDirPath(System::file_descr dir);
// The name of this machine; empty when it cannot be had.
std::string hostName();
// A fresh directory made from a template ending in XXXXXX, mode 0700;
// OsError "mkdtemp".
System::fspath makeTempDir(const std::string& pattern);
// Users and groups by name and number; nothing when there is no such one
// (always, where files have no owner).
std::optional<int> userIdOfName(const std::string& name);
std::optional<int> groupIdOfName(const std::string& name);
std::optional<std::string> userNameOfId(int uid);
std::optional<std::string> groupNameOfId(int gid);
// A thread that takes no signals (they belong to the scheduler's loop).
std::thread threadWithoutSignals(std::function<void()> body);

// ---------------------------------------------------------------- the link-safe removal walk
// Calls on the entry name of an open directory dir (noDir: name is a whole
// path); none follows a link at name.  Each returns 0 or the error number.

// Opens the directory name for listing; a link there gives ELOOP or
// ENOTDIR.
int openListableDirAt(System::file_descr dir, const std::string& name, System::file_descr& fd);
int chmodNoFollowAt(System::file_descr dir, const std::string& name, int perm);
int chmodFd(System::file_descr fd, int perm);
int removeEntryAt(System::file_descr dir, const std::string& name, bool directory);
int isDirectoryAt(System::file_descr dir, const std::string& name, bool& isDir);

// A listing of an open directory, which it takes over (closed with it).
struct DirStream;
struct DirStreamCloser {
  void operator()(DirStream* d) const;
};
using DirStreamPtr = std::unique_ptr<DirStream, DirStreamCloser>;
// Nothing, with err set, when fd cannot be listed (fd is closed then).
DirStreamPtr openDirStream(System::file_descr fd, int& err);
// The next name ("." and ".." included) into name; end set after the last.
int readDirStream(DirStream& d, std::string& name, bool& end);
// The directory's descriptor, for the calls above.
System::file_descr dirStreamFd(DirStream& d);

// ---------------------------------------------------------------- replica file system

// Whether replica paths go to the system as Unicode; false at start.
void setUnicodeEncoding(bool flag);
bool unicodeEncoding();

// The calls of a replica path, made through ReplicaFs: the back end sends
// them to the system in the form the Unicode flag asks, read at each call
// (on Windows the wide calls with extended-length paths when it is on, the
// run time's 8-bit calls when it is off; on POSIX both are the one set of
// calls).  A scope, per thread, around each ReplicaFs call.
class ReplicaCall {
 public:
  ReplicaCall();
  ~ReplicaCall();
  ReplicaCall(const ReplicaCall&) = delete;
  ReplicaCall& operator=(const ReplicaCall&) = delete;

 private:
  int saved_;
};

// The operations on paths inside a replica: each the System operation of
// the same name, made inside a ReplicaCall.
namespace ReplicaFs {
using System::dirListing;
using System::DescrFlag;
using System::ChannelFlag;
using System::file_descr;
using System::fspath;
using System::in_chan;
using System::noDir;
using System::out_chan;
using System::stats;
bool canSetTime(const fspath& p);
void chdir(const fspath& p);
void chmod(const fspath& p, int perm);
void chmodAt(file_descr dir, const std::string& name, int perm, const fspath& shown);
void chown(const fspath& p, int uid, int gid);
void chownAt(file_descr dir, const std::string& name, int uid, int gid, const fspath& shown);
std::string fingerprint(const fspath& p);
using System::fspathConcat;
using System::fspathDirname;
fspath getcwd();
bool hasInodeNumbers();
void link(const fspath& existing, const fspath& newPath);
stats lstat(const fspath& p);
stats lstatAt(file_descr dir, const std::string& name, const fspath& fullPath);
file_descr openDirForLookup(const fspath& p);
void mkdir(const fspath& p, int perm);
void mkdirAt(file_descr dir, const std::string& name, int perm, const fspath& shown);
file_descr openDirAt(file_descr dir, const std::string& name, bool follow, const fspath& shown);
file_descr openfileAt(file_descr dir, const std::string& name, const std::vector<DescrFlag>& flags, int perm,
                      const fspath& shown);
in_chan open_in_bin(const fspath& p);
in_chan open_in_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p);
out_chan open_out_at(file_descr dir, const std::string& name, const std::vector<ChannelFlag>& flags, int perm,
                     const fspath& shown, bool nofollow);
out_chan open_out_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p);
dirListing opendir(const fspath& p);
file_descr openfile(const fspath& p, const std::vector<DescrFlag>& flags, int perm);
std::string readlink(const fspath& p);
void rename(const fspath& oldPath, const fspath& newPath);
void renameAt(file_descr oldDir, const std::string& oldName, file_descr newDir, const std::string& newName,
              const fspath& shownOld);
void rmdir(const fspath& p);
void rmdirAt(file_descr dir, const std::string& name, const fspath& shown);
stats stat(const fspath& p);
void symlink(const std::string& target, const fspath& link);
void symlinkAt(const std::string& target, file_descr dir, const std::string& name, const fspath& shown);
void unlink(const fspath& p);
void unlinkAt(file_descr dir, const std::string& name, const fspath& shown);
void utimes(const fspath& p, double atime, double mtime);
void utimesAt(file_descr dir, const std::string& name, double atime, double mtime, bool follow,
              const fspath& shown);
}  // namespace ReplicaFs

// ---------------------------------------------------------------- pseudo-terminals

// (master, slave), both close-on-exec and neither our controlling terminal;
// OsError "openpty" (ENOSYS where there are none).
std::pair<int, int> openPty();
// Starts program (searched in PATH) with args in a new session whose
// controlling terminal is slave, echo off, and in, out, err as its standard
// descriptors; closes slave here.  OsError "fork" (master closed then).
System::pid_type startOnTerminal(int master, int slave, const std::string& program,
                                 const std::vector<std::string>& args, int in, int out, int err);
// Whether fd has bytes (or its end) to read now, without waiting.
bool readableNow(int fd);

// ---------------------------------------------------------------- the text interface's console
// Job control on a raw console: Ctrl-Z gives the shell its own terminal
// mode back before stopping, and continuing puts the raw mode back.

// Saves the console's mode as the shell's; OsError "tcgetattr" when
// standard input is no console.
void saveShellTerminalMode();
// Saves the mode now in force as the one to continue in.
void saveRawTerminalMode();
void forgetTerminalModes();
void installJobControlHandlers();
// Default handling for Ctrl-Z again (and for continuing, with continueToo).
void resetJobControlHandlers(bool continueToo);
// One byte from standard input, waiting for it; nothing at its end.
// checkInterrupt runs before each wait and may throw to end it (a Ctrl-C
// ends the wait).  OsError "ppoll" or "read".
std::optional<char> readConsoleByte(const std::function<void()>& checkInterrupt);

// ---------------------------------------------------------------- address resolution

// One address of getaddrinfo's answer, for stream sockets.
struct ResolvedAddress {
  enum class Family { Inet, Inet6, Other } family = Family::Other;
  int protocol = 0;
  std::string raw;      // the socket address as the system's bytes
  std::string numeric;  // the numeric host, empty when it cannot be had
  int port = 0;
};
// The addresses of (host, port) in the system's order; host empty: this
// machine (with passive, the addresses to listen on).  A failure leaves
// the list empty and its message in failure.
std::vector<ResolvedAddress> resolveAddresses(const std::string& host, const std::string& port, bool passive,
                                              std::string& failure);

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
