#include "init_modules.hpp"

#include "support/zutil.hpp"
#include "system/system.hpp"
#include "zbase/trace.hpp"
#include "fs/case.hpp"
#include "zbase/util.hpp"

void initModules() {
  static bool done = false;
  if (done) return;
  done = true;
  // Subsystem order: foundation first.
  Util::init();
  System::init();
  Trace::init();
  Zutil::init();
  // Subsystem 2: the file-system model.
  Case::init();
}
