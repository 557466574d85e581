// The interface module a link unit hands the driver until its interface is
// built: the driver's own modes (version, manual, preference documentation,
// the server modes) work, and a synchronization is refused plainly.
#pragma once

#include "ui/uicommon.hpp"
#include "zbase/util.hpp"

namespace Linkunit {

// With graphic false the program has the text interface only, whatever
// kind -ui asks for.
inline Uicommon::UiModule uiNotBuilt(Uicommon::uiKind defaultKind, bool graphic) {
  return Uicommon::UiModule{
      [graphic](Uicommon::uiKind kind) {
        bool text = !graphic || kind == Uicommon::uiKind::Text;
        Util::msg("Synchronization is not available yet: this build has no %s interface.\n",
                  text ? "text" : "graphical");
        // The fatal-error statuses: 3 for the text interface, 1 for the
        // graphical one.
        Util::exit(text ? 3 : 1);
      },
      defaultKind};
}

}  // namespace Linkunit
