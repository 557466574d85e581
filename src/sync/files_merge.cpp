// Files: merges through an external program.
//
// The whole merge runs on the client, in the directory of the version local
// to it: both versions (and the last synchronized one, from the backups)
// are copied there under ".zintra.merge*-" names, the program runs on the
// copies, and what it leaves is copied back into both replicas through the
// usual rename, which rescans each target first.
#include <exception>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "sync/external.hpp"
#include "sync/files_impl.hpp"
#include "sync/stasher.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Files {

namespace {

// Merges two versions of one file by running a configured command on working copies and then
// installing what it leaves. merge fills a Work from the two Sides, formatMergeCmd builds the
// command line, and analyse turns the program's leftovers into a settled cur1, cur2 and perhaps
// arch. copyBack then installs cur1 in the local replica and cur2 in the other, and the archives
// follow from arch. The order matters: fingerprints are taken before the program runs, and the
// archives are touched after both copies are in place. initMerge must have filled the preference
// cell first.
std::optional<Prefs::Pref<bool>>& keepCell() {
  static std::optional<Prefs::Pref<bool>> p;
  return p;
}

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::LocalHost>(r.first); }

template <class T>
T await(Lwt::Promise<T> p) {
  return Lwt_unix::run(p);
}

bool exitedWithZero(const System::process_status& s) {
  return s.kind == System::process_status::Kind::Exited && s.code == 0;
}

std::string statusText(const System::process_status& s) {
  switch (s.kind) {
    case System::process_status::Kind::Exited:
      return Util::sprintf("exited (%d)", s.code);
    case System::process_status::Kind::Signaled:
      return Util::sprintf("killed with signal %d", s.code);
    default:
      return Util::sprintf("stopped with signal %d", s.code);
  }
}

void say(const std::string& line) {
  detail::debug([&] { Util::msg("%s", line); });
}

// One side of the merge: where its replica is and what update detection
// found there.
struct Side {
  Common::root root;
  Path path;
  Common::updateInfo update;
  Props::t props;
  Os::fullfingerprint fingerprint;
  Osx::ressStamp ress;
};

// Gives nullopt for a side that has no update or whose item wasArchived does not find. An
// unchanged side therefore yields nothing, which is why merge asks the other side too.
std::optional<Os::fullfingerprint> archivedFingerprint(const Common::updateInfo& u) {
  if (const auto* up = std::get_if<Common::Updated>(&u))
    if (const auto* wa = Common::wasArchived(up->archived)) return wa->fingerprint;
  return std::nullopt;
}

// The working copies and the names offered for the outputs, all in one
// directory beside the local version.
struct Work {
  Fspath dir;
  // cur1 and new1 belong to the local replica, cur2 and new2 to the other one, whichever root came
  // first in the call. final is the name without a prefix.
  Path final, cur1, cur2, arch, new1, new2, newArch;
  Zutil::ItemId id;

  std::string full(const Path& p) const { return Fspath::concat(dir, p).toString(); }
  bool has(const Path& p) const { return Os::exists(dir, p); }
  Os::fullfingerprint fingerprint(const Path& p) const {
    return Os::fingerprint(dir, p, Fileinfo::get(false, dir, p));
  }
  // "from to to": to is replaced by a local copy of from.
  void copy(const Path& from, const Path& to) const {
    // to is deleted before from is read, so the two must differ and from must exist. analyse makes
    // sure with has before it copies.
    Os::delete_(dir, to);
    Fileinfo::t info = Fileinfo::get(false, dir, from);
    Copy::localFile(dir, from, dir, to, to, Copy::CopyNew{}, info.props, Osx::ressLength(info.macInfo.forkInfo), id);
  }
};

[[noreturn]] void fail(const std::string& text) { throw Util::Transient(text); }

