/*
 * Looks up entries of a scratch directory and checks their kind, props and inode, then the rules
 * for symbolic links, the test for unchanged files and the setting of permissions. The fixture
 * builds the same small tree for each test: a file, a directory, a good and a dangling link, and a
 * fifo. Preferences and the injected clock belong to the process and not to the fixture, so they
 * are reset around each test. Expected errors are compared by their full text, which includes the
 * absolute path.
 */
#include "fs/fileinfo.hpp"

#include <cmath>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fs/fs.hpp"
#include "fs/pred.hpp"
#include "support/temp_dir.hpp"
#include "zbase/util.hpp"

namespace {

using Fileinfo::typ;
using BWD = Prefs::BoolWithDefaultValue;

class FileinfoTest : public testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    root_ = Fspath::fromTrusted(dir_);
    // The eight bytes of this text are what the length checks below expect.
    tmp_.writeFile("file", "contents");
    ::mkdir((dir_ + "/dir").c_str(), 0755);
    ::symlink("file", (dir_ + "/link").c_str());
    ::symlink("nowhere", (dir_ + "/dangling").c_str());
    ::mkfifo((dir_ + "/fifo").c_str(), 0644);
  }
  void TearDown() override {
    // The test's clock functions refer to its local variables, which are gone by now, so they must
    // be taken out before anything else asks for the time.
    Fileinfo::setClockForTests(nullptr, nullptr);
    Prefs::resetToDefaults();
  }
  static Path p(const std::string& s) { return Path::fromString(s); }
  // Returns a marker text when the lookup succeeds, so a missing error fails the comparison.
  // Exceptions of other types pass through to the test.
  std::string transientOf(bool follow, const std::string& path) {
    try {
      Fileinfo::get(follow, root_, p(path));
    } catch (const Util::Transient& e) {
      return e.text;
    }
    return "(no error)";
  }
  TestSupport::TempDir tmp_;
  // Must stay declared after tmp_: members are initialized in the order of declaration, and this
  // one calls path() on it.
  const std::string dir_ = tmp_.path();
  Fspath root_ = Fspath::fromTrusted("/");
};

TEST_F(FileinfoTest, KindsOfEveryEntry) {
  struct Case {
    std::string path;
    typ kind;
  } cases[] = {
      {"file", typ::FILE},       {"dir", typ::DIRECTORY},   {"link", typ::SYMLINK},
      {"dangling", typ::SYMLINK}, {"missing", typ::ABSENT}, {"file/below", typ::ABSENT},  // ENOTDIR
  };
  for (const auto& c : cases) {
    // No path is marked to be followed here, so both settings report a link as a link.
    for (bool follow : {false, true}) {
      Fileinfo::t info = Fileinfo::get(follow, root_, p(c.path));
      EXPECT_EQ(info.kind, c.kind) << c.path << " follow=" << follow;
      if (c.kind == typ::ABSENT) {
        EXPECT_EQ(info.inode, 0);
        EXPECT_EQ(info.props, Props::dummy());
      } else {
        struct stat sb;
        ::lstat((dir_ + "/" + c.path).c_str(), &sb);
        // Only the low 30 bits of the inode number are kept, so 2^30 + 5 would be reported as 5.
        // The comparison uses lstat because the entry itself is meant, not a link's target.
        EXPECT_EQ(info.inode, static_cast<int>(sb.st_ino & 0x3FFFFFFF));
      }
    }
  }
  EXPECT_EQ(Fileinfo::get(false, root_, p("file")).props.length, 8);
  // A directory's length is reported as 0, whatever size the system gives for it.
  EXPECT_EQ(Fileinfo::get(false, root_, p("dir")).props.length, 0);
}

