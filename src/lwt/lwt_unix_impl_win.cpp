// The Windows back end of Lwt_unix_impl: the native asynchronous layer.
//
// Our own descriptors (pipe ends, sockets, directory watches) are
// overlapped: reads and writes start with ReadFileEx / WriteFileEx, whose
// completion routines run on the main thread during the alertable wait
// and append to the completion queue.  An inherited descriptor gets a
// reader and a writer helper thread, which sleep alertably and take their
// requests as asynchronous procedure calls (QueueUserAPC), one at a time;
// each result goes back to the main thread the same way, where a delivery
// routine appends it to the queue.  So only the main thread touches the
// queue, the event slots and the callback, and a helper only its own
// requests.  The wait covers the event slots in use (socket accept and
// connect events), or an idle event when none is; it delivers the queue
// before it returns.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "lwt/lwt_helpers.hpp"
#include "lwt/lwt_unix_impl.hpp"
#include "lwt/lwt_unix_impl_win.hpp"
#include "support/unicode.hpp"
#include "system/system_impl.hpp"
#include "system/system_impl_win.hpp"
#include "zbase/errors.hpp"

namespace Lwt_unix_impl {

using helpers::Request;
using System_impl::errnoOfWin32;

struct FdState {
  enum Kind { Plain, Overlapped, Socket, Directory } kind;
  int fd = -1;  // the C run-time descriptor over the handle; -1 for sockets and directories
  HANDLE h = INVALID_HANDLE_VALUE;  // for a socket, the SOCKET
  bool closed = false;              // main thread
  HANDLE threads[2] = {nullptr, nullptr};  // reader, writer (Plain)
  helpers::Calls calls;
  SOCKET sock() const { return reinterpret_cast<SOCKET>(h); }
};

namespace {

constexpr int kSlots = 64;

// An entry of the completion queue; error is the Win32 code, 0 on success.
struct Completion {
  std::int32_t id;
  std::int32_t length;
  std::uint32_t error;
  std::int32_t action;
};

// An overlapped operation: the system's record first, so that the
// completion routine finds the rest from it.
struct OverlappedRequest {
  OVERLAPPED ov;
  int id;
  int action;
  wrappedFd owner;
};

struct Slot {
  HANDLE event = nullptr;
  wrappedFd fd;
  bool accept = false;
  bool badf = false;  // its socket was closed while armed
};

// Process-wide, never destroyed: helper threads may outlive main().
struct Native {
  CompletionFn callback = nullptr;
  std::vector<Completion> queue;  // main thread
  HANDLE idle = nullptr;
  HANDLE mainThread = nullptr;
  Slot slots[kSlots];
  int nextSlot = 0;
  unsigned long pipeCounter = 0;
};

Native& N() {
  static Native* n = new Native;
  return *n;
}

std::atomic<bool> interruptFlag{false};

// The queue grows to 2 × its capacity + 1 entries when full.
void complete(int id, int length, DWORD error, int action) {
  auto& q = N().queue;
  if (q.size() == q.capacity()) q.reserve(2 * q.capacity() + 1);
  q.push_back(Completion{id, length, static_cast<std::uint32_t>(error), action});
}

[[noreturn]] void fail(DWORD code, const char* call, const std::string& arg = "") {
  throw OsError(errnoOfWin32(code), call, arg);
}

// ---------------------------------------------------------------- routines on the main thread

VOID CALLBACK completionRoutine(DWORD err, DWORD n, LPOVERLAPPED ov) {
  auto* r = reinterpret_cast<OverlappedRequest*>(ov);
  // What a close cut short fails as a request on a closed descriptor.
  if (err != 0 && r->owner->closed) err = ERROR_INVALID_HANDLE;
  // A pipe whose writer went away reads as its end, as on POSIX.
  if (err == ERROR_BROKEN_PIPE && r->action == ReadOwn) err = 0, n = 0;
  // More changes than the buffer holds: the watch reports none (length 0).
  if (err == ERROR_NOTIFY_ENUM_DIR && r->action == DirectoryChanges) err = 0, n = 0;
  complete(r->id, static_cast<int>(n), err, r->action);
  delete r;
}

VOID CALLBACK deliveryRoutine(ULONG_PTR p) {
  auto* r = reinterpret_cast<Request*>(p);
  if (r->owner->calls.delivered(r)) complete(r->id, r->length, static_cast<DWORD>(r->error), r->action);
  delete r;
}

VOID CALLBACK postedRoutine(ULONG_PTR id) { complete(static_cast<int>(id), 0, 0, Posted); }

VOID CALLBACK wakeRoutine(ULONG_PTR) {}

BOOL WINAPI onCtrl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  interruptFlag.store(true);
  QueueUserAPC(wakeRoutine, N().mainThread, 0);
  return TRUE;
}

// ---------------------------------------------------------------- helper threads

void closeDescriptor(FdState& st) {
  if (st.fd >= 0)
    ::_close(st.fd);
  else if (st.kind == FdState::Socket)
    ::closesocket(st.sock());
  else
    CloseHandle(st.h);
}

DWORD WINAPI helperMain(LPVOID) {
  for (;;) SleepEx(INFINITE, TRUE);
}

VOID CALLBACK endThread(ULONG_PTR) { ExitThread(0); }

// Runs on the helper thread the request was queued to.
VOID CALLBACK performRequest(ULONG_PTR p) {
  auto* r = reinterpret_cast<Request*>(p);
  FdState* st = r->owner.get();
  if (st->calls.start(*r)) {
    const bool reading = r->action != WriteHelper;
    DWORD n = 0;
    char none;
    // A read of no bytes waits until there is something to read.
    BOOL ok = reading ? ReadFile(st->h, r->len < 0 ? &none : r->buf, r->len < 0 ? 0 : r->len, &n, nullptr)
                      : WriteFile(st->h, r->buf, r->len, &n, nullptr);
    r->length = ok ? static_cast<int>(n) : -1;
    r->error = ok ? 0 : static_cast<int>(GetLastError());
    if (reading && r->error == ERROR_BROKEN_PIPE) r->length = 0, r->error = 0;
    if (st->calls.finish()) closeDescriptor(*st);
  }
  QueueUserAPC(deliveryRoutine, N().mainThread, p);
}

void queueToHelper(const wrappedFd& fd, int action, char* buf, int len, int id) {
  HANDLE& t = fd->threads[action == WriteHelper ? 1 : 0];
  if (!t) {
    t = CreateThread(nullptr, 0, helperMain, nullptr, 0, nullptr);
    if (!t) fail(GetLastError(), "createHelperThread");
  }
  auto* r = new (std::nothrow) Request(action, id, buf, len);
  if (!r) throw OsError(ENOMEM, actionName(action), "");
  r->owner = fd;
  fd->calls.add(r);
  if (!QueueUserAPC(performRequest, t, reinterpret_cast<ULONG_PTR>(r))) {
    DWORD e = GetLastError();
    fd->calls.delivered(r);
    delete r;
    fail(e, "QueueUserAPC");
  }
}

void kill_threads(FdState& st) {
  for (HANDLE& t : st.threads) {
    if (!t) continue;
    QueueUserAPC(endThread, t, 0);
    CloseHandle(t);
    t = nullptr;
  }
}

// ---------------------------------------------------------------- overlapped operations

// A failure at the start that belongs to the operation itself (the other
// end has gone) is reported as its completion, as on POSIX.
bool endedPeer(DWORD e) {
  return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED ||
         e == ERROR_NETNAME_DELETED || e == WSAECONNRESET || e == WSAECONNABORTED;
}

void startOverlapped(const wrappedFd& fd, char* buf, int len, int id, bool reading) {
  const int action = reading ? ReadOwn : WriteOwn;
  auto* r = new (std::nothrow) OverlappedRequest{};
  if (!r) throw OsError(ENOMEM, actionName(action), "");
  r->id = id;
  r->action = action;
  r->owner = fd;
  BOOL ok = reading ? ReadFileEx(fd->h, buf, static_cast<DWORD>(len), &r->ov, completionRoutine)
                    : WriteFileEx(fd->h, buf, static_cast<DWORD>(len), &r->ov, completionRoutine);
  if (ok) return;
  DWORD e = GetLastError();
  if (e == ERROR_IO_PENDING) return;
  delete r;
  if (reading && e == ERROR_BROKEN_PIPE) return complete(id, 0, 0, action);
  if (endedPeer(e)) return complete(id, -1, e, action);
  fail(e, reading ? "ReadFileEx" : "WriteFileEx");
}

wrappedFd make(FdState::Kind kind, int fd, HANDLE h) {
  auto st = std::make_shared<FdState>();
  st->kind = kind;
  st->fd = fd;
  st->h = h;
  return st;
}

// ---------------------------------------------------------------- pipes

// Only this user may open our pipes: the security descriptor's list
// grants the token's user alone.
SECURITY_ATTRIBUTES* ownerOnly() {
  static SECURITY_ATTRIBUTES* sa = [] {
    auto* a = new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail(GetLastError(), "OpenProcessToken");
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    BOOL ok = GetTokenInformation(token, TokenUser, info.data(), size, &size);
    DWORD e = GetLastError();
    CloseHandle(token);
    if (!ok) fail(e, "GetTokenInformation");
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid))
      fail(GetLastError(), "ConvertSidToStringSid");
    std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &a->lpSecurityDescriptor, nullptr))
      fail(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptor");
    return a;
  }();
  return sa;
}

