// Start-up of Update: each concern registers what it owns, in this order.
#include "update/update.hpp"

namespace Update {

void initArchive();
void initArchiveNames();
void initPaths();
void initFastCheck();
namespace detail {
void initIgnoreArchives();
}
void initCommit();
void initLoad();
void initPrepareCommit();
void initMaintenance();

void init() {
  initArchive();
  detail::initIgnoreArchives();
  initArchiveNames();
  initCommit();
  initLoad();
  initPaths();
  initFastCheck();
  initPrepareCommit();
  initMaintenance();
}

}  // namespace Update