// Looking an entry up through its directory's descriptor sees what the
// whole path sees, errors included.
TEST_F(FileinfoTest, GetAtAgreesWithGet) {
  ::mkdir((dir_ + "/dir/sub").c_str(), 0755);
  tmp_.writeFile("dir/inner", "x");
  Path::followPred();
  // The rule names the path from the root and not just the last name, which is why getAt is handed
  // the whole path beside the descriptor and the name.
  Pred::intern(Path::followPred(), {"Path dir/followed"});
  ::symlink("../file", (dir_ + "/dir/followed").c_str());
  ::symlink("nowhere", (dir_ + "/dir/dangling").c_str());
  ::mkfifo((dir_ + "/dir/fifo").c_str(), 0644);
  // The descriptor belongs to the test from here on and stays open for all the lookups until the
  // close below.
  int dir = Fs::openDirForLookup(Fspath::concat(root_, p("dir")));
  for (const char* name : {"inner", "sub", "followed", "dangling", "missing", "fifo"}) {
    for (bool follow : {false, true}) {
      SCOPED_TRACE(std::string(name) + (follow ? " followed" : ""));
      Path path = p(std::string("dir/") + name);
      // Each lookup has its own try block, so a failure of the first does not skip the second. An
      // empty text means success; when both fail, as for the fifo, a and b keep their initial
      // values and compare equal.
      std::string viaPath, viaDir;
      Fileinfo::t a, b;
      try {
        a = Fileinfo::get(follow, root_, path);
      } catch (const Util::Transient& e) {
        viaPath = e.text;
      }
      try {
        b = Fileinfo::getAt(dir, Name::fromString(name), follow, root_, path);
      } catch (const Util::Transient& e) {
        viaDir = e.text;
      }
      EXPECT_EQ(viaDir, viaPath);
      EXPECT_EQ(b, a);
    }
  }
  System::close(dir);
  // The predicate is shared by the whole process, so the rule is removed again.
  Pred::intern(Path::followPred(), {});
}

TEST_F(FileinfoTest, UnknownKindsAreErrors) {
  std::string sock = dir_ + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding alone creates the socket's entry in the directory; nothing needs to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (std::string name : {"fifo", "sock"})
    for (bool follow : {false, true})
      EXPECT_EQ(transientOf(follow, name), "path " + dir_ + "/" + name + " has unknown file type");
  ::close(fd);
  // A character device is refused in the same way as a fifo or a socket.
  try {
    Fileinfo::get(false, Fspath::fromTrusted("/dev"), p("null"));
    ADD_FAILURE();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.text, "path /dev/null has unknown file type");
  }
}

TEST_F(FileinfoTest, LinksSettingDecidesWhetherLinksAreSeen) {
  struct Case {
    BWD links;
    bool someHostIsWindows;
    bool allowed;
  } cases[] = {
      {BWD::True, true, true},      {BWD::True, false, true},    {BWD::False, false, false},
      {BWD::False, true, false},    {BWD::Default, false, true}, {BWD::Default, true, false},
  };
  for (const auto& c : cases) {
    // The setting has to be in place before init, which derives linksAux from it. True and False
    // hold whatever the hosts are; Default allows links only when no host runs Windows.
    Prefs::set(Fileinfo::linksPref(), c.links);
    Fileinfo::init(c.someHostIsWindows);
    EXPECT_EQ(Prefs::read(Fileinfo::linksAuxPref()), c.allowed);
    for (std::string name : {"link", "dangling"}) {
      // A plain inspection always sees the link.
      EXPECT_EQ(Fileinfo::get(false, root_, p(name)).kind, typ::SYMLINK);
      if (c.allowed)
        EXPECT_EQ(Fileinfo::get(true, root_, p(name)).kind, typ::SYMLINK);
      else
        EXPECT_EQ(transientOf(true, name), "path " + dir_ + "/" + name + " is a symbolic link");
    }
  }
}

TEST_F(FileinfoTest, FollowedLinks) {
  // A Name rule matches the last component wherever the entry lies. The link dangling-unmarked is
  // left out on purpose.
  Pred::intern(Path::followPred(), {"Name {link,dangling,below-file}"});
  ::symlink("nowhere", (dir_ + "/dangling-unmarked").c_str());
  ::symlink("file/below", (dir_ + "/below-file").c_str());
  EXPECT_EQ(Fileinfo::get(true, root_, p("link")).kind, typ::FILE);
  EXPECT_EQ(Fileinfo::get(true, root_, p("link")).props.length, 8);
  EXPECT_EQ(Fileinfo::get(false, root_, p("link")).kind, typ::SYMLINK);
  EXPECT_EQ(transientOf(true, "dangling"), "Path " + dir_ + "/dangling is marked 'follow' but its target is missing");
  // This link leads below a regular file, so the system answers ENOTDIR and not ENOENT; both count
  // as a missing target.
  EXPECT_EQ(transientOf(true, "below-file"),
            "Path " + dir_ + "/below-file is marked 'follow' but its target is missing");
  // Without a mark the link itself is reported, so its missing target is no error.
  EXPECT_EQ(Fileinfo::get(true, root_, p("dangling-unmarked")).kind, typ::SYMLINK);
}

