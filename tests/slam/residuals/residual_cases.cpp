/*
 * Builds randomised problems for the residual kinds and evaluates them through one interface in
 * double or float. makeCase fills a kind's record, and the binding helpers wrap that kind's static
 * evaluators in closures and take the block sizes from its constants. The branch then sets the
 * values, the weight and the per-block flags. Binding has to come before the flag overrides,
 * because it resets them. The closures share ownership of the record, so a case stays usable after
 * makeCase returns. Randomness comes from the caller's generator, so adding or moving a draw
 * changes the numbers that follow.
 */
#include "residual_cases.hpp"

#include <utility>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/linear_prior.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "slam/residuals/vio_factor.hpp"

namespace residual_test {
namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;

template <typename Kind>
void bindShape(KindCase &c) {
  c.rows = Kind::kResidualCount;
  c.sizes.assign(Kind::kBlockSizes.begin(), Kind::kBlockSizes.end());
  // A block of size 4 is taken to be a quaternion. The flags are appended, not assigned, so a case
  // must be bound only once.
  for (int s : c.sizes) c.quaternion.push_back(s == 4);
  // Defaults for every block: exact off the unit sphere and not approximate. Branches that differ
  // overwrite them after binding.
  c.exactOffSphere.assign(c.sizes.size(), true);
  c.approximate.assign(c.sizes.size(), false);
}

template <typename Kind>
void bind(KindCase &c, std::shared_ptr<Kind> record) {
  bindShape<Kind>(c);
  // The closure captures the shared pointer, not a copy of the record, so later changes to the
  // record are seen by the evaluation.
  c.evaluate = [record](const double *const *v, double *r, double *const *j) {
    return Kind::evaluate(*record, v, r, j);
  };
  c.evaluateFloat = [record](const double *const *v, float *r, float *const *j) {
    return Kind::evaluateFloat(*record, v, r, j);
  };
  // Kept so that a test can cast back to the concrete kind and read its fields.
  c.record = record;
}

// The weighted kinds read these through a pointer, as the optimisers do.
template <typename Kind>
void bindWeighted(KindCase &c, std::shared_ptr<Kind> record,
                  std::shared_ptr<slam::ResidualWeights> weights) {
  bindShape<Kind>(c);
  // Both pointers are captured, so the weights live as long as the evaluator does.
  c.evaluate = [record, weights](const double *const *v, double *r, double *const *j) {
    return Kind::evaluate(*record, *weights, v, r, j);
  };
  c.evaluateFloat = [record, weights](const double *const *v, float *r, float *const *j) {
    return Kind::evaluateFloat(*record, *weights, v, r, j);
  };
  // This holds a pair, so for weighted kinds the stored pointer cannot be cast straight to the
  // record type.
  c.record = std::make_shared<std::pair<std::shared_ptr<Kind>, std::shared_ptr<slam::ResidualWeights>>>(
      record, weights);
}

Eigen::Vector3d uniform3(std::mt19937 &rng, double a) {
  std::uniform_real_distribution<double> u(-a, a);
  return Eigen::Vector3d(u(rng), u(rng), u(rng));
}

Eigen::Quaterniond asQuaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(3), q(0), q(1), q(2));
}

Eigen::Matrix<float, 6, 6> randomUpperTriangular6(std::mt19937 &rng) {
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  Eigen::Matrix<float, 6, 6> W = Eigen::Matrix<float, 6, 6>::Zero();
  for (int i = 0; i < 6; ++i) {
    // The diagonal lies between 1 and 3 and the entries above it within 0.5 of zero. A triangular
    // matrix with such a diagonal is always invertible, and its asymmetry exposes a transposed
    // product.
    W(i, i) = 1.0f + std::abs(u(rng)) * 4;
    for (int j = i + 1; j < 6; ++j) W(i, j) = u(rng);
  }
  return W;
}

template <int N>
Eigen::Matrix<double, N, N> randomUpperTriangular(std::mt19937 &rng) {
  // Drawn in double for any size; callers whose record stores floats cast the result, then take
  // the case's weight from the stored floats so that both agree.
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Eigen::Matrix<double, N, N> W = Eigen::Matrix<double, N, N>::Zero();
  for (int i = 0; i < N; ++i) {
    W(i, i) = 1.0 + std::abs(u(rng)) * 4;
    for (int j = i + 1; j < N; ++j) W(i, j) = u(rng);
  }
  return W;
}

