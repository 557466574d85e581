// Fswatch: the client of the file-watcher program zintra-fsmonitor.
//
// One watcher process per process serves every root on this host, through a
// line protocol on its standard input and output (a line ends with '\n'; a
// line is a word, then optionally one space and the rest; arguments are
// quoted so that they hold no space).  A root is named by its archive hash.
//
//   client -> watcher                   watcher -> client
//   VERSION 1                           VERSION <anything>
//   DEBUG                               (nothing)
//   START <hash> <fspath> <path>        OK | ERROR <message>
//   DIR <path>  / LINK <path>           OK | ERROR <message>
//   DONE / RESET <hash> / WAIT <hash>   (nothing)
//   CHANGES <hash>                      RECURSIVE <path> ... then DONE
//   (at any time)                       CHANGES <hash>: a notification
//
// DIR and LINK paths are relative to the path of the open scan; RECURSIVE
// paths are relative to the root.  Every failure is Util::Fatal and drops
// the connection, so that the next start runs a new watcher.  A malformed
// line from the watcher is such a failure too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "lwt/lwt.hpp"
#include "zbase/prefs.hpp"

namespace Fswatch {

// "watch": use a watcher process when one is available.
const Prefs::Pref<bool>& watch();

// Bytes 0-32, '"', '%', '<', '>', '\\', '^', '`', '{', '|', '}' and 127-255
// become "%XX" (upper-case hex); the rest is kept.
std::string quote(const std::string& s);
// The inverse; upper- or lower-case digits.  An invalid or missing digit
// raises InvalidArgument "unquote".
std::string unquote(const std::string& s);

// The search directories for the watcher program: exeDir (when not empty),
// then the entries of pathVar split at ';' on Win32 and ':' otherwise
// (empty entries dropped); an unset PATH gives none.  Only absolute
// directories are kept.
std::vector<std::string> searchDirectories(const std::string& exeDir, const std::optional<std::string>& pathVar);

// False when `watch` is off or the program cannot be found (searched once
// per process).  Otherwise starts the watcher (VERSION handshake) or, when
// it already runs, sends RESET for the root; true.
bool start(const std::string& hash);
// Whether a watcher process runs (it stops running when it dies, fails or
// answers badly).
bool running();

// The scan bracket, used by the update walk.  All of these do nothing when
// no watcher runs; the last three also outside an open scan, and for paths
// outside the scan's start path.
void startScanning(const std::string& hash, const Fspath& root, const Path& path);
void scanDirectory(const Path& path);
void followLink(const Path& path);
void stopScanning();
bool scanning();

// Opens the bracket for its lifetime: an error inside the scan closes it
// (sending DONE when the watcher still runs; errors of that are dropped).
class ScanGuard {
 public:
  ScanGuard(const std::string& hash, const Fspath& root, const Path& path);
  ~ScanGuard();
  ScanGuard(const ScanGuard&) = delete;
  ScanGuard& operator=(const ScanGuard&) = delete;
};

// Resolved at the next line from the watcher (or when it dies).  Util::Fatal
// "File monitoring helper program not running" without a watcher.
Lwt::Promise<Lwt::Unit> wait(const std::string& hash);
// The paths changed in the root since the last call, in the order the
// watcher gave them.  Util::Fatal "No file monitoring helper program found"
// without a watcher.
std::vector<Path> getChanges(const std::string& hash);

// Tests only: forgets the watcher (closing our ends of its pipes), the scan
// bracket and the program search, and searches `dirs` next time.
void resetForTests(std::vector<std::string> dirs);

void init();

}  // namespace Fswatch