TEST_F(FileinfoTest, GetPrimeSeesFilesOrNothing) {
  // Anything that exists is reported as a file, even this directory. Links are followed, so a
  // dangling one counts as absent.
  EXPECT_EQ(Fileinfo::getPrime(Fspath::fromTrusted(dir_ + "/dir")).kind, typ::FILE);
  EXPECT_EQ(Fileinfo::getPrime(Fspath::fromTrusted(dir_ + "/link")).props.length, 8);  // followed
  EXPECT_EQ(Fileinfo::getPrime(Fspath::fromTrusted(dir_ + "/missing")).kind, typ::ABSENT);
  EXPECT_EQ(Fileinfo::getPrime(Fspath::fromTrusted(dir_ + "/dangling")).kind, typ::ABSENT);
}

TEST_F(FileinfoTest, Stamps) {
  Fileinfo::t info = Fileinfo::get(false, root_, p("file"));
  EXPECT_EQ(Fileinfo::stampOf(info), (Fileinfo::stamp{Fileinfo::ByInode{info.inode}}));
  Prefs::set(Fileinfo::ignoreInodeNumbersPref(), true);
  // With inode numbers ignored, the stamp is a constant time, so it no longer tells two files
  // apart.
  EXPECT_EQ(Fileinfo::stampOf(info), (Fileinfo::stamp{Fileinfo::ByCtime{0.0}}));
  EXPECT_EQ(Fileinfo::type2string(typ::FILE), "file");
  EXPECT_EQ(Fileinfo::type2string(typ::DIRECTORY), "dir");
  EXPECT_EQ(Fileinfo::type2string(typ::SYMLINK), "symlink");
  EXPECT_EQ(Fileinfo::type2string(typ::ABSENT), "nonexistent");
}

// A file written within the current second may be written again in that
// second without changing its whole-second time: it is not trusted until
// the second is over.
TEST_F(FileinfoTest, UnchangedDistrustsTheCurrentSecond) {
  ::utimensat(AT_FDCWD, (dir_ + "/file").c_str(), nullptr, 0);  // now, with nanoseconds
  Fileinfo::t info = Fileinfo::get(true, root_, p("file"));
  double mtime = Props::time(info.props);
  // For a file time of 100.7 this gives 100.5, which lies in the same second.
  double clock = std::trunc(mtime) + 0.5;  // within the file's second, before or after its time
  int pauses = 0;
  // Both functions capture by reference: assigning to clock later moves the time, and a pause is
  // only counted instead of slept through.
  Fileinfo::setClockForTests([&] { return clock; }, [&] { ++pauses; });

  auto [info2, dataUnchanged, ressUnchanged] = Fileinfo::unchanged(root_, p("file"), info);
  // Nothing has changed, but the answer has to be no while the second is still running.
  EXPECT_FALSE(dataUnchanged);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(info2.inode, info.inode);

  // Continuing the example, 101.0 is past the file's second, so the same comparison now succeeds
  // without another pause.
  clock = std::trunc(mtime) + 1.0;  // the second has passed
  auto [info3, dataUnchanged3, ressUnchanged3] = Fileinfo::unchanged(root_, p("file"), info);
  EXPECT_TRUE(dataUnchanged3);
  EXPECT_TRUE(ressUnchanged3);
  EXPECT_EQ(pauses, 1);

  // A new time or a new inode is a change, without a pause.
  struct timespec ts[2] = {{5000, 0}, {5000, 0}};
  ::utimensat(AT_FDCWD, (dir_ + "/file").c_str(), ts, 0);
  EXPECT_FALSE(std::get<1>(Fileinfo::unchanged(root_, p("file"), info)));
  // The second file gets the same contents, length and time as the first. After the rename the
  // inode number is the one difference left, which is why ignoring inode numbers turns the answer
  // around.
  tmp_.writeFile("other", "contents");
  ::utimensat(AT_FDCWD, (dir_ + "/other").c_str(), ts, 0);
  Fileinfo::t old = Fileinfo::get(true, root_, p("file"));
  ::rename((dir_ + "/other").c_str(), (dir_ + "/file").c_str());
  EXPECT_FALSE(std::get<1>(Fileinfo::unchanged(root_, p("file"), old)));
  Prefs::set(Fileinfo::ignoreInodeNumbersPref(), true);
  EXPECT_TRUE(std::get<1>(Fileinfo::unchanged(root_, p("file"), old)));
  EXPECT_EQ(pauses, 1);
}

