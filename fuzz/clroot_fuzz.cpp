// libFuzzer target: the root-string parser.  Any text is either refused
// with one of the parser's own errors or parsed into a root whose text form
// reads back as the same root and the same text (the current directory,
// which has no path, reads back as ".").
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core_fuzz_support.hpp"
#include "zbase/errors.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core_fuzz::startModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  Clroot::Clroot r;
  try {
    r = Clroot::parseRoot(s);
  } catch (const InvalidArgument&) {
    return 0;
  } catch (const Util::Fatal&) {
    return 0;
  } catch (const Prefs::IllegalValue&) {
    return 0;
  }
  const std::string text = Clroot::clroot2string(r);
  Clroot::Clroot again;
  try {
    again = Clroot::parseRoot(text);
  } catch (...) {
    std::abort();  // a text this module wrote must read back
  }
  // The current directory (no path) is written "." and reads back as ".".
  const auto* local = std::get_if<Clroot::LocalRoot>(&r);
  const Clroot::Clroot expected = local && !local->path ? Clroot::Clroot{Clroot::LocalRoot{"."}} : r;
  if (!(again == expected) || Clroot::clroot2string(again) != text) std::abort();
  return 0;
}
