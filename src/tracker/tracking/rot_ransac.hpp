// Pure-rotation check of two views of one camera: a two-point sampling loop in
// single precision that labels each point pair as agreeing with the best
// rotation or not.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tracker/camera/camera.hpp"
#include "tracker/tracking/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class RotRansac {
 public:
  // Angle threshold `rotationRansacAngle` (degrees), `rotationRansacIterations`
  // samples (a negative count draws none).
  static std::unique_ptr<RotRansac> create(const odometry::Parameters &parameters);

  virtual ~RotRansac() = default;

  // Sets flags[i] (resized to n) to 1 when the rotated earlier ray of pair i lies
  // within the angle threshold of its current ray, else 4, and `inlierCount` to
  // the number of ones. The rotation is the best of `iterations` two-point
  // samples (draws of `engine` modulo n), refitted to its inliers. Points that a
  // camera cannot unproject disagree. The point lists must be equally long;
  // with fewer than 2 pairs every pair disagrees.
  virtual void estimate(const std::vector<Feature::Point> &previousPoints,
                        const std::vector<Feature::Point> &currentPoints,
                        const Camera &previousCamera, const Camera &currentCamera,
                        std::vector<int32_t> &flags, uint64_t &inlierCount,
                        std::mt19937 &engine) = 0;

  // The same with the rays of the pairs given (the cameras' pixelToRay of the
  // points): pair i takes part only where valid[i] is set.
  virtual void estimateRays(const std::vector<Eigen::Vector3d> &previousRays,
                            const std::vector<Eigen::Vector3d> &currentRays,
                            const std::vector<bool> &valid, std::vector<int32_t> &flags,
                            uint64_t &inlierCount, std::mt19937 &engine) = 0;
};

}  // namespace tracker
