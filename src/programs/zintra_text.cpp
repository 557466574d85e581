// Link unit of zintra-text: the driver with the text interface only.
#include "init_modules.hpp"
#include "ui/main.hpp"
#include "ui/uitext.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  Main::Body(Uitext::Ui());
  Util::exit(0);
}
