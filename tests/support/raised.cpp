/*
 * Catches Util::Fatal alone, so an exception of another type goes on to the caller.
 */
#include "support/raised.hpp"

#include <gtest/gtest.h>

namespace TestSupport {

std::string fatalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Util::Fatal& e) {
    return e.text;
  }
  ADD_FAILURE() << "no Util::Fatal raised";
  return "";
}

}  // namespace TestSupport
