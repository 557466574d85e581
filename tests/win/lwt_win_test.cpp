// The scheduler on its Windows back end, the native asynchronous layer:
// named pipes, helper threads, the alertable wait, Winsock sockets through
// the event slots, directory watches and Ctrl-C, on the real system (wine).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_unix_impl.hpp"
#include "lwt/lwt_unix_impl_win.hpp"
#include "lwt/lwt_util.hpp"
#include "support/lwt_streams.hpp"
#include "support/temp_dir.hpp"
#include "support/unicode.hpp"
#include "system/system_impl.hpp"
#include "system/system.hpp"

using Lwt::Promise;
using Lwt::Unit;
using Lwt_unix::wrappedFd;

namespace {

using Log = std::shared_ptr<std::vector<std::string>>;

// The failure of a promise that must fail, as (code, call).
template <class T>
std::pair<int, std::string> failure(const Promise<T>& p) {
  try {
    Lwt_unix::run(p);
  } catch (const OsError& e) {
    return {e.code, e.call};
  }
  return {0, "succeeded"};
}

std::string echoProgram() {
  std::string self = System::argv().at(0);
  std::size_t sep = self.find_last_of("/\\");
  return (sep == std::string::npos ? std::string() : self.substr(0, sep + 1)) + "echo_args.exe";
}

// ---------------------------------------------------------------- pipes

TEST(WindowsPipes, NamesFollowTheCounterAndATakenNameFailsCleanly) {
  EXPECT_EQ(Lwt_unix_impl::pipe_name(0x1a2b, 0), "\\\\.\\Pipe\\ZintraAnonPipe.00001a2b.00000000");
  EXPECT_EQ(Lwt_unix_impl::pipe_name(0x1a2b, 1), "\\\\.\\Pipe\\ZintraAnonPipe.00001a2b.00000001");
  // Someone creates the name after the next one first: the next pipe is
  // made, the one after fails to be created instead of connecting us to
  // theirs.
  const unsigned long next = Lwt_unix_impl::next_pipe_counter();
  const std::string taken = Lwt_unix_impl::pipe_name(GetCurrentProcessId(), next + 1);
  HANDLE squatter = CreateNamedPipeA(taken.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  auto [ours, theirs] = Lwt_unix::pipe_in();
  try {
    Lwt_unix::pipe_in();
    ADD_FAILURE() << "made a pipe under a name already taken";
  } catch (const OsError& e) {
    EXPECT_EQ(e.call, "CreateNamedPipe");
  }
  CloseHandle(squatter);
  EXPECT_EQ(Lwt_unix_impl::next_pipe_counter(), next + 2);
  Lwt_unix::close(ours);
  System::close(theirs);
}

TEST(WindowsPipes, ReadsWaitForDataAndEndWithTheWriter) {
  auto [ours, theirs] = Lwt_unix::pipe_in();
  auto buf = std::make_shared<std::string>(16, '\0');
  Promise<Unit> readable = Lwt_unix::wait_read(ours);
  Promise<int> reading = Lwt_unix::read(ours, buf, 0, 16);
  Lwt_unix::run(Lwt_unix::yield());
  EXPECT_TRUE(readable.is_pending());
  EXPECT_TRUE(reading.is_pending());
  System::writeAll(theirs, "hello", 5, "pipe");
  Lwt_unix::run(readable);
  EXPECT_EQ(Lwt_unix::run(reading), 5);  // the wait took nothing
  EXPECT_EQ(buf->substr(0, 5), "hello");
  System::close(theirs);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(ours, buf, 0, 16)), 0);
  Lwt_unix::close(ours);

  auto [childEnd, writer] = Lwt_unix::pipe_out();
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(writer, std::string("abc"), 0, 3)), 3);
  char got[3];
  EXPECT_EQ(System::in_channel(childEnd).input(got, 3), 3u);
  EXPECT_EQ(std::string(got, 3), "abc");
  Lwt_unix::close(writer);
  // A write once the reader has gone fails with a broken pipe.
  auto [r2, w2] = Lwt_unix::pipe_out();
  System::close(r2);
  EXPECT_EQ(failure(Lwt_unix::write(w2, std::string("x"), 0, 1)), std::make_pair(EPIPE, std::string("write(overlapped)")));
  Lwt_unix::close(w2);
}

