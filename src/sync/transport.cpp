/*
 * Carries out one recon item: a problem or conflict is logged and skipped, a merge goes to Files,
 * and a one-way change becomes a deletion, property update, file update or new copy. propagate
 * sorts the roots into source and target, and doAction builds a deferred operation, resizes both
 * regions and queues it. Once the region admits the item, admitted, reportingFailure and logged
 * wrap the operation from the outside in. init must run first, because the region size comes from
 * the preference it registers.
 */
#include "sync/transport.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>

#include "remote/globals.hpp"
#include "remote/remote.hpp"
#include "zbase/errors.hpp"
#include "sync/abort.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Transport {

namespace {

using Op = std::function<Lwt::Promise<Lwt::Unit>()>;

std::optional<Prefs::Pref<std::int64_t>>& maxthreadsCell() {
  static std::optional<Prefs::Pref<std::int64_t>> p;
  return p;
}

// "[BGN] " lines stay on one line: "\n  from x" becomes " from x".
std::string oneLine(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == ' ') {
      // With the loop's own step this skips the newline and one space, so the second space stays
      // as separator.
      i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The begin line is written before op is called, so even an operation that throws at once has one.
// A failure skips the end line: a begin line without its end means the action failed or is still
// running.
Lwt::Promise<Lwt::Unit> logged(std::string shortText, std::string longText, Op op) {
  Trace::log(Util::sprintf("[BGN] %s\n", oneLine(longText)));
  Lwt::Promise<Lwt::Unit> running = op();
  co_await running;
  Trace::log(Util::sprintf("[END] %s\n", shortText));
}

// An exception_ptr reveals its type only when rethrown, so the handlers do the sorting; classes
// derived from the two count as well.
bool isTransientOrFatal(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient&) {
    return true;
  } catch (const Util::Fatal&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The item's failure is logged and passed on; other exceptions (an
// interrupt, say) pass silently.
Lwt::Promise<Lwt::Unit> reportingFailure(std::string shortText, std::string longText, Op op) {
  std::exception_ptr failure;
  try {
    Lwt::Promise<Lwt::Unit> running = logged(shortText, longText, op);
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (isTransientOrFatal(failure)) Trace::log(Util::sprintf("Failed: %s\n", Util::printException(failure)));
  std::rethrow_exception(failure);
}

// Called only once the region has admitted the item, so the status names a path whose work is
// starting, not one still queued.
Lwt::Promise<Lwt::Unit> admitted(Path toPath, std::string shortText, std::string longText, Op op) {
  if (!Trace::echoLog()) Trace::statusDetail(toPath.toString());
  return reportingFailure(shortText, longText, op);
}

bool onlyProps(Common::replicaStatus s) {
  return s == Common::replicaStatus::PropsChanged || s == Common::replicaStatus::Unchanged;
}

// The first test that fits decides, so their order matters: an absent source means deletion
// whatever the statuses say, and property changes come before the file test, which would copy the
// contents too. Two files marked PropsChanged and Unchanged get setProp; a file with new contents
// replacing a file gets a sized copy; a changed file over something else gets CopyNew.
Lwt::Promise<Lwt::Unit> doAction(Common::root fromRoot, Path fromPath, Common::replicaContent from,
                                 Common::root toRoot, Path toPath, Common::replicaContent to, bool notDefault,
                                 Zutil::ItemId id) {
  std::string shortText, longText;
  Op op;
  const std::string fromText = "\n  from " + Common::root2string(fromRoot);
  const std::string toText = "\n  to " + Common::root2string(toRoot);
  if (from.kind == Fileinfo::typ::ABSENT) {
    shortText = "Deleting " + toPath.toString();
    // The root after "from" is the target, since that is where the item disappears.
    longText = shortText + "\n  from " + Common::root2string(toRoot);
    // Captured by copy, as in the other branches, because the operation may start after doAction
    // has returned.
    op = [=] { return Files::delete_(fromRoot, fromPath, toRoot, toPath, to.updateInfo, notDefault); };
  } else if (onlyProps(from.changeStatus) && onlyProps(to.changeStatus)) {
    shortText = "Copying properties for " + toPath.toString();
    longText = shortText + fromText + toText;
    op = [=] {
      return Files::setProp(fromRoot, fromPath, toRoot, toPath, from.props, to.props, from.updateInfo,
                            to.updateInfo);
    };
  } else if (from.kind == Fileinfo::typ::FILE && to.kind == Fileinfo::typ::FILE) {
    shortText = "Updating file " + toPath.toString();
    longText = shortText + fromText + toText;
    op = [=] {
      // Looked up when the operation runs, so a Util::Fatal from fileSize passes through
      // reportingFailure.
      return Files::copy(fileSize(from.updateInfo, to.updateInfo), fromRoot, fromPath, from.updateInfo, {}, toRoot,
                         toPath, to.updateInfo, {}, notDefault, id);
    };
  } else {
    shortText = "Copying " + toPath.toString();
    longText = shortText + fromText + toText;
    op = [=] {
      return Files::copy(Copy::CopyNew{}, fromRoot, fromPath, from.updateInfo, from.parentProps, toRoot, toPath,
                         to.updateInfo, to.parentProps, notDefault, id);
    };
  }
  Util::debug("transport", [&] { Util::msg("%s: waiting for the propagation region\n", shortText); });
  // Read again for each action, so a changed preference takes effect with the next item.
  const int size = regionSize();
  Lwt_util::resize_region(region(), size);
  Lwt_util::resize_region(Files::copyRegion(), size);
  return Lwt_util::run_in_region(region(), 1, [toPath, shortText, longText, op] {
    return admitted(toPath, shortText, longText, op);
  });
}

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string blankLines() { return Prefs::read(Trace::terse()) || Prefs::read(Globals::batch()) ? "" : "\n\n"; }

// before, name, hour, minute, second, hundredths, day, month, year, after
using PhaseFormat =
    Util::PrintfFormat<std::string, std::string, int, int, int, int, int, const char*, int, std::string>;

std::string phaseLine(PhaseFormat format, double t, const std::string& before, const std::string& after) {
  std::tm tm = Util::localtime(t);
  // Truncated, not rounded: 12.345 gives 34. The cap covers a fraction so close to 1 that the
  // product rounds up to 100, which would need three digits.
  int hundredths = std::min(99, static_cast<int>((t - std::floor(t)) * 100));
  return Util::sprintf(format, before, upper(Zutil::nameAndVersion()), tm.tm_hour, tm.tm_min, tm.tm_sec, hundredths,
                       tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, after);
}

}  // namespace

void init() {
  maxthreadsCell() = Prefs::createInt(
      "maxthreads", 0, "!maximum number of simultaneous file transfers",
      "This preference limits how many items are propagated at the same time.  A high value keeps the "
      "transport phase fast; over a slow link a low one (1, say) keeps Zintra from taking all of the "
      "bandwidth.  The default, 0, allows 1000 at once while file contents are streamed and 20 otherwise.");
}

const Prefs::Pref<std::int64_t>& maxthreadsPref() { return *maxthreadsCell(); }

Lwt_util::region& region() {
  // Never deleted, so it outlives the static objects destroyed at exit. The initial 50 is replaced
  // by doAction before it queues an item.
  static auto* r = new Lwt_util::region(Lwt_util::make_region(50));
  return *r;
}

int regionSize() {
  std::int64_t n = Prefs::read(maxthreadsPref());
  // Capped before narrowing to int: 8589934592 becomes 1073741824 instead of losing its high bits.
  // Zero and negative values fall through to the defaults.
  if (n > 0) return static_cast<int>(std::min<std::int64_t>(n, 1 << 30));
  return Prefs::read(Remote::stream) ? 1000 : 20;
}

Copy::ReplaceExisting fileSize(const Common::updateInfo& fromUpdate, const Common::updateInfo& toUpdate) {
  if (const auto* up = std::get_if<Common::Updated>(&toUpdate))
    if (const auto* fc = std::get_if<Common::FileContent>(&up->content))
      if (const auto* dc = std::get_if<Common::DataChanged>(&fc->dataChange))
        return {Props::length(fc->props), Copy::ressStampLength(dc->ressStamp)};
  // The target reports no new data, so the archived state in the source's update still describes
  // it. An archived item that was not a file has no usable length and ends in the error below.
  if (const auto* up = std::get_if<Common::Updated>(&fromUpdate))
    if (const auto* wa = Common::wasArchived(up->archived))
      if (wa->fileType == Fileinfo::typ::FILE) return {Props::length(wa->props), Copy::ressStampLength(wa->ressStamp)};
  throw Util::Fatal("Transport.fileSize: no size is known for the file being replaced");
}

Lwt::Promise<Lwt::Unit> propagate(Common::root root1, Common::root root2, Common::reconItem ri, Zutil::ItemId id,
                                  Files::mergeCallback showMergeFn) {
  // Lwt::apply turns an exception thrown in the body into a failed promise. The body is no
  // coroutine, so its references to the parameters are finished with before propagate returns.
  return Lwt::apply([&]() -> Lwt::Promise<Lwt::Unit> {
    if (const auto* pr = std::get_if<Common::Problematic>(&ri.outcome)) {
      Trace::log(Util::sprintf("[ERROR] Skipping %s\n  %s\n", ri.firstPath.toString(), pr->message));
      return Lwt::return_unit();
    }
    const Common::replicaDiff& d = std::get<Common::Different>(ri.outcome).diff;
    const bool notDefault = !(d.currentDirection == d.defaultDirection);
    if (const auto* c = std::get_if<Common::Conflict>(&d.currentDirection)) {
      Trace::log(Util::sprintf("[CONFLICT] Skipping %s\n  %s\n", ri.firstPath.toString(), c->reason));
      return Lwt::return_unit();
    }
    if (std::holds_alternative<Common::Merge>(d.currentDirection)) {
      if (d.content1.kind != Fileinfo::typ::FILE || d.content2.kind != Fileinfo::typ::FILE)
        throw Util::Transient("Can only merge two existing files");
      // Called directly, so a merge takes no slot in the propagation region and gets no begin and
      // end lines here.
      Files::merge(root1, ri.firstPath, d.content1.updateInfo, root2, ri.secondPath, d.content2.updateInfo, id,
                   showMergeFn);
      return Lwt::return_unit();
    }
    if (std::holds_alternative<Common::Replica1ToReplica2>(d.currentDirection))
      return doAction(root1, ri.firstPath, d.content1, root2, ri.secondPath, d.content2, notDefault, id);
    // What is left is taken as replica 2 to replica 1, so roots, paths and contents all swap
    // places.
    return doAction(root2, ri.secondPath, d.content2, root1, ri.firstPath, d.content1, notDefault, id);
  });
}

Lwt::Promise<Lwt::Unit> transportItem(Common::reconItem ri, Zutil::ItemId id, Files::mergeCallback showMergeFn) {
  auto roots = Globals::roots();
  return propagate(roots.first, roots.second, std::move(ri), id, std::move(showMergeFn));
}

std::string startLine(double t) {
  // Blank lines go in front here and behind in finishLine, setting off the phase as a whole.
  return phaseLine("%s%s started propagating changes at %02d:%02d:%02d.%02d on %02d %s %04d\n%s", t, blankLines(),
                   "");
}

std::string finishLine(double t) {
  return phaseLine("%s%s finished propagating changes at %02d:%02d:%02d.%02d on %02d %s %04d\n%s", t, "",
                   blankLines());
}

void logStart() {
  Abort::reset();
  Trace::logverbose(startLine(Util::time()));
}

void logFinish() { Trace::logverbose(finishLine(Util::time())); }

}  // namespace Transport
