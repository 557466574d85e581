/*
 * Runs scripted synchronizations between two roots and compares the trees that result with
 * expected trees built in memory. init registers the root commands and puts test() in a hook;
 * test() first checks that the roots and the backup directory include "test" in their paths, then
 * empties the roots and runs the scenarios. A scenario sets preferences, writes whole trees with
 * put, calls synchronize and reads trees back with get. Reading, writing and wiping go through
 * root commands, so they act on the host that owns the root. The command table and the run state
 * are shared, and the first mismatch throws Util::Fatal, which ends the run.
 */
#include "ui/test.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "lwt/lwt.hpp"
#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "sync/recon.hpp"
#include "sync/stasher.hpp"
#include "sync/transport.hpp"
#include "system/digest.hpp"
#include "system/system_impl.hpp"
#include "ui/uicommon.hpp"
#include "update/update.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Test {

namespace {

void debug(const std::function<void()>& printer) { Util::debug("test", printer); }

// Each of these would make p + "/" + name something other than a direct child of p: ".." is the
// parent, "." and the empty name are p itself, and "a/b" lies a level deeper.
bool badName(const std::string& n) { return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos; }

}  // namespace

// Looks at the names of this one directory and does not descend into the subtrees. writeRec
// repeats the same test just before it touches the disk.
void codecValidate(const Dir& d) {
  for (const auto& [name, sub] : d.entries)
    if (badName(name)) throw Codec::DecodeError("Test.fsTree: bad entry name \"" + Util::escaped(name) + "\"");
}

// ---------------------------------------------------------------- trees

std::string checkable2string(treeLocation l) {
  switch (l) {
    case treeLocation::R1: return "R1";
    case treeLocation::R2: return "R2";
    case treeLocation::BACKUP1: return "BACKUP1";
    case treeLocation::BACKUP2: return "BACKUP2";
  }
  return "?";
}

namespace {
// Appends to one shared string, so the recursion builds no temporary copies. Entries come out in
// stored order and nothing is escaped: a directory holding x with contents foo prints as Dir
// [("x", File "foo")].
void print(std::string& out, const fsTree& t) {
  if (const auto* f = std::get_if<File>(&t)) {
    out += "File \"" + f->contents + "\"";
  } else if (const auto* l = std::get_if<Link>(&t)) {
    out += "Link \"" + l->target + "\"";
  } else {
    out += "Dir [";
    bool first = true;
    for (const auto& [name, sub] : std::get<Dir>(t).entries) {
      if (!first) out += "; ";
      first = false;
      out += "(\"" + name + "\", ";
      print(out, sub);
      out += ")";
    }
    out += "]";
  }
}
}  // namespace

// An absent tree gives MISSING, which stays distinct from an existing empty directory, printed as
// Dir [].
std::string fs2string(const std::optional<fsTree>& t) {
  if (!t) return "MISSING";
  std::string out;
  print(out, *t);
  return out;
}

// Structural equality that ignores the order of directory entries, so an expected tree may list l
// before a although readfs returns them sorted. A file and a link with the same text differ by
// their variant index. Names within one directory are taken to be unique, since the sort gives
// duplicates no fixed order.
bool equal(const fsTree& a, const fsTree& b) {
  if (a.index() != b.index()) return false;
  if (const auto* f = std::get_if<File>(&a)) return *f == std::get<File>(b);
  if (const auto* l = std::get_if<Link>(&a)) return *l == std::get<Link>(b);
  using Entry = const std::pair<std::string, fsTree>*;
  // Sorts pointers rather than entries, which avoids copying whole subtrees. They stay valid
  // because both trees outlive the comparison.
  auto sorted = [](const Dir& d) {
    std::vector<Entry> v;
    for (const auto& e : d.entries) v.push_back(&e);
    std::sort(v.begin(), v.end(), [](Entry x, Entry y) { return x->first < y->first; });
    return v;
  };
  std::vector<Entry> x = sorted(std::get<Dir>(a)), y = sorted(std::get<Dir>(b));
  // Must come before the loop, which uses an index bounded by x to read y.
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i]->first != y[i]->first || !equal(x[i]->second, y[i]->second)) return false;
  return true;
}

// ---------------------------------------------------------------- tree operations

