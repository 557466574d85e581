/*
 * Turns backslashes into slashes and strips slashes from the end of a string; each helper leaves
 * its argument untouched.
 */
#include "fs/fileutil.hpp"

#include <algorithm>

namespace Fileutil {

std::string backslashes2forwardslashes(const std::string& s) {
  std::string out = s;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string removeTrailingSlashes(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == '/') --end;
  return s.substr(0, end);
}

}  // namespace Fileutil
