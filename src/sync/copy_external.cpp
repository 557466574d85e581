// Copy through an external program (rsync by default) for large new files:
// the target's host prepares the temporary file, the client runs the
// program and the target's host then checks what it wrote.
#include <algorithm>

#include "fs/fs.hpp"
#include "fs/os.hpp"
#include "lwt/lwt_util.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "remote/xferhint.hpp"
#include "sync/copy.hpp"
#include "sync/external.hpp"
#include "zbase/trace.hpp"

namespace Copy {

namespace {

// Picks the files worth handing to an outside copy program, builds its command line, runs it and
// has the result confirmed where the target lives. initExternal has to run first, since it fills
// the preferences and the finishing call that est() holds. The bool from prepareExternalTransfer
// has the same sense as the resume flag of transferFileUsingExternalCopyprog, which selects the
// program. That coroutine waits for a place in a shared region, runs the command and awaits
// finishExternalTransfer, which reaches finishExternalTransferLocal directly or, on another host,
// through finishServed.
void debug(const std::function<void()>& f) { Util::debug("copy", f); }

// The preferences are optional because they can be created only when initExternal runs; until then
// the accessors below have nothing to refer to. The region starts with one place and is resized to
// copymax before each transfer.
struct ExternalState {
  std::optional<Prefs::Pref<std::string>> copyprog, copyprogrest;
  std::optional<Prefs::Pref<std::int64_t>> copythreshold, copymax;
  std::optional<Prefs::Pref<Prefs::BoolWithDefaultValue>> copyquoterem;
  Lwt_util::region region = Lwt_util::make_region(1);
  Remote::RootCallerWithConnection<wire::TransferArgs, transferStatus> finishExternalTransfer;
};

ExternalState& est() {
  static ExternalState* s = new ExternalState;  // lives as long as the process
  return *s;
}

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::LocalHost>(r.first); }

// One argument of the command line, before it is quoted as a whole.
std::string fileArgument(const Common::root& r, const Fspath& fspath, const Path& path, bool quoteRemote) {
  std::string p = Fspath::concat(fspath, path).toString();
  // This inner layer covers the path alone, so the host prefix stays readable to the copy program.
  // The local shell strips the outer layer that externalCopyCommand adds, and the remote shell
  // strips this one.
  if (!isLocal(r) && quoteRemote) p = Zutil::quotes(p);
  return formatConnectionInfo(r) + p;
}

// Entry point for a request from the other host. The target directory comes with the request, so
// it is checked against the roots of this run before anything is touched; the direct local call in
// initExternal does not pass through here.
Lwt::Promise<transferStatus> finishServed(Remote::Connection conn, wire::TransferArgs a) {
  const Fspath& fspathTo = std::get<2>(a);
  if (!Remote::underCanonisedRoot(fspathTo))
    throw Util::Transient(Util::sprintf("Refusing finishing an external copy in %s: it is not under a root of this run",
                                        Fspath::toDebugString(fspathTo)));
  return finishExternalTransferLocal(std::move(conn), std::move(a));
}

}  // namespace

const Prefs::Pref<std::string>& copyprog() { return *est().copyprog; }
const Prefs::Pref<std::string>& copyprogrest() { return *est().copyprogrest; }
const Prefs::Pref<std::int64_t>& copythreshold() { return *est().copythreshold; }
const Prefs::Pref<Prefs::BoolWithDefaultValue>& copyquoterem() { return *est().copyquoterem; }
const Prefs::Pref<std::int64_t>& copymax() { return *est().copymax; }

// A threshold of 5 admits a file of 5000 bytes (5000 / 1000 = 5) but not one of 4999, which
// divides down to 4. A threshold of 0 admits any new file but an empty one, and a negative
// threshold or an empty copyprog admits none.
bool shouldUseExternalCopyprog(const update& u, const Props::t& desc) {
  const std::int64_t threshold = Prefs::read(copythreshold());
  const std::int64_t length = Props::length(desc);
  // threshold * 1000 <= length, without overflowing the product.
  const bool bigEnough = threshold <= length / 1000;
  return !Prefs::read(copyprog()).empty() && threshold >= 0 && length >= 1 && bigEnough &&
         std::holds_alternative<CopyNew>(u);
}

