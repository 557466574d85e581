// Loading the archives of every root, the archive locks and the repair of
// what an interrupted commit left behind.
#include <algorithm>
#include <exception>

#include "fs/case.hpp"
#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "support/projectinfo.hpp"
#include "system/system.hpp"
#include "system/work_pool.hpp"
#include "update/lock.hpp"
#include "update/update.hpp"

namespace Update {

namespace {

// Build settings shown in the messages below.
constexpr const char* bugReportAddress = "zintra-users@lists.zintra.org";

using Nothing = std::monostate;

// The preference and the root commands that initLoad registers. The functions below reach a root
// through these, whether it is local or remote, so initLoad must have run before any of them is
// called.
struct LoadCmds {
  Prefs::Pref<bool> ignorelocks;
  Remote::RootCaller<bool, ArchiveId> loadArchive;
  Remote::RootCaller<Nothing, std::optional<std::string>> lockArchive;
  Remote::RootCaller<Nothing, Nothing> unlockArchive;
  Remote::RootCaller<Nothing, std::pair<bool, bool>> archivesExist;
  Remote::RootCaller<Nothing, Nothing> clearArchive;
};
std::optional<LoadCmds>& loadCmds() {
  static std::optional<LoadCmds> c;
  return c;
}
std::optional<Prefs::Pref<bool>>& ignorearchivesStore() {
  static std::optional<Prefs::Pref<bool>> p;
  return p;
}

// Starts as true. It turns false when archives are ignored, when a rejected archive makes
// loadArchives clear them all, or when crash recovery finds no main archive on any root; only
// crash recovery and the test reset set it back to true.
bool& existedFlag() {
  static bool f = true;
  return f;
}
// Whether this run went through lockArchives without a matching unlockArchives. It is one flag for
// all roots together, not one for each.
bool& lockedFlag() {
  static bool f = false;
  return f;
}

CacheFeed& cacheFeed() {
  static CacheFeed f;
  return f;
}

// archiveName gives a pair: the file's name, used here, and the root's global name, which is the
// key of the in-memory tables.
std::string stateFile(const Fspath& fspath, ArchiveFileKind kind) {
  return Os::fileInZintraDir(archiveName(fspath, kind).first);
}

Fileinfo::t infoOf(const std::string& file) { return Fileinfo::getPrime(Fspath::fromTrusted(file)); }

// The header is read here; the archive is decoded on a replica thread, so
// that both roots' archives are decoded at once.
Lwt::Promise<std::optional<LoadedArchive>> readArchiveFile(std::string file, std::string globalName) {
  detail::commitPointReached("read " + file);
  // Without replica threads the file is read and decoded right here, before the promise is
  // returned.
  if (!ownThreadScans()) co_return loadArchiveLocal(file, globalName);
  std::optional<ArchiveBytes> b = readArchiveHeader(file, globalName);
  if (!b) co_return std::nullopt;
  // std::function needs a callable that can be copied, so the job shares the bytes through a
  // pointer; copying the job then does not copy the whole archive buffer.
  auto bytes = std::make_shared<ArchiveBytes>(std::move(*b));
  std::function<std::optional<LoadedArchive>()> job = [bytes]() -> std::optional<LoadedArchive> {
    LoadedArchive l = decodeArchiveBytes(*bytes);
    // The bytes go with the job, before the archive is handed back.
    bytes->buf = std::string();
    return l;
  };
  Lwt::Promise<std::optional<LoadedArchive>> decoding =
      replicaThreads().submit<std::optional<LoadedArchive>>(std::move(job));
  std::optional<LoadedArchive> l = co_await decoding;
  co_return l;
}

std::string notIdenticalText() {
  std::string t;
  t += "Internal error: On-disk archives are not identical.\n";
  t += "\n";
  t += "This can happen when both machines have the same hostname.\n";
  t += "It can also happen when the two copies of Zintra were built with\n";
  t += "different major versions of their compiler.\n";
  t += "\n";
  t += "If this is not the case and you get this message repeatedly, please:\n";
  t += std::string("  a) Send a bug report to ") + bugReportAddress + " (you may need\n";
  t += "     to join the group before you will be allowed to post).\n";
  t += "  b) Move the archive files on each machine to some other directory\n";
  t += "     (in case they may be useful for debugging).\n";
  t += "     The archive files on this machine are in the directory\n";
  t += Util::sprintf("       %s\n", Os::zintraDir());
  t += "     and have names of the form\n";
  t += "       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n";
  t += "     where the X's are a hexidecimal number .\n";
  t += "  c) Run zintra again to synchronize from scratch.\n";
  return t;
}

// The roots are joined with a newline and a tab; the first one gets its own from the end of the
// sentence before the list.
std::string noArchiveWarning() {
  std::string roots;
  for (const Common::root& r : Globals::rootsList()) {
    if (!roots.empty()) roots += "\n\t";
    roots += Common::root2string(r);
  }
  std::string t;
  t += "No archive files were found for these roots, whose canonical names are:\n\t";
  t += roots;
  t += "\nThis can happen either\n";
  t += "because this is the first time you have synchronized these roots, \n";
  t += "or because you have upgraded Zintra to a new version with a different\n";
  t += "archive format.  \n\n";
  t += "Update detection may take a while on this run if the replicas are \n";
  t += "large.\n\n";
  t += "Zintra will assume that the 'last synchronized state' of both replicas\n";
  t += "was completely empty.  This means that any files that are different\n";
  t += "will be reported as conflicts, and any files that exist only on one\n";
  t += "replica will be judged as new and propagated to the other replica.\n";
  t += "If the two replicas are identical, then no changes will be reported.\n\n";
  t += "If you see this message repeatedly, it may be because one of your machines\n";
  t += "is getting its address from DHCP, which is causing its host name to change\n";
  t += "between synchronizations.  See the documentation for the ZINTRALOCALHOSTNAME\n";
  t += "environment variable for advice on how to correct this.\n";
  t += "\n";
  if (*ProjectInfo::webAddress != '\0') {
    t += "Donations to the Zintra project are gratefully accepted: \n";
    t += std::string(ProjectInfo::webAddress) + "\n";
    t += "\n";
  }
  return t;
}

template <class R>
Lwt::Promise<std::vector<R>> onEveryRoot(std::function<Lwt::Promise<R>(Common::root)> f) {
  return Globals::allRootsMap<R>(std::move(f));
}

// One root's answer to "lockArchive", or how asking failed.
struct LockOutcome {
  std::optional<std::string> text;
  std::exception_ptr error;
};

// Does not fail itself: an error is caught and becomes part of the outcome. lockArchives thus
// learns the result of every root and can release the locks that were taken even when asking
// another root failed.
Lwt::Promise<LockOutcome> tryLock(Common::root r) {
  LockOutcome o;
  try {
    Lwt::Promise<std::optional<std::string>> p = loadCmds()->lockArchive(r, Nothing{});
    std::optional<std::string> t = co_await p;
    o.text = t;
  } catch (...) {
    o.error = std::current_exception();
  }
  co_return o;
}

// Releases the locks of the roots whose outcome says they were taken.
Lwt::Promise<Lwt::Unit> releaseTaken(std::vector<Common::root> roots, std::vector<LockOutcome> outcomes) {
  // outcomes[i] must belong to roots[i], so both lists have to be in the same order. An outcome
  // with neither error nor text means the lock was taken; the others hold nothing of ours to
  // release.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (outcomes[i].error || outcomes[i].text) continue;
    Lwt::Promise<Nothing> p = loadCmds()->unlockArchive(roots[i], Nothing{});
    co_await p;
  }
  co_return;
}

// Adapts an unlock's promise to the Unit promise that allRootsIter is given.
Lwt::Promise<Lwt::Unit> unitOf(const Lwt::Promise<Nothing>& p) {
  return Lwt::bind(p, [](const Nothing&) { return Lwt::return_unit(); });
}

}  // namespace

