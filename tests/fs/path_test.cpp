/*
 * Pins the rules for relative paths (Path), single components (Name) and absolute paths (Fspath),
 * along with two slash helpers. Text enters through fromString, which normalises or refuses it,
 * through fromTrusted, which takes it unchecked, or through the codec, which checks it on
 * decoding. Other operations then split, join and edit values already in that form. Windows
 * behaviour is tested on any host by overriding the platform for a scope.
 */
#include "fs/path.hpp"

#include <gtest/gtest.h>

#include "fs/fileutil.hpp"
#include "fs/fspath.hpp"
#include "fs/pred.hpp"
#include "support/codec.hpp"
#include "support/raised.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

using TestSupport::transientText;

// Empty and "." components vanish, so "a//b/./c/" becomes "a/b/c" and "./" becomes the empty path.
// Three dots are an ordinary name, and a backslash is an ordinary character off Windows.
TEST(Path, FromStringNormalises) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b/./c/", "a/b/c"}, {".", ""}, {"./", ""}, {"", ""}, {"a/.../b", "a/.../b"}, {"a\\b", "a\\b"}, {"x///", "x"},
  };
  for (auto& c : cases) EXPECT_EQ(Path::fromString(c.in).toString(), c.out) << c.in;
}

// ".." is refused even where it could be resolved, as in "a/../b", and the message quotes the
// input unchanged.
TEST(Path, FromStringRefusesAbsoluteAndParent) {
  EXPECT_EQ(transientText([] { Path::fromString("a/../b"); }),
            "Reference to parent directory '..' not allowed in path 'a/../b'");
  EXPECT_EQ(transientText([] { Path::fromString("a/.."); }),
            "Reference to parent directory '..' not allowed in path 'a/..'");
  EXPECT_EQ(transientText([] { Path::fromString("/x"); }), "The path '/x' is not a relative path");
}

// Backslashes become slashes before the path is judged. "c:x" has no slash after the colon and
// counts as relative, while "c:/x" is absolute. The messages differ: the absolute-path one shows
// the converted text, the ".." one the original.
TEST(Path, FromStringOnWindows) {
  Util::ScopedOsKind win(Util::OsKind::Win32);
  struct Case {
    const char* in;
    const char* out;
  } ok[] = {{"a\\b", "a/b"}, {"c:x", "c:x"}, {"a\\\\b\\", "a/b"}, {".\\a", "a"}};
  for (auto& c : ok) EXPECT_EQ(Path::fromString(c.in).toString(), c.out) << c.in;
  struct Bad {
    const char* in;
    const char* text;
  } bad[] = {
      {"C:\\x", "The path 'C:/x' is not a relative path"},
      {"\\x", "The path '/x' is not a relative path"},
      {"c:/x", "The path 'c:/x' is not a relative path"},
      {"/x", "The path '/x' is not a relative path"},
      {"a\\..\\b", "Reference to parent directory '..' not allowed in path 'a\\..\\b'"},
  };
  for (auto& b : bad) EXPECT_EQ(transientText([&] { Path::fromString(b.in); }), b.text) << b.in;
}

TEST(Path, FollowLinkOnlyOffNativeWindows) {
  // followPred is a global preference, so it is reset even if the test is left early.
  struct Reset {
    ~Reset() { Prefs::resetToDefaults(); }
  } reset;
  // This pattern matches every path used here, so the answers below depend on the platform alone.
  Pred::intern(Path::followPred(), {"Regex .*"});
  EXPECT_TRUE(Path::followLink(Path::fromString("a/b")));
  {
    Util::ScopedOsKind win(Util::OsKind::Win32);
    EXPECT_FALSE(Path::followLink(Path::fromString("a/b")));
  }
  {
    // The second argument selects Cygwin, where links are followed although the kind is still
    // Win32.
    Util::ScopedOsKind cygwin(Util::OsKind::Win32, true);
    EXPECT_TRUE(Path::followLink(Path::fromString("a/b")));
  }
  Pred::intern(Path::followPred(), {"Path l"});
  // A Path pattern covers l itself and not what lies below it.
  EXPECT_TRUE(Path::followLink(Path::fromString("l")));
  EXPECT_FALSE(Path::followLink(Path::fromString("l/m")));
  EXPECT_FALSE(Prefs::documentation("follow").basic);
}

