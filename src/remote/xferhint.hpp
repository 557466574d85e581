// Xferhint: where a local file with given contents was last seen.
//
// Before transferring a file's contents across the connection, the copy code
// asks whether this host already holds a file with the same full
// fingerprint (one moved or copied in the other replica) and copies that
// instead.  Update detection records every file it fingerprints, the copy
// code every file it writes.  A hint is only a hint: the table is not kept in
// step with the file system, so the caller checks that the file still has
// the fingerprint before copying it, and deletes the entry when it has not.
//
// The table lives in memory for the life of the process, one per host.  The
// scans of two replicas may insert at once, each on a thread of its own: a
// scan holding a ticket (see Ticketed) never replaces what a scan with a
// later ticket recorded, so the table ends as if they had run one after the
// other in the order of their tickets.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "fs/fingerprint.hpp"
#include "fs/fspath.hpp"
#include "fs/path.hpp"
#include "zbase/prefs.hpp"

namespace Xferhint {

// Registers the preference xferbycopying; called by initModules.
void init();

// "xferbycopying" (boolean, default true): whether hints are recorded and
// used.  Util::Fatal "Xferhint.xferbycopying used before Xferhint.init"
// before start-up.
const Prefs::Pref<bool>& xferbycopying();

// Records (fspath, path) as the last place seen holding contents fp,
// replacing any earlier pair for fp.  Does nothing when xferbycopying is off
// or fp is a pseudo fingerprint (its contents were never read).
void insertEntry(const Fspath& fspath, const Path& path, const Os::fullfingerprint& fp);

// The recorded pair with fp itself, or nothing.  Only while xferbycopying is
// set: Util::Fatal "Xferhint.lookup: xferbycopying is not set" otherwise.
std::optional<std::tuple<Fspath, Path, Os::fullfingerprint>> lookup(const Os::fullfingerprint& fp);

// Forgets the entry for fp, if any, whatever the preference.
void deleteEntry(const Os::fullfingerprint& fp);

// A new ticket, later than every ticket taken before.  Insertions made
// without one count as made with the latest ticket taken.
std::uint32_t takeTicket();

// While it lives, this thread's insertions carry the ticket.
class Ticketed {
 public:
  explicit Ticketed(std::uint32_t ticket);
  ~Ticketed();
  Ticketed(const Ticketed&) = delete;
  Ticketed& operator=(const Ticketed&) = delete;

 private:
  std::uint32_t saved_;
};

// For tests: while it lives, the module is as before start-up (its handle of
// xferbycopying is put aside, and put back when it goes).
class BeforeInitForTests {
 public:
  BeforeInitForTests();
  ~BeforeInitForTests();
  BeforeInitForTests(const BeforeInitForTests&) = delete;
  BeforeInitForTests& operator=(const BeforeInitForTests&) = delete;

 private:
  std::optional<Prefs::Pref<bool>> saved_;
};

}  // namespace Xferhint
