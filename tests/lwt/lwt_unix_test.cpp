#include "lwt/lwt_unix.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lwt/lwt_unix_impl.hpp"
#include "lwt/lwt_util.hpp"
#include "support/lwt_streams.hpp"

extern char** environ;

using Lwt::Promise;
using Lwt::Unit;
using Lwt_unix::wrappedFd;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

Promise<Unit> sleeper(Log log, double d, std::string name) {
  co_await Lwt_unix::sleep(d);
  log->push_back(name);
}

// ---------------------------------------------------------------- pipes

struct Child {
  pid_t pid;
  wrappedFd toChild;    // our end of its standard input
  wrappedFd fromChild;  // our end of its standard output
};

Child spawnCat() {
  auto [childIn, toChild] = Lwt_unix::pipe_out();
  auto [fromChild, childOut] = Lwt_unix::pipe_in();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, childIn, 0);
  posix_spawn_file_actions_adddup2(&fa, childOut, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char arg0[] = "/bin/cat";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/cat", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(childIn);
  ::close(childOut);
  EXPECT_EQ(rc, 0);
  return Child{pid, toChild, fromChild};
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(LwtUnix, CatRoundTripReadsAtMostOneBuffer) {
  Child c = spawnCat();
  std::string data = pattern(300000);
  auto w = TestSupport::writeAllAsync(c.toChild, data, true);
  auto r = TestSupport::readAllAsync(c.fromChild);
  auto [got, largest] = Lwt_unix::run(r);
  Lwt_unix::run(w);
  EXPECT_EQ(got, data);
  EXPECT_LE(largest, Lwt_unix::kBufferSize);
  EXPECT_GT(largest, 0);
  Lwt_unix::close(c.fromChild);
  int status = 0;
  EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LwtUnix, WriteToDeadChildFailsWithEpipe) {
  Child c = spawnCat();
  kill(c.pid, SIGKILL);
  int status = 0;
  waitpid(c.pid, &status, 0);
  Lwt_unix::close(c.fromChild);
  auto w = Lwt_unix::write(c.toChild, std::string("data"), 0, 4);
  try {
    Lwt_unix::run(w);
    ADD_FAILURE() << "write succeeded";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EPIPE);
    EXPECT_EQ(e.call, "write(overlapped)");
  }
  Lwt_unix::close(c.toChild);
}

TEST(LwtUnix, RangesAreChecked) {
  auto [r, w] = Lwt_unix::pipe_in();
  auto small = std::make_shared<std::string>(10, '\0');
  try {
    Lwt_unix::read(r, small, 5, 6);
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(e.text, "Lwt_unix.blit_buffer_to_string");
  }
  auto ww = Lwt_unix::wrap_own_fd(w);
  try {
    Lwt_unix::write(ww, "abc", 2, 2);
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(e.text, "Lwt_unix.blit_string_to_buffer");
  }
  // A long length is clamped before the check.
  auto big = std::make_shared<std::string>(Lwt_unix::kBufferSize, '\0');
  auto p = Lwt_unix::read(r, big, 0, 1 << 30);
  Lwt_unix::run(Lwt_unix::write(ww, "xyz", 0, 3));
  EXPECT_EQ(Lwt_unix::run(p), 3);
  Lwt_unix::close(r);
  Lwt_unix::close(ww);
}

TEST(LwtUnix, WaitReadAndEndOfFile) {
  auto [r, w] = Lwt_unix::pipe_in();
  auto ready = Lwt_unix::wait_read(r);
  Lwt_unix::run(Lwt_unix::yield());
  EXPECT_TRUE(ready.is_pending());
  ASSERT_EQ(::write(w, "x", 1), 1);
  Lwt_unix::run(ready);
  ::close(w);
  auto buf = std::make_shared<std::string>(8, '\0');
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(r, buf, 0, 8)), 1);
  Lwt_unix::run(Lwt_unix::wait_read(r));  // at end of file
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(r, buf, 0, 8)), 0);
  Lwt_unix::close(r);
}