int crtFd(HANDLE h, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    throw OsError(EMFILE, "pipe", "");
  }
  return fd;
}

// (read end, write end) of a new pipe; one of them overlapped.  Neither is
// inheritable: a child gets a copy of its end made for it alone.
std::pair<int, int> makePipe(bool overlappedRead) {
  const std::string name = pipe_name(GetCurrentProcessId(), N().pipeCounter++);
  SECURITY_ATTRIBUTES* sa = ownerOnly();
  // The first instance, and the only one: a name someone made before us
  // fails here instead of connecting us to their pipe.
  HANDLE r = CreateNamedPipeA(name.c_str(),
                              PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE |
                                  (overlappedRead ? FILE_FLAG_OVERLAPPED : 0),
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 16384,
                              16384, 0, sa);
  if (r == INVALID_HANDLE_VALUE) fail(GetLastError(), "CreateNamedPipe");
  HANDLE w = CreateFileA(name.c_str(), GENERIC_WRITE, 0, sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (overlappedRead ? 0 : FILE_FLAG_OVERLAPPED), nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(r);
    fail(e, "CreateFile");
  }
  // The end we opened is the one we made: its server is this process.
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(w, &server) || server != GetCurrentProcessId()) {
    CloseHandle(w);
    CloseHandle(r);
    throw OsError(EACCES, "CreateFile", name);
  }
  int rfd = crtFd(r, _O_RDONLY);
  int wfd;
  try {
    wfd = crtFd(w, _O_WRONLY);
  } catch (...) {
    ::_close(rfd);
    throw;
  }
  return {rfd, wfd};
}

