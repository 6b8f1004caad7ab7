/*
 * Turns point positions in one frame into positions and statuses in another, starting from
 * predicted positions when the parameters ask for them. requestOpticalFlow checks the borrowed
 * pointers, lets the predictor fill flowPoints and passes that same vector to compute, which
 * overwrites the predictions with the tracked positions. With the adaptive threshold on, compute
 * reads the eigenvalue limit before tracking and feeds the tracked ratio back afterwards, so each
 * call influences the next and the order of calls matters.
 */
#include "tracker/tracking/optical_flow.hpp"

#include <algorithm>
#include <functional>

#include "parameters/parameters.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/tracking/dynamic_threshold.hpp"
#include "tracker/tracking/lucas_kanade.hpp"
#include "tracker/tracking/tracker_visualization.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class PyramidalOpticalFlow : public OpticalFlow {
 public:
  explicit PyramidalOpticalFlow(const odometry::ParametersTracker &parameters)
      : parameters_(parameters), overrideParameters_(parameters) {
    if (parameters.dynamicFlowThreshold) {
      threshold_ = DynamicThreshold::createForOpticalFlow(parameters);
    }
    // A negative maxTracks is clamped first, since the cast to size_t would turn it into a huge
    // reservation.
    found_.reserve(static_cast<size_t>(std::max(0, parameters.maxTracks)));
  }

  void compute(const ImagePyramid &previous, const ImagePyramid &next,
               const std::vector<Feature::Point> &points, std::vector<Feature::Point> &flowPoints,
               std::vector<int> &statuses, bool useInitialFlow, int iterations) const override {
    const odometry::ParametersTracker *params = &parameters_;
    // The override goes into a private copy made at construction, so the caller's parameters stay
    // untouched. The window, level and epsilon settings of an overriding call come from that copy
    // as well.
    if (iterations >= 1) {
      overrideParameters_.flowIterations = iterations;
      params = &overrideParameters_;
    }
    const double minEig =
        threshold_ ? static_cast<double>(threshold_->value()) : parameters_.flowMinEigenThreshold;
    const cv::Mat &nextLevel0 = next.images().at(0);
    const float cols = static_cast<float>(nextLevel0.cols);
    const float rows = static_cast<float>(nextLevel0.rows);

    const size_t n = points.size();
    statuses.assign(n, 3);
    found_.assign(n, 0);
    // The statuses are already empty here. Returning also keeps the ratio at the end from dividing
    // by zero and leaves the threshold as it was.
    if (n == 0) {
      flowPoints.clear();
      return;
    }
    // The tracker receives bare pointers and a count, so a shorter list of guesses would be read
    // and written past its end.
    if (useInitialFlow) {
      if (flowPoints.size() != n) {
        util::throwError("Optical flow got %zu initial positions for %zu points.",
                         flowPoints.size(), n);
      }
    } else {
      flowPoints.resize(n);
    }

    LucasKanade::Settings settings;
    settings.window = params->flowWindowSize;
    settings.maxLevel = params->pyramidLevels;
    settings.iterations = params->flowIterations;
    settings.epsilon = params->flowEpsilon;
    settings.minEigenvalue = minEig;
    settings.reflectedBorder = std::max(previous.reflectedBorder(), next.reflectedBorder());
    lucasKanade_.trackImages(previous.images(), next.images(), points.data(), flowPoints.data(),
                       found_.data(), n, useInitialFlow, settings);

    int tracked = 0;
    for (size_t i = 0; i < n; ++i) {
      statuses[i] = found_[i] ? 1 : 3;
      const Feature::Point &p = flowPoints[i];
      // The range test comes last and also replaces the status of a lost point. The upper bounds
      // are exclusive: with 640 columns, x = 639.9 is kept and x = 640 is out of range.
      if (p.x < 0.0f || p.x >= cols || p.y < 0.0f || p.y >= rows) statuses[i] = STATUS_FLOW_RANGE;
      if (statuses[i] == 1) ++tracked;
    }
    // Points that ended outside the image count as not tracked: 150 of 200 points with status 1
    // give 0.75.
    if (threshold_) threshold_->update(static_cast<float>(tracked) / static_cast<float>(n));
  }

 private:
  mutable LucasKanade lucasKanade_;
  mutable std::vector<unsigned char> found_;
  std::unique_ptr<DynamicThreshold> threshold_;
  const odometry::ParametersTracker &parameters_;
  mutable odometry::ParametersTracker overrideParameters_;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::create(const odometry::ParametersTracker &parameters) {
  return std::make_unique<PyramidalOpticalFlow>(parameters);
}

void requestOpticalFlow(const FlowRequest &request) {
  QUORVEX_ASSERT(request.points && request.flowPoints && request.trackIds && request.statuses);
  QUORVEX_ASSERT(request.source && request.target && request.flow && request.parameters);
  // Checked first so that a failed request writes nothing.
  QUORVEX_ASSERT(request.source->pyramid);
  QUORVEX_ASSERT(request.target->pyramid);
  const std::vector<Feature::Point> &points = *request.points;
  std::vector<Feature::Point> &flowPoints = *request.flowPoints;
  const bool usePrediction = request.parameters->predictFlowFromOdometry;

  if (usePrediction) {
    // The recording loop below indexes the ids by point, so the sizes must agree before anything
    // is predicted.
    if (request.trackIds->size() != points.size()) {
      util::throwError("Optical flow request has %zu track ids for %zu points.",
                       request.trackIds->size(), points.size());
    }
    if (!request.predictor || !*request.predictor) throw std::bad_function_call();
    (*request.predictor)(points, *request.trackIds, request.source, request.target,
                         request.sourceSelector, request.targetSelector, flowPoints);

    const int kind = request.visualisationKind;
    if (request.visualisation && (kind == 1 || kind == 2) &&
        request.parameters->debugFlowPredictions == kind) {
      const int camera = kind == 1 ? request.source->cameraIndex() : request.target->cameraIndex();
      QUORVEX_ASSERT(camera >= 0);
      auto &maps = request.visualisation->flowPredictions;
      // Grows the list up to this camera's index on first use; maps of other cameras are kept.
      if (maps.size() <= static_cast<size_t>(camera)) maps.resize(static_cast<size_t>(camera) + 1);
      auto &predictions = maps[static_cast<size_t>(camera)];
      const size_t count = std::min(points.size(), flowPoints.size());
      // Must happen before compute, which replaces these positions by the tracked ones.
      for (size_t i = 0; i < count; ++i) predictions[(*request.trackIds)[i]] = flowPoints[i];
    }
  }

  request.flow->compute(*request.source->pyramid, *request.target->pyramid, points, flowPoints,
                        *request.statuses, usePrediction, -1);
}

}  // namespace tracker
