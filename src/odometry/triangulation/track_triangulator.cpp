/*
 * Sizes the derivative storage once, then sends each track to one method. The stereo test comes
 * first, so a stereo track with fusion switched off still reaches the linear or iterative method.
 */
#include "odometry/triangulation/track_triangulator.hpp"

#include <algorithm>

#include "odometry/triangulation/linear_triangulation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

TrackTriangulator::TrackTriangulator(const ParametersOdometry &parameters)
    : parameters_(parameters) {
  // Room for the 2 L + 2 observations a track can have in a trail of L poses.
  const Eigen::Index L = std::max<Eigen::Index>(parameters.cameraTrailLength, 0);
  // Seven columns per observation plus one: 7 (2 L + 2) + 1 = 14 L + 15, so L = 20 gives 295.
  gradientDerivative_ = Eigen::MatrixXd::Zero(3, 14 * L + 15);
  estimateDerivative_ = Eigen::MatrixXd::Zero(3, 14 * L + 15);
}

uint8_t TrackTriangulator::triangulate(const TriangulationInput &input,
                                       TriangulationResult &result) {
  if (input.stereo && parameters_.fuseStereoPoints) return triangulateStereoFrames(input, result);
  if (parameters_.useLinearTriangulation) return triangulateLinear(input, result);
  return triangulateIterative(input, result);
}

}  // namespace odometry
