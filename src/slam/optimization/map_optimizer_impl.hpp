// The map optimiser's implementation class, shared by its two source files:
// map_optimizer.cpp (construction, solving, marginalising, the checks) and
// map_problem_assembly.cpp (setProblem, which turns a slice into a problem).
// Private to the map optimiser.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "slam/map/map_prior.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/variable_id.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/projection_terms.hpp"
#include "slam/optimization/residual_construction.hpp"
#include "slam/residuals/residual_weights.hpp"

namespace slam {

class MapOptimizerImpl : public MapOptimizer {
 public:
  struct ObservationResidual {
    int32_t keyFrameId = 0;
    int32_t mapPointId = 0;
    int32_t cameraId = 0;
    bool hasDepth = false;
    ResidualBlockHandle residual = nullptr;
  };
  struct LandmarkResidual {
    int32_t keyFrameId = 0;
    int32_t landmarkId = 0;
    int32_t cameraId = 0;
    // One per landmark corner that entered the problem.
    std::vector<ResidualBlockHandle> residuals;
  };

  MapOptimizerImpl(const odometry::Parameters &parameters, std::unique_ptr<ProblemAdapter> adapter,
                   int32_t resolvedMode);
  ~MapOptimizerImpl() override;

  int optimize(Map &map, const MapSlice *slice) override;
  bool marginalize(Map &map, const MapSlice *slice, const std::vector<VariableId> &variables,
                   float bound, MapPrior &prior) override;
  void checkObservations(const Map &map, const ObservationCallback &callback) override;
  void checkKeyFrameLinks(const Map &map, const LinkCallback &callback) override;
  void checkLandmarkObservations(const Map &map, const LandmarkCallback &callback) override;
  void forEachDebugObservation(const Map &map, const DebugObservationCallback &callback) override;
  double computeJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                         Eigen::VectorXd *residuals, Eigen::MatrixXd *jtj,
                         Eigen::VectorXd *negativeGradient) override;
  int32_t mode() const override { return resolvedMode_; }

  // Replaces the adapter's problem by the slice's (null: the whole map).
  // The velocity-bias variables of markedKeyFrames are registered as about
  // to be marginalised.
  void setProblem(Map &map, const MapSlice *slice, const IdSet *markedKeyFrames);

 private:
  // The projection callback of a camera with variable intrinsics, else null.
  const optimization::ProjectionCallback *projectionCallback(int32_t cameraId) const;
  // variableCamera of a camera in the current slice.
  bool isVariableCamera(int32_t cameraId) const;
  void addKeyFrameVariableResiduals(Map &map, KeyFrame &keyFrame, bool absolutePriors,
                                    bool hasPrior);
  // Appends the parameter blocks of a prior variable (a key-frame pose, with
  // its velocity-bias state when it has one) to priorBlocks_; any other kind
  // is an internal error.
  void appendPriorBlocks(Map &map, const VariableId &variable);
  // outlierResidualThreshold squared.
  double outlierCostBound() const;

  const odometry::Parameters &parameters_;
  const ResidualWeights weights_;
  const optimization::ResidualSettings settings_;
  std::unique_ptr<ProblemAdapter> adapter_;
  const int32_t resolvedMode_;

  MapSlice slice_;
  VariableIdSet problemVariables_;
  MapPrior mapPrior_;
  std::vector<double *> priorBlocks_;
  IdSet priorKeyFrames_;
  std::vector<ObservationResidual> observationResiduals_;
  std::vector<LandmarkResidual> landmarkResiduals_;
  std::vector<optimization::LinkResidual> linkResiduals_;
  // Node-based: problem records point at the entries.
  std::unordered_map<int32_t, optimization::ProjectionCallback> projectionCallbacks_;
  // Scratch of the observation pass.
  std::vector<int32_t> observers_;
};

}  // namespace slam
