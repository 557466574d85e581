/*
 * Keeps one process-wide set of key names and throws Util::Fatal when a name comes twice.
 */
#include "zbase/proplist.hpp"

namespace {
Util::StringSet& registeredNames() {
  static Util::StringSet names;
  return names;
}
}  // namespace

void Proplist::registerName(const std::string& name) {
  if (!registeredNames().insert(name).second)
    throw Util::Fatal(Util::sprintf("Property lists: %s already registered!", name));
}
