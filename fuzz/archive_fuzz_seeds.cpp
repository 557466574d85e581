// Writes a seed corpus for the archive-file fuzzer into the directory
// given: archive files as a commit stores them (nothing, a tree of every
// kind, one ordered by another case mode, with and without properties),
// and the same cut short.
#include <cstdio>
#include <string>

#include "seed_writer.hpp"
#include "update_fuzz_support.hpp"

namespace {

Name nm(const char* s) { return Name::fromString(s); }

// The recorded length comes from the contents, so it agrees with the fingerprint; byInode picks
// the kind of stamp, so that the seeds hold both.
Update::archive fileOf(const std::string& contents, bool byInode) {
  Props::t p = Props::templateProps(0644, -1);
  p.length = static_cast<std::int64_t>(contents.size());
  Fileinfo::stamp st = Fileinfo::ByCtime{0.0};
  if (byInode) st = Fileinfo::ByInode{42};
  return Update::ArchiveFile(p, {Fingerprint::string(contents), Fingerprint::t()}, st, Osx::Stamp::NoRess{});
}

// The children are handed over as already sorted, so callers must list them in order, as the tree
// below does with a, d, z and e, l.
Update::archive dirOf(std::vector<std::pair<Name, Update::archive>> kids) {
  return Update::ArchiveDir(Props::templateProps(0755, -1), Update::ChildrenMap::ofSortedVector(std::move(kids)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  update_fuzz::startModules();
  const std::string file = core_fuzz::scratch() + "/ar";
  const std::string mode = Case::ops().modeDesc();
  // Built by count, since a string made from the literal "\0" would end at the NUL and hold
  // nothing. Each magic below is a case mode, this byte, then a number.
  const std::string z(1, '\0');
  const Update::archive tree =
      dirOf({{nm("a"), fileOf("hello", true)},
             {nm("d"), dirOf({{nm("e"), dirOf({})}, {nm("l"), Update::ArchiveSymlink{"../a"}}})},
             {nm("z"), fileOf("", false)}});
  Proplist props = Proplist::add(Update::caseModeKey(), mode, Proplist::empty());
  props = Proplist::add(Update::dirStampKey(), std::int64_t{123456789}, props);
  struct Seed {
    Update::archive a;
    std::string magic;
    Proplist props;
  } seeds[] = {
      {Update::NoArchive{}, mode + z + "1.2", Proplist::empty()},
      {tree, mode + z + "1700000000.4242", props},
      {tree, mode + z + "1.2", Proplist::empty()},
      {dirOf({{nm("B"), fileOf("x", true)}, {nm("a"), fileOf("y", true)}}), "Unicode case insensitive" + z + "1.2",
       props},
  };
  for (const Seed& s : seeds) {
    // The checksum stored is the one checkArchive computes for this same archive. The seeds share
    // one path, so the bytes are read back before the next round overwrites them.
    Update::storeArchiveLocal(file, "g", s.a, Update::checkArchive({}, s.a, 0), s.magic, s.props);
    const std::string bytes = core_fuzz::readFile(file);
    seed_writer::seed(argv[1], bytes);
    // Multiplying before dividing keeps the fraction: 100 bytes are cut to 66.
    seed_writer::seed(argv[1], bytes.substr(0, bytes.size() * 2 / 3));
  }
  return 0;
}
