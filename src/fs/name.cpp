#include "fs/name.hpp"

#include "fs/case.hpp"
#include "zbase/util.hpp"

Name Name::fromString(std::string s) {
  if (s.empty()) throw InvalidArgument("Name.fromString(empty string)");
  if (s.find('/') != std::string::npos) throw Util::Transient(fmt::sprintf("Filename '%s' contains a '/'", s));
  return Name(std::move(s));
}

int Name::compare(const Name& a, const Name& b) { return Case::ops().compare(a.s_, b.s_); }

std::int64_t Name::hash(const Name& n) { return Case::ops().hash(n.s_); }

Name Name::normalize(const Name& n) { return Name(Case::ops().normalizeFilename(n.s_)); }

bool Name::badEncoding(const Name& n) { return Case::ops().badEncoding(n.s_); }
