// The state that the sources of Files share.
#pragma once

#include <optional>
#include <string>

#include "sync/files.hpp"

namespace Files::detail {

struct State {
  std::optional<Prefs::Pref<bool>> copyonconflict;
  UpdateOps ops;
  CopyFileFn copyFile;
  Hooks hooks;
  std::optional<std::string> commitLogOverride;
};
State& st();

void debug(const std::function<void()>& f);   // "files"
void debugV(const std::function<void()>& f);  // "files+"

// Registration of the commands of each source.
void initRename();
void initOps();
void initDiff();
void initMerge();

}  // namespace Files::detail
