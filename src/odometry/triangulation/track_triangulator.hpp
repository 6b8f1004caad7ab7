// Turns one feature track, as the visual update selected it, into a 3-D
// point in world coordinates with the derivatives of that point with respect
// to the trail camera poses that observed it and the camera-IMU time shift.
// The visual update predicts the track's image points from the point and
// builds its measurement Jacobian from the derivatives
// (buildVisualMeasurement).
//
// triangulate picks one of three methods per track:
//  1. stereo tracks with fuseStereoPoints: fusion of the per-frame stereo
//     points (triangulateStereoFrames);
//  2. otherwise with useLinearTriangulation: the linear intersection of all
//     rays (triangulateLinear, linear_triangulation.hpp);
//  3. otherwise: Gauss-Newton refinement of a two-view start
//     (triangulateIterative).
// Every method ends with the behind-the-camera test over all of the track's
// camera poses.
//
// The visual update owns one triangulator for the run. It keeps a reference
// to the odometry parameter group, which must outlive it, and work storage
// that calls reuse (so steady-state calls do not allocate apart from the
// growth of the result's derivative lists); hence one call at a time per
// object.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/triangulation/triangulation_records.hpp"

namespace odometry {

struct ParametersOdometry;

class TrackTriangulator {
 public:
  explicit TrackTriangulator(const ParametersOdometry &parameters);

  // Dispatches as above and returns the chosen method's status unchanged
  // (see triangulation_status). cameraPoses must hold an entry per
  // observation, and imagePoints and imageVelocities too where the method
  // reads them; a shorter list is an internal error.
  uint8_t triangulate(const TriangulationInput &input, TriangulationResult &result);

  // Stereo fusion: the stereo points of the track's stereo frames (a frame
  // listed twice pairs its first two observations) are moved into the camera
  // of the first pair's first observation (the anchor), fused there in
  // inverse-depth coordinates weighted by their propagated information, and
  // the mean is returned in world coordinates. Derivatives are always
  // computed, including the dependence of the weights; a pair's pose
  // derivatives go to the entry of its first observation, the entries of
  // second observations and of pairs that did not contribute stay zero (the
  // anchor's carries its role as the fusion frame). The time-shift
  // derivative follows estimateTimeShift, and imageVelocities is read only
  // when it is set.
  // Status 0; 3 behind a camera (only `point` written); 4 when no pair gives
  // a usable stereo point, or the fused point is not finite (nothing
  // written).
  uint8_t triangulateStereoFrames(const TriangulationInput &input, TriangulationResult &result);

  // Iterative: triangulateFromTrail of observation 0 and observation r
  // (r = floor(n/2) - 1 in mode 1, else n - 1) starts Gauss-Newton over all
  // observations in inverse-depth coordinates of observation 0's camera;
  // with computeDerivatives every step is differentiated along with it. The
  // quaternion derivatives here move each camera centre with its orientation
  // (c = p - R^T o for the IMU-to-camera translation o), except for the
  // anchor's own centre in the final change to world coordinates.
  // Status 0; 2 the start failed (nothing written); 5 no convergence within
  // triangulationMaxIterations (`point` holds the start point in the anchor
  // camera frame); 4 converged but the normal matrix is ill-conditioned
  // (likewise); 7 the point is the anchor centre or not finite (`point`
  // written); 3 behind a camera (everything written). With
  // computeDerivatives the derivative lists are cleared on every status but 2
  // and filled only for 0 and 3.
  uint8_t triangulateIterative(const TriangulationInput &input, TriangulationResult &result);

 private:
  const ParametersOdometry &parameters_;

  // Iterative method, one column per parameter (3 x (7n + 1)): the change
  // of its gradient minus that of its normal matrix applied to the step, and
  // the derivative of the estimate. Sized for 2 cameraTrailLength + 2
  // observations and grown for longer tracks.
  Eigen::MatrixXd gradientDerivative_;
  Eigen::MatrixXd estimateDerivative_;
  // Observation i of the iterative method in the anchor camera: camera-i
  // coordinates of an anchor point are rotation * anchor + translation. With
  // derivatives, the changes of both along the seven columns (centre, then
  // quaternion) of observation i's own pose and, for i > 0, of the anchor's.
  struct ObservationGeometry {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    std::array<Eigen::Matrix3d, 7> ownRotation;
    std::array<Eigen::Vector3d, 7> ownTranslation;
    std::array<Eigen::Matrix3d, 7> anchorRotation;
    std::array<Eigen::Vector3d, 7> anchorTranslation;
  };
  std::vector<ObservationGeometry> geometry_;
  void differentiateStep(Eigen::Index n, const Eigen::Vector3d &ab1, double rho,
                         const Eigen::Vector3d &step, const std::vector<Eigen::Vector2d> &points,
                         const std::vector<Eigen::Vector2d> &velocities, bool timeShift,
                         Eigen::Index columns);

  // Stereo fusion: derivatives of the information vector (3 x (7P + 1)) and
  // matrix (3 x 3(7P + 1)), P the track's stereo pairs; storage only grows.
  Eigen::MatrixXd informationVectorDerivative_;
  Eigen::MatrixXd informationMatrixDerivative_;
  std::vector<std::pair<uint64_t, uint64_t>> stereoPairs_;
  // Frame indices already paired, kept sorted (an ordered set without
  // per-insertion allocation).
  std::vector<int32_t> pairedFrames_;
  // The world-point derivative of each parameter column (3 x (7P + 1)).
  Eigen::MatrixXd pointDerivative_;
};

}  // namespace odometry
