// The usage texts and the user's texts of exceptions.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lwt/lwt_unix.hpp"
#include "ui/uicommon.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

// Runs f and keeps what it threw as an exception_ptr, so the exception stays alive after the catch
// block and can be handed to exn2string. A null result means that f returned normally.
std::exception_ptr thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Uicommon, UsageTexts) {
  EXPECT_EQ(Uicommon::usageText(),
            "Usage: zintra [options]\n"
            "    or zintra root1 root2 [options]\n"
            "    or zintra profilename [options]\n");
  EXPECT_EQ(Uicommon::usageHelpText(), Uicommon::usageText() +
                                           "\n"
                                           "For a list of options, type \"zintra -help\".\n"
                                           "For a tutorial on basic usage, type \"zintra -doc tutorial\".\n"
                                           "For other documentation, type \"zintra -doc topics\".\n");
}

// Each row names a way to throw and the exact text exn2string must give for it. The exception goes
// through thrown() first, since exn2string takes a stored exception.
TEST(Uicommon, Exn2string) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  // The comparison is exact, so the line ends count: the interrupt, fatal and transient texts have
  // none, while the "Uncaught" and "Invalid argument" texts end in a newline. An empty OsError
  // argument drops the whole ' on "..."' part. The number 4321 has no name, so " (code 4321)"
  // follows the message; ENOENT and EACCES get no such addition. In the named exception the
  // argument is printed quoted, with its inner quotes escaped.
  const std::vector<Case> cases = {
      {"interrupt", [] { throw UserInterrupt(); }, "Terminated!"},
      {"fatal", [] { throw Util::Fatal("abc"); }, "Fatal error: abc"},
      {"transient", [] { throw Util::Transient("abc"); }, "Error: abc"},
      {"named code", [] { throw OsError(ENOENT, "open", "/x/y"); },
       "Uncaught unix error: open failed on \"/x/y\": No such file or directory\n"},
      {"no argument", [] { throw OsError(EACCES, "chdir", ""); },
       "Uncaught unix error: chdir failed: Permission denied\n"},
      {"unnamed code", [] { throw OsError(4321, "read", "fd"); },
       "Uncaught unix error: read failed on \"fd\": Unknown error 4321 (code 4321)\n"},
      {"invalid argument", [] { throw InvalidArgument("Bytearray.sub"); }, "Invalid argument: Bytearray.sub\n"},
      {"named exception", [] { throw Prefs::IllegalValue("bad \"v\""); },
       "Uncaught exception Prefs.IllegalValue(\"bad \\\"v\\\"\")\n"},
      {"other", [] { throw NotFound(); }, "Uncaught exception Not_found\n"},
      {"standard", [] { throw std::logic_error("oops"); }, "Uncaught exception oops\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Uicommon::exn2string(thrown(c.raise)), c.text);
  }
}

