// Uicommon: the start of a run shared by both interfaces, its preferences
// and the two root commands.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/case.hpp"
#include "system/system_impl.hpp"
#include "fs/fileinfo.hpp"
#include "fs/os.hpp"
#include "fs/osx.hpp"
#include "fs/props.hpp"
#include "lwt/lwt_unix.hpp"
#include "remote/clroot.hpp"
#include "remote/globals.hpp"
#include "remote/xferhint.hpp"
#include "sync/recon.hpp"
#include "system/system.hpp"
#include "ui/profilefile.hpp"
#include "ui/uicommon.hpp"
#include "update/update.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uicommon {

namespace {

// The preference and command handles of this module. They start out empty and init fills them; the
// accessors below and architecture check for that before using one.
struct Handles {
  Prefs::Pref<bool> autoP, expert, contactquietly, confirmmerge, selftest, showprev, testserver;
  Prefs::Pref<std::int64_t> height, retry;
  Prefs::Pref<std::string> label, key, repeat;
  Prefs::Pref<std::vector<std::string>> rest;
  Remote::RootCaller<std::monostate, HostFacts> architecture;
  Remote::RootCaller<std::monostate, std::monostate> unicodeCaseSensitive;
};
// A function-local static, so the handles exist whenever another module's start-up asks for them,
// whatever the order in which globals are constructed.
Handles& handles() {
  static Handles h;
  return h;
}

// What has to outlive one initPrefs call. uiInit stores the two roots of the command line, or
// none, and each initPrefs starts from them again, so they hold for every profile the graphical
// interface loads later.
struct StartState {
  bool firstCall = true;
  std::vector<std::string> cmdLineRoots;
};
StartState& startState() {
  static StartState s;
  return s;
}

// Turns a use before init into a Util::Fatal that names the accessor. It returns the reference it
// was given, so p must not be a temporary; the handles passed here are static.
template <typename T>
const Prefs::Pref<T>& ready(const Prefs::Pref<T>& p, const char* name) {
  if (!p.cell) throw Util::Fatal(std::string("Uicommon.") + name + " used before Uicommon.init");
  return p;
}

void debugStartup(const std::function<void()>& f) { Util::debug("startup", f); }

bool isLocal(const Common::root& r) { return std::holds_alternative<Common::LocalHost>(r.first); }

const std::string profileComment = std::string("# ") + "Zintra preferences file";

// A new profile starts with its comment line (mode 0600).  A failure is a
// warning; reading the profile then reports it missing.
void createProfile(const std::string& file) {
  try {
    Profilefile::write(file, profileComment, Profilefile::Mode::CreateNew);
  } catch (const OsError& e) {
    // EEXIST gets no warning: another process may have created the profile after initPrefs looked
    // for it, and then the wanted file is there.
    if (e.code != EEXIST) Util::warn(Util::sprintf("Could not create preferences file %s (%s)\n", file, e.message()));
  }
}

}  // namespace

const Prefs::Pref<bool>& autoPref() { return ready(handles().autoP, "auto"); }
const Prefs::Pref<std::int64_t>& heightPref() { return ready(handles().height, "height"); }
const Prefs::Pref<bool>& expertPref() { return ready(handles().expert, "expert"); }
const Prefs::Pref<std::string>& labelPref() { return ready(handles().label, "label"); }
const Prefs::Pref<std::string>& keyPref() { return ready(handles().key, "key"); }
const Prefs::Pref<bool>& contactquietly() { return ready(handles().contactquietly, "contactquietly"); }
const Prefs::Pref<std::string>& repeatPref() { return ready(handles().repeat, "repeat"); }
const Prefs::Pref<std::int64_t>& retryPref() { return ready(handles().retry, "retry"); }
const Prefs::Pref<bool>& confirmmerge() { return ready(handles().confirmmerge, "confirmmerge"); }
const Prefs::Pref<bool>& selftest() { return ready(handles().selftest, "selftest"); }
const Prefs::Pref<bool>& showprev() { return ready(handles().showprev, "showprev"); }
const Prefs::Pref<std::vector<std::string>>& rest() { return ready(handles().rest, "rest"); }
const Prefs::Pref<bool>& testserver() { return ready(handles().testserver, "testserver"); }

// Returned by reference so that a module can assign its own routine. The default throws instead of
// doing nothing; otherwise uiInit would exit with status 0 after a self-test that tested nothing.
std::function<void()>& selfTestHook() {
  static std::function<void()> hook = [] { throw Util::Fatal("Uicommon.selfTestHook: no self-tests installed"); };
  return hook;
}

