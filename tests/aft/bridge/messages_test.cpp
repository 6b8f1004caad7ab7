// Swapping two responses: every field changes sides, and the prior's storage,
// the map and the variable list move without being copied.
#include "aft/bridge/messages.hpp"

#include <gtest/gtest.h>

#include "slam/map/map.hpp"

namespace messages_test {
namespace {

// Fills a with non-default values and leaves b at its defaults except for a one-element prior
// vector, so the checks can follow values in both directions.
TEST(SlamToVioResponse, SwapExchangesEveryFieldWithoutCopying) {
  aft::SlamToVioResponse a, b;
  a.hasPrior = true;
  a.prior.form = slam::MapPrior::SQUARE_ROOT_FORM;
  a.prior.matrix = Eigen::MatrixXd::Constant(2, 3, 1.5);
  a.prior.vector = Eigen::VectorXd::Constant(2, 2.5);
  a.prior.linearizationPoint = Eigen::VectorXd::Constant(7, 3.5);
  a.map = slam::createMap();
  a.map->addKeyFrame(4);
  a.sharedVariables = {slam::VariableId(slam::VariableId::KEY_FRAME_POSE, 4)};
  a.failed = true;
  a.aligned = true;
  a.alignment.translation = Eigen::Vector3d(1, 2, 3);
  b.prior.vector = Eigen::VectorXd::Constant(1, -1.0);
  // The addresses are noted before the swap. Finding the same ones in b afterwards shows that the
  // buffers changed owner; a copy would have storage of its own.
  const double *matrixData = a.prior.matrix.data();
  const double *vectorData = a.prior.vector.data();
  const double *pointData = a.prior.linearizationPoint.data();
  const slam::Map *map = a.map.get();
  const slam::VariableId *variables = a.sharedVariables.data();

  // Called without a namespace, so the swap is found through its arguments' namespace.
  swap(a, b);
  EXPECT_TRUE(b.hasPrior);
  EXPECT_EQ(b.prior.form, slam::MapPrior::SQUARE_ROOT_FORM);
  EXPECT_EQ(b.prior.matrix.data(), matrixData);
  EXPECT_EQ(b.prior.vector.data(), vectorData);
  EXPECT_EQ(b.prior.linearizationPoint.data(), pointData);
  EXPECT_EQ(b.prior.matrix.rows(), 2);
  EXPECT_EQ(b.map.get(), map);
  EXPECT_EQ(b.sharedVariables.data(), variables);
  EXPECT_TRUE(b.failed);
  EXPECT_TRUE(b.aligned);
  EXPECT_EQ(b.alignment.translation, Eigen::Vector3d(1, 2, 3));

  // Now a must hold what b had: the defaults, and the vector of size 1 in place of its own of size
  // 2. A swap that moved in one direction only would fail here.
  EXPECT_FALSE(a.hasPrior);
  EXPECT_EQ(a.prior.form, slam::MapPrior::INFORMATION_FORM);
  EXPECT_EQ(a.prior.matrix.size(), 0);
  EXPECT_EQ(a.prior.vector, Eigen::VectorXd::Constant(1, -1.0));
  EXPECT_EQ(a.prior.linearizationPoint.size(), 0);
  EXPECT_EQ(a.map, nullptr);
  EXPECT_TRUE(a.sharedVariables.empty());
  EXPECT_FALSE(a.failed);
  EXPECT_FALSE(a.aligned);
  EXPECT_EQ(a.alignment.translation, Eigen::Vector3d::Zero());
}

}  // namespace
}  // namespace messages_test
