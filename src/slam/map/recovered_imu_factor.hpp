// The data of the factor-graph back end's recovered non-linear IMU factor:
// what remains of the IMU factors between two key frames once the key frames
// between them are gone, a linear map over 23 non-linear features of the two
// key-frame states. The map stores it whole in a kind-3 key-frame link, so the
// record is declared here, below the back end; its evaluation belongs to the
// back end. Plain value, no pointers.
#pragma once

#include <array>

namespace aft {

struct NonLinearRecoveredImuFactor {
  static constexpr int RESIDUALS = 15;
  static constexpr int FEATURES = 23;

  // q1* (x) q2 at the state where the factor was formed, quaternion x, y, z, w.
  std::array<double, 4> deltaRotation{};
  // b1 then b2: an orthonormal basis of the plane perpendicular to the gravity
  // direction seen in the first key frame at that state.
  std::array<double, 6> gravityBasis{};
  // 15 x 23, column-major: features to residuals.
  std::array<double, RESIDUALS * FEATURES> featureMatrix{};
  // 15 residual offsets.
  std::array<double, RESIDUALS> featureOffset{};
  // Seconds from the first to the second key frame.
  float deltaTime = 0.0f;

  // r = M·u + m over the blocks p1, q1, vb1, p2, q2, vb2 (3, 4, 9, 3, 4, 9);
  // jacobians null or six row-major 15 x size outputs, each nullable. Always
  // true. Defined by the back end; slam::optimization::ImuBlock evaluates the
  // same formulas in both precisions.
  static bool evaluate(const NonLinearRecoveredImuFactor &factor, const double *const *parameters,
                       double *residuals, double *const *jacobians);
};

}  // namespace aft
