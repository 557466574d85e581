// Abort: error counts per transferred item, so that a directory transfer
// stops after `maxerrors` failed files instead of trying every one left.
//
// The file operations call check before each node of a directory copy and
// file after each failed node; the propagation clears the table at the
// start of each phase (reset).  The table is shared by every item of a
// phase, on the scheduler thread only.
#pragma once

#include <exception>

#include "support/zutil.hpp"
#include "zbase/prefs.hpp"

namespace Abort {

// Registers "maxerrors"; called by initModules.
void init();

// "maxerrors" (integer, default 1).
const Prefs::Pref<std::int64_t>& maxerrors();

// Util::Transient "Aborted" when every transfer was stopped (all) or the
// item's count has reached maxerrors; nothing otherwise.
void check(Zutil::ItemId id);
// One more error for the item.
void file(Zutil::ItemId id);
// Forgets every count and the stop of all transfers.
void reset();
// Every later check fails.
void all();
// Exactly Util::Transient "Aborted".
bool testException(const std::exception_ptr& e);

int errorCount(Zutil::ItemId id);
void bumpErrorCount(Zutil::ItemId id);

}  // namespace Abort
