// The fixture of the file operations with one replica on the test server
// program, reached through a fake remote shell: replica a is this
// process's, replica b the server's, with helpers to record and read the
// archives on both sides.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "fs/fileinfo.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "support/remote_server.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"

namespace FilesRemoteTest {

using TestSupport::closeConnections;
using TestSupport::runWithin;
using TestSupport::testServer;

inline Path p(const std::string& s) { return Path::fromString(s); }

// Replica a is this process's, replica b the server's; both lie in one
// temporary directory, so the test sees both.
class FilesRemoteFixture : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    TestSupport::serverCommands();
    Fileinfo::setClockForTests([] { return 4e9; }, [] {});
    Update::setStatusClockForTests([] { return 0.0; });
    for (const char* d : {"a", "b", "home"}) ::mkdir(dir_.sub(d).c_str(), 0700);
    Prefs::set(Remote::servercmd, testServer());
    Prefs::set(Remote::sshcmd, TestSupport::writeFakeSsh(dir_, dir_.sub("home")));
    local_ = Common::root(Common::LocalHost{}, Fspath::canonize(dir_.sub("a")));
    std::string text = "ssh://fakehost//" + dir_.sub("b");
    Lwt::Promise<Common::root> c = Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt);
    remote_ = runWithin(c);
    Globals::setRootsForTests({local_, remote_});
  }
  void TearDown() override {
    closeConnections();
    Globals::setRootsForTests({});
    Update::archives().erase(Update::thisRootsGlobalName(local_.second));
    Update::setStatusClockForTests(nullptr);
    Fileinfo::setClockForTests(nullptr, nullptr);
    Prefs::resetToDefaults();
  }
  // The archive of what lies at the replica's root now.
  Update::archive synced(const Fspath& root) {
    Update::archive a = Update::NoArchive{};
    for (int i = 0; i < 2; ++i) {
      Update::ScanResult r = Update::buildUpdateRec(a, root, Path::empty(), settings_);
      a = Update::updateArchiveRec(r.second, r.first ? *r.first : a);
    }
    return a;
  }
  // Both replicas recorded as they are: a here, b on the server.
  void sync() {
    Update::setArchiveLocal(Update::thisRootsGlobalName(local_.second), synced(local_.second));
    serverArchive(synced(remote_.second));
  }
  Update::archive serverArchive(std::optional<Update::archive> install = std::nullopt) {
    Lwt::Promise<Update::archive> pr = TestSupport::serverCommands().archive(
        Remote::hostConnection(Remote::hostOfRoot(remote_)), {remote_.second, install});
    return runWithin(pr);
  }
  Update::archive entryIn(const Update::archive& a, const std::string& path) {
    return Update::getPathInArchive(a, Path::empty(), p(path)).second;
  }
  // Detection at path of a replica against the given archive, done here:
  // both replicas are visible to this process.
  Common::updateInfo detect(const Fspath& root, const Update::archive& a, const std::string& path) {
    return Update::buildUpdateRec(entryIn(a, path), root, p(path), settings_).second;
  }

  TestSupport::TempDir dir_;
  Common::root local_{Common::LocalHost{}, Fspath::fromTrusted("/")};
  Common::root remote_{Common::LocalHost{}, Fspath::fromTrusted("/")};
  Update::ScanSettings settings_;
};

}  // namespace FilesRemoteTest
