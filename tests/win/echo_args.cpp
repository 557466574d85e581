// A child for the process tests: writes the arguments it was given, as the
// system's standard parsing of its command line gives them, one per line
// with the length first, so blanks, quotes and empty arguments show.
#include <string>

#include "system/system.hpp"

int main() {
  System::init();
  std::string out;
  std::vector<std::string> args = System::argv();
  for (std::size_t i = 1; i < args.size(); i++) out += std::to_string(args[i].size()) + ":" + args[i] + "\n";
  System::writeAll(1, out.data(), out.size(), "standard output");
  return 0;
}