// ---------------------------------------------------------------- sockets

[[noreturn]] void failWsa(const char* call) { fail(static_cast<DWORD>(WSAGetLastError()), call); }

wrappedFd wrapSocket(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    ::closesocket(s);
    fail(static_cast<DWORD>(e), "ioctlsocket");
  }
  return make(FdState::Socket, -1, reinterpret_cast<HANDLE>(s));
}

// Whether a connect in progress has ended (connected or failed) already.
bool connectEnded(SOCKET s) {
  fd_set w, x;
  FD_ZERO(&w);
  FD_ZERO(&x);
  FD_SET(s, &w);
  FD_SET(s, &x);
  timeval zero{0, 0};
  return ::select(0, nullptr, &w, &x, &zero) > 0;
}

}  // namespace

// ---------------------------------------------------------------- the interface

std::string pipe_name(unsigned long pid, unsigned long counter) {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\Pipe\\ZintraAnonPipe.%08lx.%08lx", pid, counter);
  return name;
}

unsigned long next_pipe_counter() { return N().pipeCounter; }

int init_lwt(CompletionFn cb) {
  Native& n = N();
  n.callback = cb;
  if (!n.idle) {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) fail(static_cast<DWORD>(rc), "WSAStartup");
    n.idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!n.idle) fail(GetLastError(), "CreateEvent");
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &n.mainThread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      fail(GetLastError(), "DuplicateHandle");
    SetConsoleCtrlHandler(onCtrl, TRUE);
  }
  return kSlots;
}

