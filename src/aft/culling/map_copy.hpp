// A whole-map copy for the culling components that work on a copy and keep
// it only when their step succeeded.
#pragma once

namespace slam {
class Map;
}

namespace aft {
namespace mapCullingHelpers {

// Makes target a copy of source: key frames with their links, observations
// and side records, map points with descriptors, cameras and the prior.
// target must not be source.
void copyWholeMap(const slam::Map &source, slam::Map &target);

}  // namespace mapCullingHelpers
}  // namespace aft
