// Uicommon: the item line and details shared by both interfaces, ignore
// patterns and exit statuses.
#include "fs/fileinfo.hpp"
#include "fs/name.hpp"
#include "fs/props.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "ui/uicommon.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uicommon {

namespace {

using Common::replicaStatus;
using Fileinfo::typ;

// Throws Fatal and never returns, so the string functions that end in it need no return value for
// pairs of kind and change without a text.
[[noreturn]] void impossible(const char* what) {
  throw Util::Fatal(std::string("Uicommon.") + what + ": impossible combination of kind and change");
}

// The properties with the length of what is to be transferred.
std::string propsText(const Common::replicaContent& rc) {
  return Props::toString(Props::setLength(rc.props, rc.updateSize.second));
}

// Empty when showprev is off or the item carries no Updated information. Otherwise it gives the
// archived properties, or " (new)" if the update records no earlier archived state.
std::string prevPropsText(const Common::replicaContent& rc) {
  if (!Prefs::read(showprev())) return "";
  const auto* u = std::get_if<Common::Updated>(&rc.updateInfo);
  if (!u) return "";
  if (const auto* w = Common::wasArchived(u->archived)) return " (was: " + Props::toString(w->props) + ")";
  return " (new)";
}

}  // namespace

// Every result is exactly eight characters, blanks included, which keeps the columns of
// reconItem2string aligned. A new label must be padded or abbreviated to the same width.
std::string replicaContent2shortString(const Common::replicaContent& rc) {
  const bool existed = seams().archivesExisted();
  // Tested before the kind, so an unchanged side is blank even when nothing exists there.
  if (rc.changeStatus == replicaStatus::Unchanged) return "        ";
  switch (rc.kind) {
    case typ::FILE:
      switch (rc.changeStatus) {
        // A created item is called new only if archives existed before; otherwise the bare kind is
        // shown.
        case replicaStatus::Created: return existed ? "new file" : "file    ";
        case replicaStatus::Modified: return "changed ";
        case replicaStatus::PropsChanged: return "props   ";
        default: break;
      }
      break;
    case typ::DIRECTORY:
      switch (rc.changeStatus) {
        case replicaStatus::Created: return existed ? "new dir " : "dir     ";
        case replicaStatus::Modified: return "chgd dir";
        case replicaStatus::PropsChanged: return "props   ";
        default: break;
      }
      break;
    // Symlinks have no text for changed properties, so PropsChanged falls through to the Fatal
    // below.
    case typ::SYMLINK:
      switch (rc.changeStatus) {
        case replicaStatus::Created: return existed ? "new link" : "link    ";
        case replicaStatus::Modified: return "chgd lnk";
        default: break;
      }
      break;
    case typ::ABSENT:
      if (rc.changeStatus == replicaStatus::Deleted) return "deleted ";
      break;
  }
  impossible("replicaContent2shortString");
}

std::string replicaContent2string(const Common::replicaContent& rc, const std::string& sep) {
  const bool existed = seams().archivesExisted();
  // Handled first because an absent side has no properties to print: sep and the property texts
  // are left out.
  if (rc.kind == typ::ABSENT) {
    if (rc.changeStatus == replicaStatus::Deleted) return "deleted";
    if (rc.changeStatus == replicaStatus::Unchanged) return "absent";
    impossible("replicaContent2string");
  }
  // "unchanged " is 10 characters and the kind is padded to 7, giving the same 17 columns as the
  // labels below, so the properties line up between the two replicas.
  if (rc.changeStatus == replicaStatus::Unchanged)
    return "unchanged " + Util::padto(7, Fileinfo::type2string(rc.kind)) + sep + propsText(rc);
  // Stays null for a pair the switch doesn't cover, which the check after the switch turns into a
  // Fatal.
  const char* label = nullptr;
  switch (rc.kind) {
    case typ::FILE:
      switch (rc.changeStatus) {
        case replicaStatus::Created: label = existed ? "new file         " : "file             "; break;
        case replicaStatus::Modified: label = "changed file     "; break;
        case replicaStatus::PropsChanged: label = "changed props    "; break;
        default: break;
      }
      break;
    case typ::DIRECTORY:
      switch (rc.changeStatus) {
        case replicaStatus::Created: label = existed ? "new dir          " : "dir              "; break;
        case replicaStatus::Modified: label = "changed dir      "; break;
        case replicaStatus::PropsChanged: label = "dir props changed"; break;
        default: break;
      }
      break;
    case typ::SYMLINK:
      switch (rc.changeStatus) {
        case replicaStatus::Created: label = existed ? "new symlink      " : "symlink          "; break;
        case replicaStatus::Modified: label = "changed symlink  "; break;
        default: break;
      }
      break;
    // Already returned above; the case only completes the switch.
    case typ::ABSENT:
      break;
  }
  if (!label) impossible("replicaContent2string");
  return label + sep + propsText(rc) + prevPropsText(rc);
}

