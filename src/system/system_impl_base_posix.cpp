// The POSIX back end of the platform services that the base library
// (Util) needs: kept apart from the rest, which needs System, so that a
// program of the base library alone links.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "system/system_impl.hpp"

namespace System_impl {

const char* platformName() { return "Unix"; }
std::string toolChain() { return std::string("g++ ") + __VERSION__; }

const char* errnoName(int code) { return strerrorname_np(code); }

void writeStderrRaw(const char* text, std::size_t len) { (void)!::write(2, text, len); }

bool localTime(std::time_t t, std::tm& out) {
  errno = 0;
  return ::localtime_r(&t, &out) != nullptr;
}

}  // namespace System_impl
