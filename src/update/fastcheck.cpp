// Fast checking: the rules by which a scan takes a file as unchanged without
// reading it and a directory as unchanged without listing it.
#include <cinttypes>

#include "remote/globals.hpp"
#include "remote/xferhint.hpp"
#include "update/fpcache.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

// The two predicates are optional because they exist only once initFastCheck has created them.
// Their accessors dereference them unchecked.
struct FastCheckPrefs {
  Prefs::Pref<Prefs::BoolWithDefaultValue> fastcheck;
  std::optional<Pred> immutable, immutablenot;
};
FastCheckPrefs& fcPrefs() {
  static FastCheckPrefs p;
  return p;
}

// Debug lines are made only when their category is on.
template <class F>
void debugLine(const char* category, F&& makeText) {
  // Tested before anything else so that makeText, which may format paths and digests, is not run
  // during ordinary scans.
  if (!Trace::debugging()) return;
  Util::debug(category, [&] { Util::msgText(makeText()); });
}

// A stamp that carries no inode gives 0. Setting a directory mark and testing it both go through
// this function, so the two sides agree whichever kind of stamp the filesystem yields.
int inodeOfStamp(const Fileinfo::t& info) {
  Fileinfo::stamp s = Fileinfo::stampOf(info);
  if (auto* i = std::get_if<Fileinfo::ByInode>(&s)) return i->inode;
  return 0;
}

// The patterns that decide what the walk sees, as they stand now.
UpdatePredicates currentPredicates() {
  // This list is stored with the archive and compared as a whole. Renaming an entry or adding one
  // therefore counts as a changed pattern and makes the next scan list every directory once.
  return {{"immutable", Pred::extern_(immutablePred())},
          {"immutablenot", Pred::extern_(immutablenotPred())},
          {"ignore", Pred::extern_(Globals::ignore())},
          {"ignorenot", Pred::extern_(Globals::ignorenot())},
          {"follow", Pred::extern_(Path::followPred())}};
}

// Yields just True or False, so the value stored in the archive properties can be compared
// directly with that of a later run.
Prefs::BoolWithDefaultValue currentRsrc() {
  return Prefs::read(Osx::rsrcAux()) ? Prefs::BoolWithDefaultValue::True : Prefs::BoolWithDefaultValue::False;
}

// Content that is neither file, directory nor symlink matches no kind, so a child that has
// disappeared gives false.
bool sameKind(const Common::foundContent& c, Fileinfo::typ k) {
  if (std::holds_alternative<Common::FileContent>(c)) return k == Fileinfo::typ::FILE;
  if (std::holds_alternative<Common::DirContent>(c)) return k == Fileinfo::typ::DIRECTORY;
  if (std::holds_alternative<Common::SymlinkContent>(c)) return k == Fileinfo::typ::SYMLINK;
  return false;
}

}  // namespace

const Prefs::Pref<Prefs::BoolWithDefaultValue>& fastcheckPref() { return fcPrefs().fastcheck; }
const Pred& immutablePred() { return *fcPrefs().immutable; }
const Pred& immutablenotPred() { return *fcPrefs().immutablenot; }

// Default counts as on; fast checking is off only when the preference is explicitly False.
bool useFastChecking() { return Prefs::read(fcPrefs().fastcheck) != Prefs::BoolWithDefaultValue::False; }

// Returns the stamp that directory marks are compared with during this scan. The stored stamp is
// reused only if the patterns and the resource fork setting are the same as when it was written;
// otherwise marks made under the old settings could hide files that the new settings bring into
// view.
std::int64_t checkNoUpdatePredicateChange(const std::string& globalName) {
  Proplist props = getArchiveProps(globalName);
  UpdatePredicates oldPreds;
  // A missing key leaves the old list empty, which cannot equal the five current entries, so an
  // archive without the property gets a fresh stamp.
  if (Proplist::mem(updatePredicatesKey(), props)) oldPreds = Proplist::find(updatePredicatesKey(), props);
  UpdatePredicates curPreds = currentPredicates();
  Prefs::BoolWithDefaultValue curRsrc = currentRsrc();
  if (oldPreds == curPreds && Proplist::mem(rsrcKey(), props) && Proplist::find(rsrcKey(), props) == curRsrc &&
      Proplist::mem(dirStampKey(), props))
    return Proplist::find(dirStampKey(), props);
  // A fresh stamp makes every mark stale, so every directory is listed.
  std::int64_t stamp = Props::freshDirStamp();
  props = Proplist::add(rsrcKey(), curRsrc, props);
  props = Proplist::add(updatePredicatesKey(), std::move(curPreds), props);
  props = Proplist::add(dirStampKey(), stamp, props);
  // The settings and the stamp are stored together. Saving the settings without the new stamp
  // would let the next run accept the old marks.
  setArchivePropsLocal(globalName, props);
  return stamp;
}