TEST_F(FileinfoTest, SetAppliesAndChecks) {
  ::chmod((dir_ + "/file").c_str(), 0600);
  // Keeps the set-id and sticky bits along with the nine permission bits.
  auto mode = [&](const std::string& name) {
    struct stat sb;
    ::stat((dir_ + "/" + name).c_str(), &sb);
    return static_cast<int>(sb.st_mode & 07777);
  };
  Props::t was = Props::templateProps(0644, -1);
  // Update applies only what changed between the old and the new props:
  // the group-write bit, on top of the file's own 0600.
  Props::t now = Props::templateProps(0664, -1);
  Fileinfo::set(root_, p("file"), Fileinfo::Update{was}, now);
  EXPECT_EQ(mode("file"), 0620);
  // Equal old and new props leave nothing to apply, so the file stays at 0620 and is not brought
  // to 0664.
  Fileinfo::set(root_, p("file"), Fileinfo::Update{now}, now);
  EXPECT_EQ(mode("file"), 0620);

  // Here the new props are applied as a whole and not as a difference from the old ones.
  Fileinfo::set(root_, p("file"), Fileinfo::Set{Props::dummy()}, Props::templateProps(0640, -1));
  EXPECT_EQ(mode("file"), 0640);

  ::chmod((dir_ + "/dir").c_str(), 0711);
  // The template names no permission bits of its own, so the result shows the 0711 of the
  // directory that Copy points to.
  Fileinfo::set(root_, p("file"), Fileinfo::Copy{p("dir")}, Props::templateProps(0, 0));
  EXPECT_EQ(mode("file"), 0711);

  // set-uid is outside the default perms: the override keeps the file's
  // own bit, and check passes.
  Fileinfo::check(root_, p("file"), Props::templateProps(04711, 01777));
  // With all bits in the mask, the file's 0711 does not match the wanted 0700.
  EXPECT_THROW(Fileinfo::check(root_, p("file"), Props::templateProps(0700, -1)), Util::Transient);
}

}  // namespace

namespace {

TEST(FileinfoPrefs, SummariesAndDocumentation) {
  Prefs::Documentation links = Prefs::documentation("links");
  EXPECT_EQ(links.summary, "allow the synchronization of symbolic links (true/false/default)");
  EXPECT_FALSE(links.basic);
  EXPECT_NE(links.doc.find("Windows"), std::string::npos);
  // Reads the declared default, so values set by other tests do not matter.
  EXPECT_EQ(Prefs::readDefault(Fileinfo::linksPref()), Prefs::BoolWithDefaultValue::Default);
  // links-aux is for internal use: hidden, on by default.
  EXPECT_EQ(Prefs::documentation("links-aux").summary, "");
  EXPECT_TRUE(Prefs::readDefault(Fileinfo::linksAuxPref()));
  Prefs::Documentation d = Prefs::documentation("ignoreinodenumbers");
  EXPECT_EQ(d.summary, "ignore inode number changes when detecting updates");
  EXPECT_FALSE(d.basic);
  EXPECT_NE(d.doc.find("inode numbers"), std::string::npos);
  // The second name is an alias and resolves to the same preference.
  EXPECT_EQ(Prefs::canonicalName("pretendwin"), "ignoreinodenumbers");
  EXPECT_FALSE(Prefs::readDefault(Fileinfo::ignoreInodeNumbersPref()));
}

}  // namespace
