/*
 * Checks copying within one host, and the helpers beneath it, on two directories a and b inside a
 * temporary directory. Typically a test builds a source under a, calls Copy::localFile or
 * Copy::recursively, and compares contents, modes and the complete listing under b, where a
 * forgotten temporary would show up. Failures in the middle of a copy are provoked through
 * replaceable hooks: the exclusive open, the write hook and the progress printer. These outlast a
 * single call, so they are taken away again by TearDown, by a guard or by the test itself. The
 * last test needs no files and covers which errors trigger a clean-up.
 */
#include "sync/copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fileinfo.hpp"
#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "fs/pred.hpp"
#include "fs/osx.hpp"
#include "lwt/lwt_unix.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir itself
// holds. The number is too high by a constant, so only the difference between two calls means
// anything.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) n++;
  ::closedir(d);
  return n;
}

// Hidden names are included, so a leftover temporary is seen. Sorting is needed because readdir
// promises no order and the tests compare whole lists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a symbolic link is described itself and not its target. A missing file gives a
// zeroed structure, whose mode matches no expected one.
struct stat statOf(const std::string& p) {
  struct stat sb {};
  ::lstat(p.c_str(), &sb);
  return sb;
}

// Sets access and modification time to the same whole second, on a link itself if p is one.
void setMtime(const std::string& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

class CopyTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    ::mkdir(tmp_.sub("a").c_str(), 0755);
    ::mkdir(tmp_.sub("b").c_str(), 0755);
  }
  // The hooks may be lambdas that refer to locals of the finished test, so they are dropped before
  // anything else can call them.
  void TearDown() override {
    Copy::setExclusiveOpenForTests(nullptr);
    Zutil::setProgressPrinter(nullptr);
    Prefs::resetToDefaults();
  }
  static Path p(const std::string& s) { return Path::fromString(s); }
  Props::t propsOf(const Fspath& f, const std::string& path) { return Fileinfo::get(false, f, p(path)).props; }
  // Copies a/name to b/name the way a new file is copied.
  void copyNew(const std::string& name) {
    // The name is given twice for the target: first the path that is written, then the path whose
    // place the file is to take. PropsStartFromTheRightSide is the test that passes two different
    // ones. The final 0 is the length of the resource fork, meaning none.
    Copy::localFile(a_, p(name), b_, p(name), p(name), Copy::CopyNew{}, propsOf(a_, name), 0);
  }
  // Must stay ahead of a_ and b_: members are initialized in the order of declaration, and both
  // call tmp_.sub.
  TestSupport::TempDir tmp_;
  Fspath a_ = Fspath::fromTrusted(tmp_.sub("a"));
  Fspath b_ = Fspath::fromTrusted(tmp_.sub("b"));
};

