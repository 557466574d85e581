/*
 * Checks how replica roots are printed and ordered, how two replica states become an action and a
 * transfer length, and how update descriptions pass through the codec. Small builders make the
 * inputs: content and item assemble a difference between two replicas, while changedFile makes one
 * side's update with or without an archived state. The values they use differ on purpose, so a
 * result shows which side or which archive it was taken from. The codec tests first round-trip a
 * tree of updates, then compare another with fixed bytes, and last feed malformed names, paths and
 * fingerprints to the decoder.
 */
#include "fs/common.hpp"

#include <gtest/gtest.h>

#include "zbase/util.hpp"

namespace {

using namespace Common;
using Fileinfo::typ;
using RS = replicaStatus;

root local(const std::string& p) { return root{LocalHost{}, Fspath::fromTrusted(p)}; }
root remote(const std::string& h, const std::string& p) { return root{RemoteHost{h}, Fspath::fromTrusted(p)}; }

TEST(Common, Roots) {
  // The text is two slashes, the host, one slash and then the path, so the path's own leading
  // slash gives the second pair.
  EXPECT_EQ(root2string(remote("h", "/x")), "//h//x");
  EXPECT_EQ(root2string(local("/x")), "/x");
  EXPECT_EQ(root2hostname(local("/x")), "local");
  EXPECT_EQ(root2hostname(remote("h", "/x")), "h");

  struct Case {
    root a, b;
    // Compared with EXPECT_EQ, so the result has to be exactly -1, 0 or 1 and not just carry the
    // right sign.
    int order;
  } cases[] = {
      {local("/z"), remote("a", "/a"), -1},  // local first, whatever the paths
      {remote("a", "/a"), local("/z"), 1},
      {remote("a", "/z"), remote("b", "/a"), -1},  // host names before paths
      {remote("b", "/a"), remote("b", "/b"), -1},
      {remote("B", "/a"), remote("a", "/a"), -1},  // bytes, not case-folded
      {local("/a"), local("/b"), -1},
      {local("/a"), local("/a"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareRoots(c.a, c.b), c.order) << root2string(c.a) << " " << root2string(c.b);

  // The paths on the two hosts run against the host order: "/2" on a has to come before "/1" on b,
  // which a sort by path alone would reverse.
  std::vector<root> sorted = sortRoots({remote("b", "/1"), local("/y"), remote("a", "/2"), local("/x")});
  std::vector<std::string> texts;
  for (const auto& r : sorted) texts.push_back(root2string(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"/x", "/y", "//a//2", "//b//1"}));
}

TEST(Common, Directions) {
  EXPECT_EQ(direction2string(Merge{}), "merge");
  EXPECT_EQ(direction2string(Replica1ToReplica2{}), "replica1 to replica2");
  EXPECT_EQ(direction2string(Replica2ToReplica1{}), "replica2 to replica1");
  EXPECT_EQ(direction2string(Conflict{"both changed"}), "conflict");
  // The alternative held decides, not the reason: a conflict with an empty text is still a
  // conflict.
  EXPECT_TRUE(isConflict(Conflict{""}));
  EXPECT_FALSE(isConflict(Merge{}));
}

// The length serves as a label: it tells which side or which archive a props value came from.
Props::t sized(std::int64_t n) { return Props::setLength(Props::templateProps(0644, -1), n); }

// Both the props and updateSize carry the same byte count, so a length taken from either one
// agrees.
replicaContent content(typ kind, RS status, std::int64_t bytes) {
  replicaContent rc;
  rc.kind = kind;
  rc.changeStatus = status;
  rc.props = sized(bytes);
  rc.updateSize = {1, bytes};
  return rc;
}

// Puts one path on both sides and leaves the error lists empty. The current direction d and the
// default direction def are separate values, which the file type test below relies on.
reconItem item(const replicaContent& c1, const replicaContent& c2, direction d, direction def = Merge{}) {
  reconItem it;
  it.firstPath = it.secondPath = Path::fromString("a");
  it.outcome = Different{replicaDiff{c1, c2, {}, {}, d, def}};
  return it;
}

TEST(Common, ActionsAndLengths) {
  // The source's status is looked at first: a deleted source means Delete whatever the other side
  // did. When at least one side changed only its props and the other did that or nothing, SetProps
  // is enough. The remaining rows need the contents, so a props change against a deleted target is
  // a Copy.
  struct Case {
    RS source, other;
    itemAction action;
  } actions[] = {
      {RS::Deleted, RS::Modified, itemAction::Delete},   {RS::Deleted, RS::Unchanged, itemAction::Delete},
      {RS::PropsChanged, RS::Unchanged, itemAction::SetProps}, {RS::Unchanged, RS::PropsChanged, itemAction::SetProps},
      {RS::PropsChanged, RS::PropsChanged, itemAction::SetProps}, {RS::PropsChanged, RS::Deleted, itemAction::Copy},
      {RS::Modified, RS::Unchanged, itemAction::Copy},    {RS::Created, RS::Created, itemAction::Copy},
      {RS::Unchanged, RS::Modified, itemAction::Copy},
  };
  for (const auto& c : actions) {
    replicaContent s = content(typ::FILE, c.source, 100), o = content(typ::FILE, c.other, 7);
    EXPECT_EQ(riAction(s, o), c.action);
    // Setting props transfers nothing. Otherwise the length is the source's 100 and not the
    // target's 7, and this holds for the Delete rows as well.
    EXPECT_EQ(rcLength(s, o), c.action == itemAction::SetProps ? 0 : 100);
  }

  replicaContent mod1 = content(typ::FILE, RS::Modified, 100), un2 = content(typ::FILE, RS::Unchanged, 7);
  // The direction picks the source, so the same pair costs 100 one way and 7 the other. Merge,
  // conflict and problem items have no source to copy from and count as 0.
  struct LengthCase {
    reconItem it;
    std::int64_t length;
  } lengths[] = {
      {item(mod1, un2, Replica1ToReplica2{}), 100},
      {item(mod1, un2, Replica2ToReplica1{}), 7},
      {item(mod1, un2, Merge{}), 0},
      {item(mod1, un2, Conflict{"x"}), 0},
      // Only properties changed: nothing to transfer in either direction.
      {item(content(typ::FILE, RS::PropsChanged, 100), un2, Replica1ToReplica2{}), 0},
      {item(content(typ::FILE, RS::PropsChanged, 100), un2, Replica2ToReplica1{}), 0},
      {reconItem{Path(), Path(), Problematic{"bad"}}, 0},
  };
  for (const auto& c : lengths) EXPECT_EQ(riLength(c.it), c.length);

  // Files and directories report the length in their props, even when the file's data is
  // unchanged. Links and deletions count as 0.
  EXPECT_EQ(ucLength(FileContent{sized(5), DataUnchanged{}}), 5);
  EXPECT_EQ(ucLength(DirContent{sized(9), {}, dirPropsChange::DirPropsSame, false}), 9);
  EXPECT_EQ(ucLength(SymlinkContent{"t"}), 0);
  EXPECT_EQ(ucLength(NoContent{}), 0);
  EXPECT_EQ(uiLength(Updated{FileContent{sized(5), DataUnchanged{}}, NotArchived{}}), 5);
  EXPECT_EQ(uiLength(NoChange{}), 0);
  EXPECT_EQ(uiLength(ScanError{"x"}), 0);
}

TEST(Common, ItemQueries) {
  replicaContent absent = content(typ::ABSENT, RS::Deleted, 0), file = content(typ::FILE, RS::Modified, 3);
  // Side 1 is absent here. An item still set to Merge counts as a deletion, but once a direction
  // is given the absent side must be the source: copying replica 2 back restores the file.
  EXPECT_TRUE(isDeletion(item(absent, file, Merge{})));
  EXPECT_TRUE(isDeletion(item(absent, file, Replica1ToReplica2{})));
  EXPECT_FALSE(isDeletion(item(absent, file, Replica2ToReplica1{})));
  EXPECT_TRUE(isDeletion(item(file, absent, Replica2ToReplica1{})));
  // A conflict deletes nothing, even with both sides absent.
  EXPECT_FALSE(isDeletion(item(absent, absent, Conflict{"x"})));
  EXPECT_FALSE(isDeletion(reconItem{Path(), Path(), Problematic{"bad"}}));

  reconItem problem{Path(), Path(), Problematic{"bad"}};
  EXPECT_TRUE(problematic(problem));
  EXPECT_TRUE(problematic(item(file, file, Conflict{"x"})));
  EXPECT_FALSE(problematic(item(file, file, Merge{})));
  reconItem withErrors = item(file, file, Merge{});
  // std::get throws if the outcome holds another alternative; item makes a Different each time, so
  // the access holds.
  std::get<Different>(withErrors.outcome).diff.errorList2.push_back("oops");
  // Errors below an item that can still be carried out make it only partly problematic, while an
  // item that is a problem as a whole satisfies both queries.
  EXPECT_FALSE(problematic(withErrors));
  EXPECT_TRUE(partiallyProblematic(withErrors));
  EXPECT_TRUE(partiallyProblematic(problem));

  replicaContent dir = content(typ::DIRECTORY, RS::Created, 0);
  EXPECT_EQ(riFileType(problem), "nonexistent");
  // The default direction decides the type, not the current one: def points from replica 2 to
  // replica 1, so the source is the directory although d says the reverse.
  EXPECT_EQ(riFileType(item(file, dir, Replica1ToReplica2{}, Replica2ToReplica1{})), "dir");
  // With a conflict as default there is no source, and side 1's type is used.
  EXPECT_EQ(riFileType(item(file, dir, Replica2ToReplica1{}, Conflict{"x"})), "file");
  EXPECT_EQ(rcType(absent), "nonexistent");
}

// Pairs the digest of the contents with the dummy, which stands in the second place for the
// resource fork.
Os::fullfingerprint fp(const std::string& s) { return {Fingerprint::string(s), Fingerprint::dummy()}; }

// The archived length, text and resource stamp differ from the new ones, so a check can tell the
// archive's values from the update's.
updateInfo changedFile(std::int64_t len, const std::string& contents, bool archived) {
  DataChanged dc{fp(contents), Fileinfo::ByInode{3}, Osx::Stamp::NoRess{}};
  archivedState a = NotArchived{};
  if (archived) a = WasArchived{typ::FILE, sized(1), fp("archived"), Osx::Stamp::HfsFork{4}};
  return Updated{FileContent{sized(len), dc}, a};
}

TEST(Common, FileInfosForDiffs) {
  // Carries neither a fingerprint nor an archived state of its own, so what is missing can come
  // only from the other side's archive.
  updateInfo unchangedData = Updated{FileContent{sized(2), DataUnchanged{}}, NotArchived{}};
  {
    auto [p1, f1, r1, p2, f2, r2] = fileInfos(NoChange{}, changedFile(5, "new", true));
    EXPECT_EQ(p1, sized(1));  // side 1 as the archive had it
    EXPECT_EQ(f1, fp("archived"));
    EXPECT_EQ(r1, (Osx::ressStamp{Osx::Stamp::HfsFork{4}}));
    EXPECT_EQ(p2, sized(5));
    EXPECT_EQ(f2, fp("new"));
  }
  {
    auto [p1, f1, r1, p2, f2, r2] = fileInfos(changedFile(5, "new", true), unchangedData);
    EXPECT_EQ(f1, fp("new"));
    EXPECT_EQ(f2, fp("archived"));
  }
  {
    // Both sides bring their own new contents, so no archived state is needed.
    auto [p1, f1, r1, p2, f2, r2] = fileInfos(changedFile(5, "one", false), changedFile(6, "two", false));
    EXPECT_EQ(f1, fp("one"));
    EXPECT_EQ(f2, fp("two"));
    EXPECT_EQ(p2, sized(6));
  }
  // The last two rows do have an archived state on side 2, yet they fail too: an error or a
  // deletion on side 1 leaves no file to compare.
  updateInfo cases[][2] = {
      {NoChange{}, NoChange{}},
      {NoChange{}, changedFile(5, "x", false)},  // nothing archived to show for side 1
      {ScanError{"e"}, changedFile(5, "x", true)},
      {Updated{NoContent{}, NotArchived{}}, changedFile(5, "x", true)},
  };
  for (const auto& c : cases) {
    try {
      fileInfos(c[0], c[1]);
      ADD_FAILURE();
    } catch (const Util::Transient& e) {
      EXPECT_EQ(e.text, "Can't diff");
    }
  }
}

TEST(Common, UpdateInfoTravelsThroughTheCodec) {
  DirContent inner{sized(0), {}, dirPropsChange::DirPropsChanged, true};
  inner.children.emplace_back(Name::fromString("gone"), Updated{NoContent{}, WasArchived{typ::SYMLINK, sized(0),
                                                                                        Os::dummyFullfingerprint(),
                                                                                        Osx::Stamp::NoRess{}}});
  DirContent outer{sized(0), {}, dirPropsChange::DirPropsSame, false};
  outer.children.emplace_back(Name::fromString("f"), changedFile(5, "x", true));
  outer.children.emplace_back(Name::fromString("sub"), Updated{inner, NotArchived{}});
  outer.children.emplace_back(Name::fromString("l"), Updated{SymlinkContent{"target"}, NotArchived{}});
  outer.children.emplace_back(Name::fromString("err"), ScanError{"failed"});
  outer.children.emplace_back(Name::fromString("same"), NoChange{});
  // A pseudo fingerprint has a byte form of another size than a digest, so the codec has to keep
  // its extent as well as its contents.
  DataChanged pseudo{Os::pseudoFingerprint("a/b", 12), Fileinfo::ByCtime{0.0},
                     Osx::Stamp::AppleDoubleFork{5, 1.5, 0.0, 300}};
  outer.children.emplace_back(Name::fromString("p"), Updated{FileContent{sized(12), pseudo}, NotArchived{}});
  updateInfo u = Updated{outer, WasArchived{typ::DIRECTORY, sized(77), Os::dummyFullfingerprint(),
                                            Osx::Stamp::NoRess{}}};

  std::string bytes = Codec::encodeString(u);
  EXPECT_EQ(Codec::decodeString<updateInfo>(bytes), u);
  // Losing the last byte must raise an error and not yield a shorter value.
  EXPECT_THROW(Codec::decodeString<updateInfo>(bytes.substr(0, bytes.size() - 1)), Codec::DecodeError);

  root r = remote("host", "/home/a");
  root back = Codec::decodeString<root>(Codec::encodeString(r));
  EXPECT_EQ(root2string(back), "//host//home/a");
}

// Update descriptions in memory are packed (props interned, the archived
// state boxed), but peers read the field-by-field form: these bytes were
// written by the unpacked types, so any drift in the wire form shows here.
TEST(Common, UpdateInfoBytesAreThoseOfTheUnpackedForm) {
  // Owner by name and group by number, so both forms of id are written.
  Props::t named = Props::setLength(Props::templateProps(0751, -1), 4096);
  named.owner = Props::NamedId{"someone"};
  named.group = Props::NumericId{42};
  named.time = Props::SyncedTime{1700000000.25};
  named.finderType = std::string("TEXTR*ch");
  Props::t unsynced = sized(3);
  unsynced.time = Props::UnsyncedTime{12.5};
  DirContent d{named, {}, dirPropsChange::DirPropsChanged, false};
  d.children.emplace_back(Name::fromString("f"),
                          Updated{FileContent{unsynced, DataChanged{fp("x"), Fileinfo::ByInode{7}, Osx::Stamp::HfsFork{9}}},
                                  WasArchived{typ::FILE, named, Os::pseudoFingerprint("a/b", 12),
                                              Osx::Stamp::AppleDoubleFork{5, 1.5, 0.0, 300}}});
  d.children.emplace_back(Name::fromString("g"), Updated{FileContent{sized(0), DataUnchanged{}}, NotArchived{}});
  // The props named and unsynced each occur twice in the tree. Both occurrences must be written in
  // full, although equal props may share storage in memory.
  const updateInfo u = Updated{d, WasArchived{typ::DIRECTORY, unsynced, Os::dummyFullfingerprint(), Osx::Stamp::NoRess{}}};
  const std::string bytes = Codec::encodeString(u);
  std::string hex;
  // The bytes are read as unsigned char because a negative char would give a negative index. Each
  // byte yields its high digit, then its low one: 0xff becomes "ff".
  for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  // Fixed bytes catch a change made alike in the encoder and the decoder, which a round trip would
  // let through.
  EXPECT_EQ(hex,
            "0102e9010000ffffffff0107000000736f6d656f6e65022a0000000000001040fc54d941010800000054455854522a636800100000"
            "000000000200000001000000660101a4010000ffffffff000001000000000000294000030000000000000001100000009dd4e461"
            "268c8034f5c8564e155c67a60000000000070000000109000000000000000101e9010000ffffffff0107000000736f6d656f6e65"
            "022a0000000000001040fc54d941010800000054455854522a63680010000000000000160000004c454e313240a7e86136543b01"
            "9d72468ceebf71fb8e00000000020500000000000000000000000000f83f00000000000000002c01000000000000010000006701"
            "01a4010000ffffffff0000010000000000000000000000000000000000000001000102a4010000ffffffff000001000000000000"
            "2940000300000000000000000000000000000000");
  EXPECT_EQ(Codec::decodeString<updateInfo>(bytes), u);
}

TEST(Common, DecodingRefusesBadNamesAndPaths) {
  // Names, paths and fingerprints share the wire form of a plain string, so encoding a raw string
  // hands the typed decoder text that the type itself would not hold.
  auto asString = [](const std::string& s) { return Codec::encodeString(s); };
  // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a".
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)})
    EXPECT_THROW(Codec::decodeString<Name>(asString(bad)), Codec::DecodeError) << bad;
  EXPECT_EQ(Codec::decodeString<Name>(asString("ok")).toString(), "ok");
  for (std::string bad : {"/a", "a//b", "a/", "a/../b", "./a"})
    EXPECT_THROW(Codec::decodeString<Path>(asString(bad)), Codec::DecodeError) << bad;
  EXPECT_EQ(Codec::decodeString<Path>(asString("a/b")).toString(), "a/b");
  // The empty path is valid, unlike the empty name.
  EXPECT_EQ(Codec::decodeString<Path>(asString("")).toString(), "");
  // Absolute paths must start with a slash and not end with one; "/" alone is the exception.
  for (std::string bad : std::vector<std::string>{"", "rel", "/a/", std::string("/a\0", 3)})
    EXPECT_THROW(Codec::decodeString<Fspath>(asString(bad)), Codec::DecodeError) << bad;
  EXPECT_EQ(Codec::decodeString<Fspath>(asString("/")).toString(), "/");
  // Starts like a pseudo fingerprint but has no number, separator or digest after it, and at four
  // bytes it is no digest either.
  EXPECT_THROW(Codec::decodeString<Fingerprint::t>(asString("LENx")), Codec::DecodeError);
}

}  // namespace
