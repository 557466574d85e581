// Globals: what every part of a run knows about the run as a whole.
//
//   - the two roots: the raw texts of the `root` preference, then, once
//     connected and canonised, the two `Common::root` values in the order
//     the user gave them;
//   - the operations that run an action on every root, in the canonical
//     order of the roots (local before remote), so that the request for a
//     remote root goes out before the local root's work starts;
//   - the paths to synchronise (`path`), with the expansion of a final "*";
//   - the ignore settings and the `atomic` and `merge` pattern lists;
//   - the flags `batch`, `confirmbigdel`, `fat` and the two hidden flags
//     saying whether some or all hosts run Windows;
//   - the transfer of every preference value to the servers
//     ("installPrefs").
//
// The driver sets it up at start-up (setRawRoots, installRoots,
// expandWildcardPaths, propagatePrefs); the rest of the system reads it.
// The installed roots and the preferences are written only during start-up
// (and, on a server, by "installPrefs"), always on the scheduler thread.
//
// The preference accessors raise Util::Fatal "Globals.<name> used before
// Globals.init" when called before start-up.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "fs/common.hpp"
#include "fs/path.hpp"
#include "fs/pred.hpp"
#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/remote.hpp"
#include "zbase/prefs.hpp"
#include "zbase/safelist.hpp"

