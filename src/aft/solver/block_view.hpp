// A read-only view of a contiguous column-major block, as the Schur matrix
// takes its Hessian blocks from the optimiser.
#pragma once

#include <cstdint>

namespace aft {

template <typename T>
struct BlockView {
  const T *data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;

  T operator()(int64_t row, int64_t col) const { return data[col * rows + row]; }
};

}  // namespace aft
