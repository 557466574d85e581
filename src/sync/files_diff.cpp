// Files: the difference display and directory listings for the interfaces.
#include <algorithm>
#include <exception>

#include "fs/os.hpp"
#include "lwt/lwt_unix.hpp"
#include "sync/external.hpp"
#include "sync/files_impl.hpp"
#include "system/system.hpp"
#include "zbase/rx.hpp"
#include "zbase/util.hpp"

namespace Files {

namespace {

// Empty until initDiff has run; diffPref dereferences it unchecked, so the preference must not be
// read before then.
std::optional<Prefs::Pref<std::string>>& diffCell() {
  static std::optional<Prefs::Pref<std::string>> p;
  return p;
}

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::LocalHost>(r.first); }

// Runs the scheduler until p is done and hands back its value or raises its error, which makes
// diff a blocking call.
template <class T>
T await(Lwt::Promise<T> p) {
  return Lwt_unix::run(p);
}

// Deletes the temporary copy whatever the display did; a failure to delete
// it does not hide the display's own error.
void removeTemp(const Fspath& wd, const Path& tmp) {
  // The nesting order matters: system errors are first turned into transient ones, which the outer
  // call then drops.
  Util::ignoreTransientErrors([&] { Util::convertUnixErrorsToTransient("diffing files", [&] { Os::delete_(wd, tmp); }); });
}

// Copies the remote version (fromRoot, fromPath) into wd/tmp beside
// wd/final on toRoot, shows the difference with show(copy), and deletes
// the copy in every outcome.  A leftover of an earlier run goes first.
void showWithRemoteCopy(const Common::root& fromRoot, const Path& fromPath, const Props::t& props,
                        const Os::fullfingerprint& fp, const Osx::ressStamp& ress, const Common::root& toRoot,
                        const Fspath& wd, const Path& final, const Path& tmp, Zutil::ItemId id,
                        const std::function<void(const Fspath&)>& show) {
  Os::delete_(wd, tmp);
  // Nothing has been copied yet, so an error up to here can leave without the cleanup below.
  Path spelled = await(updateOps().translatePath(fromRoot, fromPath));
  // The copy gets owner-only properties instead of those of the remote file; only the length is
  // taken over.
  Props::t desc = Props::setLength(Props::ownerOnlyFileProps(), Props::length(props));
  std::exception_ptr failure;
  try {
    await(detail::st().copyFile(fromRoot, spelled, toRoot, wd, tmp, final, Copy::CopyNew{}, desc, fp, std::nullopt,
                                ress, id));
    show(Fspath::concat(wd, tmp));
  } catch (...) {
    failure = std::current_exception();
  }
  removeTemp(wd, tmp);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

const Prefs::Pref<std::string>& diffPref() { return *diffCell(); }

void detail::initDiff() {
  // With the default, replica 2's file is the old side of the diff, so lines marked + come from
  // replica 1.
  diffCell() = Prefs::createString(
      "diff", "diff -u CURRENT2 CURRENT1", "!set command for showing differences between files",
      "This preference can be used to control the name and command-line arguments of the system utility used to "
      "generate displays of file differences.  The default is `\\verb|diff -u CURRENT2 CURRENT1|'.  If the value of "
      "this preference contains the substrings CURRENT1 and CURRENT2, these will be replaced by the names of the "
      "files to be diffed.  If not, the two filenames will be appended to the command.  In both cases, the "
      "filenames are suitably quoted.");
}

std::string diffCommand(const std::string& current1, const std::string& current2) {
  const std::string tmpl = Prefs::read(diffPref());
  static const std::vector<std::string> names = {"CURRENT1", "CURRENT2"};
  // One pass over the template: a path that itself holds "CURRENT2" stays
  // as it is.
  if (tmpl.find("CURRENT1") != std::string::npos)
    return External::fillTemplate(tmpl, names, [&](const std::string& n) {
      return Zutil::quotes(n == "CURRENT1" ? current1 : current2);
    });
  // The appended order is current1, then current2, the reverse of the default template: "cmp" with
  // paths a and b gives cmp a b, each path quoted.
  return tmpl + " " + Zutil::quotes(current1) + " " + Zutil::quotes(current2);
}

// The extra pair goes around the whole text, so "a b" c becomes ""a b" c". displayDiff passes the
// text without it as the title.
std::string shellCommandText(const std::string& command) {
  if (Util::osKind() == Util::OsKind::Win32 && !Util::onCygwin()) return "\"" + command + "\"";
  return command;
}

void displayDiff(const Fspath& current1, const Fspath& current2, const displayFn& display) {
  const std::string cmd = diffCommand(current1.toString(), current2.toString());
  System::in_chan c = System::open_process_in(shellCommandText(cmd));
  std::exception_ptr failure;
  try {
    // All output is read before close_process_in waits for the program: waiting first could hang
    // on a program blocked by a full pipe.
    std::string out = External::readChannelTillEof(c);
    display(cmd, out);
  } catch (...) {
    failure = std::current_exception();
  }
  // Waited for even when the display failed, so no child is left behind.
  // A difference program reports differences through its status: ignored.
  try {
    System::close_process_in(c);
  } catch (...) {
    // An error from reading or displaying came first and is kept over one from closing.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void diff(Common::root root1, Path path1, Common::updateInfo ui1, Common::root root2, Path path2,
          Common::updateInfo ui2, displayFn display, Zutil::ItemId id) {
  detail::debug([&] {
    Util::msg("diff %s %s %s %s ...\n", Common::root2string(root1), path1.toString(), Common::root2string(root2),
              path2.toString());
  });
  auto [props1, fp1, ress1, props2, fp2, ress2] = Common::fileInfos(ui1, ui2);
  Util::convertUnixErrorsToTransient("diffing files", [&] {
    // At most one root may be remote: when root1 is, root2.second is used as a directory of this
    // host without a further test.
    if (isLocal(root1) && isLocal(root2)) {
      displayDiff(Fspath::concat(root1.second, updateOps().translatePathLocal(root1.second, path1)),
                  Fspath::concat(root2.second, updateOps().translatePathLocal(root2.second, path2)), display);
    } else if (!isLocal(root1)) {
      auto [wd, final] = Fspath::findWorkingDir(root2.second, updateOps().translatePathLocal(root2.second, path2));
      Path tmp = Path::addSuffixToFinalName(final, "#zintradiff-");
      // The fetched copy is version 1 here and goes first; in the last branch it is version 2 and
      // goes second. The direction of the difference thus does not depend on which side is remote.
      showWithRemoteCopy(root1, path1, props1, fp1, ress1, root2, wd, final, tmp, id, [&](const Fspath& copy) {
        displayDiff(copy, Fspath::concat(wd, final), display);
      });
    } else {
      auto [wd, final] = Fspath::findWorkingDir(root1.second, updateOps().translatePathLocal(root1.second, path1));
      Path tmp = Path::addSuffixToFinalName(final, std::string(Os::tempNamePrefix) + "diff-");
      showWithRemoteCopy(root2, path2, props2, fp2, ress2, root1, wd, final, tmp, id, [&](const Fspath& copy) {
        displayDiff(Fspath::concat(wd, final), copy, display);
      });
    }
  });
}

std::vector<std::string> get_files_in_directory(const std::string& dir) {
  System::dirListing d = System::opendir(System::fspathFromString(dir));
  std::vector<std::string> names;
  std::exception_ptr failure;
  try {
    // EndOfFile is the normal way out of this loop and leaves failure empty, while other errors
    // are held back until the directory is closed.
    for (;;) names.push_back(d.readdir());
  } catch (const EndOfFile&) {
  } catch (...) {
    failure = std::current_exception();
  }
  d.closedir();
  if (failure) std::rethrow_exception(failure);
  // std::string compares bytes as unsigned values, so the order does not depend on the locale: "B"
  // comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ls(const std::string& dir, const std::string& pattern) {
  return Util::convertUnixErrorsToTransient("listing files", [&] {
    // Called inside the conversion, so that a directory that cannot be opened is reported as a
    // transient error too. Filtering keeps the sorted order, and no match gives an empty list.
    std::vector<std::string> names = get_files_in_directory(dir);
    Rx rx = Rx::globPrime(true, pattern);
    std::vector<std::string> out;
    for (auto& n : names)
      if (Rx::match_string(rx, n)) out.push_back(n);
    return out;
  });
}

}  // namespace Files