namespace detail {
// Creates the preference once; later calls change nothing. ignorearchivesPref dereferences the
// store without a check, so this has to run before anything reads the preference or loads an
// archive.
void initIgnoreArchives() {
  if (ignorearchivesStore()) return;
  ignorearchivesStore() = Prefs::createBool(
      "ignorearchives", false, "!ignore existing archive files",
      "When this preference is set, Zintra will ignore any existing archive files and behave as though it were "
      "being run for the first time on these replicas.  It is not a good idea to set this option in a profile: "
      "it is intended for command-line use.");
}
}  // namespace detail

void initLoad() {
  // A second call returns here, so the preference and the five commands are not registered twice.
  if (loadCmds()) return;
  auto ignorelocks = Prefs::createBool(
      "ignorelocks", false, "!ignore locks left over from previous run (dangerous!)",
      "When this preference is set, Zintra will ignore any lock files that may have been left over from a "
      "previous run of Zintra that was interrupted while reading or writing archive files; by default, when "
      "Zintra sees these lock files it will stop and request manual intervention.  This option should be set "
      "only if you are positive that no other instance of Zintra might be concurrently accessing the same "
      "archive files (e.g., because there was only one instance of Zintra running and it has just crashed or "
      "you have just killed it).  It is probably not a good idea to set this option in a profile: it is "
      "intended for command-line use.");
  auto load = Remote::registerRootCmd<bool, ArchiveId>(
      "loadArchive", [](std::pair<Fspath, bool> a) { return loadArchiveForRoot(a.first, a.second); });
  auto lock = Remote::registerRootCmd<Nothing, std::optional<std::string>>(
      "lockArchive", [](std::pair<Fspath, Nothing> a) {
        // Lwt::apply turns an exception thrown while locking into a failed promise, which tryLock
        // on the calling side then records as that root's error.
        return Lwt::apply([&] { return Lwt::return_(lockArchiveLocal(a.first)); });
      });
  auto unlock = Remote::registerRootCmd<Nothing, Nothing>("unlockArchive", [](std::pair<Fspath, Nothing> a) {
    unlockArchiveLocal(a.first);
    return Lwt::return_(Nothing{});
  });
  auto exist = Remote::registerRootCmd<Nothing, std::pair<bool, bool>>(
      "archivesExist", [](std::pair<Fspath, Nothing> a) {
        return Lwt::apply([&] { return Lwt::return_(archivesExistLocal(a.first)); });
      });
  // The other roots' archives are set aside when one root's file was
  // rejected (see loadArchives).
  auto clear = Remote::registerRootCmd<Nothing, Nothing>("clearArchive", [](std::pair<Fspath, Nothing> a) {
    return Lwt::apply([&] {
      // The id that clearArchiveData answers is dropped: loadArchives fills in the ids of cleared
      // roots itself.
      Lwt::Promise<ArchiveId> cleared = clearArchiveData(thisRootsGlobalName(a.first));
      return Lwt::bind(cleared, [](const ArchiveId&) { return Lwt::return_(Nothing{}); });
    });
  });
  loadCmds().emplace(LoadCmds{ignorelocks, load, lock, unlock, exist, clear});
}

