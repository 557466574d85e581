// Path: a location inside a replica, relative to its root.
//
// A plain string of Name components joined by '/', whatever the platform;
// the empty string is the root itself.  Never absolute, never an empty, "."
// or ".." component.  The same Path names the corresponding file on both
// replicas, is stored in archives and travels over the wire.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/name.hpp"
#include "fs/pred.hpp"

class Path {
 public:
  Path() = default;  // the empty path

  static Path empty() { return Path(); }
  bool isEmpty() const { return s_.empty(); }

  // Outside text: trailing '/', empty and "." components are dropped; on
  // Windows (Util::osKind) every '\\' is first made '/'.  Raises
  // Util::Transient for absolute text ("The path '%s' is not a relative
  // path", with the converted text; on Windows a drive letter before the
  // leading '/' counts too) and for ".." ("Reference to parent directory
  // '..' not allowed in path '%s'", with s as given).
  static Path fromString(const std::string& s);
  // For a string already known to keep the invariant.
  static Path fromTrusted(std::string s) { return Path(std::move(s)); }

  const std::string& toString() const { return s_; }

  // What a Path received from a peer must be: "" or Name::valid components
  // joined by single '/' (so never absolute, no empty, "." or ".."
  // component, no NUL).
  static bool valid(const std::string& s);

  static Path concat(const Path& p1, const Path& p2);
  static Path child(const Path& p, const Name& n);
  static Path parent(const Path& p);
  static std::optional<Name> finalName(const Path& p);
  // (first component, rest)
  static std::optional<std::pair<Name, Path>> deconstruct(const Path& p);
  // (final component, parent)
  static std::optional<std::pair<Name, Path>> deconstructRev(const Path& p);
  static std::vector<std::string> toStringList(const Path& p);
  static std::vector<Name> toNames(const Path& p);

  // The whole strings under the case mode (not component-wise: "a-b" sorts
  // before "a/b").
  static int compare(const Path& p1, const Path& p2);

  static Path addSuffixToFinalName(const Path& p, const std::string& suffix);
  // The suffix goes before the final name's extension: d/file.txt + "-1"
  // is d/file-1.txt.  p must not be empty.
  static Path addToFinalName(const Path& p, const std::string& suffix);
  // p must not be empty.
  static Path addPrefixToFinalName(const Path& p, const std::string& prefix);

  // The global and local views share this representation; these state which
  // view the caller holds.
  static Path makeGlobal(const Path& p) { return p; }
  static Path forceLocal(const Path& p) { return p; }

  static std::string toDebugString(const Path& p);

  // The patterns of the "follow" preference: symbolic links to treat as the
  // objects they point to.
  static const Pred& followPred();
  // Pred::test(followPred(), p) on Unix and Cygwin; always false on native
  // Windows, where "follow" is never consulted.
  static bool followLink(const Path& p);

  // Module start-up: creates "follow".
  static void init();

  // The bytes themselves, whatever the case mode.
  bool sameBytes(const Path& other) const { return s_ == other.s_; }

 private:
  explicit Path(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

namespace Codec {
template <>
struct Traits<Path> {
  static constexpr std::size_t minSize = Traits<std::string>::minSize;
  static void encode(Writer& w, const Path& p) { Traits<std::string>::encode(w, p.toString()); }
  static Path decode(Reader& r) {
    std::string s = Traits<std::string>::decode(r);
    if (!Path::valid(s)) r.fail("invalid path");
    return Path::fromTrusted(std::move(s));
  }
};
}  // namespace Codec
