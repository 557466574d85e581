// System: the operating-system interface through which every module reaches
// files, directories, the environment, processes and the console.
//
// Paths are byte strings (UTF-8 by convention) handed to the system as they
// are.  A path holding a NUL byte cannot name a file: the operation raises
// OsError(EINVAL, call, path) before any system call.
//
// Failures:
//  - the file and directory calls raise OsError(errno, call, path) where the
//    call name is the operation's own ("stat", "lstat", "rename", "open",
//    "opendir", "utimes", ...) and the argument is the path as given;
//  - channel opening, chdir, getcwd and file_exists raise SysError with the
//    text "path: message" (sys_error);
//  - channel reads and writes raise SysError with the system's message,
//    BlockedIo when a non-blocking descriptor has nothing to give, and the
//    exact reads EndOfFile when the input ends first;
//  - getenv raises NotFound for an unset variable (an empty value is a value).
//
// All descriptors made here are close-on-exec.  The back end is
// system_impl_posix.cpp (see system_impl.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zbase/errors.hpp"

namespace System {

using fspath = std::string;
using file_descr = int;

// ---------------------------------------------------------------- paths

fspath fspathFromString(const std::string& s);
std::string fspathToPrintString(const fspath& p);
std::string fspathToString(const fspath& p);
// Control, quote, backslash and non-ASCII bytes escaped as in string
// literals (\n, \t, \r, \b, \", \\, \ddd decimal).
std::string fspathToDebugString(const fspath& p);
// dir + "/" + name; no separator when dir is empty or already ends in '/'.
fspath fspathConcat(const fspath& dir, const std::string& name);
// The directory part: trailing slashes ignored, "." when there is none,
// "/" for the root.
fspath fspathDirname(const fspath& p);
fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& suffix);

// ---------------------------------------------------------------- stat

enum class file_kind { regular, directory, char_device, block_device, symlink, fifo, socket };

// The times are seconds since 1970-01-01 UTC with their nanoseconds.  (The
// time fields carry a trailing '_' because <sys/stat.h> defines st_atime,
// st_mtime and st_ctime as macros.)
struct stats {
  std::uint64_t st_dev = 0;
  std::uint64_t st_ino = 0;
  file_kind st_kind = file_kind::regular;
  int st_perm = 0;  // the permission bits, mode & 07777
  std::uint64_t st_nlink = 0;
  std::uint32_t st_uid = 0;
  std::uint32_t st_gid = 0;
  std::uint64_t st_rdev = 0;
  std::int64_t st_size = 0;
  double st_atime_ = 0;
  double st_mtime_ = 0;
  double st_ctime_ = 0;
};

stats stat(const fspath& p);   // follows symbolic links; OsError "stat"
stats lstat(const fspath& p);  // the link itself; OsError "lstat"
// A directory held open only to look up its entries (O_PATH): a walk that
// inspects every entry through it spares the system resolving the whole
// path again for each one.  OsError "open".  Close it with close().
file_descr openDirForLookup(const fspath& p);
// lstat of the entry name of the directory dir; OsError "lstat" with
// fullPath, the path the caller would have given lstat.
stats lstatAt(file_descr dir, const std::string& name, const fspath& fullPath);

// ---------------------------------------------------------------- file operations

void symlink(const std::string& target, const fspath& link);  // OsError "symlink" (link)
std::string readlink(const fspath& p);                         // OsError "readlink"
// Neither follows a symbolic link at p: a file swapped for a link between a
// check and the call must not send the change to the link's target.  chown
// changes the link itself; chmod refuses it with ELOOP (links have no mode
// of their own here).
void chown(const fspath& p, int uid, int gid);                 // OsError "chown"
void chmod(const fspath& p, int perm);                         // OsError "chmod"
// Sets exactly the two times asked (nanoseconds kept); 0.0 is the epoch,
// never "now".  Symbolic links are followed.  OsError "utimes"; EINVAL for
// a time that is not finite or beyond any clock.
void utimes(const fspath& p, double atime, double mtime);
void unlink(const fspath& p);                                  // OsError "unlink"
void rmdir(const fspath& p);                                   // OsError "rmdir"
void mkdir(const fspath& p, int perm);                         // OsError "mkdir"
// Replaces newPath when it exists.  OsError "rename" with the old path.
void rename(const fspath& oldPath, const fspath& newPath);
// newPath becomes another name of existing.  OsError "link" with newPath.
void link(const fspath& existing, const fspath& newPath);
bool canSetTime(const fspath& p);  // always true here
bool hasInodeNumbers();            // always true here


