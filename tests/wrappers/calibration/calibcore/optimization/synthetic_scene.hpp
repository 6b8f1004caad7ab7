// A synthetic calibration scene with known truth: a 6x6 AprilGrid target,
// cameras of given models on a rig (camera 0 is the rig frame), frames of
// the rig looking at the target from varied distances and tilts, and the
// noise-free corner detections every camera makes of the target (corners
// that project into the image with a margin).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration.hpp"
#include "calibcore/calibration/detect_corners.hpp"
#include "calibcore/optimization/poses_optimize.hpp"

namespace calibcore_test {

extern const char *const kSceneGrid;

struct SyntheticScene {
  int width = 752, height = 480;
  std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> corners3d;
  // Intrinsics and camera-to-rig transforms.
  calibcore::Calibration<double> truth;
  std::vector<int64_t> frame_times;
  calibcore::FramePoseMap frame_poses;
  // One entry per (frame, camera) with at least one corner, in frame order.
  std::vector<calibcore::CornerEntry> entries;
};

// Cameras named by model ("pinhole-radtan8", "kb4", "pinhole", ...; aliases
// allowed) with fixed realistic parameters; camera i > 0 sits 8 cm to the
// side of camera i - 1, turned by 3 degrees. Frames at (k + 1) * 0.1 s.
SyntheticScene makeScene(const std::vector<std::string> &models, int frames, uint32_t seed = 1);

// The scene's detections as the corner map of the calibration state
// (radius 2 for every corner).
calibcore::CornerDetectionMap sceneDetections(const SyntheticScene &scene);

// Loads the scene into an optimiser the way the camera phase does, starting
// from the truth: record copy, frame poses, corner entries, target corners,
// layout and common-data pointers.
void loadScene(calibcore::PosesOptimization &opt, const SyntheticScene &scene);

}  // namespace calibcore_test