int ebadf(const Promise<int>& p) {
  try {
    Lwt_unix::run(p);
  } catch (const OsError& e) {
    return e.code;
  }
  return 0;
}

TEST(LwtUnix, CloseFailsQueuedRequestsBeforeReuse) {
  auto [r, w] = Lwt_unix::pipe_in();
  auto buf = std::make_shared<std::string>(16, '\0');
  auto p1 = Lwt_unix::read(r, buf, 0, 16);
  auto p2 = Lwt_unix::read(r, buf, 0, 16);
  int number = Lwt_unix::unix_fd(r);
  Lwt_unix::close(r);
  ::close(w);
  // The next pipe takes the number; the old requests must not read it.
  auto [r2, w2] = Lwt_unix::pipe_in();
  EXPECT_EQ(Lwt_unix::unix_fd(r2), number);
  ASSERT_EQ(::write(w2, "fresh", 5), 5);
  EXPECT_EQ(ebadf(p1), EBADF);
  EXPECT_EQ(ebadf(p2), EBADF);
  auto buf2 = std::make_shared<std::string>(16, '\0');
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(r2, buf2, 0, 16)), 5);
  EXPECT_EQ(buf2->substr(0, 5), "fresh");
  Lwt_unix::close(r2);
  ::close(w2);
}

TEST(LwtUnix, WrappedDescriptorsUseHelperThreads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto fd = Lwt_unix::wrap_fd(sv[0]);
  auto buf = std::make_shared<std::string>(16, '\0');
  // A write completes while a read on the same descriptor is blocked.
  auto reading = Lwt_unix::read(fd, buf, 0, 16);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(fd, "ping", 0, 4)), 4);
  EXPECT_TRUE(reading.is_pending());
  char got[4];
  ASSERT_EQ(::read(sv[1], got, 4), 4);
  ASSERT_EQ(::write(sv[1], "pong", 4), 4);
  EXPECT_EQ(Lwt_unix::run(reading), 4);
  EXPECT_EQ(buf->substr(0, 4), "pong");

  // Closing with one read in the helper and one queued: the queued one
  // fails, the one in progress ends normally (here at end of file).
  auto inProgress = Lwt_unix::read(fd, buf, 0, 16);
  auto queued = Lwt_unix::read(fd, buf, 0, 16);
  Lwt_unix::close(fd);
  ::shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(ebadf(queued), EBADF);
  int first = ebadf(inProgress);
  EXPECT_TRUE(first == 0 || first == EBADF) << first;
  ::close(sv[1]);
}

