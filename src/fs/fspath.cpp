#include "fs/fspath.hpp"

#include "zbase/util.hpp"

bool Fspath::isRootDir(const std::string& s) { return s == "/"; }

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
