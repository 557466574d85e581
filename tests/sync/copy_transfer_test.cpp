// Transfers of file contents between a client (this process) and the test
// server program, reached through a fake remote shell and once through a
// real sshd: whole and rsync transfers in both directions, the checks after
// a transfer, the reuse of a finished temporary file, the queue per
// fingerprint, the abort check, and a peer asking for what it was not
// given.
#include "sync/transfer_fixture.hpp"
#include "system/digest.hpp"
#include "update/update.hpp"

#include "support/sshd_server.hpp"

namespace {

using namespace TransferTest;

// The shell: skips the options and the host, then runs the server command.
using CopyTransferProcess = RemoteTransferFixture;

TEST_F(CopyTransferProcess, WholeFilesTravelBothWaysWithTheirProps) {
  struct Case {
    std::string what, name;
    std::size_t size;
    bool toRemote;
  };
  const std::vector<Case> cases = {
      {"to the server", "up", 300000, true},
      {"from the server", "down", 300000, false},
      {"an empty file", "empty", 0, true},
      {"a small file", "small", 700, false},
  };
  for (const Case& c : cases) {
    const std::string contents = randomBytes(c.size, 7);
    const std::string src = c.toRemote ? inA(c.name) : inB(c.name);
    const std::string dst = c.toRemote ? inB(tempName(c.name)) : inA(tempName(c.name));
    dir.writeFile(c.toRemote ? "a/" + c.name : "b/" + c.name, contents);
    ::chmod(src.c_str(), 0640);
    const double before = wireBytes();
    Fileinfo::t info = runWithin(c.toRemote ? copy(local, remote, c.name) : copy(remote, local, c.name));
    EXPECT_EQ(dir.readFile(c.toRemote ? "b/" + tempName(c.name) : "a/" + tempName(c.name)), contents) << c.what;
    struct stat sb {};
    ASSERT_EQ(::stat(dst.c_str(), &sb), 0) << c.what;
    EXPECT_EQ(sb.st_mode & 07777, 0640u) << c.what;
    EXPECT_EQ(Props::length(info.props), static_cast<std::int64_t>(c.size)) << c.what;
    EXPECT_GE(wireBytes() - before, static_cast<double>(c.size)) << c.what;
  }
  EXPECT_EQ(Copy::decompressorsInUse(), 0u);
  EXPECT_EQ(Copy::fingerprintsInTransfer(), 0u);
}

TEST_F(CopyTransferProcess, WithoutStreamingPiecesGoAsRequests) {
  // This process sends the pieces of the files it is the source of, one
  // request and reply each, and admits its transfers by their buffer weight.
  Prefs::set(Remote::stream, false);
  const std::string contents = randomBytes(200000, 15);
  dir.writeFile("a/f", contents);
  dir.writeFile("b/g", randomBytes(3000, 16));
  runWithin(copy(local, remote, "f"));
  runWithin(copy(remote, local, "g"));
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), contents);
  EXPECT_EQ(dir.readFile("a/" + tempName("g")), randomBytes(3000, 16));
  dir.writeFile("a/f", contents.substr(0, 100000) + "changed" + contents.substr(100007));
  dir.writeFile("b/f", contents);
  ::unlink(inB(tempName("f")).c_str());
  runWithin(copy(local, remote, "f"));
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), dir.readFile("a/f"));
}

TEST_F(CopyTransferProcess, TheRsyncMethodSendsLittleMoreThanTheChange) {
  const std::size_t size = 4 << 20;
  const std::string old = randomBytes(size, 1);
  std::string changed = old;
  for (std::size_t i = 0; i < 1000; i++) changed[size / 2 + i] = static_cast<char>(changed[size / 2 + i] ^ 0x5a);
  for (bool toRemote : {true, false}) {
    const std::string name = toRemote ? "up" : "down";
    dir.writeFile(toRemote ? "a/" + name : "b/" + name, changed);
    dir.writeFile(toRemote ? "b/" + name : "a/" + name, old);
    const double before = wireBytes();
    runWithin(toRemote ? copy(local, remote, name) : copy(remote, local, name));
    EXPECT_EQ(dir.readFile(toRemote ? "b/" + tempName(name) : "a/" + tempName(name)), changed) << name;
    // The signatures (some 20 bytes a block of 2 KiB) and the changed blocks.
    EXPECT_LT(wireBytes() - before, size / 20.0) << name;
  }
  // Without the rsync method (read by the target, here this process) the
  // whole file travels.
  Prefs::set(Copy::rsyncPref(), false);
  ::unlink(inA(tempName("down")).c_str());
  const double before = wireBytes();
  runWithin(copy(remote, local, "down"));
  EXPECT_EQ(dir.readFile("a/" + tempName("down")), changed);
  EXPECT_GT(wireBytes() - before, static_cast<double>(size));
}

