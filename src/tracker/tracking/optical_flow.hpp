// Pyramidal Lucas-Kanade optical flow between two image pyramids, optionally
// seeded with predicted positions, and the flow job between two frames that
// the tracker variants run (prediction, its visualisation, then the flow).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tracker/tracking/feature.hpp"

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class Frame;
class ImagePyramid;
struct TrackerVisualization;

class OpticalFlow {
 public:
  virtual ~OpticalFlow() = default;

  // Finds `points` of `previous` in `next`. `flowPoints` holds the initial
  // guesses when `useInitialFlow` (one per point) and receives the positions.
  // `statuses` receives one feature status per point: 1 tracked, 3 lost,
  // 5 ended outside the image. `iterations` >= 1 overrides `flowIterations`
  // (and is kept for later overriding calls); -1 uses the parameters as they
  // are. Both pyramids must come from a factory with the same parameters.
  // Not for concurrent use: the scratch buffers and the adaptive threshold
  // change with every call.
  virtual void compute(const ImagePyramid &previous, const ImagePyramid &next,
                       const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &flowPoints, std::vector<int> &statuses,
                       bool useInitialFlow, int iterations) const = 0;

  // With `dynamicFlowThreshold`, the minimum-eigenvalue threshold adapts to the
  // tracked ratio. The parameters must outlive the flow.
  static std::unique_ptr<OpticalFlow> create(const odometry::ParametersTracker &parameters);
};

// Predicts where `points` (with their track ids) of `source` lie in `target`:
// clears `predicted` and appends exactly one point per input point, in order
// (the point itself when no prediction can be made). The selectors tell the
// predictor which frame sets the frames come from: source 1 for the previous
// frame set of the same camera, 0 between two cameras of one frame set.
using FlowPredictor =
    std::function<void(const std::vector<Feature::Point> &points, const std::vector<int> &trackIds,
                       const Frame *source, const Frame *target, int sourceSelector,
                       int targetSelector, std::vector<Feature::Point> &predicted)>;

// One flow job between two frames; every pointer is borrowed.
struct FlowRequest {
  const std::vector<Feature::Point> *points = nullptr;
  // Output: positions in the target frame (the predictions first).
  std::vector<Feature::Point> *flowPoints = nullptr;
  const std::vector<int> *trackIds = nullptr;
  // Output: one feature status per point.
  std::vector<int> *statuses = nullptr;
  const Frame *source = nullptr;
  const Frame *target = nullptr;
  // 1 temporal flow (source from the previous frame set), 0 stereo flow.
  int sourceSelector = 0;
  int targetSelector = 0;
  const OpticalFlow *flow = nullptr;
  const FlowPredictor *predictor = nullptr;
  const odometry::ParametersTracker *parameters = nullptr;
  // Which predictions may be recorded: 1 temporal, 2 stereo, 0 none.
  int visualisationKind = 0;
  TrackerVisualization *visualisation = nullptr;
};

// With `predictFlowFromOdometry`, seeds the flow with the predictor's
// positions (an empty predictor raises std::bad_function_call) and records
// them per track id in the visualisation when `debugFlowPredictions` equals
// the request's kind; then runs the flow on the two frames' pyramids, which
// must both be built.
void requestOpticalFlow(const FlowRequest &request);

}  // namespace tracker
