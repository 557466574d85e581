// Merges and differences with replica 1 on the test server program,
// reached through a fake remote shell: the version on this host is CURRENT1
// of a merge, and the server's version is copied beside it for a diff.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "support/raised.hpp"
#include "support/server_commands.hpp"
#include "support/temp_dir.hpp"
#include "sync/files.hpp"
#include "sync/files_remote_fixture.hpp"
#include "sync/stasher.hpp"

namespace {

using namespace FilesRemoteTest;

// As the file operations' fixture, with the server's replica as replica 1.
class FilesMergeDiffProcess : public FilesRemoteFixture {
 protected:
  // The base set-up runs first, so the root order and archive operations installed here are the
  // ones in force when a test body starts.
  void SetUp() override {
    FilesRemoteFixture::SetUp();
    Globals::setRootsForTests({remote_, local_});
    // Update detection's own operations on the archives.
    Files::UpdateOps ops;
    ops.checkNoUpdates = Update::checkNoUpdates;
    ops.updateArchive = Update::updateArchive;
    ops.replaceArchiveLocal = Update::replaceArchiveLocal;
    ops.updateProps = Update::updateProps;
    ops.translatePathLocal = Update::translatePathLocal;
    ops.replaceArchive = Update::replaceArchive;
    ops.translatePath = Update::translatePath;
    ops.useFastChecking = Update::useFastChecking;
    Files::setUpdateOps(ops);
  }
  void TearDown() override {
    // The merge rule is global state and names a script in this test's directory, so it is emptied
    // before the fixture goes away.
    Pred::intern(Globals::merge(), {});
    FilesRemoteFixture::TearDown();
  }
};

TEST_F(FilesMergeDiffProcess, MergeWithReplicaOneOnTheServer) {
  dir_.writeFile("a/f", "base\n");
  dir_.writeFile("b/f", "base\n");
  // Both replicas are recorded while equal, so the two writes that follow make f changed on both
  // sides, a conflict that needs a merge.
  sync();
  dir_.writeFile("a/f", "here\n");
  dir_.writeFile("b/f", "there\n");
  // The script joins its first two arguments into the third, so the order of the lines in the
  // result tells which version was passed as CURRENT1.
  dir_.writeFile("m.sh", "cat \"$1\" \"$2\" > \"$3\"");
  Pred::intern(Globals::merge(), {"Name f -> sh " + dir_.sub("m.sh") + " CURRENT1 CURRENT2 NEW"});
  Prefs::set(Stasher::backupdirPref(), dir_.sub("backup"));
  // The server is a separate process, so the backup directory set here has to be sent to it before
  // backups are initialised.
  Lwt::Promise<Lwt::Unit> pp = Globals::propagatePrefs();
  runWithin(pp);
  Lwt::Promise<Lwt::Unit> ib = Stasher::initBackups();
  runWithin(ib);
  Update::archive la = Update::getArchive(Update::thisRootsGlobalName(local_.second));
  Common::updateInfo u1 = detect(remote_.second, serverArchive(), "f"), u2 = detect(local_.second, la, "f");
  std::string title;
  // Replica 1 is passed first although it is the remote one. The callback keeps the title for the
  // check below and returns true so that the merge goes on.
  Files::merge(remote_, p("f"), u1, local_, p("f"), u2, 1, [&](const std::string& t, const std::string&) {
    title = t;
    return true;
  });
  EXPECT_EQ(title, "Results of merging f");
  // CURRENT1 is the version on this host.
  EXPECT_EQ(dir_.readFile("a/f"), "here\nthere\n");
  EXPECT_EQ(dir_.readFile("b/f"), "here\nthere\n");
  // Backups go to a directory outside the root, so a name other than f here would be a working
  // file the merge left behind.
  for (const Name& n : Os::allChildrenOf(local_.second, Path())) EXPECT_EQ(n.toString(), "f");
  // The result is the new common version in both archives.
  Fileinfo::t info = Fileinfo::get(false, local_.second, p("f"));
  // The expected fingerprint is computed from the merged file on disk. An archive still holding
  // "base" would differ from it, and std::get throws if an entry is not a file.
  Os::fullfingerprint merged = Os::fingerprint(local_.second, p("f"), info);
  for (const Update::archive& a : {entryIn(serverArchive(), "f"),
                                   entryIn(Update::getArchive(Update::thisRootsGlobalName(local_.second)), "f")})
    EXPECT_TRUE(Os::fullfingerprintEqual(std::get<Update::ArchiveFile>(a).fingerprint(), merged));
}

TEST_F(FilesMergeDiffProcess, DiffCopiesTheServersVersionBesideTheLocalFile) {
  dir_.writeFile("a/f", "base\n");
  dir_.writeFile("b/f", "base\n");
  sync();
  dir_.writeFile("a/f", "here\n");
  dir_.writeFile("b/f", "there\n");
  // The ls prints the path given for CURRENT1, which shows where the server's version was placed,
  // and the cat then shows which contents each name stands for.
  Prefs::set(Files::diffPref(), std::string("ls CURRENT1; cat CURRENT1 CURRENT2"));
  Update::archive la = Update::getArchive(Update::thisRootsGlobalName(local_.second));
  Common::updateInfo u1 = detect(remote_.second, serverArchive(), "f"), u2 = detect(local_.second, la, "f");
  std::string out;
  Files::diff(remote_, p("f"), u1, local_, p("f"), u2, [&](const std::string&, const std::string& o) { out = o; }, 1);
  // Unlike in the merge, CURRENT1 is the server's version, so "there" comes before "here". The
  // newline that ends the last file is not part of the reported text.
  EXPECT_EQ(out, dir_.sub("a/f#zintradiff-") + "\nthere\nhere");
  struct stat sb {};
  // The copy existed while the command ran, since ls listed it, and must be gone once the diff
  // returns.
  EXPECT_NE(::lstat(dir_.sub("a/f#zintradiff-").c_str(), &sb), 0);
}

}  // namespace
