// Writes a seed corpus for the transfer fuzzer into the directory given:
// well-formed pieces for both receptions and round trips over files that
// share blocks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "seed_writer.hpp"

namespace {

using seed_writer::seed;

std::string u16(std::size_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string piece(const std::string& p) { return u16(p.size()) + p; }

std::string text(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>("abcdefghij\n"[(i * 7 + seed + i / 13) % 11]);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string old = text(300, 1);
  const std::string lit = std::string("S\x05\x00", 3) + "hello";
  const std::string runs = std::string("B\x01\x00\x00\x02", 5) + std::string("B\x00\x00\x00\x01", 5);
  // Generic reception: literal data over two pieces, then the end.
  seed(dir, std::string(1, '\0') + u16(0) + u16(0) + piece(lit) + piece(lit + "E"));
  // Rsync reception with blocks of 16 bytes of a 300-byte old file.
  seed(dir, std::string(1, '\1') + u16(15) + u16(old.size()) + old + piece(lit + runs) + piece("E"));
  seed(dir, std::string(1, '\1') + u16(99) + u16(old.size()) + old + piece(runs + lit + "E"));
  // Round trips: a 3000-byte old file with a change in the middle, at the
  // front, and none.
  const std::string big = text(3000, 2);
  seed(dir, std::string(1, '\2') + u16(big.size()) + big + u16(1500) + u16(1600) + "a changed middle");
  seed(dir, std::string(1, '\2') + u16(big.size()) + big + u16(0) + u16(0) + "X");
  seed(dir, std::string(1, '\2') + u16(big.size()) + big + u16(3000) + u16(3000));
  seed(dir, std::string(1, '\2') + u16(0) + u16(0) + u16(0) + text(900, 3));
  return 0;
}
