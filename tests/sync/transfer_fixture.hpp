// The client and test-server fixture of the transfer tests: replica a is
// this process's, replica b the server's, reached through a fake remote
// shell; helpers to copy between them and to watch what crossed the wire.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "fs/fileinfo.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/remote.hpp"
#include "remote/xferhint.hpp"
#include "support/raised.hpp"
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "sync/abort.hpp"
#include "sync/copy.hpp"
#include "zbase/trace.hpp"

namespace TransferTest {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

using TestSupport::TempDir;

template <class T>
inline std::string failureOf(const Lwt::Promise<T>& p) {
  return TestSupport::transientText([&] { runWithin(p); });
}

inline std::string realPath(const std::string& p) {
  char real[PATH_MAX];
  return ::realpath(p.c_str(), real) ? std::string(real) : p;
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

inline void setMtime(const std::string& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// What the archive says of a source file: its props, fingerprint and stamps.
struct Source {
  Props::t desc;
  Os::fullfingerprint fp;
  std::optional<Fileinfo::stamp> stamp;
  Osx::ressStamp ress;
};

inline Source sourceOf(const Fspath& root, const std::string& name) {
  Fileinfo::t info = Fileinfo::get(false, root, Path::fromString(name));
  return {info.props, Os::fingerprint(root, Path::fromString(name), info), Fileinfo::stampOf(info),
          Fileinfo::ressStamp(info)};
}

inline double wireBytes() { return Remote::totalSent + Remote::totalReceived; }

// Replica a is this process's, replica b the server's; both are
// directories of one temporary directory, so the test sees both.
class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    TestSupport::serverCommands();
    ::mkdir(dir.sub("a").c_str(), 0700);
    ::mkdir(dir.sub("b").c_str(), 0700);
    ::mkdir(dir.sub("home").c_str(), 0700);
    Prefs::set(Remote::servercmd, testServer());
    local = Common::root(Common::LocalHost{}, Fspath::canonize(dir.sub("a")));
  }
  void TearDown() override {
    Copy::setSourceOpenedHookForTests(nullptr);
    Copy::setReferenceSignedHookForTests(nullptr);
    Copy::setOldTargetSnapshotHookForTests(nullptr);
    Abort::reset();
    closeConnections();
    Prefs::resetToDefaults();
  }
  void connect(const std::string& rootText) {
    Lwt::Promise<Common::root> p = Remote::canonizeRoot(rootText, Clroot::parseRoot(rootText), std::nullopt);
    remote = runWithin(p);
  }

  std::string inA(const std::string& n) { return dir.sub("a/" + n); }
  std::string inB(const std::string& n) { return dir.sub("b/" + n); }

  // Copies from/name to to/".zintra.<name>.tmp", replacing `name` there
  // when it exists.
  Lwt::Promise<Fileinfo::t> copy(const Common::root& from, const Common::root& to, const std::string& name,
                                 std::optional<Source> src = std::nullopt, Zutil::ItemId id = 1) {
    if (!src) src = sourceOf(from.second, name);
    Copy::update u = Copy::CopyNew{};
    Fileinfo::t old = Fileinfo::get(false, to.second, Path::fromString(name));
    if (old.kind == Fileinfo::typ::FILE) u = Copy::ReplaceExisting{Props::length(old.props), 0};
    return Copy::file(from, Path::fromString(name), to, to.second, Path::fromString(tempName(name)),
                      Path::fromString(name), u, src->desc, src->fp, src->stamp, src->ress, id);
  }
  static std::string tempName(const std::string& name) { return ".zintra." + name + ".tmp"; }

  TempDir dir;
  Common::root local{Common::LocalHost{}, Fspath::fromTrusted("/")};
  Common::root remote{Common::LocalHost{}, Fspath::fromTrusted("/")};
};

// The shell: skips the options and the host, then runs the server command.
class RemoteTransferFixture : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    Prefs::set(Remote::sshcmd, TestSupport::writeFakeSsh(dir, dir.sub("home")));
    connect("ssh://fakehost//" + dir.sub("b"));
  }
};

}  // namespace TransferTest