// DISPLAY and the platform are the two inputs beside the user's choice. A graphical choice falls
// back to text when DISPLAY is unset or empty, except on Windows, where it stays graphical. A text
// choice stays text even with a display at hand.
TEST(Uicommon, InterfaceToRunNeedsADisplayForTheGraphicalOne) {
  using K = Uicommon::uiKind;
  struct Case {
    K chosen;
    const char* display;  // nullptr: unset
    bool windows;
    K runs;
  };
  const std::vector<Case> cases = {
      {K::Text, ":0", false, K::Text},        {K::Graphic, ":0", false, K::Graphic},
      {K::Graphic, nullptr, false, K::Text},  {K::Graphic, "", false, K::Text},
      {K::Graphic, nullptr, true, K::Graphic}, {K::Text, nullptr, true, K::Text},
  };
  const char* saved = std::getenv("DISPLAY");
  // The pointer from getenv may become invalid once setenv or unsetenv runs, so the value is
  // copied before the loop. Afterwards saved is just tested for null, to tell an unset variable
  // from an empty one.
  const std::string before = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + (c.windows ? " windows" : ""));
    if (c.display)
      ::setenv("DISPLAY", c.display, 1);
    else
      ::unsetenv("DISPLAY");
    // The optional makes the override conditional and ties it to one pass of the loop: it is
    // destroyed at the end of the row that made it, so it can't reach the next row.
    std::optional<Util::ScopedOsKind> os;
    if (c.windows) os.emplace(Util::OsKind::Win32);
    EXPECT_EQ(Uicommon::interfaceToRun(c.chosen), c.runs);
  }
  if (saved)
    ::setenv("DISPLAY", before.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace

// ---------------------------------------------------------------- item texts, patterns, statuses

#include "fs/case.hpp"
#include "fs/fileinfo.hpp"
#include "fs/props.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "support/recon_items.hpp"

namespace {

using Common::replicaStatus;
using Fileinfo::typ;
using TestSupport::content;
using TestSupport::different;

// A root is a pair of a host and a path. LocalHost carries no name, whereas a RemoteHost carries
// the one that the root texts show.
Common::root localRoot(const std::string& p) { return {Common::LocalHost{}, Fspath::fromTrusted(p)}; }
Common::root remoteRoot(const std::string& h, const std::string& p) {
  return {Common::RemoteHost{h}, Fspath::fromTrusted(p)};
}

// Puts the installed roots and the seams back after each test.
class UicommonTexts : public ::testing::Test {
 protected:
  // Roots and seams are global to the process, so a value left behind would change the tests that
  // run later. Clearing the roots means passing an empty list.
  void TearDown() override {
    Globals::setRootsForTests({});
    Uicommon::seams().archivesExisted = [] { return false; };
    Uicommon::seams().diff = saved;
  }
  // The lambda captures b by value because it stays in the seam after this function has returned.
  void archivesExisted(bool b) {
    Uicommon::seams().archivesExisted = [b] { return b; };
  }
  // Initialised when the fixture is built, which is before the test body can replace the seam.
  // GoogleTest builds a new fixture for each test, so TearDown has the right function to put back.
  decltype(Uicommon::Seams::diff) saved = Uicommon::seams().diff;
};

// The short texts are all 8 bytes wide, padded with blanks, so that they line up as columns.
// Whether archives existed matters just for Created: a new file reads "file    " on a first run,
// where everything is new, and "new file" later.
TEST_F(UicommonTexts, ShortStatuses) {
  struct Case {
    typ kind;
    replicaStatus status;
    const char* firstRun;
    const char* later;
  };
  const std::vector<Case> cases = {
      {typ::FILE, replicaStatus::Created, "file    ", "new file"},
      {typ::FILE, replicaStatus::Modified, "changed ", "changed "},
      {typ::FILE, replicaStatus::PropsChanged, "props   ", "props   "},
      {typ::FILE, replicaStatus::Unchanged, "        ", "        "},
      {typ::DIRECTORY, replicaStatus::Created, "dir     ", "new dir "},
      {typ::DIRECTORY, replicaStatus::Modified, "chgd dir", "chgd dir"},
      {typ::DIRECTORY, replicaStatus::PropsChanged, "props   ", "props   "},
      {typ::SYMLINK, replicaStatus::Created, "link    ", "new link"},
      {typ::SYMLINK, replicaStatus::Modified, "chgd lnk", "chgd lnk"},
      {typ::ABSENT, replicaStatus::Deleted, "deleted ", "deleted "},
      {typ::ABSENT, replicaStatus::Unchanged, "        ", "        "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later);
    // The seam is switched between two calls on the same kind of content, so the answer has to be
    // looked up at each call and not remembered.
    archivesExisted(false);
    EXPECT_EQ(Uicommon::replicaContent2shortString(content(c.kind, c.status)), c.firstRun);
    archivesExisted(true);
    EXPECT_EQ(Uicommon::replicaContent2shortString(content(c.kind, c.status)), c.later);
  }
  // Combinations update detection never makes are internal errors.
  EXPECT_THROW(Uicommon::replicaContent2shortString(content(typ::FILE, replicaStatus::Deleted)), Util::Fatal);
  EXPECT_THROW(Uicommon::replicaContent2shortString(content(typ::SYMLINK, replicaStatus::PropsChanged)), Util::Fatal);
  EXPECT_THROW(Uicommon::replicaContent2shortString(content(typ::ABSENT, replicaStatus::Created)), Util::Fatal);
}

// The long text is a label padded to 17 bytes, then the separator, then the properties. "changed
// file" has 12 bytes, so 5 blanks and the two of the separator make the 7 blanks expected below.
TEST_F(UicommonTexts, LongStatuses) {
  archivesExisted(true);
  Common::replicaContent rc = content(typ::FILE, replicaStatus::Modified);
  // The second number is the size that shows up in the text: the expected properties are those of
  // rc with their length set to 1234.
  rc.updateSize = {1, 1234};
  const std::string props = Props::toString(Props::setLength(rc.props, 1234));
  EXPECT_EQ(Uicommon::replicaContent2string(rc, "  "), "changed file       " + props);
  // "dir props changed" fills the 17 bytes exactly, so the one-byte separator follows it at once.
  // The content has no size set here, hence the length 0.
  EXPECT_EQ(Uicommon::replicaContent2string(content(typ::DIRECTORY, replicaStatus::PropsChanged), "|"),
            "dir props changed|" + Props::toString(Props::setLength(Props::defaultFileProps(), 0)));
  // Deleted and absent items have no properties to show, so the label stands alone, without
  // padding or separator.
  EXPECT_EQ(Uicommon::replicaContent2string(content(typ::ABSENT, replicaStatus::Deleted), "  "), "deleted");
  EXPECT_EQ(Uicommon::replicaContent2string(content(typ::ABSENT, replicaStatus::Unchanged), "  "), "absent");
  EXPECT_EQ(Uicommon::replicaContent2string(content(typ::DIRECTORY, replicaStatus::Unchanged), "  "),
            "unchanged dir      " + Props::toString(Props::setLength(Props::defaultFileProps(), 0)));
  archivesExisted(false);
  // With an empty separator the first 17 bytes are just the padded label. The properties behind it
  // are cut off and not compared.
  EXPECT_EQ(Uicommon::replicaContent2string(content(typ::SYMLINK, replicaStatus::Created), "").substr(0, 17),
            "symlink          ");

  // showprev adds what the archive held.
  Prefs::set(Uicommon::showprev(), true);
  Common::replicaContent was = rc;
  Common::WasArchived archived;
  // A length of 7 can't be mistaken for the current 1234, so the text shows whether the archived
  // properties or the current ones were printed.
  archived.props = Props::setLength(Props::defaultFileProps(), 7);
  was.updateInfo = Common::Updated{Common::FileContent{}, archived};
  EXPECT_EQ(Uicommon::replicaContent2string(was, "  "),
            "changed file       " + props + " (was: " + Props::toString(archived.props) + ")");
  // The same change without an archived state: there is nothing to compare with, so " (new)" takes
  // the place of the "(was: ...)" part.
  Common::replicaContent fresh = rc;
  fresh.updateInfo = Common::Updated{Common::FileContent{}, Common::NotArchived{}};
  EXPECT_EQ(Uicommon::replicaContent2string(fresh, "  "), "changed file       " + props + " (new)");
  // showprev is a global preference that this fixture's TearDown doesn't reset, so it is turned
  // off here. The last check also shows that the suffix depends on it.
  Prefs::set(Uicommon::showprev(), false);
  EXPECT_EQ(Uicommon::replicaContent2string(fresh, "  "), "changed file       " + props);
}

// A partial item puts a question mark into a one-way arrow, for example "---->" becomes "--?->".
// Conflicts and merges have no single direction and look the same with or without it.
TEST_F(UicommonTexts, ArrowsOfDirections) {
  using Uicommon::DisplayKind;
  struct Case {
    Common::direction d;
    bool partial;
    const char* arrow;
  };
  const std::vector<Case> cases = {
      {Common::Replica1ToReplica2{}, false, "---->"}, {Common::Replica1ToReplica2{}, true, "--?->"},
      {Common::Replica2ToReplica1{}, false, "<----"}, {Common::Replica2ToReplica1{}, true, "<-?--"},
      {Common::Conflict{"x"}, false, "<-?->"},        {Common::Conflict{"x"}, true, "<-?->"},
      {Common::Merge{}, false, "<-M->"},              {Common::Merge{}, true, "<-M->"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arrow) + (c.partial ? " partial" : ""));
    EXPECT_EQ(Uicommon::action2niceString(Uicommon::direction2action(c.partial, c.d)), c.arrow);
  }
  // This action is built by hand because no direction leads to it; items with a problem are shown
  // this way.
  EXPECT_EQ(Uicommon::action2niceString({DisplayKind::ShowError, false}), "error");
}

TEST_F(UicommonTexts, DisplayPathIndentsUnderThePreviousPath) {
  struct Case {
    const char* prev;
    const char* path;
    const char* text;
  };
  // Leading names shared with the previous path are replaced by blanks, three for each one-letter
  // name here. After a/b/c, the path a/b/d shares two names and becomes six blanks and "d", while
  // a/x/y shares one and keeps "x/y". The empty path prints as "/" so that the root doesn't vanish
  // from the list.
  const std::vector<Case> cases = {
      {"", "a/b/c", "a/b/c"},
      {"a/b/c", "a/b/d", "      d"},
      {"a/b/c", "a/x/y", "   x/y"},
      {"a/b/c", "a/b", "      "},  // a leading part: blanks only
      {"a/b/c", "", "/"},
      {"a/b", "q", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prev) + " -> " + c.path);
    EXPECT_EQ(Uicommon::displayPath(Path::fromString(c.prev), Path::fromString(c.path)), c.text);
  }
}

