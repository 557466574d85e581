// The rename of a finished copy into place, and the commit log that marks
// the window of a two-step rename in which the target's name is empty.
#include <cerrno>

#include "fs/os.hpp"
#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "sync/files_impl.hpp"
#include "sync/stasher.hpp"
#include "system/system_impl.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Files {

using detail::debug;
using detail::st;

namespace {

// The caller is allocated on first use and not freed, so the reference stays valid while the
// process shuts down. It holds a default-constructed caller until detail::initRename assigns the
// registered one.
Remote::RootCaller<std::tuple<Path, Fspath, Path, Path, Common::updateInfo, std::optional<Update::archive>, bool>,
                   std::monostate>&
renameCmd() {
  static auto* c = new Remote::RootCaller<
      std::tuple<Path, Fspath, Path, Path, Common::updateInfo, std::optional<Update::archive>, bool>, std::monostate>;
  return *c;
}

Remote::HostCaller<std::monostate, std::monostate>& processCommitLogCmd() {
  static auto* c = new Remote::HostCaller<std::monostate, std::monostate>;
  return *c;
}

}  // namespace

// The override is looked up on each call, but the default path is built once, so a later change of
// the home directory does not move the log.
std::string commitLogName() {
  if (st().commitLogOverride) return *st().commitLogOverride;
  static const std::string* name = new std::string(System::fspathToString(
      System::fspathConcat(System::fspathFromString(Util::homeDir()), "DANGER.README")));
  return *name;
}

void setCommitLogNameForTests(std::optional<std::string> name) { st().commitLogOverride = std::move(name); }

// Keeps a file name on one line of the log whatever bytes it holds: a newline becomes backslash n,
// and byte 0xC3 becomes \195, in decimal and not octal.
std::string escape(const std::string& s) {
  std::string out;
  // The unsigned type matters: as a signed char, 0xC3 would be -61 and print as \-61.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        // The upper bound is exclusive, so 0x7f is written as \127; the padding to three digits
        // turns byte 1 into \001.
        if (c >= 0x20 && c < 0x7f)
          out += static_cast<char>(c);
        else
          out += fmt::format("\\{:03d}", static_cast<int>(c));
    }
  }
  return out;
}

void writeCommitLog(const std::string& source, const std::string& target, const std::string& tempPath) {
  debug([&] { Util::msg("Writing commit log: renaming %s to %s via %s\n", source, target, tempPath); });
  std::string text = Util::sprintf("Warning: the last run of %s terminated abnormally ", "zintra") +
                     Util::sprintf("while moving\n   %s\nto\n   %s\nvia\n   %s\n\n", escape(source), escape(target),
                                   escape(tempPath)) +
                     "Please check the state of these files immediately\n" +
                     "(and delete this notice when you've done so).\n";
  std::string file = commitLogName();
  Util::convertUnixErrorsToFatal("writing commit log", [&] {
    using F = System::DescrFlag;
    // F::excl makes the open fail when a log already exists, so the notice of an earlier
    // interrupted rename is not overwritten.
    const int fd = System::openfile(file, {F::wronly, F::creat, F::trunc, F::excl}, 0600);
    try {
      System::writeAll(fd, text.data(), text.size(), file);
      // The log must be on disk before the first move can be.
      System_impl::fsyncFd(fd, file);
    } catch (...) {
      // The quiet close lets the write or sync error be the one that is reported.
      System::closeQuietly(fd);
      throw;
    }
    // Closing on the normal path stays outside the try block, so a close that fails is not
    // followed by a second close of the same descriptor.
    System::closeNaming(fd, file);
  });
}

// A failure to delete is fatal: a log left behind makes processCommitLog refuse the next run.
void clearCommitLog() {
  debug([] { Util::msg("Deleting commit log\n"); });
  std::string file = commitLogName();
  Util::convertUnixErrorsToFatal("clearing commit log", [&] { System::unlink(System::fspathFromString(file)); });
}

