// Checks against the replica during propagation: before anything in a
// replica is replaced, deleted or given new props, the path is scanned
// again, fully, so that a change the user made while the run was going on
// fails the item instead of being overwritten.  This is also what makes
// fast checking safe: a change it missed is found here at the latest.
#include "system/digest.hpp"
#include "update/update.hpp"
#include "zbase/trace.hpp"

namespace Update {

namespace {

using Common::updateInfo;

// Every file read, every directory listed, the fingerprint cache not
// consulted.
ScanSettings checkSettings() {
  ScanSettings s;
  s.fastCheck = false;
  s.dirSkipping = false;
  s.unchangedDirStamp = 0;
  s.archiveHash = "?";
  s.showStatus = false;
  return s;
}

[[noreturn]] void report(bool hint, Util::PrintfFormat<std::string> format, const Path& path) {
  reportUpdate(hint, Util::sprintf(format, path.toString()));
}

}  // namespace

void reportUpdate(bool hint, const std::string& text) {
  std::string m = "Destination updated during synchronization\n" + text;
  if (hint)
    m += "  (if this happens repeatedly on a file that has not been changed, \n"
         "  try running once with 'fastcheck' set to false)";
  throw Util::Transient(m);
}

void explainUpdate(const Path& path, const updateInfo& found) {
  if (std::holds_alternative<Common::NoChange>(found)) return;
  if (auto* e = std::get_if<Common::ScanError>(&found))
    throw Util::Transient("Could not check destination:\n" + e->message);
  const auto& [content, archived] = std::get<Common::Updated>(found);
  auto* was = Common::wasArchived(archived);
  auto wasA = [was](Fileinfo::typ k) { return was && was->fileType == k; };
  if (std::holds_alternative<Common::NoContent>(content)) report(false, "The file %s has been deleted\n", path);
  if (auto* f = std::get_if<Common::FileContent>(&content)) {
    auto* d = std::get_if<Common::DataChanged>(&f->dataChange);
    if (!d) report(false, "The properties of file %s have been modified\n", path);
    if (!wasA(Fileinfo::typ::FILE)) report(false, "The file %s has been created\n", path);
    // A pseudo fingerprint records only the length the file had when it was
    // taken without being read, so that length is all that can be checked:
    // a file of another length was changed since.
    if (Os::isPseudoFingerprint(was->fingerprint) && Props::length(f->props) == was->fingerprint.first.pseudoSize())
      return;
    report(fastCheckMiss(path, f->props, d->ressStamp, was->props, was->ressStamp),
           "The contents of file %s have been modified\n", path);
  }
  if (auto* dc = std::get_if<Common::DirContent>(&content)) {
    if (dc->dirPropsChange == Common::dirPropsChange::DirPropsChanged) {
      if (wasA(Fileinfo::typ::DIRECTORY)) report(false, "The properties of directory %s have been modified\n", path);
      report(false, "The directory %s has been created\n", path);
    }
    for (const auto& [name, u] : dc->children) explainUpdate(Path::child(path, name), u);
    return;
  }
  if (std::holds_alternative<Common::SymlinkContent>(content)) {
    if (wasA(Fileinfo::typ::SYMLINK)) report(false, "The symlink %s has been modified\n", path);
    report(false, "The symlink %s has been created\n", path);
  }
}

archive checkNoUpdates(const Fspath& root, const Path& path, const updateInfo& update) {
  if (Trace::debugging())
    Util::debug("update",
                [&] { Util::msg("checkNoUpdates %s %s\n", Util::escaped(root.toString()), path.toString()); });
  archive entry = getPathInArchive(loadedArchive(root), Path::empty(), path).second;
  archive expected = updateArchiveRec(update, entry);
  ScanResult found;
  {
    // A file hashed while its replacement was being made is not read again
    // when its status shows it untouched since that hash began.
    Digest::UseRemembered remembered;
    found = buildUpdateRec(expected, root, path, checkSettings());
  }
  // Before the explanation, which may fail: the marks must be recorded
  // either way.
  markPossiblyUpdatedRec(root, path, found.second);
  explainUpdate(path, found.second);
  return expected;
}

}  // namespace Update
