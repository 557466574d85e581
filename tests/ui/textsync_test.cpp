// zintra-text as a synchronizer: the real program on temporary replicas,
// each run with a HOME and a ZINTRA of its own; after every run the
// archives are there and no temporary ".zintra." file is left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

using TestSupport::ProgramResult;

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Every name below dir that holds ".zintra.".
void leftovers(const std::string& dir, std::vector<std::string>& found) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    if (n.find(".zintra.") != std::string::npos) found.push_back(p);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) leftovers(p, found);
  }
  ::closedir(d);
}

// The source tree: as the environment names it, else as the build
// directory's cache does.
std::string sourceDir() {
  if (const char* s = std::getenv("ZINTRA_SOURCE_DIR")) return s;
  const char* build = std::getenv("ZINTRA_BUILD_DIR");
  std::ifstream in(std::string(build ? build : ".") + "/CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return "";
}

int countArchives(const std::string& state) {
  int n = 0;
  DIR* d = ::opendir(state.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name).rfind("ar", 0) == 0) ++n;
  ::closedir(d);
  return n;
}

class TextSyncProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "state", "a", "b"}) ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
  }

  std::string a(const std::string& rel = "") const { return tmp.sub("a") + (rel.empty() ? "" : "/" + rel); }
  std::string b(const std::string& rel = "") const { return tmp.sub("b") + (rel.empty() ? "" : "/" + rel); }
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log() { return tmp.readFile("home/zintra.log"); }

  // zintra-text on the two replicas (or on roots given in args).
  ProgramResult sync(std::vector<std::string> args, bool withRoots = true) {
    std::vector<std::string> all;
    if (withRoots) all = {a(), b()};
    all.insert(all.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env{{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("state")}};
    ProgramResult r;
    if (unprivileged_) {
      // What the test wrote since is the user's too.
      for (const char* d : {"home", "state", "a", "b"}) TestSupport::giveToUnprivileged(tmp.path(), tmp.sub(d));
      r = TestSupport::runProgramUnprivileged(TestSupport::programPath("zintra-text"), all, env, 120);
    } else {
      r = TestSupport::runProgram(TestSupport::programPath("zintra-text"), all, env, 120);
    }
    checkReplicas();
    return r;
  }
  // From now on the program runs as a user whom permissions stop (the
  // replicas, HOME and ZINTRA are that user's).
  void runUnprivileged() { unprivileged_ = true; }
  void checkReplicas() {
    std::vector<std::string> found;
    leftovers(a(), found);
    leftovers(b(), found);
    EXPECT_TRUE(found.empty()) << found.front();
  }
  void expectArchives() { EXPECT_EQ(countArchives(tmp.sub("state")), 2); }

  TestSupport::TempDir tmp;
  bool unprivileged_ = false;
};