TEST_F(UicommonTexts, ItemLines) {
  archivesExisted(false);
  // The two contents belong to the first and the second replica in this order, and the direction
  // says which one wins.
  Common::reconItem created = different("d/f", content(typ::FILE, replicaStatus::Created),
                                        content(typ::ABSENT, replicaStatus::Unchanged), Common::Replica1ToReplica2{});
  // The four strings are the first status, the arrow, the second status and the path. With "d" as
  // the previous path, "d/f" shrinks to three blanks and "f".
  EXPECT_EQ(Uicommon::reconItem2stringList(Path::fromString("d"), created),
            (std::vector<std::string>{"file    ", "---->", "        ", "   f"}));
  // The line joins the columns with single blanks and puts the caller's status text before the
  // path. The ten blanks after the arrow are one joint, the empty 8-byte status and another joint.
  EXPECT_EQ(Uicommon::reconItem2string(Path::empty(), created, "[st]"), "file     ---->          [st] d/f");
  archivesExisted(true);
  EXPECT_EQ(Uicommon::reconItem2stringList(Path::empty(), created)[0], "new file");
  // Scan errors below a one-way item make it partial.
  Common::reconItem partial = different("d", content(typ::DIRECTORY, replicaStatus::Modified),
                                        content(typ::DIRECTORY, replicaStatus::Unchanged),
                                        Common::Replica2ToReplica1{}, true);
  EXPECT_EQ(Uicommon::reconItem2stringList(Path::empty(), partial)[1], "<-?--");
  // A problematic item has no replica contents, so both status columns are blank and the arrow
  // column says "error". The message itself appears in the details, with a newline at its end.
  Common::reconItem problem{Path::fromString("p/q"), Path::fromString("p/q"), Common::Problematic{"bad"}};
  EXPECT_EQ(Uicommon::reconItem2stringList(Path::empty(), problem),
            (std::vector<std::string>{"        ", "error", "        ", "p/q"}));
  EXPECT_EQ(Uicommon::details2string(problem, "  "), "Error: bad\n");
}