namespace {

// Uses lstat, so a link is examined itself and a dangling one still counts as present. ENOTDIR,
// where a parent on the path is not a directory, also means absent; other errors, such as a
// refused permission, are passed on so that they are not mistaken for a missing path.
std::optional<System::stats> lstatIfThere(const std::string& p) {
  try {
    return System::lstat(p);
  } catch (const OsError& e) {
    if (e.code == ENOENT || e.code == ENOTDIR) return std::nullopt;
    throw;
  }
}

// The loop has no exit test because readdir signals the end by throwing EndOfFile. The whole
// listing is collected before returning, so removeRecStr can delete entries without disturbing a
// directory that is still being read.
std::vector<std::string> entriesOf(const std::string& p) {
  System::dirListing d = System::opendir(p);
  std::vector<std::string> names;
  try {
    for (;;) {
      std::string n = d.readdir();
      if (n != "." && n != "..") names.push_back(n);
    }
  } catch (const EndOfFile&) {
  } catch (const OsError& e) {
    throw OsError(e.code, "readdir", p);
  }
  d.closedir();
  std::sort(names.begin(), names.end());
  return names;
}

using Kind = System::file_kind;

// A missing path is a no-op. A link is unlinked and not followed, so what it points to survives.
// Children go before their directory because rmdir accepts only an empty one.
void removeRecStr(const std::string& p) {
  std::optional<System::stats> st = lstatIfThere(p);
  if (!st) return;
  if (st->st_kind == Kind::directory) {
    for (const std::string& n : entriesOf(p)) removeRecStr(p + "/" + n);
    System::rmdir(p);
  } else {
    System::unlink(p);
  }
}

std::optional<fsTree> readfsStr(const std::string& p) {
  std::optional<System::stats> st = lstatIfThere(p);
  if (!st) return std::nullopt;
  if (st->st_kind == Kind::regular) {
    const int fd = System::openfile(p, {System::DescrFlag::rdonly}, 0);
    std::string data;
    char buf[65536];
    for (;;) {
      std::size_t n;
      try {
        n = System_impl::readFd(fd, buf, sizeof buf);
      } catch (const OsError& e) {
        System::closeQuietly(fd);
        throw OsError(e.code, "read", p);
      }
      // A read may return fewer bytes than asked for, so only a count of zero ends the file.
      if (n == 0) break;
      data.append(buf, n);
    }
    System::closeQuietly(fd);
    return fsTree(File{std::move(data)});
  }
  if (st->st_kind == Kind::directory) {
    Dir d;
    for (const std::string& n : entriesOf(p)) {
      std::optional<fsTree> sub = readfsStr(p + "/" + n);
      // Gone between the listing and the read: nothing to show.
      if (sub) d.entries.emplace_back(n, std::move(*sub));
    }
    return fsTree(std::move(d));
  }
  if (st->st_kind == Kind::symlink) return fsTree(Link{System::readlink(p)});
  throw Util::Fatal("Test.readfs: " + p + " is neither a file, a directory nor a link");
}

// Expects nothing at p: mkdir fails on an existing directory, which is why writefs removes the old
// tree first. A directory is created before its entries, and a bad name is noticed only on
// reaching it, with the earlier siblings already written.
void writeRec(const std::string& p, const fsTree& t) {
  if (const auto* f = std::get_if<File>(&t)) {
    debug([&] {
      Util::msg("Writing %s with contents %s (fingerprint %s)\n", Util::escaped(p), f->contents,
                Digest::toHex(Digest::string(f->contents)));
    });
    using F = System::DescrFlag;
    const int fd = System::openfile(p, {F::wronly, F::creat, F::trunc}, 0600);
    try {
      System::writeAll(fd, f->contents.data(), f->contents.size(), p);
    } catch (...) {
      System::closeQuietly(fd);
      throw;
    }
    System::closeNaming(fd, p);
  } else if (const auto* l = std::get_if<Link>(&t)) {
    // The target is stored as given and need not exist, which the dangling link in "links 2"
    // relies on.
    System::symlink(l->target, p);
  } else {
    System::mkdir(p, 0755);
    for (const auto& [name, sub] : std::get<Dir>(t).entries) {
      if (badName(name)) throw Util::Fatal("Test.writefs: bad entry name \"" + Util::escaped(name) + "\"");
      writeRec(p + "/" + name, sub);
    }
  }
}

}  // namespace

