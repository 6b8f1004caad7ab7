// The two reprojection kinds that only the Ceres adapter takes: observations
// compared in the camera's own model coordinates (pixels) through a
// projection with explicitly given intrinsics, so that the intrinsics, and for
// observations without depth the camera's pose relative to the body, can be
// optimised with the map. Both apply the first-order rolling-shutter
// correction of ReprojectionError.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "slam/map/key_frame_state.hpp"
#include "slam/residuals/residual_block.hpp"

namespace slam {
namespace optimization {

// The projection of one optimised camera: normalised point and intrinsics to
// model coordinates (pixels). Returns false when it cannot project; otherwise
// writes the pixel and, when given, the 2 x 2 derivative by the point and the
// 2 x N derivative by the N intrinsics (both column-major). Must be safe to
// call from several threads.
using ProjectionCallback = std::function<bool(
    const Eigen::Vector2d &normalized, const double *intrinsics, Eigen::Vector2d &pixel,
    Eigen::Matrix2d *dPixelByNormalized, double *dPixelByIntrinsics)>;

}  // namespace optimization

struct ProblemAdapter::ResidualBlock::VariableCameraReprojectionError {
  static constexpr int kResidualCount = 2;

  // The observed pixel.
  Eigen::Vector2f observation = Eigen::Vector2f::Zero();
  // W, 2 x 2, column-major.
  Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
  // As in ReprojectionError.
  float rollingShutterTime = 0.0f;
  const KeyFrameExtras *cameraMotion = nullptr;
  // 3 or 4.
  int32_t intrinsicCount = 0;
  // Not owned; must outlive the problem.
  const optimization::ProjectionCallback *projection = nullptr;
  // Key-frame position and orientation, map point, camera position and
  // orientation (key frame to camera), intrinsics.
  std::array<BlockHandle, 6> blocks{};
};

struct ProblemAdapter::ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth {
  static constexpr int kResidualCount = 3;

  // (u, v, inverse depth): u, v in pixels with a projection, in normalised
  // coordinates without one.
  Eigen::Vector3f observation = Eigen::Vector3f::Zero();
  // W, 3 x 3, column-major.
  Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
  // Key frame to camera, held fixed.
  Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
  // 0 (intrinsics fixed, no block), 3 or 4.
  int32_t intrinsicCount = 0;
  // Not owned, may be null (then the prediction is the normalised point).
  const optimization::ProjectionCallback *projection = nullptr;
  float rollingShutterTime = 0.0f;
  const KeyFrameExtras *cameraMotion = nullptr;
  // Key-frame position and orientation, map point, then the intrinsics when
  // intrinsicCount is not 0.
  std::array<BlockHandle, 4> blocks{};
};

}  // namespace slam
