// One evaluation of each residual kind, in double and in float, residual only
// ("cost") and with every Jacobian block ("jacobians"). The "allocs" counter
// is the number of heap allocations per call (expected 0).
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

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

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;

// Scaled to unit length, as rotations held in four numbers must be. These constants live at
// namespace scope, so the pointers that the setups take to them stay valid through every run.
const Eigen::Vector4d kQ1 = Eigen::Vector4d(0.1, -0.2, 0.05, 0.97).normalized();
const Eigen::Vector4d kQ2 = Eigen::Vector4d(-0.05, 0.1, 0.2, 0.95).normalized();
const Eigen::Vector3d kP1(0.1, 0.2, -0.3), kP2(1.2, -0.4, 0.3), kPoint(0.7, 1.1, 5.0);
const Eigen::Vector3d kCameraT(0.05, -0.02, 0.01);
const double kWeight = 0.8;
// Nine evenly spaced values from -0.3 to 0.4, so neighbours differ by 0.0875 and the block is not
// filled with one repeated number.
const Eigen::Matrix<double, 9, 1> kVb1 = Eigen::Matrix<double, 9, 1>::LinSpaced(-0.3, 0.4);
const Eigen::Matrix<double, 9, 1> kVb2 = Eigen::Matrix<double, 9, 1>::LinSpaced(-0.2, 0.5);

// The kinds read the weights through a reference, as the optimisers do.
struct Unweighted {
  // Read at compile time by evaluateKind to choose the call without a weights argument.
  static constexpr bool kWeighted = false;
};

// Base of the setups whose kind takes weights as its second argument. The parameters must stay
// declared before the weights: members are initialised in declaration order, and the weights are
// constructed from them.
struct Weighted {
  static constexpr bool kWeighted = true;
  odometry::Parameters parameters;
  slam::ResidualWeights weights{parameters};
};

// Declared without a body, so a kind that has no specialisation fails to compile. A specialisation
// supplies a record, the parameter blocks in the order the kind expects them, a constructor taking
// the rolling-shutter flag, and kWeighted through its base.
template <typename Kind>
struct Setup;

// The one setup that acts on the flag; the others accept and ignore it so that evaluateKind can
// construct them all alike.
template <>
struct Setup<Blocks::ReprojectionError> : Unweighted {
  slam::KeyFrameExtras extras;
  Blocks::ReprojectionError record;
  const double *values[5] = {kP1.data(), kQ1.data(), kPoint.data(), kCameraT.data(), kQ2.data()};
  Setup(bool rollingShutter) {
    record.measurement = Eigen::Vector2f(0.1f, 0.2f);
    if (rollingShutter) {
      extras.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
      extras.velocity = Eigen::Vector3d(1, 0, 0);
      // Points into this same object, so a copied setup would still refer to the extras of its
      // source. evaluateKind builds the setup in place and never copies it.
      record.extras = &extras;
      record.rollingShutterTime = 0.01f;
    }
  }
};

template <>
struct Setup<Blocks::ReprojectionErrorWithDepth> : Unweighted {
  Blocks::ReprojectionErrorWithDepth record;
  const double *values[3] = {kP1.data(), kQ1.data(), kPoint.data()};
  // The depth given here, 5, equals the last coordinate of kPoint.
  Setup(bool) { record.setObservation(Eigen::Vector2f(0.1f, 0.2f), 5.0f); }
};

template <>
struct Setup<Blocks::PoseGraphConstraint> : Unweighted {
  Blocks::PoseGraphConstraint record;
  const double *values[4] = {kP1.data(), kQ1.data(), kP2.data(), kQ2.data()};
  Setup(bool) { record.translation = Eigen::Vector3d(1, 0, 0); }
};

template <>
struct Setup<Blocks::RobustPoseGraphConstraint> : Unweighted {
  Blocks::RobustPoseGraphConstraint record;
  // The fifth block is a single scalar, hence the address of a plain double where the other
  // entries point to vector data.
  const double *values[5] = {kP1.data(), kQ1.data(), kP2.data(), kQ2.data(), &kWeight};
  Setup(bool) { record.weightPenalty = 2.0f; }
};

template <>
struct Setup<Blocks::PosePrior> : Unweighted {
  Blocks::PosePrior record;
  const double *values[2] = {kP1.data(), kQ1.data()};
  Setup(bool) {}
};