namespace Globals {

// ---------------------------------------------------------------- preferences

// "root" (string list): the occurrences newest first, as string lists keep
// them.
const Prefs::Pref<std::vector<std::string>>& root();
// "path": the paths to synchronise; each occurrence appends its parsed
// path (a text that is no relative path raises Path's Util::Transient).
const Prefs::Pref<std::vector<Path>>& path();
const Prefs::Pref<bool>& batch();
// "confirmbigdel", also accepted as "confirmbigdeletes".
const Prefs::Pref<bool>& confirmbigdel();
// Hidden; set by the driver once it knows every host's system.
const Prefs::Pref<bool>& someHostIsRunningWindows();
const Prefs::Pref<bool>& allHostsAreRunningWindows();
// Local: a receiver that lacks it skips it.
const Prefs::Pref<bool>& fat();

const Pred& ignore();
const Pred& ignorenot();
const Pred& atomic();
// The text after "->" in a pattern is the merge command.
const Pred& merge();

// ---------------------------------------------------------------- roots

// Sets `root` to the texts (kept reversed, newest first) as set explicitly.
void setRawRoots(const std::vector<std::string>& roots);
// The texts in the user's order.
std::vector<std::string> rawRoots();
// The two raw roots; Util::Fatal (internal error) unless there are two.
std::pair<std::string, std::string> rawRootPair();

// Parses the two raw roots (Clroot::parseRoot; its failures pass through),
// the second first, and canonises both at once (Remote::canonizeRoot:
// connecting a remote root and having its server canonise the path, the
// dialogue answering the remote shell's prompts); once both are done they
// are installed in the user's order.  Another number of raw roots fails
// with Util::Fatal "Wrong number of roots: 2 expected, but %d provided
// (%s)\n(Maybe you specified roots both on the command line and in the
// profile?)".
Lwt::Promise<Lwt::Unit> installRoots(std::optional<Remote::TerminalDialog> dialog);
// Installs the raw roots without connecting (Remote::canonize: a remote
// root must be connected already).
void installRoots2();

// The installed roots in the user's order; Util::Fatal (internal error)
// unless exactly two are installed.
std::pair<Common::root, Common::root> roots();
// The installed roots in the user's order (empty before installRoots).
std::vector<Common::root> rootsList();
// The installed roots sorted stably by Common::compareRoots.
std::vector<Common::root> rootsInCanonicalOrder();
// The first root in canonical order (the local one whenever there is one);
// Failure "hd" when none is installed.
Common::root localRoot();

// Stops the run when the installed roots lie on one host and one is the
// other or lies inside it while the outer replica does not ignore it:
// Util::Fatal naming both roots and, for nesting, the ignore line that
// allows it.  Roots on two hosts pass.
void checkNestedRoots();
// The state directory of each root's host, and the client's log file,
// where they lie inside a root, are left out of the replicas: a "Path"
// pattern for each is put in front of `ignore` (so that a server gets it
// with the other preferences), with a debug line.  Asks every root's host
// ("stateFilesInRoot").
Lwt::Promise<Lwt::Unit> ignoreStateFiles();

// Installs the roots as given, in the user's order, without looking at the
// raw roots: for tests that build roots over connections of their own.
void setRootsForTests(std::vector<Common::root> roots);

// ---------------------------------------------------------------- all roots

namespace detail {
// Whether some installed root is remote.
bool someRootIsRemote();
// Five scheduler turns for a local root while some installed root is
// remote, so that the remote request is written first; else resolved.
Lwt::Promise<Lwt::Unit> delayFor(const Common::root& r);
// Whether the canonical order differs from the user's.
bool canonicalOrderDiffers();

// f(i) after the delay of r, the i-th root; what f raises fails the
// promise.
template <class R>
Lwt::Promise<R> startOn(std::function<Lwt::Promise<R>(std::size_t)> f, std::size_t i, Common::root r) {
  Lwt::Promise<Lwt::Unit> delay = delayFor(r);
  co_await delay;
  Lwt::Promise<R> running = f(i);
  R v = co_await running;
  if constexpr (std::is_same_v<R, Lwt::Unit>)
    co_return;
  else
    co_return v;
}

// Waits for every promise, in order, calling wait(i) just before waiting
// for the i-th (i > 0).  Every promise settles before the result does: a
// failure then fails it with the first failure in order.  (Clean-up after a
// failure acts on every root, e.g. releases the locks taken, so nothing may
// still be running on another root when it starts.)
template <class R>
Lwt::Promise<std::vector<R>> settleAll(std::vector<Lwt::Promise<R>> ps, std::function<void(std::size_t)> wait) {
  std::vector<R> out;
  out.reserve(ps.size());
  std::exception_ptr first;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (wait && i > 0) wait(i);
    std::exception_ptr err;
    try {
      R v = co_await ps[i];
      out.push_back(std::move(v));
    } catch (...) {
      err = std::current_exception();
    }
    if (err && !first) first = err;
  }
  if (first) std::rethrow_exception(first);
  co_return out;
}

// Starts f(i) for every root rs[i], in the list's order, each after its
// delay, then waits as settleAll does; waiting(r) runs just before r's
// result is waited for (for the first root, before anything starts).
template <class R>
Lwt::Promise<std::vector<R>> runOnRoots(std::function<Lwt::Promise<R>(std::size_t)> f,
                                        std::function<void(const Common::root&)> waiting,
                                        std::vector<Common::root> rs) {
  if (waiting && !rs.empty()) waiting(rs[0]);
  std::vector<Lwt::Promise<R>> ps;
  ps.reserve(rs.size());
  for (std::size_t i = 0; i < rs.size(); ++i) ps.push_back(startOn<R>(f, i, rs[i]));
  std::function<void(std::size_t)> wait;
  if (waiting) wait = [waiting, rs](std::size_t i) { waiting(rs[i]); };
  return settleAll<R>(std::move(ps), std::move(wait));
}

// runOnRoots over the installed roots in canonical order, the results in
// the user's order.
template <class R>
Lwt::Promise<std::vector<R>> mapRoots(std::function<Lwt::Promise<R>(Common::root)> f,
                                      std::function<void(const Common::root&)> waiting) {
  std::vector<Common::root> rs = rootsInCanonicalOrder();
  std::function<Lwt::Promise<R>(std::size_t)> g = [f, rs](std::size_t i) { return f(rs[i]); };
  // With two roots, reversing the canonical order gives the user's.
  const bool reverse = canonicalOrderDiffers();
  Lwt::Promise<std::vector<R>> canonical = runOnRoots<R>(std::move(g), std::move(waiting), rs);
  return Lwt::bind(canonical, [reverse](const std::vector<R>& v) {
    std::vector<R> out = v;
    if (reverse) std::reverse(out.begin(), out.end());
    return Lwt::return_(std::move(out));
  });
}

inline Lwt::Promise<Lwt::Unit> toUnit(const Lwt::Promise<std::vector<Lwt::Unit>>& p) {
  return Lwt::bind(p, [](const std::vector<Lwt::Unit>&) { return Lwt::return_unit(); });
}

}  // namespace detail

