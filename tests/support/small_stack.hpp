// Test fixture: run a function on a thread with a small stack, where an
// operation that recursed once per element of a big input would overflow.
#pragma once

#include <functional>

namespace TestSupport {

// Runs fn on a thread with a 1 MiB stack and rethrows what it raised.
void onSmallStack(const std::function<void()>& fn);

}  // namespace TestSupport