template <>
struct Setup<Blocks::LinearPrior3> : Unweighted {
  Blocks::LinearPrior3 record;
  const double *values[1] = {kP1.data()};
  Setup(bool) {}
};

template <>
struct Setup<Blocks::LinearPrior4> : Unweighted {
  Blocks::LinearPrior4 record;
  const double *values[1] = {kQ1.data()};
  Setup(bool) {}
};

template <>
struct Setup<Blocks::VelocityBiasPrior> : Weighted {
  Blocks::VelocityBiasPrior record;
  const double *values[1] = {kVb1.data()};
  Setup(bool) {}
};

template <>
struct Setup<Blocks::AbsolutePositionPrior> : Unweighted {
  Blocks::AbsolutePositionPrior record;
  const double *values[2] = {kP1.data(), kQ1.data()};
  Setup(bool) { record.offset = Eigen::Vector3f(0.1f, 0.2f, 0.3f); }
};

template <>
struct Setup<Blocks::GravityPrior> : Unweighted {
  Blocks::GravityPrior record;
  const double *values[1] = {kQ1.data()};
  Setup(bool) {
    // Read as two consecutive triples, these are the x and y axes, both perpendicular to the
    // reference set below.
    record.directions = {1, 0, 0, 0, 1, 0};
    record.reference = Eigen::Vector3f(0, 0, -1);
  }
};

template <>
struct Setup<Blocks::GaugeFixConstraint> : Weighted {
  Blocks::GaugeFixConstraint record;
  const double *values[1] = {kQ1.data()};
  Setup(bool) {}
};

template <>
struct Setup<Blocks::ImuFactor> : Weighted {
  Blocks::ImuFactor record;
  const double *values[6] = {kP1.data(), kQ1.data(), kVb1.data(),
                             kP2.data(), kQ2.data(), kVb2.data()};
  Setup(bool) {
    record.dt = 0.05f;
    record.gyro = Eigen::Vector3f(0.1f, 0.2f, -0.1f);
    record.acc = Eigen::Vector3f(0.1f, 0.2f, 9.8f);
  }
};

template <>
struct Setup<Blocks::VioFactor> : Unweighted {
  Blocks::VioFactor record;
  const double *values[6] = {kP1.data(), kQ1.data(), kVb1.data(),
                             kP2.data(), kQ2.data(), kVb2.data()};
  Setup(bool) {
    record.B = {1, 0, 0, 0, 1, 0};
    // Fills one triangle with its diagonal: 2.0 where i equals j, 0.1 elsewhere. For i = 0 and j =
    // 1 it writes S[26] and leaves the mirrored S[1] as constructed; the last entry written is
    // S[675].
    for (int i = 0; i < 26; ++i)
      for (int j = i; j < 26; ++j) record.S[j * 26 + i] = i == j ? 2.0 : 0.1;
  }
};

using RecoveredImuBlock = slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>;

template <>
struct Setup<RecoveredImuBlock> : Unweighted {
  RecoveredImuBlock record;
  const double *values[6] = {kP1.data(), kQ1.data(), kVb1.data(),
                             kP2.data(), kQ2.data(), kVb2.data()};
  Setup(bool) {
    record.factor.deltaRotation = {0, 0, 0, 1};
    record.factor.gravityBasis = {1, 0, 0, 0, 1, 0};
    // The values cycle through 0 to 0.16: index 16 gives 0.16 and index 17 starts again at 0. The
    // matrix is therefore dense apart from every 17th entry.
    for (size_t i = 0; i < record.factor.featureMatrix.size(); ++i)
      record.factor.featureMatrix[i] = 0.01 * static_cast<double>(i % 17);
    record.factor.deltaTime = 0.2f;
  }
};