int unix_fd(const wrappedFd& fd) { return fd->fd; }

wrappedFd wrap_fd(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) throw OsError(EBADF, "wrap_fd", "");
  return make(FdState::Plain, fd, h);
}

// Whether a handle made elsewhere is overlapped cannot be asked: it is
// served by helper threads, as an inherited one.
wrappedFd wrap_own(int fd) { return wrap_fd(fd); }

void start_read(const wrappedFd& fd, char* buf, int len, int id) {
  const bool helper = fd->kind == FdState::Plain;
  if (fd->closed) return complete(id, -1, ERROR_INVALID_HANDLE, helper ? ReadHelper : ReadOwn);
  if (helper) return queueToHelper(fd, ReadHelper, buf, len, id);
  startOverlapped(fd, buf, len, id, true);
}

void start_write(const wrappedFd& fd, const char* buf, int len, int id) {
  const bool helper = fd->kind == FdState::Plain;
  if (fd->closed) return complete(id, -1, ERROR_INVALID_HANDLE, helper ? WriteHelper : WriteOwn);
  if (helper) return queueToHelper(fd, WriteHelper, const_cast<char*>(buf), len, id);
  startOverlapped(fd, const_cast<char*>(buf), len, id, false);
}

// A read of no bytes: it completes once there is something to read, and
// takes nothing.
void start_wait_read(const wrappedFd& fd, int id) {
  if (fd->closed) return complete(id, -1, ERROR_INVALID_HANDLE, ReadOwn);
  if (fd->kind == FdState::Plain) return queueToHelper(fd, ReadOwn, nullptr, -1, id);
  static char none;
  startOverlapped(fd, &none, 0, id, true);
}

void close(const wrappedFd& fd) {
  if (fd->closed) return;
  fd->closed = true;
  Native& n = N();
  for (auto& s : n.slots)
    if (s.event && s.fd == fd) s.badf = true;
  if (fd->kind == FdState::Plain) {
    const bool now = fd->calls.close([](Request& r) { complete(r.id, -1, ERROR_INVALID_HANDLE, r.action); });
    if (now) closeDescriptor(*fd);
    kill_threads(*fd);
    return;
  }
  // Pending operations end, cancelled, in the next wait.
  CancelIoEx(fd->h, nullptr);
  if (fd->fd >= 0) {
    if (::_close(fd->fd) < 0) throw OsError(errno, "close", "");
  } else if (fd->kind == FdState::Socket) {
    if (::closesocket(fd->sock()) == SOCKET_ERROR) failWsa("close");
  } else if (!CloseHandle(fd->h)) {
    fail(GetLastError(), "close");
  }
}

void set_close_on_exec(const wrappedFd& fd) {
  if (!SetHandleInformation(fd->h, HANDLE_FLAG_INHERIT, 0)) fail(GetLastError(), "set_close_on_exec");
}

void post_completion(int id) { QueueUserAPC(postedRoutine, N().mainThread, static_cast<ULONG_PTR>(id)); }

void register_wait(const wrappedFd& s, bool accept, int slot) {
  Slot& sl = N().slots[slot];
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ev) fail(GetLastError(), "WSAEventSelect");
  sl = Slot{ev, s, accept, s->closed};
  if (s->closed) return;  // the wait reports it at once
  // A socket signals one event: this slot's from now on (the others armed
  // on it get it back in turn, see check_connection).
  if (::WSAEventSelect(s->sock(), ev, accept ? FD_ACCEPT : FD_CONNECT) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    CloseHandle(ev);
    sl = Slot{};
    fail(static_cast<DWORD>(e), "WSAEventSelect");
  }
  // A connect that ended before its event was selected may never signal.
  if (!accept && connectEnded(s->sock())) SetEvent(ev);
}

