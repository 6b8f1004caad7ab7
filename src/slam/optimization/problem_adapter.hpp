// The non-linear least-squares problem through which the mapping side builds
// and solves its optimisations. Two implementations stand behind it: one on
// Ceres and one on the factor-graph solver.
//
// The residual kinds it takes are its nested records, `ResidualBlock::<kind>`
// (slam/residuals/residual_block.hpp and one header per kind): plain values
// holding a measurement and, as their last fields, the parameter blocks they
// tie together.
#pragma once

namespace slam {

class ProblemAdapter {
 public:
  struct ResidualBlock;

  virtual ~ProblemAdapter() = default;
};

}  // namespace slam
