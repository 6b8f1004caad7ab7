// A synthetic stream for the factor-graph odometry without image tracking:
// IMU samples from a loop trajectory and, on every frame-rate-th sample, a
// two-camera frame set (blank images) with the feature tracks a tracker
// would report for landmarks on a cylinder wall around the loop. Tracks
// persist from frame to frame like a real tracker's: a landmark keeps its
// track while it stays in view, and new ones fill the budget.
//
//   synthetic::TrackStream stream(config);
//   for (std::size_t i = 0; i < stream.imu().size(); ++i) {
//     slam::SlamAft::ImuInput sample = stream.imuInput(i);
//     if (odometry.beginStep(sample, position, orientation))
//       odometry.process(stream.frameInput(i), output);
//   }
//
// Immutable after construction; the frame sets are shared with the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/slam/slam_aft.hpp"
#include "synthetic/imu.hpp"
#include "synthetic/trajectory.hpp"
#include "tools/common/evaluation.hpp"

namespace synthetic {

struct TrackStreamConfig {
  // Two laps of a 1.5 m circle in 20 s by default.
  ShapeConfig shape;
  double imuRate = 200.0;
  // Must divide the IMU rate.
  double frameRate = 20.0;
  // Landmarks spread over a cylinder of this radius about the loop's centre,
  // from 1 m below to 1.5 m above it.
  int landmarks = 800;
  double wallRadius = 4.0;
  // Largest number of tracks per frame set.
  int maxTracks = 150;
  double pixelNoise = 0.0;
  bool imuNoise = false;
  double gravity = 9.819;
  std::uint64_t seed = 1;
};

class TrackStream {
 public:
  static constexpr int WIDTH = 640;
  static constexpr int HEIGHT = 480;
  static constexpr double FOCAL_LENGTH = 400.0;
  // Stereo baseline along the camera x axis, metres.
  static constexpr double BASELINE = 0.11;

  explicit TrackStream(const TrackStreamConfig &config);
  ~TrackStream();

  const TrackStreamConfig &config() const { return config_; }
  const std::vector<ImuSample> &imu() const { return imu_; }
  // Number of IMU samples that carry a frame set.
  std::size_t frameCount() const { return frames_.size(); }
  // The IMU sample as the odometry takes it; it carries a frame set when
  // hasFrame(i). The starting pose is the origin, heading unknown.
  slam::SlamAft::ImuInput imuInput(std::size_t i) const;
  bool hasFrame(std::size_t i) const;
  // The frame input of sample i (which must carry a frame set).
  const slam::SlamAft::Input &frameInput(std::size_t i) const;
  // The true body pose at every frame set.
  tools::PoseList truePoses() const;
  // IMU to camera of camera 0 (looks along body +z, image up = body +x) and
  // camera 1 (shifted by BASELINE).
  static Eigen::Matrix4d imuToCamera(int camera);

 private:
  TrackStreamConfig config_;
  std::shared_ptr<const Trajectory> trajectory_;
  std::vector<ImuSample> imu_;
  std::size_t frameStride_ = 1;
  std::vector<slam::SlamAft::Input> frames_;
};

}  // namespace synthetic