// Decides what the merge meant, first by which files exist, then by exit status and fingerprints.
// On return cur1 and cur2 both exist and hold what their replicas are to receive; arch is
// rewritten in the cases where both sides end up equal. For example, NEW1 alone with status 0 goes
// into cur1, cur2 and arch, while with status 1 this throws before anything is copied back.
void analyse(const Work& w, const System::process_status& status, const Os::fullfingerprint& before1,
             const Os::fullfingerprint& before2) {
  const bool zero = exitedWithZero(status);
  const bool n1 = w.has(w.new1), n2 = w.has(w.new2), na = w.has(w.newArch);
  if (n1 && n2) {
    if (Os::fullfingerprintEqual(w.fingerprint(w.new1), w.fingerprint(w.new2))) {
      say("Two outputs equal => update the archive\n");
      w.copy(w.new1, w.cur1);
      w.copy(w.new2, w.cur2);
      w.copy(w.new1, w.arch);
    } else if (zero) {
      say("Two outputs not equal but merge command returned 0, so the first output goes to both replicas and the "
          "archive\n");
      w.copy(w.new1, w.cur1);
      w.copy(w.new1, w.cur2);
      w.copy(w.new1, w.arch);
    } else {
      say("Two outputs not equal and the merge command failed, so both outputs are copied back but the archive is "
          "left alone\n");
      w.copy(w.new1, w.cur1);
      w.copy(w.new2, w.cur2);
    }
    return;
  }
  if (n1 && !na) {
    // With a single output there is no second file to compare it with, so the exit status is what
    // tells whether it can be used.
    if (!zero) fail("One output detected but merge command returned nonzero exit status\n");
    say("One output detected\n");
    w.copy(w.new1, w.cur1);
    w.copy(w.new1, w.cur2);
    w.copy(w.new1, w.arch);
    return;
  }
  // NEW2 alone, or NEWARCH without both of NEW1 and NEW2: nothing says
  // which version is meant.
  if (n1 || n2 || na) fail("Merge program produced unexpected outputs");

  say("No outputs detected\n");
  const bool c1 = w.has(w.cur1), c2 = w.has(w.cur2);
  if (c1 && c2) {
    // The inputs were edited in place, or not at all. Comparing with the fingerprints from before
    // the run shows which one the program touched: if f1 differs from before1 and f2 equals
    // before2, cur1 is the result and overwrites cur2.
    const Os::fullfingerprint f1 = w.fingerprint(w.cur1), f2 = w.fingerprint(w.cur2);
    const bool changed1 = !Os::fullfingerprintEqual(f1, before1);
    const bool changed2 = !Os::fullfingerprintEqual(f2, before2);
    // Tested before equality: two inputs that were equal from the start and left alone count as no
    // result, not as a merge.
    if (!changed1 && !changed2) fail("Merge program didn't change either temp file");
    if (Os::fullfingerprintEqual(f1, f2)) {
      say("Merge program made files equal\n");
      w.copy(w.cur1, w.arch);
    } else if (changed1 && !changed2) {
      say("Merge program changed just first input\n");
      w.copy(w.cur1, w.cur2);
      w.copy(w.cur1, w.arch);
    } else if (!changed1 && changed2) {
      say("Merge program changed just second input\n");
      w.copy(w.cur2, w.cur1);
      w.copy(w.cur2, w.arch);
    } else if (zero) {
      say("Merge program changed both of its inputs in different ways, but returned zero\n");
      w.copy(w.cur2, w.cur1);
      w.copy(w.cur2, w.arch);
    } else {
      fail("Error: the merge function changed both of its inputs but did not make them equal");
    }
    return;
  }
  // At least one input is gone from here on. A single survivor is taken as the result, but just
  // with a zero status, since a failing program may have removed a file halfway.
  if (!zero) fail("Error: the merge program failed and did not leave both files equal");
  if (c1) {
    say("Merge program deleted its second input\n");
    w.copy(w.cur1, w.cur2);
    w.copy(w.cur1, w.arch);
  } else if (c2) {
    say("Merge program deleted its first input\n");
    w.copy(w.cur2, w.cur1);
    w.copy(w.cur2, w.arch);
  } else {
    fail("Error: the merge program deleted both of its inputs and generated no output!");
  }
}

// Copies a working file into a replica: to a temporary name beside the
// target, then the rename, whose rescan refuses a replica changed since
// update detection.
void copyBack(const Fspath& workingDir, const Path& workingFile, const Common::root& r, const Path& path,
              const Props::t& props, const Common::updateInfo& update, Zutil::ItemId id) {
  targetPaths tp = await(setupTargetPaths(r, path));
  const auto& [wd, finalPath, tempPath, localPath] = tp;
  Fileinfo::t info = Fileinfo::get(false, workingDir, workingFile);
  Os::fullfingerprint fp = Os::fingerprint(workingDir, workingFile, info);
  Common::root from{Common::LocalHost{}, workingDir};
  // The replica's own properties are kept, with the length of the merged file put in, because the
  // program merged contents and not permissions or the like.
  await(detail::st().copyFile(from, workingFile, r, wd, tempPath, finalPath, Copy::CopyNew{},
                              Props::setLength(props, Props::length(info.props)), fp, std::nullopt,
                              Fileinfo::ressStamp(info), id));
  // update is what detection found for this replica, so the rename can tell a later change. No new
  // archive is passed, as merge records the archives itself once both sides are done.
  await(rename(r, localPath, wd, tempPath, finalPath, update, std::nullopt, false));
}

}  // namespace