// fromTrusted accepts the bad strings and encoding lets them through, so it is the decoder that
// has to enforce the invariants. The strings with a NUL need an explicit length, or the literal
// would end there.
TEST(Path, DecodingChecksTheInvariants) {
  for (const char* good : {"", "a", "a/b/c", "...", "a\\b"}) {
    Path p = Codec::decodeString<Path>(Codec::encodeString(Path::fromTrusted(good)));
    EXPECT_EQ(p.toString(), good);
  }
  for (const std::string& bad : std::vector<std::string>{"/a", "a/", "a//b", ".", "a/./b", "..", "a/..", std::string("a\0b", 3)}) {
    EXPECT_FALSE(Path::valid(bad)) << bad;
    EXPECT_THROW(Codec::decodeString<Path>(Codec::encodeString(Path::fromTrusted(bad))), Codec::DecodeError) << bad;
  }
  EXPECT_EQ(Codec::decodeString<Name>(Codec::encodeString(Name::fromString("x y"))).toString(), "x y");
  for (const std::string& bad : std::vector<std::string>{"", "a/b", ".", "..", std::string("\0", 1)}) {
    EXPECT_FALSE(Name::valid(bad)) << bad;
    // Encoded as a bare string, because Name::fromString would itself refuse values such as "" and
    // "a/b".
    EXPECT_THROW(Codec::decodeString<Name>(Codec::encodeString(std::string(bad))), Codec::DecodeError) << bad;
  }
}

TEST(Path, Structure) {
  Path abc = Path::fromString("a/b/c");
  EXPECT_EQ(Path::parent(abc).toString(), "a/b");
  EXPECT_TRUE(Path::parent(Path::fromString("a")).isEmpty());
  // The empty path is its own parent, so a loop that climbs with parent has to stop on isEmpty.
  EXPECT_TRUE(Path::parent(Path::empty()).isEmpty());
  // deconstructRev splits off the last name and deconstruct the first; both return the name first
  // and the remaining path second. The empty path has no name to split off and gives no value.
  auto rev = Path::deconstructRev(abc);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->first.toString(), "c");
  EXPECT_EQ(rev->second.toString(), "a/b");
  auto fwd = Path::deconstruct(abc);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->first.toString(), "a");
  EXPECT_EQ(fwd->second.toString(), "b/c");
  EXPECT_FALSE(Path::deconstruct(Path::empty()));
  EXPECT_FALSE(Path::finalName(Path::empty()));
  EXPECT_EQ(Path::finalName(abc)->toString(), "c");
  EXPECT_EQ(Path::toStringList(abc), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Path::toStringList(Path::empty()).empty());
  // The empty path is neutral on either side and adds no slash.
  EXPECT_EQ(Path::concat(Path::empty(), abc).toString(), "a/b/c");
  EXPECT_EQ(Path::concat(abc, Path::empty()).toString(), "a/b/c");
  EXPECT_EQ(Path::child(abc, Name::fromString("d")).toString(), "a/b/c/d");
  EXPECT_EQ(Path::toDebugString(abc), "a / b / c");
}

// addToFinalName inserts before the extension of the last component, so a dot in a directory name
// does not count: "d.x/file" gives "d.x/file-1". In ".profile" the leading dot starts the
// extension, hence "-1.profile".
TEST(Path, FinalNameEdits) {
  struct Case {
    const char* path;
    const char* withSuffix;
    const char* withPrefix;
  } cases[] = {
      {"d/file.txt", "d/file-1.txt", "d/#file.txt"},
      {"d.x/file", "d.x/file-1", "d.x/#file"},
      {"d/.profile", "d/-1.profile", "d/#.profile"},
      {"file", "file-1", "#file"},
  };
  for (auto& c : cases) {
    Path p = Path::fromString(c.path);
    EXPECT_EQ(Path::addToFinalName(p, "-1").toString(), c.withSuffix);
    EXPECT_EQ(Path::addPrefixToFinalName(p, "#").toString(), c.withPrefix);
  }
  // Unlike addToFinalName, this appends at the very end.
  EXPECT_EQ(Path::addSuffixToFinalName(Path::fromString("a/b"), ".tmp").toString(), "a/b.tmp");
}

