// The VIO window culled with the engine's own solver, in both precisions:
// every removal of the oldest key frame leaves a prior on its successor, and
// the single-precision solver's prior is the double-precision one. Real
// windows are badly conditioned (biases known far better than positions), and
// a marginal prior from a float elimination comes out indefinite there.
#include <gtest/gtest.h>

#include "aft/culling/culling_test_support.hpp"
#include "aft/culling/vio_map_culling.hpp"
#include "parameters/parameters.hpp"

namespace window_marginalization_test {
namespace {

using namespace culling_test;
using slam::VariableId;

// The square-root information of a key frame's coordinates (position,
// orientation, velocity, gyroscope and accelerometer biases) in a window.
Eigen::VectorXd keyFrameScale() {
  Eigen::VectorXd d(15);
  d << 1e2, 1e2, 1e2, 1e3, 1e3, 1e3, 1e0, 1e0, 1e0, 1e5, 1e5, 1e5, 1e4, 1e4, 1e4;
  return d;
}

// Key frame 1 with a prior like the one a window starts from.
std::unique_ptr<slam::Map> startWindow() {
  auto map = slam::createMap();
  addKeyFrame(*map, 1, -1, {0, 0, 0});
  slam::MapPrior prior;
  prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
  // Position and heading are all but unknown (the gauge of a VIO window).
  Eigen::VectorXd scale = keyFrameScale();
  scale.head<3>().setConstant(1e-2);
  scale(5) = 1e-2;
  prior.matrix = scale.asDiagonal();
  prior.vector = Eigen::VectorXd::Zero(15);
  const slam::KeyFrame &k = map->keyFrame(1);
  prior.linearizationPoint.resize(16);
  prior.linearizationPoint << k.pose.translation, k.pose.rotation.coeffs(), velocityBias(*map, 1);
  map->setPrior(prior, {VariableId(VariableId::KEY_FRAME_POSE, 1)});
  return map;
}

odometry::Parameters windowParameters(bool singlePrecision) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  // Every removal takes the oldest key frame, which is marginalised.
  parameters.slam.vioCullingThinningLevels = 0;
  parameters.slam.vioCullingThinningOffset = 0;
  parameters.slam.singlePrecisionSolver = singlePrecision;
  return parameters;
}

TEST(WindowMarginalization, EveryRemovalLeavesAPriorInBothPrecisions) {
  const Eigen::VectorXd scale = keyFrameScale();
  const odometry::Parameters doubleParameters = windowParameters(false);
  const odometry::Parameters floatParameters = windowParameters(true);
  auto doubleCulling = aft::createVioMapCulling(doubleParameters, nullptr);
  auto floatCulling = aft::createVioMapCulling(floatParameters, nullptr);
  auto doubleMap = startWindow();
  auto floatMap = startWindow();

  int removals = 0;
  for (int32_t id = 2; id <= 40; ++id) {
    for (slam::Map *map : {doubleMap.get(), floatMap.get()}) {
      const double t = 0.4 * id;
      addKeyFrame(*map, id, id - 1, {t, 0.3 * std::sin(t), 0.05 * t});
      addVioLink(*map, id - 1, id, 100 + static_cast<unsigned>(id), &scale);
    }
    const bool removes = doubleMap->keyFrameCount() > 4;
    ASSERT_TRUE(doubleCulling->cull(*doubleMap)) << id;
    ASSERT_TRUE(floatCulling->cull(*floatMap)) << id;
    if (!removes) continue;
    ++removals;
    const int32_t oldest = id - 3;
    for (const slam::Map *map : {doubleMap.get(), floatMap.get()}) {
      ASSERT_EQ(keyFrameIds(*map).front(), oldest);
      ASSERT_TRUE(map->hasPrior());
      EXPECT_EQ(map->priorVariables(),
                (std::vector<VariableId>{VariableId(VariableId::KEY_FRAME_POSE, oldest)}));
      EXPECT_EQ(map->prior().form, slam::MapPrior::SQUARE_ROOT_FORM);
    }
    // Compared as information, RᵀR and Rᵀr.
    const slam::MapPrior &d = doubleMap->prior();
    const slam::MapPrior &f = floatMap->prior();
    const Eigen::MatrixXd Hd = d.matrix.transpose() * d.matrix;
    const Eigen::MatrixXd Hf = f.matrix.transpose() * f.matrix;
    const Eigen::VectorXd gd = d.matrix.transpose() * d.vector;
    const Eigen::VectorXd gf = f.matrix.transpose() * f.vector;
    EXPECT_LT((Hf - Hd).cwiseAbs().maxCoeff(), 1e-4 * Hd.cwiseAbs().maxCoeff()) << id;
    EXPECT_LT((gf - gd).cwiseAbs().maxCoeff(), 1e-4 * std::max(1.0, gd.cwiseAbs().maxCoeff()))
        << id;
  }
  EXPECT_EQ(removals, 36);
}

}  // namespace
}  // namespace window_marginalization_test
