// Lock: lock files, files whose existence says that some process holds the
// lock.  Of two processes taking the same lock at once, exactly one
// succeeds: the file system decides (a hard link on Unix, an exclusive
// create elsewhere and where hard links are not offered).
//
// A lock file names its owner (host, process id, the process's start
// time), written before the file takes the lock's name, so that a lock
// left by a process that died can be told from one that is held: see
// acquireBreakingStale.  No state is kept here.
#pragma once

#include <optional>
#include <string>

namespace Lock {

// True when this call made the lock file (0600, naming this process),
// false when it already existed.  Util::Transient (context "Lock.acquire")
// for other system errors.
bool acquire(const std::string& name);
// Removes the lock file; never fails (a missing file included).
void release(const std::string& name);
// Whether a file of that name exists.  Util::Transient (context
// "Lock.test") on system errors.
bool is_locked(const std::string& name);

// The process that made a lock file.
struct Owner {
  std::string host;   // Os::localHostName of its host
  long pid = 0;       // > 0
  std::string start;  // when the process started, as its host counts it; "" when unknown
  bool operator==(const Owner&) const = default;
};
// This process.
Owner self();
// The contents of a lock file made by `o`, and back.  A text that is not
// one (empty, as older runs and other programs leave them, or damaged)
// names nobody.
std::string ownerText(const Owner& o);
std::optional<Owner> parseOwner(const std::string& text);
// The owner the lock file names; nothing when it names none or cannot be
// read.
std::optional<Owner> owner(const std::string& name);
// Whether the owner, a process of this host, still runs: no process of
// its id, or one that started at another time (its id was reused), or one
// that has ended and waits to be reaped, is not running.
bool running(const Owner& o);

// acquire, and when the lock is held by a process of this host that no
// longer runs, that lock is removed and taken.  Breaking a lock is done
// under an advisory lock of the directory (released by the system when
// the process dies), so that of two runs that find the same stale lock,
// one removes it and exactly one takes the lock.  Util::Transient (context
// "Lock.acquire") as acquire.
struct Attempt {
  bool acquired = false;
  std::optional<Owner> removed;  // the stale owner whose lock was removed
  std::optional<Owner> holder;   // when not acquired: who holds it, if the file says
};
Attempt acquireBreakingStale(const std::string& name);

// The steps acquire is made of.
// Opens name write-only, created and exclusive, and closes it: true on
// success, false when it exists; other errors pass on (OsError).
bool create(const std::string& name, int perm);
// The first of name + n, name + (n+1), ... that create could make.
std::string unique(const std::string& name, int n, int perm);
// Links oldName to newName, removes oldName and answers whether the link
// count of oldName was exactly 2 before.  A file system without hard
// links (EPERM, EOPNOTSUPP, ENOSYS from link) gets an exclusive create of
// newName instead, filled with oldName's contents.
bool rename(const std::string& oldName, const std::string& newName);

// Tests: link(2) as the lock sees it, replaceable to fail as a file system
// without hard links does (empty: the real call).
void setLinkForTests(int (*link)(const char*, const char*));

}  // namespace Lock
