/*
 * Holds the process-wide state of a run: the preferences, the installed roots and two remote
 * commands. Data moves in stages: init creates the preferences and commands, setRawRoots stores
 * the root texts, installRoots or installRoots2 turns them into canonical roots, and the later
 * steps read those. Roots are stored in the user's order, and the canonical order is computed
 * afresh on request, so the two cannot drift apart. Wildcard expansion, the nesting check and the
 * state file ignores need installed roots. propagatePrefs comes after the steps that change
 * preferences, because it sends the values as they stand when it is called.
 */
#include "remote/globals.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "fs/os.hpp"
#include "remote/clroot.hpp"
#include "lwt/lwt_unix.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Globals {

namespace {

// The preferences are optional because they have no value until init registers them; ready turns a
// read before that into an error instead of undefined behaviour. The two callers are filled in by
// init as well, but are used without such a check.
struct State {
  std::optional<Prefs::Pref<std::vector<std::string>>> root;
  std::optional<Prefs::Pref<std::vector<Path>>> path;
  std::optional<Prefs::Pref<bool>> batch, confirmbigdel, someHostIsRunningWindows, allHostsAreRunningWindows, fat;
  std::optional<Pred> ignore, ignorenot, atomic, merge;
  Remote::HostCaller<std::vector<Prefs::PrefDump>, std::monostate> installPrefs;
  // (path below the root, what lies there)
  Remote::RootCaller<std::monostate, std::vector<std::pair<std::string, std::string>>> stateFilesInRoot;
  // In the user's order, and replaced as a whole: an installation that fails leaves the previous
  // list in place.
  std::vector<Common::root> theroots;
};

// The object is created on first use and never deleted, so references handed out by the accessors
// stay valid even while other static objects are being destroyed at exit.
State& st() {
  static State* s = new State;  // lives as long as the process
  return *s;
}

// Returns a reference into the State object, not a copy, so a caller sees later changes made
// through Prefs::set or Pred::intern. The name serves the error text alone.
template <class T>
const T& ready(const std::optional<T>& v, const char* name) {
  if (!v) throw Util::Fatal(std::string("Globals.") + name + " used before Globals.init");
  return *v;
}

void debug(const std::function<void()>& f) { Util::debug("globals", f); }

}  // namespace

const Prefs::Pref<std::vector<std::string>>& root() { return ready(st().root, "root"); }
const Prefs::Pref<std::vector<Path>>& path() { return ready(st().path, "path"); }
const Prefs::Pref<bool>& batch() { return ready(st().batch, "batch"); }
const Prefs::Pref<bool>& confirmbigdel() { return ready(st().confirmbigdel, "confirmbigdel"); }
const Prefs::Pref<bool>& someHostIsRunningWindows() {
  return ready(st().someHostIsRunningWindows, "someHostIsRunningWindows");
}
const Prefs::Pref<bool>& allHostsAreRunningWindows() {
  return ready(st().allHostsAreRunningWindows, "allHostsAreRunningWindows");
}
const Prefs::Pref<bool>& fat() { return ready(st().fat, "fat"); }
const Pred& ignore() { return ready(st().ignore, "ignore"); }
const Pred& ignorenot() { return ready(st().ignorenot, "ignorenot"); }
const Pred& atomic() { return ready(st().atomic, "atomic"); }
const Pred& merge() { return ready(st().merge, "merge"); }

// ---------------------------------------------------------------- roots

void setRawRoots(const std::vector<std::string>& roots) {
  // String list preferences keep the newest occurrence first, so the texts are stored reversed:
  // {"a", "b"} is kept as {"b", "a"}, and rawRoots turns it round again. Code that reads root()
  // directly sees the reversed order.
  Prefs::set(root(), std::vector<std::string>(roots.rbegin(), roots.rend()));
}

std::vector<std::string> rawRoots() {
  const std::vector<std::string>& r = Prefs::read(root());
  return std::vector<std::string>(r.rbegin(), r.rend());
}