// All four conditions must hold before a directory is taken as unchanged without listing it:
// skipping is enabled, the mark carries the current stamp and inode, the modification time equals
// the archived one, and that time is not below the threshold date. A directory dated earlier than
// the threshold is listed each time.
bool dirContentsClearlyUnchanged(const Fileinfo::t& info, const Props::t& archProps, const ScanSettings& settings) {
  return settings.dirSkipping &&
         Props::dirMarkedUnchanged(archProps, settings.unchangedDirStamp, inodeOfStamp(info)) &&
         Props::same_time(info.props, archProps) && Props::time(archProps) >= dirStampThresholdDate;
}

// Tells whether the set of names and kinds in the directory is still the archived one. A file
// edited in place passes, because it was a file and still is one. A created or deleted child, or a
// file replaced by a directory, fails. An empty list of updates gives true.
bool noChildChange(const ChildUpdates& updates) {
  for (const auto& [name, u] : updates) {
    auto* up = std::get_if<Common::Updated>(&u);
    if (!up) return false;
    auto* was = Common::wasArchived(up->archived);
    if (!was || !sameKind(up->content, was->fileType)) return false;
  }
  return true;
}

// Returns the directory properties to archive and whether they differ from the archived ones. The
// mark set here is what dirContentsClearlyUnchanged tests in a later scan.
std::pair<Props::t, bool> directoryCheckContentUnchanged(const Fspath& root, const Path& path,
                                                         const Fileinfo::t& info, const Props::t& archProps,
                                                         const ChildUpdates& updates, const ScanSettings& settings) {
  auto where = [&] { return Util::escaped(Fspath::concat(root, path).toString()); };
  // The directory is compared with info again before it is marked, since an entry added while the
  // children were being scanned would otherwise stay hidden behind the mark. The comparison is
  // skipped when a child has already changed.
  if (noChildChange(updates) && std::get<1>(Fileinfo::unchanged(root, path, info))) {
    auto [props, changed] = Props::setDirChangeFlag(archProps, settings.unchangedDirStamp, inodeOfStamp(info));
    // A mark that was already right is still not enough if the time moved, because the returned
    // properties take the new time.
    changed = changed || !Props::same_time(info.props, props);
    if (changed)
      debugLine("update+", [&] { return Util::sprintf("Contents of directory %s marked unchanged\n", where()); });
    return {Props::setTime(props, Props::time(info.props)), changed};
  }
  // Stamp and inode 0 replace the old mark, so the next scan lists the directory again. The
  // archived time is left as it was.
  auto [props, changed] = Props::setDirChangeFlag(archProps, 0, 0);
  if (changed) debugLine("update+", [&] { return Util::sprintf("Contents of directory %s marked changed\n", where()); });
  return {props, changed};
}

bool isPropUnchanged(const Props::t& a, const Props::t& b) { return Props::similar(a, b); }

// Meant for a file whose contents are known to match the archive. It reports at most a change of
// properties, with the data marked as unchanged.
Common::updateInfo checkPropChange(const Props::t& props, const archive& a, const Props::t& archProps) {
  if (isPropUnchanged(props, archProps)) {
    debugLine("update+", [] { return std::string("  Unchanged file\n"); });
    return Common::NoChange{};
  }
  debugLine("update", [] { return std::string("  File permissions updated\n"); });
  return Common::Updated{Common::FileContent{props, Common::DataUnchanged{}}, oldInfoOf(a)};
}

