#include "fs/name.hpp"

#include "fs/case.hpp"
#include "zbase/rx.hpp"
#include "zbase/util.hpp"

Name Name::fromString(std::string s) {
  if (s.empty()) throw InvalidArgument("Name.fromString(empty string)");
  if (s.find('/') != std::string::npos) throw Util::Transient(Util::sprintf("Filename '%s' contains a '/'", s));
  return Name(std::move(s));
}

bool Name::valid(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

int Name::compare(const Name& a, const Name& b) { return Case::ops().compare(a.s_, b.s_); }

std::int64_t Name::hash(const Name& n) { return Case::ops().hash(n.s_); }

Name Name::normalize(const Name& n) { return Name(Case::ops().normalizeFilename(n.s_)); }

bool Name::badEncoding(const Name& n) { return Case::ops().badEncoding(n.s_); }

namespace {
// Built once; its automaton is filled on the first test.  The pattern holds
// the raw bytes 0x00 and 0x1F, hence the explicit length.
const Rx& badFileRx() {
  static const char pattern[] =
      "(.*[\x00-\x1f<>:\"/\\|?*].*)|((con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?)|(.*[. ])";
  static const Rx rx = Rx::case_insensitive(Rx::rx(std::string_view(pattern, sizeof pattern - 1)));
  return rx;
}
}  // namespace

bool Name::badFile(const Name& n) { return Rx::match_string(badFileRx(), n.s_); }
