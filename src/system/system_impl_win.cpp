// The Windows back end of System, on the wide-character API.  Paths and
// texts arrive as UTF-8 and go to the system as NUL-terminated UTF-16;
// absolute drive and UNC paths get the extended-length prefix, so replica
// paths past MAX_PATH work.  Descriptors are C run-time descriptors over
// the handles, which are never inheritable: a child gets its three standard
// handles as copies made for it alone.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/unicode.hpp"
#include "system/system_impl.hpp"
#include "system/system_impl_win.hpp"
#include "zbase/util.hpp"

namespace {

using System::fspath;

// The one set of operations below serves three forms of path, chosen per
// thread: the program's own files with plain paths (System); replica paths
// with the Unicode flag on, UTF-8 with the extended-length prefix; replica
// paths with it off, the bytes as the run time's 8-bit calls take them (in
// the ANSI code page, never extended).  ReplicaCall picks the replica form
// for the length of one ReplicaFs call.
enum class PathForm { Plain, Extended, Ansi };
// Each thread starts with Plain. Only ReplicaCall changes the value, and it puts the former one
// back. A helper that runs later or on another thread does not see the caller's choice, so code
// that outlives the call must copy the form, as opendir does.
thread_local PathForm currentForm = PathForm::Plain;

// Takes UTF-16 as raw bytes in a std::string, two bytes to a unit. Trailing NUL units are dropped,
// so the length is right whether or not the bytes carry a terminator: the six bytes of 'a', 'b',
// NUL become L"ab". c_str() supplies the terminator the system calls need.
std::wstring toWide(const std::string& utf16) {
  std::wstring w(utf16.size() / 2, L'\0');
  std::memcpy(w.data(), utf16.data(), w.size() * 2);
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return w;
}

// n counts UTF-16 units, not bytes, and no terminator is needed, so callers can pass the length a
// system call reported.
std::string fromWide(const wchar_t* w, std::size_t n) {
  std::string bytes(reinterpret_cast<const char*>(w), n * 2);
  return Unicode::from_utf_16(bytes);
}

// The empty string is answered first because MultiByteToWideChar treats a length of zero as an
// error. Otherwise one call measures and a second fills a string of exactly that size. When the
// measuring call fails the result is empty.
std::wstring ansiToWide(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return w;
}

// The reverse of ansiToWide, with the same measure-then-fill pair. A character that the ANSI code
// page lacks comes back as a substitute, so a name does not necessarily survive the trip there and
// back.
std::string wideToAnsi(const wchar_t* w, std::size_t len) {
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

// A name or path the system gives back, in the form it was asked in.
std::string fromSystem(PathForm form, const wchar_t* w, std::size_t n) {
  return form == PathForm::Ansi ? wideToAnsi(w, n) : fromWide(w, n);
}

// An embedded NUL is refused because the system would read the text only up to it: "a\0b" would
// silently act on "a". The failure is a SysError, not an OsError, and getenv depends on that to
// treat a bad name as a variable that does not exist.
std::wstring utf16(const std::string& text) {
  if (text.find('\0') != std::string::npos || !Unicode::check_utf_8(text))
    throw SysError(Util::sprintf("The text '%s' is not encoded in Unicode", text));
  return toWide(Unicode::to_utf_16(text));
}

// Converts by the thread's current form. Ansi bytes are not checked as UTF-8, since they are
// legitimately in another encoding, but a NUL is refused in every form. It never adds the
// extended-length prefix; calls that must not get it, such as setting the current directory, use
// this rather than epath.
std::wstring path16(const std::string& p) {
  const bool ansi = currentForm == PathForm::Ansi;
  if (p.find('\0') != std::string::npos || (!ansi && !Unicode::check_utf_8(p)))
    throw SysError(Util::sprintf("The file path '%s' is not encoded in Unicode.", p));
  return ansi ? ansiToWide(p) : toWide(Unicode::to_utf_16(p));
}

// Only the Extended form goes through extendedPath; Plain and Ansi paths are passed on as path16
// gives them. The functions that open, move, delete or query files mostly build their names here,
// so the form must be set before they are called.
std::wstring epath(const std::string& p) {
  if (currentForm != PathForm::Extended) return path16(p);
  path16(p);  // the error quotes the path as given
  return path16(System_impl::extendedPath(p, true));
}

// True while a replica call works in the Ansi form. The functions that ask it then report what the
// 8-bit calls could: no file index, and InvalidArgument for operations that do not exist.
bool genericCalls() { return currentForm == PathForm::Ansi; }

}  // namespace

namespace {

// Added to a system code that has no errno counterpart. The offset keeps such values clear of the
// real errno numbers, so a comparison with ENOENT or EEXIST cannot match one by accident.
constexpr int kUnnamedWin32Error = 1 << 16;

}  // namespace

// Win32 and Winsock codes share one switch because their ranges do not overlap. The mapping merges
// many codes: a sharing violation and a plain refusal both become EACCES. Code that must tell them
// apart, such as renamePath and lockDirectory, therefore looks at GetLastError before it converts.
int System_impl::errnoOfWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK: return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    case ERROR_PIPE_BUSY: return EBUSY;
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    case ERROR_NETNAME_DELETED: return ECONNRESET;
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEINTR: return EINTR;
    case WSAEBADF:
    case WSAENOTSOCK: return EBADF;
    case WSAEACCES: return EACCES;
    case WSAEFAULT:
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENETRESET: return ENETRESET;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    // The original code stays recoverable by subtracting the offset: code 1234 becomes 65536 +
    // 1234 = 66770.
    default: return kUnnamedWin32Error + static_cast<int>(code);
  }
}

namespace {

using System_impl::errnoOfWin32;

// Reads the thread's last error, so no other system call may come between the failure and this
// one. Callers that must first close a handle save the code and put it back with SetLastError.
[[noreturn]] void failWin(const char* call, const std::string& arg) {
  throw OsError(errnoOfWin32(GetLastError()), call, arg);
}

// ---------------------------------------------------------------- descriptors

std::mutex& fdLock() {
  // Guards appendFds, dirFds and nextDirFd. The object is allocated once and never freed, so it
  // stays usable by threads or destructors that still run while the process exits; the tables
  // below are made the same way.
  static std::mutex* m = new std::mutex;
  return *m;
}
// Descriptors opened with O_APPEND (under fdLock).
std::set<int>& appendFds() {
  // openPath does not pass an append flag to the run time, so this set is the only record of it,
  // and writePosFd consults it. Numbers are reused after closing, which is why close must remove
  // the entry.
  static std::set<int>* s = new std::set<int>;
  return *s;
}

// A directory held for lookups: only its path, since without links no
// name below it can be swapped for another place.  Their numbers lie above
// the run time's.
constexpr int kFirstDirFd = 1 << 24;
// Maps each held number to its path; to be touched only under fdLock. No system handle stands
// behind an entry.
std::map<int, std::string>& dirFds() {
  static std::map<int, std::string>* m = new std::map<int, std::string>;
  return *m;
}
// Only ever counts up, under fdLock, so a number used after its directory was closed is not found
// rather than leading to a different directory.
int nextDirFd = kFirstDirFd;

// Stores the path as given, before any prefix or conversion. Each later use converts it by the
// form in force at that time. As nothing is opened, holding a directory does not stop it from
// being renamed or removed.
int holdDir(const std::string& path) {
  std::lock_guard<std::mutex> g(fdLock());
  int fd = nextDirFd++;
  dirFds()[fd] = path;
  return fd;
}

// Returns a copy, so the path stays valid after the lock is released even if another thread closes
// the number. An ordinary descriptor or a closed directory gives nullopt.
std::optional<std::string> heldDir(int fd) {
  std::lock_guard<std::mutex> g(fdLock());
  auto it = dirFds().find(fd);
  if (it == dirFds().end()) return std::nullopt;
  return it->second;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// No separator is added after an existing one or after a colon: "C:\a" and "x" give "C:\a\x",
// while "C:" and "x" give "C:x", which Windows reads relative to that drive's current directory.
// An empty dir yields the name alone.
std::string joinWin(const std::string& dir, const std::string& name) {
  if (dir.empty() || isSep(dir.back()) || dir.back() == ':') return dir + name;
  return dir + "\\" + name;
}

// The whole path of name in dir (noDir: name is the path).
std::string at(int dir, const std::string& name, const char* call, const std::string& shown) {
  // With noDir the name passes through untouched, which lets the path functions and their relative
  // counterparts share one implementation. shown is used only in the error, so messages carry the
  // caller's full path rather than the joined one.
  if (dir == System::noDir) return name;
  std::optional<std::string> d = heldDir(dir);
  if (!d) throw OsError(EBADF, call, shown);
  return joinWin(*d, name);
}

// Takes ownership of h. On success the descriptor owns it, and closing the descriptor closes the
// handle; on failure the handle is closed here, so callers never close it themselves.
int wrapHandle(HANDLE h, int flags, const char* call, const std::string& shown) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    // Saved before CloseHandle, which could disturb it.
    int e = errno;
    CloseHandle(h);
    throw OsError(e, call, shown);
  }
  return fd;
}

