#include "init_modules.hpp"

#include "fs/case.hpp"
#include "fs/fileinfo.hpp"
#include "fs/fswatch.hpp"
#include "fs/os.hpp"
#include "fs/osx.hpp"
#include "fs/path.hpp"
#include "fs/props.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "remote/xferhint.hpp"
#include "sync/abort.hpp"
#include "sync/copy.hpp"
#include "sync/files.hpp"
#include "sync/recon.hpp"
#include "sync/sortri.hpp"
#include "sync/stasher.hpp"
#include "sync/transport.hpp"
#include "support/zutil.hpp"
#include "ui/main.hpp"
#include "ui/uicommon.hpp"
#include "ui/uitext.hpp"
#include "system/system.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

void initModules() {
  static bool done = false;
  if (done) return;
  done = true;
  // Subsystem 1, the foundation.
  Util::init();
  System::init();
  Prefs::init();
  Trace::init();
  Zutil::init();
  Lwt_unix::init();
  // Subsystem 2, the file-system model.
  Case::init();
  Path::init();
  Osx::init();
  Props::init();
  Fileinfo::init();
  Os::init();
  Fswatch::init();
  // Subsystem 3, remote communication and transfer.
  Remote::init();
  Clroot::init();
  Globals::init();
  Xferhint::init();
  // Subsystem 4, archives and update detection.
  Update::init();
  Fpcache::init();
  // Subsystem 5, reconciliation and propagation.
  Recon::init();
  // Reconciliation records the equal paths and sizes its items through the
  // archives.
  Recon::setArchiveServices({Update::markEqual, Update::commitUpdates, Update::updateSize});
  Sortri::init();
  Transport::init();
  Abort::init();
  Copy::init();
  Stasher::init();
  Files::init();
  // Subsystem 6, the driver and the interfaces.
  Uicommon::init();
  Uitext::init();
  Main::initModule();
}