void check_connection(const wrappedFd& s, bool accept, int slot) {
  Slot sl = N().slots[slot];
  N().slots[slot] = Slot{};
  if (sl.badf || s->closed) {
    if (sl.event) CloseHandle(sl.event);
    throw OsError(EBADF, "check_connection", "");
  }
  WSANETWORKEVENTS ne{};
  if (::WSAEnumNetworkEvents(s->sock(), sl.event, &ne) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    CloseHandle(sl.event);
    fail(static_cast<DWORD>(e), "WSAEnumNetworkEvents");
  }
  if (::WSAEventSelect(s->sock(), nullptr, 0) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    CloseHandle(sl.event);
    fail(static_cast<DWORD>(e), "WSAEventSelect");
  }
  if (!CloseHandle(sl.event)) fail(GetLastError(), "CloseHandle");
  // Another wait armed on the same socket takes its events over.
  for (const Slot& other : N().slots)
    if (other.event && other.fd == s && !other.badf) {
      ::WSAEventSelect(s->sock(), other.event, other.accept ? FD_ACCEPT : FD_CONNECT);
      break;
    }
  const int bit = accept ? FD_ACCEPT_BIT : FD_CONNECT_BIT;
  if (ne.lNetworkEvents & (1 << bit)) {
    if (ne.iErrorCode[bit] != 0) fail(static_cast<DWORD>(ne.iErrorCode[bit]), "check_connection");
    return;
  }
  if (accept) throw OsError(EAGAIN, "check_connection", "");
  // The connect ended before its event was selected: its outcome.
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s->sock(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == SOCKET_ERROR)
    failWsa("check_connection");
  if (err != 0) fail(static_cast<DWORD>(err), "check_connection");
}

int wait(int timeoutMs) {
  Native& n = N();
  bool queued = !n.queue.empty();
  int badf = -1;
  HANDLE events[kSlots];
  int which[kSlots];
  DWORD count = 0;
  for (int k = 0; k < kSlots; k++) {
    int i = (n.nextSlot + k) % kSlots;
    const Slot& s = n.slots[i];
    if (!s.event) continue;
    if (s.badf) {
      if (badf < 0) badf = i;
      continue;
    }
    events[count] = s.event;
    which[count++] = i;
  }
  const bool shortened = queued || badf >= 0;
  DWORD timeout = shortened ? 0 : timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  DWORD r = count == 0 ? WaitForMultipleObjectsEx(1, &n.idle, FALSE, timeout, TRUE)
                       : WaitForMultipleObjectsEx(count, events, FALSE, timeout, TRUE);
  int result;
  if (r == WAIT_IO_COMPLETION)
    result = -2;
  else if (r == WAIT_TIMEOUT)
    result = shortened ? -2 : -1;
  else if (count > 0 && r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count)
    result = which[r - WAIT_OBJECT_0];
  else if (r == WAIT_FAILED)
    fail(GetLastError(), "WaitForMultipleObjectsEx");
  else
    result = -2;
  if (result < 0 && badf >= 0) result = badf;
  if (result >= 0) n.nextSlot = (result + 1) % kSlots;

  std::vector<Completion> delivered;
  delivered.swap(n.queue);
  n.queue.reserve(delivered.capacity());
  for (const Completion& c : delivered) {
    const int kind = c.error != 0 ? errnoOfWin32(c.error) : 0;
    n.callback(c.id, c.error != 0 ? -1 : c.length, kind, actionName(c.action));
  }
  return result;
}

bool take_interrupt() { return interruptFlag.exchange(false); }

std::pair<wrappedFd, int> pipe_in() {
  auto [r, w] = makePipe(true);
  return {make(FdState::Overlapped, r, reinterpret_cast<HANDLE>(_get_osfhandle(r))), w};
}

std::pair<int, wrappedFd> pipe_out() {
  auto [r, w] = makePipe(false);
  return {r, make(FdState::Overlapped, w, reinterpret_cast<HANDLE>(_get_osfhandle(w)))};
}

