// A loopback relay for the cross-platform socket test:
//   tcp_relay LISTEN_PORT TARGET_PORT
// accepts on 127.0.0.1:LISTEN_PORT and joins each connection to a new one
// to 127.0.0.1:TARGET_PORT, both ways, until either side ends.  Under wine
// the Windows server can name the owner of a connection only when it comes
// from a wine process: a Linux client reaches it through this relay, which
// runs as the same user.  Prints "relay started" once it listens.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Copies from one socket to the other until the end, then ends the other's
// sending so the far side sees the end too.
void pump(SOCKET from, SOCKET to) {
  char buf[16384];
  for (;;) {
    int n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (int off = 0; off < n;) {
      int w = send(to, buf + off, n - off, 0);
      if (w <= 0) {
        shutdown(from, SD_BOTH);
        return;
      }
      off += w;
    }
  }
  shutdown(to, SD_SEND);
}

void join(SOCKET client, int target) {
  SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to = loopback(target);
  if (server == INVALID_SOCKET || connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
    return;
  }
  std::thread back(pump, server, client);
  pump(client, server);
  back.join();
  closesocket(client);
  closesocket(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tcp_relay LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const int target = std::atoi(argv[2]);
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = loopback(std::atoi(argv[1]));
  if (l == INVALID_SOCKET || bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(l, 4) != 0) {
    std::fprintf(stderr, "tcp_relay: cannot listen (%d)\n", WSAGetLastError());
    return 1;
  }
  std::printf("relay started\n");
  std::fflush(stdout);
  for (;;) {
    SOCKET c = accept(l, nullptr, nullptr);
    if (c == INVALID_SOCKET) return 1;
    std::thread(join, c, target).detach();
  }
}
