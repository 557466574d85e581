// Link unit of zintra-text: the driver with the text interface only.
#include "init_modules.hpp"
#include "programs/ui_not_built.hpp"
#include "ui/main.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  // The text interface plugs in here once it is built.
  Main::Body(Linkunit::uiNotBuilt(Uicommon::uiKind::Text, false));
  Util::exit(0);
}