wrappedFd open_directory(const std::string& path) {
  std::string wide;
  try {
    wide = Unicode::to_utf_16(System_impl::extendedPath(path, true));
  } catch (const std::exception&) {
    throw OsError(EINVAL, "open", path);
  }
  wide.append(2, '\0');
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.data()), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "open", path);
  return make(FdState::Directory, -1, h);
}

void start_readdirectorychanges(const wrappedFd& dir, char* buf, bool recursive, int filter, int id) {
  if (dir->closed) return complete(id, -1, ERROR_INVALID_HANDLE, DirectoryChanges);
  auto* r = new (std::nothrow) OverlappedRequest{};
  if (!r) throw OsError(ENOMEM, "ReadDirectoryChangesW", "");
  r->id = id;
  r->action = DirectoryChanges;
  r->owner = dir;
  if (!ReadDirectoryChangesW(dir->h, buf, 16384, recursive ? TRUE : FALSE, static_cast<DWORD>(filter), nullptr,
                             &r->ov, completionRoutine)) {
    DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING) return;
    delete r;
    fail(e, "ReadDirectoryChangesW");
  }
}

wrappedFd socket(Domain domain, SockType type, int protocol) {
  const int af = domain == Domain::Unix ? AF_UNIX : domain == Domain::Inet ? AF_INET : AF_INET6;
  SOCKET s = ::WSASocketW(af, type == SockType::Stream ? SOCK_STREAM : SOCK_DGRAM, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) failWsa("WSASocket");
  return wrapSocket(s);
}

void bind(const wrappedFd& s, const SockAddr& addr) {
  if (::bind(s->sock(), reinterpret_cast<const sockaddr*>(addr.raw.data()), static_cast<int>(addr.raw.size())) ==
      SOCKET_ERROR)
    failWsa("bind");
}

void setsockopt(const wrappedFd& s, SockOpt opt, bool value) {
  BOOL v = value ? TRUE : FALSE;
  const int name = opt == SockOpt::ReuseAddr ? SO_EXCLUSIVEADDRUSE : SO_KEEPALIVE;
  if (::setsockopt(s->sock(), SOL_SOCKET, name, reinterpret_cast<const char*>(&v), sizeof v) == SOCKET_ERROR)
    failWsa("setsockopt");
}

void listen(const wrappedFd& s, int backlog) {
  if (::listen(s->sock(), backlog) == SOCKET_ERROR) failWsa("listen");
}

void connect(const wrappedFd& s, const SockAddr& addr) {
  if (::connect(s->sock(), reinterpret_cast<const sockaddr*>(addr.raw.data()), static_cast<int>(addr.raw.size())) ==
      SOCKET_ERROR)
    failWsa("connect");
}

std::pair<wrappedFd, SockAddr> accept(const wrappedFd& s) {
  sockaddr_storage ss;
  int len = sizeof ss;
  SOCKET c = ::accept(s->sock(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (c == INVALID_SOCKET) failWsa("accept");
  return {wrapSocket(c), SockAddr{std::string(reinterpret_cast<const char*>(&ss), static_cast<std::size_t>(len))}};
}

SockAddr getsockname(const wrappedFd& s) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (::getsockname(s->sock(), reinterpret_cast<sockaddr*>(&ss), &len) == SOCKET_ERROR) failWsa("getsockname");
  return SockAddr{std::string(reinterpret_cast<const char*>(&ss), static_cast<std::size_t>(len))};
}

SockAddr inet_addr(const std::string& dotted, int port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr) != 1)
    throw InvalidArgument("inet_addr");
  return SockAddr{std::string(reinterpret_cast<const char*>(&a), sizeof a)};
}

int inet_port(const SockAddr& addr) {
  if (addr.raw.size() < sizeof(sockaddr_in)) throw InvalidArgument("inet_port");
  sockaddr_in a;
  std::memcpy(&a, addr.raw.data(), sizeof a);
  return ntohs(a.sin_port);
}

}  // namespace Lwt_unix_impl
