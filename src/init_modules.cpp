/*
 * Initialises the program's modules once per process, from the foundation up to the interfaces,
 * and then wires them together. Callables from the update, propagation and file modules are stored
 * in hooks owned by reconciliation and the interfaces, so control later reaches those stages
 * through the hooks. Hooks that wrap a promise run it to completion before returning, which lets
 * their callers stay synchronous.
 */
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
#include "ui/test.hpp"
#include "ui/uitext.hpp"
#include "system/system.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

void initModules() {
  // Set before the first init call, so a nested or repeated call returns at once, even if an
  // earlier one ended in an exception.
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
  Uitext::initWatch();
  Test::init();
  // The interfaces reach the later stages of a run through these.
  Uicommon::Seams& seams = Uicommon::seams();
  // seams is a reference, so these assignments change the shared object that Uicommon hands out,
  // not a copy.
  seams.initBackups = [] {
    Lwt::Promise<Lwt::Unit> p = Stasher::initBackups();
    Lwt_unix::run(p);
  };
  seams.processCommitLogs = [] {
    Lwt::Promise<Lwt::Unit> p = Files::processCommitLogs();
    Lwt_unix::run(p);
  };
  seams.archivesExisted = Update::archivesExisted;
  // The preference is read at each call, so a value loaded after this point is seen.
  seams.backupdir = [] { return Prefs::read(Stasher::backupdirPref()); };
  seams.diff = [](Common::root r1, Path p1, Common::updateInfo u1, Common::root r2, Path p2, Common::updateInfo u2,
                  Uicommon::DiffDisplay display, Zutil::ItemId id) {
    Files::diff(std::move(r1), std::move(p1), std::move(u1), std::move(r2), std::move(p2), std::move(u2),
                std::move(display), id);
  };
  // Replaces the whole propagation object at once: the transfer and its log start and finish.
  // Unlike the hooks above, the transfer returns Transport's result without running it here,
  // leaving that to the caller.
  Uitext::propagation() = Uitext::Propagation{
      [](Common::root r1, Common::root r2, Common::reconItem ri, Zutil::ItemId id, Uitext::MergeConfirm confirm) {
        return Transport::propagate(std::move(r1), std::move(r2), std::move(ri), id, std::move(confirm));
      },
      Transport::logStart, Transport::logFinish};
  Uitext::unlockArchivesHook() = [] {
    Lwt::Promise<Lwt::Unit> p = Update::unlockArchives();
    Lwt_unix::run(p);
  };
  // Comes last, when the modules are initialised and the hooks filled.
  Main::initModule();
}
