// The seed corpus writers' one way of writing a seed: DIR/seed0, DIR/seed1,
// ... in the order they are written.  A seed that cannot be written ends
// the writer with status 1, so a fuzzer never starts on half a corpus.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace seed_writer {

inline void seed(const std::string& dir, const std::string& bytes) {
  static int written = 0;
  const std::string path = dir + "/seed" + std::to_string(written++);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace seed_writer
