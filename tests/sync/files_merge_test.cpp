/*
 * Drives Files::merge with real shell scripts as the merge program, on a file that differs between
 * two local replicas, and checks the contents, the recorded archives and the temporary files left
 * over. The fixture installs archive operations that accept every merge and collect the new
 * archives in a list. A test writes both versions, installs a script and its template, then calls
 * merge, which takes its change records from the files on disk and so must come after the write.
 * The callback stores the title and output and returns the answer the test chose. The last test
 * covers template lookup alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "support/raised.hpp"
#include "support/temp_dir.hpp"
#include "sync/files.hpp"
#include "sync/stasher.hpp"
#include "zbase/trace.hpp"

namespace {

Path p(const std::string& s) { return Path::fromString(s); }

bool exists(const std::string& f) {
  struct stat sb {};
  return ::lstat(f.c_str(), &sb) == 0;
}

Os::fullfingerprint fingerprintOf(const std::string& file) {
  Fspath f = Fspath::fromTrusted(file);
  return Os::fingerprint(f, Path::empty(), Fileinfo::get(false, f, Path::empty()));
}

// The names the merge keeps for itself.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // rfind limited to position 0 can match only at the start, so this is a prefix test.
  for (const Name& n : Os::allChildrenOf(Fspath::fromTrusted(dir), Path()))
    if (n.toString().rfind(".zintra.", 0) == 0) out.push_back(n.toString());
  // Sorted so that comparisons do not depend on the order the directory is read in.
  std::sort(out.begin(), out.end());
  return out;
}

class FilesMergeProcess : public testing::Test {
 protected:
  void SetUp() override { setUpIn(tmp_.path()); }
  // Also called a second time by a test that wants its replicas under another directory; the
  // script and the backups stay directly under the temporary directory.
  void setUpIn(const std::string& base) {
    Prefs::resetToDefaults();
    // Saved on the first call only. A second call would save the operations installed below, and
    // TearDown would then leave them, with their pointer to a dead fixture, to later tests.
    if (!savedOps_) savedOps_ = Files::updateOps();
    base_ = base;
    ::mkdir((base + "/r1").c_str(), 0755);
    ::mkdir((base + "/r2").c_str(), 0755);
    r1_ = {Common::LocalHost{}, Fspath::fromTrusted(base + "/r1")};
    r2_ = {Common::LocalHost{}, Fspath::fromTrusted(base + "/r2")};
    Trace::setForwardHook([](const Trace::Message&) {});
    Files::UpdateOps ops;
    // Never throws, so a merge is not stopped by a check for changes since detection.
    ops.checkNoUpdates = [](const Fspath&, const Path&, const Common::updateInfo&) { return Update::NoArchive{}; };
    // Both ways of replacing an archive append to the same list, so its size and order cover local
    // and general calls alike.
    ops.replaceArchiveLocal = [this](const Fspath& root, const Path& path, const Update::archive& a) {
      replaced_.emplace_back(root.toString(), path.toString(), a);
    };
    ops.replaceArchive = [this](Common::root r, Path path, Update::archive a) {
      replaced_.emplace_back(r.second.toString(), path.toString(), a);
      return Lwt::return_unit();
    };
    ops.translatePathLocal = [](const Fspath&, const Path& path) { return path; };
    ops.translatePath = [](Common::root, Path path) { return Lwt::return_(path); };
    Files::setUpdateOps(ops);
    Prefs::set(Stasher::backupdirPref(), tmp_.sub("backup"));
    Stasher::initBackupsLocal();
  }
  void TearDown() override {
    // Later tests get update detection's own operations back.
    Files::setUpdateOps(*savedOps_);
    // An empty list drops the rules a test has set, so the next one starts without a merge
    // program.
    Pred::intern(Globals::merge(), {});
    Pred::intern(Stasher::backupcurrPred(), {});
    Trace::setForwardHook(std::nullopt);
    Prefs::resetToDefaults();
  }
  // The merge program: sh running the script on the template's arguments.
  void program(const std::string& args, const std::string& script) {
    tmp_.writeFile("m.sh", script);
    // The template's arguments follow the script name, so they become its positional parameters:
    // with CURRENT1 CURRENT2 NEW, the script reads the inputs as $1 and $2 and writes its output
    // to $3. The pattern *f* also fits the longer file name with quotes used below.
    Pred::intern(Globals::merge(), {"Name *f* -> sh " + tmp_.sub("m.sh") + " " + args});
  }
  // Both replicas changed the file since the archive, which held archived.
  Common::updateInfo changed(const std::string& file, const Os::fullfingerprint& archived = {}) {
    Fspath f = Fspath::fromTrusted(file);
    Fileinfo::t info = Fileinfo::get(false, f, Path::empty());
    Os::fullfingerprint fp = Os::fingerprint(f, Path::empty(), info);
    // The old properties are simply the current ones; only the fingerprint passed in describes the
    // archived version.
    return Common::Updated{
        Common::FileContent{info.props, Common::DataChanged{fp, Fileinfo::stampOf(info), Osx::Stamp::NoRess{}}},
        Common::WasArchived{Fileinfo::typ::FILE, info.props, archived, Osx::Stamp::NoRess{}}};
  }
  void write(const std::string& one, const std::string& two, const std::string& name = "f") {
    writeAt(base_ + "/r1/" + name, one);
    writeAt(base_ + "/r2/" + name, two);
  }
  static void writeAt(const std::string& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  static std::string readAt(const std::string& file) {
    std::string s;
    FILE* f = std::fopen(file.c_str(), "r");
    // A missing file gives a text of its own, so it cannot be mistaken for an empty one.
    if (!f) return "(absent)";
    // c is an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
  }
  void merge(const std::string& name = "f", Os::fullfingerprint archived = {}) {
    Files::merge(r1_, p(name), changed(base_ + "/r1/" + name, archived), r2_, p(name),
                 changed(base_ + "/r2/" + name, archived), 3, [this](const std::string& title, const std::string& out) {
                   titles_.push_back(title);
                   outputs_.push_back(out);
                   return answer_;
                 });
  }
  std::string one(const std::string& name = "f") { return readAt(base_ + "/r1/" + name); }
  std::string two(const std::string& name = "f") { return readAt(base_ + "/r2/" + name); }

  std::optional<Files::UpdateOps> savedOps_;
  TestSupport::TempDir tmp_;
  std::string base_;
  Common::root r1_{Common::LocalHost{}, Fspath::fromTrusted("/")};
  Common::root r2_{Common::LocalHost{}, Fspath::fromTrusted("/")};
  // Root, path and new archive of each replacement, in the order of the calls.
  std::vector<std::tuple<std::string, std::string, Update::archive>> replaced_;
  std::vector<std::string> titles_, outputs_;
  bool answer_ = true;
};

TEST_F(FilesMergeProcess, OnlyOutputReachesBothReplicas) {
  write("one\n", "two\n");
  program("CURRENT1 CURRENT2 NEW", "cat \"$1\" \"$2\" > \"$3\"; echo merged");
  merge();
  EXPECT_EQ(one(), "one\ntwo\n");
  EXPECT_EQ(two(), "one\ntwo\n");
  EXPECT_EQ(titles_, std::vector<std::string>{"Results of merging f"});
  EXPECT_EQ(outputs_, std::vector<std::string>{"merged"});
  // The output is the new common version of both archives.
  ASSERT_EQ(replaced_.size(), 2u);
  EXPECT_EQ(std::get<0>(replaced_[1]), tmp_.sub("r2"));
  EXPECT_TRUE(leftovers(tmp_.sub("r1")).empty());
}

// The exit status matters when two outputs differ: with x in NEW1 and y in NEW2, status 1 gives x
// to the first replica and y to the second, while status 0 gives x to both. A single NEW output
// with status 1 is refused. Each case that expects an error also expects both replicas to keep
// their contents.
TEST_F(FilesMergeProcess, ResultsOfTheProgramByTheTables) {
  struct Case {
    std::string args, script, one, two, error;
  } cases[] = {
      // CURRENT1 edited in place goes to the other side.
      {"CURRENT1 CURRENT2", "echo edited > \"$1\"", "edited\n", "edited\n", ""},
      {"CURRENT1 CURRENT2", "echo edited > \"$2\"", "edited\n", "edited\n", ""},
      {"CURRENT1 CURRENT2", "true", "one\n", "two\n", "Merge program didn't change either temp file"},
      {"CURRENT1 CURRENT2", "echo a > \"$1\"; echo b > \"$2\"; exit 1", "one\n", "two\n",
       "Error: the merge function changed both of its inputs but did not make them equal"},
      {"CURRENT1 CURRENT2", "rm \"$1\" \"$2\"", "one\n", "two\n",
       "Error: the merge program deleted both of its inputs and generated no output!"},
      {"CURRENT1 CURRENT2", "rm \"$2\"; exit 2", "one\n", "two\n",
       "Error: the merge program failed and did not leave both files equal"},
      {"CURRENT1 CURRENT2 NEW1 NEW2", "echo x > \"$3\"; echo y > \"$4\"; exit 1", "x\n", "y\n", ""},
      {"CURRENT1 CURRENT2 NEW1 NEW2", "echo x > \"$3\"; echo y > \"$4\"", "x\n", "x\n", ""},
      {"CURRENT1 CURRENT2 NEW", "echo x > \"$3\"; exit 1", "one\n", "two\n",
       "One output detected but merge command returned nonzero exit status\n"},
      // Outputs the tables do not cover.
      {"NEW1 NEW2", "echo y > \"$2\"", "one\n", "two\n", "Merge program produced unexpected outputs"},
      {"NEW1 NEWARCH", "echo x > \"$1\"; echo z > \"$2\"", "one\n", "two\n",
       "Merge program produced unexpected outputs"},
      // CURRENTARCHOPT without an archive version is simply left out.
      {"CURRENTARCHOPT NEW", "[ $# -eq 1 ] && echo only > \"$1\"", "only\n", "only\n", ""},
      {"CURRENTARCH NEW", "echo never > \"$2\"", "one\n", "two\n",
       "No archive found, but the 'merge' command template expects one.  (Consider enabling 'backupcurrent' for "
       "this file or using CURRENTARCHOPT instead of CURRENTARCH.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + ": " + c.script);
    // Written afresh for each case, since a successful merge changes both files.
    write("one\n", "two\n");
    program(c.args, c.script);
    EXPECT_EQ(TestSupport::transientText([&] { merge(); }), c.error.empty() ? "(no failure)" : c.error);
    EXPECT_EQ(one(), c.one);
    EXPECT_EQ(two(), c.two);
    EXPECT_TRUE(leftovers(tmp_.sub("r1")).empty());
  }
}

TEST_F(FilesMergeProcess, RefusalCancelsAndCleansUp) {
  write("one\n", "two\n");
  program("CURRENT1 CURRENT2 NEW", "echo x > \"$3\"");
  // The callback's answer comes after the program has run, so its output exists by then and has to
  // be thrown away.
  answer_ = false;
  EXPECT_EQ(TestSupport::transientText([&] { merge(); }), "Merge command canceled by the user");
  EXPECT_EQ(one(), "one\n");
  EXPECT_EQ(two(), "two\n");
  EXPECT_TRUE(leftovers(tmp_.sub("r1")).empty());
  // Kept on request: the six names beside the local file.
  Prefs::set(Files::keeptempfilesaftermergePref(), true);
  // The two outputs are equal and come with a new archive version. The archive name is among the
  // six kept although this template does not ask for CURRENTARCH.
  program("CURRENT1 CURRENT2 NEW1 NEW2 NEWARCH", "echo x > \"$3\"; echo x > \"$4\"; echo x > \"$5\"");
  answer_ = true;
  merge();
  EXPECT_EQ(leftovers(tmp_.sub("r1")),
            (std::vector<std::string>{".zintra.merge1-f", ".zintra.merge2-f", ".zintra.mergearch-f",
                                      ".zintra.mergenew1-f", ".zintra.mergenew2-f", ".zintra.mergenewarch-f"}));
}

// A directory named NEW and a file named with quotes and a command: each
// stays one word of the command.
TEST_F(FilesMergeProcess, NamesCannotInjectCommands) {
  ASSERT_EQ(::mkdir(tmp_.sub("NEW").c_str(), 0755), 0);
  // Every path handed to the program now contains NEW, which would be replaced again if inserted
  // text were scanned a second time.
  setUpIn(tmp_.sub("NEW"));
  const std::string name = "';touch x;'f";
  write("one\n", "two\n", name);
  // PATH is the file's path within the replica. The script writes its output only if that arrives
  // as one unchanged argument, so a badly quoted name makes the merge fail.
  program("CURRENT1 CURRENT2 NEW PATH", "[ \"$4\" = \"" + std::string("';touch x;'f") +
                                            "\" ] && cat \"$1\" \"$2\" > \"$3\"");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  // The failure is caught as text, so the working directory is restored before anything is
  // checked.
  std::string err = TestSupport::transientText([&] { merge(name); });
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(err, "(no failure)");
  EXPECT_EQ(one(name), "one\ntwo\n");
  EXPECT_EQ(two(name), "one\ntwo\n");
  EXPECT_FALSE(exists(tmp_.sub("x")));
  EXPECT_FALSE(exists(tmp_.sub("NEW/r1/x")));
}

// With the common version kept as a backup, the program gets it and both
// archives record the result.
TEST_F(FilesMergeProcess, BackupOfTheCommonVersionIsOfferedAndTheResultRecorded) {
  Prefs::set(Stasher::backuplocPref(), std::string("local"));
  Pred::intern(Stasher::backupcurrPred(), {"Name f"});
  Stasher::initBackupsLocal();
  // The common version must be stashed and fingerprinted before write() replaces it with the first
  // replica's new contents.
  writeAt(tmp_.sub("r1/f"), "base\n");
  Stasher::stashCurrentVersion(r1_.second, p("f"), std::nullopt);
  const Os::fullfingerprint base = fingerprintOf(tmp_.sub("r1/f"));
  write("one\n", "two\n");
  // CURRENTARCH is the fourth argument but is printed first, so the result begins with base, which
  // the program can only have got from the backup.
  program("CURRENT1 CURRENT2 NEW CURRENTARCH", "cat \"$4\" \"$1\" \"$2\" > \"$3\"");
  // Both change records name the fingerprint of the stashed version as the archived one.
  merge("f", base);
  EXPECT_EQ(one(), "base\none\ntwo\n");
  EXPECT_EQ(two(), "base\none\ntwo\n");
  const Os::fullfingerprint merged = fingerprintOf(tmp_.sub("r1/f"));
  ASSERT_EQ(replaced_.size(), 2u);
  EXPECT_EQ(std::get<0>(replaced_[0]), tmp_.sub("r1"));
  EXPECT_EQ(std::get<0>(replaced_[1]), tmp_.sub("r2"));
  for (const auto& [root, path, a] : replaced_) {
    EXPECT_EQ(path, "f");
    // Asserted first because std::get throws if the archive is of another kind.
    ASSERT_TRUE(std::holds_alternative<Update::ArchiveFile>(a));
    EXPECT_TRUE(Os::fullfingerprintEqual(std::get<Update::ArchiveFile>(a).fingerprint(), merged));
  }
  EXPECT_TRUE(leftovers(tmp_.sub("r1")).empty());
}

TEST(FilesMerge, TemplateLookup) {
  Prefs::resetToDefaults();
  // The second rule has no arrow: a.c matches it but finds no command, which gives a different
  // error from a.h, which matches no rule.
  Pred::intern(Globals::merge(), {"Name *.txt -> m CURRENT1", "Name *.c"});
  // Only names present in the template are filled in; unlike with diff, the second path is not
  // appended.
  EXPECT_EQ(Files::formatMergeCmd(p("d/a.txt"), "/w/1", "/w/2", std::nullopt, "n1", "n2", "na"), "m '/w/1'");
  EXPECT_EQ(TestSupport::transientText([] { Files::formatMergeCmd(p("a.c"), "1", "2", std::nullopt, "", "", ""); }),
            "'merge' preference does not provide a command template for a.c");
  EXPECT_EQ(TestSupport::transientText([] { Files::formatMergeCmd(p("a.h"), "1", "2", std::nullopt, "", "", ""); }),
            "'merge' preference not set for a.h");
  // There is no fixture here to clear the rules.
  Pred::intern(Globals::merge(), {});
}

}  // namespace