// Returns true when a nonempty file is already at the temporary name and can be continued.
// Anything else there, an empty file included, is deleted and the copy starts afresh.
bool prepareExternalTransfer(const Fspath& fspathTo, const Path& pathTo) {
  Fileinfo::t info = Fileinfo::get(false, fspathTo, pathTo);
  if (info.kind == Fileinfo::typ::FILE && Props::length(info.props) > 0) {
    try {
      // The owner needs read and write access to continue the file, so 0444 becomes 0644. A
      // failure here is ignored and the file still counts as resumable.
      Fs::chmod(Fspath::concat(fspathTo, pathTo), Props::perms(info.props) | 0600);
    } catch (const OsError&) {
    } catch (const SysError&) {
    }
    return true;
  }
  if (info.kind == Fileinfo::typ::ABSENT) return false;
  debug([&] { Util::msg("Removing old temp file %s / %s\n", Fspath::toDebugString(fspathTo), pathTo.toString()); });
  Os::delete_(fspathTo, pathTo);
  return false;
}

std::string formatConnectionInfo(const Common::root& r) {
  if (isLocal(r)) return "";
  // The host is taken from the roots as the user wrote them, and the first remote one wins. A
  // shell root with user u and host h gives "u@h:", or "h:" without a user; a socket root gives
  // only the host.
  for (const std::string& text : Globals::rawRoots()) {
    const Clroot::Clroot c = Clroot::parseRoot(text);
    if (const auto* s = std::get_if<Clroot::ShellRoot>(&c)) return (s->user ? *s->user + "@" : "") + s->host + ":";
    if (const auto* s = std::get_if<Clroot::SocketRoot>(&c)) return s->host + ":";
  }
  // Naming no host would have the program copy a local file of that name.
  throw Util::Transient(Util::sprintf("No remote root names the host of %s for the external copy program",
                                      Common::root2string(r)));
}

std::string externalCopyCommand(const std::string& program, const Common::root& rootFrom, const Path& pathFrom,
                                const Common::root& rootTo, const Fspath& fspathTo, const Path& pathTo) {
  bool quoteRemote = false;
  switch (Prefs::read(copyquoterem())) {
    case Prefs::BoolWithDefaultValue::True:
      quoteRemote = true;
      break;
    case Prefs::BoolWithDefaultValue::False:
      quoteRemote = false;
      break;
    case Prefs::BoolWithDefaultValue::Default:
      // The test looks at the program about to run, so a resumed transfer is judged by the text of
      // copyprogrest.
      quoteRemote = Util::findsubstring("rsync", program).has_value();
      break;
  }
  // The names are appended quoted, after the user's text, and nothing is
  // scanned again: a file name cannot change what the command does.
  return program + " " + Zutil::quotes(fileArgument(rootFrom, rootFrom.second, pathFrom, quoteRemote)) + " " +
         Zutil::quotes(fileArgument(rootTo, fspathTo, pathTo, quoteRemote));
}

Lwt::Promise<transferStatus> transferFileUsingExternalCopyprog(Common::root rootFrom, Path pathFrom,
                                                               Common::root rootTo, Fspath fspathTo, Path pathTo,
                                                               Path realPathTo, update u, Props::t desc,
                                                               Os::fullfingerprint fp, Osx::ressStamp ress,
                                                               Zutil::ItemId id, bool resume) {
  Zutil::showProgress(id, 0, "ext");
  const std::string program = Prefs::read(resume ? copyprogrest() : copyprog());
  const std::string line = externalCopyCommand(program, rootFrom, pathFrom, rootTo, fspathTo, pathTo);
  Trace::log(line + "\n");
  // A limit below one would admit nothing and leave the copy waiting for
  // ever.
  Lwt_util::resize_region(est().region, static_cast<int>(std::clamp<std::int64_t>(Prefs::read(copymax()), 1, 1 << 20)));
  // The lambda owns a copy of the line, as the program may start only later, once a place in the
  // region is free.
  Lwt::Promise<External::Result> ran =
      Lwt_util::run_in_region(est().region, 1, [line]() { return External::runExternalProgram(line); });
  External::Result result = co_await ran;
  // The output serves only the debugging trace; whether the copy succeeded is judged from the file
  // on the target's host.
  const std::string output = Util::trimWhitespace(result.second);
  debug([&] {
    Util::msg("transferFileUsingExternalCopyprog %s: returned...\n%s%s", pathFrom.toString(), output,
              output.empty() ? "" : "\n");
  });
  Zutil::showProgress(id, Props::length(desc), "ext");
  // finishExternalTransferLocal and finishServed read these arguments by position: 2 and 3 are the
  // temporary file's place, 6 the expected properties and 7 the fingerprint. Reordering them means
  // changing those indices too.
  Lwt::Promise<transferStatus> finished = est().finishExternalTransfer(
      rootTo, rootFrom, wire::TransferArgs(rootFrom.second, pathFrom, fspathTo, pathTo, realPathTo, u, desc, fp, ress, id));
  transferStatus status = co_await finished;
  co_return status;
}

