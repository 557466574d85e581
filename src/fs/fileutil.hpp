// Fileutil: the two string helpers that normalise path separators.
#pragma once

#include <string>

namespace Fileutil {

// s itself when it holds no '\', else a copy with every '\' made '/'.
std::string backslashes2forwardslashes(const std::string& s);
// s without all its trailing '/' ("a//" -> "a", "/" -> "").
std::string removeTrailingSlashes(const std::string& s);

}  // namespace Fileutil
