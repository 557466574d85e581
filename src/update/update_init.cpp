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

void init() {
  initArchive();
  initArchiveNames();
  initCaseMode();
  initPaths();
  initWalk();
  initWalkPrefs();
  initFastCheck();
}

}  // namespace Update