// The rsync method needs an old version and a source both above 700
// bytes; the target (here this process) signs the old version only then.
TEST_F(CopyTransferProcess, TheRsyncMethodStartsAbove700Bytes) {
  struct Case {
    std::size_t oldSize, newSize;
    bool rsync;
  };
  int signedRefs = 0;
  Copy::setReferenceSignedHookForTests([&](const Fspath&, const Path&) { signedRefs++; });
  // Each file its own contents: no earlier temporary file serves as a
  // shortcut.
  unsigned n = 0;
  for (const Case& c : std::vector<Case>{{700, 5000, false}, {701, 5000, true}, {5000, 700, false}, {5000, 701, true}}) {
    SCOPED_TRACE(std::to_string(c.oldSize) + " to " + std::to_string(c.newSize));
    const std::string name = "f" + std::to_string(n++);
    const std::string contents = randomBytes(c.newSize, 19 + n);
    dir.writeFile("a/" + name, randomBytes(c.oldSize, 30 + n));
    dir.writeFile("b/" + name, contents);
    signedRefs = 0;
    runWithin(copy(remote, local, name));
    EXPECT_EQ(signedRefs, c.rsync ? 1 : 0);
    EXPECT_EQ(dir.readFile("a/" + tempName(name)), contents);
  }
}

// The old version of a replaced file is hashed on the pool alongside the
// transfer.  The check before the rename takes that digest only while the
// file is as it was when the hash began; a change made after that fails the
// item with the check's own text, and a hash that failed leaves the check
// to read the file itself.
TEST_F(CopyTransferProcess, TheOldTargetHashedAlongsideIsTakenOnlyWhileUntouched) {
  Fileinfo::setClockForTests([] { return 4e9; }, [] {});
  Update::setStatusClockForTests([] { return 0.0; });
  Digest::setClockForTests([] { return 4e9; });
  // 1 KiB blocks and a tail of 100 bytes that no block covers.
  const std::size_t size = (1 << 20) + 100;
  const std::string old = randomBytes(size, 60);
  std::string changed = old;
  changed[size / 2] = static_cast<char>(changed[size / 2] + 1);
  const std::string target = inA("f");
  // The changes keep the old file's blocks: the transfer, which copies them
  // meanwhile, still makes the right file.
  struct Case {
    const char* what;
    std::function<void()> change;  // on the worker, after the first look
    bool fails, taken;
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr, false, true},
      {"grown",
       [&] {
         const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "!", 1), 1);
         ::close(fd);
       },
       true, false},
      {"replaced by a file of the same size and time",
       [&] {
         struct stat st;
         ::stat(target.c_str(), &st);
         std::string other = old;
         other[size - 1] = static_cast<char>(other[size - 1] + 1);
         dir.writeFile("a/g", other);
         struct timespec ts[2] = {st.st_mtim, st.st_mtim};
         ::utimensat(AT_FDCWD, inA("g").c_str(), ts, 0);
         ::rename(inA("g").c_str(), target.c_str());
       },
       true, false},
      {"hash failed", [] { throw Util::Transient("no hash"); }, false, false},
  };
  const Path f = Path::fromString("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.writeFile("b/f", changed);
    dir.writeFile("a/f", old);
    ::unlink(inA(tempName("f")).c_str());
    Update::ScanSettings settings;
    Update::archive recorded = Update::NoArchive{};
    for (int i = 0; i < 2; ++i) {
      Update::ScanResult r = Update::buildUpdateRec(recorded, local.second, Path::empty(), settings);
      recorded = Update::updateArchiveRec(r.second, r.first ? *r.first : recorded);
    }
    Update::setArchiveLocal(Update::thisRootsGlobalName(local.second), recorded);
    const Common::updateInfo seen =
        Update::buildUpdateRec(Update::getPathInArchive(recorded, Path::empty(), f).second, local.second, f, settings)
            .second;
    int looks = 0;
    Copy::setOldTargetSnapshotHookForTests([&](const Fspath&) {
      ++looks;
      if (c.change) c.change();
    });
    runWithin(copy(remote, local, "f"));
    Copy::setOldTargetSnapshotHookForTests(nullptr);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(dir.readFile("a/" + tempName("f")), changed);
    const std::int64_t used = Digest::rememberedUsedForTests();
    const std::string err = TestSupport::transientText([&] { Update::checkNoUpdates(local.second, f, seen); });
    if (c.fails)
      EXPECT_EQ(err.rfind("Destination updated during synchronization\nThe contents of file f have been modified\n", 0),
                0u)
          << err;
    else
      EXPECT_EQ(err, "(no failure)");
    EXPECT_EQ(Digest::rememberedUsedForTests() - used, c.taken ? 1 : 0);
  }
  Update::archives().erase(Update::thisRootsGlobalName(local.second));
  Digest::setClockForTests(nullptr);
  Update::setStatusClockForTests(nullptr);
  Fileinfo::setClockForTests(nullptr, nullptr);
}