const Prefs::Pref<bool>& keeptempfilesaftermergePref() { return *keepCell(); }

void detail::initMerge() {
  keepCell() = Prefs::createBool("keeptempfilesaftermerge", false, "*keep temporary files of a merge", "");
}

std::string formatMergeCmd(const Path& path, const std::string& current1, const std::string& current2,
                           const std::optional<std::string>& currentArch, const std::string& new1,
                           const std::string& new2, const std::string& newArch) {
  const std::string p = path.toString();
  if (!Pred::test(Globals::merge(), p)) fail("'merge' preference not set for " + p);
  std::string tmpl;
  try {
    tmpl = Pred::assoc(Globals::merge(), p);
  } catch (const NotFound&) {
    fail("'merge' preference does not provide a command template for " + p);
  }
  // A name stands before any shorter one that begins it: CURRENTARCHOPT before CURRENTARCH, and
  // NEW1, NEW2 and NEWARCH before NEW. Keep this order when adding names.
  static const std::vector<std::string> names = {"CURRENT1", "CURRENT2", "CURRENTARCHOPT", "CURRENTARCH", "NEW1",
                                                 "NEW2",     "NEWARCH",  "NEW",            "PATH"};
  return External::fillTemplate(tmpl, names, [&](const std::string& n) -> std::string {
    if (n == "CURRENT1") return Zutil::quotes(current1);
    if (n == "CURRENT2") return Zutil::quotes(current2);
    // Without an archived version this name simply drops out of the command, whereas CURRENTARCH
    // makes the merge fail.
    if (n == "CURRENTARCHOPT") return currentArch ? Zutil::quotes(*currentArch) : "";
    if (n == "CURRENTARCH") {
      if (!currentArch)
        fail("No archive found, but the 'merge' command template expects one.  (Consider enabling "
             "'backupcurrent' for this file or using CURRENTARCHOPT instead of CURRENTARCH.)");
      return Zutil::quotes(*currentArch);
    }
    if (n == "NEW1" || n == "NEW") return Zutil::quotes(new1);
    if (n == "NEW2") return Zutil::quotes(new2);
    if (n == "NEWARCH") return Zutil::quotes(newArch);
    return Zutil::quotes(p);  // PATH
  });
}

