/*
 * Chooses between the GNSS and external-pose settings of the odometry group by the source of a
 * global pose.
 */
#include "parameters/parameters.hpp"

namespace odometry {

// Any non-zero source, even a negative one, counts as external.
double Parameters::maxGlobalPoseUncertainty(int32_t source) const {
  return source ? odometry.maxExternalPoseUncertainty : odometry.maxGnssUncertainty;
}

double Parameters::positionUncertaintyScale(int32_t source) const {
  return source ? odometry.externalPosePositionNoiseScale : odometry.gnssPositionNoiseScale;
}

double Parameters::orientationUncertaintyScale(int32_t source) const {
  return source ? odometry.externalPoseOrientationNoiseScale : odometry.gnssOrientationNoiseScale;
}

}  // namespace odometry
