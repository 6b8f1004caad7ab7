/*
 * Checks Ceres cost terms in three ways: against the residual kinds' own evaluation, against
 * hand-computed values, and against numeric derivatives. A residual case supplies a record and
 * parameter values, a factory turns the record into a term, and the term is evaluated into buffers
 * prefilled with markers that expose missing or misplaced writes. Terms with a variable camera or
 * variable intrinsics take their records from one small scene whose numbers can be followed by
 * hand.
 */
#include "slam/optimization/ceres_cost_functions.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include <ceres/cost_function.h>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/projection_terms.hpp"
#include "slam/residuals/imu_factor.hpp"
#include "slam/residuals/key_frame_priors.hpp"
#include "slam/residuals/pose_graph_constraint.hpp"
#include "slam/residuals/pose_prior.hpp"
#include "slam/residuals/recovered_imu_block.hpp"
#include "slam/residuals/reprojection_error.hpp"
#include "slam/residuals/reprojection_error_with_depth.hpp"
#include "slam/residuals/residual_cases.hpp"
#include "slam/residuals/residual_weights.hpp"
#include "slam/residuals/vio_factor.hpp"

namespace ceres_cost_functions_test {
namespace {

using Kinds = slam::ProblemAdapter::ResidualBlock;
using residual_test::KindCase;
using CostPointer = std::unique_ptr<ceres::CostFunction>;

// The case stores its record without its type, and the cast is unchecked: Kind must be the type
// the case was made with. The reference points into the object owned by the case, so it is valid
// only while that owner lives.
template <typename Kind>
const Kind &plainRecord(const KindCase &c) {
  return *std::static_pointer_cast<Kind>(c.record);
}

// For kinds whose record is accompanied by a second object, such as motion extras or weights.
// Keeping both in one pair ties their lifetimes to the case; the type rule of plainRecord applies
// to both parameters.
template <typename Kind, typename Other>
const std::pair<std::shared_ptr<Kind>, std::shared_ptr<Other>> &pairRecord(const KindCase &c) {
  return *std::static_pointer_cast<std::pair<std::shared_ptr<Kind>, std::shared_ptr<Other>>>(
      c.record);
}

// The Ceres term of a residual case; null for the kinds added as normal
// priors.
CostPointer termOf(const KindCase &c) {
  using Weights = slam::ResidualWeights;
  // Selection is by exact name, and a name not listed falls through to the null result at the end.
  const std::string &k = c.name;
  if (k == "reprojection")
    return CostPointer(
        slam::optimization::makeCostFunction(plainRecord<Kinds::ReprojectionError>(c)));
  if (k == "reprojection rolling shutter") {
    // Uses the same factory as the plain reprojection; the record alone carries the
    // rolling-shutter data.
    return CostPointer(slam::optimization::makeCostFunction(
        *pairRecord<Kinds::ReprojectionError, slam::KeyFrameExtras>(c).first));
  }
  if (k == "reprojection with depth")
    return CostPointer(
        slam::optimization::makeCostFunction(plainRecord<Kinds::ReprojectionErrorWithDepth>(c)));
  if (k == "pose graph")
    return CostPointer(
        slam::optimization::makeCostFunction(plainRecord<Kinds::PoseGraphConstraint>(c)));
  if (k == "robust pose graph")
    return CostPointer(
        slam::optimization::makeCostFunction(plainRecord<Kinds::RobustPoseGraphConstraint>(c)));
  if (k == "pose prior")
    return CostPointer(slam::optimization::makeCostFunction(plainRecord<Kinds::PosePrior>(c)));
  if (k == "absolute position prior")
    return CostPointer(
        slam::optimization::makeCostFunction(plainRecord<Kinds::AbsolutePositionPrior>(c)));
  if (k == "gravity prior")
    return CostPointer(slam::optimization::makeCostFunction(plainRecord<Kinds::GravityPrior>(c)));
  if (k == "vio factor")
    return CostPointer(slam::optimization::makeCostFunction(plainRecord<Kinds::VioFactor>(c)));
  if (k == "recovered imu factor") {
    return CostPointer(slam::optimization::makeCostFunction(
        plainRecord<slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>>(c)));
  }
  if (k == "imu factor") {
    // This kind's weights are not part of its record and are handed over separately.
    const auto &p = pairRecord<Kinds::ImuFactor, Weights>(c);
    return CostPointer(slam::optimization::makeCostFunction(*p.first, p.second.get()));
  }
  if (k == "gauge fix") {
    const auto &p = pairRecord<Kinds::GaugeFixConstraint, Weights>(c);
    return CostPointer(slam::optimization::makeCostFunction(*p.first, p.second.get()));
  }
  return nullptr;
}

// The pointers refer to the storage of the given vectors, so those must outlive the result and
// keep their sizes.
std::vector<const double *> pointers(const std::vector<Eigen::VectorXd> &values) {
  std::vector<const double *> result;
  for (const Eigen::VectorXd &v : values) result.push_back(v.data());
  return result;
}

// What a term has not written stays NaN. Uninitialised storage would not
// do: it may be memory just freed by the reference evaluation, holding the
// very values expected.
const double UNWRITTEN = std::numeric_limits<double>::quiet_NaN();

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Jacobian storage laid out like the solver's scratch: blocks back to back
// in one buffer; a block asked for gets a pointer into it, the others a null
// pointer (as constant parameter blocks do). Every entry starts at a
// sentinel, so that a write beside the blocks asked for shows.
class JacobianBuffer {
 public:
  // An ordinary number and not NaN, because strayWrites compares with it: NaN differs from itself,
  // and every untouched entry would count as written.
  static constexpr double SENTINEL = 7.0;

