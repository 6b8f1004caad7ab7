// The factor-graph visual-inertial odometry as the odometry session drives it:
// every synchronised sample is handed over as an ImuInput; when that opens a
// key frame the session tracks the frame set and hands the frame over as an
// Input, from which the factor graph produces the output.
//
// The records sit on the odometry floor because the session fills them while
// the factor graph, higher up, reads them. Plain values; the frame set is
// shared with the session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/tracking/descriptor_store.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/point_cloud.hpp"
#include "util/pose_sample.hpp"

namespace tracker {
class FrameSet;
}
namespace odometry {
class Output;
}

namespace slam {

class SlamAft {
 public:
  // One synchronised sample.
  struct ImuInput {
    // Seconds.
    double time = 0.0;
    // The sample carries a frame set.
    bool hasFrame = false;
    // rad/s and m/s^2, IMU frame, configured biases already subtracted.
    std::array<float, 3> gyroscope{};
    std::array<float, 3> accelerometer{};
    // The specific force the first key frame takes its tilt from: the mean
    // reading over the start, which a moving body's single reading is not
    // (its acceleration tilts it). All zero: this sample's reading.
    std::array<float, 3> startAccelerometer{};
    // The pose a new factor graph starts from: position (world) and the IMU
    // to world orientation, quaternion x, y, z, w.
    std::array<double, 3> initialPosition{};
    std::array<float, 4> initialOrientation{{0.0f, 0.0f, 0.0f, 1.0f}};
  };

  // One frame whose sample opened a key frame.
  struct Input {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The tracker's result for the frame set: the tracks and, with descriptor
    // tracking, entry k of `descriptors` for tracks[k] (empty otherwise).
    std::vector<tracker::Feature> tracks;
    DescriptorStore descriptors;
    // The frame set's running index; -1 before the first frame.
    int32_t frameIndex = -1;
    // The tracker judged the camera still (zero-velocity flag).
    bool visuallyStationary = false;
    // Lidar points for the frame; may be empty.
    util::PointCloud pointCloud;
    // Absolute pose (GNSS fix or external pose) for the frame time, present
    // when `hasExternalPose`. Its orientation is w, x, y, z, all zero when the
    // source gives none.
    bool hasExternalPose = false;
    PoseSample externalPose;
  };

  virtual ~SlamAft() = default;
  // Takes one sample. True when it began a key frame: the predicted IMU
  // position and orientation (w, x, y, z, world to IMU) of that key frame are
  // written, and the caller follows with process for the frame.
  virtual bool beginStep(const ImuInput &sample, Eigen::Vector3d &predictedPosition,
                         Eigen::Vector4d &predictedOrientation) = 0;
  // Completes the key frame and fills the output; false when no output
  // results.
  virtual bool process(const Input &input, odometry::Output &output) = 0;
};

}  // namespace slam
