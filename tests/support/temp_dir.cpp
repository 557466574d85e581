#include "support/temp_dir.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TestSupport {

namespace {

// nftw hands no context to its callback.
thread_local bool needsAnotherPass = false;

void openUp(const char* path, const struct stat* sb) {
  mode_t mode = sb ? (sb->st_mode & 07777) : 0;
  if (::chmod(path, mode | S_IRWXU) == 0) needsAnotherPass = true;
}

int removeEntry(const char* path, const struct stat* sb, int flag, struct FTW*) {
  switch (flag) {
    case FTW_DNR:  // not readable: open it up, empty it next pass
      openUp(path, sb);
      break;
    case FTW_DP:
      // Fails where entries were left because the directory could not be
      // searched; opened up, they go next pass.
      if (::rmdir(path) != 0) openUp(path, sb);
      break;
    default:  // files, links, entries that could not be stat'ed
      ::unlink(path);
      break;
  }
  return 0;
}

}  // namespace

void removeTree(const std::string& path) {
  // Each pass opens up one more level of shut directories.
  for (int pass = 0; pass < 64; ++pass) {
    needsAnotherPass = false;
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) return;
    if (!S_ISDIR(sb.st_mode)) {
      ::unlink(path.c_str());
      return;
    }
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (!needsAnotherPass) return;
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zintra-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { removeTree(path_); }

void TempDir::writeFile(const std::string& rel, const std::string& contents) const {
  std::ofstream(sub(rel), std::ios::binary) << contents;
}

std::string TempDir::readFile(const std::string& rel) const {
  std::ifstream in(sub(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace TestSupport