  // Lays out storage for all blocks, wanted or not, and only then takes pointers, since growing
  // the vector may move it. For 2 rows and block sizes 3, 4, 3 the offsets are 0, 6 and 14, with
  // 20 entries in total.
  JacobianBuffer(const ceres::CostFunction &term, const std::vector<int> &wanted)
      : rows_(term.num_residuals()) {
    for (int32_t size : term.parameter_block_sizes()) {
      // The size before growing is where this block begins.
      offsets_.push_back(storage_.size());
      sizes_.push_back(size);
      storage_.resize(storage_.size() + static_cast<std::size_t>(rows_ * size), SENTINEL);
    }
    pointers_.assign(sizes_.size(), nullptr);
    for (int i : wanted) {
      const std::size_t k = static_cast<std::size_t>(i);
      // The checked access turns a wrong block index in a test into an exception.
      pointers_.at(k) = storage_.data() + offsets_.at(k);
    }
  }

  // One entry per parameter block with null for those not wanted, the form in which Evaluate takes
  // its Jacobians.
  double **pointers() { return pointers_.data(); }

  // Returns a copy in the row-major order Ceres writes. It also works for a block that was not
  // asked for, which then shows the sentinel.
  RowMajor block(std::size_t i) const {
    return Eigen::Map<const RowMajor>(storage_.data() + offsets_.at(i), rows_, sizes_.at(i));
  }

  // Entries of the blocks not asked for that no longer hold the sentinel.
  int strayWrites() const {
    int count = 0;
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
      // Writing to a block that was asked for is legitimate, so only the others are counted.
      if (pointers_[i] != nullptr) continue;
      count += static_cast<int>((block(i).array() != SENTINEL).count());
    }
    return count;
  }

