// ICP registration of key-frame point clouds: refines the odometry step
// between consecutive key frames, the pose of a loop closure found by
// re-recognition, finds loop closures by place proximity alone, and
// registers any two key frames for multiway registration.
//
// Each operation builds two point sets from key-frame clouds (optionally
// merged with neighbouring key frames' clouds through the odometry links),
// runs the configured ICP chain and accepts the result only when the aligned
// sets overlap enough and the registration is well conditioned. The answer is
// the refined pose of the second key frame relative to the first.
//
// Ownership: createICP keeps references to the parameter group and the map
// search, which must outlive the object. Converted clouds are cached (in
// key-frame coordinates) per key-frame id; a key frame's cloud is converted
// once while caching is on. Not thread-safe: one thread calls the operations
// one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "slam/map/key_frame_link.hpp"
#include "util/se3.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
class MapSearch;
struct KeyFrame;

class ICP {
 public:
  struct Result {
    // Registration accepted.
    bool success = false;
    // On success the refined pose of the second key frame relative to the
    // first, normalised; otherwise the raw ICP output when the chain ran.
    util::SE3d relativePose;
    // The caller's covariance (compute) or the odometry link's (VIO
    // refinement); zero otherwise.
    PoseCovariance covariance{};
    // The relative pose from the map poses before refinement.
    util::SE3d priorRelativePose;
    // Reserved for debug output; always empty.
    std::array<std::shared_ptr<void>, 2> debugOutputs;
  };

  virtual ~ICP() = default;

  // Registers the two key frames' own clouds, each at its pose.
  virtual Result compute(const KeyFrame &first, const KeyFrame &second,
                         const PoseCovariance &covariance, float minOverlap, float minEigenRatio,
                         bool use4Dof) = 0;
  // `second` is the new key frame, `first` the earlier one it is linked to.
  virtual Result refineVioTransform(Map &map, const KeyFrame &first, const KeyFrame &second) = 0;
  // `first` is the recognised older key frame, `second` the new one with its
  // pose estimate from re-recognition.
  virtual Result refineLoopClosureTransform(Map &map, const KeyFrame &first, const KeyFrame &second,
                                            const util::SE3d &secondPose) = 0;
  // Looks for an older key frame near `keyFrame`, writes it to `matched`
  // (null when none) and registers against it. Within the minimum time gap
  // of the last accepted detection nothing is searched and `matched` is left
  // as it is.
  virtual Result proximityDetection(Map &map, KeyFrame *&matched, const KeyFrame &keyFrame) = 0;
};

// Raises "Quorvex error: unknown ICP module ..." when a configured module is
// unknown, and std::invalid_argument for a parameter it cannot use.
std::unique_ptr<ICP> createICP(const odometry::ParametersSlam &parameters, MapSearch &mapSearch);

}  // namespace slam