// Decides between three outcomes: unchanged by time, length and stamp without reading; read but
// equal to the archive; or really changed. The first member of the result is a replacement archive
// and is filled only in the second case.
ScanResult checkContentsChange(const Fspath& root, const Path& path, const Fileinfo::t& info, const archive& a,
                               const Props::t& archProps, const Os::fullfingerprint& archFp,
                               const Fileinfo::stamp& archStamp, const Osx::ressStamp& archRess,
                               const ScanSettings& settings) {
  debugLine("update", [&] {
    std::string s = "checkContentsChange: ";
    if (auto* c = std::get_if<Fileinfo::ByCtime>(&archStamp)) {
      s += Util::sprintf("archStamp is ctime (%f)", c->ctime);
    } else {
      s += Util::sprintf("archStamp is inode (%d)", std::get<Fileinfo::ByInode>(archStamp).inode);
      s += Util::sprintf(" / info.inode (%d)", info.inode);
    }
    s += Util::sprintf(" / times: %f = %f... %s", Props::time(archProps), Props::time(info.props),
                       Props::same_time(info.props, archProps) ? "true" : "false");
    s += Util::sprintf(" / lengths: %d - %d\n", Props::length(archProps), Props::length(info.props));
    return s;
  });
  bool dataClear = Fpcache::dataClearlyUnchanged(settings.fastCheck, path, info, archProps, archStamp);
  bool ressClear =
      settings.fastCheck && Fpcache::ressStampUnchanged(archRess, info.macInfo.forkInfo, std::nullopt, dataClear);
  // Both the data and the resource fork must look unchanged. If just one does, the file goes
  // through the fingerprint step below.
  if (dataClear && ressClear) {
    // The archived fingerprint stands in for the current one here, so files that were not read are
    // still offered as transfer hints.
    Xferhint::insertEntry(root, path, archFp);
    return {std::nullopt, checkPropChange(info.props, a, archProps)};
  }
  debugLine("update+", [] { return std::string("  Double-check possibly updated file\n"); });
  showStatusAddLength(settings, info);
  std::optional<Os::fullfingerprint> expected;
  // When only the resource fork is in doubt, the archived fingerprint goes along as the known one
  // for the data.
  if (dataClear) expected = archFp;
  if (scanHooks().fingerprint) scanHooks().fingerprint(path);
  // Passing false for newfile keeps pseudo-fingerprints out of this comparison, whatever the
  // preference says.
  Fpcache::FpcacheEntry e = Fpcache::fingerprint(false, settings.fastCheck, root, path, info, expected);
  Xferhint::insertEntry(root, path, e.fingerprint);
  debugLine("update", [&] {
    return Util::sprintf("  archive digest = %s   current digest = %s\n", Os::fullfingerprint_to_string(archFp),
                         Os::fullfingerprint_to_string(e.fingerprint));
  });
  if (e.fingerprint == archFp) {
    // Only the time moves on to the new value; the other properties stay as archived. A file
    // touched at 200 with the bytes it had at 100 gets an archive dated 200, so the next fast
    // check need not read it again. Changed permissions are not absorbed here.
    Props::t newProps = Props::setTime(archProps, Props::time(e.props));
    debugLine("update+", [&] {
      return Util::sprintf("  Contents match: update archive with new time...%f\n", Props::time(newProps));
    });
    archive newArch = ArchiveFile(newProps, archFp, e.stamp, e.ress);
    // Compared with the old archived properties rather than newProps, so that a change of
    // permissions is still reported to the user.
    return {std::move(newArch), checkPropChange(e.props, a, archProps)};
  }
  debugLine("update", [] { return std::string("  Updated file\n"); });
  // No replacement archive is returned, so the archive keeps the old state while the change is
  // reported.
  return {std::nullopt, Common::Updated{Common::FileContent{e.props, Common::DataChanged{e.fingerprint, e.stamp, e.ress}},
                                        oldInfoOf(a)}};
}

// Has to run before any accessor above is used, since the predicates are empty until then.
void initFastCheck() {
  FastCheckPrefs& p = fcPrefs();
  p.fastcheck = Prefs::createBoolWithDefault(
      "fastcheck", "!do fast update detection (true/false/default)",
      "When this preference is set to {\\tt true}, Zintra will use the modification time and length of a file as "
      "a `pseudo inode number' when scanning replicas for updates, instead of reading the full contents of every "
      "file.  (This does not apply to the very first run, when all files are read.)  Under Windows, this may "
      "cause Zintra to miss propagating an update when the modification time and length of the file are both "
      "unchanged by the update.  However, Zintra will never {\\em overwrite} such an update with a change from "
      "the other replica, since it always does a safe check for updates just before propagating a change.  Thus, "
      "it is reasonable to use this switch under Windows most of the time and occasionally run Zintra once with "
      "{\\tt fastcheck} set to {\\tt false}, if you are worried that Zintra may have overlooked an update.");
  p.immutable = Pred::create(
      "immutable", false, true,
      "This preference specifies paths for directories whose immediate children are all immutable files --- i.e., "
      "once a file has been created, its contents never changes.  When scanning for updates, Zintra does not "
      "check whether these files have been modified; this can speed update detection significantly (in "
      "particular, for mail directories).");
  p.immutablenot = Pred::create("immutablenot", false, true, "This preference overrides {\\tt immutable}.");
}

}  // namespace Update