TEST_F(UicommonTexts, RootNames) {
  // Two local roots: where they differ.  backup/projA is 12 bytes and so
  // stays whole.
  auto names = Uicommon::roots2niceStrings(12, {localRoot("/data/projA"), localRoot("/backup/projA")});
  EXPECT_EQ(names.first, "data/projA  ");
  EXPECT_EQ(names.second, "backup/projA");
  // Both paths end in "projects", so the name above is needed to tell them apart.
  // "documents/projects" has 18 bytes, too many for 12, and is cut to 9 bytes plus "...";
  // "x/projects" has 10 and gets two blanks.
  names = Uicommon::roots2niceStrings(12, {localRoot("/home/u/documents/projects"), localRoot("/x/projects")});
  EXPECT_EQ(names.first, "documents...");
  EXPECT_EQ(names.second, "x/projects  ");
  // As soon as one root is remote, its host name is enough to tell them apart, and the other root
  // is called "local" whatever its path.
  names = Uicommon::roots2niceStrings(12, {remoteRoot("serverbox", "/r"), localRoot("/l")});
  EXPECT_EQ(names, std::make_pair(std::string("serverbox   "), std::string("local       ")));
  // Two remote roots are refused as an internal error; at least one side has to be local.
  EXPECT_THROW(Uicommon::roots2niceStrings(12, {remoteRoot("a", "/r"), remoteRoot("b", "/r")}), Util::Fatal);

  // roots2string and details2string take no roots as arguments but use the installed ones, so
  // these must be set first.
  Globals::setRootsForTests({localRoot("/l"), remoteRoot("box", "/r")});
  // The second name starts at byte 15, which is also where the second status starts in an item
  // line: 8 bytes of status, a blank, the 5-byte arrow and a blank.
  EXPECT_EQ(Uicommon::roots2string(), std::string("local       ") + "   " + "box         " + "       ");
  archivesExisted(true);
  Common::reconItem item = different("f", content(typ::FILE, replicaStatus::Modified),
                                     content(typ::ABSENT, replicaStatus::Deleted), Common::Conflict{"both"});
  // There is one line for each replica, headed by its 12-byte root name, and no newline after the
  // last. The conflict's reason "both" isn't part of these details.
  EXPECT_EQ(Uicommon::details2string(item, "  "),
            "local        : changed file       " + Props::toString(Props::setLength(Props::defaultFileProps(), 0)) +
                "\nbox          : deleted");
}

TEST_F(UicommonTexts, DangerousPathMessages) {
  const std::string rootText =
      "The root of one of the replicas has been completely emptied.\n"
      "Zintra may delete everything in the other replica.  (Set the \n"
      "'confirmbigdel' preference to false to disable this check.)\n";
  // The empty path alone means the root itself and gets a message of its own.
  EXPECT_EQ(Uicommon::dangerousPathMsg({Path::empty()}), rootText);
  // Beside other paths the root is just another entry of the list, printed as an empty pair of
  // quotes.
  EXPECT_EQ(Uicommon::dangerousPathMsg({Path::fromString("a/b"), Path::empty()}),
            "The following paths have been completely emptied in one replica:\n"
            "  'a/b'\n  ''\n"
            "Zintra may delete everything below these paths in the other replica.\n\n"
            "       (Set the 'confirmbigdel' preference to false to disable this check.)\n");
}