std::pair<std::string, std::string> rawRootPair() {
  std::vector<std::string> r = rawRoots();
  // installRoots reports a wrong count to the user; a caller that gets here with another count has
  // skipped that step, hence the internal error.
  if (r.size() != 2) throw Util::Fatal("internal error: Globals.rawRootPair: two roots expected");
  return {r[0], r[1]};
}

std::pair<Common::root, Common::root> roots() {
  const std::vector<Common::root>& r = st().theroots;
  if (r.size() != 2) throw Util::Fatal("internal error: Globals.roots: two roots expected");
  return {r[0], r[1]};
}

// Returns a copy, so a caller may keep iterating over it across a suspension even if the roots are
// installed again meanwhile.
std::vector<Common::root> rootsList() { return st().theroots; }

std::vector<Common::root> rootsInCanonicalOrder() { return Common::sortRoots(st().theroots); }

Common::root localRoot() {
  std::vector<Common::root> r = rootsInCanonicalOrder();
  // Without this test, front() on an empty vector would be undefined behaviour.
  if (r.empty()) throw Failure("hd");
  return r.front();
}

namespace {
// Both canonisations settle before a failure is raised, the second root's
// first (it was started first).
Lwt::Promise<Lwt::Unit> canonizeBoth(std::vector<std::string> raw, std::optional<Remote::TerminalDialog> dialog) {
  // Parsed before anything is started and outside any try block: a malformed second root ends the
  // coroutine at once, with no connection left to wait for.
  Clroot::Clroot second = Clroot::parseRoot(raw[1]);
  Lwt::Promise<Common::root> p2 = Remote::canonizeRoot(raw[1], second, dialog);
  std::exception_ptr err;
  Clroot::Clroot first;
  // By now the second canonisation is under way, so a malformed first root must not leave the
  // coroutine yet. The failure is kept in err until p2 has settled.
  try {
    first = Clroot::parseRoot(raw[0]);
  } catch (...) {
    err = std::current_exception();
  }
  std::optional<Lwt::Promise<Common::root>> p1;
  // Stays empty when the first text did not parse; the second root is still waited for below.
  if (!err) p1 = Remote::canonizeRoot(raw[0], first, dialog);
  std::optional<Common::root> r1, r2;
  try {
    Common::root r = co_await p2;
    r2 = r;
  } catch (...) {
    // Replaces a parse failure of the first root, if there was one: the second root's failure
    // takes precedence. Failures are carried in exception pointers because co_await is not allowed
    // inside a catch handler.
    err = std::current_exception();
  }
  // Waited for even when the second root has failed, so that no connection attempt is still
  // running when the caller learns of the failure.
  if (p1) {
    std::exception_ptr err1;
    try {
      Common::root r = co_await *p1;
      r1 = r;
    } catch (...) {
      err1 = std::current_exception();
    }
    // The first root's failure counts only if the second root succeeded. If both fail, the second
    // one's is raised and this one is dropped.
    if (!err) err = err1;
  }
  if (err) std::rethrow_exception(err);
  // Reached only when both awaits succeeded, so both optionals hold a value. Putting r1 first
  // restores the user's order, although the second root was started first.
  st().theroots = {*r1, *r2};
}
}  // namespace

Lwt::Promise<Lwt::Unit> installRoots(std::optional<Remote::TerminalDialog> dialog) {
  std::vector<std::string> raw = rawRoots();
  // The count is checked before canonizeBoth indexes raw[0] and raw[1]. The error comes back as a
  // failed promise rather than a throw, so callers handle it like a connection failure.
  if (raw.size() != 2)
    return Lwt::fail<Lwt::Unit>(Util::Fatal(Util::sprintf(
        "Wrong number of roots: 2 expected, but %d provided (%s)\n(Maybe you specified roots both on the command "
        "line and in the profile?)",
        static_cast<int>(raw.size()), Util::concatmap(", ", [](const std::string& r) { return r; }, raw))));
  return canonizeBoth(std::move(raw), std::move(dialog));
}

// Does not check the number of roots; roots() does that when it is called. The list is built aside
// and moved in at the end, so a root that fails to parse or canonise leaves the installed ones
// unchanged.
void installRoots2() {
  debug([] { Util::msg("Installing roots..."); });
  std::vector<Common::root> out;
  for (const std::string& r : rawRoots()) out.push_back(Remote::canonize(Clroot::parseRoot(r)));
  st().theroots = std::move(out);
}

