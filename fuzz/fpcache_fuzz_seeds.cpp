// Writes a seed corpus for the fingerprint-cache fuzzer into the directory
// given: cache files as scans write them (no chunk, one, several with keys
// compressed across them) and the same cut short, each in both of the
// fuzzer's modes.
#include <cstdio>
#include <string>

#include "seed_writer.hpp"
#include "update_fuzz_support.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  update_fuzz::startModules();
  const std::string cache = core_fuzz::scratch() + "/fp";
  auto entry = [](std::int64_t length, const std::string& contents) {
    return Fpcache::FpcacheEntry{Props::setLength(Props::dummy(), length),
                                 {Fingerprint::string(contents), Fingerprint::t()}, Fileinfo::ByInode{7},
                                 Osx::Stamp::NoRess{}};
  };
  struct Seed {
    std::vector<const char*> paths;
    std::int64_t length;  // of each entry; 200 MiB ends a chunk at every entry
  } seeds[] = {
      {{}, 0},
      {{"f"}, 8},
      {{"a/b/c", "a/b/d", "a/x"}, 1},
      {{"a/b/c", "a/b/d", "a/x", "b"}, 200LL << 20},
  };
  for (const Seed& s : seeds) {
    Fpcache::init(true, false, cache);
    for (const char* p : s.paths) Fpcache::save(Path::fromString(p), entry(s.length, p));
    Fpcache::finish();
    // Byte 0 of a seed: 0 takes the rest as it is, 1 with its digests
    // made right.
    for (const std::string mode : {std::string(1, '\0'), std::string(1, '\1')}) {
      const std::string bytes = mode + core_fuzz::readFile(cache);
      seed_writer::seed(argv[1], bytes);
      if (bytes.size() > 40) seed_writer::seed(argv[1], bytes.substr(0, bytes.size() - 9));
    }
  }
  return 0;
}
