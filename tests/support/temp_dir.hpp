// Test fixture: a fresh directory under /tmp, removed with everything in it
// when the fixture goes, even where a test left a directory unreadable.
#pragma once

#include <string>

namespace TestSupport {

class TempDir {
 public:
  // Makes /tmp/zintra-test-XXXXXX; throws std::runtime_error if it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel.
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes contents byte for byte to sub(rel), replacing what was there.
  void writeFile(const std::string& rel, const std::string& contents) const;
  // The bytes of sub(rel); empty if it cannot be read.
  std::string readFile(const std::string& rel) const;

 private:
  std::string path_;
};

// Removes the tree at path without following links, first giving the owner
// full rights on every directory it cannot enter or empty.  Quiet on
// failure: it is only for cleaning up.
void removeTree(const std::string& path);

}  // namespace TestSupport