void removeRec(const Fspath& p) { removeRecStr(p.toString()); }

std::optional<fsTree> readfs(const Fspath& p) { return readfsStr(p.toString()); }

// Replaces the whole tree rather than merging into it. What t leaves out is gone afterwards,
// including backup files that an earlier synchronization put in the root.
void writefs(const Fspath& p, const fsTree& t) {
  debug([] { Util::msg("Writing new test filesystem\n"); });
  removeRec(p);
  writeRec(p.toString(), t);
}

// Tells whether the place s leads to has "test" in its path. For /tmp/test/new where only /tmp
// exists and links to /private/tmp, two rounds move /new and then /test into tail, and the result
// is /private/tmp/test/new, which passes. A path /home/test that links to /data resolves to /data
// and is refused, although its written name would pass.
bool resolvesToTestPath(const std::string& s) {
  // What does not exist yet cannot be a link: resolve the longest part
  // that does and keep the rest as written.
  std::string head = s, tail;
  while (!head.empty()) {
    if (std::optional<std::string> real = System_impl::realPath(head)) {
      std::string resolved = *real + tail;
      return resolved.find("test") != std::string::npos;
    }
    std::size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) break;
    tail = head.substr(slash) + tail;
    head = head.substr(0, slash);
  }
  // Reached when no leading part could be resolved, as for a relative name without a slash that
  // does not exist yet. The path as written is then all there is to judge.
  return s.find("test") != std::string::npos;
}

// ---------------------------------------------------------------- root commands

namespace {

using Nothing = std::monostate;

// The callers are empty until registerCommands assigns them, so init has to run before anything
// here contacts a root.
struct Commands {
  Remote::RootCaller<Nothing, Nothing> checkRootEmpty, makeRootEmpty, makeBackupEmpty;
  Remote::RootCaller<Nothing, std::optional<fsTree>> getfs, getbackup;
  Remote::RootCaller<fsTree, Nothing> putfs;
};
// Allocated on first use and not deleted, so the reference stays usable while other static objects
// are being destroyed at exit.
Commands& cmds() {
  static Commands* c = new Commands();
  return *c;
}

// Turns an ordinary blocking function into a root command. The handler holds its own copy of f, so
// it does not depend on the caller's lambda staying alive. A and R are spelled out at each use
// because they cannot be deduced from a lambda.
template <class A, class R>
Remote::RootCaller<A, R> reg(const std::string& name, std::function<R(const Fspath&, const A&)> f) {
  return Remote::registerRootCmd<A, R>(name, [f](std::pair<Fspath, A> args) -> Lwt::Promise<R> {
    return Lwt::apply([&] { return Lwt::return_(f(args.first, args.second)); });
  });
}

// This host's own check before it wipes something: the caller's guard
// looked at names, this looks at what they lead to here.
void refuseUnlessTest(const std::string& what, const std::string& p) {
  if (!resolvesToTestPath(p))
    throw Util::Fatal(Util::sprintf("Refusing to empty %s %s: it does not resolve to a path including the string 'test'",
                                    what, p));
}

void registerCommands() {
  Commands& c = cmds();
  c.checkRootEmpty = reg<Nothing, Nothing>("checkRootEmpty", [](const Fspath& root, const Nothing&) {
    if (lstatIfThere(root.toString()))
      throw Util::Fatal(Util::sprintf("Path %s is not empty at start of tests!", root.toString()));
    return Nothing{};
  });
  c.makeRootEmpty = reg<Nothing, Nothing>("makeRootEmpty", [](const Fspath& root, const Nothing&) {
    refuseUnlessTest("root", root.toString());
    removeRec(root);
    return Nothing{};
  });
  c.getfs = reg<Nothing, std::optional<fsTree>>("getfs", [](const Fspath& root, const Nothing&) {
    return readfs(root);
  });
  // The root argument is ignored except to choose the host that runs the command, since the backup
  // directory belongs to the host and not to a root. When both roots are local, BACKUP1 and
  // BACKUP2 therefore name the same directory, and some scenarios expect different trees in that
  // case.
  c.getbackup = reg<Nothing, std::optional<fsTree>>("getbackup", [](const Fspath&, const Nothing&) {
    return readfs(Stasher::backupDirectory());
  });
  c.makeBackupEmpty = reg<Nothing, Nothing>("makeBackupEmpty", [](const Fspath&, const Nothing&) {
    Fspath b = Stasher::backupDirectory();
    refuseUnlessTest("backup directory", b.toString());
    debug([&] { Util::msg("Removing %s\n", b.toString()); });
    removeRec(b);
    return Nothing{};
  });
  // Writing needs the same guard as emptying, because writefs first deletes whatever is at the
  // root.
  c.putfs = reg<fsTree, Nothing>("putfs", [](const Fspath& root, const fsTree& t) {
    refuseUnlessTest("root", root.toString());
    writefs(root, t);
    return Nothing{};
  });
}

}  // namespace

