#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <functional>
#include <optional>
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
// The owner the temporary file names when it is linked into place.
std::optional<Lock::Owner> ownerAtLink;
int linkRecordingOwner(const char* from, const char* to) {
  ownerAtLink = Lock::owner(from);
  return ::link(from, to);
}
// Someone else links the same temporary file meanwhile.
int linkTwice(const char* from, const char* to) {
  if (::link(from, to) != 0) return -1;
  return ::link(from, (std::string(to) + "-other").c_str());
}

class LockTest : public testing::Test {
 protected:
  void TearDown() override { Lock::setLinkForTests(nullptr); }
  std::string lk() const { return tmp_.sub("lk"); }
  TestSupport::TempDir tmp_;
  pid_t zombie_ = -1;
};

// Every way of taking a lock: the hard link, the exclusive create where
// links are not offered, and the Win32 branch.
TEST_F(LockTest, ExactlyOneAcquireWinsAndOnlyTheLockRemains) {
  struct Case {
    const char* what;
    int (*link)(const char*, const char*);
    bool win32;
  } cases[] = {
      {"hard link", linkRecordingOwner, false},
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
    EXPECT_EQ(Lock::owner(lk()), Lock::self());
    Lock::release(lk());
    EXPECT_FALSE(Lock::is_locked(lk()));
    Lock::release(lk());  // a missing file is no error
  }
}

TEST_F(LockTest, TheOwnerIsInTheFileBeforeItIsLinked) {
  Lock::setLinkForTests(linkRecordingOwner);
  ownerAtLink.reset();
  ASSERT_TRUE(Lock::acquire(lk()));
  EXPECT_EQ(ownerAtLink, Lock::self());
  EXPECT_EQ(Lock::self().pid, static_cast<long>(::getpid()));
  EXPECT_FALSE(Lock::self().start.empty());  // this system counts start times
}

// The link count tells whether this link made the lock: one more name for
// the temporary file means another process's link took part.
TEST_F(LockTest, ATemporaryFileWithThreeLinksIsNotAcquired) {
  Lock::setLinkForTests(linkTwice);
  EXPECT_FALSE(Lock::acquire(lk()));
  EXPECT_EQ(listing(tmp_.path()), (std::set<std::string>{"lk", "lk-other"}));
}

