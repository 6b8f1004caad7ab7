// The factor-graph back end's VioAdapter: it keeps a copy of the session's
// latest output (pose, velocity, pose trail and point features) and answers
// from it.
//
// The session hands over each new output (setOutput) and, just before tracker
// control runs, may move the latest pose to the IMU-predicted one
// (setPredictedPose): until the next output, latestCameraPose is then the
// predicted pose and previousCameraPose the last estimated one. The trail and
// point lists are shared with the outputs and never changed in place; only
// the one-pose trail made by setPredictedPose belongs to the adapter.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "odometry/tracking/vio_adapter.hpp"

namespace odometry {

class Output;
struct Parameters;

class AftVioAdapter : public VioAdapter {
 public:
  // Trail index i >= 0 reads trail entry i of the latest output when it has a
  // trail (std::out_of_range beyond it); -1, or any index while the trail is
  // empty, reads the latest pose (the output's time for trailTime). The trail
  // counts as empty while not tracking. trailInputTime is not available: it
  // fails the internal consistency check. landmarkPosition returns the point
  // feature of that id of the last output and ignores the other arguments.

  // Trail pose 0 becomes the latest pose before the prediction, the only
  // trail pose; the latest pose becomes (position, orientation) at `time`.
  virtual void setPredictedPose(double time, const Eigen::Vector3d &position,
                                const Eigen::Vector4d &orientation) = 0;
  // Copies the output (sharing its trail and point lists). Its point
  // features with id >= 0 become the known landmarks; an output without a
  // point list leaves the landmarks as they were.
  virtual void setOutput(const Output &output) = 0;

  // Starts with a default output (not tracking). The parameters are not used.
  static std::unique_ptr<AftVioAdapter> create(const Parameters &parameters);
};

}  // namespace odometry
