// The loopback server's check of who is at the other end, on Windows:
// what can be shown without a connection (the addresses read, the
// loopback test, no owner for a connection the TCP table does not hold).
#include <gtest/gtest.h>

#include <string>

#include "system/system_impl.hpp"

namespace {

// A sockaddr_in as the system lays it out: family 2 (little-endian), the
// port and the address in network order, 8 bytes of padding.
std::string inet(unsigned a, unsigned b, unsigned c, unsigned d, unsigned port) {
  std::string s(16, '\0');
  s[0] = 2;
  s[2] = static_cast<char>(port >> 8);
  s[3] = static_cast<char>(port & 0xff);
  s[4] = static_cast<char>(a);
  s[5] = static_cast<char>(b);
  s[6] = static_cast<char>(c);
  s[7] = static_cast<char>(d);
  return s;
}

TEST(TcpPeerWin, LoopbackAndUnknownOwners) {
  struct Case {
    const char* what;
    std::string local, peer;
    bool loopback;
  };
  const Case cases[] = {
      {"a connection to another address", inet(10, 0, 0, 1, 4000), inet(10, 0, 0, 2, 50000), false},
      {"a loopback connection nobody holds", inet(127, 0, 0, 1, 4000), inet(127, 0, 0, 1, 50001), true},
      {"anywhere in 127/8", inet(127, 1, 2, 3, 4000), inet(127, 0, 0, 1, 50002), true},
      {"an address that is none", std::string(3, '\0'), inet(127, 0, 0, 1, 50003), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    System_impl::TcpPeer p = System_impl::tcpPeer(c.local, c.peer);
    EXPECT_EQ(p.loopback, c.loopback);
    EXPECT_FALSE(p.uid.has_value());  // refused on loopback: no owner found
    EXPECT_GE(p.ownUid, 0);           // our own user is known
  }
}

}  // namespace
