// Test fixture: a throw-away OpenSSH server on 127.0.0.1 and a free port,
// with host and user keys made for it in a temporary directory.  It lets
// in the current user with the user key only, and is stopped (and waited
// for) when the fixture goes, whatever the test did.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace TestSupport {

class SshdServer {
 public:
  // Makes the keys and the configuration, starts /usr/sbin/sshd -D -e and
  // waits until the port accepts.  std::runtime_error (with sshd's own
  // output) when it cannot.
  SshdServer();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  int port() const { return port_; }
  // The ssh options that reach this server: the user key, the port, a
  // known-hosts file of our own, no questions.
  std::string sshArgs() const;
  // What sshd printed so far.
  std::string log() const;
  const TempDir& dir() const { return dir_; }

 private:
  void stop();
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

// A port on 127.0.0.1 that nothing listens on (just now).
int freeLoopbackPort();

}  // namespace TestSupport
