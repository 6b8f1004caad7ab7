/*
 * Copies a map through a slice assigned from the source, then carries the prior over separately,
 * and only if there is one.
 */
#include "aft/culling/map_copy.hpp"

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"

namespace aft {
namespace mapCullingHelpers {

void copyWholeMap(const slam::Map &source, slam::Map &target) {
  slam::MapSlice everything;
  everything.assign(source, nullptr);
  everything.extract(source, target);
  if (source.hasPrior()) target.setPrior(source.prior(), source.priorVariables());
}

}  // namespace mapCullingHelpers
}  // namespace aft
