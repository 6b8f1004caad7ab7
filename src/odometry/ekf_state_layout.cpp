/*
 * Assigns each state variable its first index in the filter's state vector and computes the
 * indices of trail poses and the total size. The constructor packs the inertial variables first,
 * then the optional ones that are enabled, then the pose trail and landmarks. The lookups rely on
 * the offsets and counts it sets.
 */
#include "odometry/ekf_state_layout.hpp"

#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

constexpr int32_t slot(EkfVariable variable) { return static_cast<int32_t>(variable); }

}  // namespace

EkfStateLayout::EkfStateLayout(const Parameters &parameters) {
  const ParametersOdometry &p = parameters.odometry;
  offsets[slot(EkfVariable::POS)] = 0;
  offsets[slot(EkfVariable::VEL)] = 3;
  offsets[slot(EkfVariable::ORI)] = 6;
  offsets[slot(EkfVariable::BGA)] = 10;
  offsets[slot(EkfVariable::BAA)] = 13;
  int32_t next = 16;
  // Order matters: each enabled block moves the later ones. With only BAT enabled it starts at 16
  // and CAM at 19; enabling BMA too moves them to 19 and 22.
  if (p.initialAccelerometerMisalignmentStd > 0) {
    offsets[slot(EkfVariable::BMA)] = next;
    next += 3;
  }
  if (p.initialAccelerometerTransformStd > 0) {
    offsets[slot(EkfVariable::BAT)] = next;
    next += 3;
  }
  if (p.estimateTimeShift) {
    offsets[slot(EkfVariable::SFT)] = next;
    next += 1;
  }
  offsets[slot(EkfVariable::CAM)] = next;
  poseCount = p.cameraTrailLength;
  landmarkCount = p.landmarkSlots;
}

int32_t EkfStateLayout::index(EkfVariable variable) const {
  const int32_t i = slot(variable);
  if (i < 0 || i >= static_cast<int32_t>(offsets.size())) {
    util::logError("Invalid EkfVariable for index()");
    return -1;
  }
  return offsets[i];
}

int64_t EkfStateLayout::size() const {
  return 7 * poseCount + 3 * landmarkCount + offsets[slot(EkfVariable::CAM)];
}

int32_t EkfStateLayout::posePositionIndex(int32_t k) const {
  // Trail poses take 7 values, position then quaternion. With CAM at 16, pose 1 has its position
  // at 23 and its orientation at 26.
  if (k == -1) return offsets[slot(EkfVariable::POS)];
  return offsets[slot(EkfVariable::CAM)] + 7 * k;
}

int32_t EkfStateLayout::poseOrientationIndex(int32_t k) const {
  if (k == -1) return offsets[slot(EkfVariable::ORI)];
  return offsets[slot(EkfVariable::CAM)] + 7 * k + 3;
}

}  // namespace odometry