// Runs the action on every installed root: one cooperative thread per root,
// started in canonical order, the local root's after five scheduler turns
// when some root is remote.  Resolves when every action has; when some
// fail, fails with the first failure in canonical order once every action
// has settled.
Lwt::Promise<Lwt::Unit> allRootsIter(std::function<Lwt::Promise<Lwt::Unit>(Common::root)> f);

// As allRootsIter, each root with its value; values are given in the user's
// root order (another count fails with InvalidArgument "Util.combine").
template <class V>
Lwt::Promise<Lwt::Unit> allRootsIter2(std::function<Lwt::Promise<Lwt::Unit>(Common::root, V)> f,
                                      std::vector<V> values) {
  return Lwt::apply([&]() {
    std::vector<std::pair<Common::root, V>> pairs = Safelist::combine(rootsList(), values);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return Common::compareRoots(x.first, y.first) < 0; });
    std::vector<Common::root> rs;
    for (const auto& pr : pairs) rs.push_back(pr.first);
    std::function<Lwt::Promise<Lwt::Unit>(std::size_t)> g = [f, pairs](std::size_t i) {
      return f(pairs[i].first, pairs[i].second);
    };
    return detail::toUnit(detail::runOnRoots<Lwt::Unit>(std::move(g), nullptr, std::move(rs)));
  });
}

// As allRootsIter, with the results in the user's root order.
template <class R>
Lwt::Promise<std::vector<R>> allRootsMap(std::function<Lwt::Promise<R>(Common::root)> f) {
  return detail::mapRoots<R>(std::move(f), nullptr);
}

// As allRootsMap, calling waiting(r) just before the result of r is waited
// for (for the first root, before any action starts).
template <class R>
Lwt::Promise<std::vector<R>> allRootsMapWithWaitingAction(std::function<Lwt::Promise<R>(Common::root)> f,
                                                          std::function<void(const Common::root&)> waiting) {
  return detail::mapRoots<R>(std::move(f), std::move(waiting));
}

// The action on each installed root's host name ("" for a local root), in
// the user's order, each call once the previous one has resolved; a
// failure stops the rest.
Lwt::Promise<Lwt::Unit> allHostsIter(std::function<Lwt::Promise<Lwt::Unit>(std::string)> f);

// f of each installed root's host name ("" for local), in the user's order.
template <class R>
std::vector<R> allHostsMap(const std::function<R(std::string)>& f) {
  std::vector<R> out;
  for (const Common::root& r : rootsList()) out.push_back(f(Remote::hostOfRoot(r)));
  return out;
}

// ---------------------------------------------------------------- paths

// Replaces every `path` value whose last name is "*" by the children of its
// parent directory in the first root in canonical order, which must be
// local (Util::Fatal "Path %s ends with *, but first root (after
// canonizing) is non-local" otherwise); the new list is set explicitly.
void expandWildcardPaths();

// ---------------------------------------------------------------- preferences to servers

// Sends a dump of every preference to the host of each remote root
// ("installPrefs"); nothing for a local root.  Only a process in server
// mode installs what it receives; any other answers Util::Transient
// "installPrefs refused: only a server takes its peer's preferences".
Lwt::Promise<Lwt::Unit> propagatePrefs();

// ---------------------------------------------------------------- patterns

// Whether p matches `ignore` and not `ignorenot`.
bool shouldIgnore(const Path& p);
// Puts the pattern in front of `ignore` (set explicitly); used from the next
// test on.  A malformed pattern raises Prefs::IllegalValue and changes
// nothing.
void addRegexpToIgnore(const std::string& pattern);
bool shouldMerge(const Path& p);
// The command of the first `merge` pattern matching p; NotFound when none.
std::string mergeCmdForPath(const Path& p);

// Module start-up: the preferences and "installPrefs".
void init();

}  // namespace Globals
