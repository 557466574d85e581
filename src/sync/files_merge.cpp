// Files: merges through an external program.
#include "sync/files_impl.hpp"

namespace Files {
void detail::initMerge() {}
}  // namespace Files
