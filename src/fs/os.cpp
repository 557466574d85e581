#include "fs/os.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>

#include "fs/fs.hpp"
#include "fs/osx.hpp"
#include "system/digest.hpp"
#include "system/system_impl.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Os {

namespace {

struct State {
  std::string tempSuffix = tempNameBaseSuffix;
  std::optional<std::string> zintraDir;
  std::string localHostName;
  Prefs::Pref<std::string> clientHostName;
};

State& st() {
  static State s;
  return s;
}

Fspath concat(const Fspath& f, const Path& p) { return Fspath::concat(f, p); }

bool rsrcAux() { return Prefs::read(Osx::rsrcAux()); }

void debugOs(const std::function<void()>& f) { Util::debug("os", f); }

// The platform's rule for joining a directory and a name.
std::string joinPlatform(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (Util::osKind() == Util::OsKind::Win32) {
    if (last == '/' || last == '\\' || last == ':') return dir + name;
    return dir + "\\" + name;
  }
  return last == '/' ? dir + name : dir + "/" + name;
}

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The i-th candidate name for a temporary file of final name n.
std::string tempName(const std::string& n, int i, const std::string& prefix, const std::string& suffix) {
  std::string s = i == 0 ? suffix : Util::sprintf("..%03d.%s", i, suffix);
  long limit = 143 - static_cast<long>(prefix.size()) - static_cast<long>(s.size());
  if (limit - 32 <= 0) throw InvalidArgument("Os.genTempPath");
  std::string name = n;
  if (static_cast<long>(name.size()) > limit) {
    std::size_t cut = static_cast<std::size_t>(limit - 32);
    while (cut > 0 && isContinuationByte(static_cast<unsigned char>(name[cut]))) --cut;
    name = name.substr(0, cut) + Digest::toHex(Digest::string(n));
  }
  return prefix + name + s;
}

Name finalNameOf(const Path& path) {
  std::optional<Name> n = Path::finalName(path);
  if (!n) throw InvalidArgument("Os.genTempPath");
  return *n;
}

// ------------------------------------------------------------ deleting a tree

using DirHandle = System_impl::DirStreamPtr;

std::function<void(const std::string&)>& deleteHook() {
  static std::function<void(const std::string&)> h;
  return h;
}

// Where another process could swap a directory for a link: after the look
// at the item (or at a directory inside it), before it is reached.
void beforeOpeningDir(const std::string& shown) {
  if (deleteHook()) deleteHook()(shown);
}

bool permissionError(int e) { return e == EACCES || e == EPERM; }

// Opens the directory name in dirfd without following a link; one we may
// not read is made accessible first, as far as it is ours.
int openSubdir(int dirfd, const std::string& name, const std::string& shown) {
  int fd = -1;
  int e = System_impl::openListableDirAt(dirfd, name, fd);
  if (e == EACCES) {
    beforeOpeningDir(shown);
    // Never through a link put there since: that would open up its target.
    System_impl::chmodNoFollowAt(dirfd, name, 0700);
    e = System_impl::openListableDirAt(dirfd, name, fd);
  }
  if (e != 0) return -e;
  return fd;
}

// unlinkat, and once more after making the directory dirfd writable when
// that is what stood in the way.  Modes change only where a removal needs
// it, so a delete that fails leaves the rest of the tree as it was.
// 0 or the error number.
int removeAt(int dirfd, const std::string& name, bool directory) {
  int e = System_impl::removeEntryAt(dirfd, name, directory);
  if (e == 0 || !permissionError(e)) return e;
  if (int c = System_impl::chmodFd(dirfd, 0700); c != 0) return c;
  return System_impl::removeEntryAt(dirfd, name, directory);
}

void unlinkEntry(int dirfd, const std::string& name, const std::string& shown) {
  if (Util::osKind() != Util::OsKind::Unix) System_impl::chmodNoFollowAt(dirfd, name, 0600);
  if (int e = removeAt(dirfd, name, false); e != 0) throw OsError(e, "unlink", shown);
}

// Removes everything inside the open directory fd (which it takes over).
// Iterative, so that the depth of a tree costs descriptors, not stack.
void removeContents(int fd, const std::string& shown) {
  struct Frame {
    DirHandle dir;
    std::string shown;
    std::string nameInParent;
  };
  std::vector<std::unique_ptr<Frame>> stack;
  int openErr = 0;
  DirHandle d = System_impl::openDirStream(fd, openErr);
  if (!d) throw OsError(openErr, "opendir", shown);
  stack.push_back(std::make_unique<Frame>(Frame{std::move(d), shown, ""}));
  while (!stack.empty()) {
    Frame& f = *stack.back();
    std::string name;
    bool end = false;
    if (int e = System_impl::readDirStream(*f.dir, name, end); e != 0) throw OsError(e, "readdir", f.shown);
    if (end) {
      std::unique_ptr<Frame> done = std::move(stack.back());
      stack.pop_back();
      if (!stack.empty()) {
        int parent = System_impl::dirStreamFd(*stack.back()->dir);
        if (int e = removeAt(parent, done->nameInParent, true); e != 0) throw OsError(e, "rmdir", done->shown);
      }
      continue;
    }
    if (name == "." || name == "..") continue;
    int dfd = System_impl::dirStreamFd(*f.dir);
    std::string entryShown = f.shown + "/" + name;
    bool isDir = false;
    if (int e = System_impl::isDirectoryAt(dfd, name, isDir); e != 0) {
      if (e == ENOENT) continue;  // gone meanwhile
      throw OsError(e, "lstat", entryShown);
    }
    if (!isDir) {
      unlinkEntry(dfd, name, entryShown);
      continue;
    }
    beforeOpeningDir(entryShown);
    int sub = openSubdir(dfd, name, entryShown);
    if (sub == -ELOOP || sub == -ENOTDIR) {
      // Swapped for a link or a file since it was looked at: remove just
      // that, never what it points to.
      unlinkEntry(dfd, name, entryShown);
      continue;
    }
    if (sub == -ENOENT) continue;
    if (sub < 0) throw OsError(-sub, "opendir", entryShown);
    int subErr = 0;
    DirHandle sd = System_impl::openDirStream(sub, subErr);
    if (!sd) throw OsError(subErr, "opendir", entryShown);
    stack.push_back(std::make_unique<Frame>(Frame{std::move(sd), entryShown, name}));
  }
}

struct FdHolder {
  int fd = -1;
  ~FdHolder() {
    if (fd >= 0) System::closeQuietly(fd);
  }
};

// Deletes the item of kind `kind` at fspath/path, through its parent.
void deleteItem(const Fspath& fspath, const Path& path, Fileinfo::typ kind) {
  Fspath abs = concat(fspath, path);
  const std::string& shown = abs.toSysPath();
  std::vector<Name> names = Path::toNames(path);
  FdHolder parent;
  std::string name;
  beforeOpeningDir(shown);
  if (names.empty()) {
    // The root itself: its parent as the system names it.
    std::string p = shown;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (p == "/" || slash == std::string::npos) throw OsError(EINVAL, "unlink", shown);
    name = p.substr(slash + 1);
    std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    try {
      parent.fd = System::openDirForLookup(dir);
    } catch (const OsError& e) {
      throw OsError(e.code, "opendir", dir);
    }
  } else {
    name = names.back().toString();
    int fd = Fs::openParentDir(fspath, path);
    if (fd == -ENOENT) return;  // gone meanwhile
    if (fd < 0) throw OsError(-fd, "opendir", concat(fspath, Path::parent(path)).toSysPath());
    parent.fd = fd;
  }
  switch (kind) {
    case Fileinfo::typ::ABSENT: return;
    case Fileinfo::typ::FILE:
      if (Util::osKind() != Util::OsKind::Unix) System_impl::chmodNoFollowAt(parent.fd, name, 0600);
      if (int e = System_impl::removeEntryAt(parent.fd, name, false); e != 0) throw OsError(e, "unlink", shown);
      if (rsrcAux()) {
        std::string ad = "._" + name;
        bool isDir = false;
        if (System_impl::isDirectoryAt(parent.fd, ad, isDir) == 0)
          if (int e = System_impl::removeEntryAt(parent.fd, ad, false); e != 0)
            throw OsError(e, "unlink", Fspath::appleDouble(abs).toSysPath());
      }
      return;
    case Fileinfo::typ::SYMLINK:
      if (int e = System_impl::removeEntryAt(parent.fd, name, false); e != 0) throw OsError(e, "unlink", shown);
      return;
    case Fileinfo::typ::DIRECTORY: {
      // Seen as a directory by lstat; O_NOFOLLOW keeps a link put there
      // since from being followed.
      int fd = openSubdir(parent.fd, name, shown);
      if (fd == -ELOOP || fd == -ENOTDIR) {
        if (int e = System_impl::removeEntryAt(parent.fd, name, false); e != 0) throw OsError(e, "unlink", shown);
        return;
      }
      if (fd < 0) throw OsError(-fd, "opendir", shown);
      removeContents(fd, shown);
      if (int e = System_impl::removeEntryAt(parent.fd, name, true); e != 0) throw OsError(e, "rmdir", shown);
      return;
    }
  }
}

}  // namespace

