// Uicommon: what both interfaces share.
//
// A link unit hands Main::Body one UiModule; the driver picks the kind and
// calls its start.  The usage texts head every report of a wrong command
// line, and exn2string is the text the user sees for an exception that
// ends the run.  Both interfaces start a run through uiInit, show items in
// the words of the item texts below, record ignore patterns through
// addIgnorePattern and end with an exitCode.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fs/common.hpp"
#include "fs/path.hpp"
#include "lwt/lwt.hpp"
#include "remote/remote.hpp"
#include "support/codec.hpp"
#include "support/zutil.hpp"
#include "sync/recon.hpp"
#include "update/update.hpp"
#include "zbase/prefs.hpp"

namespace Uicommon {

enum class uiKind { Text, Graphic };
ZINTRA_CODEC_ENUM(uiKind, uiKind::Graphic);

struct UiModule {
  // Runs the interface until the run is over; in practice it ends the
  // process.
  std::function<void(uiKind)> start;
  // The kind used when -ui is not on the command line.
  uiKind defaultKind;
};

// The interface zintra runs for the kind the driver chose: the graphical
// one only where a display is available (always on Windows; elsewhere when
// DISPLAY is set and not empty), the text one otherwise.
uiKind interfaceToRun(uiKind chosen);

// "Usage: zintra [options]\n    or zintra root1 root2 [options]\n    or
// zintra profilename [options]\n".
const std::string& usageText();
// The usage text and the three lines that point to -help and -doc.
const std::string& usageHelpText();

// The user's message for an exception:
//   the break signal         "Terminated!"
//   Util::Fatal              "Fatal error: <text>"
//   Util::Transient          "Error: <text>"
//   OsError                  "Uncaught unix error: <call> failed[ on "<arg>"]: <message>[ (code N)]\n<backtrace>"
//                            (the code only when the system has no name for it)
//   InvalidArgument          "Invalid argument: <text>\n<backtrace>"
//   anything else            "Uncaught exception <printed form>\n<backtrace>"
// No backtraces are recorded, so those texts end with the line end.
std::string exn2string(const std::exception_ptr& e);

// ================================================================ start-up
//
// uiInit is the start of a run shared by both interfaces: the anonymous
// arguments, the profile, the roots, the connections, the hosts' facts and
// the preferences on the server.  initPrefs is its middle part, called
// again by the graphical interface for every profile it loads.

using ShowError = std::function<void(const std::string&)>;
using AskRetryOrQuit = std::function<bool(const std::string&)>;
using DisplayWaitMessage = std::function<void()>;
using GetProfile = std::function<std::optional<std::string>()>;
using GetRoot = std::function<std::optional<std::string>()>;

// The whole start-up.  Returns when the interface is to go on with update
// detection; ends the process (Util::exit) for too many roots or a missing
// profile (showError, then status 1), when the user gives up at a prompt
// (status 0), after -testserver (status 0) and after -selftest (status 0).
// Other failures (Util::Fatal and the rest) propagate to the interface.
void uiInit(ShowError showError, AskRetryOrQuit askRetryOrQuit, DisplayWaitMessage displayWaitMessage,
            GetProfile getProfile, GetRoot getFirstRoot, GetRoot getSecondRoot,
            std::optional<Remote::TerminalDialog> terminalDialog);

// Loads profile `profileName` and the command line, obtains and connects
// the roots and prepares both hosts.  Every call but the first starts from
// the defaults.
void initPrefs(const std::string& profileName, DisplayWaitMessage displayWaitMessage, GetRoot getFirstRoot,
               GetRoot getSecondRoot, std::optional<Remote::TerminalDialog> terminalDialog);

// Gathers every host's facts ("architecture") and adapts the file-system
// preferences; `fat` changes only what the user did not set.
Lwt::Promise<Lwt::Unit> validateAndFixupPrefs();

// Asks for both roots (none: exit 0), installs them and appends them to the
// current profile.
void promptForRoots(GetRoot getFirstRoot, GetRoot getSecondRoot);

// A fresh directory (mode 0700) named <tmpdir>/<pattern>.XXXXXX, tmpdir
// from TMPDIR or /tmp; Util::Fatal when it cannot be made.
std::string makeTempDir(const std::string& pattern);

// "Zintra <version>: Contacting server..."
std::string contactingServerMsg();

// Host facts: (runs Windows, runs Mac OS X, runs under Cygwin).
using HostFacts = std::tuple<bool, bool, bool>;
// The root command "architecture".
Lwt::Promise<HostFacts> architecture(Common::root r);

// Preferences registered here.
const Prefs::Pref<bool>& autoPref();            // "auto"
const Prefs::Pref<std::int64_t>& heightPref();  // "height"
const Prefs::Pref<bool>& expertPref();          // "expert"
const Prefs::Pref<std::string>& labelPref();    // "label"
const Prefs::Pref<std::string>& keyPref();      // "key"
const Prefs::Pref<bool>& contactquietly();      // "contactquietly"
const Prefs::Pref<std::string>& repeatPref();   // "repeat"
const Prefs::Pref<std::int64_t>& retryPref();   // "retry"
const Prefs::Pref<bool>& confirmmerge();        // "confirmmerge"
const Prefs::Pref<bool>& selftest();            // "selftest"
const Prefs::Pref<bool>& showprev();            // "showprev"
const Prefs::Pref<std::vector<std::string>>& rest();  // "rest"
const Prefs::Pref<bool>& testserver();          // "testserver", alias "testServer"

// The self-test routine; replaced by the self-tests' module at start-up.
std::function<void()>& selfTestHook();

// Operations of later stages of a run that start-up and the item texts
// call.  The defaults do nothing (initBackups, processCommitLogs), answer
// that no archives existed (archivesExisted), report no backup directory
// (backupdir) or refuse (diff: Util::Transient "Showing differences is not
// available in this build").  The modules that own them install theirs at
// start-up.
using DiffDisplay = std::function<void(const std::string& title, const std::string& text)>;
struct Seams {
  std::function<void()> initBackups;        // Stasher.initBackups, on every host
  std::function<void()> processCommitLogs;  // Files.processCommitLogs, on every host
  std::function<bool()> archivesExisted;    // Update.archivesExisted
  std::function<std::string()> backupdir;   // the value of Stasher's "backupdir"
  std::function<void(Common::root, Path, Common::updateInfo, Common::root, Path, Common::updateInfo, DiffDisplay,
                     Zutil::ItemId)>
      diff;  // Files.diff, run to completion
};
Seams& seams();

// Tests only: the next initPrefs counts as the first call again, and the
// command-line roots are forgotten.
void resetStartupForTests();

// ================================================================ item texts

enum class DisplayKind { ShowError, ShowMerge, ShowSkip, ShowLeftToRight, ShowRightToLeft };
struct displayAction {
  DisplayKind kind;
  bool partial = false;  // meaningful for ShowSkip, ShowLeftToRight, ShowRightToLeft
  bool operator==(const displayAction&) const = default;
};

// The eight-character status of a replica; an impossible combination is
// Util::Fatal (internal error).
std::string replicaContent2shortString(const Common::replicaContent& rc);
// The 17-character label, sep and the properties (see the table in the
// source).
std::string replicaContent2string(const Common::replicaContent& rc, const std::string& sep);
displayAction direction2action(bool partial, const Common::direction& d);
// The five-character arrow.
std::string action2niceString(const displayAction& a);
// "/" for the root; otherwise three blanks per leading name shared with
// prev, then the rest of path.
std::string displayPath(const Path& prev, const Path& path);
// (replica 1 status, arrow, replica 2 status, indented path).
std::vector<std::string> reconItem2stringList(const Path& prev, const Common::reconItem& ri);
// "<status1> <arrow> <status2> <statusText> <path>".
std::string reconItem2string(const Path& prev, const Common::reconItem& ri, const std::string& statusText);
// The short names of the two roots, each exactly width characters.
std::pair<std::string, std::string> roots2niceStrings(int width, const std::pair<Common::root, Common::root>& roots);
// The header line above the items, for the installed roots.
std::string roots2string();
std::string details2string(const Common::reconItem& ri, const std::string& sep);
std::string dangerousPathMsg(const std::vector<Path>& paths);
// Shows the differences of an item's two files through display; problems
// and Util::Transient failures go to error as texts.
void showDiffs(const Common::reconItem& ri, DiffDisplay display, std::function<void(const std::string&)> error,
               Zutil::ItemId id);

// ================================================================ ignore patterns

// "{", s with a backslash before each of * , ? [ \ { and }, then "}"; the
// closing square bracket is left alone.
std::string quote(const std::string& s);
std::string ignorePath(const Path& p);
// p must have a final name (InvalidArgument otherwise).
std::string ignoreName(const Path& p);
std::string ignoreExt(const Path& p);
// Refuses the root path's pattern (Util::Transient "Can't ignore the root
// path!"); otherwise ignores it now, appends it to the profile, shows the
// confirmation as the status and sends the preferences to the server.
void addIgnorePattern(const std::string& pattern);

// ================================================================ exit statuses

namespace exitStatus {
constexpr int allDone = 0;
constexpr int someSkipped = 1;
constexpr int someFailed = 2;
constexpr int fatalError = 3;
}  // namespace exitStatus
int exitCode(bool skipped, bool failed);

// ================================================================ detection

// Reconciles what update detection found (Update::findUpdatesOnPaths) with
// partial results allowed, as both interfaces do.
Recon::reconcileResult reconcileFound(std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> found);

// Module start-up: the preferences above and the root commands
// "architecture" and "_unicodeCaseSensitive_".
void init();

}  // namespace Uicommon