Lwt::Promise<std::monostate> makeRootEmpty(Common::root r) { return cmds().makeRootEmpty(std::move(r), Nothing{}); }
Lwt::Promise<std::monostate> makeBackupEmpty(Common::root r) {
  return cmds().makeBackupEmpty(std::move(r), Nothing{});
}

namespace {

// ---------------------------------------------------------------- the runner

struct RunState {
  std::string currentTest;
  std::vector<Prefs::PrefDump> savedPrefs;
  bool bothRootsLocal = true;
};
RunState& state() {
  static RunState* s = new RunState();
  return *s;
}

// Drives the Lwt loop until the promise is settled, which lets the scenarios read as plain
// sequential steps.
template <class T>
T await(Lwt::Promise<T> p) {
  return Lwt_unix::run(p);
}

Common::root rootOf(treeLocation l) {
  std::pair<Common::root, Common::root> rs = Globals::roots();
  // R1 is the second root in the user's order.
  return (l == treeLocation::R1 || l == treeLocation::BACKUP1) ? rs.second : rs.first;
}

void put(treeLocation l, fsTree t) { await(cmds().putfs(rootOf(l), std::move(t))); }

std::optional<fsTree> get(treeLocation l) {
  if (l == treeLocation::R1 || l == treeLocation::R2) return await(cmds().getfs(rootOf(l), Nothing{}));
  return await(cmds().getbackup(rootOf(l), Nothing{}));
}

void onAllRoots(Remote::RootCaller<Nothing, Nothing> cmd) {
  Lwt::Promise<Lwt::Unit> p = Globals::allRootsIter([cmd](Common::root r) {
    return Lwt::bind(cmd(std::move(r), Nothing{}), [](const Nothing&) { return Lwt::return_unit(); });
  });
  Lwt_unix::run(p);
}

// One item's propagation; a Transient failure only shows in the trees.
Lwt::Promise<Lwt::Unit> propagateOne(Common::root r1, Common::root r2, Common::reconItem ri) {
  // Answers yes to whatever the merge callback is asked, so no scenario waits for a user.
  Files::mergeCallback accept = [](const std::string&, const std::string&) { return true; };
  std::exception_ptr err;
  try {
    // The call sits inside the try together with the await, so a Transient thrown straight away is
    // swallowed just like one that arrives later. Any other exception is kept and rethrown, and so
    // reaches the join in synchronize.
    Lwt::Promise<Lwt::Unit> p = Transport::propagate(std::move(r1), std::move(r2), std::move(ri), 0, accept);
    co_await p;
  } catch (const Util::Transient&) {
  } catch (...) {
    err = std::current_exception();
  }
  if (err) std::rethrow_exception(err);
  co_return;
}

// One complete round: find updates, reconcile them, propagate the items, commit. The commit has to
// wait for the join, because until then transfers may still be running. Conflicts are not reported
// here; a scenario sees them only as trees that did not change.
void synchronize() {
  std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> found =
      Update::findUpdatesOnPaths(false, Prefs::read(Globals::path()), std::nullopt);
  std::vector<std::pair<Recon::FoundUpdate, Recon::FoundUpdate>> pairs;
  pairs.reserve(found.size());
  // Moves the fields into the type that Recon expects, so the elements of found must not be used
  // after this loop.
  auto one = [](Update::FoundUpdate& f) {
    return Recon::FoundUpdate{std::move(f.path), std::move(f.update), std::move(f.ancestors)};
  };
  for (auto& [a, b] : found) pairs.emplace_back(one(a), one(b));
  Recon::reconcileResult rec = Recon::reconcileAll(pairs, false);
  Lwt::Promise<Lwt::Unit> pause = Lwt_unix::sleep(0.1);
  Lwt_unix::run(pause);
  std::pair<Common::root, Common::root> rs = Globals::roots();
  std::vector<Lwt::Promise<Lwt::Unit>> threads;
  // Each propagation is started before any is waited for, so items can overlap. The roots and the
  // item are passed by value because a coroutine may still need them after it suspends.
  for (const Common::reconItem& ri : rec.items) threads.push_back(propagateOne(rs.first, rs.second, ri));
  Lwt::Promise<Lwt::Unit> all = Lwt_util::join(std::move(threads));
  Lwt_unix::run(all);
  Update::commitUpdates();
}

[[noreturn]] void failed(const std::string& checkName) {
  throw Util::Fatal(Util::sprintf("Self-test %s / %s failed!", state().currentTest, checkName));
}

// The comparison is exact: an extra entry fails just like a lacking one, so expected trees must
// list the backup files too. Both trees are printed before the throw because the exception carries
// only the names.
void check(const std::string& name, treeLocation l, const fsTree& expected) {
  debug([&] { Util::msg("Checking %s / %s\n", state().currentTest, name); });
  std::optional<fsTree> found = get(l);
  if (!found || !equal(*found, expected)) {
    Util::msg("Test %s / %s: \nExpected %s = \n  %s\nbut found\n  %s\n", state().currentTest, name,
              checkable2string(l), fs2string(expected), fs2string(found));
    failed(name);
  }
}

// An existing but empty directory is not missing and fails this check.
void checkMissing(const std::string& name, treeLocation l) {
  debug([&] { Util::msg("Checking nonexistence %s / %s\n", state().currentTest, name); });
  std::optional<fsTree> found = get(l);
  if (found) {
    Util::msg("Test %s / %s: \nExpected %s MISSING\nbut found\n  %s\n", state().currentTest, name,
              checkable2string(l), fs2string(found));
    failed(name);
  }
}

// The order matters. The saved preferences are loaded first so that nothing leaks from the
// previous scenario, then this scenario's lines are laid over them and sent to the other host
// before backups are set up. Only the backup directory is emptied; the roots still hold what the
// last scenario left, so the steps must begin with emptyBoth or write both roots themselves.
void runTest(const std::string& name, const std::vector<std::string>& prefLines, const std::function<void()>& steps) {
  Util::msg("%s...\n", name);
  Util::convertUnixErrorsToFatal("Test.test", [&] {
    RunState& st = state();
    st.currentTest = name;
    Prefs::load(st.savedPrefs);
    Prefs::processLines(Prefs::parseLines("<internal>", prefLines));
    Lwt::Promise<Lwt::Unit> sent = Globals::propagatePrefs();
    Lwt_unix::run(sent);
    Lwt::Promise<Lwt::Unit> backups = Stasher::initBackups();
    Lwt_unix::run(backups);
    debug([] { Util::msg("Emptying backup directory\n"); });
    onAllRoots(cmds().makeBackupEmpty);
    debug([] { Util::msg("Running test\n"); });
    steps();
  });
}

// Builders for the expected trees.
using Entries = std::vector<std::pair<std::string, fsTree>>;
fsTree file(std::string s) { return fsTree(File{std::move(s)}); }
fsTree link(std::string s) { return fsTree(Link{std::move(s)}); }
fsTree dir(Entries e) { return fsTree(Dir{std::move(e)}); }

constexpr treeLocation R1 = treeLocation::R1, R2 = treeLocation::R2, BACKUP1 = treeLocation::BACKUP1,
                       BACKUP2 = treeLocation::BACKUP2;

// The synchronization makes the empty directory the agreed state of both roots. A later put on one
// side then counts as a change on that side alone, not as a conflict.
void emptyBoth() {
  put(R1, dir({}));
  put(R2, dir({}));
  synchronize();
}

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::LocalHost>(r.first); }

