// Output assembly of the EKF session: the filter state at a given time with
// the camera pose trail, the tracking status and the point features.
#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/fusion/tracking_quality.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/session/ekf_session.hpp"
#include "odometry/slam/slam_handler.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

// Session quaternions are stored w, x, y, z, which matches the argument order of this Eigen
// constructor; passing the whole vector would be read as x, y, z, w.
Eigen::Quaterniond sessionQuaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

// From b (f = 0) to a (f = 1) along the shorter arc.
Eigen::Vector4d sessionSlerp(const Eigen::Vector4d &b, Eigen::Vector4d a, double f) {
  double dot = b.dot(a);
  // q and -q are the same rotation, so negating one end makes the blend take the shorter way
  // round.
  if (dot < 0) {
    a = -a;
    dot = -dot;
  }
  double wb = 1 - f, wa = f;
  // Nearly equal orientations keep the linear weights, because sin(theta) in the divisor would go
  // to zero. Otherwise f = 0.5 with dot = 0 gives theta = pi/2 and two weights of about 0.707, so
  // unit inputs stay at unit length.
  if (dot < 1 - std::ldexp(1.0, -52)) {
    const double theta = std::acos(dot);
    const double s = std::sin(theta);
    wb = std::sin((1 - f) * theta) / s;
    wa = std::sin(f * theta) / s;
  }
  return wb * b + wa * a;
}

}  // namespace

// Mean rate in rad/s between q1 (the older, as called here) and q2, as angle times axis of the
// relative rotation over dt. A turn of 0.2 rad in 0.1 s has |w| = cos(0.1) and a vector part of
// length sin(0.1), so k is about 2.003 and the result has length 2.
Eigen::Vector3f angularVelocityFromOrientations(const Eigen::Vector4d &q1,
                                                const Eigen::Vector4d &q2, double dt) {
  if (dt <= 0) return Eigen::Vector3f::Zero();
  const Eigen::Quaterniond p = sessionQuaternion(q2).conjugate() * sessionQuaternion(q1);
  const double s = p.w() >= 0 ? 1.0 : -1.0;
  // Rounding can put |w| a hair above 1, where acos has no value.
  const double angle = 2 * std::acos(std::min(1.0, std::abs(p.w())));
  // For a vanishing angle, angle / sin(angle / 2) tends to 2; using the limit avoids 0 / 0.
  const double k = angle <= 1e-6 ? 2.0 : angle / std::sin(angle / 2);
  return (s * k * p.vec() / dt).cast<float>();
}

