// The map optimiser: turns a SLAM map, or the portion a map slice names, into
// one non-linear least-squares problem on a problem adapter (Ceres or the
// factor-graph solver), solves it, reduces it to a prior over chosen key
// frames, or evaluates its Jacobian; afterwards it classifies the residuals of
// the problem it built last (observation outliers, consistent odometry links,
// landmark outliers).
//
// The problem's parameter blocks are fields of the given map's records, so a
// solve leaves its values in that map (as a rule the caller's working copy,
// written back on success by the caller). The records must not move while
// the problem exists, and the map must outlive it.
//
// Ownership: the optimiser owns its adapter and keeps a reference to the
// parameter block, which must outlive it. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/variable_id.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class ProblemAdapter;
struct MapPrior;
struct MapSlice;

class MapOptimizer {
 public:
  // optimize's status.
  static constexpr int IMPROVED = 0;
  static constexpr int NOT_IMPROVED = 1;
  static constexpr int FAILED = 2;

  using ObservationCallback =
      std::function<void(int32_t keyFrameId, int32_t mapPointId, int32_t cameraId, bool outlier)>;
  using LinkCallback =
      std::function<void(int32_t fromKeyFrameId, int32_t toKeyFrameId, bool consistent)>;
  using LandmarkCallback =
      std::function<void(int32_t keyFrameId, int32_t landmarkId, int32_t cameraId, bool outlier)>;

  // One reprojection term of the last problem, for debug pictures: the
  // camera centre, the map point and the point the measurement places on its
  // ray at the map point's distance (the map point when the key point cannot
  // be unprojected), all in map coordinates.
  struct DebugObservation {
    Eigen::Vector3d cameraCentre = Eigen::Vector3d::Zero();
    Eigen::Vector3d mapPoint = Eigen::Vector3d::Zero();
    Eigen::Vector3d measuredPoint = Eigen::Vector3d::Zero();
    // The term's cost.
    double cost = 0.0;
    int32_t cameraId = 0;
    // As checkObservations classifies it.
    bool outlier = false;
  };
  using DebugObservationCallback = std::function<void(const DebugObservation &observation)>;

  virtual ~MapOptimizer() = default;

  // Builds the problem of the slice (null: the whole map) and solves it with
  // the SLAM group's iteration limit and initial damping. FAILED leaves the
  // map's values unusable.
  virtual int optimize(Map &map, const MapSlice *slice) = 0;
  // Builds the problem and marginalises every variable except the listed key
  // frames' poses and inertial states into `prior` (blocks in list order).
  // Only the factor-graph adapter marginalises; a variable that is not a
  // key-frame pose is an internal consistency error.
  virtual bool marginalize(Map &map, const MapSlice *slice,
                           const std::vector<VariableId> &variables, float bound,
                           MapPrior &prior) = 0;
  // Over the reprojection residuals of the last problem whose observation the
  // map still holds, in creation order: outlier when the mean squared whitened
  // residual per component (2, or 3 with depth) exceeds the outlier
  // threshold squared.
  virtual void checkObservations(const Map &map, const ObservationCallback &callback) = 0;
  // Over the relative-pose link residuals of the last problem: consistent
  // when the squared whitened norm is at most the link acceptance bound.
  virtual void checkKeyFrameLinks(const Map &map, const LinkCallback &callback) = 0;
  // Over the landmark observations of the last problem the map still holds:
  // outlier when one corner residual costs more than the threshold squared.
  virtual void checkLandmarkObservations(const Map &map, const LandmarkCallback &callback) = 0;
  // The reprojection terms of the last problem whose observation, key frame
  // and camera the map still holds, in creation order.
  virtual void forEachDebugObservation(const Map &map,
                                       const DebugObservationCallback &callback) = 0;
  // Builds the problem and returns the adapter's evaluateJacobian (each
  // output optional).
  virtual double computeJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                                 Eigen::VectorXd *residuals, Eigen::MatrixXd *jtj,
                                 Eigen::VectorXd *negativeGradient) = 0;
  // 1 (Ceres), 3 or 4 (factor-graph solver, by its problem type).
  virtual int32_t mode() const = 0;
};

// Mode 0: Ceres, or the factor-graph solver as mode 2 when the
// useFactorGraphSolver setting is on; 1: Ceres; 2, 3, 4: the factor-graph
// solver with solver kind 0, 1, 2. Another mode raises "Quorvex error: built
// without support <mode>".
std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters &parameters,
                                                 int32_t mode);

// An optimiser over a caller-made adapter, reporting `resolvedMode`: for
// tools and tests that bring their own problem implementation.
std::unique_ptr<MapOptimizer> createMapOptimizer(const odometry::Parameters &parameters,
                                                 std::unique_ptr<ProblemAdapter> adapter,
                                                 int32_t resolvedMode);

// The factor-graph solver lives in a higher layer, which registers its
// adapter factory here at load time. The factory returns the adapter for a
// solver kind and reports the adapter's problem type.
using FactorGraphProblemAdapterFactory = std::unique_ptr<ProblemAdapter> (*)(
    const odometry::Parameters &parameters, int32_t solverKind, int32_t &problemType);
void registerFactorGraphProblemAdapter(FactorGraphProblemAdapterFactory factory);

}  // namespace slam