const Prefs::Pref<bool>& ignorearchivesPref() { return *ignorearchivesStore(); }
const Prefs::Pref<bool>& ignorelocksPref() { return loadCmds()->ignorelocks; }

bool archivesExisted() { return existedFlag(); }
bool archivesLocked() { return lockedFlag(); }

// Puts back the start values of the two flags only. Lock files, loaded archives and registered
// commands stay as they are.
void resetLoadStateForTests() {
  existedFlag() = true;
  lockedFlag() = false;
}

// Finds the case mode an archive was written under. The mode is the text before the first zero
// byte, so "abc\0def" gives "abc". An empty magic counts as the current mode. A magic without a
// zero byte names no mode: under the Unicode case-insensitive mode it gets a description of its
// own, so that setArchiveData sees a difference, and under the other modes it counts as current.
std::string archiveMode(const std::string& magic) {
  const std::string& current = Case::ops().modeDesc();
  if (magic.empty()) return current;
  const auto zero = magic.find('\0');
  if (zero != std::string::npos) return magic.substr(0, zero);
  if (Case::ops().mode() == Case::caseMode::UnicodeCaseInsensitive) return "some non-Unicode";
  return current;
}

// ---------------------------------------------------------------- fingerprint cache

void setCacheFeed(CacheFeed feed) { cacheFeed() = std::move(feed); }

// Passes each file of the archive below path to the feed's save; entries that are neither file nor
// directory are skipped. The stack holds pointers into a, so the archive must not change while
// this runs.
void populateCacheFromArchiveRec(const Path& path, const archive& a) {
  if (!cacheFeed().save) return;
  // Depth-first, each directory's children in increasing name order,
  // without recursion.
  std::vector<std::pair<Path, const archive*>> todo{{path, &a}};
  while (!todo.empty()) {
    // Named, not bound: a lambda below captures the path.
    const Path p = todo.back().first;
    const archive* x = todo.back().second;
    todo.pop_back();
    if (const auto* f = std::get_if<ArchiveFile>(x)) {
      cacheFeed().save(p, *f);
    } else if (const auto* d = std::get_if<ArchiveDir>(x)) {
      std::vector<std::pair<Path, const archive*>> kids;
      d->children().iter([&](const Name& n, const archive& c) { kids.emplace_back(Path::child(p, n), &c); });
      // The stack gives back the last entry first, so children are pushed in reverse. For a, b, c
      // the pushes are c, b, a; then a is popped and its whole subtree is done before b.
      // Neighbouring paths thus follow each other, which suits a cache that stores each key by the
      // prefix it shares with the one before.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(*it);
    }
  }
}

