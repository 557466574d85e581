// Writes a seed corpus for the root-string fuzzer into the directory given.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "seed_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const char* roots[] = {"dir", "/abs/dir", "c:/dir", "//host/share/x", "file:///tmp/x", "ssh://host/path",
                         "ssh://user@host:2222//abs", "rsh://u@h/p", "socket://host:4000/x", "ssh://[::1]:22/d",
                         "ssh://host", "nosuch://x", "socket://h:1", "."};
  for (const char* r : roots) seed_writer::seed(argv[1], r);
  return 0;
}