TEST_F(CopyTransferProcess, ASourceChangedWhileItIsReadFailsTheItem) {
  const std::string contents = randomBytes(5000, 3);
  dir.writeFile("a/f", contents);
  setMtime(inA("f"), 1500000000);
  const Source src = sourceOf(local.second, "f");
  int opened = 0;
  Copy::setSourceOpenedHookForTests([&](const Fspath&, const Path& p) {
    opened++;
    dir.writeFile("a/" + p.toString(), randomBytes(5000, 4));
    setMtime(inA("f"), 1500000100);
  });
  EXPECT_EQ(failureOf(copy(local, remote, "f", src)),
            "The source file " + realPath(inA("f")) + "\nhas been modified during synchronization.  Transfer aborted.");
  EXPECT_EQ(opened, 1);
  // Nothing was kept as a bad transfer: the source was at fault.
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), randomBytes(5000, 4));
  EXPECT_EQ(dir.readFile("b/f"), "");
}

TEST_F(CopyTransferProcess, AWrongResultIsKeptUnderABadName) {
  // The target's old version changes after its signatures were made: the
  // blocks copied from it are wrong although the source is unchanged.
  // Over 1 MiB: the written file is digested by a thread of its own.
  const std::size_t size = 3 << 20;
  const std::string old = randomBytes(size, 5);
  std::string changed = old;
  changed[100] = static_cast<char>(changed[100] + 1);
  dir.writeFile("b/f", changed);
  dir.writeFile("a/f", old);
  Copy::setReferenceSignedHookForTests([&](const Fspath&, const Path&) { dir.writeFile("a/f", randomBytes(size, 6)); });
  const std::string text = failureOf(copy(remote, local, "f"));
  const std::string head = "The file " + tempName("f") +
                           " was incorrectly transferred  (fingerprint mismatch in file contents) -- temp file saved as ";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  const std::string saved = text.substr(head.size());
  EXPECT_EQ(saved.rfind(realPath(dir.sub("a")) + "/.zintra.f-bad", 0), 0u) << saved;
  struct stat sb {};
  EXPECT_EQ(::stat(saved.c_str(), &sb), 0) << saved;
  EXPECT_EQ(static_cast<std::size_t>(sb.st_size), size);
  EXPECT_NE(::access(inA(tempName("f")).c_str(), F_OK), 0);
}

