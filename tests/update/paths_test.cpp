/*
 * Checks how paths are looked up in archives, how one entry of an archive is replaced, and how
 * sets of paths are kept as trees. The helpers build archives in memory, and describe and show
 * flatten results to plain text, so that a whole archive or path tree is compared in one
 * expectation. The case mode, the preferences and the table of archives outlive a test, so the
 * fixture puts them back after each one.
 */
#include <gtest/gtest.h>

#include "fs/case.hpp"
#include "lwt/lwt_unix.hpp"
#include "update/update.hpp"

namespace {

using namespace Update;

Path P(const std::string& s) { return Path::fromString(s); }
Name N(const std::string& s) { return Name::fromString(s); }

// The length is the one property a caller varies, so tests tell two versions of a file apart by
// it.
archive file(std::int64_t length = 1) {
  return ArchiveFile(Props::setLength(Props::dummy(), length), Os::dummyFullfingerprint(), Fileinfo::ByCtime{0.0},
                     Osx::Stamp::NoRess{});
}
// These must compare unequal to Props::dummy(): that comparison is all describe has to tell an
// archived directory from a made-up one.
Props::t realProps() { return Props::setLength(Props::defaultDirProps(), 7); }
archive dir(std::vector<std::pair<std::string, archive>> kids, const Props::t& props = realProps()) {
  ChildrenMap m;
  // add returns the extended map, so its result has to be assigned back.
  for (auto& [k, v] : kids) m = m.add(N(k), v);
  return ArchiveDir(props, m);
}

// "a/b=F" lines, one per entry, depth first, to compare whole archives.
void describe(const archive& a, const std::string& prefix, std::vector<std::string>& out) {
  if (auto* d = std::get_if<ArchiveDir>(&a)) {
    out.push_back(prefix + (d->props() == Props::dummy() ? "=D?" : "=D"));
    d->children().iter([&](const Name& n, const archive& c) {
      // The root's prefix is empty, so its children get no leading slash: "a" first, then "a/b"
      // one level down.
      describe(c, prefix.empty() ? n.toString() : prefix + "/" + n.toString(), out);
    });
  } else if (std::holds_alternative<ArchiveFile>(a)) {
    out.push_back(prefix + "=F");
  } else if (std::holds_alternative<ArchiveSymlink>(a)) {
    out.push_back(prefix + "=L");
  } else {
    out.push_back(prefix + "=none");
  }
}
std::vector<std::string> describe(const archive& a) {
  std::vector<std::string> out;
  describe(a, "", out);
  return out;
}

class PathsTest : public testing::Test {
 protected:
  void TearDown() override {
    Case::init(false, false);
    Prefs::resetToDefaults();
    archives().erase(Update::thisRootsGlobalName(root_));
  }
  // Changes state outside the fixture, which TearDown has to set back.
  void insensitive() {
    Prefs::set(Case::unicode(), Prefs::BoolWithDefaultValue::False);
    Case::init(true, false);
  }
  Fspath root_ = Fspath::fromTrusted("/replica");
};

TEST_F(PathsTest, TranslateUsesTheArchivesSpelling) {
  insensitive();
  setArchiveLocal(thisRootsGlobalName(root_), dir({{"Foo", dir({{"Bar", file()}})}, {"x", file()}}));
  // Each component takes the archived spelling while it is found; from the first one missing, the
  // rest stays as given. So "foo/new/Bar" becomes "Foo/new/Bar", and "x/foo" is kept because x is
  // a file without children.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"foo/bar", "Foo/Bar"}, {"FOO", "Foo"},           {"foo/new/Bar", "Foo/new/Bar"},
      {"x/foo", "x/foo"},     {"y/foo", "y/foo"},       {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translatePathLocal(root_, P(c.in)).toString(), c.out) << c.in;
    // The same lookup below a starting path: the spelled path is appended to "pre", and an empty
    // one adds no slash.
    auto [spelled, entry] = getPathInArchive(getArchive(thisRootsGlobalName(root_)), P("pre"), P(c.in));
    EXPECT_EQ(spelled.toString(), std::string("pre") + (*c.out ? "/" : "") + c.out);
  }
  // Through the root command, run here for a local root.
  Lwt::Promise<Path> p = translatePath(Common::root{Common::LocalHost{}, root_}, P("foo/bar"));
  EXPECT_EQ(Lwt_unix::run(p).toString(), "Foo/Bar");
  // No archive is stored under this root's name, so the call throws instead of returning the path
  // as given.
  EXPECT_THROW(translatePathLocal(Fspath::fromTrusted("/other"), P("a")), Util::Transient);
}