void Session::outputAtTime(double time, Output &output, bool interpolate) {
  output.time = time;
  const EKF *source = ekf_.get();
  std::shared_ptr<Output::PoseTrail> trail;
  if (coordinateTransformer_) {
    // The transformer has to take in the current filter state before its own EKF and pose trail
    // are read below.
    coordinateTransformer_->update(*ekf_);
    source = &coordinateTransformer_->ekf();
    trail = coordinateTransformer_->nextPoseTrail();
  } else {
    trail = poseTrailPool_.next();
  }
  output.setFromEkf(*source, trackStore_, std::move(trail));

  const int n = static_cast<int>(trackStore_.size()) - 1;
  // Trail pose e belongs to track store entry e + 1, so 5 entries allow at most 4 poses and e + 1
  // stays in range. Poses already in the trail count towards that limit.
  for (int e = 0; e < n && static_cast<int>(output.poseTrailSize()) < n; ++e) {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    if (coordinateTransformer_) {
      coordinateTransformer_->trailPoseInMap(*ekf_, e, position, orientation);
    } else {
      position = ekf_->trailPosition(e);
      orientation = ekf_->trailOrientation(e);
      const double norm = orientation.norm();
      if (norm > 0) orientation /= norm;
    }
    output.appendTrailPose(e, trackStore_.trailTimeAt(e + 1), trackStore_.frameNumberAt(e + 1),
                           position, orientation);
  }

  if (output.poseTrailSize() > 0) {
    double t = 0;
    QUORVEX_ASSERT(ekf_->currentTime(t));
    const Output::PoseTrail &poses = *output.poseTrail;
    if (interpolate && time < t) {
      Eigen::Vector3d positionA = output.position();
      Eigen::Vector4d orientationA = output.orientation();
      double timeA = t;
      // Walks back in time with A as the newer end, starting from the current pose. With t = 10.0,
      // trail times 9.9 and 9.8 and time = 9.85, A moves to 9.9, b is 9.8 and f is 0.5. If no
      // trail pose is older than `time`, the current pose stays in the output.
      for (const Output::PoseTrailPose &b : poses) {
        if (time > b.time) {
          double f = time - b.time;
          if (timeA > b.time) f /= timeA - b.time;
          output.setPosition(b.position + f * (positionA - b.position));
          output.setOrientation(sessionSlerp(b.orientation, orientationA, f));
          output.angularVelocity =
              angularVelocityFromOrientations(b.orientation, orientationA, timeA - b.time);
          break;
        }
        positionA = b.position;
        orientationA = b.orientation;
        timeA = b.time;
      }
    } else if (poses.size() > 1) {
      output.angularVelocity = angularVelocityFromOrientations(
          poses[1].orientation, output.orientation(), t - poses[1].time);
    }
  }

  TrackingQualityEstimator &quality = *persistent_->trackingQualityEstimator;
  output.trackingState = quality.trackingState();
  output.trackingQuality = quality.quality();
  const bool waitsForMap = slamHandler_ && slamHandler_->needsMapLocalization();
  // Full tracking is reported one step lower until the session is initialised, if it still waits
  // for the map or a global heading. The estimator's own state is not changed.
  if (output.trackingState == 2 && !initialized_ &&
      (waitsForMap || parameters_->odometry.alignHeadingFromGlobalPoses)) {
    output.trackingState = 1;
  }
  output.stationaryVisual = false;
  output.stationaryImu = ekf_->isStationary();
  output.globalOutputReady = initialized_;
}

void Session::fillPointCloud(std::vector<PointFeature> &points) const {
  if (!slamHandler_ || !coordinateTransformer_) {
    // Without the SLAM handler the points are the visual update's own.
    points.assign(pointFeatures_.begin(), pointFeatures_.end());
    return;
  }
  points.clear();
  // The map points first, each with the pixel of its track in one of the two
  // newest frames when camera 0 saw it there.
  for (const SlamHandler::MapPoint &mapPoint : slamHandler_->mapPoints()) {
    Eigen::Vector2f pixel(-1, -1);
    size_t index = 0;
    int camera = 0;
    // A track last seen by another camera drops the map point; one without a recent pixel is kept.
    if (trackStore_.recentPixelOfTrack(mapPoint.trackId, pixel, index, camera) && camera != 0) {
      continue;
    }
    PointFeature point;
    // Map points without a track get a negated id, for example -7 for map point 7, to keep them
    // apart from track ids.
    point.id = mapPoint.trackId >= 0 ? mapPoint.trackId : -mapPoint.id;
    point.status = 3;
    point.pixelX = pixel.x();
    point.pixelY = pixel.y();
    point.position = mapPoint.position;
    points.push_back(point);
  }
  const std::unordered_map<int32_t, int32_t> &index = slamHandler_->mapPointIndex();
  // Visual points whose id is in the map point index are left out, so they are not listed twice.
  for (const PointFeature &point : pointFeatures_) {
    if (index.count(point.id) == 0) points.push_back(point);
  }
  const Eigen::Matrix4d &T = coordinateTransformer_->mapPointTransform;
  // The transform runs after the merge so that both kinds of point end up in one frame. Taking
  // head<3> without dividing by the fourth component needs a last row of 0, 0, 0, 1.
  for (PointFeature &point : points) {
    point.position = (T * point.position.homogeneous()).head<3>();
  }
}

}  // namespace odometry