 private:
  int rows_;
  std::vector<std::size_t> offsets_;
  std::vector<int> sizes_;
  std::vector<double> storage_;
  // These point into storage_, which therefore must not change size after construction.
  std::vector<double *> pointers_;
};

// Asks the term for one Jacobian block at a time: the block must be the one
// an evaluation with every block wanted gives, the residual too, and nothing
// else of the storage may change.
void expectBlocksWrittenAlone(const ceres::CostFunction &term, const double *const *blocks,
                              const std::string &name) {
  // The first evaluation asks for every block and serves as the reference for all the single-block
  // ones.
  const int count = static_cast<int>(term.parameter_block_sizes().size());
  std::vector<int> all(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) all[static_cast<std::size_t>(i)] = i;
  JacobianBuffer full(term, all);
  Eigen::VectorXd residual = Eigen::VectorXd::Constant(term.num_residuals(), UNWRITTEN);
  ASSERT_TRUE(term.Evaluate(blocks, residual.data(), full.pointers())) << name;
  for (int i = 0; i < count; ++i) {
    // A fresh buffer for each block, so nothing written in an earlier round can hide a missing
    // write.
    JacobianBuffer one(term, {i});
    Eigen::VectorXd r = Eigen::VectorXd::Constant(term.num_residuals(), UNWRITTEN);
    ASSERT_TRUE(term.Evaluate(blocks, r.data(), one.pointers())) << name << ", block " << i;
    // Exact comparison: which Jacobians are wanted must not influence the arithmetic. An entry
    // left at NaN fails too, as NaN equals nothing.
    EXPECT_EQ(r, residual) << name << ", block " << i;
    EXPECT_EQ(one.block(static_cast<std::size_t>(i)), full.block(static_cast<std::size_t>(i)))
        << name << ", block " << i;
    EXPECT_EQ(one.strayWrites(), 0) << name << ", block " << i;
  }
}

// The term's residual and, where asked, its Jacobians (rows x block size),
// in storage owned here: Eigen's heap blocks never cross into Ceres, which
// allocates them differently in builds for wider vectors.
Eigen::VectorXd evaluate(const ceres::CostFunction &term,
                         const std::vector<Eigen::VectorXd> &values,
                         std::vector<Eigen::MatrixXd> *jacobians) {
  // With a null jacobians argument Ceres receives a null array and only the residual is computed,
  // which is how the numeric differences call this.
  const std::vector<const double *> blocks = pointers(values);
  Eigen::VectorXd residual = Eigen::VectorXd::Constant(term.num_residuals(), UNWRITTEN);
  std::vector<Eigen::MatrixXd> transposed;  // column-major, so a row-major view
  std::vector<double *> out;
  if (jacobians) {
    for (const Eigen::VectorXd &v : values) {
      // The dimensions are swapped on purpose: a 2 x 3 row-major Jacobian has the same memory
      // layout as a 3 x 2 column-major matrix. The transposition below restores the usual shape.
      transposed.push_back(Eigen::MatrixXd::Constant(v.size(), residual.size(), UNWRITTEN));
    }
    for (Eigen::MatrixXd &t : transposed) out.push_back(t.data());
  }
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failure, residual entries that were never written remain NaN and spoil later
  // comparisons.
  EXPECT_TRUE(term.Evaluate(blocks.data(), residual.data(), jacobians ? out.data() : nullptr));
  if (jacobians) {
    jacobians->clear();
    for (const Eigen::MatrixXd &t : transposed) jacobians->push_back(t.transpose());
  }
  return residual;
}

// Checks the term's Jacobians against central differences along the tangent
// spaces (the quaternion manifold on quaternion blocks), entry by entry
// relative to the block's largest entry.
void expectGradientsMatch(const ceres::CostFunction &term, const std::vector<bool> &quaternion,
                          const std::vector<Eigen::VectorXd> &values, double precision,
                          const std::string &name) {
  // Expects quaternions as x, y, z, w, the order used by all quaternion blocks here, with (0, 0,
  // 0, 1) as identity.
  const ceres::EigenQuaternionManifold quaternionManifold;
  std::vector<Eigen::MatrixXd> ambient;
  evaluate(term, values, &ambient);
  ASSERT_EQ(ambient.size(), values.size()) << name;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Eigen::VectorXd &x = values[i];
    const bool onManifold = quaternion[i];
    // A unit quaternion has four numbers but three directions of motion; other blocks move freely
    // in each coordinate.
    const int tangent = onManifold ? 3 : static_cast<int>(x.size());
    // The analytic Jacobian along the tangent space: ambient one times the
    // manifold's plus Jacobian (row-major, 4 x 3).
    Eigen::MatrixXd analytic = ambient[i];
    if (onManifold) {
      Eigen::Matrix<double, 4, 3, Eigen::RowMajor> plus;
      ASSERT_TRUE(quaternionManifold.PlusJacobian(x.data(), plus.data())) << name;
      // Turns a rows x 4 matrix into rows x 3, the shape of the numeric one. The ambient columns
      // cannot be compared directly, since stepping a single quaternion coordinate leaves the unit
      // sphere.
      analytic = ambient[i] * plus;
    }
    Eigen::MatrixXd numeric(analytic.rows(), tangent);
    // The step is 1e-5 on the manifold and for zero coordinates, and otherwise scales with the
    // value: a coordinate of 320 moves by 0.0032, enough to stand out from rounding.
    for (int k = 0; k < tangent; ++k) {
      // Steps relative to the coordinate, as a numeric differentiator takes them.
      const double h = onManifold || x(k) == 0.0 ? 1e-5 : 1e-5 * std::abs(x(k));
      // Both start from the unchanged values each time, so exactly one direction of one block is
      // displaced.
      std::vector<Eigen::VectorXd> forward = values, backward = values;
      if (onManifold) {
        Eigen::Vector3d delta = Eigen::Vector3d::Zero();
        delta(k) = h;
        // Plus composes a rotation and keeps the quaternion at unit length, which adding h to a
        // coordinate would not.
        ASSERT_TRUE(quaternionManifold.Plus(x.data(), delta.data(), forward[i].data())) << name;
        delta(k) = -h;
        ASSERT_TRUE(quaternionManifold.Plus(x.data(), delta.data(), backward[i].data())) << name;
      } else {
        forward[i](k) += h;
        backward[i](k) -= h;
      }
      // The two-sided difference cancels the error that is linear in h.
      numeric.col(k) =
          (evaluate(term, forward, nullptr) - evaluate(term, backward, nullptr)) / (2 * h);
    }
    // The floor of 1 makes the tolerance absolute for small blocks, where a relative one would
    // measure only rounding. With a largest entry of 400 and a precision of 1e-6, a difference of
    // 4e-4 passes.
    const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
    EXPECT_LE((analytic - numeric).cwiseAbs().maxCoeff(), precision * scale)
        << name << ", block " << i << "\n"
        << analytic << "\n\n"
        << numeric;
  }
}

