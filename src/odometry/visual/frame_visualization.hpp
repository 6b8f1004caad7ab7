// What the visual part of the odometry records about one frame set for a
// viewer: track trails, per-track update outcomes and rolling-shutter
// corrections. Attached to a frame set by the caller when visualisation is
// requested; the odometry only appends to it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Core>

namespace odometry {

// The pixels of one track over the stored frames.
struct TrackTrail {
  // View 0's pixel in every entry holding the track, newest first.
  std::vector<Eigen::Vector2d> pixels;
  // The current frame holds the track.
  bool inNewest = false;
};

// Outcome of one track in the visual update.
struct TrackUpdateVisualization {
  int32_t jacobianResult = 0;
  uint8_t status = 0;
  int32_t listing = 0;
  bool testPassed = false;
  bool addedToRejected = false;
  // Pixels per store entry (x at 2 f, y at 2 f + 1 for entry f; zero where
  // nothing was written), in the track's first-point camera ...
  std::vector<double> predictedPixels;
  std::vector<double> measuredPixels;
  // ... and in the other camera.
  std::vector<double> secondPredictedPixels;
  std::vector<double> secondMeasuredPixels;
  std::array<int32_t, 2> cameraIndex = {-1, -1};
};

// One match of a VPS update. Pixels that cannot be computed are (-1, -1).
struct VpsMatchVisualization {
  Eigen::Vector2f rayPixel = Eigen::Vector2f(-1, -1);
  // The match's world point projected with the pose before / after the update.
  Eigen::Vector2f pointPixelBefore = Eigen::Vector2f(-1, -1);
  Eigen::Vector2f pointPixelAfter = Eigen::Vector2f(-1, -1);
  // 3 not processed, 1 measurement failed, 2 test failed, 0 applied.
  int32_t status = 3;
  int32_t cameraIndex = -1;
};

struct FrameVisualization {
  std::map<int32_t, TrackTrail> trackTrails;
  std::vector<TrackUpdateVisualization> trackUpdates;
  // Entry 0's first view of each processed track: raw x, y, corrected x, y,
  // image velocity x, y (normalised units; pixels once converted).
  std::vector<std::array<double, 6>> rollingShutterPoints;
  std::vector<VpsMatchVisualization> vpsMatches;
};

}  // namespace odometry