Seams& seams() {
  // Aggregate initialization goes by position, so these follow the order of the fields in Seams.
  // The first two have the same type, and swapping them would still compile.
  static Seams s{
      [] {},
      [] {},
      [] { return false; },
      [] { return std::string(); },
      [](Common::root, Path, Common::updateInfo, Common::root, Path, Common::updateInfo, DiffDisplay,
         Zutil::ItemId) { throw Util::Transient("Showing differences is not available in this build"); },
  };
  return s;
}

void resetStartupForTests() {
  startState().firstCall = true;
  startState().cmdLineRoots.clear();
}

std::string contactingServerMsg() {
  return Util::sprintf("%s %s: Contacting server...", "Zintra", Zutil::versionText());
}

Lwt::Promise<HostFacts> architecture(Common::root r) {
  if (!handles().architecture) throw Util::Fatal("Uicommon.architecture used before Uicommon.init");
  return handles().architecture(std::move(r), std::monostate{});
}

// ---------------------------------------------------------------- temporary directory

std::string makeTempDir(const std::string& pattern) {
  // An empty TMPDIR counts as unset; used as it is, it would put the directory directly under "/".
  // With TMPDIR=/var/tmp and the pattern "zintratest" the template is /var/tmp/zintratest.XXXXXX.
  std::string dir = "/tmp";
  try {
    std::string t = System::getenv("TMPDIR");
    if (!t.empty()) dir = t;
  } catch (const NotFound&) {
  }
  std::string templ = dir + "/" + pattern + ".XXXXXX";
  try {
    return System_impl::makeTempDir(templ);
  } catch (const OsError& e) {
    throw Util::Fatal(Util::sprintf("Could not create a temporary directory %s (%s)", templ, e.message()));
  }
}

// ---------------------------------------------------------------- roots

void promptForRoots(GetRoot getFirstRoot, GetRoot getSecondRoot) {
  // Both questions come before anything is stored, so giving up at the second one leaves the raw
  // roots and the profile unchanged.
  std::optional<std::string> r1 = getFirstRoot();
  if (!r1) Util::exit(0);
  std::optional<std::string> r2 = getSecondRoot();
  if (!r2) Util::exit(0);
  Globals::setRawRoots({*r1, *r2});
  Prefs::add("root", *r1);
  Prefs::add("root", *r2);
}

// ---------------------------------------------------------------- host facts

Lwt::Promise<Lwt::Unit> validateAndFixupPrefs() {
  // Comes before the fat overrides below, so it judges the settings as the user gave them.
  Props::validatePrefs();
  std::function<Lwt::Promise<HostFacts>(Common::root)> ask = [](Common::root r) { return architecture(r); };
  Lwt::Promise<std::vector<HostFacts>> asked = Globals::allRootsMap<HostFacts>(ask);
  std::vector<HostFacts> facts = co_await asked;
  // Folds the hosts' answers into "some" and "all" flags. allWindows starts false for an empty
  // list, since "all" over no hosts would otherwise come out true. Example: a Cygwin host (true,
  // false, true) and a Mac (false, true, false) give someWindows true, allWindows false,
  // someNativeWindows false and someOsX true.
  bool someWindows = false, allWindows = !facts.empty(), someNativeWindows = false, someOsX = false;
  for (const auto& [windows, osx, cygwin] : facts) {
    someWindows = someWindows || windows;
    allWindows = allWindows && windows;
    someNativeWindows = someNativeWindows || (windows && !cygwin);
    someOsX = someOsX || osx;
  }
  const bool someInsensitive = someWindows || someOsX;
  if (Prefs::read(Globals::fat())) {
    // Only what the user left alone; the dontchmod/perms pair is not
    // validated again.
    Prefs::overrideDefault(Props::permsPref(), std::int64_t{0});
    Prefs::overrideDefault(Props::dontchmodPref(), true);
    Prefs::overrideDefault(Case::ignorecase(), Prefs::BoolWithDefaultValue::True);
    Prefs::overrideDefault(Fileinfo::linksPref(), Prefs::BoolWithDefaultValue::False);
    Prefs::overrideDefault(Fileinfo::ignoreInodeNumbersPref(), true);
  }
  // The modules depend on different facts. One Cygwin host among Unix hosts makes someInsensitive
  // and someWindows true, but Fileinfo still gets false because it is told of native Windows only.
  Case::init(someInsensitive, someOsX);
  Props::init(someWindows);
  Osx::init(someOsX);
  Fileinfo::init(someNativeWindows);
  // Kept as preferences, not as plain variables, so that propagatePrefs, which initPrefs runs
  // next, takes them to the server too.
  Prefs::set(Globals::someHostIsRunningWindows(), someWindows);
  Prefs::set(Globals::allHostsAreRunningWindows(), allWindows);
  co_return;
}

