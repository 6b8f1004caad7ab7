/*
 * Exchanges two SLAM responses member by member, letting the channel's worker publish its result
 * and get the earlier record's storage back for reuse.
 */
#include "aft/bridge/messages.hpp"

#include <utility>

namespace aft {

void swap(SlamToVioResponse &a, SlamToVioResponse &b) noexcept {
  using std::swap;
  // A field added to the struct needs a line here, or it stays behind when the rest changes hands.
  swap(a.hasPrior, b.hasPrior);
  swap(a.prior.form, b.prior.form);
  a.prior.matrix.swap(b.prior.matrix);
  a.prior.vector.swap(b.prior.vector);
  a.prior.linearizationPoint.swap(b.prior.linearizationPoint);
  swap(a.map, b.map);
  swap(a.sharedVariables, b.sharedVariables);
  swap(a.failed, b.failed);
  swap(a.aligned, b.aligned);
  swap(a.alignment, b.alignment);
}

}  // namespace aft
