/*
 * Checks the file properties module: comparing, merging and diffing the fields of a props record,
 * reading them from a status record, applying them to real files, printing and packing them. The
 * pure operations run on tables of cases, while the tests that apply props work in a temporary
 * directory and read the result back with stat. What the operations do depends on preferences such
 * as perms, times, owner and group, which are shared by the whole process. Each test therefore
 * sets the ones it needs before the calls that read them, and the fixture resets them around it.
 * The last test covers what the preferences say to the user.
 */
#include "fs/props.hpp"

#include <gtest/gtest.h>
#include <optional>

#include <sys/stat.h>

#include "fs/fs.hpp"
#include "fs/osx.hpp"
#include "support/temp_dir.hpp"
#include "zbase/util.hpp"

namespace {

using namespace Props;

// Every test starts from the registered defaults and leaves them behind.
class PropsTest : public testing::Test {
 protected:
  // The reset comes before as well as after, so a test does not depend on what ran earlier in the
  // process.
  void SetUp() override { Prefs::resetToDefaults(); }
  void TearDown() override { Prefs::resetToDefaults(); }
  // Only the tests that touch files make the directory.
  Fspath tmpDir() {
    // Both file() and modeOf() dereference tmp_, so a test has to call this first.
    tmp_.emplace();
    dir_ = tmp_->path();
    return Fspath::fromTrusted(dir_);
  }
  // The mode is set by a separate chmod because the umask can take bits away when a file is
  // created. The path returned is relative to the root that tmpDir() gives.
  Path file(const std::string& name, int mode) {
    tmp_->writeFile(name, "x");
    ::chmod(tmp_->sub(name).c_str(), mode);
    return Path::fromString(name);
  }
  // stat follows links, so for a link this is the mode of its target. The mask drops the file type
  // bits and keeps set-uid, set-gid and sticky.
  int modeOf(const std::string& name) {
    struct stat sb;
    ::stat(tmp_->sub(name).c_str(), &sb);
    return sb.st_mode & 07777;
  }
  std::optional<TestSupport::TempDir> tmp_;
  std::string dir_;
};

Time synced(double t) { return SyncedTime{t}; }
Time unsynced(double t) { return UnsyncedTime{t}; }

// The mask -1 marks every permission bit as known, so records built here differ in their time
// alone.
t withTime(const Time& tm) {
  t p = templateProps(0644, -1);
  p.time = tm;
  return p;
}

// Two synced times are similar when their whole seconds differ by at most 1, or by one hour give
// or take 1. From 1000, the times 4599, 4600 and 4601 pass and 4602, which is 3602 away, does not.
// Two unsynced times are similar whatever their values, but an unsynced time never matches a
// synced one while times is on.
TEST_F(PropsTest, TimeToleranceSet) {
  Prefs::set(timesPref(), true);
  struct Case {
    Time a, b;
    bool similar;
  } cases[] = {
      {synced(1000.9), synced(1001.2), true},  // truncated difference 1
      {synced(1000), synced(1002), false},
      {synced(1000), synced(4600), true},  // one hour
      {synced(1000), synced(4599), true},
      {synced(1000), synced(4601), true},
      {synced(4601), synced(1000), true},
      {synced(1000), synced(4602), false},
      {synced(1000), synced(-2600), true},
      {synced(-0.5), synced(0.5), true},  // both truncate to 0
      {unsynced(1), unsynced(99999), true},
      {synced(1000), unsynced(1000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeOps::similar(c.a, c.b), c.similar) << TimeOps::syncedPartsToString(c.a);

  // With times off even the mixed pair, synced against unsynced, counts as similar.
  Prefs::set(timesPref(), false);
  for (const auto& c : cases) EXPECT_TRUE(TimeOps::similar(c.a, c.b));
}

// Unlike similar(), same_time() looks at the value of unsynced times too. They must agree to the
// fraction or be exactly an hour apart: 4600.25 matches 1000.25, but 1000.5 does not match 1000.0.
// The one second tolerance applies only when both times are synced.
TEST_F(PropsTest, SameTime) {
  Prefs::set(timesPref(), true);
  struct Case {
    Time a, b;
    bool same;
  } cases[] = {
      {unsynced(1000), synced(4600), true},  // exactly one hour apart
      {unsynced(1000.5), unsynced(1000.0), false},
      {unsynced(1000.5), unsynced(1000.5), true},
      {unsynced(4600.25), unsynced(1000.25), true},
      {unsynced(1000), unsynced(1001), false},
      {synced(1000.9), synced(1001.2), true},  // the tolerance of synced times
      {synced(1000), synced(1002), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_time(withTime(c.a), withTime(c.b)), c.same);
  // With times off, two synced times are similar whatever they are.
  Prefs::set(timesPref(), false);
  EXPECT_TRUE(same_time(withTime(synced(1000)), withTime(synced(1002))));
}

TEST_F(PropsTest, PermissionOverrideDiffAndStrip) {
  // perms stays at its default, 0o1777.
  struct Case {
    // A Perm holds the mode bits and a mask of the bits that are known. override() takes the bits
    // in both the new mask and perms from the new value and the rest from the old one, and the
    // result's mask is that same intersection. So 04755 overridden by 0600 with mask -1 gives
    // 04600: 04000 lies outside 01777 and stays.
    Perm oldP, newP, override;
  } overrides[] = {
      {{0755, -1}, {0600, 0200}, {0755, 0200}},  // only the known bit comes over
      {{0755, -1}, {0600, -1}, {0600, 01777}},
      {{04755, -1}, {0600, -1}, {04600, 01777}},  // set-uid is outside perms
      {{0644, -1}, {0000, 0}, {0644, 0}},
  };
  for (const auto& c : overrides) EXPECT_EQ(PermOps::override(c.oldP, c.newP), c.override);

  // The mask of a diff holds the bits that changed, that the masks know and that perms covers.
  // From 0644 to 0664 only 020 changed, so the result is 0664 with mask 020, and equal values give
  // mask 0.
  struct DiffCase {
    Perm oldP, newP, diff;
  } diffs[] = {
      {{0644, -1}, {0644, -1}, {0644, 0}},
      {{0644, -1}, {0664, -1}, {0664, 020}},
      {{0644, 0200}, {0600, -1}, {0600, 0}},  // the change is in bits the old value did not know
      {{0700, 01777}, {0755, 01777}, {0755, 055}},
  };
  for (const auto& c : diffs) EXPECT_EQ(PermOps::diff(c.oldP, c.newP), c.diff);

  // strip() narrows the mask to perms and leaves the bits alone, set-uid included.
  EXPECT_EQ(PermOps::strip(Perm{04755, -1}), (Perm{04755, 01777}));

  // Masks that do not cover perms never compare similar.
  EXPECT_TRUE(PermOps::similar(Perm{0644, -1}, Perm{04644, 01777}));
  EXPECT_FALSE(PermOps::similar(Perm{0644, 0200}, Perm{0644, -1}));
  // The two modes differ in 04, which is inside perms, whereas the 04000 in the pair that passes
  // is outside it.
  EXPECT_FALSE(PermOps::similar(Perm{0644, -1}, Perm{0640, -1}));
}

TEST_F(PropsTest, PermissionTexts) {
  struct Case {
    std::int64_t perms;
    Perm p;
    // In the synced form a question mark stands for a bit the mask does not know. The literals are
    // split because two question marks followed by a minus sign form a trigraph, which a compiler
    // that honours them would replace by another character.
    std::string text, synced;
  } cases[] = {
      {01777, {0644, 01777}, "rw-r--r--", "rw-r--r--"},
      {01777, {01755, 01777}, "trwxr-xr-x", "trwxr-xr-x"},
      {-1, {04755, -1}, "S-rwxr-xr-x", "S-rwxr-xr-x"},
      {-1, {02000, -1}, "-s---------", "-s---------"},
      {0700, {0644, 0700}, "?rw-??????", "?rw-??????"},
      {01777, {0644, 0200}, "rw-r--r--", "??w" "???????"},
      {0200, {0644, 0200}, "read-write", "??w" "???????"},
      {0200, {0444, 0200}, "read-only", "??" "-???????"},
      {0200, {0644, 0}, "unknown permissions", "unknown permissions"},
      {01777, {0644, 0}, "unknown permissions", "unknown permissions"},
  };
  for (const auto& c : cases) {
    // Both texts depend on perms as well as on the value. The same {0644, 0200} reads as a full
    // mode under 01777 and as "read-write" under 0200.
    Prefs::set(permsPref(), c.perms);
    EXPECT_EQ(PermOps::toString(c.p), c.text) << std::oct << c.p.bits;
    EXPECT_EQ(PermOps::syncedPartsToString(c.p), c.synced) << std::oct << c.p.bits;
  }
}

TEST_F(PropsTest, SettingPermissionsWithAnEmptyMask) {
  Fspath root = tmpDir();
  Path f = file("f", 0644);
  // Shows that a mask of 0 is what a diff yields when nothing changed, which is the case the
  // update below stands for.
  Perm unchangedBits = PermOps::diff(Perm{0644, -1}, Perm{0644, -1});
  ASSERT_EQ(unchangedBits.mask, 0);

  t p = templateProps(0600, 0);
  set(root, f, setKind::Update, p);
  EXPECT_EQ(modeOf("f"), 0644);  // an update with nothing to change calls no chmod
  set(root, f, setKind::Set, p);
  EXPECT_EQ(modeOf("f"), 0600);  // a whole value is applied even with mask 0

  // With dontchmod on, even a whole value with a full mask leaves the mode at the 0600 set before.
  Prefs::set(dontchmodPref(), true);
  set(root, f, setKind::Set, templateProps(0640, -1));
  EXPECT_EQ(modeOf("f"), 0600);
}

TEST_F(PropsTest, OwnerAndGroupLookups) {
  Prefs::set(ownerPref(), true);
  Prefs::set(groupPref(), true);
  // The record is filled by hand, so the ids need not belong to a file. An id becomes a name when
  // the system knows one for it, and stays a number otherwise.
  System::stats s;
  s.st_uid = 1;  // daemon on Debian
  s.st_gid = 1;
  EXPECT_EQ(UidOps::get(s), (Id{NamedId{"daemon"}}));
  EXPECT_EQ(GidOps::get(s), (Id{NamedId{"daemon"}}));
  EXPECT_EQ(UidOps::toString(UidOps::get(s)), " user=daemon");
  s.st_uid = 0;  // never mapped through a name
  EXPECT_EQ(UidOps::get(s), (Id{NumericId{0}}));
  s.st_uid = 3999999;  // no such user
  EXPECT_EQ(UidOps::get(s), (Id{NumericId{3999999}}));
  EXPECT_EQ(GidOps::toString(Id{NumericId{12}}), " group=12");
  EXPECT_EQ(GidOps::toString(Id{IgnoredId{}}), "");

  // Group 2 would otherwise be looked up by name; with numericids on the number is kept as it is.
  Prefs::set(numericidsPref(), true);
  s.st_gid = 2;
  EXPECT_EQ(GidOps::get(s), (Id{NumericId{2}}));

  Prefs::set(ownerPref(), false);
  EXPECT_EQ(UidOps::get(s), (Id{IgnoredId{}}));

  // toNum() depends on neither preference: owner is off and numericids is on here, yet the name is
  // still resolved. An ignored id becomes -1, the value chown takes as "leave unchanged".
  EXPECT_EQ(UidOps::toNum(Id{NamedId{"daemon"}}), 1);
  EXPECT_EQ(UidOps::toNum(Id{IgnoredId{}}), -1);
  EXPECT_EQ(GidOps::toNum(Id{NumericId{7}}), 7);
  // Two kinds of name are refused: one the system does not know, and one that resolves to id 0.
  // Root is carried only as the number 0, which is also why get() above does not turn 0 into a
  // name.
  struct Bad {
    bool user;
    std::string name, text;
  } bad[] = {
      {true, "zintra-no-such-user", "No user zintra-no-such-user"},
      {false, "zintra-no-such-group", "No group zintra-no-such-group"},
      {true, "root", "Trying to map the non-root user root to user 0"},
      {false, "root", "Trying to map the non-root group root to group 0"},
  };
  for (const auto& b : bad) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered as a mapping
      try {
        b.user ? UidOps::toNum(Id{NamedId{b.name}}) : GidOps::toNum(Id{NamedId{b.name}});
        // ADD_FAILURE records the miss and lets the loop go on, where FAIL would leave the test at
        // the first bad name.
        ADD_FAILURE() << b.name;
      } catch (const Util::Transient& e) {
        EXPECT_EQ(e.text, b.text);
      }
    }
  }
}

// With owner on, similar() is equality with one exception: an ignored id is not similar even to
// itself. diff() gives the new id when the two differ and the ignored id when they are equal, so
// an unchanged owner carries no change.
TEST_F(PropsTest, OwnerSimilarity) {
  Id a = NamedId{"a"}, b = NamedId{"b"}, ign = IgnoredId{};
  EXPECT_TRUE(UidOps::similar(a, b));  // owner is off
  Prefs::set(ownerPref(), true);
  EXPECT_FALSE(UidOps::similar(a, b));
  EXPECT_TRUE(UidOps::similar(a, a));
  EXPECT_FALSE(UidOps::similar(ign, ign));
  EXPECT_EQ(UidOps::diff(a, a), ign);
  EXPECT_EQ(UidOps::diff(a, b), b);
}

TEST_F(PropsTest, SettingOwnerAndGroup) {
  // Giving a file to another user takes root privileges, so this test has to run with them. The
  // owner goes in as a name and the group as a number to cover both routes to an id, and mask 0
  // keeps chmod out of it.
  Fspath root = tmpDir();
  Path f = file("f", 0644);
  Prefs::set(ownerPref(), true);
  Prefs::set(groupPref(), true);
  t p = templateProps(0644, 0);
  p.owner = NamedId{"daemon"};
  p.group = NumericId{1};
  set(root, f, setKind::Update, p);
  struct stat sb;
  ::stat((dir_ + "/f").c_str(), &sb);
  EXPECT_EQ(sb.st_uid, 1u);
  EXPECT_EQ(sb.st_gid, 1u);
}

// A file swapped for a link before its properties are set: the link's
// target keeps its mode and owner.
TEST_F(PropsTest, SettingPropertiesOnALinkLeavesItsTargetAlone) {
  Fspath root = tmpDir();
  file("target", 0644);
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (dir_ + "/l").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat((dir_ + "/target").c_str(), &before), 0);
  t p = templateProps(0600, -1);
  try {
    set(root, Path::fromString("l"), setKind::Set, p);
    // Reached only if set() returns normally, and it ends the test there.
    FAIL() << "a mode was set through a link";
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.text.rfind("Error in setting permissions:\n", 0), 0u) << e.text;
  }
  EXPECT_EQ(modeOf("target"), 0644);

