// Merges the IMU factors of two consecutive key-frame links (1–2 and 2–3)
// into one factor between key frames 1 and 3, as map culling does when it
// removes key frame 2. Both factors are linearised at the current states,
// stacked over the 15 tangent coordinates of the three key frames and key
// frame 2 is eliminated by Householder reflections; the 15 rows left form a
// linear factor, converted back into the form of the inputs. The merged
// factor holds exactly the information the two had about key frames 1 and 3
// at those states.
//
// The merger owns one QR system reused by every merge; one thread at a time.
#pragma once

#include <memory>

#include "aft/imu/linear_imu_factor.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace aft {

template <typename Factor>
struct ImuFactorMergeInput {
  // Key frame 1 (older) to 2 (removed), and 2 to 3 (newer).
  const Factor *first = nullptr;
  const Factor *second = nullptr;
  // Current map poses (body to world) of the three key frames.
  const util::SE3d *pose1 = nullptr;
  const util::SE3d *pose2 = nullptr;
  const util::SE3d *pose3 = nullptr;
  // Current velocity-bias states, nine values each.
  const double *velocityBias1 = nullptr;
  const double *velocityBias2 = nullptr;
  const double *velocityBias3 = nullptr;
  // Seconds from key frame 1 to key frame 3 (recovered and world-frame merges).
  float deltaTime = 0.0f;
};

class ImuFactorMerger {
 public:
  virtual ~ImuFactorMerger() = default;
  // True with the merged factor in out; false, out untouched, when key frame
  // 2 is not determined by the two factors (a rank-deficient elimination).
  // The recovered merge linearises at the current poses; the world-frame and
  // linear merges at the factors' own linearisation rotations (positions and
  // velocity-bias states current).
  virtual bool merge(const ImuFactorMergeInput<NonLinearRecoveredImuFactor> &input,
                     NonLinearRecoveredImuFactor &out) = 0;
  virtual bool merge(const ImuFactorMergeInput<WorldFrameImuFactor> &input,
                     WorldFrameImuFactor &out) = 0;
  virtual bool merge(const ImuFactorMergeInput<LinearImuFactor> &input, LinearImuFactor &out) = 0;
};

std::unique_ptr<ImuFactorMerger> createImuFactorMerger();

}  // namespace aft
