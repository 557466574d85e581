// The Windows system's path and command-line rules, as plain string
// functions, built on every platform so that they are tested everywhere.
#include "system/system_impl.hpp"

namespace System_impl {

std::string extendedPath(const std::string& path, bool longPaths) {
  if (!longPaths) return path;
  auto fix = [](std::string s) {
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  };
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  const bool drive = path.size() >= 3 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':' &&
                     sep(path[2]);
  if (drive) return fix("\\\\?\\" + path);
  // Two separators, a host, a separator, a share, a separator.
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    std::size_t host = 2, hostEnd = host;
    while (hostEnd < path.size() && !sep(path[hostEnd])) hostEnd++;
    if (hostEnd > host && hostEnd < path.size()) {
      std::size_t share = hostEnd + 1, shareEnd = share;
      while (shareEnd < path.size() && !sep(path[shareEnd])) shareEnd++;
      if (shareEnd > share && shareEnd < path.size()) return fix("\\\\?\\UNC" + path.substr(1));
    }
  }
  return path;
}

std::string make_cmdline(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i > 0) line += ' ';
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        backslashes++;
        continue;
      }
      if (c == '"') line.append(2 * backslashes + 1, '\\');
      else line.append(backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');  // before the closing quote
    line += '"';
  }
  return line;
}

}  // namespace System_impl
