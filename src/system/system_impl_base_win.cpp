// The Windows back end of the platform services that the base library
// (Util) needs.
#include <windows.h>

#include <cerrno>
#include <ctime>

#include "system/system_impl.hpp"

namespace System_impl {

// Answers the base library's questions about the platform through the Win32 API and the C runtime.
// The functions share no state and do not call one another. Where a failure is reported at all, it
// is by the return value, and the time conversion also leaves a reason in errno.
const char* platformName() { return "Win32"; }
// The build names the compiler's release; failing that, its own numbers.
#define ZINTRA_TEXT_OF(x) #x
// The extra level makes the preprocessor expand the argument before it is quoted; quoted directly,
// the text would be the macro's name instead of its value.
#define ZINTRA_TEXT(x) ZINTRA_TEXT_OF(x)
std::string toolChain() {
#ifdef ZINTRA_TOOLCHAIN_VERSION
  return "mingw-w64 g++ " ZINTRA_TEXT(ZINTRA_TOOLCHAIN_VERSION);
#else
  return "mingw-w64 g++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#endif
}

// Gives null for a code that is not listed, so a caller has to test the result before using it as
// text.
const char* errnoName(int code) {
  switch (code) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ESRCH: return "ESRCH";
    case EINTR: return "EINTR";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    case ECHILD: return "ECHILD";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EEXIST: return "EEXIST";
    case EXDEV: return "EXDEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case EMFILE: return "EMFILE";
    case ENOSPC: return "ENOSPC";
    case EPIPE: return "EPIPE";
    case ENOSYS: return "ENOSYS";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ENOEXEC: return "ENOEXEC";
    case ELOOP: return "ELOOP";
    case EOVERFLOW: return "EOVERFLOW";
    default: return nullptr;
  }
}

void writeStderrRaw(const char* text, std::size_t len) {
  DWORD n = 0;
  // The byte count may be omitted only for overlapped writes, hence n.
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(len), &n, nullptr);
}

bool localTime(std::time_t t, std::tm& out) {
  errno = 0;
  if (localtime_s(&out, &t) == 0) return true;
  // Keeps the promise that false comes with a non-zero errno.
  if (errno == 0) errno = EOVERFLOW;
  return false;
}

}  // namespace System_impl
