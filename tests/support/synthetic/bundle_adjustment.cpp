/*
 * Makes a bundle adjustment with known truth and presents it to the solver as an optimization
 * problem. makeBundleScene draws cameras and points, projects them with bundleResidual and
 * disturbs a copy of the truth as the start. BundleAdjustmentProblem then works on a set of
 * variables in place: evaluate writes them into the state and streams residuals and Jacobians, and
 * applyStep sets them to that state plus a step. The state given to applyStep must therefore come
 * from the evaluation the step was computed from.
 */
#include "synthetic/bundle_adjustment.hpp"

#include <random>

#include "util/quaternion_algebra.hpp"
#include "util/solver/jacobian_sinks.hpp"
#include "util/solver/robust_loss.hpp"

namespace synthetic {
namespace {

// The matrix of the cross product: skew(v) * w equals v × w.
Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// Rᵀ of a camera-to-world orientation.
Eigen::Matrix3d worldToCamera(const Eigen::Vector4d &q) {
  // The columns of a rotation matrix are the rotated unit vectors, so turning each by the
  // conjugate yields the transpose.
  const Eigen::Vector4d conjugate = util::quaternionConjugate<double>(q);
  Eigen::Matrix3d m;
  for (int c = 0; c < 3; ++c)
    m.col(c) = util::quaternionRotateVector<double>(conjugate, Eigen::Vector3d::Unit(c));
  return m;
}

}  // namespace

// The result depends on the seed and on the order of the draws: adding or moving one changes
// everything drawn after it.
BundleScene makeBundleScene(const BundleSceneOptions &options) {
  std::mt19937 rng(options.seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0, 1);
  BundleScene scene;
  BundleVariables &truth = scene.truth;
  for (int k = 0; k < options.frames; ++k) {
    // Spreads the frames evenly from -1 to 1 along x; three frames stand at -1, 0 and 1. A single
    // frame is put at 0, which avoids dividing by zero.
    const double along = options.frames > 1 ? 2.0 * k / (options.frames - 1) - 1 : 0;
    truth.positions.emplace_back(along, 0.2 * normal(rng), 0.2 * normal(rng));
    const Eigen::Vector3d tilt(0.05 * normal(rng), 0.05 * normal(rng), 0.05 * normal(rng));
    truth.orientations.push_back(util::quaternionExp<double>(tilt));
  }
  for (int i = 0; i < options.points; ++i)
    truth.points.emplace_back(4 * uniform(rng) - 2, 3 * uniform(rng) - 1.5, 4 + 4 * uniform(rng));
  for (int i = 0; i < options.points; ++i) {
    for (int k = 0; k < options.frames; ++k) {
      // With the pixel at zero, bundleResidual returns the projection itself.
      BundleObservation observation{k, i, Eigen::Vector2d::Zero()};
      const Eigen::Vector2d projected = bundleResidual(scene, observation, truth.positions[k],
                                                       truth.orientations[k], truth.points[i]);
      // The bounds are tested on the exact projection, so noise or an outlier offset may still
      // carry a stored pixel outside the image.
      if (projected.x() < 0 || projected.x() >= 640 || projected.y() < 0 || projected.y() >= 480)
        continue;
      observation.pixel =
          projected + options.noisePixels * Eigen::Vector2d(normal(rng), normal(rng));
      // An outlier is moved 20 to 40 pixels in a random direction, on top of its noise.
      if (uniform(rng) < options.outlierFraction) {
        const double angle = 2 * M_PI * uniform(rng);
        observation.pixel +=
            (20 + 20 * uniform(rng)) * Eigen::Vector2d(std::cos(angle), std::sin(angle));
      }
      scene.observations.push_back(observation);
    }
  }
  scene.start = truth;
  // Disturbs just what the problem may correct. Frame 0 and the position of frame 1 keep their
  // true values because the constructor of BundleAdjustmentProblem holds them fixed; an error put
  // there could never be removed.
  for (int k = 0; k < options.frames; ++k) {
    if (k >= 2)
      scene.start.positions[k] += 0.05 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
    if (k >= 1) {
      const Eigen::Vector3d delta(0.01 * normal(rng), 0.01 * normal(rng), 0.01 * normal(rng));
      scene.start.orientations[k] =
          util::quaternionPlus<double>(delta, scene.start.orientations[k]);
    }
  }
  for (Eigen::Vector3d &point : scene.start.points)
    point += 0.1 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
  return scene;
}

// Projection minus measurement, in pixels. A point at c = (1, 0, 4) in the camera projects fx / 4
// to the right of cx.
Eigen::Vector2d bundleResidual(const BundleScene &scene, const BundleObservation &observation,
                               const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                               const Eigen::Vector3d &point) {
  const Eigen::Vector3d c = util::quaternionRotateVector<double>(
      util::quaternionConjugate<double>(orientation), point - position);
  return Eigen::Vector2d(scene.fx * c.x() / c.z() + scene.cx - observation.pixel.x(),
                         scene.fy * c.y() / c.z() + scene.cy - observation.pixel.y());
}

// The records of fixed variables point into the vectors of `variables`, so these must outlive the
// problem and must not be resized.
template <typename T>
BundleAdjustmentProblem<T>::BundleAdjustmentProblem(const BundleScene &scene,
                                                    BundleVariables &variables)
    : scene_(scene), variables_(variables) {
  const size_t frames = variables.positions.size();
  positions_.resize(frames);
  orientations_.resize(frames);
  points_.resize(variables.points.size());
  auto place = [&](aft::VariableRecord &record, int dimension, int tangent, const double *value,
                   bool fixed) {
    record.dimension = dimension;
    record.tangentDimension = tangent;
    // A fixed variable takes no room in the state or the step, so its offsets must not be used.
    if (fixed) {
      record.fixedValue = value;
      return;
    }
    record.stateOffset = stateDimension_;
    record.tangentOffset = tangentDimension_;
    stateDimension_ += dimension;
    tangentDimension_ += tangent;
  };
  // The first key frame, and the second one's position, hold the gauge.
  for (size_t k = 0; k < frames; ++k) {
    place(positions_[k], 3, 3, variables.positions[k].data(), k < 2);
    // Jacobians are handed on in tangent coordinates, so no tangent basis.
    place(orientations_[k], 4, 3, variables.orientations[k].data(), k < 1);
  }
  layout_.keptBegin = 0;
  // Read after the key frames are placed and before the points are, which makes it the size of the
  // key frame part. Three frames leave two orientations and one position free: 3 * 3 = 9.
  layout_.keptSize = tangentDimension_;
  for (size_t i = 0; i < points_.size(); ++i)
    place(points_[i], 3, 3, variables.points[i].data(), false);
  // The points form one group that begins right after the kept part and fills the rest of the
  // tangent space.
  layout_.groups.push_back({layout_.keptSize, tangentDimension_ - layout_.keptSize, 0});
}

template <typename T>
int32_t BundleAdjustmentProblem<T>::residualDimension() const {
  return static_cast<int32_t>(2 * scene_.observations.size());
}

// Works on variables_, not on the incoming state, which is overwritten with their current values.
// A null callback asks for the cost alone.
template <typename T>
T BundleAdjustmentProblem<T>::evaluate(
    Eigen::VectorXd &state, typename aft::OptimizationProblem<T>::ResidualBlockCallback *callback) {
  BundleVariables &v = variables_;
  for (size_t k = 0; k < positions_.size(); ++k) {
    if (!positions_[k].fixedValue) state.segment<3>(positions_[k].stateOffset) = v.positions[k];
    if (!orientations_[k].fixedValue)
      state.segment<4>(orientations_[k].stateOffset) = v.orientations[k];
  }
  for (size_t i = 0; i < points_.size(); ++i)
    state.segment<3>(points_[i].stateOffset) = v.points[i];

  // Rᵀ once per key frame.
  worldToCamera_.resize(v.orientations.size());
  for (size_t k = 0; k < v.orientations.size(); ++k)
    worldToCamera_[k] = worldToCamera(v.orientations[k]);
  T cost = 0;
  const bool wantDerivatives = callback != nullptr;
  for (size_t o = 0; o < scene_.observations.size(); ++o) {
    const BundleObservation &observation = scene_.observations[o];
    const Eigen::Vector3d &p = v.positions[observation.frame];
    const Eigen::Vector4d &q = v.orientations[observation.frame];
    const Eigen::Vector3d &X = v.points[observation.point];
    const Eigen::Matrix3d &Rt = worldToCamera_[observation.frame];
    const Eigen::Vector3d c = Rt * (X - p);
    const double iz = 1 / c.z();
    const Eigen::Vector2d r(scene_.fx * c.x() * iz + scene_.cx - observation.pixel.x(),
                            scene_.fy * c.y() * iz + scene_.cy - observation.pixel.y());
    const T s = static_cast<T>(r.squaredNorm());
    // Takes the squared norm, not the norm. The factors hold the cost and the scale that is
    // applied to the residual below.
    const aft::RobustLossFactors<T> factors =
        aft::robustLoss<T>(s, wantDerivatives, static_cast<T>(scene_.huber));
    cost += factors.cost;
    if (!callback) continue;

    // The derivative of the pixel with respect to c; the third column comes from the division by
    // depth.
    Eigen::Matrix<double, 2, 3> projection;
    projection << scene_.fx * iz, 0, -scene_.fx * c.x() * iz * iz, 0, scene_.fy * iz,
        -scene_.fy * c.y() * iz * iz;
    const Eigen::Matrix<double, 2, 3> dPoint = projection * Rt;
    // c(δ) = Rᵀ(δ)(X − p) with R(δ) = R·Exp(2δ): dc/dδ = 2[c]×.
    const Eigen::Matrix<double, 2, 3> dOrientation = projection * (2 * skew(c));

    // The scope keeps the residual as computed, while beginBlock receives the scaled one. It
    // points to the local factors, so it is valid for this observation only.
    aft::RobustResidualBlockScope<T, 2> scope;
    scope.callback = callback;
    scope.factors = &factors;
    scope.residual = {static_cast<T>(r.x()), static_cast<T>(r.y())};
    const T scaled[2] = {factors.residualScale * scope.residual[0],
                         factors.residualScale * scope.residual[1]};
    // Two rows for each observation, matching residualDimension: observation 3 starts at row 6.
    callback->beginBlock({scaled, 2, static_cast<int32_t>(2 * o)});
    // Copies a Jacobian into the row-major order the writer takes and narrows it to T; everything
    // before this is computed in double. Fixed variables are handed over as well, marked by the
    // last member of ResolvedVariable.
    auto hand = [&](const Eigen::Matrix<double, 2, 3> &J, const aft::VariableRecord &record,
                    const double *value) {
      T block[6];
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) block[i * 3 + j] = static_cast<T>(J(i, j));
      const aft::ResolvedVariable variable{value, &record, record.fixedValue != nullptr};
      aft::writeRobustJacobianBlock<T, 2, 3>(scope, variable, block);
    };
    // Negative, since c = Rᵀ(X − p) depends on the position with the opposite sign to the point.
    hand(-dPoint, positions_[observation.frame], p.data());
    hand(dOrientation, orientations_[observation.frame], q.data());
    hand(dPoint, points_[observation.point], X.data());
    callback->endBlock();
  }
  return cost;
}

