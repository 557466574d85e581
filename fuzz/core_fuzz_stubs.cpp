// The one call of the fuzzed modules into the file-watcher client, which
// the clang build leaves out: no watcher runs under a fuzzer, so there is
// nothing to tell it.
#include "fs/fswatch.hpp"

namespace Fswatch {
void followLink(const Path&) {}
}  // namespace Fswatch
