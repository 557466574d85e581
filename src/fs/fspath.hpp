// Fspath: an absolute path on the local machine, always with '/'.
//
// A root ends with '/' ("/", and on Windows a drive root "C:/" or a share
// root "//host/share/"); every other value has no trailing '/', so that
// appending a Name or a Path never doubles a separator.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "fs/name.hpp"
#include "fs/path.hpp"

class Fspath {
 public:
  // For strings already in canonical form (decoded from a peer after
  // checking, or built by this module).
  static Fspath fromTrusted(std::string s) { return Fspath(std::move(s)); }

  const std::string& toString() const { return s_; }
  const std::string& toPrintString() const { return s_; }
  // The path as the system interface takes it.
  const std::string& toSysPath() const { return s_; }
  // Quotes, backslashes and control bytes escaped.
  static std::string toDebugString(const Fspath& f);

  // "/", and on Windows (Util::osKind) also "C:/", "/" and "//host/share/".
  static bool isRootDir(const std::string& s);

  // What an Fspath received from a peer must be: absolute by the rules of
  // either platform, since the peer may run the other ('/' first, or a
  // drive letter and ":/"), no NUL, a trailing '/' only on a root ("/",
  // "C:/", "//host/share/").
  static bool valid(const std::string& s);

  // A local absolute string as an Fspath: on Windows backslashes become '/'
  // and a share root gets its final '/'; a root stays as it is; otherwise
  // trailing '/' are removed ("/" when nothing is left).  The empty string
  // is InvalidArgument "Os.localString2fspath".
  static Fspath localString2fspath(const std::string& s);

  // The canonical absolute form of a root directory, as the system reports
  // it after changing into it ("." when s is absent or empty).  A directory
  // that does not exist yet gives its canonical parent plus its own name.
  // The working directory is always changed back.  Raises Util::Fatal:
  //   "Cannot find canonical name of root directory %s\n(%s)"
  //   "Cannot find canonical name of %s: unable to cd either to it\n\n(%s)\n
  //    or to its parent %s\n(%s)"
  // for a canonical name holding a line break (it would break the archive
  // header line), and with the context "canonizing path" for other system
  // errors.
  static Fspath canonize(const std::optional<std::string>& s);

  // The directory holding the item f/p and the item's name as a
  // one-component path.  When Path::followLink(p), symbolic links at f/p
  // are resolved first (at most 99 hops).  Raises Util::Transient "The path
  // %s is a root directory" and "Too many symbolic links from %s".  Emits
  // on the debug category "fspath".
  static std::pair<Fspath, Path> findWorkingDir(const Fspath& f, const Path& p);

  // The string as one shell word (Zutil::quotes), for command lines.
  static std::string quotes(const Fspath& f);

  static Fspath child(const Fspath& f, const Name& n);
  static Fspath concat(const Fspath& f, const Path& p);

  // The trailing parts in which two roots differ, for display:
  // /home/a/sync and /mnt/b/sync give (a/sync, b/sync).
  static std::pair<std::string, std::string> differentSuffix(const Fspath& f1, const Fspath& f2);

  // "._" before the final name; InvalidArgument "Fspath.appleDouble" on a
  // root.
  static Fspath appleDouble(const Fspath& f);
  // f + "/..namedfork/rsrc"; InvalidArgument "Fspath.rsrc" on a root.
  static Fspath rsrc(const Fspath& f);

  static int compare(const Fspath& f1, const Fspath& f2);

 private:
  explicit Fspath(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

namespace Codec {
template <>
struct Traits<Fspath> {
  static constexpr std::size_t minSize = Traits<std::string>::minSize;
  static void encode(Writer& w, const Fspath& f) { Traits<std::string>::encode(w, f.toString()); }
  static Fspath decode(Reader& r) {
    std::string s = Traits<std::string>::decode(r);
    if (!Fspath::valid(s)) r.fail("invalid local path");
    return Fspath::fromTrusted(std::move(s));
  }
};
}  // namespace Codec
