// Global-pose inputs (GNSS fixes and external poses) turned into local poses
// for the back ends: inputs whose horizontal uncertainty is over the limit of
// their kind (maxGnssUncertainty, maxExternalPoseUncertainty; <= 0 off) or
// that carry non-finite numbers are dropped with a warning thinned by powers
// of ten; WGS84 inputs are placed in the East-North-Up frame of the caller's
// GNSS converter, which the first one creates; inputs with an orientation
// are moved by the calibration's imuToOutput.
//
// Free functions; the control object owns the converter and the drop counter
// and calls them under its mutex once per synchronised sample.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "util/gnss_converter.hpp"
#include "util/pose_sample.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

// One counter for both kinds.
struct GlobalPoseDropCounter {
  uint64_t droppedCount = 0;
  // The next count at which the warning is written (1, 10, 100, ...).
  uint64_t nextWarningCount = 1;
};

// Empties `output`, then appends the converted form of every input that is
// kept, in order. A new converter is handed to the publisher, when given.
void convertGlobalPoses(const Parameters &parameters, std::optional<util::GnssConverter> &converter,
                        const std::vector<slam::PoseSampleMaybeWgs> &inputs,
                        std::vector<slam::PoseSample> &output, GlobalPoseDropCounter &counter,
                        DebugPublisher *publisher);

// One input in the local frame. Orientations (w, x, y, z) all zero mean
// none; an identity imuToOutput leaves the pose as it is. Otherwise, with T
// the input pose [R(q) p], the result is T * imuToOutput, and the position
// covariance becomes A^T C A with A the rotation of imuToOutput.
slam::PoseSample convertGlobalPose(std::optional<util::GnssConverter> &converter,
                                   const Eigen::Matrix4d &imuToOutput,
                                   const slam::PoseSampleMaybeWgs &input,
                                   DebugPublisher *publisher);

}  // namespace odometry