// ---------------------------------------------------------------- initPrefs

void initPrefs(const std::string& profileName, DisplayWaitMessage displayWaitMessage, GetRoot getFirstRoot,
               GetRoot getSecondRoot, std::optional<Remote::TerminalDialog> terminalDialog) {
  StartState& st = startState();
  // Without this, settings of the profile loaded before would leak into the new one. The reset
  // also drops the command-line options, which is why they are parsed again below on every call.
  if (!st.firstCall) Prefs::resetToDefaults();
  // Done even when the list is empty: roots that promptForRoots installed for an earlier profile
  // must not carry over to this one.
  Globals::setRawRoots(st.cmdLineRoots);
  Prefs::selectedProfile() = profileName;

  // A first look at the command line, before its options are applied: whether -selftest is there
  // decides if a profile is read at all.
  std::map<std::string, std::vector<std::string>> scanned = Prefs::scanCmdLine(usageText());
  if (!scanned.count("selftest")) {
    std::string file = Prefs::thePrefsFile();
    if (!System::file_exists(file)) createProfile(file);
    debugStartup([] { Util::msg("about to load prefs\n"); });
    Prefs::loadTheFile();
    // The command line has not been parsed yet, so a true value here can only come from the
    // profile. After parseCmdLine the two sources could no longer be told apart.
    if (Prefs::read(selftest()))
      throw Util::Fatal("The 'test' flag should only be given on the command line");
  }

  debugStartup([] { Util::msg("about to parse command line\n"); });
  // Comes after the profile, so that an option given here is applied on top of the profile's
  // value.
  Prefs::parseCmdLine(usageText());

  if (Prefs::read(selftest())) {
    // The roots and the log lie beside the temporary directory.
    std::string t = makeTempDir("zintratest");
    // The suffixes are glued to the directory's name: /tmp/zintratest.Ab12Cd gives the roots
    // /tmp/zintratest.Ab12Cda and /tmp/zintratest.Ab12Cdb. The pattern matters, because the
    // self-test refuses roots and backup directories whose resolved path lacks "test".
    if (Prefs::read(Globals::root()).empty())
      Prefs::processLines(Prefs::parseLines(
          "<internal>", {"root = " + t + "a", "root = " + t + "b", "logfile = " + t + "zintra.log"}));
    // Asks first whether "backupdir" is a registered preference. The seam alone cannot tell, since
    // its default answers with an empty string as well.
    if (Prefs::typ("backupdir") != Prefs::PrefKind::UNKNOWN && seams().backupdir().empty())
      Prefs::processLines(Prefs::parseLines("<internal>", {"backupdir = " + t + "backup"}));
  }

  debugStartup([] { Prefs::dumpPrefsToStderr(); });

  if (Globals::rawRoots().empty()) promptForRoots(getFirstRoot, getSecondRoot);

  // Another number of roots is refused by installRoots with its own
  // message, which tells the user what went wrong.
  if (Globals::rawRoots().size() == 2) Recon::checkThatPreferredRootIsValid();

  // Holds back both the waiting message and the "Connected" line further down, so a quiet start
  // prints neither.
  const bool quiet = Prefs::read(contactquietly()) || Prefs::read(Trace::terse());
  if (!quiet && displayWaitMessage) displayWaitMessage();

  // This function is no coroutine: each asynchronous step is run to completion before the next
  // begins. The host facts, for instance, can be asked for only once the roots are connected.
  Lwt::Promise<Lwt::Unit> connecting = Globals::installRoots(terminalDialog);
  Lwt_unix::run(connecting);

  std::vector<Common::root> roots = Globals::rootsList();
  // Counted after installRoots, which settles the hosts. Two local roots give 0 and switch
  // xferbycopying off, one remote root gives 1 and goes on, and two remote roots give 2 and are
  // refused.
  const auto remote = std::count_if(roots.begin(), roots.end(), [](const Common::root& r) { return !isLocal(r); });
  if (remote == 0) Prefs::set(Xferhint::xferbycopying(), false);
  if (remote > 1) throw Util::Fatal("cannot synchronize more than one remote root");
  Globals::checkNestedRoots();
  Lwt::Promise<Lwt::Unit> stateIgnored = Globals::ignoreStateFiles();
  Lwt_unix::run(stateIgnored);

  // No path given means the whole replica, written as a list holding just the empty path, which
  // stands for the root itself.
  if (Prefs::read(Globals::path()).empty()) Prefs::set(Globals::path(), std::vector<Path>{Path::empty()});
  Globals::expandWildcardPaths();
  Update::storeRootsName();

  // The stored name separates the roots with ", ", so "A, B" is shown as "A -> B".
  if (remote > 0 && !quiet)
    Util::msg("Connected [%s]\n", Util::replacesubstring(Update::getRootsName(), ", ", " -> "));

  debugStartup([&roots] {
    Util::msg("Roots: \n");
    std::vector<std::string> raw = Globals::rawRoots();
    for (const auto& r : raw) Util::msg("        %s\n", r);
    Util::msg("  i.e. \n");
    for (const auto& r : raw) Util::msg("        %s\n", Clroot::clroot2string(Clroot::parseRoot(r)));
    Util::msg("  i.e. (in canonical order)\n");
    for (const auto& r : Common::sortRoots(roots)) Util::msg("       %s\n", Common::root2string(r));
    Util::msg("\n");
  });

  // Has to come before propagatePrefs: the fat overrides and the Windows flags are set here, and
  // the server would otherwise work with the values from before.
  Lwt::Promise<Lwt::Unit> fixed = validateAndFixupPrefs();
  Lwt_unix::run(fixed);
  Lwt::Promise<Lwt::Unit> sent = Globals::propagatePrefs();
  Lwt_unix::run(sent);

  // Runs on every host, so it waits until the preferences have been sent.
  seams().initBackups();
  st.firstCall = false;
}

