/*
 * Removes the middle one of three key frames from two chained IMU factors by solving it out of a
 * QR system. Each merge overload takes the same path: both factors are evaluated at chosen states,
 * their Jacobians and residuals fill a system of 30 rows and 45 columns, five eliminations use up
 * the second factor's rows, and the first 15 rows become a linear factor. The nonlinear and
 * world-frame overloads then convert it back, reading the residual kept in a member. The next
 * merge overwrites that member, so a conversion must directly follow its own elimination.
 */
#include "aft/imu/imu_factor_merger.hpp"

#include <array>

#include <Eigen/Core>

#include "aft/imu/imu_factor_conversion.hpp"
#include "aft/solver/qr_system.hpp"
#include "util/quaternion_algebra.hpp"

namespace aft {
namespace imu_factor_merger {
namespace {

using RowMajor15x3 = Eigen::Matrix<double, 15, 3, Eigen::RowMajor>;
using RowMajor15x4 = Eigen::Matrix<double, 15, 4, Eigen::RowMajor>;
using RowMajor15x9 = Eigen::Matrix<double, 15, 9, Eigen::RowMajor>;
using Matrix15 = Eigen::Matrix<double, 15, 15>;

// Key frame 2's elimination: (pivot row, column) pairs in the stacked system.
// The second factor's rows pivot in turn on key frame 2's position,
// accelerometer bias, gyroscope bias, velocity and orientation.
constexpr std::array<std::array<int, 2>, 5> kEliminations = {
    {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}}};

// The state of one key frame at which the factors are evaluated.
struct EvaluationState {
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  // Borrowed from the merge input, nine values.
  const double *velocityBias;
};

// Tells mergeLinear which rotations to evaluate a form at. The primary template has no definition,
// so merging a form without a specialisation does not compile.
template <typename Factor>
struct Form;

template <>
struct Form<NonLinearRecoveredImuFactor> {
  static constexpr bool kUsesLinearizationRotations = false;
};
template <>
struct Form<WorldFrameImuFactor> {
  static constexpr bool kUsesLinearizationRotations = true;
};
template <>
struct Form<LinearImuFactor> {
  static constexpr bool kUsesLinearizationRotations = true;
};

class ImuFactorMergerImpl : public ImuFactorMerger {
 public:
  // The dynamic buffers get their final sizes here, so the 3 by 3 and 3 by 1 assignments in
  // addFactor do not reallocate them.
  ImuFactorMergerImpl() : system(createQRSystem()), block(3, 3), piece(3) {}

  bool merge(const ImuFactorMergeInput<NonLinearRecoveredImuFactor> &input,
             NonLinearRecoveredImuFactor &out) override {
    LinearImuFactor linear;
    if (!mergeLinear(input, linear)) return false;
    // The poses passed on match the merged residual here, because this form is evaluated at the
    // pose rotations themselves.
    recoverImuFactor(conversionInput(input, linear), out);
    return true;
  }

  bool merge(const ImuFactorMergeInput<WorldFrameImuFactor> &input,
             WorldFrameImuFactor &out) override {
    LinearImuFactor linear;
    if (!mergeLinear(input, linear)) return false;
    // This conversion copies the linearisation rotations from the linear factor and does not use
    // the pose rotations, so the residual may belong to rotations other than the current ones.
    toWorldFrameImuFactor(conversionInput(input, linear), out);
    return true;
  }

  bool merge(const ImuFactorMergeInput<LinearImuFactor> &input, LinearImuFactor &out) override {
    LinearImuFactor linear;
    if (!mergeLinear(input, linear)) return false;
    out = linear;
    return true;
  }

 private:
  // The conversion back reads the merge input's own poses of key frames 1 and
  // 3 and the residual of the merged linear factor at the evaluation states.
  template <typename Factor>
  ImuFactorConversionInput<LinearImuFactor> conversionInput(
      const ImuFactorMergeInput<Factor> &input, const LinearImuFactor &linear) const {
    return {&linear,
            input.pose1,
            input.pose3,
            input.velocityBias1,
            input.velocityBias3,
            input.deltaTime,
            mergedResidual.data()};
  }

  template <typename Factor>
  bool mergeLinear(const ImuFactorMergeInput<Factor> &input, LinearImuFactor &out);

  template <typename Factor>
  void addFactor(const Factor &factor, int index, const EvaluationState &a,
                 const EvaluationState &b);

  void setBlock(int row, int column, const Eigen::Matrix3d &value) {
    block = value;
    system->addBlock(row, column, block);
  }

