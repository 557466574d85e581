// The calls of the fuzzed modules into the file-watcher clients, which the
// clang build leaves out (clang 14 cannot compile them): no watcher runs
// under a fuzzer, so there is nothing to tell and nothing to hear.
#include "fs/fswatch.hpp"
#include "update/fswatchold.hpp"

namespace Fswatch {
bool running() { return false; }
void scanDirectory(const Path&) {}
void followLink(const Path&) {}
ScanGuard::ScanGuard(const std::string&, const Fspath&, const Path&) {}
ScanGuard::~ScanGuard() {}
}  // namespace Fswatch

namespace Fswatchold {
bool start(const std::string&, const Fspath&) { return false; }
std::vector<Path> getChanges(const std::string&) { return {}; }
}  // namespace Fswatchold
