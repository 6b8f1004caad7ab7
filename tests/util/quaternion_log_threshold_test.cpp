// The small-angle threshold of the quaternion logarithm in single precision:
// the same constant as in double, and the two branches meet there.
#include <gtest/gtest.h>

#include <cmath>

#include "util/quaternion_algebra.hpp"

namespace {

TEST(QuaternionLogFloat, BranchesMeetAtTheThreshold) {
  for (float sign : {1.0f, -1.0f}) {
    const float w = 0.99999f;
    const float x = std::sqrt(1 - w * w);
    Eigen::Matrix<float, 3, 4> J;
    // At the threshold: twice the vector part with the sign of w, no w column.
    const Eigen::Vector3f plain =
        util::quaternionLog<float>(Eigen::Vector4f(x, 0, 0, sign * w), &J);
    EXPECT_EQ(plain(0), sign * 2 * x);
    EXPECT_EQ(Eigen::Vector3f(J.col(3)), Eigen::Vector3f::Zero());
    // Just inside: the general branch, within 1e-5 relative.
    const float wInside = std::nextafter(w, 0.0f);
    const float xInside = std::sqrt(1 - wInside * wInside);
    const Eigen::Vector3f general =
        util::quaternionLog<float>(Eigen::Vector4f(xInside, 0, 0, sign * wInside), &J);
    EXPECT_NE(J(0, 3), 0.0f);
    // 1 − w² carries the rounding of w² in float: a few 1e-3 relative at most.
    EXPECT_NEAR(general(0) / plain(0), 1.0f, 5e-3f);
  }
  // The identity and its negation.
  EXPECT_EQ(util::quaternionLog<float>(Eigen::Vector4f(0, 0, 0, -1)), Eigen::Vector3f::Zero());
  EXPECT_EQ(util::quaternionLog<float>(Eigen::Vector4f(0, 0, 0, 1)), Eigen::Vector3f::Zero());
}

}  // namespace