TEST_F(PathsTest, UpdatePathInArchive) {
  // Makes an action that ignores the present entry and puts v in its place; returning NoArchive
  // removes the entry.
  auto put = [](archive v) { return [v](const archive&, const Path&) { return v; }; };
  ArchiveAction remove = put(NoArchive{});
  // Directories made up on the way carry dummy properties and vanish if left empty. Removing "a/b"
  // where a is a file therefore drops a too, leaving just "=D", while a real directory a stays as
  // "a=D".
  struct Case {
    const char* what;
    archive start;
    const char* path;
    ArchiveAction action;
    std::vector<std::string> want;
  } cases[] = {
      {"made-up directories on the way", NoArchive{}, "a/b/c", put(file()), {"=D?", "a=D?", "a/b=D?", "a/b/c=F"}},
      {"nothing to remove", NoArchive{}, "a/b/c", remove, {"=none"}},
      {"a file on the way becomes a directory", dir({{"a", file()}}), "a/b", put(file()), {"=D", "a=D?", "a/b=F"}},
      {"a real directory stays when emptied", dir({{"a", dir({{"b", file()}})}}), "a/b", remove, {"=D", "a=D"}},
      {"a made-up one goes", dir({{"a", file()}}), "a/b", remove, {"=D"}},
      {"the root itself", dir({{"a", file()}}), "", put(file()), {"=F"}},
      {"siblings stay", dir({{"a", file()}, {"b", file()}, {"c", file()}}), "b", remove, {"=D", "a=F", "c=F"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(updatePathInArchive(c.start, root_, Path::empty(), P(c.path), c.action)), c.want);
  }
}

TEST_F(PathsTest, UpdatePathInArchiveKeepsSpellingAndTheOldArchive) {
  insensitive();
  archive old = dir({{"Foo", dir({{"bar", file(1)}})}});
  std::vector<std::string> seen;
  // The action is given the starting path followed by the archived spelling, "pre/Foo/bar", and
  // not the "foo/BAR" that was asked for.
  archive now = updatePathInArchive(old, root_, P("pre"), P("foo/BAR"), [&](const archive& a, const Path& p) {
    seen.push_back(p.toString());
    EXPECT_TRUE(std::holds_alternative<ArchiveFile>(a));
    return file(2);
  });
  EXPECT_EQ(seen, std::vector<std::string>{"pre/Foo/bar"});
  EXPECT_EQ(describe(now), (std::vector<std::string>{"=D", "Foo=D", "Foo/bar=F"}));
  auto length = [](const archive& a) { return getPathInArchive(a, Path::empty(), P("foo/bar")).second; };
  EXPECT_EQ(std::get<ArchiveFile>(length(now)).props().length, 2);
  // The update returns a new archive, so the old one must still hold length 1.
  EXPECT_EQ(std::get<ArchiveFile>(length(old)).props().length, 1);
  // A failing action changes nothing.
  EXPECT_THROW(updatePathInArchive(old, root_, Path::empty(), P("Foo/bar"),
                                   [](const archive&, const Path&) -> archive { throw Util::Transient("no"); }),
               Util::Transient);
}

// Trees written as "a(b c(*))" style texts: * is WholeSubtree, () an empty
// SomeChildren, "-" no tree.
std::string show(const std::optional<pathTree>& t) {
  if (!t) return "-";
  if (std::holds_alternative<WholeSubtree>(*t)) return "*";
  std::string s = "(";
  bool first = true;
  // Names appear in the order of the map, not in that of the paths given, so the expected texts
  // list siblings sorted.
  std::get<SomeChildren>(*t).children.iter([&](const Name& n, const pathTree& sub) {
    if (!first) s += " ";
    first = false;
    s += n.toString() + show(sub);
  });
  return s + ")";
}

TEST_F(PathsTest, PathTrees) {
  auto tree = [](std::vector<std::string> ps) {
    std::vector<Path> v;
    for (auto& p : ps) v.push_back(P(p));
    return pathTreeOfList(v);
  };
  // A whole subtree absorbs longer paths below it in either order: "a/b" then "a" replaces a(b*)
  // by a*, and the empty path covers everything.
  struct Build {
    std::vector<std::string> paths;
    const char* want;
  } builds[] = {
      {{}, "-"},
      {{""}, "*"},
      {{"a"}, "(a*)"},
      {{"a", "a/b"}, "(a*)"},  // already everything below a
      {{"a/b", "a"}, "(a*)"},
      {{"a/b", "a/c", "d"}, "(a(b* c*) d*)"},
      {{"a", ""}, "*"},
  };
  for (const auto& b : builds) EXPECT_EQ(show(tree(b.paths)), b.want) << b.want;

  auto t = tree({"a/b", "a/c", "d"});
  // For each path, removed is the tree left after cutting it out and sub is what the tree holds
  // below it. Cutting "a/b" leaves (a(c*) d*), and a path not in the tree leaves it unchanged.
  struct Cut {
    const char* path;
    const char* removed;
    const char* sub;
  } cuts[] = {
      {"a/b", "(a(c*) d*)", "*"},
      {"a", "(d*)", "(b* c*)"},
      {"x", "(a(b* c*) d*)", "-"},
      {"a/b/c", "(a(b* c*) d*)", "*"},  // a part cannot be cut out of everything
      {"", "-", "(a(b* c*) d*)"},
      {"a/x", "(a(b* c*) d*)", "-"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(show(removePathFromTree(P(c.path), *t)), c.removed);
    EXPECT_EQ(show(getSubTree(P(c.path), *t)), c.sub);
  }
  // Removing the last child gives no tree at all, not an empty "()".
  EXPECT_EQ(show(removePathFromTree(P("a"), *tree({"a"}))), "-");
  EXPECT_EQ(show(getSubTree(P("a/b/c"), *tree({"a"}))), "*");
  EXPECT_EQ(show(getSubTree(P("b"), *tree({"a/x"}))), "-");
  // Paths are cut one after another: (a(c*) d*), then (d*) since a has nothing left, then no tree.
  // Removing "e" from no tree still gives none.
  EXPECT_EQ(show(removePathsFromTree({P("a/b"), P("a/c"), P("d"), P("e")}, t)), "-");
  EXPECT_EQ(show(removePathsFromTree({P("d")}, t)), "(a(b* c*))");
  EXPECT_EQ(show(removePathsFromTree({P("d")}, std::nullopt)), "-");
  EXPECT_TRUE(pathTreeEqual(tree({"a/c", "a/b"}), tree({"a/b", "a/c"})));
  EXPECT_FALSE(pathTreeEqual(tree({"a/c"}), tree({"a"})));
}

}  // namespace