TEST_F(CopyTest, LocalFileKeepsContentsModeAndTime) {
  // Switched on explicitly because the modification time is compared below.
  Prefs::set(Props::timesPref(), true);
  struct Case {
    // A mode such as 0604 does not arise from the usual umask of 022, so finding it on the copy
    // shows that it was carried over.
    std::string name, contents;
    mode_t mode;
  } cases[] = {{"text", "some contents\n", 0640}, {"empty", "", 0604}, {"big", std::string(200000, 'z'), 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.writeFile("a/" + c.name, c.contents);
    ::chmod(tmp_.sub("a/" + c.name).c_str(), c.mode);
    // A fixed time long past cannot be mistaken for the moment at which the copy was written.
    setMtime(tmp_.sub("a/" + c.name), 1000000000);
    copyNew(c.name);
    EXPECT_EQ(tmp_.readFile("b/" + c.name), c.contents);
    struct stat sb = statOf(tmp_.sub("b/" + c.name));
    EXPECT_EQ(sb.st_mode & 07777, c.mode);
    EXPECT_EQ(sb.st_mtime, 1000000000);
  }
  EXPECT_EQ(entries(tmp_.sub("b")), (std::vector<std::string>{"big", "empty", "text"}));  // no temporary left
}

// The resource fork travels as a part of its own, in the AppleDouble
// companion here; a file without one copies its data only.
TEST_F(CopyTest, ResourceForkIsCopiedWhenItHasBytes) {
  Prefs::set(Osx::rsrcAux(), true);
  tmp_.writeFile("a/f", "data");
  tmp_.writeFile("a/plain", "data");
  // The fork's length, 4, is announced when the channel is opened and matches the four bytes of
  // "ress".
  System::out_chan r = Copy::openFileOut(a_, p("f"), Copy::RessPart{}, 4);
  r->output_string("ress");
  r->close();
  // The same 4 is passed as the fork length here, whereas copyNew passes 0. That is why the
  // listing below holds "._f" but no "._plain".
  Copy::localFile(a_, p("f"), b_, p("f"), p("f"), Copy::CopyNew{}, propsOf(a_, "f"), 4);
  copyNew("plain");
  System::in_chan in = Copy::openFileIn(b_, p("f"), Copy::RessPart{});
  EXPECT_EQ(in->really_input_string(4), "ress");
  EXPECT_EQ(tmp_.readFile("b/f"), "data");
  EXPECT_EQ(entries(tmp_.sub("b")), (std::vector<std::string>{"._f", "f", "plain"}));
}

TEST_F(CopyTest, LocalFileReplacesWhatWasThere) {
  tmp_.writeFile("a/f", "new");
  ::mkdir(tmp_.sub("b/f").c_str(), 0755);
  // Makes the directory non-empty, so a plain rmdir could not clear the way for the file.
  tmp_.writeFile("b/f/inside", "old");
  copyNew("f");
  EXPECT_EQ(tmp_.readFile("b/f"), "new");
}

// Without synchronized permissions the written file keeps the bits of its
// starting point: the safe default of a new file, or the file it replaces.
TEST_F(CopyTest, PropsStartFromTheRightSide) {
  // No permission bits are synchronized, so the 0777 of the source must not show up in either
  // result.
  Prefs::set(Props::permsPref(), std::int64_t{0});
  tmp_.writeFile("a/f", "data");
  ::chmod(tmp_.sub("a/f").c_str(), 0777);
  tmp_.writeFile("b/old", "old");
  ::chmod(tmp_.sub("b/old").c_str(), 0751);
  Props::t desc = propsOf(a_, "f");
  Copy::localFile(a_, p("f"), b_, p("new"), p("new"), Copy::CopyNew{}, desc, 0);
  // umask can be read only by setting it, hence the change to 0 and the immediate return to the
  // old value.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(statOf(tmp_.sub("b/new")).st_mode & 07777, 0600 & ~mask);
  // Writes to tmp with the properties taken from old, the file it would replace later. The 3 is
  // the length of "old".
  Copy::localFile(a_, p("f"), b_, p("tmp"), p("old"), Copy::ReplaceExisting{3, 0}, desc, 0);
  EXPECT_EQ(statOf(tmp_.sub("b/tmp")).st_mode & 07777, 0751u);
  EXPECT_EQ(tmp_.readFile("b/old"), "old");  // the file replaced later is not touched here
  EXPECT_EQ(statOf(tmp_.sub("b/old")).st_mode & 07777, 0751u);
}

// A new data part never writes through something already at its name: not
// with exclusive creation, nor with the plain creation used where the file
// system refuses exclusive creation.
TEST_F(CopyTest, NewDataPartRefusesPlantedNames) {
  tmp_.writeFile("outside", "precious");
  // The order matters: the hook installed in the second round stays until TearDown, so the round
  // with ordinary exclusive creation has to come first.
  for (bool refusesExclusive : {false, true}) {
    SCOPED_TRACE(refusesExclusive);
    if (refusesExclusive)
      Copy::setExclusiveOpenForTests([](const Fspath& f) -> System::file_descr {
        throw OsError(524, "open", f.toString());
      });
    tmp_.writeFile("b/file", "kept");
    ::symlink(tmp_.sub("outside").c_str(), tmp_.sub("b/link").c_str());
    ::symlink(tmp_.sub("missing").c_str(), tmp_.sub("b/dangling").c_str());
    // The three names cover a regular file, a link to an existing file and a link to nothing.
    // Creation without O_EXCL would follow the last one and create its target, which the check for
    // "missing" below would reveal.
    for (const char* name : {"file", "link", "dangling"}) {
      SCOPED_TRACE(name);
      int code = 0;
      try {
        Copy::openFileOut(b_, p(name), Copy::DataPart{}, 0);
      } catch (const OsError& e) {
        code = e.code;
      }
      EXPECT_EQ(code, EEXIST);
    }
    EXPECT_EQ(tmp_.readFile("b/file"), "kept");
    EXPECT_EQ(tmp_.readFile("outside"), "precious");
    EXPECT_FALSE(System::file_exists(System::fspathFromString(tmp_.sub("missing"))));

    // A free name must work in both rounds, or the refusals above would prove little.
    System::out_chan c = Copy::openFileOut(b_, p("fresh"), Copy::DataPart{}, 0);
    c->output_string("x");
    c->close();
    EXPECT_EQ(tmp_.readFile("b/fresh"), "x");
    // A new data part gives nothing to group or others while it is being written.
    EXPECT_EQ(statOf(tmp_.sub("b/fresh")).st_mode & 0077, 0u);
    // Frees the names for the second round, where "fresh" has to be unused again.
    for (const char* name : {"file", "link", "dangling", "fresh"}) ::unlink(tmp_.sub(std::string("b/") + name).c_str());
  }
}

TEST_F(CopyTest, OtherOpenFailuresAreNotRetried) {
  // Unlike code 524 in the previous test, EACCES must not lead to the plain creation. The empty
  // listing at the end shows that no second attempt made the file.
  Copy::setExclusiveOpenForTests([](const Fspath& f) -> System::file_descr { throw OsError(EACCES, "open", f.toString()); });
  int code = 0;
  try {
    Copy::openFileOut(b_, p("f"), Copy::DataPart{}, 0);
  } catch (const OsError& e) {
    code = e.code;
  }
  EXPECT_EQ(code, EACCES);
  EXPECT_TRUE(entries(tmp_.sub("b")).empty());
}

TEST_F(CopyTest, AppendKeepsThePrefix) {
  tmp_.writeFile("a/f", "hello world");
  tmp_.writeFile("b/t", "hello ");
  ::chmod(tmp_.sub("b/t").c_str(), 0644);
  // Skips 6 bytes of the source and appends the next 5, which completes the 11 bytes of "hello
  // world". The partial file also ends with mode 0600 instead of its former 0644.
  Copy::copyContents(a_, p("f"), b_, p("t"), Copy::DataAppendPart{6}, 5);
  EXPECT_EQ(tmp_.readFile("b/t"), "hello world");
  EXPECT_EQ(statOf(tmp_.sub("b/t")).st_mode & 07777, 0600u);

  // Opening the same part for reading places the channel at offset 6.
  System::in_chan in = Copy::openFileIn(a_, p("f"), Copy::DataAppendPart{6});
  EXPECT_EQ(in->input_line(), "world");
}

TEST_F(CopyTest, FailureClosesBothChannels) {
  tmp_.writeFile("a/f", std::string(50000, 'q'));
  // Progress is reported from inside the copying loop, so this throws while both channels are
  // open.
  Zutil::setProgressPrinter([](Zutil::ItemId, Zutil::ByteCount, const std::string&) {
    throw Util::Transient("disk gone");
  });
  int before = openDescriptors();
  EXPECT_EQ(TestSupport::transientText([&] { Copy::copyContents(a_, p("f"), b_, p("t"), Copy::DataPart{}, 50000, 3); }),
            "disk gone");
  EXPECT_EQ(openDescriptors(), before);
  // The output cannot be opened: the input is closed all the same.
  EXPECT_NE(TestSupport::transientText([&] {
              Copy::localFile(a_, p("f"), b_, p("missing/t"), p("missing/t"), Copy::CopyNew{}, propsOf(a_, "f"), 0);
            }),
            "(no failure)");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(CopyTest, LocalFileErrorsAreTransientWithContext) {
  tmp_.writeFile("a/f", "x");
  std::string t = TestSupport::transientText([&] {
    Copy::localFile(a_, p("f"), b_, p("missing/t"), p("missing/t"), Copy::CopyNew{}, propsOf(a_, "f"), 0);
  });
  // Only the start is compared, because what follows describes the failure and may vary.
  EXPECT_EQ(t.rfind("Error in copying locally", 0), 0u) << t;
}

TEST_F(CopyTest, ProgressIsReportedUnderTheItem) {
  tmp_.writeFile("a/f", std::string(250000, 'p'));
  Zutil::ByteCount total = 0;
  Zutil::setProgressPrinter([&](Zutil::ItemId id, Zutil::ByteCount n, const std::string& tag) {
    EXPECT_EQ(id, 9);
    EXPECT_EQ(tag, "l");
    // The reports are increments, not running totals, so their sum has to equal the length of the
    // file.
    total += n;
  });
  Copy::localFile(a_, p("f"), b_, p("f"), p("f"), Copy::CopyNew{}, propsOf(a_, "f"), 0, 9);
  EXPECT_EQ(total, 250000);
}

TEST_F(CopyTest, InterruptStopsALongCopy) {
  tmp_.writeFile("a/f", std::string(400000, 'i'));
  int reports = 0;
  Zutil::setProgressPrinter([&](Zutil::ItemId, Zutil::ByteCount, const std::string&) {
    // The signal comes during the first report. The copy must notice it before making a second
    // one, which the count of 1 checks.
    if (reports++ == 0) ::raise(SIGINT);
  });
  EXPECT_THROW(Copy::localFile(a_, p("f"), b_, p("f"), p("f"), Copy::CopyNew{}, propsOf(a_, "f"), 0, 1),
               UserInterrupt);
  EXPECT_EQ(reports, 1);
  // What was written up to the interruption stays in place, shorter than the source.
  EXPECT_LT(tmp_.readFile("b/f").size(), 400000u);
  ::mkdir(tmp_.sub("a/d").c_str(), 0755);
  ::raise(SIGINT);
  // Here the signal is raised before the call, so it has to be noticed before b/d is created.
  EXPECT_THROW(Copy::recursively(a_, p("d"), b_, p("d")), UserInterrupt);
  EXPECT_FALSE(System::file_exists(System::fspathFromString(tmp_.sub("b/d"))));
}

TEST_F(CopyTest, RecursivelyRecreatesTheTree) {
  ::mkdir(tmp_.sub("a/d").c_str(), 0750);
  ::mkdir(tmp_.sub("a/d/sub").c_str(), 0700);
  ::mkdir(tmp_.sub("a/d/empty").c_str(), 0755);
  tmp_.writeFile("a/d/sub/f", "deep");
  ::chmod(tmp_.sub("a/d/sub/f").c_str(), 0640);
  ::symlink("sub/f", tmp_.sub("a/d/link").c_str());
  tmp_.writeFile("a/d/.zintra.tmp", "ours");  // not part of the replica
  Copy::recursively(a_, p("d"), b_, p("copy"));
  EXPECT_EQ(entries(tmp_.sub("b/copy")), (std::vector<std::string>{"empty", "link", "sub"}));
  EXPECT_EQ(statOf(tmp_.sub("b/copy")).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(tmp_.sub("b/copy/sub")).st_mode & 07777, 0700u);
  EXPECT_EQ(tmp_.readFile("b/copy/sub/f"), "deep");
  EXPECT_EQ(statOf(tmp_.sub("b/copy/sub/f")).st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISLNK(statOf(tmp_.sub("b/copy/link")).st_mode));
  // readlink adds no terminator. The zeroed buffer, read into with one byte to spare, supplies it.
  char target[64] = {};
  ::readlink(tmp_.sub("b/copy/link").c_str(), target, sizeof target - 1);
  EXPECT_STREQ(target, "sub/f");

  // A source that does not exist is accepted silently and creates nothing.
  Copy::recursively(a_, p("absent"), b_, p("nothing"));
  EXPECT_EQ(entries(tmp_.sub("b")), (std::vector<std::string>{"copy"}));
}

// A directory of the target replica swapped for a link to an outside
// directory just as a write is about to reach it: the write fails as a
// transient error naming the link and nothing outside changes.
TEST_F(CopyTest, WritesNeverGoThroughADirectorySwappedForALink) {
  // Removes the hook even if an unexpected exception leaves the test early; the hook refers to
  // locals of the loop.
  struct Restore {
    ~Restore() { Fs::setWriteHookForTests(nullptr); }
  } restore;
  Fs::noteReplicaRoot(b_);
  ::mkdir(tmp_.sub("outside").c_str(), 0755);
  tmp_.writeFile("outside/r", "outside's own");
  tmp_.writeFile("a/f", "data");
  ::mkdir(tmp_.sub("a/t").c_str(), 0755);
  ::mkdir(tmp_.sub("a/t/sub").c_str(), 0755);
  tmp_.writeFile("a/t/x", "x");
  tmp_.writeFile("a/t/sub/y", "y");
  struct Case {
    const char* what;
    std::string trigger, swapped;  // the first write below trigger swaps `swapped`
    std::function<void()> write;
  };
  // Each trigger reaches past the directory to be swapped. For the tree, "b/d/t/" does not match
  // the creation of b/d/t itself, so the swap waits until that directory exists and something is
  // about to be written in it.
  const Case cases[] = {
      {"a file", "b/d/", "b/d",
       [&] { Copy::localFile(a_, p("f"), b_, p("d/f"), p("d/f"), Copy::CopyNew{}, propsOf(a_, "f"), 0); }},
      {"a directory tree", "b/d/t/", "b/d/t", [&] { Copy::recursively(a_, p("t"), b_, p("d/t")); }},
      {"a rename", "b/d/r", "b/d", [&] { Os::rename("test", b_, p("d/r"), b_, p("d/r2")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::mkdir(tmp_.sub("b/d").c_str(), 0755);
    tmp_.writeFile("b/d/r", "b's own");
    bool swapped = false;
    Fs::setWriteHookForTests([&](const std::string& path) {
      // Acts once, on the first path that starts with the trigger; other writes pass unchanged.
      if (swapped || path.rfind(tmp_.sub(c.trigger), 0) != 0) return;
      swapped = true;
      // The real directory moves to "away" and a link takes its name, so the old path still
      // resolves but now leads outside.
      ASSERT_EQ(::rename(tmp_.sub(c.swapped).c_str(), tmp_.sub("away").c_str()), 0);
      ASSERT_EQ(::symlink(tmp_.sub("outside").c_str(), tmp_.sub(c.swapped).c_str()), 0);
    });
    std::string err = TestSupport::transientText(c.write);
    Fs::setWriteHookForTests(nullptr);
    // Without this check a case could pass although its swap never took place.
    EXPECT_TRUE(swapped);
    EXPECT_NE(err.find(tmp_.sub(c.swapped) + " is now a symbolic link"), std::string::npos) << err;
    EXPECT_EQ(entries(tmp_.sub("outside")), std::vector<std::string>{"r"});
    EXPECT_EQ(tmp_.readFile("outside/r"), "outside's own");
    ::unlink(tmp_.sub(c.swapped).c_str());
    // The next case needs both names free: a rename onto a non-empty "away" would fail. The link
    // is unlinked beforehand, so that clearing b/d does not meet it.
    TestSupport::removeTree(tmp_.sub("away"));
    TestSupport::removeTree(tmp_.sub("b/d"));
  }
}

// Below a link that "follow" names, writes go through the link.
TEST_F(CopyTest, WritesGoThroughAFollowedLink) {
  Fs::noteReplicaRoot(b_);
  ::mkdir(tmp_.sub("outside").c_str(), 0755);
  ::symlink(tmp_.sub("outside").c_str(), tmp_.sub("b/ln").c_str());
  tmp_.writeFile("a/f", "data");
  auto copy = [&] { Copy::localFile(a_, p("f"), b_, p("ln/f"), p("ln/f"), Copy::CopyNew{}, propsOf(a_, "f"), 0); };
  // The same copy is refused while no "follow" pattern names the link, and it leaves the outside
  // directory empty.
  EXPECT_NE(TestSupport::transientText(copy), "(no failure)");
  EXPECT_TRUE(entries(tmp_.sub("outside")).empty());
  Pred::intern(Path::followPred(), {"Path ln"});
  std::string err = TestSupport::transientText(copy);
  // The pattern is withdrawn straight after the copy, before the results are checked.
  Pred::intern(Path::followPred(), {});
  EXPECT_EQ(err, "(no failure)");
  EXPECT_EQ(tmp_.readFile("outside/f"), "data");
}

// A read-only directory is copied whole by a user whom its bits stop: it
// is made open, filled, and only then given its bits.
TEST_F(CopyTest, RecursivelyCopiesAReadOnlyDirectory) {
  ::mkdir(tmp_.sub("u").c_str(), 0755);
  // Permission bits do not stop root, so the copy has to run as an ordinary user in a directory
  // that user owns.
  TestSupport::giveToUnprivileged(tmp_.path(), tmp_.sub("u"));
  const std::string u = tmp_.sub("u");
  // The body reports through its return value: empty for success, otherwise the error text or a
  // word for the check that failed.
  std::string failure = TestSupport::runUnprivileged([&]() -> std::string {
    for (const char* d : {"a", "b", "a/ro", "a/ro/sub"}) ::mkdir((u + "/" + d).c_str(), 0755);
    // Both files are written before the directories lose their write bits.
    tmp_.writeFile("u/a/ro/f", "inside");
    tmp_.writeFile("u/a/ro/sub/g", "deeper");
    ::chmod((u + "/a/ro/sub").c_str(), 0500);
    ::chmod((u + "/a/ro").c_str(), 0555);
    std::string err = TestSupport::transientText([&] {
      Copy::recursively(Fspath::fromTrusted(u + "/a"), p("ro"), Fspath::fromTrusted(u + "/b"), p("ro"));
    });
    if (err != "(no failure)") return err;
    if (tmp_.readFile("u/b/ro/f") != "inside" || tmp_.readFile("u/b/ro/sub/g") != "deeper") return "contents";
    // If the copy had set 0555 on ro at its creation, this user could not have put f and sub into
    // it.
    if ((statOf(u + "/b/ro").st_mode & 07777) != 0555 || (statOf(u + "/b/ro/sub").st_mode & 07777) != 0500)
      return "modes";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// A file of holes is written with holes, locally as through a server
// (the receiving side writes through the same channel), and reads the same.
TEST_F(CopyTest, ASparseFileStaysSparse) {
  const off_t size = 16 << 20;
  {
    int fd = ::open(tmp_.sub("a/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // The text lies at 8388618, ten bytes past the middle, so data begins inside a block with a
    // hole before it.
    ASSERT_EQ(::pwrite(fd, "middle", 6, size / 2 + 10), 6);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // ends in a hole
    ::close(fd);
  }
  copyNew("sparse");
  struct stat sb = statOf(tmp_.sub("b/sparse"));
  EXPECT_EQ(sb.st_size, size);
  // st_blocks counts units of 512 bytes. Less than 1 MiB may be allocated for the 16 MiB, which
  // rules out a copy with the zeros written out.
  EXPECT_LT(sb.st_blocks * 512, 1 << 20) << sb.st_blocks;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 16 MiB strings.
  EXPECT_TRUE(tmp_.readFile("b/sparse") == tmp_.readFile("a/sparse"));
}

TEST_F(CopyTest, RemoveOldTempFile) {
  tmp_.writeFile("b/f", "x");
  ::mkdir(tmp_.sub("b/d").c_str(), 0755);
  tmp_.writeFile("b/d/g", "y");
  ::symlink("nowhere", tmp_.sub("b/l").c_str());
  // A file, a non-empty directory, a dangling link and a name that does not exist are all accepted
  // by the same call.
  for (const char* n : {"f", "d", "l", "absent"}) Copy::removeOldTempFile(b_, p(n));
  EXPECT_TRUE(entries(tmp_.sub("b")).empty());
}

TEST(CopyProtect, CleansUpOnSystemAndTransientErrorsOnly) {
  struct Case {
    std::function<void()> body;
    bool cleaned;
  } cases[] = {
      {[] { throw OsError(EIO, "read", ""); }, true},
      {[] { throw SysError("f: gone"); }, true},
      {[] { throw Util::Transient("t"); }, true},
      {[] { throw Util::Fatal("f"); }, false},
      {[] { throw UserInterrupt(); }, false},
  };
  for (auto& c : cases) {
    bool cleaned = false;
    // Accepts whatever is thrown, since the cases raise different types; the flag is what tells
    // them apart.
    EXPECT_ANY_THROW(Copy::protect(c.body, [&] {
      cleaned = true;
      throw OsError(EBADF, "close", "");  // dropped: the first error goes on
    }));
    EXPECT_EQ(cleaned, c.cleaned);
  }
  EXPECT_EQ(TestSupport::transientText(
                [] { Copy::protect([] { throw Util::Transient("first"); }, [] { throw OsError(EBADF, "close", ""); }); }),
            "first");
  // A clean-up failing otherwise passes its own error on.
  EXPECT_EQ(TestSupport::raisedText<Util::Fatal>(
                [] { Copy::protect([] { throw Util::Transient("first"); }, [] { throw Util::Fatal("cleanup"); }); }),
            "cleanup");
  // On success the value of the body is handed through.
  EXPECT_EQ(Copy::protect([] { return 5; }, [] {}), 5);

  bool cleaned = false;
  // The body does not throw here but returns a promise that has already failed, so the clean-up
  // must react to the promise's outcome. The same split holds as above: a transient error cleans
  // up, a fatal one does not.
  Lwt::Promise<int> p = Copy::lwt_protect<int>([] { return Lwt::fail<int>(Util::Transient("later")); },
                                               [&] { cleaned = true; });
  EXPECT_EQ(TestSupport::transientText([&] { Lwt_unix::run(p); }), "later");
  EXPECT_TRUE(cleaned);
  cleaned = false;
  Lwt::Promise<int> q = Copy::lwt_protect<int>([] { return Lwt::fail<int>(Util::Fatal("f")); }, [&] { cleaned = true; });
  EXPECT_THROW(Lwt_unix::run(q), Util::Fatal);
  EXPECT_FALSE(cleaned);
}

}  // namespace
