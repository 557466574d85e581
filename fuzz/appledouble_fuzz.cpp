// libFuzzer target: the AppleDouble companion header, read as update
// detection and the copy code read it (Osx::getFileInfos, Osx::openRessIn).
// The input is the companion's contents.  Each outcome is checked against a
// reference reading of the format: a malformed header must be refused with
// its reason, a good one must give the Finder information and the fork's
// place and bytes that the header names.
#include <cstdint>
#include <optional>
#include <string>

#include "core_fuzz_support.hpp"

namespace {

struct Entry {
  std::int64_t offset, length;
};
struct Reading {
  std::string malformed;  // the reason; empty when the header is good
  std::optional<Entry> rsrc, finfo;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

Reading reference(const std::string& s) {
  Reading r;
  if (s.size() < 26) return {"truncated"};
  if (s.compare(0, 4, std::string("\x00\x05\x16\x07", 4)) != 0) return {"bad magic number"};
  if (s.compare(4, 4, std::string("\x00\x02\x00\x00", 4)) != 0) return {"bad version"};
  const std::size_t n = static_cast<std::uint8_t>(s[24]) << 8 | static_cast<std::uint8_t>(s[25]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 26 + 12 * i;
    if (at + 12 > s.size()) return {"truncated"};
    const std::uint32_t id = be32(s, at);
    if (id != 2 && id != 9) continue;
    const Entry e{be32(s, at + 4), be32(s, at + 8)};
    if (e.offset + e.length > static_cast<std::int64_t>(s.size())) return {"truncated"};
    (id == 2 ? r.rsrc : r.finfo) = e;
  }
  if (r.finfo && r.finfo->length < 32) r.malformed = "bad finder info";
  return r;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core_fuzz::startModules();
  Prefs::set(Osx::rsrcAux(), true);
  core_fuzz::writeFile(core_fuzz::scratch() + "/f", "data");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string& dir = core_fuzz::scratch();
  core_fuzz::writeFile(dir + "/._f", bytes);
  const Fspath root = Fspath::fromTrusted(dir);
  const Path file = Path::fromString("f");
  const Reading want = reference(bytes);

  std::optional<Osx::fileInfos> got;
  std::string refusal;
  try {
    got = Osx::getFileInfos(root, file, Fileinfo::typ::FILE);
  } catch (const Util::Transient& t) {
    refusal = t.text;
  }
  if (!want.malformed.empty()) {
    if (got || !endsWith(refusal, "is malformed: " + want.malformed)) std::abort();
  } else {
    if (!got) std::abort();
    const std::string block =
        want.finfo ? bytes.substr(static_cast<std::size_t>(want.finfo->offset), 32) : std::string(32, '\0');
    if (got->finderInfo != Osx::finderInfoString(block, true)) std::abort();
    // The blank fork a companion is created with counts as none.
    const bool blank = want.rsrc && want.rsrc->length == 286 &&
                       bytes.compare(static_cast<std::size_t>(want.rsrc->offset) + 16, 46,
                                     "This resource fork intentionally left blank   ") == 0;
    const auto* fork = std::get_if<Osx::AppleDoubleFork>(&got->forkInfo);
    if (want.rsrc && want.rsrc->length > 0 && !blank) {
      if (!fork || fork->length != want.rsrc->length || fork->offset != want.rsrc->offset) std::abort();
    } else if (!std::holds_alternative<Osx::NoRess>(got->forkInfo)) {
      std::abort();
    }
  }

  // The fork's bytes, from where the header says they are.
  try {
    System::in_chan ch = Osx::openRessIn(root, file);
    if (!want.malformed.empty() && want.malformed != "bad finder info") std::abort();
    if (!want.rsrc) std::abort();
    std::string fork(static_cast<std::size_t>(want.rsrc->length), '\0');
    ch->really_input(fork.data(), fork.size());
    ch->close();
    if (fork != bytes.substr(static_cast<std::size_t>(want.rsrc->offset), fork.size())) std::abort();
  } catch (const Util::Transient& t) {
    const bool refused = !want.malformed.empty() && want.malformed != "bad finder info";
    if (!refused && want.rsrc) std::abort();
    if (!refused && t.text != "No resource fork found") std::abort();
  }
  return 0;
}
