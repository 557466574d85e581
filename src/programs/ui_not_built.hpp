// The interface module a link unit hands the driver until its interface is
// built: the driver's own modes (version, manual, preference documentation,
// the server modes) work, -testserver runs the shared start-up with the
// text interface's answers, and a synchronization is refused plainly.
#pragma once

#include <optional>
#include <string>

#include "ui/uicommon.hpp"
#include "ui/uitext.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Linkunit {

// The start-up as the text interface runs it: usage errors print the usage
// help (status 1), the profile is "default", roots are never asked for,
// and a failure ends the run with status 3.
inline void textStartup() {
  Uitext::setWarnPrinterForInitialization();
  try {
    Uicommon::uiInit(
        [](const std::string& text) {
          Util::msg("%s\n%s\n", Uicommon::usageHelpText(), text);
          Util::exit(1);
        },
        [](const std::string&) -> bool {
          Util::msg("%s", Uicommon::usageHelpText());
          Util::exit(1);
        },
        [] {
          Uitext::setWarnPrinter();
          if (Prefs::read(Uitext::silent()))
            Prefs::set(Trace::terse(), true);
          else
            Util::msg("%s\n", Uicommon::contactingServerMsg());
        },
        [] { return std::optional<std::string>("default"); },
        []() -> std::optional<std::string> {
          Util::msg("%s", Uicommon::usageHelpText());
          Util::exit(1);
        },
        []() -> std::optional<std::string> {
          Util::msg("%s", Uicommon::usageHelpText());
          Util::exit(1);
        },
        std::nullopt);
  } catch (...) {
    Uitext::restoreTerminal();
    Util::msg("%s\n", Uicommon::exn2string(std::current_exception()));
    Util::exit(3);
  }
}

inline bool testserverGiven() {
  auto scanned = Prefs::scanCmdLine(Uicommon::usageText());
  return scanned.count("testserver") || scanned.count("testServer");
}

// With graphic false the program has the text interface only, whatever
// kind -ui asks for.
inline Uicommon::UiModule uiNotBuilt(Uicommon::uiKind defaultKind, bool graphic) {
  return Uicommon::UiModule{
      [graphic](Uicommon::uiKind kind) {
        bool text = !graphic || kind == Uicommon::uiKind::Text;
        // The start-up ends the process after -testserver.
        if (text && !graphic && testserverGiven()) textStartup();
        Util::msg("Synchronization is not available yet: this build has no %s interface.\n",
                  text ? "text" : "graphical");
        // The fatal-error statuses: 3 for the text interface, 1 for the
        // graphical one.
        Util::exit(text ? 3 : 1);
      },
      defaultKind};
}

}  // namespace Linkunit