TEST_F(CopyTransferProcess, TheSourceChecksAfterATransfer) {
  dir.writeFile("b/f", randomBytes(3000, 8));
  setMtime(inB("f"), 1500000000);
  // A stale fingerprint although time, length and inode agree: fast
  // checking missed a change of the source.
  Source stale = sourceOf(remote.second, "f");
  stale.fp = Os::fullfingerprint(Fingerprint::string("something else"), Fingerprint::dummy());
  EXPECT_EQ(failureOf(copy(remote, local, "f", stale)),
            "The source file " + realPath(inB("f")) +
                "\nhas been modified but the fast update detection mechanism\nfailed to detect it.  Try running once "
                "with the fastcheck\noption set to 'no'.");
  // A pseudo fingerprint: the source is fingerprinted afterwards instead.
  Source pseudo = sourceOf(remote.second, "f");
  pseudo.fp = Os::pseudoFingerprint("f", 3000);
  ::unlink(inA(tempName("f")).c_str());
  Fileinfo::t info = runWithin(copy(remote, local, "f", pseudo));
  EXPECT_EQ(Props::length(info.props), 3000);
  EXPECT_EQ(dir.readFile("a/" + tempName("f")), randomBytes(3000, 8));
}

TEST_F(CopyTransferProcess, AFinishedTemporaryIsReusedWithoutSendingIt) {
  const std::string contents = randomBytes(400000, 9);
  dir.writeFile("a/f", contents);
  dir.writeFile("b/" + tempName("f"), contents);
  std::vector<std::string> tags;
  Zutil::setProgressPrinter([&](Zutil::ItemId, Zutil::ByteCount, const std::string& tag) { tags.push_back(tag); });
  const double before = wireBytes();
  ::testing::internal::CaptureStderr();
  Lwt::Promise<Fileinfo::t> p = copy(local, remote, "f");
  std::optional<Fileinfo::t> info;
  try {
    info = runWithin(p);
  } catch (...) {
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  Zutil::setProgressPrinter(nullptr);
  ASSERT_TRUE(info);
  EXPECT_NE(logged.find(realPath(dir.sub("b")) + "/" + tempName("f") + " has already been transferred\n"),
            std::string::npos)
      << logged;
  EXPECT_LT(wireBytes() - before, 10000.0);
  EXPECT_EQ(tags, std::vector<std::string>{"rem"});
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), contents);
}

TEST_F(CopyTransferProcess, TransfersOfOneFingerprintRunOneAfterTheOther) {
  const std::string contents = randomBytes(100000, 10);
  dir.writeFile("b/f1", contents);
  dir.writeFile("b/f2", contents);
  for (bool byCopying : {true, false}) {
    Prefs::set(Xferhint::xferbycopying(), byCopying);
    ::unlink(inA(tempName("f1")).c_str());
    ::unlink(inA(tempName("f2")).c_str());
    Trace::enable("copy", true);
    ::testing::internal::CaptureStderr();
    Lwt::Promise<Fileinfo::t> first = copy(remote, local, "f1", std::nullopt, 1);
    Lwt::Promise<Fileinfo::t> second = copy(remote, local, "f2", std::nullopt, 2);
    // The first holds its fingerprint's entry; the second waits in it.
    const std::size_t running = Copy::fingerprintsInTransfer();
    bool ok = true;
    try {
      runWithin(first);
      runWithin(second);
    } catch (const Util::Transient& e) {
      ADD_FAILURE() << e.text;
      ok = false;
    }
    const std::string debugOut = ::testing::internal::GetCapturedStderr();
    Trace::enable("copy", false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(running, byCopying ? 1u : 0u);
    EXPECT_EQ(debugOut.find("delaying tranfer of file " + tempName("f2") + "\n") != std::string::npos, byCopying)
        << debugOut;
    EXPECT_EQ(dir.readFile("a/" + tempName("f1")), contents);
    EXPECT_EQ(dir.readFile("a/" + tempName("f2")), contents);
    EXPECT_EQ(Copy::fingerprintsInTransfer(), 0u);
  }
}

TEST_F(CopyTransferProcess, AnItemPastMaxerrorsSendsNothing) {
  dir.writeFile("a/f", randomBytes(2000, 11));
  Abort::file(5);
  const double before = wireBytes();
  EXPECT_EQ(failureOf(copy(local, remote, "f", std::nullopt, 5)), "Aborted");
  EXPECT_EQ(wireBytes(), before);
  EXPECT_NE(::access(inB(tempName("f")).c_str(), F_OK), 0);
  // One error is below a limit of two.
  Prefs::set(Abort::maxerrors(), std::int64_t{2});
  runWithin(copy(local, remote, "f", std::nullopt, 5));
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), randomBytes(2000, 11));
}

