// The weighted difference of a 9-value variable (velocity and biases) from its
// mean, as the single-precision velocity-and-biases prior forms it.
#pragma once

#include <Eigen/Core>

namespace aft {

// W·(x − x0): the difference is formed in double and rounded to float, the
// product is float.
Eigen::Matrix<float, 9, 1> weightedDifference9(
    const Eigen::Matrix<float, 9, 9> &W, const Eigen::Ref<const Eigen::Matrix<double, 9, 1>> &x,
    const Eigen::Ref<const Eigen::Matrix<double, 9, 1>> &x0);

}  // namespace aft