// Closing an inherited descriptor while its helper is inside a blocking
// call: the queued request fails with EBADF at the next turn, without
// waiting for the call, and the descriptor number stays open (so nothing
// can reuse it under the helper) until the call has ended.
TEST(LwtUnix, CloseDuringABlockedHelperCall) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto fd = Lwt_unix::wrap_fd(sv[0]);
  auto entered = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  Lwt_unix_impl::setHelperCallHook([entered, once] {
    if (!once->exchange(true)) entered->set_value();
  });
  auto buf = std::make_shared<std::string>(16, '\0');
  auto inProgress = Lwt_unix::read(fd, buf, 0, 16);
  entered->get_future().wait();  // the helper has taken it and is calling read
  auto queued = Lwt_unix::read(fd, buf, 0, 16);
  Lwt_unix::close(fd);
  Lwt_unix::run(Lwt_unix::yield());
  ASSERT_TRUE(queued.is_failed());
  EXPECT_EQ(ebadf(queued), EBADF);
  EXPECT_TRUE(inProgress.is_pending());
  // The peer sees no end of file while the helper still holds it.
  char probe;
  EXPECT_EQ(::recv(sv[1], &probe, 1, MSG_DONTWAIT), -1) << "closed under the blocked helper";
  EXPECT_EQ(errno, EAGAIN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_NE(p[0], sv[0]);
  EXPECT_NE(p[1], sv[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_EQ(Lwt_unix::run(inProgress), 1);
  // The helper closed it once its call was over: the peer reads the end.
  // (Asked of the peer, since once closed the number may be reused by any
  // thread of this process.)
  EXPECT_EQ(::recv(sv[1], &probe, 1, MSG_DONTWAIT), 0);
  Lwt_unix_impl::setHelperCallHook(nullptr);
  ::close(sv[1]);
}

// ---------------------------------------------------------------- sockets

TEST(LwtUnix, LoopbackAcceptAndConnect) {
  auto listener = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::setsockopt(listener, Lwt_unix::SockOpt::ReuseAddr, true);
  Lwt_unix::bind(listener, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(listener, 1);
  int port = Lwt_unix::inet_port(Lwt_unix::getsockname(listener));
  auto accepted = Lwt_unix::accept(listener);
  auto client = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::run(Lwt_unix::connect(client, Lwt_unix::inet_addr("127.0.0.1", port)));
  auto [server, peer] = Lwt_unix::run(accepted);
  EXPECT_EQ(Lwt_unix::inet_port(peer), Lwt_unix::inet_port(Lwt_unix::getsockname(client)));
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(client, "hello", 0, 5)), 5);
  auto buf = std::make_shared<std::string>(5, '\0');
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(server, buf, 0, 5)), 5);
  EXPECT_EQ(*buf, "hello");
  Lwt_unix::close(client);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(server, buf, 0, 5)), 0);
  Lwt_unix::close(server);
  Lwt_unix::close(listener);
}

TEST(LwtUnix, RefusedConnectAndClosedListener) {
  auto probe = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(probe, Lwt_unix::inet_addr("127.0.0.1", 0));
  int port = Lwt_unix::inet_port(Lwt_unix::getsockname(probe));
  Lwt_unix::close(probe);  // bound, never listening: nothing accepts there
  auto client = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  try {
    Lwt_unix::run(Lwt_unix::connect(client, Lwt_unix::inet_addr("127.0.0.1", port)));
    ADD_FAILURE() << "connected";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ECONNREFUSED);
  }
  Lwt_unix::close(client);

  // An accept pending on a socket that gets closed fails with EBADF.
  auto listener = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(listener, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(listener, 1);
  auto accepted = Lwt_unix::accept(listener);
  Lwt_unix::close(listener);
  try {
    Lwt_unix::run(accepted);
    ADD_FAILURE() << "accepted";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EBADF);
  }
}

// A blocking client connected to the listener, for tests that must not
// involve the scheduler on the client side.
int plainClient(const wrappedFd& listener, int* localPort) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = Lwt_unix::getsockname(listener);
  EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(addr.raw.data()), addr.raw.size()), 0);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&ss), &len);
  *localPort = Lwt_unix::inet_port(Lwt_unix::SockAddr{std::string(reinterpret_cast<char*>(&ss), len)});
  return c;
}