void setRootsForTests(std::vector<Common::root> roots) { st().theroots = std::move(roots); }

// ---------------------------------------------------------------- all roots

namespace detail {

bool someRootIsRemote() {
  for (const Common::root& r : st().theroots)
    if (std::holds_alternative<Common::RemoteHost>(r.first)) return true;
  return false;
}

namespace {
// Each round gives the scheduler one turn, which lets threads that are ready, such as one writing
// a remote request, run before the local work begins.
Lwt::Promise<Lwt::Unit> fiveTurns() {
  for (int i = 0; i < 5; ++i) {
    Lwt::Promise<Lwt::Unit> turn = Lwt_unix::yield();
    co_await turn;
  }
}
}  // namespace

// With two local roots there is no request to wait for, so both start without delay. A remote root
// is never delayed.
Lwt::Promise<Lwt::Unit> delayFor(const Common::root& r) {
  if (std::holds_alternative<Common::LocalHost>(r.first) && someRootIsRemote()) return fiveTurns();
  return Lwt::return_unit();
}

// Compares position by position; both lists are made from the same installed roots, so their
// lengths agree. Roots that compare equal do not count as a difference, which fits the stable
// sort: it leaves them where they were. mapRoots uses the answer to decide whether to reverse its
// results.
bool canonicalOrderDiffers() {
  std::vector<Common::root> user = rootsList();
  std::vector<Common::root> canonical = rootsInCanonicalOrder();
  for (std::size_t i = 0; i < user.size(); ++i)
    if (Common::compareRoots(user[i], canonical[i]) != 0) return true;
  return false;
}

}  // namespace detail

Lwt::Promise<Lwt::Unit> allRootsIter(std::function<Lwt::Promise<Lwt::Unit>(Common::root)> f) {
  std::vector<Common::root> rs = rootsInCanonicalOrder();
  // The function gets its own copies of f and the roots because it is called after allRootsIter
  // has returned, once a root's delay is over. The same list goes to runOnRoots, so index i means
  // the same root in both.
  std::function<Lwt::Promise<Lwt::Unit>(std::size_t)> g = [f, rs](std::size_t i) { return f(rs[i]); };
  return detail::toUnit(detail::runOnRoots<Lwt::Unit>(std::move(g), nullptr, rs));
}

namespace {
// Strictly one host at a time, unlike allRootsIter, which has its roots in progress together. The
// parameters are taken by value so that they live in the coroutine's frame across each wait;
// references could dangle after the first suspension.
Lwt::Promise<Lwt::Unit> eachHost(std::function<Lwt::Promise<Lwt::Unit>(std::string)> f,
                                 std::vector<Common::root> rs) {
  for (const Common::root& r : rs) {
    Lwt::Promise<Lwt::Unit> done = f(Remote::hostOfRoot(r));
    co_await done;
  }
}
}  // namespace

Lwt::Promise<Lwt::Unit> allHostsIter(std::function<Lwt::Promise<Lwt::Unit>(std::string)> f) {
  return eachHost(std::move(f), rootsList());
}

// ---------------------------------------------------------------- paths

void expandWildcardPaths() {
  // Stays empty when the first canonical root is remote or there are not two roots. That is no
  // error in itself: it matters only if a path to expand turns up, so remote first roots work with
  // plain paths.
  std::optional<Common::root> expansionRoot;
  std::vector<Common::root> canonical = rootsInCanonicalOrder();
  if (canonical.size() == 2 && std::holds_alternative<Common::LocalHost>(canonical[0].first))
    expansionRoot = canonical[0];
  std::vector<Path> out;
  for (const Path& p : Prefs::read(path())) {
    debug([&] { Util::msg("Checking path '%s' for expansions\n", Util::concatmap(" / ", [](const std::string& n) { return n; }, Path::toStringList(p))); });
    std::optional<Name> last = Path::finalName(p);
    if (!last || last->toString() != "*") {
      out.push_back(p);
      continue;
    }
    debug([&] { Util::msg("Expanding path %s\n", p.toString()); });
    if (!expansionRoot)
      throw Util::Fatal(Util::sprintf("Path %s ends with *, %s", p.toString(),
                                      "but first root (after canonizing) is non-local"));
    Path parent = Path::parent(p);
    for (const Name& n : Os::childrenOf(expansionRoot->second, parent)) out.push_back(Path::child(parent, n));
  }
  // Written once after the loop: the loop iterates over the preference's own value, and a failure
  // midway leaves the preference as it was.
  Prefs::set(path(), std::move(out));
}

