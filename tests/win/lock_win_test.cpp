// Lock files on Windows: the exclusive create takes the lock, and a lock
// left by a process of this host that has ended is broken under the
// directory's lock file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fs/os.hpp"
#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "update/lock.hpp"

namespace {

using TestSupport::TempDir;

void writeFile(const std::string& p, const std::string& contents) {
  const int fd = System::openfile(p, {System::DescrFlag::wronly, System::DescrFlag::creat}, 0644);
  System::writeAll(fd, contents.data(), contents.size(), p);
  System::close(fd);
}

// The id of a process of ours that has ended.
long endedProcess() {
  std::string self = System::argv().at(0);
  std::size_t sep = self.find_last_of("/\\");
  const std::string echo = (sep == std::string::npos ? std::string() : self.substr(0, sep + 1)) + "echo_args.exe";
  const System::pid_type pid = System::create_process(echo, {echo}, 0, 1, 2);
  System::waitpid(pid);
  return static_cast<long>(pid);
}

TEST(LockWin, TheExclusiveCreateTakesTheLockOnce) {
  TempDir t;
  const std::string lk = t.sub("lk123456");
  EXPECT_TRUE(Lock::acquire(lk));
  EXPECT_FALSE(Lock::acquire(lk));
  EXPECT_TRUE(Lock::is_locked(lk));
  EXPECT_EQ(Lock::owner(lk), Lock::self());
  Lock::release(lk);
  EXPECT_FALSE(Lock::is_locked(lk));
  Lock::release(lk);  // gone already: no failure
}

TEST(LockWin, StaleLocksOfThisHostAreBrokenOthersAreNot) {
  TempDir t;
  Lock::Owner ended{Os::localHostName(), endedProcess(), ""};
  Lock::Owner elsewhere{"another-host-" + Os::localHostName(), ended.pid, ""};
  ASSERT_FALSE(Lock::running(ended));
  ASSERT_TRUE(Lock::running(Lock::self()));
  struct Case {
    const char* what;
    std::string contents;
    bool broken;
  };
  const Case cases[] = {
      {"an ended process of this host", Lock::ownerText(ended), true},
      {"this process", Lock::ownerText(Lock::self()), false},
      {"a process of another host", Lock::ownerText(elsewhere), false},
      {"no owner named", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lk = t.sub("lk000001");
    writeFile(lk, c.contents);
    Lock::Attempt a = Lock::acquireBreakingStale(lk);
    EXPECT_EQ(a.acquired, c.broken);
    EXPECT_EQ(a.removed.has_value(), c.broken);
    if (c.broken) {
      EXPECT_EQ(*a.removed, ended);
      EXPECT_EQ(Lock::owner(lk), Lock::self());
    } else {
      EXPECT_EQ(Lock::owner(lk), Lock::parseOwner(c.contents));
    }
    Lock::release(lk);
  }
}

// The directory's lock is a file held without sharing: nobody else opens
// it while it is held, and the next holder gets it once it is closed.
TEST(LockWin, TheDirectoryLockExcludesOthersWhileHeld) {
  TempDir t;
  const System::file_descr held = System_impl::lockDirectory(t.path());
  try {
    System::close(System::openfile(t.sub("dirlock"), {System::DescrFlag::rdonly}, 0));
    ADD_FAILURE() << "the held lock file opened";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EACCES);
  }
  System::close(held);
  System::close(System_impl::lockDirectory(t.path()));
}

}  // namespace
