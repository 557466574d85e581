#include "zbase/trace.hpp"

#include "zbase/util.hpp"

namespace Trace {

namespace {
struct State {
  MessageDisplayer displayer = defaultMessageDisplayer;
  StatusFormatter formatter = defaultStatusFormatter;
  bool echoLog = true;
  std::string major, minor;
};
State& state() {
  static State s;
  return s;
}
void showStatus() {
  auto& s = state();
  s.displayer(s.formatter(s.major, s.minor));
}
}  // namespace

void setMessageDisplayer(MessageDisplayer d) { state().displayer = std::move(d); }
void defaultMessageDisplayer(const std::string& text) { Util::msgText(text + "\n"); }

void setStatusFormatter(StatusFormatter f) { state().formatter = std::move(f); }
std::string defaultStatusFormatter(const std::string& major, const std::string& minor) {
  return major + " " + minor;
}

void setEchoLog(bool on) { state().echoLog = on; }
bool echoLog() { return state().echoLog; }

void status(const std::string& text) {
  state().major = text;
  state().minor.clear();
  showStatus();
}

void statusMinor(const std::string& text) {
  state().minor = text;
  showStatus();
}

void statusDetail(const std::string& text) { statusMinor(text); }

void init() {}

}  // namespace Trace