TEST(WindowsPipes, ReadsOfAClosedEndFail) {
  auto [ours, theirs] = Lwt_unix::pipe_in();
  auto buf = std::make_shared<std::string>(16, '\0');
  Promise<int> pending = Lwt_unix::read(ours, buf, 0, 16);
  Lwt_unix::close(ours);
  EXPECT_EQ(failure(pending).first, EBADF);
  EXPECT_EQ(failure(Lwt_unix::read(ours, buf, 0, 16)).first, EBADF);
  System::close(theirs);
}

TEST(WindowsPipesProcess, AChildsOutputIsReadToTheEnd) {
  auto [childIn, toChild] = Lwt_unix::pipe_out();
  auto [fromChild, childOut] = Lwt_unix::pipe_in();
  const System::pid_type pid = System::create_process(echoProgram(), {echoProgram(), "--cat"}, childIn, childOut, 2);
  System::close(childIn);
  System::close(childOut);
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  Promise<Unit> w = TestSupport::writeAllAsync(toChild, data, true);
  Promise<std::pair<std::string, int>> r = TestSupport::readAllAsync(fromChild);
  auto [got, largest] = Lwt_unix::run(r);
  Lwt_unix::run(w);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(largest, 0);
  EXPECT_LE(largest, Lwt_unix::kBufferSize);
  Lwt_unix::close(fromChild);
  std::optional<System::process_status> st = System::waitpid(pid);
  EXPECT_TRUE(st && st->code == 0);
}

// ---------------------------------------------------------------- helper threads

// Both ends of a duplex pipe without overlapped I/O: (the end given to
// wrap_fd, as a C run-time descriptor; the other end's handle).
std::pair<int, HANDLE> plainDuplexPipe() {
  static int n = 0;
  const std::string name = "\\\\.\\Pipe\\ZintraTestDuplex." + std::to_string(GetCurrentProcessId()) + "." +
                           std::to_string(n++);
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  return {_open_osfhandle(reinterpret_cast<intptr_t>(server), 0), client};
}

TEST(WindowsHelpers, AWriteCompletesWhileAReadIsBlocked) {
  auto [fd, peer] = plainDuplexPipe();
  wrappedFd wrapped = Lwt_unix::wrap_fd(fd);
  auto buf = std::make_shared<std::string>(16, '\0');
  Promise<int> reading = Lwt_unix::read(wrapped, buf, 0, 16);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(wrapped, "ping", 0, 4)), 4);
  EXPECT_TRUE(reading.is_pending());
  char got[4];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(peer, got, 4, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "ping");
  ASSERT_TRUE(WriteFile(peer, "pong", 4, &n, nullptr));
  EXPECT_EQ(Lwt_unix::run(reading), 4);
  EXPECT_EQ(buf->substr(0, 4), "pong");

  // Closed with a read inside its helper's call and one queued behind it:
  // the queued one fails at once; the one in progress ends normally.
  auto entered = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  Lwt_unix_impl::setHelperCallHook([entered, once] {
    if (!once->exchange(true)) entered->set_value();
  });
  Promise<int> inProgress = Lwt_unix::read(wrapped, buf, 0, 16);
  entered->get_future().wait();  // the helper has taken it and is in its call
  Lwt_unix_impl::setHelperCallHook(nullptr);
  Promise<int> queued = Lwt_unix::read(wrapped, buf, 0, 16);
  Lwt_unix::close(wrapped);
  Lwt_unix::run(Lwt_unix::yield());
  ASSERT_TRUE(queued.is_failed());
  EXPECT_EQ(failure(queued).first, EBADF);
  EXPECT_TRUE(inProgress.is_pending());
  ASSERT_TRUE(WriteFile(peer, "x", 1, &n, nullptr));
  EXPECT_EQ(Lwt_unix::run(inProgress), 1);
  CloseHandle(peer);
}

// ---------------------------------------------------------------- the wait

