#include "ui/profilefile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system/system.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Profilefile {

namespace {

std::string directoryOf(const std::string& file) {
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::string baseOf(const std::string& file) {
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Removes the temporary file on every way out but a successful move.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

void writeNew(const std::string& file, const std::string& contents) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw OsError(errno, "open", file);
  TempFile made{file, fd};
  System::writeAll(made.fd, contents.data(), contents.size(), file);
  if (::fsync(made.fd) != 0) throw OsError(errno, "fsync", file);
  const int f = std::exchange(made.fd, -1);
  if (::close(f) != 0) throw OsError(errno, "close", file);
  made.keep = true;
}

}  // namespace

int& linkFailureForTests() {
  static int failure = 0;
  return failure;
}

std::function<void(const std::string&)>& writeHookForTests() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void write(const std::string& file, const std::string& contents, Mode mode) {
  if (file.find('\0') != std::string::npos) throw OsError(EINVAL, "open", file);
  const std::string dir = directoryOf(file);
  const std::string stem = dir + "/.zintra." + baseOf(file) + "." + std::to_string(::getpid()) + ".";
  TempFile temp;
  for (int i = 0;; i++) {
    temp.path = stem + std::to_string(i);
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (temp.fd >= 0) break;
    if (errno != EEXIST || i >= 100) {
      temp.keep = true;  // not ours
      throw OsError(errno, "open", temp.path);
    }
  }
  System::writeAll(temp.fd, contents.data(), contents.size(), temp.path);
  if (writeHookForTests()) writeHookForTests()(temp.path);
  if (::fsync(temp.fd) != 0) throw OsError(errno, "fsync", temp.path);
  const int fd = std::exchange(temp.fd, -1);
  if (::close(fd) != 0) throw OsError(errno, "close", temp.path);
  if (mode == Mode::Replace) {
    if (::rename(temp.path.c_str(), file.c_str()) != 0) throw OsError(errno, "rename", temp.path);
    temp.keep = true;
  } else {
    // A link cannot replace a file that appeared meanwhile.
    const int failure = linkFailureForTests();
    const int linked = failure ? (errno = failure, -1) : ::link(temp.path.c_str(), file.c_str());
    if (linked != 0) {
      if (errno == EEXIST) throw OsError(errno, "link", file);
      // A file system without hard links (FAT): create the profile itself
      // exclusively; there is nothing old to lose, and a part written is
      // taken away again.
      writeNew(file, contents);
    }
  }
  // The new name is on the disk once its directory is.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

std::string format(const std::string& header, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = header + "\n";
  for (const auto& [name, value] : entries) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw Util::Transient("The value of preference " + name + " holds a line break; profiles hold one value a line");
    out += name + " = " + value + "\n";
  }
  return out;
}

}  // namespace Profilefile
