// The graphical start: the interface module of zintra, the choice between
// the two interfaces, and the start-up sequence before GTK+'s main loop.
#include "fs/os.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "ui/uitext.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

void startGraphical() {
  try {
    Util::setWarnPrinter(warningPrinter);
    Gtkglue::setExceptionHandler(callbackExceptionHandler);
    // The pump runs whenever an action keeps the scheduler running; its
    // promise never resolves (the scheduler holds its sleeping frame).
    Lwt::Promise<Lwt::Unit> pump = tick();
    (void)pump;
    Os::createZintraDir();
    scanProfiles();
    MainWindow& w = createToplevelWindow();
    Uicommon::uiInit(
        fatalError, [](const std::string& text) -> bool { fatalError(text); }, displayWaitMessage,
        [] { return getProfile(true); }, getFirstRoot, getSecondRoot,
        Remote::TerminalDialog([](const std::string& rootText) {
          return std::function<std::string(const std::string&)>(
              [rootText](const std::string& prompt) { return getPassword(rootText, prompt); });
        }));
    w.startup();
    gtk_main();
  } catch (const Util::Transient& t) {
    fatalError(t.text);
  } catch (const Util::Fatal& f) {
    fatalError(f.text);
  } catch (...) {
    fatalError(Uicommon::exn2string(std::current_exception()));
  }
  Util::exit(0);
}

Uicommon::UiModule Ui() {
  return Uicommon::UiModule{[](Uicommon::uiKind kind) {
                              // Where no display can be opened the text
                              // interface runs, as without DISPLAY.
                              if (Uicommon::interfaceToRun(kind) == Uicommon::uiKind::Text || !initGtk())
                                Uitext::start(Uicommon::uiKind::Text);
                              startGraphical();
                            },
                            Uicommon::uiKind::Graphic};
}

}  // namespace Uigtk2