// The handle is borrowed: it still belongs to the descriptor, must not be passed to CloseHandle,
// and is good only until the descriptor is closed.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between that and
// 1970. 116444736015000000 divides to 11644473601 and gives 1: the half second is dropped. The
// subtraction is signed, so times before 1970 come out negative.
double fromFiletime(const FILETIME& t) {
  std::uint64_t v = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(static_cast<std::int64_t>(v / 10000000ULL) - 11644473600LL);
}

System::stats fromInfo(const BY_HANDLE_FILE_INFORMATION& info) {
  System::stats s;
  s.st_dev = info.dwVolumeSerialNumber;
  // The two halves of the file index are folded into one number: high 2 and low 5 give 2 *
  // 155825701 + 5 = 311651407. A high half of zero gives 0 whatever the low half is. Different
  // indexes can fold to the same value, so sameObject compares the halves themselves.
  s.st_ino = info.nFileIndexHigh == 0
                 ? 0
                 : std::uint64_t(info.nFileIndexHigh) * 155825701ULL + std::uint64_t(info.nFileIndexLow);
  const bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  s.st_kind = dir ? System::file_kind::directory : System::file_kind::regular;
  // Only the read-only attribute is known, so the mode is built from it: a file is 0666 or, when
  // read-only, 0444; a directory is 0777 or 0555. Regular files never show an execute bit.
  s.st_perm = (dir ? 0555 : 0444) | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0 : 0222);
  s.st_nlink = info.nNumberOfLinks;
  s.st_size = static_cast<std::int64_t>((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  s.st_atime_ = fromFiletime(info.ftLastAccessTime);
  s.st_mtime_ = fromFiletime(info.ftLastWriteTime);
  // Holds the creation time, not the time of the last status change that this field means on Unix.
  s.st_ctime_ = fromFiletime(info.ftCreationTime);
  return s;
}

// Two handles show the same object when volume and full index agree. The raw halves are compared,
// not st_ino, which is folded and is cleared in the Ansi form.
bool sameObject(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether a directory above p (by its name) is the very directory p is.
bool isItsOwnAncestor(const std::string& p, const BY_HANDLE_FILE_INFORMATION& self) {
  // Climbs by cutting the last name off the text and compares each directory reached with self.
  // For "C:\a\b" it tests "C:\a" and then stops, because the next separator is at index 2; the
  // drive root itself is not tested. A parent that cannot be opened ends the search with false.
  std::string up = p;
  for (;;) {
    while (!up.empty() && isSep(up.back())) up.pop_back();
    std::size_t sep = up.find_last_of("/\\");
    if (sep == std::string::npos || sep < 3) return false;  // at the drive, share or top
    up.erase(sep);
    // No read or write access is requested, as only the identity is needed.
    // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a directory at all.
    HANDLE h = CreateFileW(epath(up).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool got = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (got && sameObject(info, self)) return true;
  }
}

// With follow false, a symbolic link or junction is reported as a link
// (kind symlink) rather than as what it leads to: the scan must not descend
// through a link to an ancestor until the path limit.
System::stats statPath(const std::string& p, const char* call, const std::string& shown, bool follow = true) {
  std::wstring w = epath(p);
  // Without FILE_FLAG_OPEN_REPARSE_POINT the system resolves a link and the handle shows its
  // target; with it the handle is that of the link itself, and the size and times below are the
  // link's own.
  const DWORD flags = 0x02000001 | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(w.c_str(), 0, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin(call, shown);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    // Kept across CloseHandle, which may overwrite the last error that failWin reports.
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    failWin(call, shown);
  }
  if (!CloseHandle(h)) failWin(call, shown);
  System::stats st = fromInfo(info);
  // Matches hasInodeNumbers: callers that are told there are no file numbers must not see one
  // here.
  if (genericCalls()) st.st_ino = 0;
  // The attribute alone decides; the reparse tag is not read. So with follow false anything
  // implemented as a reparse point is a symlink to the caller, whatever its directory attribute
  // says.
  if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) st.st_kind = System::file_kind::symlink;
  // A link that the system does not show as one (wine shows a Unix link
  // as the directory it leads to) is known by leading to an ancestor.
  if (!follow && st.st_kind == System::file_kind::directory && isItsOwnAncestor(p, info))
    st.st_kind = System::file_kind::symlink;
  return st;
}

// err is 0 on success and an errno value otherwise; the returned attributes mean something only
// when it is 0. The code is handed back instead of thrown so that the caller can name its own
// operation and path.
DWORD attributesOf(const std::string& p, int& err) {
  DWORD a = GetFileAttributesW(epath(p).c_str());
  err = a == INVALID_FILE_ATTRIBUTES ? errnoOfWin32(GetLastError()) : 0;
  return a;
}

// Of perm only the owner's write bit counts: 0644 clears the read-only attribute, 0444 sets it.
// The attributes are read first so that the others, such as hidden or archive, are written back
// unchanged.
void chmodPath(const std::string& p, int perm, const std::string& shown) {
  std::wstring w = epath(p);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) failWin("chmod", shown);
  a = (perm & 0200) ? (a & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(w.c_str(), a)) failWin("chmod", shown);
}

// Replaces an existing target. Sharing and access errors can pass once another process closes the
// file, so they are retried after 10, 20, 40 and so on up to 640 ms: eight attempts and 1270 ms of
// waiting in all. A lasting refusal is therefore reported only after that time; other errors are
// reported at once. MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead
// of turning into a copy.
void renamePath(const std::string& from, const std::string& to, const std::string& shown) {
  std::wstring f = epath(from), t = epath(to);
  for (DWORD delay = 10;; delay *= 2) {
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    DWORD e = GetLastError();
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) || delay >= 1000) {
      SetLastError(e);
      failWin("rename", shown);
    }
    Sleep(delay);
  }
}