// Does nothing until setCacheFeed has supplied an open function. The order is open, then the
// saves, then close; starting from the empty path makes the saved paths relative to the root.
void populateCacheFromArchive(const Fspath& fspath, const archive& a) {
  if (!cacheFeed().open) return;
  cacheFeed().open(stateFile(fspath, ArchiveFileKind::FingerprintCache));
  populateCacheFromArchiveRec(Path::empty(), a);
  if (cacheFeed().close) cacheFeed().close();
}

// ---------------------------------------------------------------- loading

namespace {
Lwt::Promise<ArchiveId> loadArchiveSteps(const Fspath& fspath, bool optimize);
}

// Makes a loaded archive the current one of its root: the tree, its properties and the file's info
// are stored under the same global name and have to change together. The caller chooses info,
// since the moment it was taken matters (see takeInArchive). The answer is the checksum and magic,
// which loadArchives compares between the roots.
Lwt::Promise<ArchiveId> setArchiveData(std::string globalName, Fspath fspath, LoadedArchive loaded,
                                       Fileinfo::t info) {
  return Lwt::apply([&]() -> Lwt::Promise<ArchiveId> {
    const std::string archived = archiveMode(loaded.magic);
    const std::string& current = Case::ops().modeDesc();
    // The magic's mode is what the children maps were ordered by.
    Proplist props = Proplist::add(caseModeKey(), archived, loaded.props);
    setArchiveLocal(globalName, loaded.arch);
    setArchivePropsLocal(globalName, props);
    archiveFileInfos()[globalName] = info;
    // When the archive was written under another case mode, its fingerprints are also written to
    // the root's fingerprint cache file.
    if (archived != current) populateCacheFromArchive(fspath, loaded.arch);
    return Lwt::return_(ArchiveId(std::make_pair(loaded.checksum, loaded.magic)));
  });
}

// Leaves the root with no archive, the current case mode as its only property and no recorded file
// info. The id (0, "") is a real value and stands for a root without an archive; an ArchiveId that
// holds nothing means something else, namely that the archive could not be taken.
Lwt::Promise<ArchiveId> clearArchiveData(std::string globalName) {
  return Lwt::apply([&]() -> Lwt::Promise<ArchiveId> {
    setArchiveLocal(globalName, NoArchive{});
    setArchivePropsLocal(globalName, Proplist::add(caseModeKey(), Case::ops().modeDesc(), Proplist::empty()));
    archiveFileInfos().erase(globalName);
    return Lwt::return_(ArchiveId(std::make_pair(0, std::string())));
  });
}

Lwt::Promise<ArchiveId> loadArchiveForRoot(Fspath fspath, bool optimize) {
  return Lwt::apply([&]() -> Lwt::Promise<ArchiveId> {
    // The conversion covers what loadArchiveSteps does before it returns its promise. What fails
    // later, inside the coroutine takeInArchive, ends up in that promise and does not pass through
    // here.
    return Util::convertUnixErrorsToFatal("loading archive", [&] { return loadArchiveSteps(fspath, optimize); });
  });
}

