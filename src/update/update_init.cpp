// Start-up of Update: each concern registers what it owns.  The order is
// that of the tables the peers and the documentation list: preferences
// ignorearchives, rootsName, rootalias, showarchive, dumparchives,
// ignorelocks, mountpoint, fastcheck, immutable, immutablenot; root
// commands archiveName, removeArchive, commitArchive, postCommitArchive,
// dumpArchive, makeCaseSensitive, loadArchive, lockArchive, unlockArchive,
// archivesExist, translatePath, find, prepareCommit, inspectFilesystem.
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
void initMaintenance();
void initDumpArchives();
void initDriver();

void init() {
  initArchive();
  detail::initIgnoreArchives();
  initArchiveNames();
  initDumpArchives();
  initCommit();
  initCaseMode();
  initLoad();
  initWalkPrefs();
  initPaths();
  initWalk();
  initPrepareCommit();
  initFastCheck();
  initMaintenance();
  initDriver();
}

}  // namespace Update