Eigen::Matrix<double, 9, 1> randomVelocityBias(std::mt19937 &rng) {
  Eigen::Matrix<double, 9, 1> vb;
  // Velocity, gyroscope bias and accelerometer bias, in the order of the nine-vector.
  vb << uniform3(rng, 2), uniform3(rng, 0.02), uniform3(rng, 0.2);
  return vb;
}

}  // namespace

std::shared_ptr<slam::ResidualWeights> testWeights() {
  // The parameters are built once, on the first call, while each call returns its own weights
  // object, so changing the weights of one case cannot affect another.
  static const odometry::Parameters parameters;
  auto weights = std::make_shared<slam::ResidualWeights>(parameters);
  // Moderate values, so that float and double stay comparable.
  weights->gravity = 9.81f;
  weights->combinedNoiseWeight = 30.0f;
  weights->noiseWeightA = 3.0f;
  weights->noiseWeightB = 50.0f;
  weights->scaledC = 0.01f;
  weights->scaledD = 0.002f;
  weights->velocityWeight = 2.0f;
  weights->gyroscopeBiasWeight = 90.0f;
  weights->accelerometerBiasWeight = 0.5f;
  weights->velocityOnlyWeight = 7.0f;
  weights->gaugeFixWeight = 20.0f;
  return weights;
}

Eigen::Vector4d randomUnitQuaternion(std::mt19937 &rng) {
  // Normalising four independent Gaussians spreads the result evenly over the unit sphere. Both
  // signs of w occur, so cases cover either representation of a rotation.
  std::normal_distribution<double> normal;
  Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
  return q.normalized();
}

// These strings are the keys that makeCase compares against, so a new kind needs both an entry
// here and a branch there.
std::vector<std::string> allKinds() {
  return {"reprojection",
          "reprojection rolling shutter",
          "reprojection with depth",
          "pose graph",
          "robust pose graph",
          "pose prior",
          "linear prior 3",
          "linear prior 4",
          "velocity-bias prior",
          "velocity-only prior",
          "absolute position prior",
          "gravity prior",
          "gauge fix",
          "imu factor",
          "vio factor",
          "recovered imu factor"};
}