// ---------------------------------------------------------------- preferences to servers

Lwt::Promise<Lwt::Unit> propagatePrefs() {
  // One dump is taken up front and shared, so every server receives the same values even if a
  // preference changes while the sends are in progress. The shared pointer keeps it alive until
  // the last action is gone.
  auto dump = std::make_shared<const std::vector<Prefs::PrefDump>>(Prefs::dump());
  Remote::HostCaller<std::vector<Prefs::PrefDump>, std::monostate> call = st().installPrefs;
  return allRootsIter([dump, call](Common::root r) -> Lwt::Promise<Lwt::Unit> {
    // This process already holds the values, and its own handler would refuse them outside server
    // mode.
    if (std::holds_alternative<Common::LocalHost>(r.first)) return Lwt::return_unit();
    return Lwt::bind(call(Remote::hostOfRoot(r), *dump), [](const std::monostate&) { return Lwt::return_unit(); });
  });
}

// ---------------------------------------------------------------- patterns

bool shouldIgnore(const Path& p) {
  const std::string s = p.toString();
  return Pred::test(ignore(), s) && !Pred::test(ignorenot(), s);
}

void addRegexpToIgnore(const std::string& pattern) {
  // A bad pattern would otherwise make every later test raise.
  Pred::check(pattern);
  // The whole list is read out, extended at the front and written back, so the existing patterns
  // stay in force behind the new one.
  std::vector<std::string> l = Pred::extern_(ignore());
  l.insert(l.begin(), pattern);
  Pred::intern(ignore(), l);
}

bool shouldMerge(const Path& p) { return Pred::test(merge(), p.toString()); }

std::string mergeCmdForPath(const Path& p) { return Pred::assoc(merge(), p.toString()); }

// ---------------------------------------------------------------- roots inside roots

