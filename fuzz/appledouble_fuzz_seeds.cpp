// Writes a seed corpus for the AppleDouble fuzzer into the directory given:
// companions as this system writes them, and a few with their entries
// moved about.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/osx.hpp"
#include "seed_writer.hpp"

namespace {

using seed_writer::seed;

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string finder(32, '\0');
  finder.replace(0, 8, "TEXTttxt");
  const std::string header = Osx::appleDoubleHeader(finder, 286);
  seed(dir, header + Osx::blankRessFork());
  std::string fork = Osx::appleDoubleHeader(finder, 40) + std::string(40, 'r');
  seed(dir, fork);
  // Entries pointing elsewhere, and a short header.
  std::string moved = fork;
  put32(moved, 26 + 4, 60);
  seed(dir, moved);
  seed(dir, header.substr(0, 40));
  seed(dir, std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) + std::string(16, '\0') + std::string("\x00\x00", 2));
  return 0;
}