void merge(Common::root root1, Path path1, Common::updateInfo ui1, Common::root root2, Path path2,
           Common::updateInfo ui2, Zutil::ItemId id, mergeCallback showMergeFn) {
  detail::debug([&] {
    Util::msg("merge path %s between roots %s and %s\n", path1.toString(), Common::root2string(root1),
              Common::root2string(root2));
  });
  auto [props1, fp1, ress1, props2, fp2, ress2] = Common::fileInfos(ui1, ui2);
  Side one{root1, path1, ui1, props1, fp1, ress1};
  Side two{root2, path2, ui2, props2, fp2, ress2};
  // CURRENT1 and NEW1 always name the version on this host.
  const Side& local = isLocal(root1) ? one : two;
  const Side& other = isLocal(root1) ? two : one;

  const Path localPath = updateOps().translatePathLocal(local.root.second, local.path);
  auto [dir, final] = Fspath::findWorkingDir(local.root.second, localPath);
  const std::string pre = Os::tempNamePrefix;
  // The prefix goes on the last component, so for a.txt cur1 is pre, merge1- and a.txt joined into
  // one name beside the real file. The init-capture is there because a C++17 lambda cannot capture
  // a structured binding by name.
  auto named = [&, final = final](const char* what) { return Path::addPrefixToFinalName(final, pre + what); };
  const Work w{dir,           final,           named("merge1-"),    named("merge2-"), named("mergearch-"),
               named("mergenew1-"), named("mergenew2-"), named("mergenewarch-"), id};

  auto body = [&] {
    Util::convertUnixErrorsToTransient("merging files", [&] {
      // Copies kept from an earlier run have to go. A leftover arch would also make the end of the
      // merge update the archives from stale contents.
      for (const Path* p : {&w.cur1, &w.cur2, &w.arch}) Os::delete_(w.dir, *p);
      await(detail::st().copyFile(local.root, localPath, local.root, w.dir, w.cur1, w.final, Copy::CopyNew{},
                                  local.props, local.fingerprint, std::nullopt, local.ress, id));
      Path otherPath = await(updateOps().translatePath(other.root, other.path));
      await(detail::st().copyFile(other.root, otherPath, local.root, w.dir, w.cur2, w.final, Copy::CopyNew{},
                                  other.props, other.fingerprint, std::nullopt, other.ress, id));

      // Both archived states describe the same archive.
      std::optional<Os::fullfingerprint> archived = archivedFingerprint(local.update);
      if (!archived) archived = archivedFingerprint(other.update);
      std::optional<std::string> currentArch;
      if (!archived) say("File is new, no current version will be searched\n");
      else if (std::optional<Fspath> b = Stasher::getRecentVersion(local.root.second, localPath, *archived)) {
        Fileinfo::t info = Fileinfo::get(false, *b, Path::empty());
        Copy::localFile(*b, Path::empty(), w.dir, w.arch, w.arch, Copy::CopyNew{}, info.props,
                        Osx::ressLength(info.macInfo.forkInfo), id);
        currentArch = w.full(w.arch);
      }

      // analyse judges by which outputs exist, so a NEW1 left by an earlier run, as
      // keeptempfilesaftermerge leaves it, would pass for a fresh result.
      for (const Path* p : {&w.new1, &w.new2, &w.newArch}) Os::delete_(w.dir, *p);
      const Os::fullfingerprint before1 = w.fingerprint(w.cur1), before2 = w.fingerprint(w.cur2);
      const std::string cmd = formatMergeCmd(local.path, w.full(w.cur1), w.full(w.cur2), currentArch,
                                             w.full(w.new1), w.full(w.new2), w.full(w.newArch));

      Trace::log(Util::sprintf("Merge command: %s\n", cmd));
      auto [status, out] = await(External::runExternalProgram(cmd));
      Trace::log(Util::sprintf("Merge result (%s):\n%s\n", statusText(status), out));
      // The output is shown before anything is written back, so a refusal leaves both replicas and
      // their archives as they were.
      if (!showMergeFn("Results of merging " + local.path.toString(), out))
        fail("Merge command canceled by the user");

      analyse(w, status, before1, before2);

      say("Committing results of merge\n");
      // The local side goes first. An exception from either call skips the archive update below,
      // so the next run still compares with the old archive.
      copyBack(w.dir, w.cur1, local.root, local.path, local.props, local.update, id);
      copyBack(w.dir, w.cur2, other.root, other.path, other.props, other.update, id);

      // arch is missing when, for example, the file is new and the program failed with two
      // different outputs. The replicas then differ and there is no common state to record.
      if (!w.has(w.arch)) return;
      say(Util::sprintf("Updating zintra archives for %s to reflect results of merge\n", local.path.toString()));
      if (!Stasher::shouldBackupCurrent(localPath))
        Util::msg("Warning: 'backupcurrent' is not set for path %s\n", local.path.toString());
      // The archive copy lies beside the local version, so seen from the
      // replica's root it is localPath with the merge prefix.
      Stasher::stashCurrentVersion(local.root.second, localPath,
                                   Path::addPrefixToFinalName(localPath, pre + "mergearch-"));
      Fileinfo::t info = Fileinfo::get(false, w.dir, w.arch);
      Update::archive a = Update::ArchiveFile(info.props, Os::fingerprint(w.dir, w.arch, info),
                                              Fileinfo::stampOf(info), Fileinfo::ressStamp(info));
      await(updateOps().replaceArchive(local.root, local.path, a));
      await(updateOps().replaceArchive(other.root, other.path, a));
    });
  };
  auto cleanup = [&] {
    if (Prefs::read(keeptempfilesaftermergePref())) return;
    // Each deletion is guarded on its own, so one file that cannot be removed does not keep the
    // others from being tried.
    for (const Path* p : {&w.cur1, &w.cur2, &w.arch, &w.new1, &w.new2, &w.newArch})
      Util::ignoreTransientErrors([&] { Os::delete_(w.dir, *p); });
  };
  Util::finalize(body, cleanup);
}

}  // namespace Files