// Inverse of fromFiletime. The fraction is cut toward zero, so 1.9 and 1.0 give the same time; 0
// gives 116444736000000000. Relies on the range check in utimesPath to keep the multiplication
// within 64 bits.
FILETIME toFiletime(double t) {
  std::int64_t v = (static_cast<std::int64_t>(std::trunc(t)) + 11644473600LL) * 10000000LL;
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(std::uint64_t(v) & 0xffffffffu);
  f.dwHighDateTime = static_cast<DWORD>(std::uint64_t(v) >> 32);
  return f;
}

void utimesPath(const std::string& p, double atime, double mtime, const std::string& shown) {
  // NaN and infinity cannot be converted to an integer, and the bound leaves ample room: (9.0e10 +
  // 11644473600) * 10000000 is about 1.02e18, well below the 64-bit limit near 9.2e18. Both times
  // are checked before the file is opened, so a bad value changes nothing.
  for (double t : {atime, mtime})
    if (!std::isfinite(t) || std::fabs(t) > 9.0e10) throw OsError(EINVAL, "utimes", shown);
  std::wstring w = epath(p);
  HANDLE h = CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin("utimes", shown);
  FILETIME a, m;
  // Two zeros mean "now", as with the Unix call. The test is made on whole seconds, so 0.5 counts
  // as zero too. When only one of them is zero, that one is set to 1970.
  if (std::trunc(atime) == 0 && std::trunc(mtime) == 0) {
    GetSystemTimeAsFileTime(&a);
    m = a;
  } else {
    a = toFiletime(atime);
    m = toFiletime(mtime);
  }
  // The null argument leaves the creation time as it is.
  if (!SetFileTime(h, nullptr, &a, &m)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    failWin("utimes", shown);
  }
  if (!CloseHandle(h)) failWin("utimes", shown);
}

// Works in three steps: translates the flags into access, disposition and attributes, opens the
// handle, then wraps it in a descriptor. An append descriptor also gets its file pointer moved to
// the end and an entry in appendFds.
int openPath(const std::string& p, const std::vector<System::DescrFlag>& flags, int perm, const std::string& shown) {
  using F = System::DescrFlag;
  auto has = [&](F f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
  DWORD access = 0;
  if (has(F::rdonly)) access |= GENERIC_READ;
  if (has(F::wronly)) access |= GENERIC_WRITE;
  if (has(F::rdwr)) access |= GENERIC_READ | GENERIC_WRITE;
  // The order of the tests matters, since the stricter combination must win: creat with excl and
  // trunc is CREATE_NEW and fails on an existing file, whereas testing trunc first would empty it.
  // With neither creat nor trunc the file must already exist.
  DWORD disp = OPEN_EXISTING;
  if (has(F::creat) && has(F::excl))
    disp = CREATE_NEW;
  else if (has(F::creat) && has(F::trunc))
    disp = CREATE_ALWAYS;
  else if (has(F::trunc))
    disp = TRUNCATE_EXISTING;
  else if (has(F::creat))
    disp = OPEN_ALWAYS;
  // perm counts only together with creat, and only through its owner's write bit: 0444 makes a new
  // file read-only, 0600 does not. The handle just opened can still be written, because the
  // attribute binds later opens.
  DWORD attrs = (has(F::creat) && !(perm & 0200)) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  std::wstring w = epath(p);
  // Others may read and write the file while it is open, but FILE_SHARE_DELETE is not given, so it
  // cannot be renamed or deleted until the descriptor is closed. Code that renames a file it has
  // written must close it first.
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disp, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWin("open", shown);
  int crt = has(F::rdwr) ? _O_RDWR : has(F::wronly) ? _O_WRONLY : _O_RDONLY;
  if (has(F::append)) {
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_END);
  }
  int fd = wrapHandle(h, crt, "open", shown);
  // Recorded only now because the number is not known before wrapping.
  if (has(F::append)) {
    std::lock_guard<std::mutex> g(fdLock());
    appendFds().insert(fd);
  }
  return fd;
}

// ---------------------------------------------------------------- processes

std::mutex& procLock() {
  // Guards the process table. It is held for lookups and changes but not while waiting for a child
  // to end.
  static std::mutex* m = new std::mutex;
  return *m;
}
// Maps the id of each child started here to its handle. The open handle also keeps the system from
// giving the same id to a new process, so an entry stays unambiguous until waitpid removes it.
std::map<int, HANDLE>& processes() {
  static std::map<int, HANDLE>* m = new std::map<int, HANDLE>;
  return *m;
}

// Duplicates the descriptor's handle with inheritance turned on and leaves the original
// non-inheritable. The caller owns the copy and must close it once the child has been created.
HANDLE inheritableCopy(int fd, const char* call, const std::string& program) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) throw OsError(EBADF, call, program);
  HANDLE copy;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    failWin(call, program);
  return copy;
}

// application is the file to run and cmdline the complete command line, program name included;
// program is used only in error messages. On success the process handle goes into the table, and
// the returned id is good for waitpid and killProcess.
System::pid_type startProcess(const std::string& program, const std::wstring& application,
                              const std::wstring& cmdline, int in, int out, int err) {
  // Null marks a copy not made yet, so release closes exactly those that exist when the second or
  // third one fails.
  HANDLE std3[3] = {nullptr, nullptr, nullptr};
  auto release = [&] {
    for (HANDLE h : std3)
      if (h) CloseHandle(h);
  };
  try {
    std3[0] = inheritableCopy(in, "create_process", program);
    std3[1] = inheritableCopy(out, "create_process", program);
    std3[2] = inheritableCopy(err, "create_process", program);
  } catch (...) {
    release();
    throw;
  }
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = std3[0];
  si.hStdOutput = std3[1];
  si.hStdError = std3[2];
  PROCESS_INFORMATION pi;
  std::wstring cl = cmdline;  // CreateProcessW may write into it
  // TRUE is needed for the child to receive the three copies. The priority class is passed
  // explicitly so that the child runs at this process's own class instead of falling back to the
  // normal one.
  BOOL ok = CreateProcessW(application.c_str(), cl.data(), nullptr, nullptr, TRUE,
                           GetPriorityClass(GetCurrentProcess()), nullptr, nullptr, &si, &pi);
  // Fetched before release, whose CloseHandle calls may overwrite it.
  DWORD e = GetLastError();
  // The copies must go on success as well: while this process held a duplicate of a pipe's writing
  // end, the reader would not see the end of the data when the child exits.
  release();
  if (!ok) {
    SetLastError(e);
    failWin("create_process", program);
  }
  // The thread handle is not needed, but the process handle must stay open for waitpid.
  CloseHandle(pi.hThread);
  std::lock_guard<std::mutex> g(procLock());
  processes()[static_cast<int>(pi.dwProcessId)] = pi.hProcess;
  return static_cast<System::pid_type>(pi.dwProcessId);
}

// The system's search order decides, and ".exe" is added to a name without an extension. When the
// buffer is too small SearchPathW returns the size it needs, so a result of 260 or more means
// found holds no path.
std::wstring searchProgram(const std::string& program) {
  std::wstring p = utf16(program);
  wchar_t found[260];
  DWORD n = SearchPathW(nullptr, p.c_str(), L".exe", 260, found, nullptr);
  if (n == 0 || n >= 260) failWin("create_process", program);
  return std::wstring(found, n);
}

}  // namespace