// quaternionNorm scales only the variable quaternions; reference rotations in the records stay at
// unit length. A name that matches no branch returns a case with nothing but its name set.
KindCase makeCase(const std::string &kind, std::mt19937 &rng, double quaternionNorm) {
  std::uniform_real_distribution<double> u(-1, 1);
  KindCase c;
  c.name = kind;
  auto quaternion = [&] { return Eigen::Vector4d(quaternionNorm * randomUnitQuaternion(rng)); };
  if (kind == "reprojection" || kind == "reprojection rolling shutter") {
    auto record = std::make_shared<Blocks::ReprojectionError>();
    const Eigen::Vector3d p = uniform3(rng, 2);
    const Eigen::Vector4d q = quaternion();
    const Eigen::Vector3d tc = uniform3(rng, 0.1);
    const Eigen::Vector4d qc = quaternion();
    // A point 2 to 5 m in front of the camera (of the unit quaternions).
    const Eigen::Vector3d inCamera(u(rng), u(rng), 3.5 + 1.5 * u(rng));
    // The geometry needs true rotations, so normalised copies are used here, while the case keeps
    // the quaternions at the requested norm.
    const Eigen::Quaterniond Q = asQuaternion(q).normalized(), Qc = asQuaternion(qc).normalized();
    // Runs the projection backwards: subtract tc, undo the camera rotation, then apply the body
    // pose. Projecting X at unit quaternions therefore gives back inCamera, whose depth of 3.5 ±
    // 1.5 keeps the division by z away from zero.
    const Eigen::Vector3d X = p + Q * (Qc.inverse() * (inCamera - tc));
    record->measurement = Eigen::Vector2f(0.1f * u(rng), 0.1f * u(rng));
    // The comma initialiser fills row by row. The off-diagonal entries 3 and -2 differ, so a
    // transposed product would not go unnoticed.
    record->sqrtInformation << 400.0f + 10.0f * u(rng), 3.0f, -2.0f, 410.0f;
    if (kind == "reprojection rolling shutter") {
      auto extras = std::make_shared<slam::KeyFrameExtras>();
      extras->angularVelocity = uniform3(rng, 1.0);
      extras->velocity = uniform3(rng, 1.0);
      extras->rowTime = 1e-5f;
      // This is a raw pointer with no ownership, so something else has to keep the extras alive.
      record->extras = extras.get();
      record->rollingShutterTime = -0.012f;
      bind(c, record);
      // The extras live as long as the record.
      c.record = std::make_shared<std::pair<decltype(record), decltype(extras)>>(record, extras);
      // Blocks 3 and 4 are tc and qc. The flags are set after bind, which clears them.
      c.approximate[3] = c.approximate[4] = true;
    } else {
      bind(c, record);
    }
    c.values = {p, q, X, tc, qc};
    // The matrix that stands to the left of the unweighted derivative; the autodiff comparison
    // multiplies by it.
    c.weight = record->sqrtInformation.cast<double>();
    // One flag for each block, in the order of the values above. The two quaternions are the
    // exceptions.
    c.exactOffSphere = {true, false, true, true, false};
  } else if (kind == "reprojection with depth") {
    auto record = std::make_shared<Blocks::ReprojectionErrorWithDepth>();
    const Eigen::Vector3d p = uniform3(rng, 2);
    const Eigen::Vector4d q = quaternion();
    // Here the camera pose belongs to the record and is not a variable, so the case has three
    // blocks and this rotation is always a unit one.
    record->cameraPose.translation = uniform3(rng, 0.1);
    record->cameraPose.rotation = asQuaternion(randomUnitQuaternion(rng));
    const Eigen::Vector3d inCamera(u(rng), u(rng), 3.5 + 1.5 * u(rng));
    const Eigen::Quaterniond Q = asQuaternion(q).normalized();
    const Eigen::Vector3d X = p + Q * (record->cameraPose.rotation.inverse() *
                                       (inCamera - record->cameraPose.translation));
    const Eigen::Vector2f observed = (inCamera.head<2>() / inCamera.z()).cast<float>() +
                                     Eigen::Vector2f(0.01f * u(rng), 0.01f * u(rng));
    // The second argument is built from the distance to the point, not from its z coordinate, with
    // up to 0.1 of noise. For a point at (1, 1, 3) that is about 3.32.
    record->setObservation(observed, static_cast<float>(inCamera.norm() + 0.1 * u(rng)));
    record->sqrtInformation = Eigen::Vector3f(300.0f, 310.0f, 20.0f).asDiagonal();
    record->sqrtInformation(0, 1) = 5.0f;
    bind(c, record);
    c.values = {p, q, X};
    c.weight = record->sqrtInformation.cast<double>();
    c.exactOffSphere = {true, false, true};
  } else if (kind == "pose graph" || kind == "robust pose graph") {
    const Eigen::Vector3d pA = uniform3(rng, 5), pB = uniform3(rng, 5);
    const Eigen::Vector4d qA = quaternion(), qB = quaternion();
    const Eigen::Vector3d translation = uniform3(rng, 3);
    const Eigen::Quaterniond rotation = asQuaternion(randomUnitQuaternion(rng));
    const Eigen::Matrix<float, 6, 6> W = randomUpperTriangular6(rng);
    if (kind == "pose graph") {
      auto record = std::make_shared<Blocks::PoseGraphConstraint>();
      record->translation = translation;
      record->rotation = rotation;
      record->sqrtInformation = W;
      bind(c, record);
      c.values = {pA, qA, pB, qB};
      c.weight = W.cast<double>();
      // Only qB, the last block, differs from the default.
      c.exactOffSphere = {true, true, true, false};
    } else {
      auto record = std::make_shared<Blocks::RobustPoseGraphConstraint>();
      record->translation = translation;
      record->rotation = rotation;
      record->sqrtInformation = W;
      record->weightPenalty = 3.0f;
      bind(c, record);
      c.quaternion[4] = false;
      // The fifth block is a single scalar, set to 0.7. It is not folded into the case's weight,
      // which stays W alone.
      c.values = {pA, qA, pB, qB, Eigen::VectorXd::Constant(1, 0.7)};
      c.weight = W.cast<double>();
      c.exactOffSphere = {true, true, true, false, true};
    }
  } else if (kind == "pose prior") {
    auto record = std::make_shared<Blocks::PosePrior>();
    record->position = uniform3(rng, 5);
    record->orientation = asQuaternion(randomUnitQuaternion(rng));
    record->sqrtInformation = randomUpperTriangular6(rng);
    bind(c, record);
    // The position lies within 1 of the prior on each axis, but the orientation is drawn
    // independently, so the rotation error can be large.
    c.values = {Eigen::Vector3d(record->position + uniform3(rng, 1)), quaternion()};
    c.weight = record->sqrtInformation.cast<double>();
  } else if (kind == "linear prior 3") {
    auto record = std::make_shared<Blocks::LinearPrior3>();
    record->value = uniform3(rng, 5);
    record->matrix = randomUpperTriangular<3>(rng).cast<float>();
    bind(c, record);
    c.values = {Eigen::Vector3d(record->value + uniform3(rng, 1))};
    c.weight = record->matrix.cast<double>();
  } else if (kind == "linear prior 4") {
    auto record = std::make_shared<Blocks::LinearPrior4>();
    record->value = randomUnitQuaternion(rng);
    record->matrix = randomUpperTriangular<4>(rng).cast<float>();
    bind(c, record);
    c.values = {quaternion()};
    c.weight = record->matrix.cast<double>();
  } else if (kind == "velocity-bias prior" || kind == "velocity-only prior") {
    auto record = std::make_shared<Blocks::VelocityBiasPrior>();
    // Using 5 instead of 1 covers a flag that is merely non-zero.
    record->velocityOnly = kind == "velocity-only prior" ? 5 : 0;
    auto weights = testWeights();
    bindWeighted(c, record, weights);
    c.quaternion[0] = false;
    c.values = {randomVelocityBias(rng)};
    // The weight is taken from the kind's own matrix, so a comparison against it does not check
    // the weight values independently.
    c.weight = Blocks::VelocityBiasPrior::matrix(*record, *weights).cast<double>();
  } else if (kind == "absolute position prior") {
    auto record = std::make_shared<Blocks::AbsolutePositionPrior>();
    record->position = uniform3(rng, 5);
    record->offset = uniform3(rng, 0.5).cast<float>();
    record->weight = randomUpperTriangular<3>(rng).cast<float>();
    bind(c, record);
    c.values = {Eigen::Vector3d(record->position + uniform3(rng, 1)), quaternion()};
    c.weight = record->weight.cast<double>();
    c.exactOffSphere = {true, false};
  } else if (kind == "gravity prior") {
    auto record = std::make_shared<Blocks::GravityPrior>();
    const Eigen::Vector3d b0 = uniform3(rng, 1).normalized();
    // The cross product makes the second direction perpendicular to the first, and the random
    // factor leaves its angle around b0 open.
    const Eigen::Vector3d b1 = b0.cross(uniform3(rng, 1)).normalized();
    for (int i = 0; i < 3; ++i) {
      record->directions[i] = static_cast<float>(b0(i));
      record->directions[3 + i] = static_cast<float>(b1(i));
    }
    record->reference = Eigen::Vector3f(0, 0, -1);
    record->weight = randomUpperTriangular<2>(rng).cast<float>();
    bind(c, record);
    c.values = {quaternion()};
    c.weight = record->weight.cast<double>();
    c.exactOffSphere = {false};
  } else if (kind == "gauge fix") {
    auto record = std::make_shared<Blocks::GaugeFixConstraint>();
    record->reference = randomUnitQuaternion(rng).cast<float>();
    auto weights = testWeights();
    bindWeighted(c, record, weights);
    c.values = {quaternion()};
    c.weight = Eigen::MatrixXd::Constant(1, 1, weights->gaugeFixWeight);
  } else if (kind == "imu factor") {
    auto record = std::make_shared<Blocks::ImuFactor>();
    record->dt = 0.05f;
    record->gyro = uniform3(rng, 1).cast<float>();
    record->acc = (uniform3(rng, 1) + Eigen::Vector3d(0, 0, 9.8)).cast<float>();
    auto weights = testWeights();
    bindWeighted(c, record, weights);
    c.quaternion = {false, true, false, false, true, false};
    const Eigen::Vector4d q1 = quaternion();
    // A short step: the relative rotation stays small.
    const Eigen::Vector4d q2 = quaternionNorm * (Eigen::Quaterniond(asQuaternion(q1).normalized()) *
                                                 Eigen::Quaterniond(0.99, 0.05, -0.03, 0.02).normalized())
                                                    .coeffs();
    // The second position starts from this one and lies within 0.1 on each axis, in keeping with
    // the small rotation, which is about 0.12 rad.
    const Eigen::Vector3d p1 = uniform3(rng, 5);
    c.values = {p1, q1, randomVelocityBias(rng), Eigen::Vector3d(p1 + uniform3(rng, 0.1)), q2,
                randomVelocityBias(rng)};
    // The sensor weights are already part of the evaluated rows, so the identity is used as the
    // outer matrix.
    c.weight = Eigen::MatrixXd::Identity(15, 15);
    c.exactOffSphere = {true, true, true, true, false, true};
  } else if (kind == "vio factor") {
    auto record = std::make_shared<Blocks::VioFactor>();
    // The two orientations are unrelated, unlike in the IMU case, so the rotation error against
    // the reference is usually large.
    const Eigen::Vector4d q1 = quaternion(), q2 = quaternion();
    const Eigen::Vector4d reference = randomUnitQuaternion(rng);
    for (int i = 0; i < 4; ++i) record->qRef[i] = reference(i);
    const Eigen::Vector3d b0 = uniform3(rng, 1).normalized();
    const Eigen::Vector3d b1 = b0.cross(uniform3(rng, 1)).normalized();
    for (int i = 0; i < 3; ++i) {
      record->B[i] = b0(i);
      record->B[3 + i] = b1(i);
    }
    // Written through a column-major map, the layout in which the weight is read back below.
    Eigen::Map<Eigen::Matrix<double, 26, 26>>(record->S.data()) = randomUpperTriangular<26>(rng);
    for (double &v : record->c) v = u(rng);
    bind(c, record);
    c.quaternion = {false, true, false, false, true, false};
    // Elements of a braced list are evaluated from left to right, so the draws made directly in it
    // have a fixed order.
    c.values = {uniform3(rng, 5), q1, randomVelocityBias(rng), uniform3(rng, 5), q2,
                randomVelocityBias(rng)};
    c.weight = Eigen::Map<Eigen::Matrix<double, 26, 26>>(record->S.data());
    c.exactOffSphere = {false, false, false, false, true, false};
  } else if (kind == "recovered imu factor") {
    auto record = std::make_shared<slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>>();
    aft::NonLinearRecoveredImuFactor &f = record->factor;
    const Eigen::Vector4d reference = randomUnitQuaternion(rng);
    for (int i = 0; i < 4; ++i) f.deltaRotation[i] = reference(i);
    const Eigen::Vector3d b0 = uniform3(rng, 1).normalized();
    const Eigen::Vector3d b1 = b0.cross(uniform3(rng, 1)).normalized();
    for (int i = 0; i < 3; ++i) {
      f.gravityBasis[i] = b0(i);
      f.gravityBasis[3 + i] = b1(i);
    }
    for (double &v : f.featureMatrix) v = u(rng);
    for (double &v : f.featureOffset) v = u(rng);
    f.deltaTime = 0.4f;
    bind(c, record);
    c.quaternion = {false, true, false, false, true, false};
    c.values = {uniform3(rng, 5), quaternion(), randomVelocityBias(rng), uniform3(rng, 5),
                quaternion(), randomVelocityBias(rng)};
    // This weight is not square: it maps 23 features to 15 rows, so an unweighted derivative for
    // this kind has 23 rows, not c.rows.
    c.weight = Eigen::Map<Eigen::Matrix<double, 15, 23>>(f.featureMatrix.data());
    c.exactOffSphere = {true, false, true, true, true, true};
  }
  return c;
}

