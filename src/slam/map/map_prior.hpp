// The map's dense linearised prior over a list of variables (the list is kept
// beside it by the map). Produced by the factor-graph marginalisation and
// read back by its solver; the map only stores and copies it. Copy assignment
// copies all four fields with their sizes.
#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace slam {

struct MapPrior {
  static constexpr int32_t INFORMATION_FORM = 0;
  static constexpr int32_t SQUARE_ROOT_FORM = 1;

  // 0: `matrix` is the symmetric information matrix H and `vector` the
  // right-hand side b of H delta = b. 1: `matrix` is R (one row per prior
  // residual) and `vector` the residual r at the linearisation point; the
  // two describe the same cost when R^T R = H and R^T r = -b.
  int32_t form = INFORMATION_FORM;
  // Over the concatenated tangent vector of the prior's variables.
  Eigen::MatrixXd matrix;
  Eigen::VectorXd vector;
  // The variables' ambient values, in list order, at which the prior was
  // linearised.
  Eigen::VectorXd linearizationPoint;
};

}  // namespace slam
