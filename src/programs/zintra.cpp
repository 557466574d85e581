// Link unit of zintra: the driver with the graphical and text interfaces.
#include "init_modules.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  Util::msg("%s\n", "zintra: the synchronizer is not built yet");
  Util::exit(2);
}
