// The point clouds of the odometry layer, and depth for the tracks:
// - lidar scans become point clouds in a frame the caller chooses
//   (processLidar);
// - a frame set's stereo depth is computed (computeDepth), its depth cloud
//   coloured from the image (colorDepthPointCloud), and the depth map gives
//   the tracks of tracking frame 0 their depth (processFrames);
// - the landmarks the current frame observes become the output's point
//   features (processPointFeatures).
// Every cloud made is also handed to the debug publisher when one is
// connected.
//
// Each back end owns one; SLAM borrows it for key frames. The parameters and
// the publisher are borrowed. Runs on the back end's thread under the control
// mutex; no locks of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/output/output.hpp"
#include "odometry/tracking/tracker_control.hpp"

namespace tracker {
class Frame;
class FrameSet;
}  // namespace tracker

namespace util {
class Bitmap;
struct LidarSample;
struct PointCloud;
}  // namespace util

namespace odometry {

class DebugPublisher;
class EKFStateIndex;
class VioAdapter;
struct Parameters;

class PointCloudHandler {
 public:
  using Frames = std::vector<const tracker::Frame *>;

  virtual ~PointCloudHandler();

  // Converts one scan of `buffer` (oldest first) into `output` (emptied
  // first), in the frame of worldToTarget: with time < 0 the newest scan,
  // else the first scan not before `time` (or the newest). Older scans leave
  // the buffer, the converted one too. A scan without points, or an adapter
  // with an empty trail, stays for a later call. A scan whose lidar has no
  // calibration raises "Missing `imuToLidar` matrix (kind N). Include it in
  // `calibration.json`." and stays.
  virtual void processLidar(const VioAdapter &adapter,
                            std::vector<std::shared_ptr<util::LidarSample>> &buffer,
                            util::PointCloud &output, int32_t index, double time,
                            const Eigen::Matrix4d &worldToTarget) = 0;
  // With depthPointClouds: colours the depth cloud of the frame set from its
  // image and publishes it. An empty `frames` is std::out_of_range.
  virtual void colorDepthPointCloud(const tracker::FrameSet &frameSet, const Frames &frames) = 0;
  // Stereo depth of the frame set: from its image pair when it has one, else
  // of its tracking frames through a depth-frame factory.
  virtual void computeDepth(const tracker::FrameSet &frameSet, const Frames &frames) = 0;
  // The landmarks of the newest state-index entry's observations, per
  // tracking frame, as point features (status 1); the adapter's camera poses
  // are refreshed for `frames` first.
  virtual void processPointFeatures(VioAdapter &adapter, const EKFStateIndex &stateIndex,
                                    const Frames &frames, const tracker::FrameSet &frameSet,
                                    std::vector<PointFeature> &output) = 0;
  // With featureDepthFromDepthMap, stereo depth available (undistortImages or
  // stereoInputRectified) and at least two frames: the tracks first seen in
  // tracking frame 0 take the depth map's depth at their pixel.
  virtual void processFrames(const tracker::FrameSet &frameSet, const Frames &frames,
                             TrackerControl::Output &output) = 0;
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;

  // The parameters must outlive the handler.
  static std::unique_ptr<PointCloudHandler> create(const Parameters &parameters);

  // One list per tracking frame: the pixel of every world point in that
  // frame's camera at the latest pose, (-1, -1) where it does not project;
  // empty for a missing frame.
  static void writeVisualizationPoints(const VioAdapter &adapter, const Frames &frames,
                                       const std::vector<Eigen::Vector3d> &worldPoints,
                                       std::vector<std::vector<Eigen::Vector2f>> &output);
};

// The colour of an 8-bit image at (x, y), truncated to integers: grey
// repeated three times, three or four bytes as stored, the first and third
// exchanged with `swapRedBlue`. Nothing outside the image. Other channel
// counts raise "invalid number of channels".
std::optional<std::array<uint8_t, 4>> sampleImageColor(const util::Bitmap &image, float x, float y,
                                                       bool swapRedBlue);

// Stereo depth can be computed: the pair is rectified on the way in
// (undistortImages) or arrives rectified (stereoInputRectified).
bool stereoDepthAvailable(const Parameters &parameters);

}  // namespace odometry