  std::unique_ptr<QRSystem> system;
  // Reused buffers handed to the QR system.
  Eigen::MatrixXd block;
  Eigen::VectorXd piece;
  // The merged factor's residual at the evaluation states of key frames 1, 3.
  Eigen::Matrix<double, 15, 1> mergedResidual = Eigen::Matrix<double, 15, 1>::Zero();
};

// Writes one factor into its 15 rows of the stack: index 0 links key frames 1 and 2, index 1 links
// 2 and 3. Key frame 2 thus has the same columns, 15 to 29, in both halves, which is what lets the
// elimination couple them.
template <typename Factor>
void ImuFactorMergerImpl::addFactor(const Factor &factor, int index, const EvaluationState &a,
                                    const EvaluationState &b) {
  const double *parameters[6] = {a.position.data(), a.orientation.data(), a.velocityBias,
                                 b.position.data(), b.orientation.data(), b.velocityBias};
  Eigen::Matrix<double, 15, 1> residual;
  RowMajor15x3 Jp[2];
  RowMajor15x4 Jq[2];
  RowMajor15x9 Jvb[2];
  double *jacobians[6] = {Jp[0].data(), Jq[0].data(), Jvb[0].data(),
                          Jp[1].data(), Jq[1].data(), Jvb[1].data()};
  Factor::evaluate(factor, parameters, residual.data(), jacobians);

  // Tangent columns of each key frame: position, orientation (right
  // perturbation), velocity, gyroscope bias, accelerometer bias.
  Eigen::Matrix<double, 15, 15> tangent[2];
  const EvaluationState *states[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    // The product reduces the four quaternion columns to three rotation columns, giving each key
    // frame 3 + 3 + 9 = 15 columns.
    tangent[k] << Jp[k], Jq[k] * util::quaternionProductVectorJacobian(states[k]->orientation),
        Jvb[k];
  }
  const int ka = index, kb = index + 1;
  for (int t = 0; t < 5; ++t) {
    // The rows go in as five groups of three. For index 1 and t = 3 the row is 15 + 9 = 24, and
    // the accelerometer bias of key frame 2 is at column 15 + 12 = 27, the second pivot in
    // kEliminations.
    const int row = 15 * index + 3 * t;
    const auto chunk = [&](int k, int group) { return tangent[k].block<3, 3>(3 * t, 3 * group); };
    setBlock(row, 15 * ka, chunk(0, 0));
    setBlock(row, 15 * ka + 3, chunk(0, 1));
    setBlock(row, 15 * kb, chunk(1, 0));
    setBlock(row, 15 * kb + 3, chunk(1, 1));
    setBlock(row, 15 * ka + 6, chunk(0, 2));
    setBlock(row, 15 * kb + 6, chunk(1, 2));
    setBlock(row, 15 * ka + 9, chunk(0, 3));
    setBlock(row, 15 * kb + 9, chunk(1, 3));
    setBlock(row, 15 * ka + 12, chunk(0, 4));
    setBlock(row, 15 * kb + 12, chunk(1, 4));
    piece = residual.segment<3>(3 * t);
    system->setRightHandSide(row, piece);
  }
}

template <typename Factor>
bool ImuFactorMergerImpl::mergeLinear(const ImuFactorMergeInput<Factor> &input,
                                      LinearImuFactor &out) {
  EvaluationState states[3] = {
      {input.pose1->translation, input.pose1->rotation.coeffs(), input.velocityBias1},
      {input.pose2->translation, input.pose2->rotation.coeffs(), input.velocityBias2},
      {input.pose3->translation, input.pose3->rotation.coeffs(), input.velocityBias3}};
  if constexpr (Form<Factor>::kUsesLinearizationRotations) {
    // Linear forms are only valid about their own linearisation rotations.
    const auto coefficients = [](const std::array<double, 4> &q) {
      return Eigen::Map<const Eigen::Vector4d>(q.data());
    };
    states[0].orientation = coefficients(input.first->linearizationRotation1);
    // Both factors are evaluated with this one rotation for key frame 2, since they share its
    // columns.
    states[1].orientation = coefficients(input.first->linearizationRotation2);
    states[2].orientation = coefficients(input.second->linearizationRotation2);
  }

  // The system still holds the previous merge's rows, including those of a merge that failed
  // halfway.
  system->clear();
  addFactor(*input.first, 0, states[0], states[1]);
  addFactor(*input.second, 1, states[1], states[2]);
  for (const auto &step : kEliminations) {
    // Returning here leaves out unwritten.
    if (!system->eliminate(step[0], step[1], true, true)) return false;
  }

  Eigen::Matrix<double, 15, 30> A;
  // The pivots at rows 15, 18, 21, 24 and 27 cover rows 15 to 29, so rows 0 to 14 no longer
  // involve key frame 2. Columns 0 to 14 belong to key frame 1 and columns 30 to 44 to key frame
  // 3.
  A.leftCols<15>() = system->denseBlock(0, 15, 15);
  A.rightCols<15>() = system->denseBlock(30, 15, 15);
  mergedResidual = system->denseRightHandSide(15);
  Eigen::Matrix<double, 30, 1> x;
  // Orientation enters a linear factor as the deviation from its linearisation rotation, which is
  // zero at the evaluation states; the other entries are absolute values.
  x << states[0].position, Eigen::Vector3d::Zero(),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(states[0].velocityBias), states[2].position,
      Eigen::Vector3d::Zero(),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(states[2].velocityBias);
  Eigen::Map<Eigen::Matrix<double, 15, 30>>(out.jacobian.data()) = A;
  // Chosen so that A * x + offset gives back the merged residual at the evaluation states.
  Eigen::Map<Eigen::Matrix<double, 15, 1>>(out.offset.data()) = mergedResidual - A * x;
  Eigen::Map<Eigen::Vector4d>(out.linearizationRotation1.data()) = states[0].orientation;
  Eigen::Map<Eigen::Vector4d>(out.linearizationRotation2.data()) = states[2].orientation;
  return true;
}

}  // namespace
}  // namespace imu_factor_merger

// Each merger creates its own QR system and buffers, which are reused for as long as the caller
// keeps it.
std::unique_ptr<ImuFactorMerger> createImuFactorMerger() {
  return std::make_unique<imu_factor_merger::ImuFactorMergerImpl>();
}

}  // namespace aft
