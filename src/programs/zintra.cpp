// Link unit of zintra: the driver with the graphical and text interfaces.
#include "init_modules.hpp"
#include "programs/ui_not_built.hpp"
#include "ui/main.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  // The graphical interface (and the text one for -ui text) plug in here
  // once they are built.
  Main::Body(Linkunit::uiNotBuilt(Uicommon::uiKind::Graphic, true));
  Util::exit(0);
}