// ------------------------------------------------------------ temporary names

namespace {
thread_local std::optional<std::string> threadTempSuffix;
}

const std::string& currentTempSuffix() { return threadTempSuffix ? *threadTempSuffix : st().tempSuffix; }

void includeInTempNames(const std::string& tag) {
  if (tag.empty()) throw InvalidArgument("Os.includeInTempNames");
  st().tempSuffix = "." + tag + tempNameBaseSuffix;
}

TempNamesOnThisThread::TempNamesOnThisThread(const std::string& tag) : saved_(threadTempSuffix) {
  if (tag.empty()) throw InvalidArgument("Os.includeInTempNames");
  threadTempSuffix = "." + tag + tempNameBaseSuffix;
}

TempNamesOnThisThread::~TempNamesOnThisThread() { threadTempSuffix = saved_; }

bool isTempFile(const std::string& name) {
  return Util::startswith(name, tempNamePrefix) || Util::endswith(name, tempNameBaseSuffix);
}

bool isAppleDoubleFile(const std::string& name) {
  return rsrcAux() && name.size() > 2 && Util::startswith(name, "._");
}

Path genTempPath(bool fresh, const Fspath& fspath, const Path& path, const std::string& prefix,
                 const std::string& suffix) {
  std::string n = finalNameOf(path).toString();
  Path parent = Path::parent(path);
  for (int i = 0;; ++i) {
    Path candidate = Path::child(parent, Name::fromTrusted(tempName(n, i, prefix, suffix)));
    if (!fresh || !exists(fspath, candidate)) return candidate;
  }
}