// The partial flag changes the arrow only for the two copying directions; action2niceString
// ignores it for a conflict.
displayAction direction2action(bool partial, const Common::direction& d) {
  if (std::holds_alternative<Common::Replica1ToReplica2>(d)) return {DisplayKind::ShowLeftToRight, partial};
  if (std::holds_alternative<Common::Replica2ToReplica1>(d)) return {DisplayKind::ShowRightToLeft, partial};
  if (std::holds_alternative<Common::Conflict>(d)) return {DisplayKind::ShowSkip, partial};
  // Any remaining alternative counts as a merge, so a new direction type would need its own test
  // above.
  return {DisplayKind::ShowMerge, false};
}

// Each text is five characters wide, "error" included, to hold the arrow column.
std::string action2niceString(const displayAction& a) {
  switch (a.kind) {
    case DisplayKind::ShowSkip: return "<-?->";
    case DisplayKind::ShowLeftToRight: return a.partial ? "--?->" : "---->";
    case DisplayKind::ShowRightToLeft: return a.partial ? "<-?--" : "<----";
    case DisplayKind::ShowMerge: return "<-M->";
    case DisplayKind::ShowError: return "error";
  }
  return "error";
}

// Replaces the leading names shared with the previously shown path by three spaces each. After
// a/b/c, the path a/b/d becomes six spaces and "d". A path that is equal to prev or a parent of it
// yields spaces only.
std::string displayPath(const Path& prev, const Path& path) {
  if (path.isEmpty()) return "/";
  std::vector<Name> p = Path::toNames(prev);
  std::vector<Name> q = Path::toNames(path);
  std::size_t n = 0;
  while (n < p.size() && n < q.size() && Name::compare(p[n], q[n]) == 0) ++n;
  std::string out(3 * n, ' ');
  for (std::size_t i = n; i < q.size(); ++i) {
    if (i > n) out += "/";
    out += q[i].toString();
  }
  return out;
}

// Returns four fields in fixed order: first status, arrow, second status, path. reconItem2string
// relies on these positions.
std::vector<std::string> reconItem2stringList(const Path& prev, const Common::reconItem& ri) {
  const std::string blank(8, ' ');
  std::string path = displayPath(prev, ri.firstPath);
  if (const auto* p = std::get_if<Common::Problematic>(&ri.outcome); p)
    return {blank, action2niceString({DisplayKind::ShowError, false}), blank, path};
  const Common::replicaDiff& d = std::get<Common::Different>(ri.outcome).diff;
  // Errors on either side are enough to mark the arrow as partial.
  const bool partial = !d.errorList1.empty() || !d.errorList2.empty();
  return {replicaContent2shortString(d.content1), action2niceString(direction2action(partial, d.currentDirection)),
          replicaContent2shortString(d.content2), path};
}

std::string reconItem2string(const Path& prev, const Common::reconItem& ri, const std::string& statusText) {
  std::vector<std::string> l = reconItem2stringList(prev, ri);
  return Util::sprintf("%s %s %s %s %s", l[0], l[1], l[2], statusText, l[3]);
}

// Two local roots are told apart by the differing ends of their paths. With one remote root, the
// names are "local" and the host name, and the paths are not shown.
std::pair<std::string, std::string> roots2niceStrings(int width, const std::pair<Common::root, Common::root>& roots) {
  const auto& [r1, r2] = roots;
  const bool local1 = std::holds_alternative<Common::LocalHost>(r1.first);
  const bool local2 = std::holds_alternative<Common::LocalHost>(r2.first);
  std::string n1, n2;
  if (local1 && local2) {
    std::tie(n1, n2) = Fspath::differentSuffix(r1.second, r2.second);
  } else if (local1) {
    n1 = "local";
    n2 = std::get<Common::RemoteHost>(r2.first).name;
  } else if (local2) {
    n1 = std::get<Common::RemoteHost>(r1.first).name;
    n2 = "local";
  } else {
    throw Util::Fatal("Uicommon.roots2niceStrings: both roots are remote");
  }
  return {Util::truncateString(n1, width), Util::truncateString(n2, width)};
}

std::string roots2string() {
  // A first name filling its 12 columns plus three spaces puts the second at offset 15, where
  // reconItem2string starts the second status: 8 + 1 + 5 + 1.
  auto [n1, n2] = roots2niceStrings(12, Globals::roots());
  return Util::sprintf("%s   %s       ", n1, n2);
}

