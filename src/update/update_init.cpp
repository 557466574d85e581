// Start-up of Update: each concern registers what it owns, in this order.
#include "update/update.hpp"

namespace Update {

void initArchive();
void initArchiveNames();
void initPaths();
void initFastCheck();
void initMaintenance();

void init() {
  initArchive();
  initArchiveNames();
  initPaths();
  initFastCheck();
  initMaintenance();
}

}  // namespace Update