// ---------------------------------------------------------------- directories

// An open directory.  readdir gives the next name ("." and ".." included,
// callers skip them) and raises EndOfFile after the last; closedir releases
// the listing (again: nothing).  The listing is also released when the last
// copy of the record goes.  Names are given as stored, '*' and '?' included.
struct dirListing {
  std::function<fspath()> readdir;
  std::function<void()> closedir;
};
dirListing opendir(const fspath& p);  // OsError "opendir"; readdir errors "readdir"

// ---------------------------------------------------------------- descriptors and channels

// nofollow: O_NOFOLLOW, a symbolic link as the last component fails with
// ELOOP.
enum class DescrFlag { rdonly, wronly, rdwr, nonblock, append, creat, trunc, excl, noctty, dsync, sync, rsync, nofollow };
enum class ChannelFlag { rdonly, wronly, append, creat, trunc, excl, binary, text, nonblock };

// open(2) with O_CLOEXEC added; perm is used when the file is created.
// OsError "open".
file_descr openfile(const fspath& p, const std::vector<DescrFlag>& flags, int perm);
// The status of what fd refers to; OsError "fstat".
stats fstat(file_descr fd);
// Closes a descriptor from openfile or a pipe; OsError "close".
void close(file_descr fd);
// close for clean-up paths, where a failure to close has nothing to add.
void closeQuietly(file_descr fd);
// close after writing a file, whose failure can be the write's own (a full
// disk on a network file system): OsError "close" naming shown.
void closeNaming(file_descr fd, const std::string& shown);
// Writes all n bytes at p to a blocking descriptor; OsError "write" naming
// shown.
void writeAll(file_descr fd, const void* p, std::size_t n, const std::string& shown);
// A pipe (read end, write end), both ends close-on-exec; OsError "pipe".
std::pair<file_descr, file_descr> pipe();

// ---------------------------------------------------------------- relative to a directory

// The same operations on the entry `name` of the directory held open as
// dir (a descriptor of openDirForLookup or openDirAt), so that what the
// path above it has become since it was opened does not matter.  A dir of
// noDir takes name as a whole path, as the calls above do.  shown is the
// path that errors name; the call names are those above.  None follows a
// symbolic link at name unless its follow says so.
inline constexpr file_descr noDir = -1;
// The directory name of dir, held open for these calls (O_PATH).  Without
// follow a link there fails with ELOOP.  OsError "open".
file_descr openDirAt(file_descr dir, const std::string& name, bool follow, const fspath& shown);
void mkdirAt(file_descr dir, const std::string& name, int perm, const fspath& shown);
void symlinkAt(const std::string& target, file_descr dir, const std::string& name, const fspath& shown);
void unlinkAt(file_descr dir, const std::string& name, const fspath& shown);
void rmdirAt(file_descr dir, const std::string& name, const fspath& shown);
// OsError "rename" with shownOld.
void renameAt(file_descr oldDir, const std::string& oldName, file_descr newDir, const std::string& newName,
              const fspath& shownOld);
void chmodAt(file_descr dir, const std::string& name, int perm, const fspath& shown);
void chownAt(file_descr dir, const std::string& name, int uid, int gid, const fspath& shown);
void utimesAt(file_descr dir, const std::string& name, double atime, double mtime, bool follow,
              const fspath& shown);