Path tempPath(const Fspath& fspath, const Path& path, bool fresh) {
  return genTempPath(fresh, fspath, path, tempNamePrefix, currentTempSuffix());
}

TempFile createTempFile(const Fspath& fspath, const Path& path, int perm) {
  std::string n = finalNameOf(path).toString();
  Path parent = Path::parent(path);
  return Util::convertUnixErrorsToTransient("creating temporary file", [&]() -> TempFile {
    for (int i = 0;; ++i) {
      Path candidate = Path::child(parent, Name::fromTrusted(tempName(n, i, tempNamePrefix, currentTempSuffix())));
      try {
        using F = System::DescrFlag;
        // O_EXCL with O_CREAT fails on any existing name, a dangling link
        // included, so what is opened is always the file just made.
        int fd = Fs::openfile(concat(fspath, candidate), {F::wronly, F::creat, F::excl}, perm);
        return TempFile{candidate, fd};
      } catch (const OsError& e) {
        if (e.code != EEXIST || i >= 9999) throw;
      }
    }
  });
}

// ------------------------------------------------------------ replica operations

bool exists(const Fspath& fspath, const Path& path) {
  return Fileinfo::get(false, fspath, path).kind != Fileinfo::typ::ABSENT;
}

std::string readLink(const Fspath& fspath, const Path& path) {
  return Util::convertUnixErrorsToTransient("reading symbolic link", [&] { return Fs::readlink(concat(fspath, path)); });
}

