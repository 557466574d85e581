// Uitext: watch mode.  The loop synchronizes, pauses, then sleeps until a
// watcher reports changes on either root or a failed path is due again.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "ui/uitext.hpp"
#include "update/fswatchold.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uitext {

namespace {

// A wait started on a root and not settled yet.  It is kept across calls
// of waitForChanges: starting a new one every cycle would leave one more
// pending wait (and, for a remote root, one more open request on its
// host) per quiet root per cycle.
struct PendingWait {
  std::uint64_t id;
  Lwt::Promise<Lwt::Unit> promise;
};

struct WatchState {
  Remote::RootCaller<std::monostate, std::monostate> caller;
  std::map<std::string, PendingWait> pending;  // by Common::root2string
  std::uint64_t nextId = 0;
  // The call of waitForChanges in progress, woken by the first root.
  std::optional<Lwt::Promise<Lwt::Unit>> current;
  WatchHooks hooks;
};

// Lives as long as the process.
WatchState& ws() {
  static WatchState* s = new WatchState;
  return *s;
}

double now() { return ws().hooks.now ? ws().hooks.now() : Util::time(); }

void debug(const std::function<std::string()>& text) {
  if (!Trace::debugging()) return;
  Trace::debug("watch", [&] { Util::msgText(text()); });
}

// A root's wait settled: it is no longer held, and it wakes the call in
// progress (a failure fails it).  Outside a call the outcome is dropped;
// the next call starts a new wait, which sees changes still unread at once.
void settled(const std::string& key, std::uint64_t id, std::exception_ptr error) {
  auto it = ws().pending.find(key);
  if (it != ws().pending.end() && it->second.id == id) ws().pending.erase(it);
  if (!ws().current || !ws().current->is_pending()) return;
  Lwt::Promise<Lwt::Unit> c = *ws().current;
  if (error)
    Lwt::wakeup_exn(c, error);
  else
    Lwt::wakeup(c, Lwt::unit);
}

Lwt::Promise<Lwt::Unit> startWait(const Common::root& r) {
  if (ws().hooks.waitOnRoot) return ws().hooks.waitOnRoot(r);
  return waitForChangesOnRoot(r);
}

// Makes sure the root has a wait pending, or reports at once the outcome
// of one that settled as it started.
void ensureWait(const Common::root& r) {
  const std::string key = Common::root2string(r);
  if (ws().pending.count(key)) return;
  Lwt::Promise<Lwt::Unit> p = Lwt::apply([&] { return startWait(r); });
  const std::uint64_t id = ws().nextId++;
  ws().pending[key] = PendingWait{id, p};
  // Attached once per wait, so a reused wait gathers no callbacks.
  Lwt::try_bind_rec(
      p,
      [key, id](const Lwt::Unit&) {
        settled(key, id, nullptr);
        return Lwt::return_unit();
      },
      [key, id](std::exception_ptr e) {
        settled(key, id, e);
        return Lwt::return_unit();
      });
}

}  // namespace

// ---------------------------------------------------------------- the retry schedule

double nextRetryDelay(double previous) {
  return std::max(kFirstRetryDelay, std::min(kMaxRetryDelay, kRetryFactor * previous));
}

std::pair<std::vector<Path>, std::vector<Path>> splitSchedule(const RetrySchedule& s, double now) {
  std::vector<Path> due, waiting;
  for (auto it = s.rbegin(); it != s.rend(); ++it) (it->second.nextTry <= now ? due : waiting).push_back(it->first);
  return {due, waiting};
}

RetrySchedule nextSchedule(const RetrySchedule& old, const std::vector<Path>& waiting,
                           const std::vector<Path>& failed, double now) {
  RetrySchedule out;
  auto add = [&](const Path& p) {
    auto it = old.find(p);
    if (it == old.end())
      out[p] = RetryEntry{now, 0.0};
    else if (it->second.nextTry > now)
      out[p] = it->second;
    else {
      double delay = nextRetryDelay(it->second.delay);
      out[p] = RetryEntry{now + delay, delay};
    }
  };
  for (const Path& p : waiting) add(p);
  for (const Path& p : failed) add(p);
  return out;
}

double wakeTime(const RetrySchedule& s) {
  double wake = kNoWake;
  for (const auto& [p, e] : s) wake = std::min(wake, e.nextTry);
  return wake;
}

std::optional<double> timerFor(double d) {
  if (d > kLongestTimer) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------- waiting

Lwt::Promise<Lwt::Unit> waitForChangesOnRoot(Common::root r) {
  Lwt::Promise<std::monostate> reply = Lwt::apply([&] { return ws().caller(std::move(r), std::monostate{}); });
  return Lwt::bind(reply, [](const std::monostate&) { return Lwt::return_unit(); });
}

void waitForChanges(double wake) {
  const double d = wake - now();
  if (d <= 0) return;
  Lwt::Promise<Lwt::Unit> woken = Lwt::wait<Lwt::Unit>();
  ws().current = woken;
  std::vector<Lwt::Promise<Lwt::Unit>> racers{woken};
  if (std::optional<double> t = timerFor(d)) racers.push_back(Lwt_unix::sleep(*t));
  debug([&] {
    return racers.size() > 1 ? Util::sprintf("Waiting for changes (at most %.1f seconds)\n", d)
                             : std::string("Waiting for changes\n");
  });
  struct Done {
    ~Done() { ws().current.reset(); }
  } done;
  for (const Common::root& r : Globals::rootsList()) {
    ensureWait(r);
    if (!woken.is_pending()) break;
  }
  Lwt_unix::run(Lwt::choose(racers));
}

// ---------------------------------------------------------------- the loop

void synchronizePathsFromFilesystemWatcher() {
  RetrySchedule schedule;
  bool first = true;
  for (int cycle = 0;; ++cycle) {
    if (ws().hooks.cycle) ws().hooks.cycle(cycle);
    const double t = now();
    auto [due, waiting] = splitSchedule(schedule, t);
    std::optional<std::pair<std::vector<Path>, std::vector<Path>>> subpaths;
    if (!first) subpaths = std::make_pair(due, waiting);
    const WatchHooks& h = ws().hooks;
    std::vector<Path> failed = h.synchronize ? h.synchronize(subpaths).second : synchronizeOnce(true, subpaths).second;
    RetrySchedule next = nextSchedule(schedule, waiting, failed, t);
    if (h.pause)
      h.pause();
    else
      Lwt_unix::run(Lwt_unix::sleep(kCyclePause));
    waitForChanges(wakeTime(next));
    schedule = std::move(next);
    first = false;
  }
}

// ---------------------------------------------------------------- start-up and tests

void initWatch() {
  ws().caller = Remote::registerRootCmd<std::monostate, std::monostate>(
      "waitForChanges", [](std::pair<Fspath, std::monostate> a) -> Lwt::Promise<std::monostate> {
        Lwt::Promise<Lwt::Unit> changed = Lwt::apply([&] { return Fswatchold::wait(Update::archiveHash(a.first)); });
        return Lwt::bind(changed, [](const Lwt::Unit&) { return Lwt::return_(std::monostate{}); });
      });
}

void setWatchHooksForTests(WatchHooks hooks) { ws().hooks = std::move(hooks); }

std::size_t pendingWaitsForTests() { return ws().pending.size(); }

void resetWatchForTests() {
  ws().pending.clear();
  ws().current.reset();
  ws().hooks = WatchHooks{};
}

}  // namespace Uitext