TEST(WindowsWait, ReturnsAtOnceWithoutSlotsAndDeliversInQueueOrder) {
  // What earlier tests left to come back (a helper's dropped request) is
  // delivered first.
  for (int i = 0; i < 100 && Lwt_unix_impl::wait(0) != -1; i++) {
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lwt_unix_impl::wait(0), -1);

  // Completions that landed in an alertable wait elsewhere (a toolkit's
  // loop): the next wait does not block, says -2, and delivers them in the
  // order they were queued.
  auto log = std::make_shared<std::vector<std::string>>();
  std::vector<std::pair<int, Promise<Unit>>> jobs;
  std::vector<Promise<Unit>> logged;
  for (int i = 0; i < 3; i++) {
    jobs.push_back(Lwt_unix::expectPosted());
    logged.push_back(Lwt::bind(jobs.back().second, [log, i](Unit) {
      log->push_back(std::to_string(i));
      return Lwt::return_unit();
    }));
  }
  for (int i : {2, 0, 1}) Lwt_unix_impl::post_completion(jobs[i].first);
  SleepEx(0, TRUE);
  EXPECT_EQ(Lwt_unix_impl::wait(60000), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  Lwt_unix::run(Lwt_util::join(logged));
  EXPECT_EQ(*log, (std::vector<std::string>{"2", "0", "1"}));
}

TEST(WindowsWait, CtrlCEndsTheWait) {
  auto never = Lwt::wait<Unit>();
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
    GTEST_SKIP() << "no console to send Ctrl-C to (wine without one)";
  EXPECT_THROW(Lwt_unix::run(never), UserInterrupt);
}

// ---------------------------------------------------------------- sockets

wrappedFd listener(int backlog) {
  wrappedFd s = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(s, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(s, backlog);
  return s;
}

TEST(WindowsSockets, AcceptConnectReadWriteAndEnd) {
  wrappedFd l = listener(1);
  const int port = Lwt_unix::inet_port(Lwt_unix::getsockname(l));
  auto accepted = Lwt_unix::accept(l);
  wrappedFd client = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::run(Lwt_unix::connect(client, Lwt_unix::inet_addr("127.0.0.1", port)));
  auto [server, peer] = Lwt_unix::run(accepted);
  EXPECT_EQ(Lwt_unix::inet_port(peer), Lwt_unix::inet_port(Lwt_unix::getsockname(client)));
  Lwt_unix::setsockopt(server, Lwt_unix::SockOpt::KeepAlive, true);
  auto buf = std::make_shared<std::string>(5, '\0');
  Promise<int> reading = Lwt_unix::read(server, buf, 0, 5);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(client, "hello", 0, 5)), 5);
  EXPECT_EQ(Lwt_unix::run(reading), 5);
  EXPECT_EQ(*buf, "hello");
  Lwt_unix::close(client);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(server, buf, 0, 5)), 0);
  Lwt_unix::close(server);
  Lwt_unix::close(l);
}

TEST(WindowsSockets, RefusedAtTheConnectEventAndClosedListener) {
  wrappedFd probe = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::bind(probe, Lwt_unix::inet_addr("127.0.0.1", 0));
  const int port = Lwt_unix::inet_port(Lwt_unix::getsockname(probe));
  Lwt_unix::close(probe);  // nothing listens there
  wrappedFd client = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Promise<Unit> connecting = Lwt_unix::connect(client, Lwt_unix::inet_addr("127.0.0.1", port));
  EXPECT_TRUE(connecting.is_pending());  // a non-blocking connect goes on
  EXPECT_EQ(failure(connecting), std::make_pair(ECONNREFUSED, std::string("check_connection")));
  Lwt_unix::close(client);

  wrappedFd l = listener(1);
  auto accepted = Lwt_unix::accept(l);
  Lwt_unix::close(l);
  EXPECT_EQ(failure(accepted).first, EBADF);
}

// The listening socket's address cannot be taken by a second socket, with
// or without the reuse option.
TEST(WindowsSockets, AListenedPortStaysOurs) {
  wrappedFd l = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::setsockopt(l, Lwt_unix::SockOpt::ReuseAddr, true);
  Lwt_unix::bind(l, Lwt_unix::inet_addr("127.0.0.1", 0));
  Lwt_unix::listen(l, 1);
  const Lwt_unix::SockAddr where = Lwt_unix::getsockname(l);
  wrappedFd other = Lwt_unix::socket(Lwt_unix::Domain::Inet, Lwt_unix::SockType::Stream);
  Lwt_unix::setsockopt(other, Lwt_unix::SockOpt::ReuseAddr, true);
  try {
    Lwt_unix::bind(other, where);
    ADD_FAILURE() << "a second socket bound the listened port";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, EADDRINUSE);
  }
  Lwt_unix::close(other);
  Lwt_unix::close(l);
}

