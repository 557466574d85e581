/*
 * Builds reconciliation items straight from given values, with no scan of real replicas.
 */
#include "support/recon_items.hpp"

#include "fs/props.hpp"

namespace TestSupport {

Common::replicaContent content(Fileinfo::typ k, Common::replicaStatus s) {
  Common::replicaContent rc;
  rc.kind = k;
  rc.changeStatus = s;
  rc.props = k == Fileinfo::typ::ABSENT ? Props::dummy() : Props::defaultFileProps();
  return rc;
}

Common::reconItem different(const std::string& path, Common::replicaContent c1, Common::replicaContent c2,
                            Common::direction d, bool scanErrors) {
  // The direction d fills both trailing fields, so they start equal. The two lists before them
  // start empty, and scanErrors fills only errorList2.
  Common::replicaDiff diff{c1, c2, {}, {}, d, d};
  if (scanErrors) diff.errorList2 = {"unreadable x"};
  return {Path::fromString(path), Path::fromString(path), Common::Different{diff}};
}

}  // namespace TestSupport