// Takes the pending connection itself in the turn the accept's slot fires,
// before the accept runs.
Promise<Unit> stealConnection(wrappedFd listener, std::shared_ptr<int> stolen) {
  co_await Lwt_unix::yield();
  *stolen = ::accept4(Lwt_unix::unix_fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(LwtUnix, AcceptThatWouldBlockWaitsForTheNextConnection) {
  auto listener = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(listener, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(listener, 4);
  auto accepted = Lwt_unix::accept(listener);
  int firstPort = 0, secondPort = 0;
  int first = plainClient(listener, &firstPort);
  auto stolen = std::make_shared<int>(-1);
  Lwt_unix::run(stealConnection(listener, stolen));
  ASSERT_GE(*stolen, 0);
  for (int i = 0; i < 3; ++i) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_TRUE(accepted.is_pending());
  int second = plainClient(listener, &secondPort);
  auto [conn, peer] = Lwt_unix::run(accepted);
  EXPECT_EQ(Lwt_unix::inet_port(peer), secondPort);
  EXPECT_NE(firstPort, secondPort);
  Lwt_unix::close(conn);
  Lwt_unix::close(listener);
  for (int f : {first, second, *stolen}) ::close(f);
}

TEST(LwtUnix, AllEventSlotsInUse) {
  auto listener = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(listener, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(listener, 4);
  using Accepted = Promise<std::pair<wrappedFd, Lwt_unix::SockAddr>>;
  std::vector<Accepted> pending;
  for (int i = 0; i < 64; i++) pending.push_back(Lwt_unix::accept(listener));
  auto client = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  for (bool accept : {true, false}) {
    Promise<Unit> extra = accept ? Lwt::bind(Lwt_unix::accept(listener), [](auto) { return Lwt::return_unit(); })
                                 : Lwt_unix::connect(client, Lwt_unix::getsockname(listener));
    if (!accept && extra.is_resolved()) continue;  // connected at once: no slot needed
    try {
      Lwt_unix::run(extra);
      ADD_FAILURE() << accept;
    } catch (const OsError& e) {
      EXPECT_EQ(e.code, EAGAIN);
      EXPECT_EQ(e.call, accept ? "accept" : "connect");
    }
  }
  Lwt_unix::close(client);
  // One accept gets the queued connection; closing the listener fails the
  // rest and gives their slots back.
  Lwt_unix::close(listener);
  int badf = 0, accepted = 0;
  for (auto& p : pending) {
    try {
      auto conn = Lwt_unix::run(p);
      Lwt_unix::close(conn.first);
      accepted++;
    } catch (const OsError& e) {
      EXPECT_EQ(e.code, EBADF);
      badf++;
    }
  }
  EXPECT_EQ(badf + accepted, 64);
  auto again = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(again, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(again, 1);
  auto one = Lwt_unix::accept(again);
  EXPECT_TRUE(one.is_pending());
  Lwt_unix::close(again);
  EXPECT_THROW(Lwt_unix::run(one), OsError);
}

// ---------------------------------------------------------------- interrupts

Promise<Unit> interruptLater() {
  co_await Lwt_unix::sleep(0.005);
  raise(SIGINT);
}

TEST(LwtUnix, InterruptEndsTheWait) {
  auto never = Lwt::wait<Unit>();
  auto t = interruptLater();
  EXPECT_THROW(Lwt_unix::run(never), UserInterrupt);
  EXPECT_TRUE(t.is_resolved());

  // From another thread, during an unbounded wait.
  std::thread other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(getpid(), SIGINT);
  });
  EXPECT_THROW(Lwt_unix::run(never), UserInterrupt);
  other.join();
}

// An interrupt that arrives while the turn waits is raised by that turn,
// before it wakes the timers the wait was for.
TEST(LwtUnix, AnInterruptDuringTheWaitEndsThatTurn) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto p = sleeper(log, 0.0, "woken");
  bool raised = false;
  Lwt_unix::detail::setAfterWaitHookForTests([&raised] {
    if (!raised) raise(SIGINT);
    raised = true;
  });
  EXPECT_THROW(Lwt_unix::detail::turn(), UserInterrupt);
  EXPECT_TRUE(log->empty());
  // Seen once: the next turn goes on.
  Lwt_unix::run(p);
  Lwt_unix::detail::setAfterWaitHookForTests(nullptr);
  EXPECT_EQ(*log, std::vector<std::string>{"woken"});
}

// The interrupt and p's completion come out of the same wait: run(p)
// raises the interrupt and leaves p pending; the next run delivers it.
TEST(LwtUnix, InterruptWinsOverACompletionOfTheSameWait) {
  auto [r, w] = Lwt_unix::pipe_in();
  auto buf = std::make_shared<std::string>(4, '\0');
  auto p = Lwt_unix::read(r, buf, 0, 4);
  ASSERT_TRUE(p.is_pending());
  ASSERT_EQ(::write(w, "q", 1), 1);  // the next wait completes the read
  raise(SIGINT);                      // and reports the interrupt
  EXPECT_THROW(Lwt_unix::run(p), UserInterrupt);
  EXPECT_TRUE(p.is_pending());
  EXPECT_EQ(Lwt_unix::run(p), 1);
  EXPECT_EQ(buf->substr(0, 1), "q");
  Lwt_unix::close(r);
  ::close(w);
}

TEST(LwtUnix, InterruptKeepsTheCompletionsOfItsWait) {
  auto [r, w] = Lwt_unix::pipe_in();
  ASSERT_EQ(::write(w, "z", 1), 1);
  auto buf = std::make_shared<std::string>(4, '\0');
  auto p = Lwt_unix::read(r, buf, 0, 4);
  raise(SIGINT);
  EXPECT_THROW(Lwt_unix::run(p), UserInterrupt);
  EXPECT_EQ(Lwt_unix::run(p), 1);
  Lwt_unix::close(r);
  ::close(w);
}

Promise<Unit> logWhenRead(Promise<int> p, Log log, std::string name) {
  co_await p;
  log->push_back(name);
}

// Completions reported in one wait are handled in the order they arrived.
TEST(LwtUnix, CompletionsOfOneWaitRunInArrivalOrder) {
  std::vector<std::pair<wrappedFd, int>> pipes;
  for (int i = 0; i < 4; ++i) {
    pipes.push_back(Lwt_unix::pipe_in());
    ASSERT_EQ(::write(pipes.back().second, "d", 1), 1);
  }
  auto log = std::make_shared<std::vector<std::string>>();
  std::vector<Promise<Unit>> readers;
  // Data is there already, so each read completes as it starts: in the
  // order 2, 0, 3, 1.
  for (int i : {2, 0, 3, 1}) {
    auto buf = std::make_shared<std::string>(1, '\0');
    readers.push_back(logWhenRead(Lwt_unix::read(pipes[i].first, buf, 0, 1), log, std::to_string(i)));
  }
  EXPECT_TRUE(log->empty());
  Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(*log, (std::vector<std::string>{"2", "0", "3", "1"}));
  for (auto& [r, w] : pipes) {
    Lwt_unix::close(r);
    ::close(w);
  }
}

Promise<Unit> raiseWhenRead(Promise<int> p) {
  co_await p;
  throw std::runtime_error("handler");
}

TEST(LwtUnix, RaisingHandlerKeepsTheOtherCompletions) {
  auto [r1, w1] = Lwt_unix::pipe_in();
  auto [r2, w2] = Lwt_unix::pipe_in();
  ASSERT_EQ(::write(w1, "1", 1), 1);
  ASSERT_EQ(::write(w2, "2", 1), 1);
  auto b1 = std::make_shared<std::string>(1, '\0');
  auto b2 = std::make_shared<std::string>(1, '\0');
  auto first = Lwt_unix::read(r1, b1, 0, 1);
  auto second = Lwt_unix::read(r2, b2, 0, 1);
  // Both complete in the same wait; the first one's handler raises out of
  // run, and the second must still be delivered.
  Lwt::ignore_result(raiseWhenRead(first));
  EXPECT_THROW(Lwt_unix::run(second), std::runtime_error);
  // The turn that serves the left-over report does not wait, so it must not
  // take a timer as due either.
  auto later = Lwt_unix::sleep(0.3);
  EXPECT_EQ(Lwt_unix::run(second), 1);
  EXPECT_EQ(*b2, "2");
  EXPECT_TRUE(later.is_pending());
  Lwt_unix::run(later);
  for (auto& fd : {r1, r2}) Lwt_unix::close(fd);
  ::close(w1);
  ::close(w2);
}

}  // namespace
