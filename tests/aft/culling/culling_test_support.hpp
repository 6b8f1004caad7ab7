// Fixtures of the culling tests: small factor-graph maps, a scripted map
// optimiser, VIO factors made from random priors, and a textual snapshot of
// a map to tell whether an operation changed it. Defined in
// culling_test_support.cpp, so that their Eigen products and solvers are
// compiled once rather than in every test batch that includes this header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "aft/culling/map_optimizer_factory.hpp"
#include "aft/culling/recovered_vio_factor.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"

namespace culling_test {

using Vector9 = Eigen::Matrix<double, 9, 1>;

// Answers optimize and marginalize as told and records what it was given.
// A successful marginalize leaves an identity information prior over the
// kept key frames (15 tangent values each), which computeMarginalPrior
// accepts.
class ScriptedOptimizer : public slam::MapOptimizer {
 public:
  int optimizeStatus = IMPROVED;
  bool marginalizeResult = true;
  int optimizeCalls = 0;
  int marginalizeCalls = 0;
  slam::MapSlice optimizedSlice;
  slam::MapSlice marginalizedSlice;
  std::vector<slam::VariableId> lastVariables;
  float lastBound = 0.0f;
  // When set, the prior a successful marginalize hands back.
  std::optional<slam::MapPrior> answer;
  // Called with the map marginalize works on.
  std::function<void(slam::Map &)> onMarginalize;

  int optimize(slam::Map &, const slam::MapSlice *slice) override {
    ++optimizeCalls;
    if (slice != nullptr) optimizedSlice = *slice;
    return optimizeStatus;
  }
  bool marginalize(slam::Map &map, const slam::MapSlice *slice,
                   const std::vector<slam::VariableId> &variables, float bound,
                   slam::MapPrior &prior) override;
  void checkObservations(const slam::Map &, const ObservationCallback &) override {}
  void checkKeyFrameLinks(const slam::Map &, const LinkCallback &) override {}
  void checkLandmarkObservations(const slam::Map &, const LandmarkCallback &) override {}
  void forEachDebugObservation(const slam::Map &, const DebugObservationCallback &) override {}
  double computeJacobian(slam::Map &, const slam::MapSlice *, Eigen::MatrixXd *, Eigen::VectorXd *,
                         Eigen::MatrixXd *, Eigen::VectorXd *) override {
    return 0.0;
  }
  int32_t mode() const override { return 3; }
};

// A factory whose optimiser the test keeps a pointer to.
aft::mapCullingHelpers::MapOptimizerFactory scripted(ScriptedOptimizer *&out);

// Appends key frame id after previousId (-1: none) with an inertial state;
// frameTag is the frame number, the pose turns a little per key frame.
slam::KeyFrame &addKeyFrame(slam::Map &map, int32_t id, int32_t previousId,
                            const Eigen::Vector3d &position, int32_t frameTag = 0);

Vector9 velocityBias(const slam::Map &map, int32_t id);

// A VIO factor between earlier and later, linearised at their current
// states from a random well-conditioned prior; with `scale` (one factor per
// tangent coordinate of a key frame, both key frames alike) the information
// is D H D with D the scale on the diagonal, as badly conditioned as real
// windows are.
slam::VioFactorPayload randomVioFactor(const slam::Map &map, int32_t earlier, int32_t later,
                                       unsigned seed, const Eigen::VectorXd *scale = nullptr);

// The whitened residual r = c + S·h of a VIO factor between earlier and later
// at the map's states, and its Jacobian over the tangent coordinates of later
// (columns 0-14) and earlier (15-29).
void vioResidual(const slam::Map &map, int32_t earlier, int32_t later,
                 const slam::VioFactorPayload &factor, Eigen::Matrix<double, 26, 1> &r,
                 Eigen::Matrix<double, 26, 30> &J);

// Dense Schur complement of (H, g) onto the listed tangent coordinates.
void schurComplement(const Eigen::MatrixXd &H, const Eigen::VectorXd &g,
                     const std::vector<int> &kept, Eigen::MatrixXd &Hm, Eigen::VectorXd &gm);

void addVioLink(slam::Map &map, int32_t earlier, int32_t later, unsigned seed,
                const Eigen::VectorXd *scale = nullptr);

// A map point at position seen by the listed key frames.
void addMapPoint(slam::Map &map, int32_t id, const Eigen::Vector3d &position,
                 const std::vector<int32_t> &observers);

// Everything the culling may change: key frames (previous, poses), links
// (kind and payload checksums), observations, map points and the prior.
std::string snapshot(const slam::Map &map);

std::size_t linkCount(const slam::Map &map);

std::vector<int32_t> keyFrameIds(const slam::Map &map);

}  // namespace culling_test