// Takes each residual kind through termOf and compares shape, residual and Jacobians with the
// kind's own evaluation. One generator serves all kinds in turn, so the values of a case depend on
// the kinds drawn before it.
TEST(CeresCostFunctions, ForwardingTermsHaveTheKindsShapeValuesAndGradients) {
  std::mt19937 rng(48);
  int terms = 0;
  for (const std::string &kind : residual_test::allKinds()) {
    const KindCase c = residual_test::makeCase(kind, rng);
    const CostPointer term = termOf(c);
    // Kinds without a Ceres term are passed over here.
    if (!term) continue;
    // Counted so that a renamed kind, for which termOf would return null, fails the total at the
    // end and does not silently go untested.
    ++terms;
    SCOPED_TRACE(kind);
    EXPECT_EQ(term->num_residuals(), c.rows);
    EXPECT_EQ(term->parameter_block_sizes(), std::vector<int32_t>(c.sizes.begin(), c.sizes.end()));

    // Evaluate is the kind's own body, block by block.
    const residual_test::Evaluation expected = residual_test::evaluateDouble(c);
    const std::vector<const double *> blocks = pointers(c.values);
    Eigen::VectorXd residual = Eigen::VectorXd::Constant(c.rows, UNWRITTEN);
    std::vector<Eigen::MatrixXd> storage;
    std::vector<double *> jacobians;
    for (int size : c.sizes) {
      storage.push_back(Eigen::MatrixXd::Constant(size, c.rows, UNWRITTEN));  // row-major view
    }
    for (Eigen::MatrixXd &s : storage) jacobians.push_back(s.data());
    ASSERT_TRUE(term->Evaluate(blocks.data(), residual.data(), jacobians.data()));
    // Equality without tolerance: the term is expected to run the same computation as the kind,
    // not an equivalent one.
    EXPECT_EQ(residual, expected.residual);
    for (std::size_t i = 0; i < storage.size(); ++i) {
      EXPECT_EQ(Eigen::MatrixXd(storage[i].transpose()), expected.jacobians[i]) << "block " << i;
    }
    // Without Jacobians only the residual is written.
    Eigen::VectorXd again = Eigen::VectorXd::Constant(c.rows, UNWRITTEN);
    // The null array asks for no Jacobians; the residual must not depend on that.
    ASSERT_TRUE(term->Evaluate(blocks.data(), again.data(), nullptr));
    EXPECT_EQ(again, expected.residual);

    // The camera blocks of the rolling-shutter case are an approximation; the
    // IMU factor's orientation columns are checked by the kind's own tests
    // (along q ⊗ (δ, 1)).
    if (kind != "reprojection rolling shutter" && kind != "imu factor") {
      expectGradientsMatch(*term, c.quaternion, c.values, 1e-5, kind);
    }
  }
  EXPECT_EQ(terms, 12);  // 11 classes, the reprojection one with two cases
}

// Checks the gauge term's single row at a general reference and then at the identity, where the
// residual has a simple closed form.
TEST(CeresCostFunctions, GaugeFixResidualAndJacobian) {
  odometry::Parameters parameters;
  const slam::ResidualWeights weights(parameters);
  // Expected values and tolerances are multiples of this weight, so the test holds whatever the
  // default weight is.
  const double h = weights.gaugeFixWeight;
  Kinds::GaugeFixConstraint record;
  record.reference = Eigen::Vector4f(0.1f, -0.2f, 0.3f, 0.927362f);
  const CostPointer term(slam::optimization::makeCostFunction(record, &weights));
  EXPECT_EQ(term->parameter_block_sizes(), std::vector<int32_t>{4});

  // At the reference: zero, with the stated row.
  const Eigen::Vector4d atReference = record.reference.cast<double>();
  const double *blocks[] = {atReference.data()};
  // Starts away from the expected zero, so a residual that was never written fails.
  double residual = 1.0;
  Eigen::Vector4d row;
  double *jacobians[] = {row.data()};
  ASSERT_TRUE(term->Evaluate(blocks, &residual, jacobians));
  EXPECT_NEAR(residual, 0.0, 1e-6 * h);
  const Eigen::Vector4d r = atReference;
  // For this reference the row is h·(0.2, 0.1, 0.927362, -0.3). Its product with the reference is
  // 0.02 - 0.02 + 0.278 - 0.278 = 0, in line with the zero residual above.
  EXPECT_TRUE(row.isApprox(h * Eigen::Vector4d(-r(1), r(0), r(3), -r(2)), 1e-6)) << row.transpose();

  // A yaw θ from the identity: h·sin(θ/2).
  record.reference = Eigen::Vector4f(0, 0, 0, 1);
  // With the identity as reference the row formula gives h·(0, 0, 1, 0), which picks out the z
  // component. For a yaw of 0.7 that is h·sin(0.35), about 0.343·h.
  const CostPointer yawTerm(slam::optimization::makeCostFunction(record, &weights));
  const double theta = 0.7;
  const Eigen::Vector4d yawed(0, 0, std::sin(theta / 2), std::cos(theta / 2));
  const double *yawBlocks[] = {yawed.data()};
  ASSERT_TRUE(yawTerm->Evaluate(yawBlocks, &residual, nullptr));
  EXPECT_NEAR(residual, h * std::sin(theta / 2), 1e-9 * h);
}

// The reference scene of the projection terms: identity poses, X = (1, 2, 4).
struct ProjectionScene {
  // p, q and X are the body pose and the point; pc and qc place the camera relative to the body.
  // Quaternions are stored as x, y, z, w. With everything at identity the point is already in
  // camera coordinates and its normalised image is (0.25, 0.5).
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  Eigen::Vector4d q = Eigen::Vector4d(0, 0, 0, 1);
  Eigen::Vector3d X = Eigen::Vector3d(1, 2, 4);
  Eigen::Vector3d pc = Eigen::Vector3d::Zero();
  Eigen::Vector4d qc = Eigen::Vector4d(0, 0, 0, 1);
  Eigen::Vector4d pinhole = Eigen::Vector4d(400, 410, 320, 240);
  slam::KeyFrameExtras motion;