// Scenarios 10 and 12: the same steps with l a plain file or a link.
void directoriesAndLinks(const std::function<fsTree(std::string)>& l) {
  emptyBoth();
  put(R1, dir({{"x", dir({{"a", file("foo")}, {"l", l("./foo")}})}}));
  synchronize();
  check("1", BACKUP1, dir({{"x", dir({{"l", l("./foo")}, {"a", file("foo")}})}}));
  put(R2, dir({{"x", dir({{"b", file("barr")}, {"l", l("./barr")}})}}));
  synchronize();
  // R2's new x has no a and a different l. The backup keeps a with its last contents, stores the
  // new l under its plain name and moves the old ./foo to .bak.1.l.
  check("2", BACKUP1,
        dir({{"x", dir({{"l", l("./barr")}, {"b", file("barr")}, {"a", file("foo")}, {".bak.1.l", l("./foo")}})}}));
  put(R1, dir({{"x", file("bazzz")}}));
  synchronize();
  fsTree full = dir({{"l", l("./barr")}, {"b", file("barr")}, {"a", file("foo")}, {".bak.1.l", l("./foo")}});
  // The new file x replaces the directory on R2, whose old contents are backed up on R2's host.
  // With local roots that is the same backup directory, so it gains one more version: .bak.1.x
  // holds just l and b, and the older accumulated tree moves to .bak.2.x. With a remote root that
  // accumulated tree is .bak.1.x.
  if (state().bothRootsLocal)
    check("3", BACKUP1,
          dir({{"x", file("bazzz")}, {".bak.2.x", full}, {".bak.1.x", dir({{"l", l("./barr")}, {"b", file("barr")}})}}));
  else
    check("3", BACKUP1, dir({{"x", file("bazzz")}, {".bak.1.x", full}}));
}