file_descr openfileAt(file_descr dir, const std::string& name, const std::vector<DescrFlag>& flags, int perm,
                      const fspath& shown);

// Buffered input over a descriptor; positions are those of the file, from
// where the descriptor stood when the channel was made.  Not copyable; held through
// std::shared_ptr so that the process table can recognise it.
class in_channel {
 public:
  // Takes the descriptor; owned descriptors are closed by close() and by
  // the destructor, borrowed ones (standard input) never.
  explicit in_channel(file_descr fd, bool owned = true);
  ~in_channel();
  in_channel(const in_channel&) = delete;
  in_channel& operator=(const in_channel&) = delete;

  // Up to len bytes, at least one unless the input has ended (then 0).
  std::size_t input(char* buf, std::size_t len);
  // Exactly len bytes; EndOfFile when the input ends first.
  void really_input(char* buf, std::size_t len);
  std::string really_input_string(std::size_t len);
  // The next byte; EndOfFile at the end.
  char input_char();
  // The next line without its '\n'; a last line without one is returned as
  // it is; EndOfFile when nothing is left.
  std::string input_line();
  // 64-bit positioning from the start of the file.
  void seek(std::int64_t pos);
  std::int64_t pos() const;
  std::int64_t length() const;  // size of the underlying file
  // Idempotent.
  void close();
  file_descr fd() const { return fd_; }

 private:
  std::size_t fill();
  file_descr fd_;
  bool owned_;
  bool closed_ = false;
  std::int64_t offset_ = 0;  // file position of the end of the buffer
  std::size_t cur_ = 0, end_ = 0;
  std::unique_ptr<char[]> buf_;
};

// Buffered output over a descriptor.
class out_channel {
 public:
  explicit out_channel(file_descr fd, bool owned = true);
  // Flushes and closes when still open; errors there are dropped, so call
  // close() where they matter.
  ~out_channel();
  out_channel(const out_channel&) = delete;
  out_channel& operator=(const out_channel&) = delete;

  void output(const char* data, std::size_t len);
  void output_string(std::string_view s) { output(s.data(), s.size()); }
  void output_char(char c) { output(&c, 1); }
  void flush();
  // Flushes, then moves to pos from the start of the file.
  void seek(std::int64_t pos);
  std::int64_t pos() const;
  std::int64_t length();  // flushes, then the size of the underlying file
  // Flushes and closes; the descriptor is closed even when the flush fails
  // (the failure is then raised).  Idempotent.
  void close();
  file_descr fd() const { return fd_; }
  // From now on every range given to output is also handed to f, in order
  // (a digest taken while writing saves reading the file again); an empty
  // function removes it.
  void setTap(std::function<void(const char*, std::size_t)> f) { tap_ = std::move(f); }
  // From now on a run of zero bytes that covers whole blocks of the file
  // system, beyond what the file held so far, is left as a hole (seeked
  // past) instead of written; the file gets its full length when the
  // channel is flushed.  For a regular file written from its end on.
  void writeHoles();

 private:
  void writeAll(const char* data, std::size_t len);
  void writeSome(const char* data, std::size_t len);
  void flushAligned();
  void setLengthAfterHole();
  std::function<void(const char*, std::size_t)> tap_;
  file_descr fd_;
  bool owned_;
  bool closed_ = false;
  std::int64_t offset_ = 0;  // file position of the start of the buffer
  std::size_t used_ = 0;
  std::unique_ptr<char[]> buf_;
  std::int64_t holeBlock_ = 0;  // the block size while writeHoles is on
  std::int64_t written_ = 0;    // end of what the file holds (writeHoles)
  bool endsInHole_ = false;     // the last bytes went as a hole
};

using in_chan = std::shared_ptr<in_channel>;
using out_chan = std::shared_ptr<out_channel>;

