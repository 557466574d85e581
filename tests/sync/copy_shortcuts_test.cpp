// The target's shortcuts in transfers between a client and the test
// server: a local file with the same contents copied instead of fetched
// (and the fallback when the hint is wrong), and an interrupted transfer's
// prefix kept when the source's digests agree.
#include "remote/globals.hpp"
#include "sync/transfer_fixture.hpp"

namespace {

using namespace TransferTest;
using HintPlace = TestSupport::ServerCommands::HintPlace;

class CopyShortcutsProcess : public RemoteTransferFixture {
 protected:
  // The place the server's hints hold for fp, after recording `place` there
  // when one is given.
  // The server's hint for fp as "<root>/<path>" ("none" without one),
  // after recording `place` there when one is given.
  std::string serverHint(const Os::fullfingerprint& fp, HintPlace place = std::nullopt) {
    HintPlace h = runWithin(TestSupport::serverCommands().xferhint(Remote::connectionToRoot(remote), {place, fp}));
    return h ? h->first.toString() + "/" + h->second.toString() : "none";
  }
  std::string inRemote(const std::string& name) { return remote.second.toString() + "/" + name; }
  std::string logged;
  std::vector<std::pair<std::string, Zutil::ByteCount>> progress;

  // Copies name from a to b, keeping the log and the progress reports.
  bool copyUp(const std::string& name, std::string* failure = nullptr) {
    progress.clear();
    Zutil::setProgressPrinter([this](Zutil::ItemId, Zutil::ByteCount n, const std::string& tag) {
      progress.emplace_back(tag, n);
    });
    ::testing::internal::CaptureStderr();
    Lwt::Promise<Fileinfo::t> p = copy(local, remote, name);
    bool ok = true;
    try {
      runWithin(p);
    } catch (const Util::Transient& e) {
      ok = false;
      if (failure) *failure = e.text;
    }
    logged = ::testing::internal::GetCapturedStderr();
    Zutil::setProgressPrinter(nullptr);
    return ok;
  }
};

TEST_F(CopyShortcutsProcess, AFileRenamedInReplicaOneIsCopiedOnTheOtherHost) {
  // Both replicas hold "old"; the server's update detection saw it there.
  const std::string contents = randomBytes(400000, 21);
  dir.writeFile("a/old", contents);
  dir.writeFile("b/old", contents);
  const Os::fullfingerprint fp = sourceOf(local.second, "old").fp;
  serverHint(fp, std::make_pair(remote.second, Path::fromString("old")));
  ASSERT_EQ(::rename(inA("old").c_str(), inA("new").c_str()), 0);

  const double before = wireBytes();
  ASSERT_TRUE(copyUp("new"));
  EXPECT_LT(wireBytes() - before, 10000.0);
  const std::string b = realPath(dir.sub("b"));
  EXPECT_NE(logged.find("Shortcut: copied " + b + "/new from local file " + b + "/old\n"), std::string::npos)
      << logged;
  // The client heard of it only as a finished remote copy.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].first, "rem");
  EXPECT_EQ(progress[0].second, 400000);
  EXPECT_EQ(dir.readFile("b/" + tempName("new")), contents);
  // The written file is the newest place of these contents.
  EXPECT_EQ(serverHint(fp), inRemote(tempName("new")));

  // With xferbycopying off on the server the contents travel.
  Prefs::set(Xferhint::xferbycopying(), false);
  Globals::setRootsForTests({local, remote});
  runWithin(Globals::propagatePrefs());
  Globals::setRootsForTests({});
  ASSERT_EQ(::rename(inA("new").c_str(), inA("newer").c_str()), 0);
  const double before2 = wireBytes();
  ASSERT_TRUE(copyUp("newer"));
  EXPECT_GT(wireBytes() - before2, 400000.0);
  EXPECT_EQ(logged.find("Shortcut:"), std::string::npos) << logged;
  EXPECT_EQ(dir.readFile("b/" + tempName("newer")), contents);
}

TEST_F(CopyShortcutsProcess, AWrongHintIsForgottenAndTheFileFetched) {
  const std::string contents = randomBytes(300000, 22);
  dir.writeFile("a/f", contents);
  const Os::fullfingerprint fp = sourceOf(local.second, "f").fp;
  struct Case {
    std::string what, candidate;
    std::optional<std::string> candidateContents;
  };
  const std::vector<Case> cases = {
      {"the candidate is gone", "gone", std::nullopt},
      {"the candidate has another length", "shorter", contents.substr(1)},
      {"the candidate was changed since", "changed", randomBytes(300000, 23)},
      {"the candidate is a directory", "dir", std::nullopt},
  };
  for (const Case& c : cases) {
    ::unlink(inB(tempName("f")).c_str());
    if (c.candidateContents) dir.writeFile("b/" + c.candidate, *c.candidateContents);
    if (c.candidate == "dir") ::mkdir(inB("dir").c_str(), 0700);
    serverHint(fp, std::make_pair(remote.second, Path::fromString(c.candidate)));
    const double before = wireBytes();
    std::string failure;
    ASSERT_TRUE(copyUp("f", &failure)) << c.what << ": " << failure;
    EXPECT_GT(wireBytes() - before, 300000.0) << c.what;
    EXPECT_EQ(logged.find("Shortcut:"), std::string::npos) << c.what << ": " << logged;
    EXPECT_EQ(dir.readFile("b/" + tempName("f")), contents) << c.what;
    // The candidate is untouched and no longer offered.
    if (c.candidateContents) {
      EXPECT_EQ(dir.readFile("b/" + c.candidate), *c.candidateContents) << c.what;
    }
    EXPECT_EQ(serverHint(fp), inRemote(tempName("f"))) << c.what;
  }
  // The wrong hint is dropped by the shortcut itself, not merely replaced
  // by the place of a successful transfer: here the transfer fails.
  ::unlink(inB(tempName("f")).c_str());
  dir.writeFile("b/changed", randomBytes(300000, 23));
  serverHint(fp, std::make_pair(remote.second, Path::fromString("changed")));
  const Source src = sourceOf(local.second, "f");
  ::unlink(inA("f").c_str());
  EXPECT_NE(failureOf(copy(local, remote, "f", src)), "(no failure)");
  EXPECT_EQ(serverHint(fp), "none");
}

TEST_F(CopyShortcutsProcess, AnInterruptedTransferKeepsAPrefixTheSourceConfirms) {
  const std::int64_t MiB = 1048576;
  const std::string contents = randomBytes(3 * MiB, 24);
  struct Case {
    std::string what;
    std::int64_t tempLength;
    bool matching, toRemote, kept;
    bool oldVersion = false;  // the target has an old version: the rsync method
  };
  const std::vector<Case> cases = {
      {"one byte short of the minimum", MiB - 1, true, true, false},
      {"the minimum", MiB, true, true, true},
      {"the minimum, fetched from the server", MiB, true, false, true},
      {"a prefix that differs", 2 * MiB, false, true, false},
      {"as long as the source", 3 * MiB, false, true, false},
      {"longer than the source", 3 * MiB + 10, true, true, false},
      {"the minimum, against an old version", MiB, true, true, true, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.oldVersion ? "old" : c.toRemote ? "up" : "down";
    // Contents of their own, or the hints would offer an earlier case's file.
    const std::string src = c.oldVersion ? randomBytes(3 * MiB, 27) : contents;
    if (c.oldVersion) {
      // One byte differs past the kept prefix: the rest comes as blocks of
      // the old version.
      std::string old = src;
      old[2 * MiB] = static_cast<char>(old[2 * MiB] ^ 1);
      dir.writeFile("b/old", old);
    }
    dir.writeFile((c.toRemote ? "a/" : "b/") + name, src);
    std::string temp = c.tempLength <= 3 * MiB ? src.substr(0, c.tempLength) : src + "0123456789";
    if (!c.matching) temp[temp.size() / 2] = static_cast<char>(temp[temp.size() / 2] ^ 1);
    dir.writeFile((c.toRemote ? "b/" : "a/") + tempName(name), temp);
    std::vector<Zutil::ByteCount> received;
    Zutil::setProgressPrinter([&](Zutil::ItemId, Zutil::ByteCount n, const std::string& tag) {
      if (tag == "r") received.push_back(n);
    });
    const double before = wireBytes();
    Lwt::Promise<Fileinfo::t> p = c.toRemote ? copy(local, remote, name) : copy(remote, local, name);
    std::string failure = failureOf(p);
    Zutil::setProgressPrinter(nullptr);
    EXPECT_EQ(failure, "(no failure)") << c.what;
    EXPECT_EQ(dir.readFile((c.toRemote ? "b/" : "a/") + tempName(name)), src) << c.what;
    const double sent = wireBytes() - before;
    if (c.kept) {
      EXPECT_LT(sent, static_cast<double>(c.oldVersion ? 200000 : 2 * MiB + 100000)) << c.what;
      // The kept prefix counts as transferred, once, at the start.
      ASSERT_FALSE(received.empty()) << c.what;
      EXPECT_EQ(received[0], c.tempLength) << c.what;
    } else {
      EXPECT_GT(sent, static_cast<double>(3 * MiB)) << c.what;
    }
  }
}

TEST_F(CopyShortcutsProcess, APrefixIsKeptOnlyWhenTheSourceAnswers) {
  const std::int64_t MiB = 1048576;
  const std::string contents = randomBytes(2 * MiB, 25);
  dir.writeFile("b/f", contents);
  dir.writeFile("a/" + tempName("f"), contents.substr(0, MiB));
  const Fileinfo::t temp = Fileinfo::get(false, local.second, Path::fromString(tempName("f")));
  const Props::t desc = sourceOf(remote.second, "f").desc;
  Remote::Connection c = Remote::connectionToRoot(remote);
  auto ask = [&](const Fspath& sourceRoot) {
    return runWithin(Copy::validFilePrefix(c, sourceRoot, Path::fromString("f"), local.second,
                                           Path::fromString(tempName("f")), temp, desc));
  };
  EXPECT_EQ(ask(remote.second), std::optional<std::int64_t>(MiB));
  // The server refuses to digest a file outside its roots: nothing is kept,
  // and nothing is reported.
  EXPECT_EQ(ask(Fspath::canonize(dir.sub("a"))), std::nullopt);
}

// 2 GiB of a sparse file: two chunks of 1023 MiB and one of 2 MiB, listed
// last chunk first.
TEST(CopyPrefix, DigestsOfATwoGigabytePrefixComeInThreeChunks) {
  TestSupport::TempDir dir;
  const std::int64_t length = std::int64_t{1} << 31;
  const int fd = ::open(dir.sub("sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, length + 4096), 0);
  ::close(fd);
  const Fspath root = Fspath::canonize(dir.path());
  const std::vector<Fingerprint::t> d = Copy::fingerprintPrefix(root, Path::fromString("sparse"), 0, length, {});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(2 * Copy::prefixChunkLength + 2097152, length);
  EXPECT_EQ(d[0], Fingerprint::string(std::string(2097152, '\0')));
  EXPECT_EQ(d[1], d[2]);
  EXPECT_NE(d[1], d[0]);
  // Further chunks go in front of what was accumulated.
  const std::vector<Fingerprint::t> more =
      Copy::fingerprintPrefix(root, Path::fromString("sparse"), 0, 5, {Fingerprint::string("acc")});
  EXPECT_EQ(more, (std::vector<Fingerprint::t>{Fingerprint::string(std::string(5, '\0')), Fingerprint::string("acc")}));
  EXPECT_TRUE(Copy::fingerprintPrefix(root, Path::fromString("sparse"), 0, 0, {}).empty());
}

}  // namespace