TEST(Path, CompareIsOnWholeStrings) {
  // '-' (0x2d) sorts before '/' (0x2f), so "a-b" comes first. Comparing component by component
  // would put "a/b" first, since "a" is a prefix of "a-b".
  EXPECT_LT(Path::compare(Path::fromString("a-b"), Path::fromString("a/b")), 0);
  EXPECT_EQ(Path::compare(Path::fromString("a/b"), Path::fromString("a//b")), 0);
}

TEST(Name, Invariants) {
  // An empty name raises InvalidArgument, whereas a slash in the name is a transient failure with
  // a message.
  EXPECT_THROW(Name::fromString(""), InvalidArgument);
  EXPECT_EQ(transientText([] { Name::fromString("a/b"); }), "Filename 'a/b' contains a '/'");
  EXPECT_EQ(Name::fromString("x").toString(), "x");
}

TEST(Fileutil, Helpers) {
  EXPECT_EQ(Fileutil::removeTrailingSlashes("///"), "");
  EXPECT_EQ(Fileutil::removeTrailingSlashes("a//"), "a");
  EXPECT_EQ(Fileutil::removeTrailingSlashes(""), "");
  EXPECT_EQ(Fileutil::backslashes2forwardslashes("a\\b\\c"), "a/b/c");
}

// The root already ends in a slash, so joining to it must not add a second one. It also has no
// final name to prefix, which is why appleDouble throws for it.
TEST(Fspath, ChildConcatAndSuffixes) {
  Fspath root = Fspath::fromTrusted("/");
  Fspath x = Fspath::fromTrusted("/x");
  EXPECT_EQ(Fspath::child(root, Name::fromString("a")).toString(), "/a");
  EXPECT_EQ(Fspath::child(x, Name::fromString("a")).toString(), "/x/a");
  EXPECT_EQ(Fspath::concat(x, Path::empty()).toString(), "/x");
  EXPECT_EQ(Fspath::concat(root, Path::fromString("a/b")).toString(), "/a/b");
  EXPECT_EQ(Fspath::appleDouble(Fspath::fromTrusted("/x/y/name")).toString(), "/x/y/._name");
  EXPECT_EQ(Fspath::rsrc(x).toString(), "/x/..namedfork/rsrc");
  EXPECT_THROW(Fspath::appleDouble(root), InvalidArgument);
  EXPECT_THROW(Fspath::rsrc(root), InvalidArgument);

  using P = std::pair<std::string, std::string>;
  // The result is the shared tail plus the first component that differs: "sync" is common, so
  // "a/sync" and "b/sync" tell the two apart. Equal paths, or a pair where one is the root, come
  // back whole.
  EXPECT_EQ(Fspath::differentSuffix(Fspath::fromTrusted("/home/a/sync"), Fspath::fromTrusted("/mnt/b/sync")),
            P("a/sync", "b/sync"));
  EXPECT_EQ(Fspath::differentSuffix(Fspath::fromTrusted("/a"), Fspath::fromTrusted("/b")), P("a", "b"));
  EXPECT_EQ(Fspath::differentSuffix(Fspath::fromTrusted("/same/x"), Fspath::fromTrusted("/same/x")),
            P("/same/x", "/same/x"));
  EXPECT_EQ(Fspath::differentSuffix(root, x), P("/", "/x"));
  // Unprintable bytes are escaped as three decimal digits: 0xe9 is 233.
  EXPECT_EQ(Fspath::toDebugString(Fspath::fromTrusted("/a\"b\\c\n\x01\xe9")), "/a\\\"b\\\\c\\n\\001\\233");
}

}  // namespace
