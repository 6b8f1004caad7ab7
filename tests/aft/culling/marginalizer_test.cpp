// The simple and the full marginaliser: the prior they leave is the dense
// Schur complement of the factors around the removed key frame, it covers
// the successor (simple) or the first-estimate map's key frames (full), and
// a failure leaves every map as it was.
#include <gtest/gtest.h>

#include "aft/culling/culling_test_support.hpp"
#include "aft/culling/full_marginalizer.hpp"
#include "aft/culling/simple_marginalizer.hpp"
#include "parameters/parameters.hpp"

namespace marginalizer_test {
namespace {

using namespace culling_test;
using slam::VariableId;

// Key frames 1-2-3 joined by VIO factors; a square-root prior on key frame 1
// at its current state; map point 20 seen by 1 only, 21 by 1 and 2.
std::unique_ptr<slam::Map> linearMap() {
  auto map = slam::createMap();
  addKeyFrame(*map, 1, -1, {0, 0, 0});
  addKeyFrame(*map, 2, 1, {0.5, 0.1, 0});
  addKeyFrame(*map, 3, 2, {1.0, 0.3, 0.1});
  addVioLink(*map, 1, 2, 21);
  addVioLink(*map, 2, 3, 22);
  addMapPoint(*map, 20, {1, 2, 3}, {1});
  addMapPoint(*map, 21, {1, 2, 4}, {1, 2});

  // The fixed seed makes every run use the same numbers. The matrix is upper triangular with a
  // diagonal of at least 2, so it is invertible and RᵀR is positive definite, which lets key frame
  // 1 be eliminated.
  std::mt19937 rng(4);
  std::normal_distribution<double> normal;
  slam::MapPrior prior;
  prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
  prior.matrix = Eigen::MatrixXd::Zero(15, 15);
  for (int i = 0; i < 15; ++i) {
    prior.matrix(i, i) = 2.0 + std::abs(normal(rng));
    for (int j = i + 1; j < 15; ++j) prior.matrix(i, j) = 0.3 * normal(rng);
  }
  prior.vector.resize(15);
  for (int i = 0; i < 15; ++i) prior.vector(i) = 0.2 * normal(rng);
  const slam::KeyFrame &k = map->keyFrame(1);
  // The state holds one number more than a step does: 3 for the translation, 4 for the quaternion
  // and 9 for velocity and biases make 16, while a rotation step has 3 coordinates and so the
  // matrix has 15 columns. Since the point is the current state, the prior's residual there is
  // just its vector, which expectedMarginal relies on.
  prior.linearizationPoint.resize(16);
  prior.linearizationPoint << k.pose.translation, k.pose.rotation.coeffs(), velocityBias(*map, 1);
  map->setPrior(prior, {VariableId(VariableId::KEY_FRAME_POSE, 1)});
  return map;
}

// The prior on key frame 1 and the factor 1-2, with 1 eliminated: (H, g) over
// key frame 2 with g = Jᵀr.
void expectedMarginal(const slam::Map &map, Eigen::MatrixXd &Hm, Eigen::VectorXd &gm) {
  Eigen::Matrix<double, 26, 1> r;
  Eigen::Matrix<double, 26, 30> J;
  vioResidual(map, 1, 2, map.keyFrameLink(1, 2).vioFactor, r, J);
  Eigen::MatrixXd H = J.transpose() * J;
  Eigen::VectorXd g = J.transpose() * r;
  const slam::MapPrior &prior = map.prior();
  // Columns 0-14 of J belong to key frame 2 and 15-29 to key frame 1, so the prior on 1 goes into
  // the lower right block. Independent information simply adds up in this form.
  H.block(15, 15, 15, 15) += prior.matrix.transpose() * prior.matrix;
  g.segment(15, 15) += prior.matrix.transpose() * prior.vector;
  // Keeping coordinates 0-14 leaves the other fifteen, those of key frame 1, to be eliminated.
  std::vector<int> kept(15);
  for (int i = 0; i < 15; ++i) kept[i] = i;
  schurComplement(H, g, kept, Hm, gm);
}

// A square-root prior (R, r) describes the information (RᵀR, Rᵀr).
void expectPriorEquals(const slam::MapPrior &prior, const Eigen::MatrixXd &Hm,
                       const Eigen::VectorXd &gm) {
  ASSERT_EQ(prior.form, slam::MapPrior::SQUARE_ROOT_FORM);
  // A square root is fixed only up to an orthogonal factor from the left, so the products are
  // compared and not R and r themselves. The bounds scale with the largest expected entry; the
  // floor of 1 keeps the gradient's bound usable when gm is close to zero.
  const Eigen::MatrixXd H = prior.matrix.transpose() * prior.matrix;
  const Eigen::VectorXd g = prior.matrix.transpose() * prior.vector;
  EXPECT_LT((H - Hm).cwiseAbs().maxCoeff(), 1e-6 * Hm.cwiseAbs().maxCoeff());
  EXPECT_LT((g - gm).cwiseAbs().maxCoeff(), 1e-6 * std::max(1.0, gm.cwiseAbs().maxCoeff()));
}

TEST(SimpleMarginalizer, LeavesTheSchurComplementOnTheSuccessor) {
  odometry::Parameters parameters;
  auto map = linearMap();
  Eigen::MatrixXd Hm;
  Eigen::VectorXd gm;
  // This has to come before the marginalisation, which takes away key frame 1, the link 1-2 and
  // the old prior that the expected values are built from.
  expectedMarginal(*map, Hm, gm);
  auto marginalizer = aft::createSimpleMarginalizer(parameters);
  ASSERT_TRUE(marginalizer->marginalize(*map, 1, 2));

  EXPECT_EQ(map->priorVariables(),
            (std::vector<VariableId>{VariableId(VariableId::KEY_FRAME_POSE, 2)}));
  expectPriorEquals(map->prior(), Hm, gm);
  EXPECT_EQ(keyFrameIds(*map), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(map->keyFrame(2).previous, nullptr);
  EXPECT_FALSE(map->hasKeyFrameLink(1, 2));
  EXPECT_TRUE(map->hasKeyFrameLink(2, 3));
  // Point 20 loses its sole observer and goes with it; point 21 drops from two observers to one
  // and stays.
  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_EQ(map->observerCount(21), 1u);
}

TEST(SimpleMarginalizer, FailuresChangeNothing) {
  odometry::Parameters parameters;
  ScriptedOptimizer *optimizer = nullptr;
  // The pointer is null until scripted() fills it in, so the test may use it only from here on.
  auto marginalizer = aft::createSimpleMarginalizer(parameters, scripted(optimizer));
  auto map = linearMap();
  const std::string before = snapshot(*map);

  // First kind of failure: the optimiser itself refuses. The map must stay untouched and the
  // warning is part of the expected behaviour, hence the capture.
  optimizer->marginalizeResult = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(marginalizer->marginalize(*map, 1, 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: unexpected permanent marginalization failure\n");
  EXPECT_EQ(snapshot(*map), before);
  EXPECT_EQ(optimizer->lastBound, parameters.slam.marginalizationEpsilon);
  // The slice names the kept key frame 2 first and the removed key frame 1 last.
  EXPECT_EQ(optimizer->marginalizedSlice.items,
            (std::vector<VariableId>{VariableId(VariableId::KEY_FRAME_POSE, 2),
                                     VariableId(VariableId::KEY_FRAME_POSE, 1)}));

  // A marginal that cannot be finished (not positive definite).
  optimizer->marginalizeResult = true;
  // Second kind of failure: the optimiser reports success, but its all-zero matrix has no usable
  // square root. The sizes fit one key frame, 15 tangent and 16 state numbers, so only the values
  // can be at fault. No warning is expected this time.
  slam::MapPrior singular;
  singular.matrix = Eigen::MatrixXd::Zero(15, 15);
  singular.vector = Eigen::VectorXd::Zero(15);
  singular.linearizationPoint = Eigen::VectorXd::Zero(16);
  optimizer->answer = singular;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(marginalizer->marginalize(*map, 1, 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(snapshot(*map), before);
}

TEST(FullMarginalizer, LeavesTheSchurComplementOverTheFirstEstimateMap) {
  odometry::Parameters parameters;
  auto vio = linearMap();
  // Without cameras the map points' observations cannot be posed.
  vio->removeMapPoint(20);
  vio->removeMapPoint(21);
  Eigen::MatrixXd Hm;
  Eigen::VectorXd gm;
  // Taken while key frame 1, its link and the outside prior are all still in place; the later
  // calls change them.
  expectedMarginal(*vio, Hm, gm);
  auto marginalizer = aft::createFullMarginalizer(parameters);
  // The prior came from outside: the first-estimate map takes it over.
  marginalizer->syncFirstEstimates(*vio);
  // The prior covers key frame 1 alone, so 2 and 3 are not copied.
  EXPECT_EQ(keyFrameIds(marginalizer->firstEstimateMap()), (std::vector<int32_t>{1}));
  // With next and anchor both 2, the successor lies within the anchor's limit and is what the new
  // prior covers.
  ASSERT_TRUE(marginalizer->marginalize(*vio, 1, 2, 2));

  const slam::Map &fej = marginalizer->firstEstimateMap();
  EXPECT_EQ(keyFrameIds(fej), (std::vector<int32_t>{2}));
  EXPECT_EQ(vio->priorVariables(), fej.priorVariables());
  EXPECT_EQ(vio->priorVariables(),
            (std::vector<VariableId>{VariableId(VariableId::KEY_FRAME_POSE, 2)}));
  expectPriorEquals(vio->prior(), Hm, gm);
  EXPECT_EQ(keyFrameIds(*vio), (std::vector<int32_t>{2, 3}));
  EXPECT_FALSE(vio->hasKeyFrameLink(1, 2));
  EXPECT_TRUE(vio->hasKeyFrameLink(2, 3));
  // The factor 1-2 now lives on in the prior, so the first-estimate map must not hold it as a link
  // as well; that would count it twice.
  EXPECT_EQ(linkCount(fej), 0u);
}

// 1-2-3-4-5 joined by links; map point 10 seen by 2, 3 and 5.
std::unique_ptr<slam::Map> window() {
  auto map = slam::createMap();
  for (int32_t id = 1; id <= 5; ++id) {
    addKeyFrame(*map, id, id - 1 >= 1 ? id - 1 : -1, {0.3 * id, 0, 0});
    // Only the kind is set here, not a computed factor, so the tests that marginalise this map do
    // so with the scripted optimiser.
    if (id > 1) map->addKeyFrameLink(id - 1, id).kind = slam::KeyFrameLink::VIO;
  }
  addMapPoint(*map, 10, {1, 1, 1}, {2, 3, 5});
  return map;
}

TEST(FullMarginalizer, TakesTheNeighbourhoodUpToTheAnchor) {
  odometry::Parameters parameters;
  ScriptedOptimizer *optimizer = nullptr;
  auto marginalizer = aft::createFullMarginalizer(parameters, scripted(optimizer));
  auto vio = window();
  ASSERT_TRUE(marginalizer->marginalize(*vio, 3, 4, 4));
  // 2 by its link and the shared map point, 4 as next; 5 lies above anchor.
  EXPECT_EQ(optimizer->lastVariables,
            (std::vector<VariableId>{VariableId(VariableId::KEY_FRAME_POSE, 2),
                                     VariableId(VariableId::KEY_FRAME_POSE, 4)}));
  // The point is in the slice but not among the prior's variables: it is eliminated together with
  // key frame 3. In the VIO map it lives on, with its observers going from 2, 3 and 5 to 2 and 5.
  EXPECT_EQ(optimizer->marginalizedSlice.items.back(), VariableId(VariableId::MAP_POINT, 10));
  EXPECT_EQ(keyFrameIds(marginalizer->firstEstimateMap()), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(vio->priorVariables(), optimizer->lastVariables);
  EXPECT_EQ(keyFrameIds(*vio), (std::vector<int32_t>{1, 2, 4, 5}));
  // Only the links that touch key frame 3 are used up; 1-2 and 4-5 are outside its neighbourhood.
  EXPECT_TRUE(vio->hasKeyFrameLink(1, 2));
  EXPECT_TRUE(vio->hasKeyFrameLink(4, 5));
  EXPECT_FALSE(vio->hasKeyFrameLink(2, 3));
  EXPECT_FALSE(vio->hasKeyFrameLink(3, 4));
  EXPECT_EQ(vio->observerCount(10), 2u);

  // With the anchor below next, the link to next stays until kf goes and
  // next is not taken.
  auto other = window();
  // The pointer now refers to the second marginaliser's optimiser, so the checks below see that
  // one's calls.
  auto second = aft::createFullMarginalizer(parameters, scripted(optimizer));
  ASSERT_TRUE(second->marginalize(*other, 2, 3, 2));
  EXPECT_EQ(optimizer->lastVariables,
            (std::vector<VariableId>{VariableId(VariableId::KEY_FRAME_POSE, 1)}));
  EXPECT_TRUE(other->hasKeyFrameLink(3, 4));
}

TEST(FullMarginalizer, AFailureLeavesBothMapsAsTheyWere) {
  odometry::Parameters parameters;
  ScriptedOptimizer *optimizer = nullptr;
  auto marginalizer = aft::createFullMarginalizer(parameters, scripted(optimizer));
  auto vio = window();
  // One successful removal first, so that the prior and the first-estimate map have contents that
  // a failed attempt could damage.
  ASSERT_TRUE(marginalizer->marginalize(*vio, 1, 2, 3));
  const std::string vioBefore = snapshot(*vio);
  const std::string fejBefore = snapshot(marginalizer->firstEstimateMap());

  optimizer->marginalizeResult = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(marginalizer->marginalize(*vio, 3, 4, 4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvex WARN: unexpected permanent marginalization failure\n");
  EXPECT_EQ(snapshot(*vio), vioBefore);
  EXPECT_EQ(snapshot(marginalizer->firstEstimateMap()), fejBefore);

  // The prior cannot be finished.
  optimizer->marginalizeResult = true;
  // The attempt keeps key frames 2 and 4, hence 2·15 = 30 tangent and 2·16 = 32 state numbers. The
  // sizes are right and the NaN entries alone make the prior unusable.
  slam::MapPrior broken;
  broken.matrix = Eigen::MatrixXd::Constant(30, 30, std::nan(""));
  broken.vector = Eigen::VectorXd::Zero(30);
  broken.linearizationPoint = Eigen::VectorXd::Zero(32);
  optimizer->answer = broken;
  EXPECT_FALSE(marginalizer->marginalize(*vio, 3, 4, 4));
  EXPECT_EQ(snapshot(*vio), vioBefore);
  EXPECT_EQ(snapshot(marginalizer->firstEstimateMap()), fejBefore);

  // And the key frame still goes once the marginalisation works.
  optimizer->answer.reset();
  EXPECT_TRUE(marginalizer->marginalize(*vio, 3, 4, 4));
  EXPECT_EQ(vio->findKeyFrame(3), nullptr);
}

TEST(FullMarginalizer, SyncFirstEstimatesFollowsTheMapPrior) {
  odometry::Parameters parameters;
  auto marginalizer = aft::createFullMarginalizer(parameters);
  auto vio = window();
  const std::string before = snapshot(*vio);
  marginalizer->syncFirstEstimates(*vio);
  // A map without a prior gives nothing to take over: the first-estimate map stays empty and the
  // VIO map is not changed.
  EXPECT_EQ(marginalizer->firstEstimateMap().keyFrameCount(), 0u);
  EXPECT_FALSE(marginalizer->firstEstimateMap().hasPrior());
  EXPECT_EQ(snapshot(*vio), before);

  slam::MapPrior prior;
  prior.matrix = Eigen::MatrixXd::Identity(30, 30);
  prior.vector = Eigen::VectorXd::Zero(30);
  vio->setPrior(prior, {VariableId(VariableId::KEY_FRAME_POSE, 2),
                        VariableId(VariableId::KEY_FRAME_POSE, 3)});
  marginalizer->syncFirstEstimates(*vio);
  const slam::Map &fej = marginalizer->firstEstimateMap();
  EXPECT_EQ(keyFrameIds(fej), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(fej.priorVariables(), vio->priorVariables());
  // Key frames 2 and 3 are both there, yet the copy of 3 has no predecessor: the chain is not
  // carried over, while the IMU state is.
  EXPECT_EQ(fej.keyFrame(3).previous, nullptr);
  EXPECT_TRUE(fej.hasKeyFrameImuState(3));
  // Key frame 1, older than those under the prior, is dropped. The link 2-3 goes since both its
  // ends are under the prior; 3-4 has one end outside and stays.
  EXPECT_EQ(keyFrameIds(*vio), (std::vector<int32_t>{2, 3, 4, 5}));
  EXPECT_FALSE(vio->hasKeyFrameLink(2, 3));
  EXPECT_TRUE(vio->hasKeyFrameLink(3, 4));
}

}  // namespace
}  // namespace marginalizer_test
