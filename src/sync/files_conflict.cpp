// Conflict copies: the target's old version kept beside it when the user
// overrode the direction of its item.
#include <cerrno>
#include <cstdio>

#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "sync/files_impl.hpp"
#include "system/system_impl.hpp"
#include "zbase/errors.hpp"

namespace Files {

using detail::st;

Path conflictCopyName(const Path& path, int n, const std::tm& date) {
  std::string num = n == 0 ? "" : fmt::format(" #{}", n);
  return Path::addToFinalName(path, Util::sprintf(" (conflict%s on %04d-%02d-%02d)", num, date.tm_year + 1900,
                                                  date.tm_mon + 1, date.tm_mday));
}

std::optional<PendingCopy> prepareCopy(const Fspath& fspath, const Path& path, bool notDefault) {
  if (!notDefault || !Prefs::read(copyonconflictPref())) return std::nullopt;
  if (Fileinfo::get(true, fspath, path).kind == Fileinfo::typ::ABSENT) return std::nullopt;
  Path temp = Os::genTempPath(true, fspath, path, Os::tempNamePrefix, Os::currentTempSuffix());
  Copy::recursively(fspath, path, fspath, temp);
  return PendingCopy{fspath, path, temp};
}

namespace {

std::tm today() {
  if (st().hooks.today) return st().hooks.today();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  System_impl::localTime(now, tm);
  return tm;
}

// Whether the move took; false when something holds the name by now.
bool renameNoReplace(const Fspath& from, const Fspath& to) {
  if (std::optional<bool> moved = System_impl::renameNoReplace(from.toSysPath(), to.toSysPath())) return *moved;
  // A file system without the flag: a hard link never replaces either.
  bool linked = false;
  try {
    System::link(from.toSysPath(), to.toSysPath());
    linked = true;
  } catch (const OsError& e) {
    if (e.code == EEXIST) return false;
  }
  if (linked) {
    Fs::unlink(from);
    return true;
  }
  // Directories cannot be linked: the plain move after a last look.
  if (Fs::file_exists(to)) return false;
  Fs::rename(from, to);
  return true;
}

}  // namespace

void finishCopy(const std::optional<PendingCopy>& c) {
  if (!c) return;
  std::tm date = today();
  Util::convertUnixErrorsToTransient("keepCopy", [&] {
    for (int n = 0;; n++) {
      Path name = conflictCopyName(c->path, n, date);
      if (Fileinfo::get(false, c->fspath, name).kind != Fileinfo::typ::ABSENT) continue;
      if (st().hooks.beforeKeepCopy) st().hooks.beforeKeepCopy(c->fspath, name);
      if (renameNoReplace(Fspath::concat(c->fspath, c->tempPath), Fspath::concat(c->fspath, name))) return;
    }
  });
}

void discardCopy(const std::optional<PendingCopy>& c) {
  if (!c) return;
  Util::ignoreTransientErrors([&] { Os::delete_(c->fspath, c->tempPath); });
}

}  // namespace Files