  Prefs::set(ownerPref(), true);
  Prefs::set(groupPref(), true);
  p = templateProps(0644, 0);
  // One above the present ids, so a chown that went through the link would show in the target's
  // status.
  p.owner = NumericId{static_cast<int>(before.st_uid) + 1};
  p.group = NumericId{static_cast<int>(before.st_gid) + 1};
  try {
    set(root, Path::fromString("l"), setKind::Update, p);
  } catch (const Util::Transient&) {
    // Not ours to give away: the target must be untouched all the same.
  }
  struct stat after;
  ASSERT_EQ(::stat((dir_ + "/target").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // A link that "follow" names stands for its target.
  Pred::intern(Path::followPred(), {"Path l"});
  set(root, Path::fromString("l"), setKind::Set, templateProps(0600, -1));
  Pred::intern(Path::followPred(), {});
  EXPECT_EQ(modeOf("target"), 0600);
}

// Two records that differ only in length have to hash alike, while a change to the mode, the owner
// or the time must alter the hash in these examples.
TEST_F(PropsTest, HashIgnoresLengthButNotTheRest) {
  t a = templateProps(0644, -1);
  t b = setLength(a, 12345);
  EXPECT_EQ(hash(a, 0), hash(b, 0));
  t c = a;
  c.perm.bits = 0600;
  EXPECT_NE(hash(a, 0), hash(c, 0));
  t d = a;
  d.owner = NamedId{"x"};
  EXPECT_NE(hash(a, 0), hash(d, 0));
  EXPECT_NE(hash(a, 0), hash(withTime(synced(0)), 0));
  // The result stays within 30 bits, from 0 up to but not including 1 << 30, for a large seed as
  // well.
  EXPECT_GE(hash(d, 987654321), 0);
  EXPECT_LT(hash(d, 987654321), 1 << 30);
  // combine is 17 x + 257 h kept to 30 bits, in two's complement.
  EXPECT_EQ(combine(1, 0), 17);
  EXPECT_EQ(combine(0, 1), 257);
  // 17 times -1 is -17, which in 30 bits is 0x40000000 - 17, the same as 0x3FFFFFFF - 16.
  EXPECT_EQ(combine(-1, 0), 0x3FFFFFFF - 16);
}

TEST_F(PropsTest, RecordOperations) {
  Prefs::set(timesPref(), true);
  t oldP = withTime(synced(1000));
  t newP = withTime(unsynced(5000));
  newP.perm = Perm{0600, 0200};
  newP.length = 7;
  t o = override(oldP, newP);
  EXPECT_EQ(o.perm, (Perm{0644, 0200}));  // 0o200 from the new value, the rest old
  EXPECT_EQ(o.time, unsynced(1000));  // an unsynced new time keeps the old seconds
  EXPECT_EQ(o.length, 7);
  EXPECT_EQ(override(oldP, withTime(synced(2000))).time, synced(2000));

  // A new time within the tolerance is no change, so diff() returns it as unsynced but keeps its
  // seconds, 1001. A time 1000 seconds away comes back synced.
  EXPECT_EQ(diff(oldP, withTime(synced(1001))).time, unsynced(1001));
  EXPECT_EQ(diff(oldP, withTime(synced(2000))).time, synced(2000));

  Prefs::set(timesPref(), false);
  // With times off, strip() turns a synced time into an unsynced one with the same seconds.
  EXPECT_EQ(strip(oldP).time, unsynced(1000));
  EXPECT_TRUE(similar(oldP, withTime(synced(2000))));
}

TEST_F(PropsTest, AccessorsAndDirectoryStamps) {
  t s = withTime(synced(10));
  // setTime() leaves a synced time alone and replaces the seconds only of an unsynced one.
  EXPECT_EQ(setTime(s, 99), s);
  EXPECT_EQ(Props::time(setTime(withTime(unsynced(10)), 99)), 99);
  EXPECT_EQ(perms(templateProps(0751, 0)), 0751);

  // A directory has no size of its own here, so its length field holds the mark: the sum of stamp
  // and inode. Stamp 1000 and inode 5 store 1005, and the directory counts as unchanged while the
  // same sum comes out again. The second half of the pair tells whether the length had to be
  // rewritten, which is false on the repeat.
  t zero = setLength(s, 0);
  EXPECT_FALSE(dirMarkedUnchanged(zero, 0, 0));  // stamp + inode = 0 never counts
  auto [marked, changed] = setDirChangeFlag(zero, 1000, 5);
  EXPECT_TRUE(changed);
  EXPECT_EQ(marked.length, 1005);
  EXPECT_TRUE(dirMarkedUnchanged(marked, 1000, 5));
  EXPECT_FALSE(setDirChangeFlag(marked, 1000, 5).second);
  // A stamp above 0 keeps the sum away from 0 for any inode number.
  EXPECT_GT(freshDirStamp(), 0);
}

TEST_F(PropsTest, Texts) {
  t p = templateProps(0644, -1);
  p.length = 1234;
  p.time = synced(1000);
  std::string when = Util::time2string(1000);
  EXPECT_EQ(toString(p), "modified on " + when + "  size 1234      rw-r--r--");
  EXPECT_EQ(syncedPartsToString(p), "modified at " + when + " (1000.000000)  size 1234      --rw-r--r--");
  // The synced text leaves out a time that is unsynced, and the owner appears once it is not
  // ignored. The mode has two more places than in toString() because its mask of -1 also knows
  // set-uid and set-gid.
  p.time = unsynced(1000);
  p.owner = NamedId{"bob"};
  EXPECT_EQ(syncedPartsToString(p), "  size 1234      --rw-r--r-- user=bob");

  // After the F come four bytes of type and four of creator, and a short string is filled up with
  // zero bytes. When all eight are zero nothing is printed. Unprintable bytes appear as three
  // decimal digits, so 0x7f gives \127. Strings with zero bytes inside need an explicit length,
  // and "abcd" is added separately because its letters would be read as part of the hex escape.
  struct Finder {
    std::optional<std::string> s;
    std::string text;
  } finders[] = {
      {std::nullopt, ""},
      {"", ""},
      {"F", ""},
      {"D\1\2", ""},
      {std::string("F\0\0\0\0\0\0\0\0\1", 10), ""},
      {"FTEXTttxt", " TEXT ttxt"},
      {"FAB", " AB\\000\\000 \\000\\000\\000\\000"},
      {std::string("F\"\\\n\x7f") + "abcd", " \\\"\\\\\\n\\127 abcd"},
  };
  for (const auto& f : finders) EXPECT_EQ(FinderOps::toString(f.s), f.text);
}

TEST_F(PropsTest, CheckReportsWhatDidNotTake) {
  Fspath root = tmpDir();
  Path f = file("f", 0644);
  // The status is taken once and nothing is set on the file, so check() compares it with wanted
  // values that were never applied.
  System::stats s = Fs::lstat(Fspath::concat(root, f));
  try {
    check(root, f, s, templateProps(0600, -1));
    FAIL();
  } catch (const Util::Transient& e) {
    // The suggested perms is the present one without the bits that did not take: 0600 and 0644
    // differ in 044, and 01777 without 044 is 01733.
    EXPECT_EQ(e.text, "Failed to set permissions of file " + dir_ +
                          "/f to --rw-------: the permissions was set to --rw-r--r-- instead. The filesystem probably "
                          "does not support all permission bits. If this is a FAT filesystem, you should set the "
                          "\"fat\" option to true. Otherwise, you should probably set the \"perms\" option to "
                          "0o1733 (or to 0 if you don't need to synchronize permissions).");
  }
  Prefs::set(timesPref(), true);
  // The mode in withTime() equals the file's 0644, so the permission check passes and the time is
  // what fails. Only fixed parts of the message are compared because the time in it changes from
  // run to run.
  t wanted = withTime(synced(s.st_mtime_ + 100));
  try {
    check(root, f, s, wanted);
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_TRUE(Util::startswith(e.text, "Failed to set modification time of file " + dir_ + "/f to ")) << e.text;
    EXPECT_NE(e.text.find(": the time was set to "), std::string::npos);
  }
  check(root, f, s, withTime(synced(s.st_mtime_ + 1)));  // within the tolerance
}

TEST_F(PropsTest, SettingTimesKeepsNanoseconds) {
  Fspath root = tmpDir();
  Path f = file("f", 0444);
  // A quarter of a second is exact in binary, so the comparison does not suffer from rounding.
  // Mask 0 leaves the mode alone, and the read-only file shows that setting times needs no write
  // permission.
  t p = withTime(synced(1000.25));
  p.perm = Perm{0, 0};
  set(root, f, setKind::Update, p);
  System::stats s = Fs::lstat(Fspath::concat(root, f));
  EXPECT_DOUBLE_EQ(s.st_mtime_, 1000.25);
  EXPECT_EQ(modeOf("f"), 0444);
}

TEST_F(PropsTest, GetReadsTheStatusRecord) {
  Prefs::set(timesPref(), true);
  System::stats s;
  s.st_kind = System::file_kind::regular;
  s.st_perm = 0640;
  s.st_size = 42;
  s.st_mtime_ = 77.5;
  // The mask comes from perms, 01777 by default. A regular file gets a synced time and its size,
  // while the directory below gets an unsynced time and length 0.
  t p = get(s, Osx::defaultInfos(Fileinfo::typ::FILE));
  EXPECT_EQ(p.perm, (Perm{0640, 01777}));
  EXPECT_EQ(p.time, synced(77.5));
  EXPECT_EQ(p.length, 42);
  EXPECT_FALSE(p.finderType);  // rsrc-aux is off
  EXPECT_EQ(p.owner, (Id{IgnoredId{}}));
  s.st_kind = System::file_kind::directory;
  p = get(s, Osx::defaultInfos(Fileinfo::typ::DIRECTORY));
  EXPECT_EQ(p.time, unsynced(77.5));
  EXPECT_EQ(p.length, 0);
}

TEST_F(PropsTest, InitAndValidation) {
  validatePrefs();
  Prefs::set(dontchmodPref(), true);
  try {
    validatePrefs();
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text, "If the 'dontchmod' preference is set, the 'perms' preference should be 0");
  }
  // Setting perms to 0 resolves the conflict, so dontchmod may stay on.
  Prefs::set(permsPref(), std::int64_t{0});
  validatePrefs();

  Prefs::resetToDefaults();
  Prefs::set(ownerPref(), true);
  // init(true) narrows perms to the owner's write bit and switches owner off, although both were
  // set otherwise. init(false) below turns a perms of -1 into 07777.
  init(true);
  EXPECT_EQ(Prefs::read(permsPref()), 0200);
  EXPECT_FALSE(Prefs::read(ownerPref()));
  Prefs::set(permsPref(), std::int64_t{-1});
  init(false);
  EXPECT_EQ(Prefs::read(permsPref()), 07777);
}

TEST_F(PropsTest, TemplatesFollowTheUmask) {
  // umask can be read only by setting it, so the old value is put back at once. With a umask of
  // 022 the templates become 0644, 0755 and 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(defaultFileProps().perm, (Perm{static_cast<int>(0666 & ~mask), -1}));
  EXPECT_EQ(defaultDirProps().perm, (Perm{static_cast<int>(0777 & ~mask), -1}));
  EXPECT_EQ(ownerOnlyFileProps().perm, (Perm{static_cast<int>(0600 & ~mask), -1}));
  EXPECT_EQ(dummy().perm, (Perm{0, 0}));
  EXPECT_EQ(dummy().length, -1);
}

TEST_F(PropsTest, CodecRoundTrip) {
  t p = templateProps(0755, 0200);
  p.owner = NamedId{"bob"};
  p.group = NumericId{12};
  p.time = synced(1.5);
  // The explicit length keeps the zero byte and what follows it, so the codec must not stop at a
  // zero. The negative length tests the sign.
  p.finderType = std::string("FTEXT\0ttxt", 10);
  p.length = -7;
  EXPECT_EQ(Codec::decodeString<t>(Codec::encodeString(p)), p);
}

// Packed props give back every field, and two are equal exactly when
// their props are, whichever field differs.
TEST_F(PropsTest, PackedPropsKeepEveryFieldAndCompareAsTheirValue) {
  t base = templateProps(0644, -1);
  base.time = synced(1700000000.123456789);
  base.length = 4096;
  // Copies the base and changes one field, so each such case differs from the base in exactly one
  // place.
  auto with = [&](auto change) {
    t p = base;
    change(p);
    return p;
  };
  const std::vector<t> cases = {
      base,
      with([](t& p) { p.time = synced(1700000000.5); }),
      with([](t& p) { p.time = UnsyncedTime{1700000000.123456789}; }),
      with([](t& p) { p.length = -1; }),
      with([](t& p) { p.perm = Perm{0600, 0777}; }),
      with([](t& p) { p.owner = NamedId{"a-rather-long-owner-name-beyond-any-small-buffer"}; }),
      with([](t& p) { p.owner = NumericId{1000}; }),
      with([](t& p) { p.group = NumericId{1000}; }),
      with([](t& p) { p.finderType = std::string("TEXT\0ttxt", 9); }),
      dummy(),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Packed a(cases[i]);
    EXPECT_EQ(a.get(), cases[i]) << i;
    EXPECT_EQ(a.length(), cases[i].length) << i;
    EXPECT_EQ(a.hash(7), hash(cases[i], 7)) << i;
    EXPECT_EQ(Codec::encodeString(a), Codec::encodeString(cases[i])) << i;
    // Compares every pair, so cases that share a number in different fields, such as owner 1000
    // and group 1000, must still be unequal.
    for (std::size_t j = 0; j < cases.size(); ++j) EXPECT_EQ(a == Packed(cases[j]), i == j) << i << " " << j;
  }
  EXPECT_EQ(Packed().get(), dummy());
}

}  // namespace

