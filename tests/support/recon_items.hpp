// Test fixture: reconciled items made by hand, for the tests of what the
// user interfaces show of them.
#pragma once

#include <string>

#include "fs/common.hpp"
#include "fs/fileinfo.hpp"

namespace TestSupport {

// A replica's content of kind k and status s, with a file's default
// properties (the dummy ones when absent).
Common::replicaContent content(Fileinfo::typ k, Common::replicaStatus s);

// The item at path whose replicas differ, propagated in direction d; with
// scanErrors the second replica's scan reports "unreadable x".
Common::reconItem different(const std::string& path, Common::replicaContent c1, Common::replicaContent c2,
                            Common::direction d, bool scanErrors = false);

}  // namespace TestSupport
