#include "fs/fspath.hpp"

#include <cctype>

#include "fs/fileutil.hpp"
#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/rx.hpp"
#include "zbase/util.hpp"

namespace {

bool onWin32() { return Util::osKind() == Util::OsKind::Win32; }

// Compiled once, matched against whole strings.
const Rx& win32RootRx() {
  static const Rx r = Rx::rx("(([a-zA-Z]:)?/|//[^/]+/[^/]+/)");
  return r;
}
const Rx& shareWithoutSlashRx() {
  static const Rx r = Rx::rx("//[^/]+/[^/]+");
  return r;
}
const Rx& driveAndNameRx() {
  static const Rx r = Rx::rx("[a-zA-Z]:/[^/]*");
  return r;
}

// The usual directory-name rule: trailing separators ignored, "." for a
// name without directory, "/" for a name directly below "/".
std::string dirname(const std::string& s) {
  std::string t = Fileutil::removeTrailingSlashes(s);
  if (t.empty()) return s.empty() ? "." : "/";
  std::size_t slash = t.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string d = Fileutil::removeTrailingSlashes(t.substr(0, slash));
  return d.empty() ? "/" : d;
}

std::string myDirname(const std::string& s) {
  if (onWin32() && Rx::match_string(driveAndNameRx(), s)) return s.substr(0, 3);
  return dirname(s);
}

// The text after the last separator, trailing separators ignored.
std::string basename(const std::string& s) {
  std::string t = Fileutil::removeTrailingSlashes(s);
  std::size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// A probe: changes to dir and reads the working directory back, then
// returns to `back` whatever happened (failing to return is raised, not
// reported).  Either the directory read or the message of the failure to
// enter or read it.
struct Probe {
  bool ok;
  std::string text;
};
Probe cwdOf(const std::string& dir, const std::string& back) {
  try {
    System::chdir(dir);
  } catch (const SysError& e) {
    return {false, e.text};
  }
  Probe result;
  try {
    result = {true, System::getcwd()};
  } catch (const SysError& e) {
    result = {false, e.text};
  }
  System::chdir(back);
  return result;
}

}  // namespace

bool Fspath::isRootDir(const std::string& s) {
  return s == "/" || (onWin32() && Rx::match_string(win32RootRx(), s));
}

// The peer's rules, which may be the other platform's: a Windows server
// names its roots by drive or share whatever host the client runs on.
bool Fspath::valid(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;
  if (s == "/" || Rx::match_string(win32RootRx(), s)) return true;
  bool absolute = !s.empty() && s[0] == '/';
  if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '/')
    absolute = true;
  return absolute && s.back() != '/';
}

Fspath Fspath::localString2fspath(const std::string& s0) {
  std::string s = s0;
  if (onWin32()) {
    s = Fileutil::backslashes2forwardslashes(s);
    if (Rx::match_string(shareWithoutSlashRx(), s)) s += '/';
  }
  if (isRootDir(s)) return Fspath(s);
  if (s.empty()) throw InvalidArgument("Os.localString2fspath");
  std::string t = Fileutil::removeTrailingSlashes(s);
  return Fspath(t.empty() ? "/" : t);
}

Fspath Fspath::canonize(const std::optional<std::string>& x) {
  Fspath result = Util::convertUnixErrorsToFatal("canonizing path", [&]() -> Fspath {
    std::string s = !x || x->empty() ? std::string(".") : *x;
    std::string orig = System::getcwd();
    Probe first = cwdOf(s, orig);
    if (first.ok) return localString2fspath(first.text);
    const std::string& m = first.text;
    std::string t = onWin32() ? Fileutil::backslashes2forwardslashes(s) : s;
    if (isRootDir(t)) throw Util::Fatal(Util::sprintf("Cannot find canonical name of root directory %s\n(%s)", t, m));
    std::string d = myDirname(t);
    Probe parent = cwdOf(d, orig);
    if (!parent.ok)
      throw Util::Fatal(Util::sprintf(
          "Cannot find canonical name of %s: unable to cd either to it\n\n(%s)\nor to its parent %s\n(%s)", t, m,
          d, parent.text));
    const std::string& c = parent.text;
    std::string b = basename(t);
    if (b.empty()) return localString2fspath(c);
    return localString2fspath(child(localString2fspath(c), Name::fromString(b)).s_);
  });
  // The root's name goes into the one-line header of its archive: a line
  // break there would make every later run look like a first one.
  if (result.s_.find_first_of("\n\r") != std::string::npos)
    throw Util::Fatal(Util::sprintf("Cannot use %s as a root: its name contains a line break",
                                    toDebugString(result)));
  return result;
}

