// Writes a seed corpus for the root-string fuzzer into the directory given.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const char* roots[] = {"dir", "/abs/dir", "c:/dir", "//host/share/x", "file:///tmp/x", "ssh://host/path",
                         "ssh://user@host:2222//abs", "rsh://u@h/p", "socket://host:4000/x", "ssh://[::1]:22/d",
                         "ssh://host", "unison://x", "socket://h:1", "."};
  int n = 0;
  for (const char* r : roots) {
    const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    std::fputs(r, f);
    std::fclose(f);
  }
  return 0;
}
