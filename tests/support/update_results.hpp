// What the update detection tests read out of a scan's findings.
#pragma once

#include <string>

#include "update/update.hpp"

namespace TestSupport {

// The archive after the scan's findings were taken in, as the end of a
// synchronization leaves it for a replica nobody else changed.
Update::archive applyUpdate(const Update::archive& old, const Common::updateInfo& u);

// "NoChange", "ScanError: ...", or the kind found, with the children of a
// directory as "name:kind" in brackets.
std::string show(const Common::updateInfo& u);

}  // namespace TestSupport