TEST_F(UicommonTexts, ShowDiffs) {
  Globals::setRootsForTests({localRoot("/one"), localRoot("/two")});
  std::vector<std::string> errors;
  auto error = [&](const std::string& e) { errors.push_back(e); };
  std::string called;
  // Stands in for the real diff and records its arguments, so no external program runs. The lambda
  // refers to locals of this test, so TearDown must put the old function back before another test
  // can reach it.
  Uicommon::seams().diff = [&](Common::root r1, Path p1, Common::updateInfo, Common::root r2, Path p2,
                               Common::updateInfo, Uicommon::DiffDisplay show, Zutil::ItemId id) {
    called = r1.second.toString() + ":" + p1.toString() + " " + r2.second.toString() + ":" + p2.toString() + " #" +
             std::to_string(id);
    show("title", "text");
    // Id 9 makes the stub fail after it has shown its text, to see what showDiffs does with an
    // exception from the diff.
    if (id == 9) throw Util::Transient("diff program failed");
  };
  std::string shown;
  auto display = [&](const std::string& t, const std::string& x) { shown = t + "/" + x; };

  Common::reconItem problem{Path::fromString("p"), Path::fromString("p"), Common::Problematic{"bad"}};
  Uicommon::showDiffs(problem, display, error, 1);
  // A directory on one side is enough to refuse the diff, although the other side is a file.
  Common::reconItem dir = different("d", content(typ::DIRECTORY, replicaStatus::Modified),
                                    content(typ::FILE, replicaStatus::Modified), Common::Conflict{"x"});
  Uicommon::showDiffs(dir, display, error, 2);
  EXPECT_EQ(errors, (std::vector<std::string>{"Can't diff files: there was a problem during update detection",
                                              "Can't diff: path doesn't refer to a file in both replicas"}));
  // Both items above were turned down before the diff was called; otherwise the stub would have
  // filled this string.
  EXPECT_EQ(called, "");

  Common::reconItem files = different("f", content(typ::FILE, replicaStatus::Modified),
                                      content(typ::FILE, replicaStatus::Modified), Common::Conflict{"x"});
  // Drops the two messages from the refused items, so that the check for no errors below covers
  // the third call alone.
  errors.clear();
  Uicommon::showDiffs(files, display, error, 3);
  EXPECT_EQ(called, "/one:f /two:f #3");
  EXPECT_EQ(shown, "title/text");
  EXPECT_TRUE(errors.empty());
  // The exception doesn't leave showDiffs: its text arrives through the error callback, without
  // any prefix.
  Uicommon::showDiffs(files, display, error, 9);
  EXPECT_EQ(errors, (std::vector<std::string>{"diff program failed"}));
}

// The result is wrapped in braces, and inside them a backslash goes before each of * , ? [ { } and
// the backslash itself. A closing bracket stays as it is, as do signs such as ^ or $ that are
// special in regular expressions but not in globs.
TEST(UicommonPatterns, QuoteEscapesExactlyTheGlobCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"plain name.txt", "{plain name.txt}"},
      {"*", "{\\*}"},
      {",", "{\\,}"},
      {"?", "{\\?}"},
      {"[", "{\\[}"},
      {"]", "{]}"},
      {"\\", "{\\\\}"},
      {"{}", "{\\{\\}}"},
      {"a*b,c?d[e]f\\g{h}", "{a\\*b\\,c\\?d\\[e]f\\\\g\\{h\\}}"},
      {"-+!^$.()|", "{-+!^$.()|}"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Uicommon::quote(c.in), c.out);
  }
}