namespace {

// What the preferences of this module say to the user.
TEST(PropsPrefs, SummariesAndDocumentation) {
  // The summary must match in full, while inDoc needs only to occur somewhere in the long
  // documentation.
  struct Case {
    std::string name;
    std::string summary;
    bool basic;
    std::string inDoc;
  } cases[] = {
      {"perms", "part of the permissions which is synchronized", true, "set-uid and set-gid"},
      {"dontchmod", "when set, never use the chmod system call", false, "chmod"},
      {"numericids", "don't map uid/gid values by user/group names", false, "never mapped"},
      {"owner", "synchronize owner", true, "owner"},
      {"group", "synchronize group attributes", true, "group"},
      {"times", "synchronize modification times", true, "not directory"},
  };
  for (const auto& c : cases) {
    Prefs::Documentation d = Prefs::documentation(c.name);
    EXPECT_EQ(d.summary, c.summary) << c.name;
    EXPECT_EQ(d.basic, c.basic) << c.name;
    EXPECT_NE(d.doc.find(c.inDoc), std::string::npos) << c.name << ": " << d.doc;
  }
  EXPECT_EQ(Prefs::canonicalName("numericIds"), "numericids");
  // Reads the registered defaults rather than current values, since this test has no fixture to
  // reset them.
  EXPECT_EQ(Prefs::readDefault(Props::permsPref()), 01777);
  EXPECT_FALSE(Prefs::readDefault(Props::timesPref()));
  EXPECT_FALSE(Prefs::readDefault(Props::dontchmodPref()));
  EXPECT_FALSE(Prefs::readDefault(Props::numericidsPref()));
  EXPECT_FALSE(Prefs::readDefault(Props::ownerPref()));
  EXPECT_FALSE(Prefs::readDefault(Props::groupPref()));
  // The documentation of perms names -1, fat, 0 and dontchmod.
  std::string perms = Prefs::documentation("perms").doc;
  for (const char* w : {"-1", "fat", "$0$", "dontchmod"}) EXPECT_NE(perms.find(w), std::string::npos) << w;
}

}  // namespace
