// Multiway registration corrects the drift of a whole map with its dense
// point clouds: it cuts the key frames into consecutive segments, merges each
// segment's key-frame clouds into one cloud, registers every pair of
// non-adjacent segments whose centres lie close with ICP, and optimises all
// key-frame poses on a working copy of the map with the registrations added
// as loop closures. On success the optimised poses (and the new loop
// closures) are written back into the map.
//
// Ownership: owns its map optimiser, map search, ICP object and working map,
// reused by every run; keeps a copy of the SLAM settings. Runs on the
// caller's thread with exclusive use of the map.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct KeyFrame;

class MultiwayRegistration {
 public:
  virtual ~MultiwayRegistration();
  // False with fewer than two segments, when no pair registers or when the
  // optimisation fails (the map unchanged); true after the write-back.
  virtual bool run(Map &map) = 0;
};

// The map's key frames in increasing id order, cut into segments of
// `perSegment` key frames; the last segment absorbs the remainder.
std::vector<std::vector<KeyFrame *>> segmentKeyFrames(Map &map, uint32_t perSegment);

// The map optimiser is made with mode 0 from `parameters`, which must
// outlive the object.
std::unique_ptr<MultiwayRegistration> createMultiwayRegistration(
    const odometry::Parameters &parameters);

}  // namespace slam