namespace {

template <typename T, typename F>
Evaluation evaluateWith(const KindCase &c, bool withJacobians, const F &f) {
  // These pointers refer to the vectors inside c, so nothing is copied and c must stay unchanged
  // during the call.
  std::vector<const double *> values;
  for (const Eigen::VectorXd &v : c.values) values.push_back(v.data());
  Eigen::Matrix<T, Eigen::Dynamic, 1> residual(c.rows);
  std::vector<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> buffers;
  std::vector<T *> pointers;
  for (int size : c.sizes) buffers.emplace_back(c.rows, size);
  // Addresses are taken after all buffers exist, since growing the vector could move them.
  for (auto &b : buffers) pointers.push_back(b.data());
  f(values.data(), residual.data(), withJacobians ? pointers.data() : nullptr);
  Evaluation e;
  // Results are widened to double for both scalar types, so a float run can be compared directly
  // with a double one.
  e.residual = residual.template cast<double>();
  if (withJacobians)
    for (auto &b : buffers) e.jacobians.push_back(b.template cast<double>());
  return e;
}

}  // namespace

Evaluation evaluateDouble(const KindCase &c, bool withJacobians) {
  return evaluateWith<double>(c, withJacobians, c.evaluate);
}

// Only the residual and Jacobian buffers are float; the block values are passed in double, as in
// the other evaluation.
Evaluation evaluateFloat(const KindCase &c, bool withJacobians) {
  return evaluateWith<float>(c, withJacobians, c.evaluateFloat);
}

}  // namespace residual_test