TEST_F(CopyTransferProcess, APeerReadsOnlyWhatItWasGiven) {
  dir.writeFile("a/secret", "not for the server");
  dir.writeFile("b/f", randomBytes(2000, 12));
  dir.writeFile("outside", "not under any root");
  Remote::Connection c = Remote::connectionToRoot(remote);
  // The server asks this process for a file no transfer is fetching.
  const auto [compressText, digestText] =
      runWithin(TestSupport::serverCommands().askCompress(c, {local.second, Path::fromString("secret")}));
  EXPECT_EQ(compressText, "Transient: Refusing sending the contents of " + realPath(inA("secret")) +
                              ": it is not a file this host was asked to send");
  EXPECT_EQ(digestText,
            "Transient: Refusing fingerprinting of " + realPath(inA("secret")) + ": it is not a file this host was asked to send");
  // The server serves what lies under its root, and nothing else.
  const std::vector<Fingerprint::t> digests = runWithin(
      Copy::wire::fingerprintSubfile()(c, Copy::wire::FingerprintSubfileArgs(remote.second, Path::fromString("f"), 2000)));
  EXPECT_EQ(digests, std::vector<Fingerprint::t>{Fingerprint::string(randomBytes(2000, 12))});
  const Fspath outside = Fspath::canonize(dir.path());
  EXPECT_EQ(failureOf(Copy::wire::fingerprintSubfile()(
                c, Copy::wire::FingerprintSubfileArgs(outside, Path::fromString("outside"), 5))),
            "Refusing fingerprinting of " + realPath(dir.sub("outside")) +
                ": it is not a file this host was asked to send");
  EXPECT_EQ(failureOf(Copy::wire::compress()(c, Copy::wire::CompressArgs(std::nullopt, outside,
                                                                          Path::fromString("outside"), Copy::DataPart{},
                                                                          5, 1, Remote::newMsgId()))),
            "Refusing sending the contents of " + realPath(dir.sub("outside")) +
                ": it is not a file this host was asked to send");
  // Nor what a path climbing out of its root names.
  const Fspath climbing = Fspath::fromTrusted(remote.second.toString() + "/..");
  EXPECT_NE(failureOf(Copy::wire::fingerprintSubfile()(
                c, Copy::wire::FingerprintSubfileArgs(climbing, Path::fromString("outside"), 5)))
                .find(": it is not a file this host was asked to send"),
            std::string::npos);
  // A server writes nothing outside its roots either.
  Common::root outsideRoot(remote.first, outside);
  dir.writeFile("a/g", "x");
  EXPECT_EQ(failureOf(Copy::file(local, Path::fromString("g"), outsideRoot, outside, Path::fromString("planted"),
                                 Path::fromString("planted"), Copy::CopyNew{}, sourceOf(local.second, "g").desc,
                                 sourceOf(local.second, "g").fp, std::nullopt, Osx::Stamp::NoRess{}, 1)),
            "Refusing writing a transferred file in " + realPath(dir.path()) + ": it is not under a root of this run");
  EXPECT_NE(::access(dir.sub("planted").c_str(), F_OK), 0);
  // Beside the root only a temporary file of the root itself is taken.
  EXPECT_EQ(failureOf(Copy::file(local, Path::fromString("g"), outsideRoot, outside, Path::fromString(".zintra.planted"),
                                 Path::fromString("planted"), Copy::CopyNew{}, sourceOf(local.second, "g").desc,
                                 sourceOf(local.second, "g").fp, std::nullopt, Osx::Stamp::NoRess{}, 1)),
            "Refusing writing a transferred file in " + realPath(dir.path()) + ": it is not under a root of this run");
  EXPECT_NE(::access(dir.sub(".zintra.planted").c_str(), F_OK), 0);
}

