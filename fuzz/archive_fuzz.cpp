// libFuzzer target: the archive file, read as a run reads a root's main
// archive (Update::loadArchiveLocal).  The input is the file's contents.
// Every outcome must be one the loader promises: no archive after one
// header warning, the damaged-archive error, or an archive whose children
// maps are in order; and an archive read must be written back and read
// back the same (archive, checksum, magic, properties).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/case.hpp"
#include "update_fuzz_support.hpp"

namespace {

std::vector<std::string>& warnings() {
  static std::vector<std::string> w;
  return w;
}

bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  update_fuzz::startModules();
  Util::setWarnPrinter([](const std::string& w) { warnings().push_back(w); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string file = core_fuzz::scratch() + "/ar";
  const std::string again = core_fuzz::scratch() + "/ar-again";
  core_fuzz::writeFile(file, bytes);
  warnings().clear();

  std::optional<Update::LoadedArchive> l;
  try {
    l = Update::loadArchiveLocal(file, "g");
  } catch (const Util::Fatal& e) {
    if (!startsWith(e.text, "Archive file seems damaged (") ||
        !endsWith(e.text, "): throw away archives on both machines and try again"))
      std::abort();
    if (!warnings().empty()) std::abort();
    return 0;
  }
  if (!l) {
    // The file is there: only a header of another format or root is
    // answered with no archive, after its warning.
    if (warnings().size() != 1) std::abort();
    if (!startsWith(warnings()[0], "Archive format mismatch: found\n") &&
        !startsWith(warnings()[0], "Archive mismatch: found\n"))
      std::abort();
    return 0;
  }
  if (!warnings().empty()) std::abort();
  // An archive of this case mode has been checked; its checksum walk
  // validates every children map again.
  if (Update::archiveMode(l->magic) == Case::ops().modeDesc()) (void)Update::checkArchive({}, l->arch, 0);

  Update::storeArchiveLocal(again, "g", l->arch, l->checksum, l->magic, l->props);
  std::optional<Update::LoadedArchive> back = Update::loadArchiveLocal(again, "g");
  if (!back || back->checksum != l->checksum || back->magic != l->magic ||
      Update::encodeArchiveProps(back->props) != Update::encodeArchiveProps(l->props))
    std::abort();
  // Bit for bit: a damaged time may be a NaN, which no comparison of values
  // finds equal to itself.
  Codec::Writer first, second;
  Update::encodeArchive(first, l->arch);
  Update::encodeArchive(second, back->arch);
  if (first.str() != second.str()) std::abort();
  return 0;
}