namespace {

// A local root gets this machine's canonical name instead of an empty one, so that a local root
// and a remote root leading back to this machine under that name count as being on one host.
std::string hostOf(const Common::root& r) {
  if (const auto* h = std::get_if<Common::RemoteHost>(&r.first)) return h->name;
  return Os::myCanonicalHostName();
}

// Where `inner` lies below `outer`: "" for the same directory, none when
// it is not inside.  Both are canonical.
std::optional<std::string> below(const std::string& outer, const std::string& inner) {
  if (inner == outer) return std::string();
  // The slash makes the comparison stop at a name boundary: "/a/b" contains "/a/b/c", giving "c",
  // but not "/a/bc". The root directory "/" already ends in a slash; adding another would give
  // "//", which matches no canonical path.
  const std::string o = !outer.empty() && outer.back() == '/' ? outer : outer + "/";
  if (inner.size() > o.size() && inner.compare(0, o.size(), o) == 0) return inner.substr(o.size());
  return std::nullopt;
}

// Whether the path or a directory on the way to it is ignored: the scan
// never enters an ignored directory.
bool ignoredOnTheWay(const std::string& rel) {
  std::string sofar;
  // For "a/b/c" this tests "a", then "a/b", then "a/b/c". One ignored prefix is enough, even if
  // ignorenot matches the full path.
  for (const std::string& n : Util::splitIntoWords(rel, '/')) {
    sofar = sofar.empty() ? n : sofar + "/" + n;
    if (shouldIgnore(Path::fromString(sofar))) return true;
  }
  return false;
}

// The pattern that names exactly this path.
std::string pathPattern(const std::string& rel) {
  std::string out = "Path ";
  for (char c : rel) {
    // These characters have a meaning in patterns, so each gets a backslash to stand for itself:
    // the path a*b becomes "Path a\*b". Without it, the pattern could also match other paths, or
    // be malformed and raise in addRegexpToIgnore.
    if (std::string_view("*?[]{},\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The canonical form of a file's name: its directory canonised.
std::string canonicalFile(const std::string& file) {
  // Only the directory part is canonised, so the last name is kept as written. The directory is
  // "." for "x.log", "/" for "/x.log" and "/var" for "/var/x.log".
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string d = Fspath::canonize(dir).toString();
  // Joins without doubling the slash when the directory is "/". The case without a slash is tested
  // explicitly, as adding 1 to npos would work only through unsigned wrap-around.
  return (d.back() == '/' ? d : d + "/") + file.substr(slash == std::string::npos ? 0 : slash + 1);
}

// On the root's host: its state directory, and on the client its log
// file, where they lie inside the root.
std::vector<std::pair<std::string, std::string>> stateFilesInRootLocal(const Fspath& root) {
  std::vector<std::pair<std::string, std::string>> out;
  // The name is passed as a function so that canonising it happens inside the try block, and a
  // failure for one entry does not lose the other.
  auto add = [&](const std::function<std::string()>& canonical, const char* what) {
    std::optional<std::string> rel;
    try {
      rel = below(root.toString(), canonical());
    } catch (const Util::Fatal&) {
      return;  // a state file that cannot be named is in no replica either
    }
    // An entry must lie strictly below the root. An empty result means it is the root itself,
    // which has no relative name a pattern could give.
    if (rel && !rel->empty()) out.emplace_back(*rel, what);
  };
  add([] { return Fspath::canonize(Os::zintraDir()).toString(); }, "state directory");
  // The log file counts only where logging is on and a name is set; canonicalFile is not called
  // for an empty name.
  if (!Trace::serverMode() && Prefs::read(Trace::logPref()) && !Prefs::read(Trace::logfile()).empty())
    add([] { return canonicalFile(Prefs::read(Trace::logfile())); }, "log file");
  return out;
}

// The caller is taken by value because the coroutine suspends while the hosts answer.
Lwt::Promise<Lwt::Unit> addStateFileIgnores(
    Remote::RootCaller<std::monostate, std::vector<std::pair<std::string, std::string>>> caller) {
  std::function<Lwt::Promise<std::vector<std::pair<std::string, std::string>>>(Common::root)> ask =
      [caller](Common::root r) { return caller(std::move(r), std::monostate{}); };
  Lwt::Promise<std::vector<std::vector<std::pair<std::string, std::string>>>> asked =
      allRootsMap<std::vector<std::pair<std::string, std::string>>>(ask);
  std::vector<std::vector<std::pair<std::string, std::string>>> found = co_await asked;
  // allRootsMap returns its results in the user's order, so found[i] belongs to roots[i] of this
  // list and not of the canonical one.
  std::vector<Common::root> roots = rootsList();
  for (std::size_t i = 0; i < found.size() && i < roots.size(); ++i)
    for (const auto& found1 : found[i]) {
      const std::string& rel = found1.first;
      // Avoids redundant patterns, including those added in this same loop. If the state directory
      // is "st" and the log file is "st/log", the directory is listed first and gets a pattern,
      // and the log file is then already covered. The check also keeps a second call from adding a
      // pattern that is already in effect.
      if (ignoredOnTheWay(rel)) continue;
      const std::string pattern = pathPattern(rel);
      debug([&] {
        Util::msg("The %s lies in the root %s: ignoring it (%s)\n", found1.second, Common::root2string(roots[i]),
                  pattern);
      });
      addRegexpToIgnore(pattern);
    }
}

}  // namespace

void checkNestedRoots() {
  const std::vector<Common::root> r = rootsList();
  // With any other number of roots there is nothing to compare. Two hosts are told apart by name
  // alone, and equal paths on different hosts are no conflict.
  if (r.size() != 2 || hostOf(r[0]) != hostOf(r[1])) return;
  const std::string n0 = Common::root2string(r[0]), n1 = Common::root2string(r[1]);
  // Handled before nesting, because below returns an empty string for equal directories and no
  // ignore pattern could make such a pair work.
  if (r[0].second.toString() == r[1].second.toString())
    throw Util::Fatal(Util::sprintf("The roots %s and %s are the same directory: a replica cannot be synchronized "
                                    "with itself",
                                    n0, n1));
  // Tries both nestings. With roots "/data" and "/data/copy", the round with outer 0 finds "copy";
  // unless that is ignored, the message suggests "ignore = Path copy".
  for (int outer : {0, 1}) {
    const int inner = 1 - outer;
    std::optional<std::string> rel = below(r[outer].second.toString(), r[inner].second.toString());
    if (!rel || ignoredOnTheWay(*rel)) continue;
    throw Util::Fatal(Util::sprintf(
        "The root %s lies inside the root %s: every run would copy the replica into itself once more.\n"
        "To synchronize them all the same, leave the inner root out of the outer replica with the preference\n"
        "  ignore = %s",
        inner == 0 ? n0 : n1, outer == 0 ? n0 : n1, pathPattern(*rel)));
  }
}

Lwt::Promise<Lwt::Unit> ignoreStateFiles() { return addStateFileIgnores(st().stateFilesInRoot); }

// ---------------------------------------------------------------- start-up

void init() {
  State& s = st();
  s.root = Prefs::createStringList(
      "root", "root of a replica (should be used exactly twice)",
      "Each use of this preference names the root of one of the replicas for Zintra to synchronize.  Exactly two "
      "roots are needed, so normal modes of usage are either to give two values for \\verb|root| in the profile, or "
      "to give no values in the profile and provide two on the command line.  Details of the syntax of roots can be "
      "found in \\sectionref{roots}{Roots}.\n\nThe two roots can be given in either order; Zintra will sort them into "
      "a canonical order before doing anything else.  It also tries to `canonize' the machine names and paths that "
      "appear in the roots, so that, if Zintra is invoked later with a slightly different name for the same root, it "
      "will be able to locate the correct archives.");
  s.path = Prefs::create<std::vector<Path>>(
      "path", {}, "path to synchronize",
      "When no \\verb|path| preference is given, Zintra will simply synchronize the two entire replicas, beginning "
      "from the given pair of roots.  If one or more \\verb|path| preferences are given, then Zintra will synchronize "
      "only these paths and their children.  (This is useful for doing a fast sync of just one directory, for "
      "example.)  Note that {\\tt path} preferences are intepreted literally---they are not regular expressions.",
      [](const std::vector<Path>& old, const std::string& t) {
        // Works on a copy of the old list, so a text that Path::fromString rejects leaves the
        // earlier paths intact. Occurrences are appended, which keeps paths in the order given,
        // unlike the newest-first root list.
        std::vector<Path> l = old;
        l.push_back(Path::fromString(t));
        return l;
      },
      [](const std::vector<Path>& l) {
        // Writes one string per path, matching the parser above, which takes one path per
        // occurrence.
        std::vector<std::string> out;
        for (const Path& p : l) out.push_back(p.toString());
        return out;
      });
  s.batch = Prefs::createBool("batch", false, "batch mode: ask no questions at all",
                              "When this is set to {\\tt true}, the user interface will ask no questions at all.  "
                              "Non-conflicting changes will be propagated; conflicts will be skipped.");
  s.confirmbigdel = Prefs::createBool(
      "confirmbigdel", true, "!ask about whole-replica (or path) deletes",
      "When this is set to {\\tt true}, Zintra will request an extra confirmation if it appears that the entire "
      "replica has been deleted, before propagating the change.  If the {\\tt batch} flag is also set, "
      "synchronization will be aborted.  When the {\\tt path} preference is used, the same confirmation will be "
      "requested for top-level paths.  (At the moment, this flag only affects the text user interface.)  See also the "
      "{\\tt mountpoint} preference.");
  Prefs::alias(*s.confirmbigdel, "confirmbigdeletes");
  s.ignore = Pred::create(
      "ignore", false, false,
      "Including the preference \\texttt{-ignore \\ARG{pathspec}} causes Zintra to completely ignore paths that match "
      "\\ARG{pathspec} (as well as their children).  This is useful for avoiding synchronizing temporary files, "
      "object files, etc. The syntax of \\ARG{pathspec} is described in \\sectionref{pathspec}{Path Specification}, "
      "and further details on ignoring paths is found in \\sectionref{ignore}{Ignoring Paths}.");
  s.ignorenot = Pred::create(
      "ignorenot", false, false,
      "This preference overrides the preference \\texttt{ignore}.\n      It gives a list of patterns\n     (in the "
      "same format as\n     \\verb|ignore|) for paths that should definitely {\\em not} be ignored,\n     whether or "
      "not they happen to match one of the \\verb|ignore| patterns.\n     \\par Note that the semantics of {\\tt "
      "ignore} and {\\tt ignorenot} is a\n     little counter-intuitive.  When detecting updates, Zintra examines\n  "
      "   paths in depth-first order, starting from the roots of the replicas\n     and working downwards.  Before "
      "examining each path, it checks whether\n     it matches {\\tt ignore} and does not match {\\tt ignorenot}; in "
      "this case\n     it skips this path {\\em and all its descendants}.  This means that,\n     if some parent of a "
      "given path matches an {\\tt ignore} pattern, then\n     it will be skipped even if the path itself matches an "
      "{\\tt ignorenot}\n     pattern.  In particular, putting {\\tt ignore = Path *} in your profile\n     and then "
      "using {\\tt ignorenot} to select particular paths to be\n     synchronized will not work.  Instead, you should "
      "use the {\\tt path}\n     preference to choose particular paths to synchronize.");
  s.atomic = Pred::create("atomic", false, true,
                          "This preference specifies paths for directories whose contents will be considered as a "
                          "group rather than individually.");
  s.merge = Pred::create(
      "merge", false, true,
      "This preference can be used to run a merge program which will create a new version for each of the files and "
      "the backup, with the last backup and the both replicas.  Setting the {\\tt merge} preference for a path will "
      "also cause this path to be backed up, just like {\\tt backup}.  The syntax of \\ARG{pathspec>cmd} is described "
      "in \\sectionref{pathspec}{Path Specification}, and further details on Merging functions are present in "
      "\\sectionref{merge}{Merging files}.");
  s.someHostIsRunningWindows = Prefs::createBool("someHostIsRunningWindows", false, "*", "");
  s.allHostsAreRunningWindows = Prefs::createBool("allHostsAreRunningWindows", false, "*", "");
  s.fat = Prefs::createBool(
      "fat", false, "use appropriate options for FAT filesystems",
      "When this is set to {\\tt true}, Zintra will use appropriate options to synchronize efficiently and without "
      "error a replica located on a FAT filesystem on a non-Windows machine: do not synchronize permissions ({\\tt "
      "perms = 0}); never use chmod ({\\tt dontchmod = true}); treat filenames as case insensitive ({\\tt ignorecase "
      "= true}); do not attempt to synchronize symbolic links ({\\tt links = false}); ignore inode number changes "
      "when detecting updates ({\\tt ignoreinodenumbers = true}).  Any of these change can be overridden by "
      "explicitly setting the corresponding preference in the profile.",
      true);
  s.installPrefs = Remote::registerHostCmd<std::vector<Prefs::PrefDump>, std::monostate>(
      "installPrefs", [](std::vector<Prefs::PrefDump> dump) {
        // Only the client sends them: preferences name the programs a
        // client runs and the questions it asks, none of the server's
        // business.
        if (!Trace::serverMode())
          return Lwt::fail<std::monostate>(
              Util::Transient("installPrefs refused: only a server takes its peer's preferences"));
        Prefs::load(dump);
        return Lwt::return_(std::monostate{});
      });
  // The handler runs for the root it is asked about, on that root's host. The state directory and
  // the server mode test inside therefore refer to that machine, which is why the client has to
  // ask instead of working out the answer itself.
  s.stateFilesInRoot = Remote::registerRootCmd<std::monostate, std::vector<std::pair<std::string, std::string>>>(
      "stateFilesInRoot", [](std::pair<Fspath, std::monostate> a) {
        return Lwt::return_(stateFilesInRootLocal(a.first));
      });
}

}  // namespace Globals
