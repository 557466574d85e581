// Transport: the propagation of one recon item in its current direction.
//
// It picks the file operation of Files the item needs, admits the action to
// the propagation region, writes the begin and end lines of every action to
// the log, and lets a failure through after logging it.  The interfaces
// start one cooperative thread per item through transportItem and open and
// close a propagation phase with logStart and logFinish.
#pragma once

#include <cstdint>
#include <string>

#include "fs/common.hpp"
#include "lwt/lwt.hpp"
#include "lwt/lwt_util.hpp"
#include "support/zutil.hpp"
#include "sync/copy.hpp"
#include "sync/files.hpp"
#include "zbase/prefs.hpp"

namespace Transport {

// Registers "maxthreads"; called by initModules.
void init();

// "maxthreads" (integer, default 0): at most that many actions at once.
const Prefs::Pref<std::int64_t>& maxthreadsPref();

// The propagation region (items), beside the copy region of Files (nodes).
Lwt_util::region& region();
// The size both regions get before each action: maxthreads when positive,
// else 1000 with `stream`, else 20.
int regionSize();

// Propagates the item between root1 and root2 (the installed roots in the
// user's order).  Problems and conflicts are only logged as skipped.  A
// Util::Transient or Util::Fatal of the operation is logged ("Failed: ")
// and fails the promise.
Lwt::Promise<Lwt::Unit> propagate(Common::root root1, Common::root root2, Common::reconItem ri, Zutil::ItemId id,
                                  Files::mergeCallback showMergeFn);
// propagate with the installed roots.
Lwt::Promise<Lwt::Unit> transportItem(Common::reconItem ri, Zutil::ItemId id, Files::mergeCallback showMergeFn);

// The current lengths of the file a ReplaceExisting copy replaces: the
// target's new contents when its data changed, else the archived state of
// the source's update (Util::Fatal when there is none).
Copy::ReplaceExisting fileSize(const Common::updateInfo& fromUpdate, const Common::updateInfo& toUpdate);

// The lines that open and close a propagation phase, at the local time t
// (seconds since the epoch).
std::string startLine(double t);
std::string finishLine(double t);
// Clears the error counts of the items and logs startLine of now.
void logStart();
// Logs finishLine of now.
void logFinish();

}  // namespace Transport