// A blocking client of the listener, outside the scheduler: it takes no
// event slot.
SOCKET plainClient(const wrappedFd& l) {
  SOCKET c = ::socket(AF_INET, SOCK_STREAM, 0);
  const Lwt_unix::SockAddr addr = Lwt_unix::getsockname(l);
  EXPECT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(addr.raw.data()), static_cast<int>(addr.raw.size())), 0);
  return c;
}

// Slots are given back in any order: the wait covers those in use, not
// the first n.  All 64 in use (the most one wait can cover): a further
// accept fails at once, and each slot is told apart.
TEST(WindowsSockets, TheWaitCoversTheSlotsInUse) {
  wrappedFd a = listener(1), b = listener(1);
  auto fromA = Lwt_unix::accept(a);  // slot 0
  auto fromB = Lwt_unix::accept(b);  // slot 1
  SOCKET c1 = plainClient(a);
  Lwt_unix::close(Lwt_unix::run(fromA).first);
  // Only slot 1 is in use now.
  SOCKET c2 = plainClient(b);
  Lwt_unix::close(Lwt_unix::run(fromB).first);
  for (SOCKET c : {c1, c2}) ::closesocket(c);
  Lwt_unix::close(a);
  Lwt_unix::close(b);

  using Accepted = Promise<std::pair<wrappedFd, Lwt_unix::SockAddr>>;
  std::vector<wrappedFd> listeners;
  std::vector<Accepted> pending;
  for (int i = 0; i < 65; i++) listeners.push_back(listener(1));
  for (int i = 0; i < 64; i++) pending.push_back(Lwt_unix::accept(listeners[i]));
  EXPECT_EQ(failure(Lwt_unix::accept(listeners[64])), std::make_pair(EAGAIN, std::string("accept")));
  SOCKET c = plainClient(listeners[40]);
  Lwt_unix::close(Lwt_unix::run(pending[40]).first);
  for (int i = 0; i < 64; i++) EXPECT_EQ(pending[i].is_pending(), i != 40) << i;
  for (auto& l : listeners) Lwt_unix::close(l);
  int badf = 0;
  for (int i = 0; i < 64; i++)
    if (i != 40) badf += failure(pending[i]).first == EBADF;
  EXPECT_EQ(badf, 63);
  ::closesocket(c);
}

// A socket signals one event at a time: accepts waiting on the same
// listener take it in turn, and each gets a connection.
TEST(WindowsSockets, SeveralAcceptsOnOneListener) {
  wrappedFd l = listener(4);
  using Accepted = Promise<std::pair<wrappedFd, Lwt_unix::SockAddr>>;
  std::vector<Accepted> pending;
  for (int i = 0; i < 3; i++) pending.push_back(Lwt_unix::accept(l));
  std::vector<SOCKET> clients;
  for (int i = 0; i < 3; i++) clients.push_back(plainClient(l));
  // The connections wait in the backlog already: a few turns serve them.
  auto left = [&pending] {
    int n = 0;
    for (auto& p : pending) n += p.is_pending();
    return n;
  };
  for (int turns = 0; turns < 100 && left() > 0; turns++) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(left(), 0);
  Lwt_unix::close(l);
  for (auto& p : pending)
    if (failure(p).first == 0) Lwt_unix::close(Lwt_unix::run(p).first);
  for (SOCKET c : clients) ::closesocket(c);
}

// ---------------------------------------------------------------- directory watches

TEST(WindowsDirectoryWatch, AFileCreatedIsReported) {
  TestSupport::TempDir dir;
  wrappedFd d = Lwt_unix::open_directory(dir.path());
  auto changes = Lwt_unix::readdirectorychanges(
      d, false, {Lwt_unix::ChangeFilter::FileName, Lwt_unix::ChangeFilter::LastWrite});
  Lwt_unix::run(Lwt_unix::yield());
  EXPECT_TRUE(changes.is_pending());
  const std::string wide = System_impl::extendedPath(dir.sub("caf\xc3\xa9.txt"), true);
  HANDLE f = CreateFileW(reinterpret_cast<const wchar_t*>((Unicode::to_utf_16(wide) + std::string(2, '\0')).data()),
                         GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
  auto got = Lwt_unix::run(changes);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), std::make_pair(std::string("caf\xc3\xa9.txt"), static_cast<int>(Lwt_unix::Added)));
  Lwt_unix::close(d);
  try {
    Lwt_unix::open_directory(dir.sub("missing"));
    ADD_FAILURE() << "opened a missing directory";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.call, "open");
  }
}

}  // namespace