void scenarios() {
  const bool local = state().bothRootsLocal;
  const bool noWindows = !Prefs::read(Globals::someHostIsRunningWindows());

  runTest("Atomicity of certain directories 1", {"atomic = Name .git", "force = newer"}, [] {
    fsTree start = dir({{"foo", dir({{".git", dir({{"a", file("foo")}, {"b", file("bar")}, {"c", file("baz")}})}})}});
    put(R1, start);
    put(R2, start);
    synchronize();
    // R2 changes b and c while R1 changes a and c. File by file, the edits to a and b could both
    // survive; as one atomic unit the whole .git of one side wins, so b goes back to "bar" on R2.
    put(R2, dir({{"foo", dir({{".git", dir({{"a", file("foo")},
                                             {"b", file("modified on R2")},
                                             {"c", file("modified on R2")}})}})}}));
    fsTree r1 = dir({{"foo", dir({{".git", dir({{"a", file("modified on R1")},
                                                 {"b", file("bar")},
                                                 {"c", file("modified on R1")}})}})}});
    // R1 has to be written after R2, since force = newer is expected to choose it.
    put(R1, r1);
    synchronize();
    check("1", R2, r1);
    check("2", R1, r1);
  });

  // The two .git directories differ only in d and e, which could be copied across if they were
  // separate items. As one unit they conflict, and with no force preference both sides must stay
  // as they were.
  runTest("Atomicity of certain directories 2", {"atomic = Name .git"}, [] {
    fsTree r1 = dir({{"foo", dir({{".git", dir({{"a", file("foo")},
                                                 {"b", file("bar")},
                                                 {"c", file("baz")},
                                                 {"d", file("quux")}})}})}});
    fsTree r2 = dir({{"foo", dir({{".git", dir({{"a", file("foo")},
                                                 {"b", file("bar")},
                                                 {"c", file("baz")},
                                                 {"e", file("quux")}})}})}});
    put(R1, r1);
    put(R2, r2);
    synchronize();
    check("1", R1, r1);
    check("2", R2, r2);
  });

  // Needs two separate backup directories. Creating test.txt overwrites nothing and leaves no
  // backup; changing "1" to "2" overwrites R2's copy, so the old "1" appears in BACKUP2 only.
  if (!local)
    runTest("backups 1 (remote)", {"backup = Name *"}, [] {
      emptyBoth();
      debug([] { Util::msg("First check\n"); });
      checkMissing("1", BACKUP1);
      checkMissing("2", BACKUP2);
      put(R1, dir({{"test.txt", file("1")}}));
      synchronize();
      checkMissing("3", BACKUP1);
      checkMissing("4", BACKUP2);
      put(R1, dir({{"test.txt", file("2")}}));
      synchronize();
      checkMissing("5", BACKUP1);
      check("6", BACKUP2, dir({{"test.txt", file("1")}}));
    });

  // The first pair of checks would also hold for a plain conflict. The next step tells them apart:
  // R1's new contents must replace "bar" on R2, which shows that the differing files had been
  // taken as in step. Changing "foo" to "f00" then tests an edit that keeps the length at three
  // bytes.
  if (local)
    runTest("fastercheckUNSAFE 1", {"fastercheckUNSAFE = true"}, [] {
      emptyBoth();
      put(R1, dir({{"x", file("foo")}}));
      put(R2, dir({{"x", file("bar")}}));
      synchronize();
      check("1a", R1, dir({{"x", file("foo")}}));
      check("1b", R2, dir({{"x", file("bar")}}));
      put(R1, dir({{"x", file("newcontents")}}));
      synchronize();
      check("2a", R1, dir({{"x", file("newcontents")}}));
      check("2b", R2, dir({{"x", file("newcontents")}}));
      emptyBoth();
      put(R1, dir({{"x", file("foo")}}));
      put(R2, dir({{"x", file("bar")}}));
      synchronize();
      put(R1, dir({{"x", file("f00")}}));
      synchronize();
      check("3a", R1, dir({{"x", file("f00")}}));
      check("3b", R2, dir({{"x", file("f00")}}));
      emptyBoth();
      put(R1, dir({{"x", file("foo")}}));
      synchronize();
      check("4", R2, dir({{"x", file("foo")}}));
    });

  // Deleting on R1 makes R2's copies the ones that are backed up. After the second round the
  // newest version has the plain name and the older one becomes .bak.1, so x is "FOO" and .bak.1.x
  // is "foo".
  if (local)
    runTest("backups 1 (local)", {"backup = Name *"}, [] {
      emptyBoth();
      put(R1, dir({{"x", file("foo")}, {"d", dir({{"a", file("barr")}})}}));
      synchronize();
      put(R1, dir({}));
      synchronize();
      check("1", BACKUP1, dir({{"x", file("foo")}, {"d", dir({{"a", file("barr")}})}}));
      put(R1, dir({{"x", file("FOO")}, {"d", dir({{"a", file("BARR")}})}}));
      synchronize();
      put(R1, dir({}));
      synchronize();
      check("2", BACKUP1,
            dir({{"x", file("FOO")},
                 {"d", dir({{"a", file("BARR")}})},
                 {".bak.1.x", file("foo")},
                 {".bak.1.d", dir({{"a", file("barr")}})}}));
    });

  // With backuplocation = local the backups lie beside the files in the root, and the newest is
  // numbered .bak.0 instead of having the plain name. They are expected on R2, where the deletion
  // is carried out.
  runTest("backups 2", {"backup = Name *", "backuplocation = local"}, [] {
    emptyBoth();
    put(R1, dir({{"x", file("foo")}, {"d", dir({{"a", file("barr")}})}}));
    synchronize();
    put(R1, dir({}));
    synchronize();
    check("1", R2, dir({{".bak.0.x", file("foo")}, {".bak.0.d", dir({{"a", file("barr")}})}}));
  });

  runTest("backups 2a", {"backup = Name *", "backuplocation = local"}, [] {
    emptyBoth();
    put(R1, dir({{"foo", file("1")}}));
    synchronize();
    check("1", R1, dir({{"foo", file("1")}}));
    check("2", R1, dir({{"foo", file("1")}}));
    put(R1, dir({{"foo", file("2")}}));
    synchronize();
    check("3", R1, dir({{"foo", file("2")}}));
    check("4", R2, dir({{"foo", file("2")}, {".bak.0.foo", file("1")}}));
  });

  runTest("backups 3", {"backup = Name *", "backuplocation = local", "backupcurrent = Name *"}, [] {
    emptyBoth();
    put(R1, dir({{"x", file("foo")}}));
    synchronize();
    check("1a", R1, dir({{"x", file("foo")}, {".bak.0.x", file("foo")}}));
    check("1b", R2, dir({{"x", file("foo")}, {".bak.0.x", file("foo")}}));
    // put wipes the root, so the backup made by the previous round has to be written back along
    // with the new x.
    put(R2, dir({{"x", file("barr")}, {".bak.0.x", file("foo")}}));
    synchronize();
    // With backupcurrent the new contents are saved as well: "barr" takes version 0 and "foo"
    // moves from 0 to 1, on both sides.
    fsTree after = dir({{"x", file("barr")}, {".bak.1.x", file("foo")}, {".bak.0.x", file("barr")}});
    check("2a", R1, after);
    check("2b", R2, after);
  });

  // Shared by the scenarios that follow several versions of x. The highest number they reach is
  // .bak.2, which leaves room below the limit of 7.
  const std::vector<std::string> versioned = {"backup = Name *", "backupcurrent = Name *", "maxbackups = 7"};
  runTest("backups 4", versioned, [] {
    emptyBoth();
    put(R1, dir({{"x", file("foo")}}));
    synchronize();
    check("1a", BACKUP1, dir({{"x", file("foo")}}));
    put(R1, dir({{"x", file("barr")}}));
    synchronize();
    check("1b", BACKUP1, dir({{"x", file("barr")}, {".bak.1.x", file("foo")}}));
    put(R2, dir({{"x", file("bazzz")}}));
    synchronize();
    check("1c", BACKUP1, dir({{"x", file("bazzz")}, {".bak.2.x", file("foo")}, {".bak.1.x", file("barr")}}));
  });

  runTest("backups 5 (directories)", versioned, [] { directoriesAndLinks(file); });

  // The prefix holds a slash, so backups go into a subdirectory. For x at version 0,
  // back/$VERSION- and .backup give back/0-x.backup.
  runTest("backups 6 (backup prefix/suffix)",
          {"backup = Name *", "backuplocation = local", "backupprefix = back/$VERSION-", "backupsuffix = .backup",
           "backupcurrent = Name *"},
          [] {
            emptyBoth();
            put(R1, dir({{"x", file("foo")}}));
            synchronize();
            check("1", R1, dir({{"x", file("foo")}, {"back", dir({{"0-x.backup", file("foo")}})}}));
          });

  if (noWindows) {
    runTest("links 1 (directories and links)", versioned, [] { directoriesAndLinks(link); });

    // y is to be followed, but its target x does not exist, so there is nothing to copy and R2
    // must remain an empty directory.
    runTest("links 2 (symlink to nowhere)", {"follow = Name y"}, [] {
      emptyBoth();
      put(R1, dir({{"y", link("x")}}));
      synchronize();
      check("1", R2, dir({}));
    });
  }
}

}  // namespace

