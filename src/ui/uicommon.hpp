// Uicommon: what the driver needs of the interfaces before any of them runs.
//
// A link unit hands Main::Body one UiModule; the driver picks the kind and
// calls its start.  The usage texts head every report of a wrong command
// line, and exn2string is the text the user sees for an exception that
// ends the run.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "support/codec.hpp"

namespace Uicommon {

enum class uiKind { Text, Graphic };
ZINTRA_CODEC_ENUM(uiKind, uiKind::Graphic);

struct UiModule {
  // Runs the interface until the run is over; in practice it ends the
  // process.
  std::function<void(uiKind)> start;
  // The kind used when -ui is not on the command line.
  uiKind defaultKind;
};

// "Usage: zintra [options]\n    or zintra root1 root2 [options]\n    or
// zintra profilename [options]\n".
const std::string& usageText();
// The usage text and the three lines that point to -help and -doc.
const std::string& usageHelpText();

// The user's message for an exception:
//   the break signal         "Terminated!"
//   Util::Fatal              "Fatal error: <text>"
//   Util::Transient          "Error: <text>"
//   OsError                  "Uncaught unix error: <call> failed[ on "<arg>"]: <message>[ (code N)]\n<backtrace>"
//                            (the code only when the system has no name for it)
//   InvalidArgument          "Invalid argument: <text>\n<backtrace>"
//   anything else            "Uncaught exception <printed form>\n<backtrace>"
// No backtraces are recorded, so those texts end with the line end.
std::string exn2string(const std::exception_ptr& e);

// Module start-up: registers the preference that collects the anonymous
// arguments.
void init();

}  // namespace Uicommon
