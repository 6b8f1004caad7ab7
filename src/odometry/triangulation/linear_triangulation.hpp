// Linear triangulation: the least-squares intersection of all observation
// rays of a track, in world coordinates, with closed-form derivatives of the
// point with respect to every observation's camera pose and, on request, the
// camera-IMU time shift. Cheap (one 3x3 inverse, no iteration); it neither
// weights observations nor rejects degenerate geometry beyond the final
// behind-the-camera test.
#pragma once

#include <cstdint>

#include "odometry/triangulation/triangulation_records.hpp"

namespace odometry {

// Reads cameraPoses, imagePoints, (with timeShiftColumn) imageVelocities and
// the two flags. Writes `point` and, with computeDerivatives, both derivative
// lists (one entry per observation, centre held fixed for the quaternion
// columns) and timeShiftDerivative (zero unless timeShiftColumn).
// Returns 0, 3 (behind a camera; everything still written) or 4 (the rays
// give no finite point, e.g. fewer than two non-parallel rays; nothing
// written).
uint8_t triangulateLinear(const TriangulationInput &input, TriangulationResult &result);

}  // namespace odometry
