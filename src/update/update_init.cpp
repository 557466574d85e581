// Start-up of Update: each concern registers what it owns, in this order.
#include "update/update.hpp"

namespace Update {

void initArchive();
void initArchiveNames();
void initPaths();
void initFastCheck();
void initCaseMode();
void initWalkPrefs();
void initWalk();
namespace detail {
void initIgnoreArchives();
}
void initCommit();
void initLoad();
void initPrepareCommit();

void init() {
  initArchive();
  detail::initIgnoreArchives();
  initArchiveNames();
  initCaseMode();
  initPaths();
  initWalk();
  initWalkPrefs();
  initFastCheck();
  initCommit();
  initLoad();
  initPrepareCommit();
}

}  // namespace Update