// Both parameters are taken by value, so the references into a stay valid across the co_await.
Lwt::Promise<transferStatus> finishExternalTransferLocal(Remote::Connection conn, wire::TransferArgs a) {
  const Fspath& fspathTo = std::get<2>(a);
  const Path& pathTo = std::get<3>(a);
  Fileinfo::t info = Fileinfo::get(false, fspathTo, pathTo);
  // A missing file, another kind of node or a length other than the one in desc fails the transfer
  // before any properties are set.
  if (info.kind != Fileinfo::typ::FILE || Props::length(info.props) != Props::length(std::get<6>(a)))
    throw Util::Transient(Util::sprintf("External copy program did not create target file (or bad length): %s",
                                        pathTo.toString()));
  Lwt::Promise<transferStatus> done = transferResourceForkAndSetFileinfo(conn, a);
  transferStatus status = co_await done;
  // The entry is made only after the properties are in place, so a failed finish leaves no hint
  // for this file. Passing a without moving it above keeps the fingerprint available here.
  Xferhint::insertEntry(fspathTo, pathTo, std::get<7>(a));
  co_return status;
}

void initExternal() {
  ExternalState& s = est();
  // With --partial and --inplace, rsync leaves what it has received under the target name itself
  // when interrupted, which is where prepareExternalTransfer looks for it.
  s.copyprog = Prefs::createString(
      "copyprog", "rsync --partial --inplace --compress", "!external program for copying large files",
      "A string giving the name of an external program that can be used to copy large files efficiently (plus "
      "command-line switches telling it to copy files in-place).  The default setting invokes rsync with "
      "appropriate options.  The program is given the source and the target file names, the one on the other "
      "host prefixed with 'user@host:'.  Setting this preference to the empty string turns the external copy "
      "off.");
  // With --append-verify, rsync adds to the end of the existing file and includes the old bytes in
  // its final checksum.
  s.copyprogrest = Prefs::createString(
      "copyprogrest", "rsync --partial --append-verify --compress",
      "!variant of copyprog for resuming partial transfers",
      "A variant of copyprog that names an external program that should be used to continue the transfer of a "
      "large file that has already been partially transferred.  Typically, copyprogrest will just be copyprog "
      "with one extra option (e.g., --partial, for rsync).  The default setting invokes rsync with appropriate "
      "options.");
  s.copythreshold = Prefs::createInt(
      "copythreshold", -1, "!use copyprog on files bigger than this (if >=0, in Kb)",
      "A number indicating above what filesize (in kilobytes) Zintra should use the external copying utility "
      "specified by copyprog.  Specifying 0 will cause all copies to use the external program; a negative number "
      "will prevent any files from using it.  The default is -1.  Only new files are copied this way: a file "
      "that replaces another is always sent by Zintra itself.");
  s.copyquoterem = Prefs::createBoolWithDefault(
      "copyquoterem", "!add quotes to remote file name for copyprog (true/false/default)",
      "When set to true, this flag causes Zintra to add an extra layer of quotes to the remote path passed to "
      "the external copy program.  This is needed by rsync, for example, which internally uses an ssh "
      "connection requiring an extra level of quoting for paths containing spaces.  When this flag is set to "
      "default, extra quotes are added if the value of copyprog contains the string rsync.  With false, a "
      "remote file name is quoted once, for the local shell only, and reaches the remote shell as it is: a "
      "name holding blanks or shell characters is then split or interpreted there.  Keep the default unless "
      "the copy program quotes remote names itself.");
  s.copymax = Prefs::createInt(
      "copymax", 1, "!maximum number of simultaneous copyprog transfers",
      "A number indicating how many instances of the external copying utility Zintra is allowed to run "
      "simultaneously (default to 1).");

  Remote::ServerCaller<wire::TransferArgs, transferStatus> finishRemote =
      Remote::registerServerCmd<wire::TransferArgs, transferStatus>("finishExternalTransfer", finishServed);
  // The closure keeps its own copy of finishRemote, since it is called long after initExternal has
  // returned.
  s.finishExternalTransfer = [finishRemote](Common::root rootTo, Common::root rootFrom, wire::TransferArgs a) {
    return Lwt::apply([&] {
      // An empty host name means the target is on this side, so the finish runs here, with the
      // connection to the source's host. Otherwise the target's host is asked to do it.
      if (Remote::hostOfRoot(rootTo).empty())
        return finishExternalTransferLocal(Remote::hostConnection(Remote::hostOfRoot(rootFrom)), std::move(a));
      return finishRemote(Remote::connectionToRoot(rootTo), std::move(a));
    });
  };
}

}  // namespace Copy