// Channel openings; every failure is SysError "path: message".
in_chan open_in_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p);
out_chan open_out_gen(const std::vector<ChannelFlag>& flags, int perm, const fspath& p);
in_chan open_in_bin(const fspath& p);  // read-only, binary, permission 0
// open_out_gen on the entry name of dir (see openDirAt); nofollow adds
// O_NOFOLLOW.
out_chan open_out_at(file_descr dir, const std::string& name, const std::vector<ChannelFlag>& flags, int perm,
                     const fspath& shown, bool nofollow);

// True when stat succeeds; false on ENOENT or ENOTDIR; otherwise SysError.
bool file_exists(const fspath& p);
// The raw 16-byte MD5 digest of the whole file; SysError when it cannot be
// opened.
std::string fingerprint(const fspath& p);

// OsError turned into SysError ("arg: message", or the message alone when
// arg is empty); every other failure passes on unchanged.  Call from a catch
// block only.
[[noreturn]] void sys_error(std::exception_ptr e);

// ---------------------------------------------------------------- environment

std::string getenv(const std::string& name);  // NotFound when unset
void putenv(const std::string& name, const std::string& value);  // OsError "putenv" (name)
std::vector<std::string> argv();  // program name first; OsError "argv"
void chdir(const fspath& p);      // SysError
fspath getcwd();                  // SysError

// ---------------------------------------------------------------- processes

struct process_status {
  enum class Kind { Exited, Signaled, Stopped };
  Kind kind;
  int code;  // exit code, or signal number
  bool operator==(const process_status&) const = default;
};

using pid_type = int;

// Starts program (searched in PATH when it has no '/') with the argument
// vector (program name first) and the three descriptors as its standard
// input, output and error.  The child gets default SIGPIPE handling and an
// empty signal mask.  OsError "create_process" (program).
pid_type create_process(const std::string& program, const std::vector<std::string>& args, file_descr in,
                        file_descr out, file_descr err);
// Waits for a process of create_process (retried on EINTR).  With nohang,
// nothing when it is still running.  OsError "waitpid".
std::optional<process_status> waitpid(pid_type pid, bool nohang = false);

// Command texts the user wrote, run by "/bin/sh -c command".  Each started
// command is kept in a process table under its channels until the matching
// close, which closes the channels, waits for the command and returns its
// status.  The table holds the channels: one dropped without its close stays
// open (and its command unwaited), but is never taken for another.  The process is waited for even when closing a channel fails
// (that failure is raised afterwards).  A channel that is not in the table
// (closed already, or not from the matching open) raises
// OsError(EBADF, "close_process_in" | "close_process_out" | "close_process_full", "").
in_chan open_process_in(const std::string& command);   // reads its stdout
out_chan open_process_out(const std::string& command);  // writes its stdin
// (reader of its stdout, writer of its stdin, reader of its stderr)
std::tuple<in_chan, out_chan, in_chan> open_process_full(const std::string& command);
process_status close_process_in(const in_chan& c);
process_status close_process_out(const out_chan& c);
process_status close_process_full(const std::tuple<in_chan, out_chan, in_chan>& cs);

// ---------------------------------------------------------------- terminal

// Made from the terminal state found at the call.  rawTerminal: input
// byte by byte (no canonical mode, minimum read count 1) without echo;
// signal keys (Ctrl-C, Ctrl-Z) still work.  defaultTerminal restores the
// saved state.  beginRead and endRead do nothing on this system.
struct terminal_functions {
  std::function<void()> defaultTerminal;
  std::function<void()> rawTerminal;
  std::function<void()> beginRead;
  std::function<void()> endRead;
};
// On standard input by default.  OsError "tcgetattr" when fd is not a
// terminal (ENOTTY), which is how a run without a console is noticed; the
// mode changes raise OsError "tcsetattr".
terminal_functions terminalStateFunctions(file_descr fd = 0);

// Module start-up: SIGPIPE is ignored in this process (write errors are
// reported as EPIPE) and reset in every child.
void init();

}  // namespace System
