// Map-wide rigid transforms: moving a whole SLAM map into another world frame
// and levelling a map whose vertical has drifted away from the odometry's.
//
// Shared by the synchronous SLAM driver (heading alignment after each key
// frame) and the factor-graph back end (absolute-pose alignment and tilt
// correction of its windows), which is why they live with the map while
// keeping the back end's namespace.
//
// Both work on the committed key frames and map points in place; odometry
// poses, biases, cameras and the pending key frame are left alone. No locks:
// the caller has exclusive use of the map.
#pragma once

#include "util/se3.hpp"

namespace slam {
class Map;
}

namespace aft {

// Every key frame's map pose becomes transform * pose and its velocity (when
// it has an inertial state) is rotated; every map point is moved by the
// transform.
void transformMap(slam::Map &map, const util::SE3d &transform);

// Rotates the map about a horizontal axis so that the vertical of its map
// poses agrees with the vertical of the key frames' odometry poses: from the
// newest key frame alone, or from the sum of every key frame's down
// direction. The heading never changes. Returns true when the map was
// rotated; false for an empty map, a degenerate estimate or a correction
// smaller than minAngleDegrees (an equal one is applied).
bool alignMapTilt(slam::Map &map, bool lastKeyFrameOnly, double minAngleDegrees);

}  // namespace aft
