// Link unit of zintra: the driver with the graphical interface, which
// hands over to the text interface for -ui text or without a display.
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "init_modules.hpp"
#include "ui/main.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  Uigtk2::init();
  Main::Body(Uigtk2::Ui());
  Util::exit(0);
}