namespace System {

stats stat(const fspath& p) { return statPath(p, "stat", p); }
stats lstat(const fspath& p) { return statPath(p, "stat", p, false); }

file_descr openDirForLookup(const fspath& p) {
  // Nothing is opened: the path is checked to be a directory at this moment and then remembered.
  // The number is released with close, like a real descriptor.
  int err = 0;
  DWORD a = attributesOf(p, err);
  if (err) throw OsError(err, "open", p);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) throw OsError(ENOTDIR, "open", p);
  return holdDir(p);
}

stats lstatAt(file_descr dir, const std::string& name, const fspath& fullPath) {
  return statPath(at(dir, name, "lstat", fullPath), "stat", fullPath, false);
}

void symlink(const std::string&, const fspath&) {
  // The Ansi form answers with InvalidArgument and the other two with ENOSYS; readlink and chown
  // below follow the same pattern, so callers must expect either exception.
  if (genericCalls()) throw InvalidArgument("Unix.symlink not implemented");
  throw OsError(ENOSYS, "symlink", "");
}
std::string readlink(const fspath&) {
  if (genericCalls()) throw InvalidArgument("Unix.readlink not implemented");
  throw OsError(ENOSYS, "readlink", "");
}
void chown(const fspath&, int, int) {
  if (genericCalls()) throw InvalidArgument("Unix.chown not implemented");
  throw OsError(ENOSYS, "chown", "");
}
void chmod(const fspath& p, int perm) { chmodPath(p, perm, p); }
void utimes(const fspath& p, double atime, double mtime) { utimesPath(p, atime, mtime, p); }
// The path forms of unlink, rmdir and mkdir go through their relative versions with noDir, where
// at returns the path itself, so both behave alike.
void unlink(const fspath& p) { unlinkAt(noDir, p, p); }
void rmdir(const fspath& p) { rmdirAt(noDir, p, p); }
void mkdir(const fspath& p, int perm) { mkdirAt(noDir, p, perm, p); }
void rename(const fspath& oldPath, const fspath& newPath) { renamePath(oldPath, newPath, oldPath); }

void link(const fspath& existing, const fspath& newPath) {
  // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
  // function's parameters.
  std::wstring e = epath(existing), n = epath(newPath);
  if (!CreateHardLinkW(n.c_str(), e.c_str(), nullptr)) failWin("link", newPath);
}

// The 8-bit calls know no file index, and set times only on a file they
// may write.
bool canSetTime(const fspath& p) {
  if (!genericCalls()) return true;
  // A file whose attributes cannot be read, such as a missing one, counts as one whose time cannot
  // be set.
  DWORD a = GetFileAttributesW(path16(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
}
bool hasInodeNumbers() { return !genericCalls(); }

dirListing opendir(const fspath& p) {
  // The search call would read these characters as a pattern, so "a*" would list everything
  // starting with "a" instead of failing. No Windows file name can contain them, hence "not
  // found".
  if (p.find_first_of("?*") != std::string::npos) throw OsError(ENOENT, "opendir", p);
  // FindFirstFileW opens the search and returns the first entry in one step, so that entry is kept
  // until readdir asks for it. FirstPending hands it out once, Reading continues with
  // FindNextFileW, and Empty ends at once.
  struct Listing {
    HANDLE h = INVALID_HANDLE_VALUE;
    enum { FirstPending, Reading, Empty } state = Empty;
    std::string first;
    ~Listing() {
      if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
  };
  // Shared by the two closures below. If closedir is never called, the destructor closes the
  // search handle when the last copy of the listing goes away.
  auto l = std::make_shared<Listing>();
  const PathForm form = currentForm;  // readdir may come outside the caller's scope
  WIN32_FIND_DATAW fd;
  std::wstring pattern = epath(joinWin(p, "*"));
  l->h = FindFirstFileW(pattern.c_str(), &fd);
  if (l->h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // These two codes mean that the search matched nothing; the state stays Empty and the first
    // readdir reports the end. A missing directory gives a different code and is thrown.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_NO_MORE_FILES) {
      // A directory that is not there reads as ENOENT, with its path.
      throw OsError(errnoOfWin32(e), "opendir", p);
    }
  } else {
    l->state = Listing::FirstPending;
    l->first = fromSystem(form, fd.cFileName, wcslen(fd.cFileName));
  }
  dirListing d;
  // Each call returns one name without its directory and throws EndOfFile after the last. "." and
  // ".." are passed on as the system lists them, so callers must skip them.
  d.readdir = [l, form]() -> fspath {
    switch (l->state) {
      case Listing::FirstPending: l->state = Listing::Reading; return l->first;
      case Listing::Empty: throw EndOfFile();
      case Listing::Reading: break;
    }
    WIN32_FIND_DATAW next;
    if (!FindNextFileW(l->h, &next)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) throw EndOfFile();
      failWin("readdir", "");
    }
    return fromSystem(form, next.cFileName, wcslen(next.cFileName));
  };
  // A second call does nothing. The state is set to Empty so that a readdir after closing reports
  // the end rather than using the closed handle, and the handle is cleared first so that the
  // destructor does not close it again.
  d.closedir = [l] {
    if (l->h == INVALID_HANDLE_VALUE) return;
    HANDLE h = l->h;
    l->h = INVALID_HANDLE_VALUE;
    l->state = Listing::Empty;
    if (!FindClose(h)) failWin("closedir", "");
  };
  return d;
}

file_descr openfile(const fspath& p, const std::vector<DescrFlag>& flags, int perm) {
  return openPath(p, flags, perm, p);
}

stats fstat(file_descr fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) throw OsError(EBADF, "fstat", "");
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) return fromInfo(info);
  // Pipes and consoles have no file information, so the call above fails for them; they are told
  // apart by type, and only the kind is filled in.
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
    stats s;
    s.st_kind = type == FILE_TYPE_PIPE ? file_kind::fifo : file_kind::char_device;
    return s;
  }
  failWin("fstat", "");
}

void close(file_descr fd) {
  {
    // Directory numbers are tried first, since the run time does not know them. The append entry
    // must go before _close: once the number is free another thread may get it from an open, and
    // erasing afterwards would drop the mark of that new file.
    std::lock_guard<std::mutex> g(fdLock());
    if (dirFds().erase(fd)) return;
    appendFds().erase(fd);
  }
  if (::_close(fd) < 0) throw OsError(errno, "close", "");
}

std::pair<file_descr, file_descr> pipe() {
  HANDLE r, w;
  // The null security attributes make both ends non-inheritable, so a child gets an end only
  // through inheritableCopy.
  if (!CreatePipe(&r, &w, nullptr, 0)) failWin("pipe", "");
  // Once this succeeds, rfd owns the reading handle. That is why the second failure below closes
  // rfd but the raw handle for the writing end.
  int rfd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (rfd < 0) {
    CloseHandle(r);
    CloseHandle(w);
    throw OsError(EMFILE, "pipe", "");
  }
  int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (wfd < 0) {
    ::_close(rfd);
    CloseHandle(w);
    throw OsError(EMFILE, "pipe", "");
  }
  return {rfd, wfd};
}

// ---------------------------------------------------------------- relative to a directory