namespace {
// infoOf with the system's errors as loadArchiveForRoot gives them.
Fileinfo::t infoAfter(const std::string& file) {
  // Called from takeInArchive after a suspension, where the conversion in loadArchiveForRoot no
  // longer applies, so it needs one of its own.
  return Util::convertUnixErrorsToFatal("loading archive", [&] { return infoOf(file); });
}

// What follows the file's read: its archive taken in, or set aside.
Lwt::Promise<ArchiveId> takeInArchive(std::string file, std::string g, Fspath fspath, bool optimize,
                                      std::optional<Fileinfo::t> before) {
  // before must hold a value when optimize is set, as it is dereferenced below; without optimize
  // it is not read.
  Lwt::Promise<std::optional<LoadedArchive>> reading = readArchiveFile(file, g);
  std::optional<LoadedArchive> l = co_await reading;
  if (optimize) {
    // On the optimized path a failure leaves the archive in memory alone and only answers with an
    // empty id.
    if (!l) co_return ArchiveId();
    // A file changed while it was read cannot be trusted.
    if (!fileUnchanged(*before, infoAfter(file))) co_return ArchiveId();
    // Records the info taken before the read; the check above has just shown that it still
    // describes the file.
    Lwt::Promise<ArchiveId> set = setArchiveData(g, fspath, std::move(*l), *before);
    co_return co_await set;
  }
  // Two cases end here with the archive cleared. If the file does not exist, the answer is (0,
  // ""), a normal first run. If it exists but gave no archive, the answer is an empty id, which
  // makes loadArchives clear the other roots too.
  if (!l) {
    Lwt::Promise<ArchiveId> cleared = clearArchiveData(g);
    // A file that is there but was rejected for its header: the caller
    // sets every root's archive aside.
    if (System::file_exists(file)) co_return ArchiveId();
    co_return co_await cleared;
  }
  Lwt::Promise<ArchiveId> set = setArchiveData(g, fspath, std::move(*l), infoAfter(file));
  co_return co_await set;
}

// Decides whether the file has to be read at all. It is a plain function, not a coroutine, so its
// own errors are thrown to loadArchiveForRoot and converted there.
Lwt::Promise<ArchiveId> loadArchiveSteps(const Fspath& fspath, bool optimize) {
  const auto [name, g] = archiveName(fspath, ArchiveFileKind::MainArchive);
  const std::string file = Os::fileInZintraDir(name);
  if (Prefs::read(ignorearchivesPref())) {
    // Ignored archives are cleared before any file is looked at, with or without optimize.
    existedFlag() = false;
    return clearArchiveData(g);
  }
  if (optimize) {
    // A new archive beside the main one, or a held lock, means a commit may be under way or was
    // cut short. The optimized load then declines with an empty id and reads nothing.
    if (System::file_exists(stateFile(fspath, ArchiveFileKind::NewArchive))) return Lwt::return_(ArchiveId());
    if (Lock::is_locked(stateFile(fspath, ArchiveFileKind::LockFile))) return Lwt::return_(ArchiveId());
    // Taken before the read, so that takeInArchive can compare it with the state afterwards and
    // notice a file replaced in between.
    const Fileinfo::t info = infoOf(file);
    // The archive in memory is still good and stays; the id (0, "") says only that nothing was
    // loaded.
    if (archiveUnchanged(fspath, info)) return Lwt::return_(ArchiveId(std::make_pair(0, std::string())));
    return takeInArchive(file, g, fspath, true, info);
  }
  return takeInArchive(file, g, fspath, false, std::nullopt);
}
}  // namespace

// Loads every root's archive and answers whether they match, together with their ids. With
// optimize a mismatch is reported as false and the caller decides; without it a mismatch is Fatal.
// An empty id is handled differently too: only the full load reacts by clearing every root.
Lwt::Promise<std::pair<bool, std::vector<ArchiveId>>> loadArchives(bool optimize) {
  std::function<Lwt::Promise<ArchiveId>(Common::root)> f = [optimize](Common::root r) {
    return loadCmds()->loadArchive(r, optimize);
  };
  Lwt::Promise<std::vector<ArchiveId>> loading = onEveryRoot<ArchiveId>(f);
  std::vector<ArchiveId> results = co_await loading;
  if (!optimize && std::any_of(results.begin(), results.end(), [](const ArchiveId& a) { return !a; })) {
    // An archive rejected on one root makes the others worthless: the
    // pair goes as the warning said, and the next commit writes both anew.
    std::function<Lwt::Promise<Nothing>(Common::root)> clear = [](Common::root r) {
      return loadCmds()->clearArchive(r, Nothing{});
    };
    Lwt::Promise<std::vector<Nothing>> clearing = onEveryRoot<Nothing>(clear);
    co_await clearing;
    existedFlag() = false;
    // After the clearing all roots are in the same state, so they get the same id and the
    // comparison below does not take the rejected archive for a mismatch.
    for (ArchiveId& a : results) a = std::make_pair(0, std::string());
  }
  const bool identical = archivesIdentical(results);
  if (!optimize && !identical) throw Util::Fatal(notIdenticalText());
  std::pair<bool, std::vector<ArchiveId>> answer(identical, std::move(results));
  co_return answer;
}