// Lengths and offsets that a peer sends decide what is read and written:
// the server refuses those that lie outside the file.
TEST_F(CopyTransferProcess, APeersImpossibleLengthsAndOffsetsAreRefused) {
  dir.writeFile("a/g", "abc");
  dir.writeFile("b/f", randomBytes(2000, 17));
  const Source g = sourceOf(local.second, "g");
  struct Send {
    std::int64_t length;
    Osx::ressStamp ress;
    std::string text;
  };
  for (const Send& c : std::vector<Send>{{-1, Osx::Stamp::NoRess{}, "Invalid lengths -1 and 0 asked for g"},
                                         {3, Osx::Stamp::HfsFork{-5}, "Invalid lengths 3 and -5 asked for g"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failureOf(Copy::file(local, Path::fromString("g"), remote, remote.second,
                                   Path::fromString(tempName("g")), Path::fromString("g"), Copy::CopyNew{},
                                   Props::setLength(g.desc, c.length), g.fp, std::nullopt, c.ress, 1)),
              c.text);
    EXPECT_NE(::access(inB(tempName("g")).c_str(), F_OK), 0);
  }
  Remote::Connection conn = Remote::connectionToRoot(remote);
  struct Ask {
    Copy::filePart part;
    std::int64_t length;
    std::string text;
  };
  for (const Ask& c : std::vector<Ask>{{Copy::DataPart{}, -1, "Invalid length -1 asked for f"},
                                       {Copy::DataAppendPart{-1}, 2000, "Invalid offset -1 asked for f"},
                                       {Copy::DataAppendPart{2001}, 2000, "Invalid offset 2001 asked for f"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failureOf(Copy::wire::compress()(conn, Copy::wire::CompressArgs(std::nullopt, remote.second,
                                                                              Path::fromString("f"), c.part,
                                                                              c.length, 1, Remote::newMsgId()))),
              c.text);
  }
}

// A piece is taken only from the connection its stream was registered
// for: another server cannot write into a transfer this process receives.
TEST_F(CopyTransferProcess, APieceFromAnotherConnectionIsRefused) {
  // A second server, under a host name of its own: a connection of its own.
  dir.writeFile("namedssh", "#!/bin/sh\nfor a; do case \"$a\" in -*) ;; *) h=$a; break;; esac; done\n"
                            "ZINTRALOCALHOSTNAME=$h; export ZINTRALOCALHOSTNAME\nexec " +
                                dir.sub("fakessh") + " \"$@\"\n");
  ::chmod(dir.sub("namedssh").c_str(), 0755);
  Prefs::set(Remote::sshcmd, dir.sub("namedssh"));
  const Common::root other = runWithin(Remote::canonizeRoot(
      "ssh://otherhost//" + dir.sub("a"), Clroot::parseRoot("ssh://otherhost//" + dir.sub("a")), std::nullopt));
  const std::string contents = randomBytes(3000, 18);
  dir.writeFile("b/f", contents);
  // The source's server serves nothing until the FIFO is written, so the
  // transfer stays open while the other server sends its piece.
  const std::string fifo = dir.sub("hold");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Lets the server go on however the test ends: a reader waiting in its
  // open gets a writer that leaves at once, a later one finds no FIFO.
  struct Release {
    std::string fifo;
    void operator()() const {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ::unlink(fifo.c_str());
      if (fd >= 0) ::close(fd);
    }
    ~Release() { (*this)(); }
  } release{fifo};
  Lwt::Promise<std::monostate> held = TestSupport::serverCommands().holdOnFifo(Remote::connectionToRoot(remote), fifo);
  Lwt::Promise<Fileinfo::t> copied = copy(remote, local, "f");
  const std::vector<int> streams = Copy::streamsInUse();
  ASSERT_EQ(streams.size(), 1u);
  const std::string text =
      runWithin(TestSupport::serverCommands().sendPiece(Remote::connectionToRoot(other), streams[0]));
  release();
  EXPECT_EQ(text, "Transient: unknown transfer stream " + std::to_string(streams[0]));
  runWithin(held);
  runWithin(copied);
  EXPECT_EQ(dir.readFile("a/" + tempName("f")), contents);
}

TEST_F(CopyTransferProcess, APieceForAnUnknownStreamFailsOnlyItsStream) {
  Remote::Connection c = Remote::connectionToRoot(remote);
  Bytearray piece = Bytearray::of_string("E");
  std::function<Lwt::Promise<std::monostate>(Remote::StreamCaller<Copy::wire::Instruction>::Send)> producer =
      [piece](Remote::StreamCaller<Copy::wire::Instruction>::Send send) {
        return Lwt::bind(send(Copy::wire::Instruction(424242, Transfer::TransferInstruction{piece, 0, 1})),
                         [](const Lwt::Unit&) { return Lwt::return_(std::monostate{}); });
      };
  EXPECT_EQ(failureOf(Copy::wire::processTransferInstruction()(c, producer)), "unknown transfer stream 424242");
  // The connection goes on serving.
  dir.writeFile("a/f", "still here");
  runWithin(copy(local, remote, "f"));
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), "still here");
}

