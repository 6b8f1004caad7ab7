// Conversion of a marginalisation result from information form (H, b) to
// square-root form (upper-triangular R, r with R^T R = H and R^T r = -b),
// deciding whether it is numerically usable. The record belongs to the
// caller and is converted in place.
#pragma once

#include "slam/map/map_prior.hpp"

namespace aft {

// Reads the lower triangle of prior.matrix and all of prior.vector. Returns
// true, with form set to square-root, when H is positive definite and the
// result has no NaN and no coefficient of magnitude above 1e20. On failure
// form stays information but matrix and vector are already overwritten: the
// record must be dropped. An empty prior succeeds. Prints nothing.
bool computeMarginalPrior(slam::MapPrior &prior);

}  // namespace aft
