#include "ui/profilefile.hpp"

#include <cerrno>
#include <utility>

#include "system/system.hpp"
#include "system/system_impl.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Profilefile {

namespace {

// The state directory's files are named by the platform's rule: on
// Windows a backslash separates too.
const char* separators() { return Util::osKind() == Util::OsKind::Win32 ? "/\\" : "/"; }

std::string directoryOf(const std::string& file) {
  const auto slash = file.find_last_of(separators());
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::string baseOf(const std::string& file) {
  const auto slash = file.find_last_of(separators());
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Removes the temporary file on every way out but a successful move.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) System::closeQuietly(fd);
    if (!keep) {
      try {
        System::unlink(path);
      } catch (const OsError&) {
      }
    }
  }
};

using F = System::DescrFlag;

void writeNew(const std::string& file, const std::string& contents) {
  const int fd = System::openfile(file, {F::wronly, F::creat, F::excl, F::nofollow}, 0600);
  TempFile made{file, fd};
  System::writeAll(made.fd, contents.data(), contents.size(), file);
  System_impl::fsyncFd(made.fd, file);
  System::closeNaming(std::exchange(made.fd, -1), file);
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
  const std::string stem = dir + "/.zintra." + baseOf(file) + "." + std::to_string(System_impl::processId()) + ".";
  TempFile temp;
  for (int i = 0;; i++) {
    temp.path = stem + std::to_string(i);
    try {
      temp.fd = System::openfile(temp.path, {F::wronly, F::creat, F::excl, F::nofollow}, 0600);
      break;
    } catch (const OsError& e) {
      if (e.code != EEXIST || i >= 100) {
        temp.keep = true;  // not ours
        throw;
      }
    }
  }
  System::writeAll(temp.fd, contents.data(), contents.size(), temp.path);
  if (writeHookForTests()) writeHookForTests()(temp.path);
  System_impl::fsyncFd(temp.fd, temp.path);
  System::closeNaming(std::exchange(temp.fd, -1), temp.path);
  if (mode == Mode::Replace) {
    System::rename(temp.path, file);
    temp.keep = true;
  } else {
    // A link cannot replace a file that appeared meanwhile.
    const int failure = linkFailureForTests();
    int linkError = failure;
    if (!failure) {
      try {
        System::link(temp.path, file);
      } catch (const OsError& e) {
        linkError = e.code;
      }
    }
    if (linkError != 0) {
      if (linkError == EEXIST) throw OsError(linkError, "link", file);
      // A file system without hard links (FAT): create the profile itself
      // exclusively; there is nothing old to lose, and a part written is
      // taken away again.
      writeNew(file, contents);
    }
  }
  // The new name is on the disk once its directory is.
  System_impl::syncDirectory(dir);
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
