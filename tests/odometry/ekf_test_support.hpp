// Helpers of the EKF tests.
#pragma once

#include <random>

#include <Eigen/Core>

#include "odometry/ekf_state_layout.hpp"

namespace ekf_test {

// A well-conditioned random symmetric positive-definite matrix.
inline Eigen::MatrixXd randomCovariance(int n, unsigned seed, double scale = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd G(n, n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) G(i, j) = normal(rng);
  }
  Eigen::MatrixXd P = G * G.transpose() / n + Eigen::MatrixXd::Identity(n, n);
  return scale * P;
}

inline Eigen::VectorXd randomVector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::VectorXd x(n);
  for (int i = 0; i < n; ++i) x(i) = normal(rng);
  return x;
}

// The trail shift matrix of slot k, entry by entry: the inertial state stays,
// the current pose becomes slot 0, slots 0 to k - 1 move one slot older and
// everything from slot k + 1 on stays.
inline Eigen::MatrixXd shiftMatrix(const odometry::EkfStateLayout &layout, int k) {
  const int n = static_cast<int>(layout.size());
  const int cam = layout.index(odometry::EkfVariable::CAM);
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < cam; ++i) A(i, i) = 1;
  for (int i = 0; i < 3; ++i) A(cam + i, i) = 1;
  for (int i = 0; i < 4; ++i) A(cam + 3 + i, 6 + i) = 1;
  for (int j = 0; j < 7 * k; ++j) A(cam + 7 + j, cam + j) = 1;
  for (int i = cam + 7 * k + 7; i < n; ++i) A(i, i) = 1;
  return A;
}

// The matrix that removes the newest trail pose: slots 1 onwards move one
// slot newer, the oldest slot has empty rows.
inline Eigen::MatrixXd removalMatrix(const odometry::EkfStateLayout &layout) {
  const int n = static_cast<int>(layout.size());
  const int cam = layout.index(odometry::EkfVariable::CAM);
  const int landmarkStart = n - 3 * static_cast<int>(layout.landmarkCount);
  Eigen::MatrixXd B = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < cam; ++i) B(i, i) = 1;
  for (int i = 0; cam + i + 7 < landmarkStart; ++i) B(cam + i, cam + 7 + i) = 1;
  for (int i = landmarkStart; i < n; ++i) B(i, i) = 1;
  return B;
}

}  // namespace ekf_test
