// Shared by the fuzzers built on the core modules: module start-up (the
// subset they use, in the usual order), a scratch directory of the process
// and whole-file helpers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fs/case.hpp"
#include "fs/fileinfo.hpp"
#include "fs/os.hpp"
#include "fs/osx.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "system/system.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace core_fuzz {

inline void startModules() {
  Util::init();
  System::init();
  Prefs::init();
  Trace::init();
  Lwt_unix::init();
  Case::init();
  Path::init();
  Osx::init();
  Props::init();
  Fileinfo::init();
  Os::init();
  Clroot::init();
}

// A directory of this process under /tmp, removed at exit.
inline const std::string& scratch() {
  static const std::string dir = [] {
    char t[] = "/tmp/zintra-fuzz-XXXXXX";
    if (!::mkdtemp(t)) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::string d = t;
    static std::string forExit = d;
    std::atexit([] { std::system(("rm -rf '" + forExit + "'").c_str()); });
    return d;
  }();
  return dir;
}

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!f) std::abort();
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace core_fuzz
