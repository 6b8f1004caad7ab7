// One visual marker of the marker map file: a tag id of a named family, its
// printed size and its pose in the world. Plain value, copied by the marker
// component that anchors the map to it.
#pragma once

#include <string>

#include "util/se3.hpp"

namespace slam {

struct AprilTagDefinition {
  int id = 0;
  // In the marker component's unit.
  float size = 0.0f;
  std::string family;
  // Marker frame to world.
  util::SE3d tagToWorld;
};

}  // namespace slam