TEST(UicommonPatterns, PathNameAndExtensionPatterns) {
  // ignorePath quotes the whole path, and its slashes stay unescaped, whereas ignoreName below
  // keeps just the last name.
  EXPECT_EQ(Uicommon::ignorePath(Path::fromString("src/a b/x*.c")), "Path {src/a b/x\\*.c}");
  EXPECT_EQ(Uicommon::ignorePath(Path::empty()), "Path {}");
  EXPECT_EQ(Uicommon::ignoreName(Path::fromString("src/x{1}.c")), "Name {x\\{1\\}.c}");
  struct Case {
    const char* path;
    const char* pattern;
  };
  // The extension runs from the last dot to the end, so "a.tar.gz" gives ".gz", "x." gives "." and
  // the whole of ".profile" counts as one. The alternative {,.} before the star lets the file name
  // start with a dot or not. A name without a dot has no extension and gets the pattern of
  // ignoreName.
  const std::vector<Case> cases = {
      {"d/a.tar.gz", "Name {,.}*{.gz}"},
      {"README", "Name {README}"},
      {"d/.profile", "Name {,.}*{.profile}"},
      {"d/x.", "Name {,.}*{.}"},
      {"d/a.b*", "Name {,.}*{.b\\*}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Uicommon::ignoreExt(Path::fromString(c.path)), c.pattern);
  }
  EXPECT_EQ(Uicommon::ignoreExt(Path::fromString("README")), Uicommon::ignoreName(Path::fromString("README")));
  // The empty path has no last name to build a pattern from.
  EXPECT_THROW(Uicommon::ignoreName(Path::empty()), InvalidArgument);
}

TEST(UicommonPatterns, TheRootPathIsNeverIgnored) {
  const Path somewhere = Path::fromString("some/where");
  // Patterns are global, so the answer is recorded instead of assumed; the check after the refusal
  // compares with it.
  const bool before = Globals::shouldIgnore(somewhere);
  try {
    // This is the text that ignorePath gives for the empty path, so a user can get here by
    // ignoring the root item. FAIL returns from the test if the call is accepted.
    Uicommon::addIgnorePattern("Path {}");
    FAIL() << "accepted";
  } catch (const Util::Transient& t) {
    EXPECT_EQ(t.text, "Can't ignore the root path!");
  }
  EXPECT_EQ(Globals::shouldIgnore(somewhere), before);
  EXPECT_FALSE(Globals::shouldIgnore(Path::empty()));
}

TEST(UicommonExit, ExitCodes) {
  struct Case {
    bool skipped, failed;
    int code;
  };
  // A failure outweighs a skipped item: both together give 2, just like a failure alone, while
  // skipping alone gives 1.
  for (const Case& c : std::vector<Case>{{true, true, 2}, {true, false, 1}, {false, true, 2}, {false, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.skipped) + std::to_string(c.failed));
    EXPECT_EQ(Uicommon::exitCode(c.skipped, c.failed), c.code);
  }
}

// ---------------------------------------------------------------- host facts and fat

template <typename T>
void forget(const Prefs::Pref<T>& p) {
  // Writes to the cell directly, because the flag has to be cleared along with the value. If the
  // flag stayed, the next test would take the preference for one that the user had given, and fat
  // would leave it alone.
  p.cell->value = p.cell->defaultValue;
  p.cell->setExplicitly = false;
}

class UicommonFixup : public ::testing::Test {
 protected:
  // With two local roots the facts about both hosts come from this process, so no connection is
  // needed.
  void SetUp() override { Globals::setRootsForTests({localRoot("/one"), localRoot("/two")}); }
  // The init calls have to come before the forget calls, since they write to some of the same
  // preferences. In the other order these would be left marked as set.
  void TearDown() override {
    Globals::setRootsForTests({});
    // The inits set what they adapt: forget it afterwards.
    Case::init(false, false);
    Props::init(false);
    Fileinfo::init(false);
    forget(Globals::fat());
    forget(Props::permsPref());
    forget(Props::dontchmodPref());
    forget(Case::ignorecase());
    forget(Fileinfo::linksPref());
    forget(Fileinfo::ignoreInodeNumbersPref());
    forget(Globals::someHostIsRunningWindows());
    forget(Globals::allHostsAreRunningWindows());
  }
  // validateAndFixupPrefs gives a promise, which Lwt_unix::run drives to its end. A failure comes
  // out of this function as an exception, which the test of dontchmod relies on.
  void fixup() {
    Lwt::Promise<Lwt::Unit> p = Uicommon::validateAndFixupPrefs();
    Lwt_unix::run(p);
  }
};

TEST_F(UicommonFixup, FatOverridesOnlyWhatWasNotSetExplicitly) {
  using Prefs::BoolWithDefaultValue;
  struct Row {
    const char* name;
    std::function<void()> explicitly;
    std::int64_t perms;
    bool dontchmod;
    BoolWithDefaultValue ignorecase, links;
    bool inodes;
  };
  // The first row shows what fat chooses by itself: permissions 0, dontchmod, ignored case, no
  // links and ignored inode numbers. Each other row sets one or two of these, and just those keep
  // the given value. In the second row perms stays 0700 while dontchmod still becomes true. In the
  // last row an explicit false counts as given too.
  const std::vector<Row> cases = {
      {"nothing given", [] {}, 0, true, BoolWithDefaultValue::True, BoolWithDefaultValue::False, true},
      {"perms given", [] { Prefs::set(Props::permsPref(), std::int64_t{0700}); }, 0700, true,
       BoolWithDefaultValue::True, BoolWithDefaultValue::False, true},
      {"links and ignorecase given",
       [] {
         Prefs::set(Fileinfo::linksPref(), BoolWithDefaultValue::True);
         Prefs::set(Case::ignorecase(), BoolWithDefaultValue::False);
       },
       0, true, BoolWithDefaultValue::False, BoolWithDefaultValue::True, true},
      {"ignoreinodenumbers given false", [] { Prefs::set(Fileinfo::ignoreInodeNumbersPref(), false); }, 0, true,
       BoolWithDefaultValue::True, BoolWithDefaultValue::False, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls these two once for the whole test, not for each row. Without the calls here
    // the choices of one row would count as set explicitly in the next.
    TearDown();
    SetUp();
    Prefs::set(Globals::fat(), true);
    c.explicitly();
    fixup();
    EXPECT_EQ(Prefs::read(Props::permsPref()), c.perms);
    EXPECT_EQ(Prefs::read(Props::dontchmodPref()), c.dontchmod);
    EXPECT_EQ(Prefs::read(Case::ignorecase()), c.ignorecase);
    EXPECT_EQ(Prefs::read(Fileinfo::linksPref()), c.links);
    EXPECT_EQ(Prefs::read(Fileinfo::ignoreInodeNumbersPref()), c.inodes);
  }
}

TEST_F(UicommonFixup, WithoutFatNothingChangesAndTheHostsAreAsked) {
  fixup();
  EXPECT_EQ(Prefs::read(Props::permsPref()), Prefs::readDefault(Props::permsPref()));
  EXPECT_FALSE(Prefs::read(Props::dontchmodPref()));
  // Both hosts are this one: no Windows.
  EXPECT_FALSE(Prefs::read(Globals::someHostIsRunningWindows()));
  EXPECT_FALSE(Prefs::read(Globals::allHostsAreRunningWindows()));
  // The value is false, as it might be without any work, so the flag is what proves that the hosts
  // were asked and the answer was stored.
  EXPECT_TRUE(Prefs::setExplicitly(Globals::someHostIsRunningWindows()));
  Lwt::Promise<Uicommon::HostFacts> facts = Uicommon::architecture(localRoot("/one"));
  EXPECT_EQ(Lwt_unix::run(facts), Uicommon::HostFacts(false, false, false));
}

TEST_F(UicommonFixup, HostFactsFollowThePlatform) {
  {
    // The braces end this override before the next one begins, so the two never overlap.
    Util::ScopedOsKind cygwin(Util::OsKind::Win32, true);
    Lwt::Promise<Uicommon::HostFacts> facts = Uicommon::architecture(localRoot("/one"));
    EXPECT_EQ(Lwt_unix::run(facts), Uicommon::HostFacts(true, false, true));
  }
  {
    // The override covers just the call. The checks below read stored preferences, so they don't
    // need it any more.
    Util::ScopedOsKind windows(Util::OsKind::Win32, false);
    fixup();
  }
  EXPECT_TRUE(Prefs::read(Globals::someHostIsRunningWindows()));
  EXPECT_TRUE(Prefs::read(Globals::allHostsAreRunningWindows()));
  // Props adapts the permission mask to a Windows host.
  EXPECT_EQ(Prefs::read(Props::permsPref()), Prefs::readDefault(Props::permsPref()) & 0200);
  // On a Windows host these two preferences may be touched as well, and TearDown doesn't cover
  // them, so they are reset here.
  forget(Props::ownerPref());
  forget(Props::groupPref());
}

// With dontchmod and a non-zero perms both set by the user, the request contradicts itself and
// ends in Fatal. Fat would otherwise go on to adapt preferences, so it is switched on as well.
TEST_F(UicommonFixup, DontchmodWithPermsIsRefusedBeforeAnythingChanges) {
  Prefs::set(Props::dontchmodPref(), true);
  Prefs::set(Props::permsPref(), std::int64_t{0644});
  Prefs::set(Globals::fat(), true);
  EXPECT_THROW(fixup(), Util::Fatal);
  // A successful run leaves this flag set, so finding it clear shows that the refusal came before
  // the host facts were stored.
  EXPECT_FALSE(Prefs::setExplicitly(Globals::someHostIsRunningWindows()));
}

TEST(Uicommon, MakeTempDirMakesAFreshPrivateDirectory) {
  // The same prefix is used twice on purpose: the names must still differ, and each must have the
  // prefix followed by a dot.
  std::string a = Uicommon::makeTempDir("zintratest");
  std::string b = Uicommon::makeTempDir("zintratest");
  EXPECT_NE(a, b);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask removes the file type bits, leaving the permissions: full access for the owner and
  // none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(a.find("/zintratest."), std::string::npos);
  ::rmdir(a.c_str());
  ::rmdir(b.c_str());
  EXPECT_EQ(Uicommon::contactingServerMsg(), "Zintra " + Zutil::versionText() + ": Contacting server...");
}

}  // namespace

// ---------------------------------------------------------------- initPrefs in this process

#include "fs/os.hpp"
#include "remote/xferhint.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"
#include "zbase/zarg.hpp"

namespace {

// Runs the real startup against a temporary directory: "state" holds the profiles, and "a" and "b"
// serve as replicas. Each test writes a profile or leaves it out, calls initPrefs and looks at the
// global settings.
class UicommonStartup : public ::testing::Test {
 protected:
  // The mkdir calls are asserted, so a failure stops the setup before the directories are used.
  // Afterwards the settings directory is moved to "state", so that profiles are read and written
  // there.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp.sub("state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.sub("a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.sub("b").c_str(), 0700), 0);
    Os::setZintraDirForTests(tmp.sub("state"));
    Util::supplyFileInZintraDirFn([](const std::string& n) { return Os::fileInZintraDir(n); });
    // Just a program name: the arguments of the test program itself must not be taken for options
    // or roots.
    Zarg::supplyArgv({"zintra"});
    Uicommon::resetStartupForTests();
  }
  // Startup changes preferences, the selected profile, roots, arguments and the settings
  // directory, all global, so each is put back for the tests that follow.
  void TearDown() override {
    Prefs::resetToDefaults();
    Prefs::selectedProfile().reset();
    Globals::setRootsForTests({});
    Uicommon::resetStartupForTests();
    Os::setZintraDirForTests(std::nullopt);
    Zarg::supplyArgv({"ui_tests"});
  }
  // A null callback is replaced by one that returns no root, as if the user had given no answer.
  // The wait callback does nothing but count, so a test can tell whether the message would have
  // been shown.
  void initPrefs(const std::string& profile, Uicommon::GetRoot first = nullptr, Uicommon::GetRoot second = nullptr) {
    if (!first) first = [] { return std::optional<std::string>(); };
    if (!second) second = [] { return std::optional<std::string>(); };
    Uicommon::initPrefs(profile, [this] { ++waits; }, first, second, std::nullopt);
  }
  int waits = 0;
  TestSupport::TempDir tmp;
};

TEST_F(UicommonStartup, LocalRootsFromTheProfile) {
  // The profile asks for xferbycopying although both roots are local, so the check below shows
  // that startup overrules an explicit setting.
  tmp.writeFile("state/p.prf", "root = " + tmp.sub("a") + "\nroot = " + tmp.sub("b") + "\nxferbycopying = true\n");
  initPrefs("p");
  EXPECT_EQ(waits, 1);
  auto [r1, r2] = Globals::roots();
  EXPECT_EQ(r1.second.toString(), tmp.sub("a"));
  EXPECT_EQ(r2.second.toString(), tmp.sub("b"));
  // Two local roots: no transfer hints, whatever the profile says.
  EXPECT_FALSE(Prefs::read(Xferhint::xferbycopying()));
  // Stops the test if the list isn't of length one, since the next line reads its first element.
  // Without paths in the profile the list holds just the empty path, which is the whole replica.
  ASSERT_EQ(Prefs::read(Globals::path()).size(), 1u);
  EXPECT_TRUE(Prefs::read(Globals::path())[0].isEmpty());
  EXPECT_FALSE(Update::getRootsName().empty());

  // A later call starts from the defaults and reads the profile again.
  tmp.writeFile("state/q.prf", "root = " + tmp.sub("b") + "\nroot = " + tmp.sub("a") + "\nfat = true\n");
  initPrefs("q");
  // Profile q names the roots the other way round, so roots left over from p would be noticed
  // here.
  EXPECT_EQ(Globals::roots().first.second.toString(), tmp.sub("b"));
  EXPECT_TRUE(Prefs::read(Globals::fat()));
  // The 0 comes from fat, so initPrefs also adapts the preferences and doesn't just read them.
  EXPECT_EQ(Prefs::read(Props::permsPref()), 0);
  // The counter isn't reset between the two calls: each of them announced the wait once.
  EXPECT_EQ(waits, 2);
}

TEST_F(UicommonStartup, MissingRootsAreAskedForAndKeptInTheProfile) {
  // No fresh.prf exists yet. The answers of the two callbacks become the roots, and startup
  // creates the file to keep them.
  initPrefs("fresh", [this] { return std::optional<std::string>(tmp.sub("a")); },
            [this] { return std::optional<std::string>(tmp.sub("b")); });
  // There is no newline at the end: each root line is added with a newline in front of it.
  EXPECT_EQ(tmp.readFile("state/fresh.prf"),
            "# Zintra preferences file\nroot = " + tmp.sub("a") + "\nroot = " + tmp.sub("b"));
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{tmp.sub("a"), tmp.sub("b")}));
}

