// The problem adapter's record of one registered variable and the view of a
// variable that a residual evaluator hands to the Jacobian sinks. The adapter
// owns the records; evaluators and sinks only read them.
#pragma once

#include <cstdint>
#include <optional>

#include <Eigen/Core>

namespace aft {

// At most 4 x 4, column-major.
using TangentBasis = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 4, 4>;

struct VariableRecord {
  // Index of the first value in the state vector and of the first entry in the
  // tangent vector; -1 until the layout is computed, and for ever for a fixed
  // variable.
  int32_t stateOffset = -1;
  int32_t tangentOffset = -1;
  // Values at the storage address: 3 for a position or map point, 4 for a
  // quaternion (x, y, z, w), 9 for velocity and biases, the intrinsics count.
  int32_t dimension = 0;
  // 3 for a rotation variable, else dimension.
  int32_t tangentDimension = 0;
  // Rotation variables only: dimension x tangentDimension, the derivative of
  // the orientation update at the variable's current value.
  std::optional<TangentBasis> tangentBasis;
  // The storage address when the variable is held fixed, else null.
  const double *fixedValue = nullptr;
};

// A variable of one residual block as its evaluator resolved it.
struct ResolvedVariable {
  // Current ambient values: the fixed value, or the variable's slice of the
  // state vector.
  const double *value = nullptr;
  const VariableRecord *record = nullptr;
  // Held constant: no Jacobian is computed or handed on for it.
  bool fixed = false;
};

}  // namespace aft