// ---------------------------------------------------------------- locking

std::optional<std::string> lockArchiveLocal(const Fspath& fspath) {
  const std::string file = stateFile(fspath, ArchiveFileKind::LockFile);
  const std::string host = Os::myCanonicalHostName();
  const Lock::Attempt a = Lock::acquireBreakingStale(file);
  // A run that was killed or crashed holds nothing: its lock goes.
  if (a.removed)
    Util::warn(Util::sprintf("The lock file %s on host %s was left by process %d, which is no longer running: "
                             "it has been removed.\n",
                             file, host, a.removed->pid));
  if (a.acquired) return std::nullopt;
  std::string text = Util::sprintf("The file %s on host %s should be deleted", file, host);
  // Who holds it tells the user whether deleting it is safe.
  if (a.holder) {
    // A process number can be checked only on its own host. For a holder on another host the text
    // therefore names the process and host but says nothing about whether it still runs.
    const bool here = a.holder->host == Lock::self().host;
    text += Util::sprintf(" (it is held by process %d on host %s%s)", a.holder->pid, a.holder->host,
                          !here                         ? ""
                          : Lock::running(*a.holder) ? ", which is still running"
                                                     : ", which is no longer running");
  }
  return text;
}

void unlockArchiveLocal(const Fspath& fspath) { Lock::release(stateFile(fspath, ArchiveFileKind::LockFile)); }

// Takes the locks of all roots or, unless ignorelocks is set, of none: after a refusal the locks
// already taken are released before the error is raised. With ignorelocks a refusal is passed
// over, but an error in asking a root still fails the call.
Lwt::Promise<Lwt::Unit> lockArchives() {
  if (lockedFlag()) throw Util::Fatal("Internal error: the archives are already locked by this run");
  std::vector<Common::root> roots = Globals::rootsList();
  std::function<Lwt::Promise<LockOutcome>(Common::root)> f = [](Common::root r) { return tryLock(r); };
  Lwt::Promise<std::vector<LockOutcome>> locking = onEveryRoot<LockOutcome>(f);
  std::vector<LockOutcome> outcomes = co_await locking;
  std::exception_ptr error;
  std::vector<std::string> texts;
  for (const LockOutcome& o : outcomes) {
    if (o.error && !error) error = o.error;
    if (o.text) texts.push_back(*o.text);
  }
  if (error || (!texts.empty() && !Prefs::read(ignorelocksPref()))) {
    Lwt::Promise<Lwt::Unit> releasing = releaseTaken(roots, outcomes);
    co_await releasing;
    // An error in asking goes before the refusal texts; if several roots failed, the first in root
    // order is raised.
    if (error) std::rethrow_exception(error);
    std::vector<std::string> lines{"Warning: the archives are locked.  ",
                                   std::string("If no other instance of ") + ProjectInfo::myName +
                                       " is running, the locks should be removed."};
    lines.insert(lines.end(), texts.begin(), texts.end());
    lines.push_back("Please delete lock files as appropriate and try again.");
    throw Util::Fatal(Util::concatmap<std::string>("\n", [](const std::string& s) { return s; }, lines));
  }
  lockedFlag() = true;
  co_return;
}

