// Test helper: the bytes the heap holds for the program right now, as the
// allocator counts them (the sanitizer's allocator when it runs, else
// glibc's).  For checks that an operation's memory does not follow a size
// that outside input claims.
#pragma once

#include <cstddef>

namespace TestSupport {

std::size_t heapInUse();

}  // namespace TestSupport