// ---------------------------------------------------------------- uiInit

void uiInit(ShowError showError, AskRetryOrQuit, DisplayWaitMessage displayWaitMessage, GetProfile getProfile,
            GetRoot getFirstRoot, GetRoot getSecondRoot, std::optional<Remote::TerminalDialog> terminalDialog) {
  Os::createZintraDir();

  std::map<std::string, std::vector<std::string>> scanned = Prefs::scanCmdLine(usageText());
  std::vector<std::string> args;
  // The scan lists the arguments last first, so they are turned round. For "zintra work a b" the
  // scan holds {b, a, work} and args becomes {work, a, b}: profile "work", roots a and b. Left
  // reversed, b would be taken for the profile.
  if (auto it = scanned.find("rest"); it != scanned.end()) args.assign(it->second.rbegin(), it->second.rend());
  std::optional<std::string> profileName;
  std::vector<std::string> roots;
  switch (args.size()) {
    case 0:
      break;
    case 1:
      profileName = args[0];
      break;
    case 2:
      roots = args;
      break;
    case 3:
      profileName = args[0];
      roots = {args[1], args[2]};
      break;
    default:
      showError(Util::sprintf("%s was invoked incorrectly (too many roots)", Zutil::programName));
      Util::exit(1);
  }
  startState().cmdLineRoots = roots;

  debugStartup([&] {
    Util::msg("%s, version %s\n\n", Zutil::programName, Zutil::versionText());
    Util::msg("initializing UI\n");
    if (profileName)
      Util::msg("Profile '%s' given on command line\n", *profileName);
    else
      Util::msg("No profile given on command line\n");
    if (!roots.empty())
      Util::msg("Roots '%s' and '%s' given on command line\n", roots[0], roots[1]);
    else
      Util::msg("No roots given on command line\n");
  });

  std::string profile;
  if (profileName) {
    // Checked here because initPrefs creates a profile file that is missing. Without this test a
    // mistyped name on the command line would silently become a new, empty profile.
    std::string file = Prefs::profilePathname(*profileName);
    if (!System::file_exists(file)) {
      showError(Util::sprintf("Profile %s does not exist", file));
      Util::exit(1);
    }
    profile = *profileName;
  } else if (!roots.empty()) {
    // Roots without a profile name still load "default", and initPrefs creates that file if need
    // be.
    profile = "default";
  } else {
    std::optional<std::string> chosen = getProfile();
    if (!chosen) Util::exit(0);
    profile = *chosen;
  }

  initPrefs(profile, displayWaitMessage, getFirstRoot, getSecondRoot, terminalDialog);

  // The "gc" category has nothing to show: there is no collector to make
  // verbose.

  if (Prefs::read(testserver())) Util::exit(0);

  // Needs the connections made by initPrefs, as it works on every host. It comes after the
  // -testserver exit, so a mere connection test does not process any logs.
  seams().processCommitLogs();

  if (Prefs::read(selftest())) {
    // Runs last because the scenarios synchronize for real and need connected roots and settled
    // preferences. A failed check throws out of the hook, so the exit with status 0 is reached
    // only when it returns normally.
    selfTestHook()();
    Util::exit(0);
  }
}

