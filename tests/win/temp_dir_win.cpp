// The Windows form of the temporary-directory fixture: a fresh directory
// under the TEMP folder, through the system interface.
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "system/system.hpp"
#include "system/system_impl.hpp"

namespace TestSupport {

namespace {

std::string forwardSlashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Deletes as much as it can: the errors caught at each step are dropped, so one entry that resists
// does not stop its siblings from going. A path that cannot be examined, such as one already gone,
// ends the call quietly.
void removeRec(const std::string& path) {
  System::stats st;
  try {
    st = System::lstat(path);
  } catch (const OsError&) {
    return;
  }
  try {
    // Windows refuses to delete a read-only file, so the owner's write bit is added first: 0444
    // becomes 0644.
    if (!(st.st_perm & 0200)) System::chmod(path, st.st_perm | 0200);
  } catch (const OsError&) {
  }
  if (st.st_kind != System::file_kind::directory) {
    try {
      System::unlink(path);
    } catch (const OsError&) {
    }
    return;
  }
  // The names are collected and the listing closed before anything is deleted, because an open
  // directory handle can make the later rmdir fail on Windows.
  std::vector<std::string> names;
  try {
    System::dirListing d = System::opendir(path);
    try {
      for (;;) {
        std::string n = d.readdir();
        // Following "." or ".." would recurse without end or climb out of the tree.
        if (n != "." && n != "..") names.push_back(n);
      }
    } catch (const EndOfFile&) {
    }
    d.closedir();
  } catch (const OsError&) {
  }
  for (const std::string& n : names) removeRec(path + "/" + n);
  try {
    System::rmdir(path);
  } catch (const OsError&) {
  }
}

}  // namespace

void removeTree(const std::string& path) { removeRec(path); }

TempDir::TempDir() {
  std::string base;
  try {
    base = forwardSlashes(System::getenv("TEMP"));
  } catch (const NotFound&) {
    throw std::runtime_error("TEMP is not set");
  }
  try {
    path_ = forwardSlashes(System_impl::makeTempDir(base + "/zintra-test-XXXXXX"));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + e.what());
  }
}

TempDir::~TempDir() { removeTree(path_); }

void TempDir::writeFile(const std::string& rel, const std::string& contents) const {
  // Binary mode keeps "\n" from becoming "\r\n" on disk, so tests control the exact bytes.
  std::ofstream(sub(rel), std::ios::binary) << contents;
}

std::string TempDir::readFile(const std::string& rel) const {
  std::ifstream in(sub(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace TestSupport