TEST_F(UicommonStartup, AnIgnorePatternTakesEffectAndIsKept) {
  // The text ends without a newline, so the check at the end also shows that the new line doesn't
  // run into the last root.
  const std::string profile = "root = " + tmp.sub("a") + "\nroot = " + tmp.sub("b");
  tmp.writeFile("state/p.prf", profile);
  initPrefs("p");
  const Path p = Path::fromString("d/x*.o");
  EXPECT_FALSE(Globals::shouldIgnore(p));
  // Keeps anything addIgnorePattern prints out of the test's output; the captured text is dropped.
  testing::internal::CaptureStdout();
  Uicommon::addIgnorePattern(Uicommon::ignoreName(p));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Globals::shouldIgnore(p));
  // An unescaped star in x*.o would match xy.o as well, so this shows that the star of the file
  // name was quoted.
  EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("d/xy.o")));
  EXPECT_EQ(tmp.readFile("state/p.prf"), profile + "\nignore = Name {x\\*.o}");
}

// The profile's contactquietly is read before the wait message is due, so the callback is never
// called; the first test of this fixture counts one call without it.
TEST_F(UicommonStartup, QuietStartsShowNoWaitMessage) {
  tmp.writeFile("state/p.prf", "root = " + tmp.sub("a") + "\nroot = " + tmp.sub("b") + "\ncontactquietly = true\n");
  initPrefs("p");
  EXPECT_EQ(waits, 0);
}

}  // namespace
