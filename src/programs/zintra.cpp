// Link unit of zintra: the driver with the graphical and text interfaces.
// The graphical interface is not built yet: the text interface runs for
// -ui text and where no display is available, and the graphical kind says
// plainly that it is missing.
#include "init_modules.hpp"
#include "programs/ui_not_built.hpp"
#include "ui/main.hpp"
#include "ui/uitext.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  const Uicommon::UiModule text = Uitext::Ui();
  const Uicommon::UiModule graphic = Linkunit::uiNotBuilt(Uicommon::uiKind::Graphic, true);
  Main::Body(Uicommon::UiModule{
      [text, graphic](Uicommon::uiKind kind) {
        if (Uicommon::interfaceToRun(kind) == Uicommon::uiKind::Text)
          text.start(Uicommon::uiKind::Text);
        else
          graphic.start(kind);
      },
      Uicommon::uiKind::Graphic});
  Util::exit(0);
}