// Only the existence of the log counts; its text is for the user, who has to delete the file
// before a run can start.
void processCommitLog() {
  std::string file = commitLogName();
  if (System::file_exists(System::fspathFromString(file)))
    throw Util::Fatal(Util::sprintf(
        "Warning: the previous run of %s terminated in a dangerous state.\n            Please consult the file %s, "
        "delete it, and try again.",
        "zintra", file));
}

// Each host runs the check itself, because commitLogName depends on the home directory of the
// process that evaluates it. A Fatal raised there comes back through the awaited promise.
Lwt::Promise<Lwt::Unit> processCommitLogs() {
  return Globals::allHostsIter([](std::string host) -> Lwt::Promise<Lwt::Unit> {
    Lwt::Promise<std::monostate> p = processCommitLogCmd()(host, std::monostate{});
    co_await p;
    co_return;
  });
}

// Checks the source, chooses between one and two renames, backs up the old version, then moves.
// Both names are relative to workingDir; root and localPath serve only the backup.
void performRename(const Fspath& root, const Path& localPath, const Fspath& workingDir, const Path& tempPath,
                   const Path& finalPath, const Update::archive& old) {
  Fspath source = Fspath::concat(workingDir, tempPath);
  Fspath target = Fspath::concat(workingDir, finalPath);
  std::string ctx = Util::sprintf("renaming %s to %s", escape(source.toPrintString()), escape(target.toPrintString()));
  Util::convertUnixErrorsToTransient(ctx, [&] {
    // Both kinds are read before anything changes, so a vanished source is reported while the
    // target is still intact.
    Fileinfo::t srcInfo = Fileinfo::get(false, workingDir, tempPath);
    if (srcInfo.kind == Fileinfo::typ::ABSENT)
      throw Util::Transient(Util::sprintf("Error while renaming %s to %s -- source file has disappeared!",
                                          source.toPrintString(), target.toPrintString()));
    Fileinfo::t tgtInfo = Fileinfo::get(false, workingDir, finalPath);
    // A file replacing a file on Unix needs one rename, which swaps the name atomically. Once a
    // directory is involved on either side, or the system is not Unix, an existing target has to
    // be moved aside first. An absent target needs one step everywhere.
    bool twoSteps = tgtInfo.kind != Fileinfo::typ::ABSENT &&
                    (srcInfo.kind == Fileinfo::typ::DIRECTORY || tgtInfo.kind == Fileinfo::typ::DIRECTORY ||
                     Util::osKind() != Util::OsKind::Unix);
    if (!twoSteps) {
      Stasher::backup(root, localPath, Stasher::how::ByCopying, old);
      Os::rename("renameLocal(3)", workingDir, tempPath, workingDir, finalPath);
      return;
    }
    Path aside = Os::genTempPath(true, workingDir, finalPath, Os::tempNamePrefix, Os::currentTempSuffix());
    Fspath asideFull = Fspath::concat(workingDir, aside);
    Stasher::backup(root, localPath, Stasher::how::ByCopying, old);
    // Written after the backup, so a failed backup leaves no log, and before the first move, so
    // the log covers the whole window.
    writeCommitLog(source.toPrintString(), target.toPrintString(), asideFull.toPrintString());
    // Relies on the cleanup being skipped for Fatal. If the first move fails, the target still has
    // its name and the log can go; if the second fails, the log must stay.
    Util::finalize(
        [&] {
          if (st().hooks.beforeMove) st().hooks.beforeMove(1);
          Os::rename("renameLocal(1)", workingDir, finalPath, workingDir, aside);
          // With the old version moved aside, a failure here leaves the
          // target's name empty: it must stop the run and keep the log.
          try {
            // The hook sits inside the try block, so a Transient it throws is handled like a
            // failure of the second move.
            if (st().hooks.beforeMove) st().hooks.beforeMove(2);
            Util::convertUnixErrorsToFatal("renaming with commit log", [&] {
              Os::rename("renameLocal(2)", workingDir, tempPath, workingDir, finalPath);
            });
          } catch (const Util::Transient& e) {
            throw Util::Fatal("Error in renaming with commit log:\n" + e.text);
          }
        },
        [] { clearCommitLog(); });
    // The old version is deleted only once the new one has its name and the log is gone; a failure
    // here leaves a stray temporary, not a missing target.
    Os::delete_(workingDir, aside);
  });
}