file_descr openDirAt(file_descr dir, const std::string& name, bool, const fspath& shown) {
  // The held path and the name are joined and the result is held in turn, so each level of a walk
  // carries its whole path. The unnamed flag has no effect here.
  const std::string p = at(dir, name, "open", shown);
  int err = 0;
  DWORD a = attributesOf(p, err);
  if (err) throw OsError(err, "open", shown);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) throw OsError(ENOTDIR, "open", shown);
  return holdDir(p);
}

void mkdirAt(file_descr dir, const std::string& name, int, const fspath& shown) {
  // The permission argument is ignored; the new directory gets the system's default security.
  std::wstring w = epath(at(dir, name, "mkdir", shown));
  if (!CreateDirectoryW(w.c_str(), nullptr)) failWin("mkdir", shown);
}

void symlinkAt(const std::string&, file_descr, const std::string&, const fspath&) {
  throw OsError(ENOSYS, "symlink", "");
}

void unlinkAt(file_descr dir, const std::string& name, const fspath& shown) {
  std::wstring w = epath(at(dir, name, "unlink", shown));
  if (!DeleteFileW(w.c_str())) failWin("unlink", shown);
}

void rmdirAt(file_descr dir, const std::string& name, const fspath& shown) {
  std::wstring w = epath(at(dir, name, "rmdir", shown));
  if (!RemoveDirectoryW(w.c_str())) failWin("rmdir", shown);
}

void renameAt(file_descr oldDir, const std::string& oldName, file_descr newDir, const std::string& newName,
              const fspath& shownOld) {
  // Both names are resolved before anything moves, and errors name the old path even when the new
  // directory's number is the bad one.
  renamePath(at(oldDir, oldName, "rename", shownOld), at(newDir, newName, "rename", shownOld), shownOld);
}

void chmodAt(file_descr dir, const std::string& name, int perm, const fspath& shown) {
  chmodPath(at(dir, name, "chmod", shown), perm, shown);
}

void chownAt(file_descr, const std::string&, int, int, const fspath&) { throw OsError(ENOSYS, "chown", ""); }

void utimesAt(file_descr dir, const std::string& name, double atime, double mtime, bool, const fspath& shown) {
  utimesPath(at(dir, name, "utimes", shown), atime, mtime, shown);
}

file_descr openfileAt(file_descr dir, const std::string& name, const std::vector<DescrFlag>& flags, int perm,
                      const fspath& shown) {
  return openPath(at(dir, name, "open", shown), flags, perm, shown);
}

// ---------------------------------------------------------------- environment

std::string getenv(const std::string& name) {
  // A name that cannot be converted to UTF-16 cannot be in the environment, so it is reported as
  // not found instead of as an encoding error.
  std::wstring n;
  try {
    n = utf16(name);
  } catch (const SysError&) {
    throw NotFound();
  }
  // A variable holds at most 32767 characters, so one call is enough and no value can grow between
  // a measuring call and a reading one.
  std::vector<wchar_t> buf(32768);
  DWORD len = GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  // The length is 0 both for a missing variable and for one with an empty value, so both end as
  // NotFound.
  if (len == 0 || len >= buf.size()) throw NotFound();
  return fromWide(buf.data(), len);
}

void putenv(const std::string& name, const std::string& value) {
  std::wstring n = utf16(name), v = utf16(value);
  // Changes the process's own environment block, which System::getenv reads and children inherit.
  // The C run time's separate copy, used by ::getenv, is not updated.
  if (!SetEnvironmentVariableW(n.c_str(), v.c_str())) failWin("putenv", name);
}

std::vector<std::string> argv() {
  int n = 0;
  // The arguments are parsed from the wide command line rather than taken from main, so characters
  // outside the ANSI code page survive as UTF-8. The array and its strings are one allocation,
  // freed by a single LocalFree.
  LPWSTR* a = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!a) failWin("argv", "");
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fromWide(a[i], wcslen(a[i])));
  LocalFree(a);
  return out;
}

void chdir(const fspath& p) {
  try {
    // path16, not epath: the current directory never carries the extended-length prefix, whatever
    // form the thread is in.
    std::wstring w = path16(p);
    if (!SetCurrentDirectoryW(w.c_str())) failWin("chdir", p);
  } catch (const OsError&) {
    sys_error(std::current_exception());
  }
}

fspath getcwd() {
  try {
    std::vector<wchar_t> buf(32768);
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0 || n >= buf.size()) failWin("getcwd", "");
    // Expands short 8.3 names in place, which the call allows. If it fails, the path from
    // GetCurrentDirectoryW is kept with its old length.
    DWORD m = GetLongPathNameW(buf.data(), buf.data(), static_cast<DWORD>(buf.size()));
    if (m > 0 && m < buf.size()) n = m;
    // The drive letter may come in either case; making it upper case gives one directory one
    // spelling, "c:\x" becoming "C:\x".
    if (n > 0 && buf[0] >= L'a' && buf[0] <= L'z') buf[0] = static_cast<wchar_t>(buf[0] - L'a' + L'A');
    return fromSystem(currentForm, buf.data(), n);
  } catch (const OsError&) {
    sys_error(std::current_exception());
  }
}

// ---------------------------------------------------------------- processes

pid_type create_process(const std::string& program, const std::vector<std::string>& args, file_descr in,
                        file_descr out, file_descr err) {
  // The arguments are joined and checked before the program is searched for, so a text that is not
  // Unicode fails before any process starts.
  std::wstring cmdline = utf16(System_impl::make_cmdline(args));
  return startProcess(program, searchProgram(program), cmdline, in, out, err);
}

std::optional<process_status> waitpid(pid_type pid, bool nohang) {
  HANDLE h;
  {
    // The lock covers only the lookup; waiting under it would stop other threads from starting or
    // killing processes until this child ends.
    std::lock_guard<std::mutex> g(procLock());
    auto it = processes().find(pid);
    if (it == processes().end()) throw OsError(ECHILD, "waitpid", "");
    h = it->second;
  }
  DWORD r = WaitForSingleObject(h, nohang ? 0 : INFINITE);
  // Can happen only with nohang, as the other wait has no limit. The child stays in the table for
  // a later call.
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) failWin("waitpid", "");
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) failWin("waitpid", "");
  {
    std::lock_guard<std::mutex> g(procLock());
    // The entry goes before the handle is closed, so any handle that killProcess finds in the
    // table under the lock is still open. A second waitpid for the same id gets ECHILD.
    processes().erase(pid);
  }
  CloseHandle(h);
  // The kind is Exited however the child ended; one stopped by killProcess shows up as exit code
  // 137.
  return process_status{process_status::Kind::Exited, static_cast<int>(code)};
}

// ---------------------------------------------------------------- terminal

// The console modes are those of the descriptor itself: standard input
// redirected from a file or pipe is no console, even when the process has
// one (CONIN$ would open), and is read by lines.
terminal_functions terminalStateFunctions(file_descr fd) {
  // The closures below keep this handle, not the descriptor, so fd must stay open as long as they
  // are in use. A descriptor that is no console fails here, which is how callers learn that it has
  // no modes.
  HANDLE h = handleOf(fd);
  DWORD mode;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) failWin("get_console_mode", "");
  // The mode and the output code page are remembered now, and defaultTerminal returns to them.
  // This function must therefore run before anything changes either; calling it in raw mode would
  // record raw mode as the default.
  UINT cp = GetConsoleOutputCP();
  auto set = [h](DWORD m) {
    if (!SetConsoleMode(h, m)) failWin("set_console_mode", "");
  };
  terminal_functions t;
  t.defaultTerminal = [set, mode, cp] {
    set(mode);
    if (cp != 0 && !SetConsoleOutputCP(cp)) failWin("set_console_cp", "");
  };
  t.rawTerminal = [set] {
    set(0x19);
    if (!SetConsoleOutputCP(65001)) failWin("set_console_cp", "");
  };
  // beginRead and endRead differ from each other in one bit of the mode. endRead returns to the
  // value rawTerminal sets, so the pair belongs between rawTerminal and defaultTerminal.
  t.beginRead = [set] { set(0x18); };
  t.endRead = [set] { set(0x19); };
  return t;
}

