/*
 * Keeps a count of errors per item and one flag that stops everything, both in a single
 * process-wide state. Recording a failure only changes that state; the transfer ends when a later
 * check reads it and throws. init must run before the first check, because the limit is read from
 * the preference it creates.
 */
#include "sync/abort.hpp"

#include <optional>
#include <unordered_map>

#include "zbase/util.hpp"

namespace Abort {

namespace {

struct State {
  std::optional<Prefs::Pref<std::int64_t>> maxerrors;
  std::unordered_map<Zutil::ItemId, int> errors = std::unordered_map<Zutil::ItemId, int>(17);
  bool abortAll = false;
};

State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

void debug(const std::function<void()>& f) { Util::debug("abort", f); }

}  // namespace

const Prefs::Pref<std::int64_t>& maxerrors() { return *st().maxerrors; }

// The lookup inserts a zero entry for an unseen id, so even a plain check can grow the table until
// reset.
int errorCount(Zutil::ItemId id) { return st().errors[id]; }

void bumpErrorCount(Zutil::ItemId id) { st().errors[id]++; }

void check(Zutil::ItemId id) {
  debug([&] { Util::msg("Checking line %s\n", Zutil::ItemIds::toString(id)); });
  // With a limit of 1, a count of 0 passes and a count of 1 throws; a limit of 0 fails every
  // check.
  if (st().abortAll || errorCount(id) >= Prefs::read(maxerrors())) {
    debug([&] { Util::msg("Abort failure for line %s\n", Zutil::ItemIds::toString(id)); });
    throw Util::Transient("Aborted");
  }
}

void file(Zutil::ItemId id) {
  debug([&] { Util::msg("Aborting line %s\n", Zutil::ItemIds::toString(id)); });
  bumpErrorCount(id);
}

void reset() {
  st().errors.clear();
  st().abortAll = false;
}

void all() { st().abortAll = true; }

// The match is by text, so this string and the one thrown in check must change together.
bool testException(const std::exception_ptr& e) {
  std::optional<std::string> t = Util::transientText(e);
  return t && *t == "Aborted";
}

void init() {
  st().maxerrors = Prefs::createInt(
      "maxerrors", 1, "!maximum number of errors before a directory transfer is aborted",
      "This preference controls after how many errors Zintra aborts a directory transfer.  Setting it to a large "
      "number allows Zintra to transfer most of a directory even when some files fail to be copied.  The default "
      "is 1.  If the preference is set too high, Zintra may take a long time to abort in case of repeated failures "
      "(for instance, when the disk is full).");
}

}  // namespace Abort