// ---------------------------------------------------------------- module start-up

void init() {
  // Has to run before any accessor above is used and before uiInit, which reads these preferences.
  Handles& h = handles();
  h.autoP = Prefs::createBool("auto", false, "automatically accept default (nonconflicting) actions",
                              "When set to {\\tt true}, this flag causes the user interface to skip asking "
                              "for confirmations on non-conflicting changes.");
  h.height = Prefs::createInt("height", 15, "!height (in lines) of main window in graphical interface",
                              "Used to set the height (in lines) of the main window in the graphical "
                              "user interface.");
  h.expert = Prefs::createBool("expert", false, "*Enable some developers-only functionality in the UI", "");
  h.label = Prefs::createString("label", "", "!provide a descriptive string label for this profile",
                                "Used in a profile to provide a descriptive string documenting its "
                                "settings; the graphical interface shows it in the profile chooser.");
  // A string rather than a number, so that the empty default, no shortcut, stays distinct from the
  // key 0.
  h.key = Prefs::createString("key", "", "!define a keyboard shortcut for this profile (in some UIs)",
                              "Used in a profile to define a numeric key (0-9) that the graphical "
                              "interface uses to select this profile.");
  h.contactquietly = Prefs::createBool("contactquietly", false,
                                       "!suppress the 'contacting server' message during startup",
                                       "If this flag is set, Zintra will skip displaying the "
                                       "`Contacting server' message (which some users find annoying) "
                                       "during startup.");
  // A string because it takes either a number of seconds or the word "watch"; the empty default
  // means a single run.
  h.repeat = Prefs::createString("repeat", "", "!synchronize repeatedly (text interface only)",
                                 "Setting this preference causes the text-mode interface to synchronize "
                                 "repeatedly, rather than doing it just once and stopping.  If the "
                                 "argument is a number, Zintra will pause for that many seconds before "
                                 "beginning again.  When the argument is \\verb|watch|, Zintra relies on "
                                 "a file watcher to notice changes and synchronizes when there are.");
  h.retry = Prefs::createInt("retry", 0, "!re-try failed synchronizations N times (text ui only)",
                             "Setting this preference causes the text-mode interface to try again to "
                             "synchronize updated paths where synchronization fails.  Each such path "
                             "will be tried N times.");
  h.confirmmerge = Prefs::createBool("confirmmerge", false,
                                     "!ask for confirmation before committing results of a merge",
                                     "Setting this preference causes both interfaces to ask for a "
                                     "confirmation before committing the results of a merge (not in "
                                     "batch mode).");
  h.selftest = Prefs::createBool("selftest", false, "!run internal tests and exit",
                                 "Run internal tests and exit.  This option is mostly for developers and "
                                 "must be used carefully: in particular, it will delete the contents of "
                                 "both roots, so that it can install its own files for testing.  This "
                                 "flag only makes sense on the command line.");
  h.showprev = Prefs::createBool("showprev", false, "*Show previous properties, if they differ from current", "");
  // The profile name and the roots.
  h.rest = Prefs::createStringList("rest", "*roots or profile name", "");
  h.testserver = Prefs::createBool("testserver", false, "exit immediately after the connection to the server",
                                   "Setting this flag on the command line causes Zintra to attempt to "
                                   "connect to the remote server and, if successful, print a message and "
                                   "immediately exit.  Useful for debugging installation problems.");
  Prefs::alias(h.testserver, "testServer");

  h.architecture = Remote::registerRootCmd<std::monostate, HostFacts>(
      "architecture", [](std::pair<Fspath, std::monostate>) {
        // Runs on the host that owns the root, so it describes that host, not the caller's; the
        // path it receives plays no part. The three values are all bools, so their order must
        // match the way validateAndFixupPrefs unpacks them: a mix-up would compile.
        return Lwt::return_(HostFacts{Util::osKind() == Util::OsKind::Win32, Osx::isMacOSX(), Util::onCygwin()});
      });
  // Its presence tells a peer that this version knows the Unicode
  // case-sensitive mode.
  h.unicodeCaseSensitive = Remote::registerRootCmd<std::monostate, std::monostate>(
      "_unicodeCaseSensitive_", [](std::pair<Fspath, std::monostate>) { return Lwt::return_(std::monostate{}); });
}

}  // namespace Uicommon