// Does nothing when the archives are not locked, so it can be called on any way out.
Lwt::Promise<Lwt::Unit> unlockArchives() {
  if (!lockedFlag()) co_return;
  std::exception_ptr error;
  try {
    Lwt::Promise<Lwt::Unit> p =
        Globals::allRootsIter([](Common::root r) { return unitOf(loadCmds()->unlockArchive(r, Nothing{})); });
    co_await p;
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared even when a root failed to unlock, before the error is passed on; otherwise the next
  // lockArchives would stop with its internal error.
  lockedFlag() = false;
  if (error) std::rethrow_exception(error);
  co_return;
}

// ---------------------------------------------------------------- crash recovery

std::pair<bool, bool> archivesExistLocal(const Fspath& fspath) {
  return Util::convertUnixErrorsToFatal("loading archive", [&] {
    return std::pair<bool, bool>(System::file_exists(stateFile(fspath, ArchiveFileKind::MainArchive)),
                                 System::file_exists(stateFile(fspath, ArchiveFileKind::NewArchive)));
  });
}

namespace {

Lwt::Promise<std::vector<std::pair<bool, bool>>> askArchivesExist() {
  std::function<Lwt::Promise<std::pair<bool, bool>>(Common::root)> f = [](Common::root r) {
    return loadCmds()->archivesExist(r, Nothing{});
  };
  return onEveryRoot<std::pair<bool, bool>>(f);
}

Lwt::Promise<Lwt::Unit> removeNewArchives() {
  return Globals::allRootsIter([](Common::root r) { return removeArchiveOnRoot(r, ArchiveFileKind::NewArchive); });
}

}  // namespace

// Works in two steps. New archives are settled first: promoted if every root has one, deleted if
// only some do. Then the main archives are judged: present everywhere, the run goes on; on some
// roots only, it stops with Fatal; nowhere, it warns and starts from scratch. With (main, new) of
// (true, true) and (true, false), the new archive is deleted and both main archives are used.
Lwt::Promise<Lwt::Unit> doArchiveCrashRecovery() {
  Lwt::Promise<std::vector<std::pair<bool, bool>>> asking = askArchivesExist();
  std::vector<std::pair<bool, bool>> exist = co_await asking;
  auto all = [](const std::vector<std::pair<bool, bool>>& v, bool std::pair<bool, bool>::*f) {
    return std::all_of(v.begin(), v.end(), [f](const auto& e) { return e.*f; });
  };
  auto any = [](const std::vector<std::pair<bool, bool>>& v, bool std::pair<bool, bool>::*f) {
    return std::any_of(v.begin(), v.end(), [f](const auto& e) { return e.*f; });
  };
  const std::string me = ProjectInfo::myName;
  if (all(exist, &std::pair<bool, bool>::second)) {
    Util::warn(Util::sprintf("Warning: %s may have terminated abnormally last time.\n"
                             "A new archive exists on all hosts: I'll use them.\n",
                             me));
    Lwt::Promise<Lwt::Unit> promoting = Globals::allRootsIter(postCommitArchiveOnRoot);
    co_await promoting;
    detail::commitPointReached("recovery:postCommitArchive");
    // Waits until the promotion is done on every root. If one root's new archive went earlier and
    // the run stopped there, the next recovery would find new archives on some hosts only and
    // ignore them.
    Lwt::Promise<Lwt::Unit> removing = removeNewArchives();
    co_await removing;
    detail::commitPointReached("recovery:removeArchive");
    // The promotion may have made the main archives whole again.
    Lwt::Promise<std::vector<std::pair<bool, bool>>> again = askArchivesExist();
    exist = co_await again;
  } else if (any(exist, &std::pair<bool, bool>::second)) {
    Util::warn(Util::sprintf("Warning: %s may have terminated abnormally last time.\n"
                             "A new archive exists on some hosts only; it will be ignored.\n",
                             me));
    // The answers in exist are not asked for again here: only the new archives are removed, and
    // the code below reads only the main ones.
    Lwt::Promise<Lwt::Unit> removing = removeNewArchives();
    co_await removing;
    detail::commitPointReached("recovery:removeArchive");
  }
  if (all(exist, &std::pair<bool, bool>::first)) {
    existedFlag() = true;
  } else if (any(exist, &std::pair<bool, bool>::first)) {
    std::function<Lwt::Promise<std::tuple<std::string, std::string, bool>>(Common::root)> f = [](Common::root r) {
      return archiveNameOnRoot(r, ArchiveFileKind::MainArchive);
    };
    Lwt::Promise<std::vector<std::tuple<std::string, std::string, bool>>> naming =
        onEveryRoot<std::tuple<std::string, std::string, bool>>(f);
    std::vector<std::tuple<std::string, std::string, bool>> names = co_await naming;
    std::vector<std::string> lines{"Warning: inconsistent state.  ", "The archive file is missing on some hosts.",
                                   "For safety, the remaining copies should be deleted."};
    // Every root is listed, those with a copy to delete as well as those where it is missing, so
    // the user sees which hosts disagree.
    for (const auto& [file, host, exists] : names)
      lines.push_back(
          Util::sprintf("  Archive %s on host %s %s", file, host, exists ? "should be DELETED" : "is MISSING"));
    lines.push_back("Please delete archive files as appropriate and try again");
    lines.push_back("or invoke Zintra with -ignorearchives flag.");
    throw Util::Fatal(Util::concatmap<std::string>("\n", [](const std::string& s) { return s; }, lines));
  } else {
    existedFlag() = false;
    Util::warn(noArchiveWarning());
  }
  co_return;
}

}  // namespace Update
