#include "init_modules.hpp"

#include "lwt/lwt_unix.hpp"
#include "support/zutil.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

void initModules() {
  static bool done = false;
  if (done) return;
  done = true;
  // Subsystem order: foundation first.
  Util::init();
  Trace::init();
  Zutil::init();
  Lwt_unix::init();
}
