// Test helpers: the text of the error a call raises, for comparing whole
// messages.
#pragma once

#include <functional>
#include <string>

#include "zbase/util.hpp"

namespace TestSupport {

// The text of the E that f raises, or `none` when f returns.
template <class E>
std::string raisedText(const std::function<void()>& f, const std::string& none = "(nothing raised)") {
  try {
    f();
  } catch (const E& e) {
    return e.text;
  }
  return none;
}

// The text of the Util::Transient that f raises, or "(no failure)".
inline std::string transientText(const std::function<void()>& f) {
  return raisedText<Util::Transient>(f, "(no failure)");
}

// The text of the Util::Fatal that f must raise; a test failure and "" when
// it returns.
std::string fatalText(const std::function<void()>& f);

}  // namespace TestSupport
