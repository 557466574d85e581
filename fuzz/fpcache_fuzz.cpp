// libFuzzer target: the fingerprint cache file, read as a scan starts
// (Fpcache::init).  Reading never fails, whatever the bytes: the new cache
// file is started in its place (the header alone), and what the scan saves
// into it after such a load is read back by the next scan: a saved entry
// is found again.
//
// Input: byte 0 picks how the rest becomes the old cache file.
//   even: as it is.
//   odd: with the digests of every chunk made right, so that mutated
//     chunk headers and bodies reach the decoder behind the checksums.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system/digest.hpp"
#include "update_fuzz_support.hpp"

namespace {

// The bytes with each chunk's two digests recomputed; a chunk's length is
// read from its header and cut to what is there.
std::string withGoodDigests(const std::string& in) {
  std::size_t pos = in.find('\n');
  if (pos == std::string::npos) return in;
  std::string out = in.substr(0, ++pos);
  constexpr std::size_t digests = 32, head = Fpcache::chunkHeaderSize;
  while (in.size() - pos >= digests + head) {
    const std::string header = in.substr(pos + digests, head);
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(header[Codec::tag.size() + i]);
    const std::size_t left = in.size() - pos - digests - head;
    const std::size_t len = n < left ? static_cast<std::size_t>(n) : left;
    const std::string part = header + in.substr(pos + digests + head, len);
    out += Digest::string(header) + Digest::string(part) + part;
    pos += digests + head + len;
  }
  return out + in.substr(pos);
}

const Os::fullfingerprint& fake() {
  static const Os::fullfingerprint f{Fingerprint::string("not the contents"), Fingerprint::t()};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  update_fuzz::startModules();
  // Files written here are never "of the current second".
  Fileinfo::setClockForTests([] { return 4e9; }, [] {});
  System::mkdir(core_fuzz::scratch() + "/root", 0700);
  core_fuzz::writeFile(core_fuzz::scratch() + "/root/f", "contents");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string cache = core_fuzz::scratch() + "/fp";
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  core_fuzz::writeFile(cache, data[0] % 2 ? withGoodDigests(rest) : rest);
  const Fspath root = Fspath::fromTrusted(core_fuzz::scratch() + "/root");
  const Path f = Path::fromString("f");

  Fpcache::init(true, false, cache);
  if (!Fpcache::isOpen() || core_fuzz::readFile(cache) != std::string(Fpcache::header) + "\n") std::abort();
  const Fileinfo::t info = Fileinfo::get(false, root, f);
  Fpcache::save(f, Fpcache::FpcacheEntry{info.props, fake(), Fileinfo::stampOf(info), Osx::stamp(info.macInfo)});
  Fpcache::finish();

  // The next scan finds the entry: the lookup answers the saved
  // fingerprint, not the file's own.
  Fpcache::init(true, false, cache);
  if (Fpcache::fingerprint(true, root, f, info, std::nullopt).fingerprint != fake()) std::abort();
  Fpcache::finish();
  return 0;
}
