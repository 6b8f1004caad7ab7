/*
 * Converts a batch of global poses one by one: each input is first screened for non-finite numbers
 * and excessive horizontal uncertainty, and the survivors go through the single-pose conversion
 * into the output list. The GNSS converter is shared state that the first kept WGS84 input creates
 * and every later one reuses, so the order of the inputs decides the local frame. Rejected inputs
 * touch only the drop counter.
 */
#include "odometry/fusion/global_pose_conversion.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "odometry/debug_publisher.hpp"
#include "odometry/quaternion_kinematics.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// The numbers convertGlobalPose reads: a NaN uncertainty would pass the limit
// test and a NaN position would reach the filter.
bool globalPoseIsFinite(const slam::PoseSampleMaybeWgs &input) {
  if (!input.positionCovariance.allFinite() || !std::isfinite(input.orientationVariance) ||
      !input.orientation.allFinite()) {
    return false;
  }
  // Only the position that the conversion will read is tested, so a WGS84 input may carry anything
  // in its unused local position.
  if (input.hasWgs) {
    return std::isfinite(input.wgs.latitude) && std::isfinite(input.wgs.longitude) &&
           std::isfinite(input.wgs.altitude);
  }
  return input.position.allFinite();
}

}  // namespace

void convertGlobalPoses(const Parameters &parameters, std::optional<util::GnssConverter> &converter,
                        const std::vector<slam::PoseSampleMaybeWgs> &inputs,
                        std::vector<slam::PoseSample> &output, GlobalPoseDropCounter &counter,
                        DebugPublisher *publisher) {
  output.clear();
  for (const slam::PoseSampleMaybeWgs &input : inputs) {
    const double limit = parameters.maxGlobalPoseUncertainty(input.kind);
    const bool finite = globalPoseIsFinite(input);
    // A limit of zero or less switches off the uncertainty test but not the finiteness test.
    // Dropping here, before the conversion, also keeps a rejected fix from creating the converter.
    if (!finite || (limit > 0 && util::horizontalUncertainty(input.positionCovariance) > limit)) {
      ++counter.droppedCount;
      if (counter.droppedCount >= counter.nextWarningCount) {
        const bool external = input.kind != 0;
        util::logWarn(
            "Dropping `%s` global pose inputs (count %zu). Consider increasing `%s` "
            "(current value %.1f).",
            external ? "EXTERNAL" : "GNSS", static_cast<size_t>(counter.droppedCount),
            external ? "maxExternalPoseUncertainty" : "maxGnssUncertainty", limit);
        // The counter starts with a threshold of 1, so warnings come at drops 1, 10, 100 and so
        // on, whichever kind reached the count.
        counter.nextWarningCount *= 10;
      }
      continue;
    }
    output.push_back(convertGlobalPose(converter, parameters.imuToOutput, input, publisher));
  }
}

slam::PoseSample convertGlobalPose(std::optional<util::GnssConverter> &converter,
                                   const Eigen::Matrix4d &imuToOutput,
                                   const slam::PoseSampleMaybeWgs &input,
                                   DebugPublisher *publisher) {
  slam::PoseSample out;
  if (input.hasWgs) {
    // Created once and then kept: replacing it later would put new fixes in a different local
    // frame from the earlier ones.
    if (!converter) {
      converter.emplace(input.wgs);
      if (publisher) publisher->setGnssConverter(*converter);
    }
    out.position = converter->wgsToEnu(input.wgs);
  } else {
    out.position = input.position;
  }
  out.orientation = input.orientation;
  out.positionCovariance = input.positionCovariance;
  // A position fix has no rotation to carry the calibration offset into the world, so it keeps its
  // position and covariance unchanged.
  const bool hasOrientation = (input.orientation.array() != 0).any();
  // Exact comparison: only a calibration that gives no transform is skipped.
  if (hasOrientation && imuToOutput != Eigen::Matrix4d::Identity()) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = quaternionToRotationMatrix(input.orientation.normalized());
    T.block<3, 1>(0, 3) = out.position;
    // Multiplying on the right applies the calibration in the pose's own frame. With a pure offset
    // of (1, 0, 0), a pose at (5, 5, 0) whose rotation takes x to y moves to (5, 6, 0).
    const Eigen::Matrix4d moved = T * imuToOutput;
    Eigen::Quaterniond q(Eigen::Matrix3d(moved.topLeftCorner<3, 3>()));
    q.normalize();
    out.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    out.position = moved.block<3, 1>(0, 3);
    const Eigen::Matrix3d A = imuToOutput.topLeftCorner<3, 3>();
    out.positionCovariance = A.transpose() * input.positionCovariance * A;
  }
  out.time = input.time;
  out.orientationVariance = input.orientationVariance;
  out.kind = input.kind;
  return out;
}

}  // namespace odometry
