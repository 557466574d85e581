// Link unit of zintra-text: the driver with the text interface only.
#include "init_modules.hpp"
#include "zbase/util.hpp"

int main(int, char**) {
  initModules();
  Util::msg("%s\n", "zintra-text: the synchronizer is not built yet");
  Util::exit(2);
}
