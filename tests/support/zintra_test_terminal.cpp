// The console primitives of the text interface in a process of their own,
// for the tests that drive them through a pseudo-terminal:
//   zintra_test_terminal answers   raw mode when standard input is a
//                                  terminal ("mode raw" or "mode line"), then
//                                  each answer as "[a]" until the answer q
//   zintra_test_terminal fatal     the same start, then a fatal error
//   zintra_test_terminal warn      the same start, the interactive warning
//                                  printer, a warning, then "went on"
//   zintra_test_terminal warnbatch the same in batch mode
//   zintra_test_terminal startwarn a warning under the start-up printer
// Failures end the process through the driver's handler (status 1); the
// normal end goes through Util::exit (status 0).
#include <string>

#include "init_modules.hpp"
#include "remote/globals.hpp"
#include "zbase/prefs.hpp"
#include "ui/main.hpp"
#include "ui/uitext.hpp"
#include "zbase/util.hpp"

int main(int argc, char** argv) {
  initModules();
  std::string mode = argc > 1 ? argv[1] : "";
  Main::catch_all([&] {
    Uitext::setupTerminal();
    Uitext::alwaysDisplay(Uitext::inRawMode() ? "mode raw\n" : "mode line\n");
    if (mode == "fatal") throw Util::Fatal("boom");
    if (mode == "startwarn") Uitext::setWarnPrinterForInitialization();
    if (mode == "warn" || mode == "warnbatch") {
      if (mode == "warnbatch") Prefs::set(Globals::batch(), true);
      Uitext::setWarnPrinter();
    }
    if (mode != "answers") {
      Util::warn("careful\n");
      Uitext::alwaysDisplay("went on\n");
      return;
    }
    for (;;) {
      std::string a = Uitext::getInput();
      Uitext::alwaysDisplay("[" + a + "]\n");
      if (a == "q") break;
    }
  });
  Util::exit(0);
}