// Replaces the target only after checkNoUpdates has accepted it against u. The archive that check
// returns goes on to performRename for the backup.
void renameLocal(const Fspath& root, const Path& localPath, const Fspath& workingDir, const Path& tempPath,
                 const Path& finalPath, const Common::updateInfo& u, const std::optional<Update::archive>& arch,
                 bool notDefault) {
  std::optional<PendingCopy> pending = prepareCopy(workingDir, finalPath, notDefault);
  Update::archive old;
  try {
    old = updateOps().checkNoUpdates(root, localPath, u);
  } catch (const Util::Transient&) {
    // The target stays; its copy would only leak under a temporary name.
    discardCopy(pending);
    throw;
  }
  finishCopy(pending);
  performRename(root, localPath, workingDir, tempPath, finalPath, old);
  // The archive is replaced after the rename, so a failed rename leaves it describing the old
  // version. Without arch it is not touched here.
  if (arch) {
    Stasher::stashCurrentVersion(root, localPath, std::nullopt);
    Stasher::enterHints(root, localPath, *arch);
    updateOps().replaceArchiveLocal(root, localPath, *arch);
  }
}

// Packs the arguments for the command registered as "rename"; the root travels separately and
// reaches the handler as the first half of its pair.
Lwt::Promise<Lwt::Unit> rename(Common::root r, Path localPath, Fspath workingDir, Path tempPath, Path finalPath,
                               Common::updateInfo u, std::optional<Update::archive> arch, bool notDefault) {
  Lwt::Promise<std::monostate> p =
      renameCmd()(r, std::make_tuple(localPath, workingDir, tempPath, finalPath, u, arch, notDefault));
  co_await p;
  co_return;
}

// Has to run before rename or processCommitLogs, which both call through the holders assigned
// here.
void detail::initRename() {
  renameCmd() = Remote::registerRootCmd<
      std::tuple<Path, Fspath, Path, Path, Common::updateInfo, std::optional<Update::archive>, bool>, std::monostate>(
      "rename",
      [](std::pair<Fspath, std::tuple<Path, Fspath, Path, Path, Common::updateInfo, std::optional<Update::archive>,
                                      bool>>
             a) -> Lwt::Promise<std::monostate> {
        // Running the body under Lwt::apply turns an exception from renameLocal into a failed
        // promise. Capturing a by reference works because renameLocal finishes before the handler
        // returns.
        return Lwt::apply([&a] {
          auto& [localPath, workingDir, tempPath, finalPath, u, arch, notDefault] = a.second;
          renameLocal(a.first, localPath, workingDir, tempPath, finalPath, u, arch, notDefault);
          return Lwt::return_(std::monostate{});
        });
      },
      {[](const Remote::Connection& c,
          const std::pair<Fspath, std::tuple<Path, Fspath, Path, Path, Common::updateInfo,
                                             std::optional<Update::archive>, bool>>& a) {
         const auto& [localPath, workingDir, tempPath, finalPath, u, arch, notDefault] = a.second;
         // The directory and both names in it come from the caller, so they are checked together
         // against the connection they arrived on.
         Remote::checkWorkingDir("rename", c, workingDir, {tempPath, finalPath});
       },
       nullptr});
  processCommitLogCmd() = Remote::registerHostCmd<std::monostate, std::monostate>(
      "processCommitLog", [](std::monostate) -> Lwt::Promise<std::monostate> {
        return Lwt::apply([] {
          processCommitLog();
          return Lwt::return_(std::monostate{});
        });
      });
}

}  // namespace Files
