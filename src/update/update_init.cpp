// Start-up of Update: each concern registers what it owns, in this order.
#include "update/update.hpp"

namespace Update {

void initArchive();
void initArchiveNames();

void init() {
  initArchive();
  initArchiveNames();
}

}  // namespace Update