// Builds the inputs once, times repeated evaluations into stack buffers, then makes one more call
// to count allocations. The template flags fix the variant at compile time, so the timed loop does
// not branch on them.
template <typename Kind, typename T, bool kJacobians, bool kRollingShutter = false>
void evaluateKind(benchmark::State &state) {
  Setup<Kind> setup(kRollingShutter);
  constexpr int kRows = Kind::kResidualCount;
  T residual[kRows];
  // Nine columns per row suffice for each block, since the largest blocks passed in, kVb1 and
  // kVb2, have nine values.
  T buffers[Kind::kBlockCount][kRows * 9];
  T *jacobians[Kind::kBlockCount];
  for (int i = 0; i < Kind::kBlockCount; ++i) jacobians[i] = buffers[i];
  auto once = [&] {
    // A null array asks for the residual alone; otherwise every block gets a buffer, so no
    // Jacobian is skipped.
    T *const *wanted = kJacobians ? jacobians : nullptr;
    // This must be if constexpr: an unweighted setup has no weights member, and the discarded
    // branch is not instantiated. The parameter blocks stay double even for evaluateFloat; the
    // residual and Jacobians are what change type.
    if constexpr (Setup<Kind>::kWeighted) {
      if constexpr (std::is_same_v<T, float>) {
        Kind::evaluateFloat(setup.record, setup.weights, setup.values, residual, wanted);
      } else {
        Kind::evaluate(setup.record, setup.weights, setup.values, residual, wanted);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      Kind::evaluateFloat(setup.record, setup.values, residual, wanted);
    } else {
      Kind::evaluate(setup.record, setup.values, residual, wanted);
    }
    // Makes the outputs count as used, so the compiler cannot drop the evaluation whose results
    // nobody reads.
    benchmark::DoNotOptimize(residual);
    benchmark::DoNotOptimize(buffers);
  };
  for (auto _ : state) once();
  // Counted on a separate call after the timed loop, so reading the counter costs no measured time
  // and allocations made just once, on a first call, do not show.
  const auto before = quorvex_bench::heapAllocationCount();
  once();
  // The right-hand side of an assignment is evaluated first, so the count is taken before the
  // counter map inserts its new entry.
  state.counters["allocs"] = static_cast<double>(quorvex_bench::heapAllocationCount() - before);
}

// Label has to be a string literal, because it is joined to the suffix by literal concatenation,
// as in "ImuFactor/float/cost". The last registration carries its own semicolon, so uses of the
// macro need none.
#define QUORVEX_TYPE_BENCHMARKS(Type, Label)                                             \
  BENCHMARK_TEMPLATE(evaluateKind, Type, double, false)->Name(Label "/double/cost");     \
  BENCHMARK_TEMPLATE(evaluateKind, Type, double, true)->Name(Label "/double/jacobians"); \
  BENCHMARK_TEMPLATE(evaluateKind, Type, float, false)->Name(Label "/float/cost");       \
  BENCHMARK_TEMPLATE(evaluateKind, Type, float, true)->Name(Label "/float/jacobians");
// For kinds that are members of Blocks: ImuFactor becomes the type Blocks::ImuFactor and the label
// "ImuFactor". RecoveredImuBlock is an alias outside Blocks and goes through the macro above
// directly.
#define QUORVEX_KIND_BENCHMARKS(Kind) QUORVEX_TYPE_BENCHMARKS(Blocks::Kind, #Kind)

QUORVEX_KIND_BENCHMARKS(ReprojectionError)
QUORVEX_KIND_BENCHMARKS(ReprojectionErrorWithDepth)
QUORVEX_KIND_BENCHMARKS(PoseGraphConstraint)
QUORVEX_KIND_BENCHMARKS(RobustPoseGraphConstraint)
QUORVEX_KIND_BENCHMARKS(PosePrior)
QUORVEX_KIND_BENCHMARKS(LinearPrior3)
QUORVEX_KIND_BENCHMARKS(LinearPrior4)
QUORVEX_KIND_BENCHMARKS(VelocityBiasPrior)
QUORVEX_KIND_BENCHMARKS(AbsolutePositionPrior)
QUORVEX_KIND_BENCHMARKS(GravityPrior)
QUORVEX_KIND_BENCHMARKS(GaugeFixConstraint)
QUORVEX_KIND_BENCHMARKS(ImuFactor)
QUORVEX_KIND_BENCHMARKS(VioFactor)
QUORVEX_TYPE_BENCHMARKS(RecoveredImuBlock, "RecoveredImuBlock")

BENCHMARK_TEMPLATE(evaluateKind, Blocks::ReprojectionError, double, true, true)
    ->Name("ReprojectionError/rollingShutter/double/jacobians");
// The last template argument reaches the setup's constructor as true, which attaches the extras
// and a non-zero rolling-shutter time.
BENCHMARK_TEMPLATE(evaluateKind, Blocks::ReprojectionError, float, true, true)
    ->Name("ReprojectionError/rollingShutter/float/jacobians");

#undef QUORVEX_KIND_BENCHMARKS
#undef QUORVEX_TYPE_BENCHMARKS

}  // namespace
