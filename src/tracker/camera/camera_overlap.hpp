// Geometric estimate of the overlap between two cameras: the midpoints of the
// first camera's image edges are projected, at a fixed depth or at infinity,
// into the second camera; each projection that lands narrows the rectangle on
// its side.
#pragma once

#include <cstddef>

#include <Eigen/Core>

#include "tracker/image/frame_set_config.hpp"

namespace tracker {

class Frame;

// Fills `rect` (first = camera, second = otherCamera) with the region of frame
// B's image that frame A also sees, at `depth` metres (negative: at infinity).
// False when no edge midpoint lands in frame B's image. Both frames need camera
// models and camera entries.
bool computeOverlapRect(std::size_t camera, std::size_t otherCamera, const Frame &frameA,
                        const Frame &frameB, OverlapRect &rect, float depth);

// Projects `pixel` of frame A, taken `depth` metres along its ray (negative: at
// infinity), into frame B. True when the result lies inside frame B's image; a
// projection that fails leaves `out` at +infinity.
bool projectPixelToCamera(const Eigen::Vector2d &pixel, Eigen::Vector2d &out, const Frame &frameA,
                          const Frame &frameB, float depth);

}  // namespace tracker