// ---------------------------------------------------------------- the self-test

void test() {
  Util::setWarnPrinter({});
  Prefs::set(Trace::logPref(), false);
  Prefs::set(Trace::terse(), true);
  Trace::setEchoLog(false);
  RunState& st = state();
  // Taken after the log and terse settings above, so they are part of the baseline. A dump made
  // earlier would bring the old values back at the first runTest.
  st.savedPrefs = Prefs::dump();
  Util::msg("Running internal tests...\n");

  // Both the roots as written and where they lead: a root named like a
  // test root may be a link to real data.
  std::vector<std::string> raw = Prefs::read(Globals::root());
  const bool rawOk =
      std::all_of(raw.begin(), raw.end(), [](const std::string& r) { return r.find("test") != std::string::npos; });
  std::vector<Common::root> roots = Globals::rootsList();
  // Only a local root can be resolved from here. For a remote one the name is checked now, and its
  // own host resolves it in refuseUnlessTest before deleting.
  const bool canonicalOk = std::all_of(roots.begin(), roots.end(), [](const Common::root& r) {
    const std::string p = r.second.toString();
    return isLocal(r) ? resolvesToTestPath(p) : p.find("test") != std::string::npos;
  });
  if (!rawOk || !canonicalOk) throw Util::Fatal("Self-tests can only be run if both roots include the string 'test'");
  if (!resolvesToTestPath(Stasher::backupDirectory().toString()))
    throw Util::Fatal(
        "Self-tests can only be run if the 'backupdir' preference (or wherever the backup directory name is coming "
        "from, e.g. the ZINTRABACKUPDIR environment variable) includes the string 'test'");

  // The first deletion of the run, so the checks above must stay ahead of it. Afterwards the roots
  // do not exist at all until a scenario writes them.
  onAllRoots(cmds().makeRootEmpty);
  st.bothRootsLocal = std::all_of(roots.begin(), roots.end(), isLocal);
  scenarios();
  Util::msg("Success :-)\n");
}

// Only prepares the self-test and does not start it. The commands must be registered before test()
// is called through the hook, because emptying the roots already uses them.
void init() {
  registerCommands();
  Uicommon::selfTestHook() = test;
}

}  // namespace Test