std::vector<Name> allChildrenOf(const Fspath& fspath, const Path& path) {
  return Util::convertUnixErrorsToTransient("scanning directory", [&] {
    std::vector<Name> names;
    System::dirListing d;
    try {
      d = Fs::opendir(concat(fspath, path));
    } catch (const OsError& e) {
      if (e.code == ENOENT) return names;
      throw;
    }
    try {
      for (;;) {
        std::string n;
        try {
          n = d.readdir();
        } catch (const EndOfFile&) {
          break;
        }
        if (n.empty()) break;
        if (n == "." || n == "..") continue;
        names.push_back(Name::fromTrusted(n));
      }
    } catch (...) {
      try {
        d.closedir();
      } catch (...) {
      }
      throw;
    }
    d.closedir();
    return std::vector<Name>(names.rbegin(), names.rend());
  });
}

std::vector<Name> childrenOf(const Fspath& fspath, const Path& path) {
  std::vector<Name> out;
  const std::string& suffix = currentTempSuffix();
  for (const Name& n : allChildrenOf(fspath, path)) {
    const std::string& s = n.toString();
    if (isAppleDoubleFile(s)) continue;
    if (!isTempFile(s)) {
      out.push_back(n);
      continue;
    }
    // Only our own temporary files are ours to clean up: other hosts and
    // other pairs of roots mark theirs with their own tag.
    if (!(Util::startswith(s, tempNamePrefix) && Util::endswith(s, suffix))) continue;
    Path p = Path::child(path, n);
    // Cleaning up is a courtesy: a leftover we cannot inspect or remove
    // stays hidden and does not fail the scan of its directory.
    try {
      Fileinfo::t info = Fileinfo::get(false, fspath, p);
      if (info.kind == Fileinfo::typ::ABSENT) continue;
      if (Props::time(info.props) + 2592000.0 < std::trunc(Util::time())) {
        debugOs([&] { Util::msg("deleting old temp file %s\n", Fspath::toDebugString(concat(fspath, p))); });
        delete_(fspath, p);
      } else {
        debugOs([&] {
          Util::msg("keeping temp file %s since it is less than 30 days old\n",
                    Fspath::toDebugString(concat(fspath, p)));
        });
      }
    } catch (const Util::Transient& e) {
      debugOs([&] { Util::msg("cannot clean up temp file %s: %s\n", Fspath::toDebugString(concat(fspath, p)), e.text); });
    }
  }
  return out;
}

void delete_(const Fspath& fspath, const Path& path) {
  Util::convertUnixErrorsToTransient("deleting", [&] { deleteItem(fspath, path, Fileinfo::get(false, fspath, path).kind); });
}

void setDeleteHookForTests(std::function<void(const std::string&)> hook) { deleteHook() = std::move(hook); }

