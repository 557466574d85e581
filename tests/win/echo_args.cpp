// A child for the process tests: writes the arguments it was given, as the
// system's standard parsing of its command line gives them, one per line
// with the length first, so blanks, quotes and empty arguments show.
// With the single argument --cat it copies its standard input to its
// standard output instead, until the input ends.
#include <string>

#include "system/system.hpp"
#include "system/system_impl.hpp"

int main() {
  System::init();
  std::vector<std::string> args = System::argv();
  if (args.size() == 2 && args[1] == "--cat") {
    char buf[8192];
    while (std::size_t n = System_impl::readFd(0, buf, sizeof buf)) System::writeAll(1, buf, n, "standard output");
    return 0;
  }
  std::string out;
  for (std::size_t i = 1; i < args.size(); i++) out += std::to_string(args[i].size()) + ":" + args[i] + "\n";
  System::writeAll(1, out.data(), out.size(), "standard output");
  return 0;
}
