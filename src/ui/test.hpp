// Test: the built-in self-test run by -selftest.
//
// It writes small trees into both replicas, runs whole synchronizations
// (update detection, reconciliation, propagation, commit) under chosen
// preferences and compares the replicas and backup directories with what
// each scenario expects.  The tree operations are root commands, so they
// run on the host that owns the root.  The self-test wipes both roots and
// the backup directories, so it runs only when all of them (as resolved on
// their hosts, links followed) include the word "test"; the handlers that
// empty a root or a backup directory check their own resolved path again.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fs/common.hpp"
#include "fs/fspath.hpp"
#include "lwt/lwt.hpp"
#include "support/codec.hpp"

namespace Test {

struct fsTree;

struct File {
  std::string contents;
  bool operator==(const File&) const = default;
};
struct Link {
  std::string target;
  bool operator==(const Link&) const = default;
};
struct Dir {
  std::vector<std::pair<std::string, fsTree>> entries;
};
using fsTreeVariant = std::variant<File, Link, Dir>;
// A variant in all but name, so that a directory can hold it.
struct fsTree : fsTreeVariant {
  using fsTreeVariant::fsTreeVariant;
  fsTree() = default;
  fsTree(fsTreeVariant v) : fsTreeVariant(std::move(v)) {}
};

ZINTRA_CODEC_FIELDS(File, contents)
ZINTRA_CODEC_FIELDS(Link, target)
ZINTRA_CODEC_FIELDS(Dir, entries)
ZINTRA_CODEC_VARIANT(fsTreeVariant, 0, 1, 2)
// An entry name that is "", ".", ".." or holds '/' would leave the root.
void codecValidate(const Dir& d);

enum class treeLocation { R1, R2, BACKUP1, BACKUP2 };
// "R1", "R2", "BACKUP1", "BACKUP2".
std::string checkable2string(treeLocation l);

// The printed form: File "x", Link "t", Dir [("n", ...); ...]; an absent
// tree is "MISSING".  Contents are printed as they are.
std::string fs2string(const std::optional<fsTree>& t);

// Same kind and contents; directory entries compared by name, in any order.
bool equal(const fsTree& a, const fsTree& b);

// The tree at p, links not followed; absent when nothing is there.
// Util::Fatal for anything but a file, a directory or a link.
std::optional<fsTree> readfs(const Fspath& p);
// Removes what is at p and writes the tree there (files 0600, directories
// 0755).  Util::Fatal for an entry name that would leave p.
void writefs(const Fspath& p, const fsTree& t);
// Removes p recursively, links not followed; nothing when p is not there.
void removeRec(const Fspath& p);

// Whether s, with links resolved as far as it exists, includes "test".
bool resolvesToTestPath(const std::string& s);

// The root commands that wipe: "makeRootEmpty" removes the root itself,
// "makeBackupEmpty" the backup directory of r's host.  Each refuses, with
// Util::Fatal, what does not resolve on that host to a path including
// "test".
Lwt::Promise<std::monostate> makeRootEmpty(Common::root r);
Lwt::Promise<std::monostate> makeBackupEmpty(Common::root r);

// Runs every scenario that applies to the installed roots, then prints
// "Success :-)\n".  Util::Fatal at the first failed check, and before
// touching anything when a root or the backup directory is not named
// "test".
void test();

// Registers the root commands and installs test as Uicommon's self-test
// hook; called by initModules.
void init();

}  // namespace Test

namespace Codec {
template <>
struct Traits<Test::fsTree> {
  using Base = Traits<Test::fsTreeVariant>;
  static constexpr std::size_t minSize = Base::minSize;
  static void encode(Writer& w, const Test::fsTree& t) { Base::encode(w, t); }
  static Test::fsTree decode(Reader& r) { return Test::fsTree(Base::decode(r)); }
};
}  // namespace Codec
