// Where a feature seen in one frame should appear in another: the prediction
// that seeds the trackers' optical flow and descriptor search, made from the
// back end's poses and landmarks (through its OpticalFlowPredictorCallbacks)
// or, without a pose, from the camera extrinsics alone.
//
// A point is carried along its viewing ray to a depth: the track's landmark
// when the back end knows it; with an altitude, the ground plane that far
// below the camera (rays pointing down) or that distance; else
// defaultFeatureDepth. Points that cannot be unprojected or projected keep
// their position.
//
// Tracker control makes one per frame set on the stack; it borrows the
// callbacks and the parameters, and the functions it hands out borrow it.
#pragma once

#include <vector>

#include "tracker/tracking/feature.hpp"
#include "tracker/tracking/optical_flow.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class OpticalFlowPredictorCallbacks;
struct Parameters;

class FlowPrediction {
 public:
  FlowPrediction(const OpticalFlowPredictorCallbacks &callbacks, const Parameters &parameters,
                 bool hasAltitude, double altitude)
      : callbacks_(callbacks),
        parameters_(parameters),
        hasAltitude_(hasAltitude),
        altitude_(altitude) {}

  // Replaces `predicted` by one position in frame B per point of frame A, in
  // order. A non-zero previousA (previousB) takes frame A (B) at the back
  // end's previous pose, else at its latest. Without a pose, points between
  // two frames of one frame set follow the extrinsics and points between
  // frame sets stay put. With a pose and no altitude the track ids are read
  // (std::out_of_range when there are fewer ids than points).
  void predict(const std::vector<tracker::Feature::Point> &points, const std::vector<int> &trackIds,
               const tracker::Frame *frameA, const tracker::Frame *frameB, int previousA,
               int previousB, std::vector<tracker::Feature::Point> &predicted) const;

  // A tracker flow predictor calling predict; valid while this object lives.
  tracker::FlowPredictor function() const;

 private:
  const OpticalFlowPredictorCallbacks &callbacks_;
  const Parameters &parameters_;
  const bool hasAltitude_;
  const double altitude_;
};

}  // namespace odometry