void rename(const std::string& name, const Fspath& sourceFspath, const Path& sourcePath, const Fspath& targetFspath,
            const Path& targetPath) {
  Fspath source = concat(sourceFspath, sourcePath);
  Fspath target = concat(targetFspath, targetPath);
  if (source.toString() == target.toString())
    throw Util::Transient("Rename (" + name + "): identical source and target " + source.toPrintString());
  Util::convertUnixErrorsToTransient("renaming " + source.toPrintString() + " to " + target.toPrintString(), [&] {
    debugOs([&] {
      Util::msg("rename %s to %s\n", Fspath::toDebugString(source), Fspath::toDebugString(target));
    });
    Fs::rename(source, target);
    if (rsrcAux()) {
      Fspath sourceAd = Fspath::appleDouble(source);
      Fspath targetAd = Fspath::appleDouble(target);
      if (Fs::file_exists(sourceAd))
        Fs::rename(sourceAd, targetAd);
      else if (Fs::file_exists(targetAd))
        Fs::unlink(targetAd);
    }
  });
}

void symlink(const Fspath& fspath, const Path& path, const std::string& target) {
  Fspath abs = concat(fspath, path);
  if (Util::osKind() == Util::OsKind::Win32 && !Util::onCygwin())
    throw Util::Transient(Util::sprintf("Cannot create symlink \"%s\": symlinks are not supported under Windows",
                                        abs.toPrintString()));
  Util::convertUnixErrorsToTransient("writing symbolic link", [&] { Fs::symlink(target, abs); });
}

void createDir(const Fspath& fspath, const Path& path, const Props::t& props) {
  Util::convertUnixErrorsToTransient("creating directory", [&] { Fs::mkdir(concat(fspath, path), Props::perms(props)); });
}

// ------------------------------------------------------------ fingerprints of files

fullfingerprint fingerprint(const Fspath& fspath, const Path& path, const Fileinfo::t& info) {
  Fingerprint::t ress = Osx::ressFingerprint(fspath, path, info.macInfo);
  Fingerprint::t data = Fingerprint::file(fspath, path);
  return {data, ress};
}

std::pair<Fileinfo::t, fullfingerprint> safeFingerprint(const Fspath& fspath, const Path& path,
                                                        const Fileinfo::t& info0,
                                                        const std::optional<fullfingerprint>& known) {
  Fileinfo::t info = info0;
  std::optional<Fingerprint::t> data, ress;
  if (known) data = known->first;
  for (int budget = 10;; --budget) {
    if (budget == 0)
      throw Util::Transient(Util::sprintf("Failed to fingerprint file \"%s\": the file keeps on changing",
                                          concat(fspath, path).toPrintString()));
    if (!data) data = Fingerprint::file(fspath, path);
    if (!ress) ress = Osx::ressFingerprint(fspath, path, info.macInfo);
    auto [info2, dataUnchanged, ressUnchanged] = Fileinfo::unchanged(fspath, path, info);
    if (dataUnchanged && ressUnchanged) return {info2, fullfingerprint{*data, *ress}};
    if (!dataUnchanged) data.reset();
    if (!ressUnchanged) ress.reset();
    info = info2;
  }
}

// ------------------------------------------------------------ state directory and host name

std::string computeZintraDir() {
  try {
    return System::getenv("ZINTRA");
  } catch (const NotFound&) {
  }
  std::string home = Util::homeDir();
  std::string dir = joinPlatform(home, ".zintra");
  if (Osx::isMacOSX()) {
    bool present = true;
    try {
      present = System::file_exists(dir);
    } catch (const SysError&) {
    }
    if (!present) dir = joinPlatform(home, "Library/Application Support/Zintra");
  }
  return dir;
}

namespace {

// A state directory named by ZINTRA may be anything: archives and profiles
// kept where someone else can change them would give that user our
// replicas.  Missing is fine (createZintraDir makes it).
void checkZintraDirFromEnv(const std::string& dir) {
  System::stats s;
  try {
    s = System::stat(dir);
  } catch (const OsError&) {
    return;
  }
  if (s.st_kind != System::file_kind::directory)
    throw Util::Fatal(Util::sprintf("The state directory %s given by ZINTRA is not a directory", dir));
  if (s.st_uid != static_cast<std::uint32_t>(System_impl::effectiveUid()))
    throw Util::Fatal(Util::sprintf("The state directory %s given by ZINTRA is not owned by you", dir));
  // Windows shows every writable directory as writable by all: its bits
  // say nothing of other users there.
  if ((s.st_perm & 022) && Util::osKind() != Util::OsKind::Win32)
    Util::warn(Util::sprintf("The state directory %s given by ZINTRA is writable by other users", dir));
}

}  // namespace