std::pair<Fspath, Path> Fspath::findWorkingDir(const Fspath& f, const Path& p) {
  const std::string a = concat(f, p).s_;
  std::string q = a;
  if (Path::followLink(p)) {
    for (int hops = 0;; ++hops) {
      if (hops >= 100) throw Util::Transient(Util::sprintf("Too many symbolic links from %s", a));
      std::string link;
      try {
        link = System::readlink(q);
      } catch (const OsError&) {
        break;
      }
      if (!link.empty() && link[0] == '/') {
        q = link;
      } else {
        std::string d = dirname(q);
        q = d == "/" ? "/" + link : d + "/" + link;
      }
    }
  }
  // A link to "//" or "///" names the root too; stripped, it would leave no
  // name and "." (the process's own directory) as the working directory.
  std::string stripped = Fileutil::removeTrailingSlashes(q);
  if (isRootDir(q) || stripped.empty())
    throw Util::Transient(Util::sprintf("The path %s is a root directory", a));
  std::string b = basename(stripped);
  std::string d = myDirname(stripped);
  Util::debug("fspath", [&] {
    Util::msg("Os.findWorkingDir(%s,%s) = (%s,%s)\n", f.s_, p.toString(), d, b);
  });
  return {localString2fspath(d), Path::fromString(b)};
}

std::string Fspath::quotes(const Fspath& f) { return Zutil::quotes(f.s_); }

std::string Fspath::toDebugString(const Fspath& f) { return Util::escaped(f.s_); }

Fspath Fspath::child(const Fspath& f, const Name& n) {
  if (isRootDir(f.s_)) return Fspath(f.s_ + n.toString());
  return Fspath(f.s_ + "/" + n.toString());
}

Fspath Fspath::concat(const Fspath& f, const Path& p) {
  if (p.isEmpty()) return f;
  if (isRootDir(f.s_)) return Fspath(f.s_ + p.toString());
  return Fspath(f.s_ + "/" + p.toString());
}

std::pair<std::string, std::string> Fspath::differentSuffix(const Fspath& f1, const Fspath& f2) {
  const std::string& a = f1.s_;
  const std::string& b = f2.s_;
  if (isRootDir(a) || isRootDir(b)) return {a, b};
  // i counts from the end: the first position (1-based) where they differ,
  // or one past the shorter string.
  std::size_t i = 1;
  while (i <= a.size() && i <= b.size() && a[a.size() - i] == b[b.size() - i]) ++i;
  auto part = [i](const std::string& s) {
    if (i > s.size()) return s;
    std::size_t slash = s.rfind('/', s.size() - i);
    if (slash == std::string::npos) return s;
    return s.substr(slash + 1);
  };
  return {part(a), part(b)};
}

Fspath Fspath::appleDouble(const Fspath& f) {
  if (isRootDir(f.s_)) throw InvalidArgument("Fspath.appleDouble");
  std::size_t slash = f.s_.rfind('/');
  return Fspath(f.s_.substr(0, slash + 1) + "._" + f.s_.substr(slash + 1));
}

Fspath Fspath::rsrc(const Fspath& f) {
  if (isRootDir(f.s_)) throw InvalidArgument("Fspath.rsrc");
  return Fspath(f.s_ + "/..namedfork/rsrc");
}

int Fspath::compare(const Fspath& f1, const Fspath& f2) {
  int c = f1.s_.compare(f2.s_);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
