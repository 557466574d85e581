// Lock: lock files, empty files whose existence says that some process
// holds the lock.  Of two processes taking the same lock at once, exactly
// one succeeds: the file system decides (a hard link on Unix, an exclusive
// create elsewhere and where hard links are not offered).  No state is
// kept here.
#pragma once

#include <string>

namespace Lock {

// True when this call made the lock file (0600, empty), false when it
// already existed.  Util::Transient (context "Lock.acquire") for other
// system errors.
bool acquire(const std::string& name);
// Removes the lock file; never fails (a missing file included).
void release(const std::string& name);
// Whether a file of that name exists.  Util::Transient (context
// "Lock.test") on system errors.
bool is_locked(const std::string& name);

// The steps acquire is made of.
// Opens name write-only, created and exclusive, and closes it: true on
// success, false when it exists; other errors pass on (OsError).
bool create(const std::string& name, int perm);
// The first of name + n, name + (n+1), ... that create could make.
std::string unique(const std::string& name, int n, int perm);
// Links oldName to newName, removes oldName and answers whether the link
// count of oldName was exactly 2 before.  A file system without hard
// links (EPERM, EOPNOTSUPP, ENOSYS from link) gets an exclusive create of
// newName instead.
bool rename(const std::string& oldName, const std::string& newName);

// Tests: link(2) as the lock sees it, replaceable to fail as a file system
// without hard links does (empty: the real call).
void setLinkForTests(int (*link)(const char*, const char*));

}  // namespace Lock
