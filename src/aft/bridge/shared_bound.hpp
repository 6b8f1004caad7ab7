// The most key frames the two sides of the factor-graph back end share at
// once: the VIO window (cameraTrailLength) less the key frames that arrive
// between two updates (keyframeCandidateInterval) and the newest one. Taken
// in 32-bit unsigned arithmetic, as both sides do: a negative difference
// wraps to a bound that never applies.
#pragma once

#include <cstdint>

#include "parameters/parameters.hpp"

namespace aft {

inline uint32_t sharedVariableBound(const odometry::Parameters &parameters) {
  return static_cast<uint32_t>(parameters.odometry.cameraTrailLength) -
         parameters.slam.keyframeCandidateInterval - 1u;
}

}  // namespace aft