  // fx·x + cx, fy·y + cy.
  slam::optimization::ProjectionCallback pinholeProjection =
      [](const Eigen::Vector2d &n, const double *k, Eigen::Vector2d &pixel,
         Eigen::Matrix2d *byPoint, double *byIntrinsics) {
        // For the reference point this gives (400·0.25 + 320, 410·0.5 + 240) = (420, 445).
        pixel = Eigen::Vector2d(k[0] * n.x() + k[2], k[1] * n.y() + k[3]);
        // Either derivative may be declined with a null pointer, so each is checked before it is
        // written.
        if (byPoint) *byPoint = Eigen::Vector2d(k[0], k[1]).asDiagonal();
        if (byIntrinsics) {
          // The values are listed row by row but stored column by column, the default of Eigen.
          // Callbacks therefore deliver intrinsics derivatives in a different order from Ceres'
          // row-major blocks.
          Eigen::Map<Eigen::Matrix<double, 2, 4>> J(byIntrinsics);
          J << n.x(), 0, 1, 0, 0, n.y(), 0, 1;
        }
        return true;
      };
  // The normalised point itself, with 4 unused intrinsics.
  slam::optimization::ProjectionCallback identityProjection =
      [](const Eigen::Vector2d &n, const double *, Eigen::Vector2d &pixel, Eigen::Matrix2d *byPoint,
         double *byIntrinsics) {
        pixel = n;
        if (byPoint) byPoint->setIdentity();
        // The intrinsics do not enter, so their derivative is written as zero and not left unset.
        if (byIntrinsics) Eigen::Map<Eigen::Matrix<double, 2, 4>>(byIntrinsics).setZero();
        return true;
      };
  // Reports failure without touching any output, which lets the tests see how a term passes a
  // failed projection on.
  slam::optimization::ProjectionCallback refusing = [](const Eigen::Vector2d &, const double *,
                                                       Eigen::Vector2d &, Eigen::Matrix2d *,
                                                       double *) { return false; };

  // The record keeps the callback's address and no copy, so the callback has to outlive the
  // record. The members of the scene serve for that.
  Kinds::VariableCameraReprojectionError cameraRecord(
      const slam::optimization::ProjectionCallback *projection) const {
    Kinds::VariableCameraReprojectionError record;
    record.intrinsicCount = 4;
    record.projection = projection;
    return record;
  }
  // A count of 0 goes with a null projection and stands for fixed intrinsics: the term then works
  // on normalised coordinates and has no intrinsics block.
  Kinds::VariableIntrinsicsReprojectionErrorWithDepth depthRecord(
      int count, const slam::optimization::ProjectionCallback *projection) const {
    Kinds::VariableIntrinsicsReprojectionErrorWithDepth record;
    record.intrinsicCount = count;
    record.projection = projection;
    return record;
  }
};

// The camera term has two rows and the blocks p, q, X, pc, qc and intrinsics. The depth term adds
// a row but takes no camera pose as a block, and its intrinsics block disappears when the count is
// 0.
TEST(CeresCostFunctions, ProjectionTermShapes) {
  const ProjectionScene s;
  struct Case {
    CostPointer term;
    int rows;
    std::vector<int32_t> sizes;
  };
  auto camera = [&](int count) {
    auto record = s.cameraRecord(&s.pinholeProjection);
    // The pinhole callback needs four intrinsics, but only the shape is inspected and nothing is
    // evaluated, so a count of 3 does no harm here.
    record.intrinsicCount = count;
    return CostPointer(slam::optimization::makeVariableCameraTerm(record));
  };
  auto depth = [&](int count) {
    return CostPointer(slam::optimization::makeVariableIntrinsicsDepthTerm(
        s.depthRecord(count, count ? &s.pinholeProjection : nullptr)));
  };
  Case cases[] = {{camera(3), 2, {3, 4, 3, 3, 4, 3}},
                  {camera(4), 2, {3, 4, 3, 3, 4, 4}},
                  {depth(0), 3, {3, 4, 3}},
                  {depth(3), 3, {3, 4, 3, 3}},
                  {depth(4), 3, {3, 4, 3, 4}}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.term->num_residuals(), c.rows);
    EXPECT_EQ(c.term->parameter_block_sizes(), c.sizes);
  }
}