// The standard descriptors carry bytes as they are: the text mode of the
// run time would turn "\n" into "\r\n" and end input at a Ctrl-Z.
void init() {
  for (int fd = 0; fd <= 2; fd++) ::_setmode(fd, _O_BINARY);
}

}  // namespace System

namespace System_impl {

// The previous form is saved rather than assumed, so calls nest: an inner object returns the
// thread to the outer one's form, not to Plain. The encoding flag is read once here and holds for
// the object's whole life.
ReplicaCall::ReplicaCall() : saved_(static_cast<int>(currentForm)) {
  currentForm = unicodeEncoding() ? PathForm::Extended : PathForm::Ansi;
}
// Runs also when an exception leaves the scope. It must happen on the thread that created the
// object, because the form belongs to the thread.
ReplicaCall::~ReplicaCall() { currentForm = static_cast<PathForm>(saved_); }

std::size_t readFd(System::file_descr fd, char* buf, std::size_t len) {
  // The run time takes an unsigned count and returns an int, so one call is limited to 1 GiB,
  // which fits both. Callers must accept fewer bytes than they asked for; 0 means the end.
  int n = ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(len, 1u << 30)));
  if (n >= 0) return static_cast<std::size_t>(n);
  // A pipe whose writer went away: its end.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  throw OsError(errno, "read", "");
}

std::size_t writeFd(System::file_descr fd, const char* buf, std::size_t len) {
  // May write less than len, since the size is capped as in readFd; the caller continues from the
  // returned count.
  int n = ::_write(fd, buf, static_cast<unsigned>(std::min<std::size_t>(len, 1u << 30)));
  if (n > 0) return static_cast<std::size_t>(n);
  // Nothing written without an error is turned into EIO, since a caller looping until all bytes
  // are out would otherwise never finish. A len of 0 lands here as well, so callers must not pass
  // it.
  if (n == 0) throw OsError(EIO, "write", "");
  throw OsError(errno, "write", "");
}

std::int64_t seekFd(System::file_descr fd, std::int64_t pos) {
  std::int64_t r = ::_lseeki64(fd, pos, SEEK_SET);
  if (r < 0) throw OsError(errno, "lseek", "");
  return r;
}

std::int64_t sizeFd(System::file_descr fd) {
  std::int64_t r = ::_filelengthi64(fd);
  if (r < 0) throw OsError(errno, "fstat", "");
  return r;
}

std::int64_t tellFd(System::file_descr fd) {
  HANDLE h = handleOf(fd);
  // Pipes and consoles have no position, so they report 0 instead of failing.
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return 0;
  std::int64_t r = ::_telli64(fd);
  return r < 0 ? 0 : r;
}

std::int64_t writePosFd(System::file_descr fd) {
  // An append descriptor is moved to the end of the file first, so this call can change the
  // position as well as report it. Others simply give their current position.
  bool append;
  {
    std::lock_guard<std::mutex> g(fdLock());
    append = appendFds().count(fd) > 0;
  }
  if (append) {
    std::int64_t r = ::_lseeki64(fd, 0, SEEK_END);
    if (r >= 0) return r;
  }
  return tellFd(fd);
}

void closeFd(System::file_descr fd) { System::close(fd); }

void truncateFd(System::file_descr fd, std::int64_t len) {
  // _chsize_s returns the error code itself, so errno is not consulted. A larger length extends
  // the file with zeros.
  if (int e = ::_chsize_s(fd, len); e != 0) throw OsError(e, "ftruncate", "");
}

std::int64_t blockSizeFd(System::file_descr) { return 4096; }

System::pid_type startShell(const std::string& command, System::file_descr in, System::file_descr out,
                            System::file_descr err) {
  std::string comspec;
  try {
    // The command interpreter is taken from COMSPEC and run by that path, without a search. The
    // command follows "/c" unquoted, so its metacharacters are interpreted: "dir | more" runs a
    // pipeline.
    comspec = System::getenv("COMSPEC");
  } catch (const NotFound&) {
    throw OsError(ENOEXEC, "open_proc", command);
  }
  std::wstring line = utf16(comspec + " /c " + command);
  return startProcess(comspec, utf16(comspec), line, in, out, err);
}

// ---------------------------------------------------------------- platform services

void fsyncFd(System::file_descr fd, const std::string& shown) {
  // FlushFileBuffers needs a handle with write access, so a descriptor opened only for reading
  // fails here.
  if (!FlushFileBuffers(handleOf(fd))) failWin("fsync", shown);
}

void syncDirectory(const System::fspath&) {}  // directories cannot be flushed here

std::optional<bool> renameNoReplace(const System::fspath& from, const System::fspath& to) {
  std::wstring f = epath(from), t = epath(to);
  // Without the replace flag the system checks for the target and moves in one step, so no file
  // created in between can be overwritten. An existing target is the expected refusal and returns
  // false; everything else throws. Unlike renamePath, nothing is retried.
  if (MoveFileExW(f.c_str(), t.c_str(), 0)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  SetLastError(e);
  failWin("rename", from);
}

// No directory lock: the lock files' exclusive creation is the lock.
// A directory cannot be locked here, so a file in it stands for it: held
// open without sharing, which the system drops when the process ends.  The
// file stays (empty) between holders.
System::file_descr lockDirectory(const System::fspath& dir) {
  // The returned descriptor is the lock, and closing it releases it. The exclusion works between
  // handles, not processes, so a second call in a process that already holds the lock waits as
  // well.
  const std::string name = joinWin(dir, "dirlock");
  std::wstring w = epath(name);
  // Waits 1, 2, 4 and so on up to 64 ms, then 100 ms each time, with no limit on the number of
  // attempts. Only the two codes that mean "held by another" are waited out.
  for (DWORD delay = 1;; delay = std::min<DWORD>(delay * 2, 100)) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return wrapHandle(h, _O_RDWR, "open", dir);
    const DWORD e = GetLastError();
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION) {
      SetLastError(e);
      failWin("open", dir);
    }
    Sleep(delay);  // another process holds it: wait for it
  }
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

