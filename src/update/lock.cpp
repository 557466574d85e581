// Lock files.
#include "update/lock.hpp"

#include <cerrno>

#include <unistd.h>

#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Lock {

namespace {

int (*&linkCall())(const char*, const char*) {
  static int (*f)(const char*, const char*) = nullptr;
  return f;
}

// 0 or -1 with errno, as link(2).
int doLink(const std::string& from, const std::string& to) {
  if (linkCall()) return linkCall()(from.c_str(), to.c_str());
  try {
    System::link(from, to);
    return 0;
  } catch (const OsError& e) {
    errno = e.code;
    return -1;
  }
}

bool noHardLinks(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

}  // namespace

void setLinkForTests(int (*link)(const char*, const char*)) { linkCall() = link; }

bool create(const std::string& name, int perm) {
  try {
    System::file_descr fd = System::openfile(
        name, {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::excl}, perm);
    System::close(fd);
    return true;
  } catch (const OsError& e) {
    if (e.code == EEXIST) return false;
    throw;
  }
}

std::string unique(const std::string& name, int n, int perm) {
  for (;; ++n) {
    std::string candidate = name + std::to_string(n);
    if (create(candidate, perm)) return candidate;
  }
}

bool rename(const std::string& oldName, const std::string& newName) {
  int linkErr = 0;
  if (doLink(oldName, newName) != 0) linkErr = errno;
  bool two = false;
  if (linkErr == 0) {
    try {
      two = System::stat(oldName).st_nlink == 2;
    } catch (const OsError&) {
      two = false;
    }
  }
  try {
    System::unlink(oldName);
  } catch (const OsError&) {
  }
  // Without hard links the exclusive create is just as atomic.
  if (noHardLinks(linkErr)) return create(newName, 0600);
  return two;
}

bool acquire(const std::string& name) {
  return Util::convertUnixErrorsToTransient("Lock.acquire", [&] {
    if (Util::osKind() == Util::OsKind::Unix) {
      const std::string t = unique(name, static_cast<int>(::getpid()), 0600);
      return rename(t, name);
    }
    return create(name, 0600);
  });
}

void release(const std::string& name) {
  try {
    System::unlink(name);
  } catch (const OsError&) {
  }
}

bool is_locked(const std::string& name) {
  return Util::convertUnixErrorsToTransient("Lock.test", [&] { return System::file_exists(name); });
}

}  // namespace Lock
