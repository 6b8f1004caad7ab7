// Where each block of the EKF state vector lives.
//
// The state is one flat vector: the inertial blocks POS (3), VEL (3),
// ORI (4, quaternion w, x, y, z), BGA (3), BAA (3), then the optional BMA (3),
// BAT (3) and SFT (1), together N values; then the pose trail, 7 values per
// pose (position, then orientation quaternion; pose 0 the newest); then the
// landmark slots, 3 values each. Measurement code builds Jacobians column by
// column from these offsets.
#pragma once

#include <array>
#include <cstdint>

#include "util/ekf_variable.hpp"

namespace odometry {

struct Parameters;

struct EkfStateLayout {
  // One offset per EkfVariable in enumeration order; -1 for an absent
  // optional block. The CAM entry is N, the start of the trail.
  std::array<int32_t, 9> offsets = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int64_t poseCount = 0;
  int64_t landmarkCount = 0;

  EkfStateLayout() = default;
  // BMA when initialAccelerometerMisalignmentStd > 0, BAT when
  // initialAccelerometerTransformStd > 0, SFT when estimateTimeShift;
  // cameraTrailLength poses and landmarkSlots landmarks.
  explicit EkfStateLayout(const Parameters &parameters);

  // Offset of a block, -1 when it is absent. A value outside the enumeration
  // prints an error line and gives -1.
  int32_t index(EkfVariable variable) const;
  // N + 7 * poses + 3 * landmarks.
  int64_t size() const;
  // First position / orientation value of trail pose k; k = -1 is the current
  // pose (POS / ORI). k is not checked against the pose count.
  int32_t posePositionIndex(int32_t k) const;
  int32_t poseOrientationIndex(int32_t k) const;
};

}  // namespace odometry