bool processMayRun(long pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // An unknown id gives ERROR_INVALID_PARAMETER. Any other refusal, such as denied access, means
  // that the process is there, so the answer is true.
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // Doubt counts as running: a failed query gives true, and so does a process that ended with the
  // exit code equal to STILL_ACTIVE (259).
  bool running = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

// TerminateProcess ends the process without running exit handlers or flushing buffers; ExitProcess
// is reached only if that call returns.
void killSelf() { TerminateProcess(GetCurrentProcess(), 137); ExitProcess(137); }

void killProcess(System::pid_type pid) {
  // The lock is held through the termination so that waitpid cannot close the handle in between.
  // The entry stays, so the child must still be waited for; an id not in the table is ignored.
  std::lock_guard<std::mutex> g(procLock());
  auto it = processes().find(pid);
  if (it != processes().end()) TerminateProcess(it->second, 137);
}

int effectiveUid() { return 0; }
int fileCreationMask() { return 022; }

// Not asked of the system here: a held directory is then walked to again.
std::optional<std::string> heldDirPath(System::file_descr) { return std::nullopt; }

std::optional<std::string> realPath(const System::fspath& p) {
  std::wstring w;
  try {
    w = path16(p);
  } catch (const SysError&) {
    return std::nullopt;
  }
  std::vector<wchar_t> buf(32768);
  // Works on the text alone: it makes the path absolute and folds "." and "..", but does not
  // resolve links. It succeeds for names that do not exist, hence the separate attribute check
  // after it.
  DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return std::nullopt;
  if (GetFileAttributesW(buf.data()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return fromWide(buf.data(), n);
}

std::string hostName() {
  wchar_t buf[256];
  // In: the buffer's size. Out: the length without the terminator, as fromWide expects.
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return fromWide(buf, n);
}

System::fspath makeTempDir(const std::string& pattern) {
  if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0)
    throw OsError(EINVAL, "mkdtemp", pattern);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  // The process id is mixed into the seed so that processes starting together differ even if
  // random_device yields the same values.
  std::mt19937_64 gen((std::uint64_t(rd()) << 32) ^ rd() ^ std::uint64_t(GetCurrentProcessId()));
  // Creating a directory fails if the name exists, so success means it is new and belongs to this
  // caller. Only such a collision draws another name; other errors end the loop at once. The minus
  // one below leaves out the array's NUL, giving 62 letters to choose from.
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string p = pattern.substr(0, pattern.size() - 6);
    for (int i = 0; i < 6; i++) p += letters[gen() % (sizeof letters - 1)];
    std::wstring w = epath(p);
    if (CreateDirectoryW(w.c_str(), nullptr)) return p;
    if (GetLastError() != ERROR_ALREADY_EXISTS) failWin("mkdtemp", pattern);
  }
  throw OsError(EEXIST, "mkdtemp", pattern);
}

std::optional<int> userIdOfName(const std::string&) { return std::nullopt; }
std::optional<int> groupIdOfName(const std::string&) { return std::nullopt; }
std::optional<std::string> userNameOfId(int) { return std::nullopt; }
std::optional<std::string> groupNameOfId(int) { return std::nullopt; }

std::thread threadWithoutSignals(std::function<void()> body) { return std::thread(std::move(body)); }

// ---------------------------------------------------------------- the removal walk
// It runs only inside replicas.

int openListableDirAt(System::file_descr dir, const std::string& name, System::file_descr& fd) {
  ReplicaCall replica;  // the walk removes replica files
  // The functions of the walk return 0 or an errno value instead of throwing, so one entry that
  // fails need not end the walk. fd is set only on success.
  try {
    fd = System::openDirAt(dir, name, false, name);
    return 0;
  } catch (const OsError& e) {
    return e.code;
  }
}

int chmodNoFollowAt(System::file_descr dir, const std::string& name, int perm) {
  ReplicaCall replica;  // the walk removes replica files
  try {
    System::chmodAt(dir, name, perm, name);
    return 0;
  } catch (const OsError& e) {
    return e.code;
  }
}

int chmodFd(System::file_descr, int) { return 0; }  // a directory's read-only flag does not stop removals

// The caller must know which kind the entry is, since Windows has separate calls for files and
// directories and each refuses the other's kind; isDirectoryAt supplies the answer.
int removeEntryAt(System::file_descr dir, const std::string& name, bool directory) {
  ReplicaCall replica;  // the walk removes replica files
  try {
    if (directory)
      System::rmdirAt(dir, name, name);
    else
      System::unlinkAt(dir, name, name);
    return 0;
  } catch (const OsError& e) {
    return e.code;
  }
}

int isDirectoryAt(System::file_descr dir, const std::string& name, bool& isDir) {
  ReplicaCall replica;  // the walk removes replica files
  try {
    // lstatAt does not follow links, so a link to a directory is not a directory here and the walk
    // has no reason to descend into its target. isDir is left untouched on an error.
    isDir = System::lstatAt(dir, name, name).st_kind == System::file_kind::directory;
    return 0;
  } catch (const OsError& e) {
    return e.code;
  }
}

// Owns the directory number in fd. The search handle belongs to the listing's closures and is
// closed when they are destroyed.
struct DirStream {
  System::file_descr fd;
  System::dirListing listing;
};

void DirStreamCloser::operator()(DirStream* d) const {
  System::closeQuietly(d->fd);
  delete d;
}

DirStreamPtr openDirStream(System::file_descr fd, int& err) {
  ReplicaCall replica;  // the walk removes replica files
  // Takes over fd: from here on either the stream or the error path closes it. A number that is
  // not held has nothing to close, so that branch only reports EBADF.
  std::optional<std::string> p = heldDir(fd);
  if (!p) {
    err = EBADF;
    return nullptr;
  }
  try {
    // If opendir throws, no stream exists yet and its closer does not run, so the handler closes
    // fd, exactly once. The listing remembers the path form chosen here, which is why
    // readDirStream needs no ReplicaCall.
    DirStreamPtr d(new DirStream{fd, System::opendir(*p)});
    err = 0;
    return d;
  } catch (const OsError& e) {
    err = e.code;
    System::closeQuietly(fd);
    return nullptr;
  }
}

// Reaching the end is a success: it returns 0 with end set and name unchanged. After a non-zero
// return neither output has been set, so the code must be checked first.
int readDirStream(DirStream& d, std::string& name, bool& end) {
  try {
    name = d.listing.readdir();
    end = false;
  } catch (const EndOfFile&) {
    end = true;
  } catch (const OsError& e) {
    return e.code;
  }
  return 0;
}

System::file_descr dirStreamFd(DirStream& d) { return d.fd; }

// ---------------------------------------------------------------- pseudo-terminals

std::pair<int, int> openPty() { throw OsError(ENOSYS, "openpty", ""); }

System::pid_type startOnTerminal(int, int, const std::string&, const std::vector<std::string>&, int, int, int) {
  throw OsError(ENOSYS, "fork", "");
}

bool readableNow(int fd) {
  HANDLE h = handleOf(fd);
  DWORD avail = 0;
  // True means "go ahead and read", not "data is waiting". Only a pipe can be asked; files and
  // consoles answer true, though a console read may still block. A failed peek, as when the writer
  // has gone, is true as well so that the reader meets the end or the error itself.
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE) return true;
  if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return true;
  return avail > 0;
}

// ---------------------------------------------------------------- the text interface's console

// No job control on Windows: the console keeps its modes through the run.
void saveShellTerminalMode() {}
void saveRawTerminalMode() {}
void forgetTerminalModes() {}
void installJobControlHandlers() {}
void resetJobControlHandlers(bool) {}

std::optional<char> readConsoleByte(const std::function<void()>& checkInterrupt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    // Runs before every read, including the one after a Ctrl-C has aborted the last, so an
    // interrupt is noticed before the loop blocks again. The callback can leave the loop only by
    // throwing.
    checkInterrupt();
    char c;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::nullopt;
      if (e == ERROR_OPERATION_ABORTED) continue;  // a Ctrl-C ended the read
      SetLastError(e);
      failWin("read", "");
    }
    // A successful read of no bytes is the end of input. Bytes come one at a time, so a multi-byte
    // character takes several calls.
    if (n == 1) return c;
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- address resolution

