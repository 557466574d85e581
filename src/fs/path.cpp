/*
 * Builds, splits and compares replica-relative paths held as one string of '/'-joined components.
 * Outside text enters through fromString, which normalises it, or is judged by valid. The other
 * operations rely on that invariant, so they cut at slashes and wrap the pieces without checking
 * them again. The one piece of shared state is the "follow" predicate, which init must create
 * before followPred is called.
 */
#include "fs/path.hpp"

#include <cassert>

#include "fs/case.hpp"
#include "fs/fileutil.hpp"
#include "zbase/rx.hpp"
#include "zbase/util.hpp"

namespace {

// The Windows pattern needs a slash after the optional drive letter, so "C:/x" and "/x" count as
// absolute but "C:x" does not.
bool isAbsolute(const std::string& t) {
  static const Rx unixAbsolute = Rx::rx("/.*");
  static const Rx win32Absolute = Rx::rx("([a-zA-Z]:)?(/|\\\\).*");
  return Rx::match_string(Util::osKind() == Util::OsKind::Win32 ? win32Absolute : unixAbsolute, t);
}

// A function-local static exists by the time init runs, whatever the order of static
// initialisation.
std::optional<Pred>& followPredSlot() {
  static std::optional<Pred> p;
  return p;
}

const char* const followDoc =
    "Including the preference \\texttt{-follow \\ARG{pathspec}} causes Zintra to treat symbolic links matching "
    "\\ARG{pathspec} as `invisible' and behave as if the object pointed to by the link had appeared literally at "
    "this position in the replica.  See \\sectionref{symlinks}{Symbolic Links} for more details. The syntax of "
    "\\ARG{pathspec} is described in \\sectionref{pathspec}{Path Specification}.";

}  // namespace

void Path::init() {
  // The test lets init run twice without registering the preference again.
  if (!followPredSlot()) followPredSlot() = Pred::create("follow", false, true, followDoc);
}

// The slot is dereferenced unchecked, so init must have run.
const Pred& Path::followPred() { return *followPredSlot(); }

bool Path::followLink(const Path& p) {
  if (Util::osKind() == Util::OsKind::Unix || Util::onCygwin()) return Pred::test(followPred(), p.s_);
  return false;
}

Path Path::fromString(const std::string& s) {
  // Converting first means that the absolute test and the split below need to look for '/' alone.
  const std::string t = Util::osKind() == Util::OsKind::Win32 ? Fileutil::backslashes2forwardslashes(s) : s;
  if (isAbsolute(t)) throw Util::Transient(Util::sprintf("The path '%s' is not a relative path", t));
  std::string stripped = Fileutil::removeTrailingSlashes(t);
  Path result;
  std::size_t start = 0;
  // Empty text skips the loop and yields the root. For "a//./b/" the components are "a", "", "."
  // and "b"; the middle two are dropped, giving "a/b".
  while (start <= stripped.size() && !stripped.empty()) {
    std::size_t slash = stripped.find('/', start);
    std::size_t end = slash == std::string::npos ? stripped.size() : slash;
    std::string component = stripped.substr(start, end - start);
    if (component == "..")
      throw Util::Transient(Util::sprintf("Reference to parent directory '..' not allowed in path '%s'", s));
    if (!component.empty() && component != ".") result = child(result, Name::fromString(component));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return result;
}

bool Path::valid(const std::string& s) {
  if (s.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    // "a//b" and "a/" both produce an empty component here, and Name::valid is what refuses it.
    if (!Name::valid(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start))) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

Path Path::concat(const Path& p1, const Path& p2) {
  // Joining with an empty side would leave a leading or trailing '/', which breaks the invariant.
  if (p1.isEmpty()) return p2;
  if (p2.isEmpty()) return p1;
  return Path(p1.s_ + "/" + p2.s_);
}

Path Path::child(const Path& p, const Name& n) {
  if (p.isEmpty()) return Path(n.toString());
  return Path(p.s_ + "/" + n.toString());
}

Path Path::parent(const Path& p) {
  std::size_t slash = p.s_.rfind('/');
  // A single component and the root both lack a slash, so both have the root as parent.
  if (slash == std::string::npos) return Path();
  return Path(p.s_.substr(0, slash));
}

std::optional<Name> Path::finalName(const Path& p) {
  if (p.isEmpty()) return std::nullopt;
  std::size_t slash = p.s_.rfind('/');
  return Name::fromTrusted(slash == std::string::npos ? p.s_ : p.s_.substr(slash + 1));
}

// "a/b/c" gives ("a", "b/c"), and a single component gives an empty rest, which ends a walk down
// the path.
std::optional<std::pair<Name, Path>> Path::deconstruct(const Path& p) {
  if (p.isEmpty()) return std::nullopt;
  std::size_t slash = p.s_.find('/');
  if (slash == std::string::npos) return std::make_pair(Name::fromTrusted(p.s_), Path());
  return std::make_pair(Name::fromTrusted(p.s_.substr(0, slash)), Path(p.s_.substr(slash + 1)));
}

std::optional<std::pair<Name, Path>> Path::deconstructRev(const Path& p) {
  if (p.isEmpty()) return std::nullopt;
  return std::make_pair(*finalName(p), parent(p));
}

std::vector<std::string> Path::toStringList(const Path& p) {
  std::vector<std::string> out;
  // The root has no components, so its list is empty rather than holding one empty string.
  if (p.isEmpty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.s_.find('/', start);
    if (slash == std::string::npos) {
      out.push_back(p.s_.substr(start));
      return out;
    }
    out.push_back(p.s_.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<Name> Path::toNames(const Path& p) {
  std::vector<Name> out;
  for (auto& s : toStringList(p)) out.push_back(Name::fromTrusted(std::move(s)));
  return out;
}

int Path::compare(const Path& p1, const Path& p2) { return Case::ops().compare(p1.s_, p2.s_); }

// Applied to the root, this makes the suffix itself the whole path.
Path Path::addSuffixToFinalName(const Path& p, const std::string& suffix) { return Path(p.s_ + suffix); }

Path Path::addToFinalName(const Path& p, const std::string& suffix) {
  assert(!p.isEmpty() && "addToFinalName of the empty path");
  std::size_t slash = p.s_.rfind('/');
  std::size_t dot = p.s_.rfind('.');
  long i = slash == std::string::npos ? -1 : static_cast<long>(slash);
  long j = dot == std::string::npos ? -1 : static_cast<long>(dot);
  // A dot counts only after the last slash. In "a.d/file" the slash is at 3 and the dot at 1, so
  // the suffix goes at the end. In ".profile" the dot is at 0 and i is -1, so "-1" gives
  // "-1.profile".
  std::size_t k = j > i ? static_cast<std::size_t>(j) : p.s_.size();
  return Path(p.s_.substr(0, k) + suffix + p.s_.substr(k));
}

Path Path::addPrefixToFinalName(const Path& p, const std::string& prefix) {
  assert(!p.isEmpty() && "addPrefixToFinalName of the empty path");
  std::size_t slash = p.s_.rfind('/');
  if (slash == std::string::npos) return Path(prefix + p.s_);
  return Path(p.s_.substr(0, slash + 1) + prefix + p.s_.substr(slash + 1));
}

std::string Path::toDebugString(const Path& p) {
  std::string out;
  bool first = true;
  for (auto& c : toStringList(p)) {
    if (!first) out += " / ";
    out += c;
    first = false;
  }
  return out;
}