// The error text ends in a newline but the two-line text doesn't, so callers must allow for both.
std::string details2string(const Common::reconItem& ri, const std::string& sep) {
  if (const auto* p = std::get_if<Common::Problematic>(&ri.outcome); p) return Util::sprintf("Error: %s\n", p->message);
  const Common::replicaDiff& d = std::get<Common::Different>(ri.outcome).diff;
  auto [n1, n2] = roots2niceStrings(12, Globals::roots());
  return Util::sprintf("%s : %s\n%s : %s", n1, replicaContent2string(d.content1, sep), n2,
                       replicaContent2string(d.content2, sep));
}

std::string dangerousPathMsg(const std::vector<Path>& paths) {
  // Only a lone empty path gets the root wording; an empty path among others goes through the
  // general list.
  if (paths.size() == 1 && paths[0].isEmpty())
    return "The root of one of the replicas has been completely emptied.\n"
           "Zintra may delete everything in the other replica.  (Set the \n"
           "'confirmbigdel' preference to false to disable this check.)\n";
  // The separator repeats the indent of the format string, so each path stands on its own indented
  // line.
  std::string list = Util::concatmap("\n  ", [](const Path& p) { return "'" + p.toString() + "'"; }, paths);
  return Util::sprintf(
      "The following paths have been completely emptied in one replica:\n  %s\n"
      "Zintra may delete everything below these paths in the other replica.\n\n"
      "       (Set the 'confirmbigdel' preference to false to disable this check.)\n",
      list);
}

// Refusals and Transient failures go to the error callback; other exceptions reach the caller.
void showDiffs(const Common::reconItem& ri, DiffDisplay display, std::function<void(const std::string&)> error,
               Zutil::ItemId id) {
  if (std::holds_alternative<Common::Problematic>(ri.outcome)) {
    error("Can't diff files: there was a problem during update detection");
    return;
  }
  const Common::replicaDiff& d = std::get<Common::Different>(ri.outcome).diff;
  // Both sides must be files, so a file deleted or newly created on one side is refused too.
  if (d.content1.kind != typ::FILE || d.content2.kind != typ::FILE) {
    error("Can't diff: path doesn't refer to a file in both replicas");
    return;
  }
  auto [root1, root2] = Globals::roots();
  try {
    seams().diff(root1, ri.firstPath, d.content1.updateInfo, root2, ri.secondPath, d.content2.updateInfo, display, id);
  } catch (const Util::Transient& t) {
    error(t.text);
  }
}

// ---------------------------------------------------------------- ignore patterns

std::string quote(const std::string& s) {
  // Escapes the pattern characters and wraps the result in braces, so the text matches literally.
  // For example, a,b*.c becomes {a\,b\*.c}; an unescaped comma would split it into two
  // alternatives.
  std::string out = "{";
  for (char c : s) {
    switch (c) {
      case '*': case ',': case '?': case '[': case '\\': case '{': case '}':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out + "}";
}

std::string ignorePath(const Path& p) { return "Path " + quote(p.toString()); }

namespace {
std::string finalNameOf(const Path& p, const char* who) {
  std::optional<Name> n = Path::finalName(p);
  // A path without a last name, such as the root, can't give a name pattern.
  if (!n) throw InvalidArgument(std::string("Uicommon.") + who);
  return n->toString();
}
}  // namespace

std::string ignoreName(const Path& p) { return "Name " + quote(finalNameOf(p, "ignoreName")); }

std::string ignoreExt(const Path& p) {
  std::string name = finalNameOf(p, "ignoreExt");
  // The last dot counts: a.tar.gz gives "Name {,.}*{.gz}". A name without a dot falls back to
  // ignoring that exact name.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "Name " + quote(name);
  return "Name {,.}*" + quote(name.substr(dot));
}

void addIgnorePattern(const std::string& pattern) {
  // Checked before anything is changed, so a refused pattern leaves the preferences as they were.
  if (pattern == ignorePath(Path::empty())) throw Util::Transient("Can't ignore the root path!");
  Globals::addRegexpToIgnore(pattern);
  Trace::status(Prefs::add("ignore", pattern));
  Lwt::Promise<Lwt::Unit> sent = Globals::propagatePrefs();
  // Blocks until the preferences have been propagated, so later work doesn't start with the roots
  // disagreeing on what to ignore.
  Lwt_unix::run(sent);
}

// Failure outranks skipping: with both flags set the status is someFailed.
int exitCode(bool skipped, bool failed) {
  if (failed) return exitStatus::someFailed;
  if (skipped) return exitStatus::someSkipped;
  return exitStatus::allDone;
}

}  // namespace Uicommon