TEST_F(LockTest, OwnerTexts) {
  const Lock::Owner o{"some host\nwith a line break", 4242, "12345"};
  EXPECT_EQ(Lock::parseOwner(Lock::ownerText(o)), o);
  EXPECT_EQ(Lock::parseOwner(Lock::ownerText({"h", 7, ""})), (Lock::Owner{"h", 7, ""}));
  // Nobody: what older runs and other programs leave, and damage.
  for (const char* text : {"", "pid 12\nstart 3\n", "pid 0\nstart 3\nhost h\n", "pid -4\nstart 3\nhost h\n",
                           "pid 12\nstart x\nhost h\n", "pid 12\nstart 3\nhost h", "pid 99999999999\nstart \nhost h\n",
                           "start 3\npid 12\nhost h\n", "pid 12 \nstart 3\nhost h\n"})
    EXPECT_EQ(Lock::parseOwner(text), std::nullopt) << text;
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

class LockProcessTest : public LockTest {
 protected:
  // A child of this process that took the lock and ended; reaped unless
  // asked not to (it then waits as a zombie).
  pid_t deadOwner(bool reap = true) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(Lock::acquire(lk()) ? 0 : 1);
    if (reap) {
      int st = 0;
      EXPECT_EQ(::waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    } else {
      siginfo_t info;
      EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    return pid;
  }
};

// Only a lock of this host whose process has gone is broken: the process
// ended (reaped or not), or its id now names a process started at another
// time.  A live one, another host's and one that names nobody stay.
TEST_F(LockProcessTest, StaleLocksOfThisHostAreBrokenOthersAreNot) {
  const Lock::Owner me = Lock::self();
  struct Case {
    const char* what;
    std::function<std::optional<Lock::Owner>()> make;  // makes the lock, answers whom it names
    bool broken;
  } cases[] = {
      {"ended", [&] { return Lock::owner((deadOwner(), lk())); }, true},
      {"zombie",
       [&] {
         const pid_t z = deadOwner(false);
         std::optional<Lock::Owner> o = Lock::owner(lk());
         zombie_ = z;
         return o;
       },
       true},
      {"reused id",
       [&] {
         Lock::Owner o{me.host, me.pid, me.start + "1"};
         tmp_.writeFile("lk", Lock::ownerText(o));
         return std::optional<Lock::Owner>(o);
       },
       true},
      {"live", [&] { return Lock::acquire(lk()) ? Lock::owner(lk()) : std::nullopt; }, false},
      {"another host",
       [&] {
         Lock::Owner o = *Lock::owner((deadOwner(), lk()));
         o.host += "-elsewhere";
         tmp_.writeFile("lk", Lock::ownerText(o));
         return std::optional<Lock::Owner>(o);
       },
       false},
      {"nobody",
       [&] {
         tmp_.writeFile("lk", "");
         return std::optional<Lock::Owner>();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Lock::Owner> named = c.make();
    ASSERT_TRUE(Lock::is_locked(lk()));
    const Lock::Attempt a = Lock::acquireBreakingStale(lk());
    EXPECT_EQ(a.acquired, c.broken);
    if (c.broken) {
      EXPECT_EQ(a.removed, named);
      EXPECT_EQ(a.holder, std::nullopt);
      EXPECT_EQ(Lock::owner(lk()), me);
    } else {
      EXPECT_EQ(a.removed, std::nullopt);
      EXPECT_EQ(a.holder, named);
      EXPECT_EQ(Lock::owner(lk()), named);
    }
    EXPECT_EQ(listing(tmp_.path()), std::set<std::string>{"lk"});
    Lock::release(lk());
    if (zombie_ > 0) ::waitpid(zombie_, nullptr, 0);
    zombie_ = -1;
  }
}

// Processes started together on one lock: one wins each round, with hard
// links and with the exclusive create, and when they all find a stale
// lock in the way.  Every one lives until all have tried: a winner that
// ended would leave a stale lock for the next.
TEST_F(LockProcessTest, RacingProcesses) {
  const Lock::Owner me = Lock::self();
  for (bool stale : {false, true}) {
    for (auto* link : {static_cast<int (*)(const char*, const char*)>(nullptr), &linkFails}) {
      SCOPED_TRACE(std::string(stale ? "stale lock, " : "") + (link ? "no hard links" : "hard links"));
      Lock::setLinkForTests(link);
      for (int round = 0; round < 10; ++round) {
        if (stale) tmp_.writeFile("lk", Lock::ownerText({me.host, me.pid, me.start + "1"}));
        int go[2], results[2], end[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(end), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < 6; ++i) {
          pid_t pid = ::fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            ::close(go[1]);
            ::close(end[1]);
            char c;
            (void)::read(go[0], &c, 1);  // released when the parent closes
            char status = '2';
            try {
              status = (stale ? Lock::acquireBreakingStale(lk()).acquired : Lock::acquire(lk())) ? '1' : '0';
            } catch (...) {
            }
            (void)::write(results[1], &status, 1);
            (void)::read(end[0], &c, 1);
            ::_exit(0);
          }
          kids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        ::close(results[1]);
        ::close(end[0]);
        int winners = 0;
        for (std::size_t i = 0; i < kids.size(); ++i) {
          char c = 'x';
          ASSERT_EQ(::read(results[0], &c, 1), 1);
          ASSERT_NE(c, '2');
          winners += c == '1';
        }
        ::close(results[0]);
        ::close(end[1]);
        for (pid_t k : kids) ASSERT_EQ(::waitpid(k, nullptr, 0), k);
        EXPECT_EQ(winners, 1) << "round " << round;
        EXPECT_EQ(listing(tmp_.path()), std::set<std::string>{"lk"});
        Lock::release(lk());
      }
    }
  }
}

}  // namespace
