/*
 * Moves feature points from frame A to frame B by giving each a 3D position and projecting that
 * into B. Without a pose, predict uses the extrinsics or a plain copy; with a pose and an
 * altitude, a depth from the ground plane; with a pose alone, the track's landmark and failing
 * that a default depth. Each route appends one output per input, falling back to the input
 * position, so results stay aligned with the points and their track ids.
 */
#include "odometry/tracking/flow_prediction.hpp"

#include <Eigen/Core>
#include <Eigen/LU>

#include "odometry/tracking/optical_flow_predictor_callbacks.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "util/logging.hpp"
#include "util/se3.hpp"

namespace odometry {

namespace {

using tracker::Feature;

bool unproject(const tracker::Frame &frame, const Feature::Point &point, Eigen::Vector3d &ray) {
  return frame.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray);
}

// The projection of camera-B point q, or the input point when there is none.
Feature::Point projectOr(const tracker::Frame &frame, const Eigen::Vector3d &q,
                         const Feature::Point &fallback) {
  Eigen::Vector2d pixel;
  if (!frame.camera->rayToPixel(q, pixel)) return fallback;
  return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

}  // namespace

void FlowPrediction::predict(const std::vector<Feature::Point> &points,
                             const std::vector<int> &trackIds, const tracker::Frame *frameA,
                             const tracker::Frame *frameB, int previousA, int previousB,
                             std::vector<Feature::Point> &predicted) const {
  QUORVEX_ASSERT(frameA != nullptr && frameB != nullptr);
  // predicted is cleared before points is read, so one vector serving as both would lose the
  // input.
  QUORVEX_ASSERT(&predicted != &points);
  predicted.clear();
  const Eigen::Matrix4d imuToCameraA = frameA->imuToCamera();
  const Eigen::Matrix4d imuToCameraB = frameB->imuToCamera();
  const double depth = hasAltitude_ ? altitude_ : parameters_.tracker.defaultFeatureDepth;
  Eigen::Vector3d ray;

  if (!callbacks_.isTracking()) {
    // One non-zero flag is enough for the plain copy, so the extrinsics are used only between two
    // frames of the latest set.
    if (previousA != 0 || previousB != 0) {
      predicted.assign(points.begin(), points.end());
      return;
    }
    // Within one frame set: camera A to camera B through the extrinsics.
    const Eigen::Matrix4d aToB = imuToCameraB * imuToCameraA.inverse();
    for (const Feature::Point &point : points) {
      if (!unproject(*frameA, point, ray)) {
        predicted.push_back(point);
        continue;
      }
      const Eigen::Vector3d q =
          aToB.topLeftCorner<3, 3>() * (ray * depth) + aToB.topRightCorner<3, 1>();
      predicted.push_back(projectOr(*frameB, q, point));
    }
    return;
  }

  const Eigen::Matrix4d cameraAToWorld = previousA != 0
                                             ? callbacks_.previousCameraPose(imuToCameraA)
                                             : callbacks_.latestCameraPose(imuToCameraA);
  const Eigen::Matrix4d worldToCameraB =
      util::rigidInverse(previousB != 0 ? callbacks_.previousCameraPose(imuToCameraB)
                                        : callbacks_.latestCameraPose(imuToCameraB));
  // Read from right to left: camera A to world at A's pose, then world to camera B at B's pose.
  // When both frames take the same back-end pose, that pose cancels out and only the extrinsics
  // between the cameras remain.
  const Eigen::Matrix4d aToB = worldToCameraB * cameraAToWorld;
  // World z of a camera-A ray, for the ground plane.
  const Eigen::RowVector3d vertical = cameraAToWorld.block<1, 3>(2, 0);
  // With useStereo the back end is asked not to triangulate, so a track without a stored landmark
  // gets the default depth.
  const bool allowTriangulation = !parameters_.tracker.useStereo;
  const double minDistance = parameters_.odometry.minTriangulationDistance;

  for (std::size_t i = 0; i < points.size(); ++i) {
    const Feature::Point &point = points[i];
    Eigen::Vector3d q;
    if (hasAltitude_) {
      if (!unproject(*frameA, point, ray)) {
        predicted.push_back(point);
        continue;
      }
      // v is the ray's world z, negative when it points down. Dividing by -v makes the ray descend
      // by exactly 1, so that multiplying by depth reaches the ground: with v = -0.5 and depth 10
      // the ray is scaled by 20 and descends 10. Level and upward rays never meet the ground and
      // are scaled by depth alone; the strict test also avoids a division by zero.
      const double v = vertical.dot(ray);
      // A downward ray ends on the ground `depth` below the camera.
      if (v < 0) ray /= -v;
      q = aToB.topLeftCorner<3, 3>() * (ray * depth) + aToB.topRightCorner<3, 1>();
    } else {
      Eigen::Vector3d landmark;
      // The two -1 bounds switch the range limits off, leaving minDistance as the only distance
      // test asked for.
      if (callbacks_.landmarkPosition(trackIds.at(i), allowTriangulation, minDistance, -1.0, -1.0,
                                      landmark)) {
        // A landmark is already a world point, so only the world-to-B transform applies; the
        // point's pixel in frame A plays no part unless the projection fails.
        q = worldToCameraB.topLeftCorner<3, 3>() * landmark + worldToCameraB.topRightCorner<3, 1>();
      } else if (unproject(*frameA, point, ray)) {
        q = aToB.topLeftCorner<3, 3>() * (ray * depth) + aToB.topRightCorner<3, 1>();
      } else {
        predicted.push_back(point);
        continue;
      }
    }
    predicted.push_back(projectOr(*frameB, q, point));
  }
}

tracker::FlowPredictor FlowPrediction::function() const {
  // One captured pointer keeps the function free of heap storage.
  const FlowPrediction *self = this;
  return [self](const std::vector<Feature::Point> &points, const std::vector<int> &trackIds,
                const tracker::Frame *frameA, const tracker::Frame *frameB, int previousA,
                int previousB, std::vector<Feature::Point> &predicted) {
    self->predict(points, trackIds, frameA, frameB, previousA, previousB, predicted);
  };
}

}  // namespace odometry
