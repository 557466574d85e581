#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "update/lock.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::transientText;

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

int linkFails(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int linkUnsupported(const char*, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}
int linkMissing(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
int linkBroken(const char*, const char*) {
  errno = EIO;
  return -1;
}

class LockTest : public testing::Test {
 protected:
  void TearDown() override { Lock::setLinkForTests(nullptr); }
  std::string lk() const { return tmp_.sub("lk"); }
  TestSupport::TempDir tmp_;
};

// Every way of taking a lock: the hard link, the exclusive create where
// links are not offered, and the Win32 branch.
TEST_F(LockTest, ExactlyOneAcquireWinsAndOnlyTheLockRemains) {
  struct Case {
    const char* what;
    int (*link)(const char*, const char*);
    bool win32;
  } cases[] = {
      {"hard link", nullptr, false},
      {"EPERM", linkFails, false},
      {"EOPNOTSUPP", linkUnsupported, false},
      {"ENOSYS", linkMissing, false},
      {"Win32", linkBroken, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lock::setLinkForTests(c.link);
    std::optional<Util::ScopedOsKind> os;
    if (c.win32) os.emplace(Util::OsKind::Win32);
    EXPECT_FALSE(Lock::is_locked(lk()));
    EXPECT_TRUE(Lock::acquire(lk()));
    EXPECT_TRUE(Lock::is_locked(lk()));
    EXPECT_FALSE(Lock::acquire(lk()));
    EXPECT_EQ(listing(tmp_.path()), std::set<std::string>{"lk"});
    struct stat sb;
    ASSERT_EQ(::stat(lk().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_size, 0);
    Lock::release(lk());
    EXPECT_FALSE(Lock::is_locked(lk()));
    Lock::release(lk());  // a missing file is no error
  }
}

TEST_F(LockTest, AFailingLinkOtherwiseLosesAndCleansUp) {
  Lock::setLinkForTests(linkBroken);
  EXPECT_FALSE(Lock::acquire(lk()));
  EXPECT_TRUE(listing(tmp_.path()).empty());
}

TEST_F(LockTest, TemporaryNamesSkipTakenNumbers) {
  tmp_.writeFile("lk" + std::to_string(::getpid()), "someone's");
  EXPECT_TRUE(Lock::acquire(lk()));
  EXPECT_EQ(listing(tmp_.path()), (std::set<std::string>{"lk", "lk" + std::to_string(::getpid())}));
  EXPECT_EQ(tmp_.readFile("lk" + std::to_string(::getpid())), "someone's");
  EXPECT_EQ(Lock::unique(lk(), 7, 0600), lk() + "7");
  EXPECT_EQ(Lock::unique(lk(), 7, 0600), lk() + "8");
}

TEST_F(LockTest, SystemErrorsAreTransient) {
  const std::string missing = tmp_.sub("no/such/dir/lk");
  EXPECT_TRUE(Util::startswith(transientText([&] { Lock::acquire(missing); }), "Error in Lock.acquire:"))
      << transientText([&] { Lock::acquire(missing); });
  Util::ScopedOsKind os(Util::OsKind::Win32);
  EXPECT_TRUE(Util::startswith(transientText([&] { Lock::acquire(missing); }), "Error in Lock.acquire:"));
  EXPECT_FALSE(Lock::is_locked(missing));
}

class LockProcessTest : public LockTest {};

// Processes started together on one lock: one wins each round, with hard
// links and with the exclusive create.
TEST_F(LockProcessTest, RacingProcesses) {
  for (auto* link : {static_cast<int (*)(const char*, const char*)>(nullptr), &linkFails}) {
    Lock::setLinkForTests(link);
    for (int round = 0; round < 10; ++round) {
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      std::vector<pid_t> kids;
      for (int i = 0; i < 6; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::close(go[1]);
          char c;
          (void)::read(go[0], &c, 1);  // released when the parent closes
          int status = 2;
          try {
            status = Lock::acquire(lk()) ? 1 : 0;
          } catch (...) {
          }
          ::_exit(status);
        }
        kids.push_back(pid);
      }
      ::close(go[0]);
      ::close(go[1]);
      int winners = 0;
      for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(::waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_NE(WEXITSTATUS(st), 2);
        winners += WEXITSTATUS(st);
      }
      EXPECT_EQ(winners, 1) << "round " << round;
      EXPECT_EQ(listing(tmp_.path()), std::set<std::string>{"lk"});
      Lock::release(lk());
    }
  }
}

}  // namespace