// ---------------------------------------------------------------- through a real sshd

class CopyTransferSsh : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    Prefs::set(Remote::sshargs, sshd.sshArgs());
    connect("ssh://127.0.0.1//" + dir.sub("b"));
  }
  TestSupport::SshdServer sshd;
};

TEST_F(CopyTransferSsh, WholeAndRsyncTransfersThroughSsh) {
  const std::size_t size = 1 << 20;
  const std::string old = randomBytes(size, 13);
  std::string changed = old;
  changed[size / 3] = static_cast<char>(changed[size / 3] + 1);
  dir.writeFile("a/new", changed);
  runWithin(copy(local, remote, "new"));
  EXPECT_EQ(dir.readFile("b/" + tempName("new")), changed);
  dir.writeFile("b/f", changed);
  dir.writeFile("a/f", old);
  const double before = wireBytes();
  runWithin(copy(remote, local, "f"));
  EXPECT_EQ(dir.readFile("a/" + tempName("f")), changed);
  EXPECT_LT(wireBytes() - before, size / 10.0);
}

// ---------------------------------------------------------------- on one host

class CopyTransferLocal : public TransferFixture {};

TEST_F(CopyTransferLocal, BothRootsLocalCopyAndCheckHere) {
  Common::root other(Common::LocalHost{}, Fspath::canonize(dir.sub("b")));
  dir.writeFile("a/f", randomBytes(10000, 14));
  std::vector<std::string> tags;
  Zutil::setProgressPrinter([&](Zutil::ItemId, Zutil::ByteCount, const std::string& tag) {
    if (tags.empty() || tags.back() != tag) tags.push_back(tag);
  });
  const double before = wireBytes();
  runWithin(copy(local, other, "f"));
  Zutil::setProgressPrinter(nullptr);
  EXPECT_EQ(wireBytes(), before);
  EXPECT_EQ(tags, std::vector<std::string>{"l"});
  EXPECT_EQ(dir.readFile("b/" + tempName("f")), randomBytes(10000, 14));
  // The source check runs here too.
  Source stale = sourceOf(local.second, "f");
  stale.desc = Props::setLength(stale.desc, 9999);
  ::unlink(dir.sub("b/" + tempName("f")).c_str());
  EXPECT_EQ(failureOf(copy(local, other, "f", stale)),
            "The source file " + realPath(inA("f")) + "\nhas been modified during synchronization.  Transfer aborted.");
}

TEST(CopyTransferWeights, BufferRegionWeights) {
  struct Case {
    std::int64_t n;
    int weight;
  };
  for (const Case& c : std::vector<Case>{{0, 8}, {10, 9}, {1024, 9}, {1025, 10}, {65536, 72}, {std::int64_t{1} << 40, 72}})
    EXPECT_EQ(Copy::bufferSize(c.n), c.weight) << c.n;
}

}  // namespace