// Winsock is started by the scheduler's start-up, before any of this runs.
std::vector<ResolvedAddress> resolveAddresses(const std::string& host, const std::string& port, bool passive,
                                              std::string& failure) {
  std::vector<ResolvedAddress> out;
  // c_str() would cut the text at the NUL and another host or port would be looked up.
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) {
    failure = std::strerror(EINVAL);
    return out;
  }
  addrinfo hints{};
  // Fixing the socket type gives one result for each address rather than one for each kind of
  // socket.
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host becomes a null pointer, which means all local addresses when passive is set and
  // loopback otherwise. failure is written only on an error, and the list is then empty.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    failure = ::gai_strerrorA(rc);
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    ResolvedAddress x;
    x.family = a->ai_family == AF_INET    ? ResolvedAddress::Family::Inet
               : a->ai_family == AF_INET6 ? ResolvedAddress::Family::Inet6
                                          : ResolvedAddress::Family::Other;
    x.protocol = a->ai_protocol;
    // The socket address is copied byte for byte because the result list is freed below.
    x.raw = std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
    char hostbuf[NI_MAXHOST], servbuf[NI_MAXSERV];
    // The numeric flags keep this from doing a reverse lookup, which could be slow. If it fails,
    // the address is still returned, with numeric and port at their defaults.
    if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), hostbuf, sizeof hostbuf, servbuf,
                      sizeof servbuf, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      x.numeric = hostbuf;
      x.port = std::atoi(servbuf);
    }
    out.push_back(std::move(x));
  }
  ::freeaddrinfo(res);
  return out;
}

namespace {

// An address of the TCP table: the IPv4 or IPv6 address and the port in
// network order, as the table holds them.
struct TableAddress {
  int family = 0;
  std::string addr;
  DWORD port = 0;
};

// The input is a socket address as raw bytes. The size is checked before the family is read, and
// the structure is copied out because a string's buffer need not be aligned for it. Families other
// than IPv4 and IPv6 give nullopt.
std::optional<TableAddress> tableAddress(const std::string& raw) {
  TableAddress a;
  if (raw.size() >= sizeof(sockaddr_in) && reinterpret_cast<const sockaddr*>(raw.data())->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, raw.data(), sizeof in);
    a.family = AF_INET;
    a.addr.assign(reinterpret_cast<const char*>(&in.sin_addr), 4);
    // Kept in network order for direct comparison with the table: port 443 is the bytes 01 BB,
    // which read as 0xBB01 = 47873 here.
    a.port = in.sin_port;
    return a;
  }
  if (raw.size() >= sizeof(sockaddr_in6) && reinterpret_cast<const sockaddr*>(raw.data())->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, raw.data(), sizeof in6);
    a.family = AF_INET6;
    a.addr.assign(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
    a.port = in6.sin6_port;
    return a;
  }
  return std::nullopt;
}

bool isLoopbackAddress(const TableAddress& a) {
  if (a.family == AF_INET) return static_cast<unsigned char>(a.addr[0]) == 127;
  static const char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const char v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  return a.addr == std::string(v6Loopback, 16) ||
         (a.addr.compare(0, 12, std::string(v4Mapped, 12)) == 0 && static_cast<unsigned char>(a.addr[12]) == 127);
}

// The process owning the socket bound to peer and connected to local.
std::optional<DWORD> tcpOwner(const TableAddress& local, const TableAddress& peer) {
  const bool v4 = local.family == AF_INET;
  std::vector<char> buf(64 * 1024);
  // The table can grow between learning its size and reading it, so the buffer gets 4096 bytes to
  // spare and the call is repeated, at most four times in all.
  for (int tries = 0; tries < 4; tries++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, v4 ? AF_INET : AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (r != NO_ERROR) return std::nullopt;
    if (v4) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; i++) {
        const MIB_TCPROW_OWNER_PID& row = t->table[i];
        // Only the low 16 bits of the table's port fields hold the port; the upper ones may
        // contain anything and are masked off.
        if (std::memcmp(&row.dwLocalAddr, peer.addr.data(), 4) == 0 && (row.dwLocalPort & 0xffff) == peer.port &&
            std::memcmp(&row.dwRemoteAddr, local.addr.data(), 4) == 0 && (row.dwRemotePort & 0xffff) == local.port)
          return row.dwOwningPid;
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; i++) {
        const MIB_TCP6ROW_OWNER_PID& row = t->table[i];
        if (std::memcmp(row.ucLocalAddr, peer.addr.data(), 16) == 0 && (row.dwLocalPort & 0xffff) == peer.port &&
            std::memcmp(row.ucRemoteAddr, local.addr.data(), 16) == 0 && (row.dwRemotePort & 0xffff) == local.port)
          return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The user a process runs as (its token's SID), empty when it cannot be
// had.
std::string processUser(HANDLE process) {
  HANDLE token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  // Meant to fail: called without a buffer, it only reports the size needed, and a size left at 0
  // leads to the empty result.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size ? size : 1);
  std::string sid;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    // The SID lies inside buf, so its bytes are copied out. Two users are the same exactly when
    // these strings are equal.
    if (IsValidSid(s)) sid.assign(static_cast<const char*>(s), GetLengthSid(s));
  }
  CloseHandle(token);
  return sid;
}

// What the messages show of a user: the last part of the SID (its
// relative id), as a user number is shown elsewhere.
int relativeId(const std::string& sid) {
  // Needs a valid, non-empty SID; tcpPeer checks for the empty one first. For a SID ending in
  // -1001 the result is 1001. It is not unique across domains, so it serves for display and not
  // for deciding identity.
  PSID s = const_cast<char*>(sid.data());
  const UCHAR n = *GetSidSubAuthorityCount(s);
  return n ? static_cast<int>(*GetSidSubAuthority(s, n - 1)) : 0;
}

}  // namespace

// Windows has no /proc: the owner of the peer's socket comes from the
// system's TCP table, and its user from that process's token, compared
// with ours as a whole SID.
TcpPeer tcpPeer(const std::string& local, const std::string& peer) {
  TcpPeer r;
  const std::optional<TableAddress> ours = tableAddress(local), theirs = tableAddress(peer);
  const std::string self = processUser(GetCurrentProcess());
  // Set before the early returns, so our own number is reported even when nothing is learned of
  // the peer; -1 stands for unknown.
  r.ownUid = self.empty() ? -1 : relativeId(self);
  if (!ours || !theirs || ours->family != theirs->family) return r;
  r.loopback = isLoopbackAddress(*ours);
  // A peer on another machine has no socket in this table, so the owner is sought only for
  // loopback connections. From here on each failure returns with uid still at its default.
  if (!r.loopback || self.empty()) return r;
  const std::optional<DWORD> pid = tcpOwner(*ours, *theirs);
  if (!pid) return r;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (!h) return r;
  // The whole SID decides. With ours ending in 1001, the same SID reports 1001, a different SID
  // ending in 1002 reports 1002, and a different one that also ends in 1001 reports -1.
  const std::string user = processUser(h);
  CloseHandle(h);
  if (user.empty()) return r;
  // Another user with the same relative id (another domain) must not pass.
  r.uid = user == self ? r.ownUid : (relativeId(user) == r.ownUid ? -1 : relativeId(user));
  return r;
}

}  // namespace System_impl
