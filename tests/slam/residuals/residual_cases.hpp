// Random, well-conditioned cases of every residual kind, type-erased so one
// table of tests runs over all kinds: the kind's record with its block values,
// and its two bodies behind std::function.
#pragma once

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace slam {
struct ResidualWeights;
}

namespace residual_test {

// Moderate weights for the weighted kinds (a fresh object per call).
std::shared_ptr<slam::ResidualWeights> testWeights();

struct KindCase {
  std::string name;
  int rows = 0;
  std::vector<int> sizes;
  // Blocks whose values are quaternions.
  std::vector<bool> quaternion;
  // Blocks whose Jacobian is the exact derivative of the residual with respect
  // to all stored values, also for quaternions off the unit sphere (the others
  // are exact along the sphere only, or, for the camera blocks with a
  // rolling-shutter correction, an approximation).
  std::vector<bool> exactOffSphere;
  // Blocks whose Jacobian is not the derivative at all (checked by formula
  // elsewhere).
  std::vector<bool> approximate;
  // The record's whitening matrix (W or S), widened to double.
  Eigen::MatrixXd weight;
  // The block values (edited by the tests).
  std::vector<Eigen::VectorXd> values;
  std::function<bool(const double *const *, double *, double *const *)> evaluate;
  std::function<bool(const double *const *, float *, float *const *)> evaluateFloat;
  // Keeps the record (and what it points to) alive.
  std::shared_ptr<void> record;
};

// kind: one of allKinds(). Quaternions are of unit norm times quaternionNorm.
KindCase makeCase(const std::string &kind, std::mt19937 &rng, double quaternionNorm = 1.0);

std::vector<std::string> allKinds();

Eigen::Vector4d randomUnitQuaternion(std::mt19937 &rng);

// Residual and (when wanted) Jacobians of the case at its values.
struct Evaluation {
  Eigen::VectorXd residual;
  std::vector<Eigen::MatrixXd> jacobians;
};
Evaluation evaluateDouble(const KindCase &c, bool withJacobians = true);
Evaluation evaluateFloat(const KindCase &c, bool withJacobians = true);

}  // namespace residual_test
