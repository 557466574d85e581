// Trace: debug lines by category, user messages, status lines and the log.
//
// The interfaces decide how messages and status lines are shown by
// replacing the message displayer and the status formatter.
#pragma once

#include <functional>
#include <string>

namespace Trace {

enum class msgKind { PlainMessage, MajorStatus, MinorStatus, LogLine };

// Shows a message text; by default a line on standard error through Util.
using MessageDisplayer = std::function<void(const std::string&)>;
void setMessageDisplayer(MessageDisplayer d);
void defaultMessageDisplayer(const std::string& text);

// (major text, minor text) -> the text to show.
using StatusFormatter = std::function<std::string(const std::string&, const std::string&)>;
void setStatusFormatter(StatusFormatter f);
std::string defaultStatusFormatter(const std::string& major, const std::string& minor);

// Whether log lines are also shown on the console.
void setEchoLog(bool on);
bool echoLog();

void status(const std::string& text);
void statusMinor(const std::string& text);
void statusDetail(const std::string& text);

void init();

}  // namespace Trace
