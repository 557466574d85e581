#include "init_modules.hpp"

#include "support/zutil.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

void initModules() {
  static bool done = false;
  if (done) return;
  done = true;
  // Subsystem order: foundation first.
  Util::init();
  Prefs::init();
  Trace::init();
  Zutil::init();
}
