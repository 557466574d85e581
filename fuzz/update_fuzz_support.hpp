// Shared by the fuzzers of the archive files: the core modules and those
// of remote communication and update detection started as the programs
// start them, with a state directory of the process.
#pragma once

#include "core_fuzz_support.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "remote/xferhint.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"

namespace update_fuzz {

inline void startModules() {
  core_fuzz::startModules();
  Remote::init();
  Globals::init();
  Xferhint::init();
  Update::init();
  Fpcache::init();
  Os::setZintraDirForTests(core_fuzz::scratch());
}

}  // namespace update_fuzz
