// Lock files.
#include "update/lock.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "fs/os.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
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

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Fields 3 on of /proc/PID/stat (after the command name, which may hold
// anything but ends at the last ')'); empty when the process is not there
// or the system has no such file.
std::vector<std::string> procStat(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Field 22, the start time in clock ticks since boot: with the id it names
// one process, where the id alone may be reused.
std::string startTimeOf(long pid) {
  std::vector<std::string> f = procStat(pid);
  return f.size() > 19 && allDigits(f[19]) ? f[19] : std::string();
}

void writeText(const std::string& file, const std::string& text) {
  System::file_descr fd = System::openfile(file, {System::DescrFlag::wronly, System::DescrFlag::trunc}, 0);
  try {
    System::writeAll(fd, text.data(), text.size(), file);
  } catch (...) {
    System::closeQuietly(fd);
    throw;
  }
  System::close(fd);
}

// At most a few kilobytes: an owner is a short text.
std::string readSmall(const std::string& file) {
  System::in_chan c = System::open_in_bin(file);
  std::string buf(4096, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = c->input(buf.data() + got, buf.size() - got);
    if (n == 0) break;
    got += n;
  }
  c->close();
  buf.resize(got);
  return buf;
}

bool unlinkQuietly(const std::string& name) {
  try {
    System::unlink(name);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

// A temporary file beside name, holding this process as the owner.
std::string ownedTemporary(const std::string& name) {
  const std::string t = unique(name, static_cast<int>(System_impl::processId()), 0600);
  try {
    writeText(t, ownerText(self()));
  } catch (...) {
    unlinkQuietly(t);
    throw;
  }
  return t;
}

// The state directory's files are named by the platform's rule: on
// Windows a backslash separates too.
const char* separators() { return Util::osKind() == Util::OsKind::Win32 ? "/\\" : "/"; }

// The directory a lock file lies in.
std::string dirOf(const std::string& name) {
  auto slash = name.find_last_of(separators());
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// Removes the lock file when it names a process of this host that no
// longer runs, and answers that owner.  Holders release without the
// directory's lock, but only breakers remove another process's file and
// they take it in turn: what is read here cannot change before the unlink.
// A directory that cannot be locked is never broken into.
std::optional<Owner> breakStale(const std::string& name) {
  const std::string host = self().host;
  System::file_descr dir;
  try {
    dir = System_impl::lockDirectory(dirOf(name));
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (dir == System::noDir) return std::nullopt;
  std::optional<Owner> removed;
  std::optional<Owner> o = owner(name);
  if (o && o->host == host && !running(*o) && unlinkQuietly(name)) removed = o;
  System::closeQuietly(dir);
  return removed;
}

}  // namespace

void setLinkForTests(int (*link)(const char*, const char*)) { linkCall() = link; }

// ---------------------------------------------------------------- owners

// Not kept: a forked child is another process.
Owner self() {
  Owner o;
  o.pid = System_impl::processId();
  o.start = startTimeOf(o.pid);
  o.host = Os::localHostName();
  return o;
}

// Three lines; the host comes last and runs to the end, so that any name
// fits.
std::string ownerText(const Owner& o) {
  return "pid " + std::to_string(o.pid) + "\nstart " + o.start + "\nhost " + o.host + "\n";
}

std::optional<Owner> parseOwner(const std::string& text) {
  auto line = [&text](std::size_t& pos, const std::string& key) -> std::optional<std::string> {
    if (text.compare(pos, key.size() + 1, key + " ") != 0) return std::nullopt;
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) return std::nullopt;
    std::string v = text.substr(pos + key.size() + 1, nl - pos - key.size() - 1);
    pos = nl + 1;
    return v;
  };
  std::size_t pos = 0;
  const auto pid = line(pos, "pid");
  const auto start = line(pos, "start");
  if (!pid || !start || !allDigits(*pid) || pid->size() > 9 || (!start->empty() && !allDigits(*start)))
    return std::nullopt;
  if (text.compare(pos, 5, "host ") != 0 || text.back() != '\n') return std::nullopt;
  Owner o;
  o.pid = std::stol(*pid);
  if (o.pid <= 0) return std::nullopt;
  o.start = *start;
  o.host = text.substr(pos + 5, text.size() - pos - 6);
  return o;
}

std::optional<Owner> owner(const std::string& name) {
  try {
    return parseOwner(readSmall(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool running(const Owner& o) {
  if (o.pid <= 0) return false;
  // EPERM: there is a process, another user's.
  if (!System_impl::processMayRun(o.pid)) return false;
  std::vector<std::string> f = procStat(o.pid);
  if (f.empty()) return true;  // nothing more to go by
  if (f[0] == "Z" || f[0] == "X") return false;
  return o.start.empty() || f.size() <= 19 || f[19] == o.start;
}

// ---------------------------------------------------------------- taking locks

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
  std::string contents;
  if (noHardLinks(linkErr)) {
    try {
      contents = readSmall(oldName);
    } catch (const std::exception&) {
    }
  }
  try {
    System::unlink(oldName);
  } catch (const OsError&) {
  }
  // Without hard links the exclusive create is just as atomic; the owner
  // follows it.
  if (noHardLinks(linkErr)) {
    if (!create(newName, 0600)) return false;
    try {
      if (!contents.empty()) writeText(newName, contents);
    } catch (...) {
      release(newName);
      throw;
    }
    return true;
  }
  return two;
}

bool acquire(const std::string& name) {
  return Util::convertUnixErrorsToTransient("Lock.acquire", [&] {
    if (Util::osKind() == Util::OsKind::Unix) return rename(ownedTemporary(name), name);
    if (!create(name, 0600)) return false;
    try {
      writeText(name, ownerText(self()));
    } catch (...) {
      release(name);
      throw;
    }
    return true;
  });
}

Attempt acquireBreakingStale(const std::string& name) {
  Attempt a;
  a.acquired = acquire(name);
  if (a.acquired) return a;
  a.removed = breakStale(name);
  // Whoever broke the lock, it may be free now.
  a.acquired = acquire(name);
  if (!a.acquired) a.holder = owner(name);
  return a;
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
