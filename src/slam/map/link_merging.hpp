// Merging the two odometry links around a key frame that is being removed
// from the middle of the odometry chain.
#pragma once

#include <cstdint>

namespace slam {

class Map;

// Replaces the links (a, b) and (b, c) and key frame b by one relative-pose
// link (a, c): its pose is pose(b, c) * pose(a, b) (links map the earlier key
// frame's coordinates into the later one's) and its covariance the sum of the
// two. The relative-pose parts are used whatever the links' kinds. Both links
// must exist (the map's lookup error otherwise, with nothing changed).
void mergeKeyFrameLinks(int32_t a, int32_t b, int32_t c, Map &map);

}  // namespace slam
