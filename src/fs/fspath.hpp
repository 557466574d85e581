// Fspath: an absolute path on the local machine, always with '/'.
//
// A root ends with '/' ("/", and on Windows a drive root "C:/" or a share
// root "//host/share/"); every other value has no trailing '/', so that
// appending a Name or a Path never doubles a separator.
#pragma once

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

  static bool isRootDir(const std::string& s);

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