TEST_F(TextSyncProcess, FirstRunThenNothingToDoThenChangesOnBothSides) {
  ::mkdir(a("d").c_str(), 0755);
  write(a("d/f"), "one");
  write(a("top"), "top");
  ProgramResult r = sync({"-batch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(b("d/f")), "one");
  EXPECT_EQ(read(b("top")), "top");
  expectArchives();
  EXPECT_NE(log().find("Synchronization complete at "), std::string::npos);
  EXPECT_NE(log().find("(2 items transferred, 0 skipped, 0 failed)"), std::string::npos) << log();

  r = sync({"-batch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Nothing to do: replicas have not changed since last sync."), std::string::npos) << r.err;
  expectArchives();

  write(a("d/f"), "changed in a");
  write(b("new-in-b"), "b");
  r = sync({"-batch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(b("d/f")), "changed in a");
  EXPECT_EQ(read(a("new-in-b")), "b");
  expectArchives();
  // The same change on both sides is nothing to do.
  write(a("same"), "x");
  write(b("same"), "x");
  r = sync({"-batch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Nothing to do: replicas have been changed only in identical ways since last sync."),
            std::string::npos)
      << r.err;
}

TEST_F(TextSyncProcess, AConflictIsSkippedWithStatusOneAndLogged) {
  write(a("c"), "base");
  ASSERT_EQ(sync({"-batch"}).status, 0);
  write(a("c"), "from a");
  write(b("c"), "from b!");
  write(a("other"), "x");
  ProgramResult r = sync({"-batch"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(read(a("c")), "from a");
  EXPECT_EQ(read(b("c")), "from b!");
  EXPECT_EQ(read(b("other")), "x");
  std::string l = log();
  EXPECT_NE(l.find("[CONFLICT] Skipping c\n"), std::string::npos) << l;
  EXPECT_NE(l.find("(1 item transferred, 1 skipped, 0 failed)\n  skipped: c (contents changed on both sides)\n"),
            std::string::npos)
      << l;
  // Only the conflict left: nothing to propagate, still status 1.
  r = sync({"-batch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No updates to propagate\n"), std::string::npos) << r.out;
  EXPECT_NE(log().find("(0 item transferred, 1 skipped, 0 failed)\n  skipped: c ("), std::string::npos) << log();
  expectArchives();
}

// A directory that refuses new entries, even to a privileged user (whom
// the permissions do not stop: then the immutable flag does).  With
// byModes, the program runs as a user whom the bits stop.
class Locked {
 public:
  explicit Locked(std::string dir, bool byModes = false) : dir_(std::move(dir)), byModes_(byModes) { lock(); }
  ~Locked() { unlock(); }
  bool locked() const { return locked_; }
  void lock() {
    ::chmod(dir_.c_str(), 0555);
    if (byModes_ || ::access(dir_.c_str(), W_OK) != 0) {
      locked_ = true;
      return;
    }
    immutable_ = std::system(("chattr +i '" + dir_ + "' 2>/dev/null").c_str()) == 0;
    locked_ = immutable_;
  }
  void unlock() {
    if (immutable_) std::system(("chattr -i '" + dir_ + "' 2>/dev/null").c_str());
    immutable_ = false;
    ::chmod(dir_.c_str(), 0755);
    locked_ = false;
  }

 private:
  std::string dir_;
  bool byModes_;
  bool locked_ = false, immutable_ = false;
};

TEST_F(TextSyncProcess, AFailingItemEndsWithStatusTwoAndTheRestGoesOn) {
  runUnprivileged();
  ::mkdir(a("locked").c_str(), 0755);
  write(a("fine"), "ok");
  ASSERT_EQ(sync({"-batch"}).status, 0);
  write(a("locked/f"), "new");
  write(a("fine"), "still ok");
  Locked lock(b("locked"), true);
  if (!lock.locked()) GTEST_SKIP() << "no way to make a directory refuse new files here";
  ProgramResult r = sync({"-batch"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed [locked/f]: "), std::string::npos) << r.out;
  EXPECT_EQ(read(b("fine")), "still ok");
  EXPECT_NE(log().find("Synchronization incomplete at "), std::string::npos);
  EXPECT_NE(log().find(" 0 skipped, 1 failed)\n  failed: locked/f\n"), std::string::npos)
      << log();
  // -retry 2: three synchronizations, the last one's status.
  r = sync({"-batch", "-retry", "2"});
  EXPECT_EQ(r.status, 2);
  std::size_t failures = 0;
  for (std::size_t p = r.out.find("Failed [locked/f]"); p != std::string::npos; p = r.out.find("Failed [locked/f]", p + 1))
    ++failures;
  EXPECT_EQ(failures, 3u) << r.out;
  // Once the directory takes files again the item goes through.
  lock.unlock();
  r = sync({"-batch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(b("locked/f")), "new");
  expectArchives();
}

// Files and directories the user may not read are skipped with the
// system's reason; the rest goes through.
TEST_F(TextSyncProcess, UnreadableFilesAndDirectoriesAreSkipped) {
  runUnprivileged();
  write(a("fine"), "ok");
  write(a("secret"), "hidden");
  ::mkdir(a("closed").c_str(), 0755);
  write(a("closed/f"), "inside");
  ::chmod(a("secret").c_str(), 0);
  ::chmod(a("closed").c_str(), 0);
  ProgramResult r = sync({"-batch"});
  ::chmod(a("closed").c_str(), 0755);
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // skipped, as errors found while looking are
  EXPECT_EQ(read(b("fine")), "ok");
  EXPECT_FALSE(exists(b("secret")));
  EXPECT_FALSE(exists(b("closed/f")));
  EXPECT_NE((r.out + r.err).find("Permission denied"), std::string::npos) << r.out << r.err;
}

// A deleted read-only directory is backed up by copying (a directory
// without write permission cannot be moved to another parent) and then
// removed.
TEST_F(TextSyncProcess, AReadOnlyDirectoryIsBackedUpByCopying) {
  runUnprivileged();
  write(a("keep"), "not everything goes");
  ::mkdir(a("ro").c_str(), 0755);
  ::mkdir(a("ro/sub").c_str(), 0755);
  write(a("ro/f"), "kept");
  write(a("ro/sub/g"), "deeper");
  ::chmod(a("ro/sub").c_str(), 0555);
  ::chmod(a("ro").c_str(), 0555);
  ASSERT_EQ(sync({"-batch"}).status, 0);
  EXPECT_EQ(read(b("ro/sub/g")), "deeper");
  ::chmod(a("ro").c_str(), 0755);
  ::chmod(a("ro/sub").c_str(), 0755);
  TestSupport::removeTree(a("ro"));
  ProgramResult r = sync({"-batch", "-backup", "Name *"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(exists(b("ro")));
  // The backup is the whole tree, with its bits.
  std::string found;
  DIR* d = ::opendir(tmp.sub("state/backup").c_str());
  ASSERT_NE(d, nullptr) << r.out << r.err;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() >= 2 && n.compare(n.size() - 2, 2, "ro") == 0) found = tmp.sub("state/backup/" + n);
  }
  ::closedir(d);
  ASSERT_FALSE(found.empty()) << r.out << r.err;
  EXPECT_EQ(read(found + "/f"), "kept");
  EXPECT_EQ(read(found + "/sub/g"), "deeper");
  struct stat sb;
  ASSERT_EQ(::stat(found.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0555u);
}

TEST_F(TextSyncProcess, DeletionsComeAfterEverythingElse) {
  write(a("gone1"), "x");
  write(a("gone2"), "y");
  ASSERT_EQ(sync({"-batch"}).status, 0);
  ::unlink(a("gone1").c_str());
  ::unlink(a("gone2").c_str());
  write(a("zz-new"), "z");  // sorts after the deletions
  ProgramResult r = sync({"-batch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(exists(b("gone1")));
  EXPECT_FALSE(exists(b("gone2")));
  std::string l = log();
  std::size_t copy = l.rfind("[END] Copying zz-new");
  std::size_t del = l.rfind("[BGN] Deleting gone1");
  ASSERT_NE(copy, std::string::npos) << l;
  ASSERT_NE(del, std::string::npos) << l;
  EXPECT_LT(copy, del) << l;
  expectArchives();
}

TEST_F(TextSyncProcess, ABigDeletionAbortsABatchRun) {
  write(a("f1"), "1");
  write(a("f2"), "2");
  ASSERT_EQ(sync({"-batch"}).status, 0);
  ::unlink(a("f1").c_str());
  ::unlink(a("f2").c_str());
  ProgramResult r = sync({"-batch"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Aborting...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(b("f1")));
  EXPECT_TRUE(exists(b("f2")));
  // Without confirmbigdel the deletion goes through.
  r = sync({"-batch", "-confirmbigdel=false"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(exists(b("f1")));
  expectArchives();
}

TEST_F(TextSyncProcess, RepeatValues) {
  write(a("f"), "1");
  ProgramResult r = sync({"-repeat", "abc"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("Fatal error: Value of 'repeat' preference (abc) should be either a number or 'watch'"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(b("f"))) << "no synchronization starts";
  // A negative interval: one synchronization in batch mode.
  r = sync({"-repeat", "-5"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(b("f")), "1");
  expectArchives();
}

TEST_F(TextSyncProcess, SilentPrintsNothingButWarningsAndFailures) {
  write(a("f"), "1");
  ProgramResult r = sync({"-silent"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first run's warning about missing archives is shown all the same.
  EXPECT_EQ(r.out.rfind("Warning: No archive files were found", 0), 0u) << r.out;
  // The project has no web address yet: the warning ends with its advice.
  EXPECT_NE(r.out.find("for advice on how to correct this.\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Donations"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(b("f")), "1");
  write(a("f"), "2");
  r = sync({"-silent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(b("f")), "2");
}

// One root that is the other, or lies inside it, on one host: each run
// would copy the replica into itself one level deeper.  The run stops
// before anything is scanned, unless the outer replica ignores the inner
// root.
TEST_F(TextSyncProcess, NestedRootsStopAtStartUnlessTheInnerOneIsIgnored) {
  // As the outer root's, so that the roots' properties agree.
  ASSERT_EQ(::mkdir(a("sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(a("sub/deep").c_str(), 0700), 0);
  write(a("f"), "1");
  write(a("sub/g"), "2");
  ASSERT_EQ(::symlink(a("sub").c_str(), tmp.sub("link").c_str()), 0);
  auto inside = [](const std::string& inner, const std::string& outer, const std::string& pattern) {
    return "Fatal error: The root " + inner + " lies inside the root " + outer +
           ": every run would copy the replica into itself once more.\nTo synchronize them all the same, leave the "
           "inner root out of the outer replica with the preference\n  ignore = " +
           pattern + "\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"the same root", {a(), a()},
       "Fatal error: The roots " + a() + " and " + a() +
           " are the same directory: a replica cannot be synchronized with itself\n"},
      {"inner second", {a(), a("sub")}, inside(a("sub"), a(), "Path sub")},
      {"inner first", {a("sub/deep"), a()}, inside(a("sub/deep"), a(), "Path sub/deep")},
      {"through a link", {a(), tmp.sub("link")}, inside(a("sub"), a(), "Path sub")},
      {"ignored elsewhere", {a(), a("sub"), "-ignore", "Path other"}, inside(a("sub"), a(), "Path sub")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("-batch");
    ProgramResult r = sync(args, false);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(exists(a("sub/f")));
    EXPECT_EQ(countArchives(tmp.sub("state")), 0);
  }
  // With the inner root (or a directory above it) ignored, they synchronize.
  ProgramResult r = sync({a(), a("sub"), "-ignore", "Path sub", "-batch"}, false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(a("sub/f")), "1");
  EXPECT_EQ(read(a("g")), "2");
  r = sync({a("sub/deep"), a(), "-ignore", "Name sub", "-batch"}, false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(a("sub/deep/f")), "1");
  EXPECT_FALSE(exists(a("sub/deep/sub")));
}

// A whole home directory as a replica: the state directory and the log
// file in it are no part of it.
TEST_F(TextSyncProcess, TheStateDirectoryAndTheLogInAReplicaAreLeftOut) {
  write(a("f"), "1");
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{a(), b(), "-batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return TestSupport::runProgram(TestSupport::programPath("zintra-text"), args, {{"HOME", a()}, {"ZINTRA", ""}},
                                   120);
  };
  ProgramResult r = run({"-debug", "globals"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(b("f")), "1");
  EXPECT_TRUE(exists(a(".zintra")));
  EXPECT_TRUE(exists(a("zintra.log")));
  EXPECT_FALSE(exists(b(".zintra")));
  EXPECT_FALSE(exists(b("zintra.log")));
  for (const std::string& line :
       {"The state directory lies in the root " + a() + ": ignoring it (Path .zintra)\n",
        "The log file lies in the root " + a() + ": ignoring it (Path zintra.log)\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  // The state files changed since, and still are not propagated.
  write(a("g"), "2");
  r = run({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read(b("g")), "2");
  EXPECT_FALSE(exists(b(".zintra")));
  EXPECT_FALSE(exists(b("zintra.log")));
}

// Output to a file: the one-line status text, with its carriage-return
// redraws, is for a terminal only; the rest of the output is all there.
TEST_F(TextSyncProcess, OutputToAFileHoldsNoStatusRedraws) {
  // The demo behind `make run`, its output redirected.
  const std::string src = sourceDir();
  ASSERT_FALSE(src.empty());
  ProgramResult r = TestSupport::runProgram(
      "/bin/bash",
      {"-c", "bash \"$0\"/scripts/demo-sync.sh \"$1\" >\"$2\" 2>&1", src, TestSupport::programPath("zintra-text"),
       tmp.sub("demo.log")},
      {{"TMPDIR", tmp.path()}}, 120);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string demo = tmp.readFile("demo.log");
  EXPECT_NE(demo.find("Synchronization complete"), std::string::npos) << demo;
  EXPECT_NE(demo.find("== exit status 1"), std::string::npos) << demo;
  EXPECT_EQ(demo.find('\r'), std::string::npos) << demo;

  // A batch run of files big enough for progress reports, to a file.
  write(a("big"), std::string(4 << 20, 'x'));
  write(a("small"), "s");
  r = TestSupport::runProgram("/bin/sh", {"-c", "\"$0\" \"$1\" \"$2\" -batch >\"$3\" 2>&1",
                                          TestSupport::programPath("zintra-text"), a(), b(), tmp.sub("run.log")},
                              {{"HOME", tmp.sub("home")}, {"ZINTRA", tmp.sub("state")}}, 120);
  EXPECT_EQ(r.status, 0);
  std::string out = tmp.readFile("run.log");
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  for (const char* line : {"[BGN] Copying big", "[END] Copying small", "Synchronization complete at "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(read(b("big")), std::string(4 << 20, 'x'));
}

}  // namespace
