// Util: environment, home directory and process statuses, over System.
#include "system/system.hpp"
#include "zbase/util.hpp"

namespace Util {

// The inner catch must sit inside the wrapped lambda: it turns NotFound into a Fatal that names
// the variable.
std::string safeGetenv(const std::string& name) {
  return convertUnixErrorsToFatal("querying environment", [&] {
    try {
      return System::getenv(name);
    } catch (const NotFound&) {
      throw Fatal("Environment variable " + name + " not found");
    }
  });
}

std::string homeDir() {
  // Cygwin needs its own test because osKind() reports it as Win32.
  if (osKind() == OsKind::Unix || onCygwin()) return safeGetenv("HOME");
  // Native Windows has no HOME; this never fails.
  for (const char* var : {"USERPROFILE", "ZINTRA"}) {
    try {
      return System::getenv(var);
    } catch (const NotFound&) {
    }
  }
  return "c:/";
}

std::string fileInHomeDir(const std::string& name) {
  std::string dir = homeDir();
  // A trailing separator or drive colon already joins the parts: "c:/" and "x" give "c:/x". An
  // empty directory yields the bare name, since adding a separator would make it a path from the
  // root.
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\' || dir.back() == ':') return dir + name;
  // Cygwin is of kind Win32 yet joins with '/'.
  const char separator = osKind() == OsKind::Win32 && !onCygwin() ? '\\' : '/';
  return dir + separator + name;
}

std::string process_status_to_string(const System::process_status& status) {
  using K = System::process_status::Kind;
  switch (status.kind) {
    case K::Exited: return Util::sprintf("Exited with status %d", status.code);
    case K::Signaled: return Util::sprintf("Killed by signal %d", status.code);
    case K::Stopped: return Util::sprintf("Stopped by signal %d", status.code);
  }
  return {};
}

}  // namespace Util
