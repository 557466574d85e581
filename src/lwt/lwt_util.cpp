/*
 * Joins promises through chained binds, and passes a region's freed weight to its oldest waiter.
 */
#include "lwt/lwt_util.hpp"

namespace Lwt_util {

Promise<Unit> detail::joinFromLast(std::vector<Promise<Unit>> ps) {
  Promise<Unit> r = Lwt::return_unit();
  // The r returned waits on the last promise first, then on prev.
  for (auto& p : ps) r = Lwt::bind(p, [prev = r](Unit) { return prev; });
  return r;
}

region make_region(int size) {
  auto r = std::make_shared<Region>();
  r->size = size;
  return r;
}

void resize_region(const region& reg, int size) { reg->size = size; }

void leave_region(const region& reg, int w) {
  if (reg->count - w >= reg->size || reg->waiters.empty()) {
    reg->count -= w;
    return;
  }
  auto [p, w2] = std::move(reg->waiters.front());
  reg->waiters.pop_front();
  // Counted before the wakeup, which runs the waiter and may reenter here.
  reg->count = reg->count - w + w2;
  Lwt::wakeup(p, Lwt::unit);
}

}  // namespace Lwt_util
