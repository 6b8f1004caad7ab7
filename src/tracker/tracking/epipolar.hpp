// Epipolar curves: the viewing ray of a point of frame A, sampled at
// geometrically growing distances and projected into frame B with frame B's
// camera model, whatever its distortion, as a short polyline.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/camera/camera.hpp"
#include "tracker/tracking/feature.hpp"

namespace tracker {

class Frame;
struct TrackerVisualization;

// At most this many samples, at distances d0, 2 d0, ..., 2048 d0.
constexpr int EPIPOLAR_CURVE_MAX_POINTS = 12;

// Replaces `curve` by the polyline of `point` (frame A pixels) in frame B, in the
// order of increasing distance, starting at max(0.1, minDistance) along the unit
// ray. `aToB` takes camera-A into camera-B coordinates. Samples that camera B
// cannot project are left out; the curve stops once a step moves less than one
// pixel. A point that camera A cannot unproject gives an empty curve.
void computeEpipolarCurve(const Feature::Point &point, const Camera &cameraA, const Camera &cameraB,
                          const Eigen::Matrix4d &aToB, std::vector<Feature::Point> &curve,
                          float minDistance);

// True when `point` lies strictly closer than `radius` pixels to a vertex of
// the curve, or to the inside of one of its segments. An empty curve is never near.
bool isNearEpipolarCurve(const Feature::Point &point, const std::vector<Feature::Point> &curve,
                         float radius);

// Fills the epipolar lists of `visualization` with pointsA[i], pointsB[i] and the
// curve of pointsA[i] in frame B, for every i whose status is tracked (1 or 2);
// an empty status list takes every point. `pointsB` and a non-empty `statuses`
// must be at least as long as `pointsA` (std::out_of_range otherwise).
void computeEpipolarCurves(const std::vector<Feature::Point> &pointsA,
                           const std::vector<Feature::Point> &pointsB, const Frame &frameA,
                           const Frame &frameB, const std::vector<int32_t> &statuses,
                           TrackerVisualization &visualization, float minDistance);

}  // namespace tracker