// Starts from the state and not from the current variables, so a second step tried from the same
// state replaces the first instead of adding to it.
template <typename T>
bool BundleAdjustmentProblem<T>::applyStep(const Eigen::VectorXd &state, const Vector &step) {
  BundleVariables &v = variables_;
  for (size_t k = 0; k < positions_.size(); ++k) {
    const aft::VariableRecord &position = positions_[k];
    if (!position.fixedValue)
      v.positions[k] = state.segment<3>(position.stateOffset) +
                       step.template segment<3>(position.tangentOffset).template cast<double>();
    const aft::VariableRecord &orientation = orientations_[k];
    if (!orientation.fixedValue) {
      const Eigen::Vector3d delta =
          step.template segment<3>(orientation.tangentOffset).template cast<double>();
      // Four values in the state against three in the step, which is why a record carries two
      // separate offsets.
      const Eigen::Vector4d base = state.segment<4>(orientation.stateOffset);
      v.orientations[k] = util::quaternionPlus<double>(delta, base);
    }
  }
  // No check for fixed values, as the constructor leaves every point free.
  for (size_t i = 0; i < points_.size(); ++i)
    v.points[i] = state.segment<3>(points_[i].stateOffset) +
                  step.template segment<3>(points_[i].tangentOffset).template cast<double>();
  return true;
}

template class BundleAdjustmentProblem<float>;
template class BundleAdjustmentProblem<double>;

}  // namespace synthetic