const std::string& zintraDir() {
  // Computed once, at the first use: a missing HOME must not stop a run
  // that never needs the state directory (-version, -doc).  A refused one
  // is not kept, so every use reports it.
  if (!st().zintraDir) {
    std::string dir = computeZintraDir();
    bool fromEnv = true;
    try {
      System::getenv("ZINTRA");
    } catch (const NotFound&) {
      fromEnv = false;
    }
    if (fromEnv) checkZintraDirFromEnv(dir);
    st().zintraDir = dir;
  }
  return *st().zintraDir;
}

void setZintraDirForTests(const std::optional<std::string>& dir) { st().zintraDir = dir; }

std::string fileInZintraDir(const std::string& name) { return joinPlatform(zintraDir(), name); }

namespace {
std::function<void()>& createZintraDirHook() {
  static std::function<void()> h;
  return h;
}
}  // namespace

void setCreateZintraDirHookForTests(std::function<void()> hook) { createZintraDirHook() = std::move(hook); }

void createZintraDir() {
  const std::string& dir = zintraDir();
  try {
    System::stat(dir);
    return;
  } catch (const OsError&) {
  }
  if (createZintraDirHook()) createZintraDirHook()();
  Util::convertUnixErrorsToFatal(Util::sprintf("creating zintra directory %s", dir), [&] {
    try {
      System::mkdir(dir, 0700);
    } catch (const OsError& e) {
      // Another process (a second server starting) made it meanwhile: what
      // it made must still be a directory of ours.
      if (e.code != EEXIST) throw;
      System::stats s = System::stat(dir);
      if (s.st_kind != System::file_kind::directory || s.st_uid != static_cast<std::uint32_t>(System_impl::effectiveUid())) throw;
    }
  });
}

namespace {
// Why ZINTRALOCALHOSTNAME was refused, when it was.
std::optional<std::string>& hostNameError() {
  static std::optional<std::string> e;
  return e;
}
}  // namespace

const std::string& localHostName() {
  if (hostNameError()) throw Util::Fatal(*hostNameError());
  return st().localHostName;
}
const Prefs::Pref<std::string>& clientHostNamePref() { return st().clientHostName; }

std::string myCanonicalHostName() {
  if (Trace::serverMode()) return localHostName();
  std::string n = Prefs::read(st().clientHostName);
  // Without a name of its own the client would file its archives under
  // the refused one.
  if (n.empty() && hostNameError()) throw Util::Fatal(*hostNameError());
  return n;
}

std::string computeLocalHostName() {
  try {
    std::string n = System::getenv("ZINTRALOCALHOSTNAME");
    // The name becomes part of file names in the state directory.
    if (n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
      throw Util::Fatal(Util::sprintf("The host name %s given by ZINTRALOCALHOSTNAME must not hold '/' or a NUL byte",
                                      Util::escaped(n)));
    return n;
  } catch (const NotFound&) {
  }
  return System_impl::hostName();
}

void init() {
  State& s = st();
  // A refused name stops the run where the host name is needed, not at
  // start-up (-version and -doc need none).
  try {
    s.localHostName = computeLocalHostName();
    hostNameError().reset();
  } catch (const Util::Fatal& e) {
    s.localHostName.clear();
    hostNameError() = e.text;
  }
  s.clientHostName = Prefs::createString(
      "clientHostName", s.localHostName, "!set host name of client",
      "When specified, the host name of the client will not be guessed and the provided host name will be used to "
      "find the archive.");
}

}  // namespace Os