// Three and four intrinsics are accepted by both factories, and zero by the depth term alone.
// Other counts must throw when the term is made, before a solver could use it.
TEST(CeresCostFunctions, UnsupportedIntrinsicCountsAreRefused) {
  const ProjectionScene s;
  for (int count : {0, 2, 5}) {
    auto record = s.cameraRecord(&s.pinholeProjection);
    record.intrinsicCount = count;
    const std::string message =
        "Quorvex error: unsupported number of intrinsics " + std::to_string(count);
    try {
      // The factory returns an owning raw pointer; deleting it avoids a leak should it not throw.
      // The next line is reached only in that case.
      delete slam::optimization::makeVariableCameraTerm(record);
      ADD_FAILURE() << count;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(e.what(), message);
    }
    // Zero is a valid count for the depth term, so only the camera term has to refuse it.
    if (count == 0) continue;
    try {
      delete slam::optimization::makeVariableIntrinsicsDepthTerm(
          s.depthRecord(count, &s.pinholeProjection));
      ADD_FAILURE() << count;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(CeresCostFunctions, VariableCameraReferenceValues) {
  ProjectionScene s;
  // The order is fixed by the term: p, q, X, pc, qc, intrinsics. The pointers lead into the scene,
  // and the same array serves every term in this test.
  const double *blocks[] = {s.p.data(),  s.q.data(),  s.X.data(),
                            s.pc.data(), s.qc.data(), s.pinhole.data()};
  // The identity projection reproduces the plain term: (0.25, 0.5).
  const CostPointer identity(
      slam::optimization::makeVariableCameraTerm(s.cameraRecord(&s.identityProjection)));
  Eigen::Vector2d r;
  JacobianBuffer some(*identity, {0, 2, 3});
  ASSERT_TRUE(identity->Evaluate(blocks, r.data(), some.pointers()));
  EXPECT_TRUE(r.isApprox(Eigen::Vector2d(0.25, 0.5)));
  RowMajor expected(2, 3);
  // The derivative of (x/z, y/z) at (1, 2, 4): 1/z = 0.25, -x/z² = -0.0625 and -y/z² = -0.125.
  expected << 0.25, 0, -0.0625, 0, 0.25, -0.125;
  EXPECT_TRUE(some.block(2).isApprox(expected));
  // Moving the body by some amount acts like moving the point the opposite way, hence the sign.
  // The camera translation is added after the rotation, so with identity poses it acts just like
  // the point.
  EXPECT_TRUE(some.block(0).isApprox(-expected));
  EXPECT_TRUE(some.block(3).isApprox(expected));
  EXPECT_EQ(some.strayWrites(), 0);

  // Rolling shutter: ω = 0, v = (1, 0, 0), τ = 0.125 moves X_c to (1.125, 2, 4).
  s.motion.velocity = Eigen::Vector3d(1, 0, 0);
  auto record = s.cameraRecord(&s.identityProjection);
  // The motion is referred to by address, so the scene must stay alive for as long as the term is
  // evaluated.
  record.cameraMotion = &s.motion;
  record.rollingShutterTime = 0.125f;
  ASSERT_TRUE(CostPointer(slam::optimization::makeVariableCameraTerm(record))
                  ->Evaluate(blocks, r.data(), nullptr));
  // 1.125 / 4 = 0.28125; y is unchanged, since the velocity has no y component.
  EXPECT_TRUE(r.isApprox(Eigen::Vector2d(0.28125, 0.5)));
  // With τ = 0 there is no correction; a NaN τ counts as set.
  record.rollingShutterTime = 0.0f;
  // The motion is still attached, so it is the zero time alone that turns the correction off.
  ASSERT_TRUE(CostPointer(slam::optimization::makeVariableCameraTerm(record))
                  ->Evaluate(blocks, r.data(), nullptr));
  EXPECT_TRUE(r.isApprox(Eigen::Vector2d(0.25, 0.5)));
  record.rollingShutterTime = std::nanf("");
  ASSERT_TRUE(CostPointer(slam::optimization::makeVariableCameraTerm(record))
                  ->Evaluate(blocks, r.data(), nullptr));
  // The NaN has to reach the residual, where it is noticed, and not be taken for an absent time.
  EXPECT_TRUE(std::isnan(r(0)));

  // A pinhole projection: block 5 is [[n_x, 0, 1, 0], [0, n_y, 0, 1]], and
  // with only that block wanted nothing else is written; the same holds for
  // every block.
  const CostPointer pinhole(
      slam::optimization::makeVariableCameraTerm(s.cameraRecord(&s.pinholeProjection)));
  JacobianBuffer only5(*pinhole, {5});
  ASSERT_TRUE(pinhole->Evaluate(blocks, r.data(), only5.pointers()));
  RowMajor expected5(2, 4);
  expected5 << 0.25, 0, 1, 0, 0, 0.5, 0, 1;
  EXPECT_TRUE(only5.block(5).isApprox(expected5));
  EXPECT_EQ(only5.strayWrites(), 0);
  EXPECT_TRUE(r.isApprox(Eigen::Vector2d(400 * 0.25 + 320, 410 * 0.5 + 240)));
  expectBlocksWrittenAlone(*pinhole, blocks, "variable camera");

  // A refusing projection fails and leaves the residual alone.
  const CostPointer refusing(
      slam::optimization::makeVariableCameraTerm(s.cameraRecord(&s.refusing)));
  // Values the term would not produce for this scene, so any write made before the failure would
  // show.
  r = Eigen::Vector2d(-1, -2);
  // Returning false is how a cost function tells Ceres that it cannot be evaluated at these
  // parameters.
  EXPECT_FALSE(refusing->Evaluate(blocks, r.data(), nullptr));
  EXPECT_EQ(r, Eigen::Vector2d(-1, -2));
}

// With a projection that returns its input, the variable-camera term must reduce to the plain
// reprojection kind. The rolling-shutter case is used so that motion, time and weight are all
// compared as well.
TEST(CeresCostFunctions, VariableCameraWithIdentityProjectionIsThePlainKind) {
  std::mt19937 rng(7);
  const KindCase c = residual_test::makeCase("reprojection rolling shutter", rng);
  const Kinds::ReprojectionError &plain =
      *pairRecord<Kinds::ReprojectionError, slam::KeyFrameExtras>(c).first;
  ProjectionScene s;
  Kinds::VariableCameraReprojectionError record = s.cameraRecord(&s.identityProjection);
  // Observation, weight, time and motion are carried over from the plain record, so both sides
  // describe the same measurement. The motion pointer still refers to data held by the case.
  record.observation = plain.measurement;
  record.weight = plain.sqrtInformation;
  record.rollingShutterTime = plain.rollingShutterTime;
  record.cameraMotion = plain.extras;
  const CostPointer term(slam::optimization::makeVariableCameraTerm(record));
  std::vector<Eigen::VectorXd> values = c.values;
  // The plain kind has five blocks; the term wants intrinsics as a sixth, though the identity
  // projection ignores their values.
  values.push_back(s.pinhole);
  const std::vector<const double *> blocks = pointers(values);
  Eigen::Vector2d r;
  std::vector<RowMajor> J;
  std::vector<double *> jacobians;
  // Row-major matrices match the layout Ceres writes, so no transposition is needed here. Their
  // pointers are collected once all of them exist.
  for (int size : {3, 4, 3, 3, 4, 4}) J.emplace_back(2, size);
  for (RowMajor &j : J) jacobians.push_back(j.data());
  ASSERT_TRUE(term->Evaluate(blocks.data(), r.data(), jacobians.data()));
  const residual_test::Evaluation expected = residual_test::evaluateDouble(c);
  // A tolerance and not equality, because here the two results come from different computations.
  EXPECT_TRUE(r.isApprox(expected.residual, 1e-12));
  // Stops at five: the intrinsics block has no counterpart in the plain kind.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(J[i].isApprox(expected.jacobians[i], 1e-10)) << i;
}

// The third row holds the inverse depth, 1/z, minus its observation: at z = 4 with a zero
// observation the residual is (0.25, 0.5, 0.25).
TEST(CeresCostFunctions, DepthTermReferenceValues) {
  ProjectionScene s;
  // The term without intrinsics declares three blocks and leaves the fourth pointer unused; the
  // four-intrinsics term below needs it.
  const double *blocks[] = {s.p.data(), s.q.data(), s.X.data(), s.pinhole.data()};
  const CostPointer zero(
      slam::optimization::makeVariableIntrinsicsDepthTerm(s.depthRecord(0, nullptr)));
  Eigen::Vector3d r;
  JacobianBuffer jacobians(*zero, {0, 2});
  ASSERT_TRUE(zero->Evaluate(blocks, r.data(), jacobians.pointers()));
  EXPECT_TRUE(r.isApprox(Eigen::Vector3d(0.25, 0.5, 0.25)));
  RowMajor expected(3, 3);
  // The first two rows are those of the plain projection. The third is the derivative of 1/z,
  // which depends on z alone: -1/z² = -1/16 = -0.0625.
  expected << 0.25, 0, -0.0625, 0, 0.25, -0.125, 0, 0, -0.0625;
  EXPECT_TRUE(jacobians.block(2).isApprox(expected));
  EXPECT_TRUE(jacobians.block(0).isApprox(-expected));
  EXPECT_EQ(jacobians.strayWrites(), 0);
  expectBlocksWrittenAlone(*zero, blocks, "depth, fixed intrinsics");

  auto observed = s.depthRecord(0, nullptr);
  // Leaves 0.25 - 0.2 = 0.05 in the third row. The observation is single precision and 0.2 has no
  // exact float form, hence the tolerance of 1e-7.
  observed.observation = Eigen::Vector3f(0.25f, 0.5f, 0.2f);
  ASSERT_TRUE(CostPointer(slam::optimization::makeVariableIntrinsicsDepthTerm(observed))
                  ->Evaluate(blocks, r.data(), nullptr));
  EXPECT_NEAR(r(0), 0.0, 1e-7);
  EXPECT_NEAR(r(1), 0.0, 1e-7);
  EXPECT_NEAR(r(2), 0.05, 1e-7);

  const CostPointer pinhole(
      slam::optimization::makeVariableIntrinsicsDepthTerm(s.depthRecord(4, &s.pinholeProjection)));
  JacobianBuffer only3(*pinhole, {3});
  ASSERT_TRUE(pinhole->Evaluate(blocks, r.data(), only3.pointers()));
  RowMajor expected3(3, 4);
  // The last row is zero because the inverse depth does not depend on the intrinsics.
  expected3 << 0.25, 0, 1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0;
  EXPECT_TRUE(only3.block(3).isApprox(expected3));
  EXPECT_EQ(only3.strayWrites(), 0);
  expectBlocksWrittenAlone(*pinhole, blocks, "depth, 4 intrinsics");

  const CostPointer refusing(
      slam::optimization::makeVariableIntrinsicsDepthTerm(s.depthRecord(4, &s.refusing)));
  r = Eigen::Vector3d(-1, -2, -3);
  EXPECT_FALSE(refusing->Evaluate(blocks, r.data(), nullptr));
  EXPECT_EQ(r, Eigen::Vector3d(-1, -2, -3));
}

// Compares analytic and numeric derivatives at poses where nothing is zero or axis-aligned, so
// sign or ordering errors that cancel at the identity scene would show.
TEST(CeresCostFunctions, ProjectionTermGradientsAtRandomStates) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  ProjectionScene s;
  s.motion.angularVelocity = Eigen::Vector3d(0.3, -0.2, 0.1);
  s.motion.velocity = Eigen::Vector3d(0.5, 0.1, -0.2);
  // A BAL-style radial projection f·(1 + k1 r² + k2 r⁴)·n.
  const slam::optimization::ProjectionCallback radial = [](const Eigen::Vector2d &n,
                                                           const double *k, Eigen::Vector2d &pixel,
                                                           Eigen::Matrix2d *byPoint,
                                                           double *byIntrinsics) {
    const double r2 = n.squaredNorm();
    const double d = 1 + k[1] * r2 + k[2] * r2 * r2;
    pixel = k[0] * d * n;
    // The scale factor d itself varies with n, with gradient (2·k1 + 4·k2·r²)·n. The product rule
    // therefore adds an outer product to the plain scaling.
    if (byPoint) {
      *byPoint =
          k[0] * (d * Eigen::Matrix2d::Identity() + n * (2 * k[1] + 4 * k[2] * r2) * n.transpose());
    }
    if (byIntrinsics) {
      Eigen::Map<Eigen::Matrix<double, 2, 3>> J(byIntrinsics);
      // One column per intrinsic in the order f, k1, k2: the derivatives d·n, f·r²·n and f·r⁴·n.
      J << d * n, k[0] * r2 * n, k[0] * r2 * r2 * n;
    }
    return true;
  };
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::Vector4d q = residual_test::randomUnitQuaternion(rng);
    const Eigen::Vector4d qc = residual_test::randomUnitQuaternion(rng);
    const Eigen::Vector3d p(u(rng), u(rng), u(rng));
    const Eigen::Vector3d pc(0.1 * u(rng), 0.1 * u(rng), 0.1 * u(rng));
    // Eigen's constructor takes w first, whereas the vectors keep it last.
    const Eigen::Quaterniond Q(q(3), q(0), q(1), q(2));
    const Eigen::Quaterniond Qcam(qc(3), qc(0), qc(1), qc(2));
    // Chosen in camera coordinates to keep z between 2 and 4. A freely drawn world point could
    // fall behind the camera or near z = 0, where the division breaks the differences down.
    const Eigen::Vector3d inCamera(0.5 * u(rng), 0.5 * u(rng), 3 + u(rng));
    // Inverts the chain world to body to camera, X_c = Qcam·(Q⁻¹·(X - p)) + pc, so that the term
    // finds the chosen camera point again.
    const Eigen::Vector3d X = p + Q * (Qcam.inverse() * (inCamera - pc));
    // Odd trials exercise the rolling-shutter correction and even ones leave it off; only the
    // depth records below use it.
    const float time = trial % 2 ? 0.01f : 0.0f;

    auto camera = s.cameraRecord(&s.pinholeProjection);
    camera.observation = Eigen::Vector2f(300, 250);
    // The off-diagonal entries differ from each other, so the rows mix and a transposed weight
    // would not go unnoticed.
    camera.weight << 1.5f, 0.2f, -0.1f, 1.2f;
    // (The camera blocks leave out the rolling-shutter factor; with it the
    // term equals the plain kind, tested above.)
    expectGradientsMatch(*CostPointer(slam::optimization::makeVariableCameraTerm(camera)),
                         {false, true, false, false, true, false}, {p, q, X, pc, qc, s.pinhole},
                         1e-6, "variable camera");

    auto depth = s.depthRecord(3, &radial);
    depth.observation = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    depth.weight << 2.0f, 0.1f, 0.0f, 0.3f, 1.5f, 0.0f, 0.0f, 0.0f, 4.0f;
    // In the depth term the camera pose belongs to the record and not to the parameters, which is
    // why the lists below hold no pc or qc block.
    depth.cameraPosition = pc;
    depth.cameraOrientation = qc;
    depth.cameraMotion = &s.motion;
    depth.rollingShutterTime = time;
    // f, k1 and k2 for the radial projection; small distortion values keep the scale factor well
    // away from zero.
    const Eigen::Vector3d bal(1.1, -0.05, 0.01);
    expectGradientsMatch(*CostPointer(slam::optimization::makeVariableIntrinsicsDepthTerm(depth)),
                         {false, true, false, false}, {p, q, X, bal}, 1e-6, "depth, 3 intrinsics");
    // The same record is used again with its weight, motion and time, so the fixed-intrinsics
    // variant is checked under identical conditions.
    depth.intrinsicCount = 0;
    depth.projection = nullptr;
    expectGradientsMatch(*CostPointer(slam::optimization::makeVariableIntrinsicsDepthTerm(depth)),
                         {false, true, false}, {p, q, X}, 1e-6, "depth, fixed intrinsics");
  }
}

}  // namespace
}  // namespace ceres_cost_functions_test
