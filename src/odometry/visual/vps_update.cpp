// The VPS update: matches of a visual-positioning result as reprojection
// measurements of known world points on one trail pose.
#include <cmath>

#include <Eigen/Dense>

#include "odometry/ekf.hpp"
#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/trail_cameras.hpp"
#include "odometry/visual/visual_measurement.hpp"
#include "odometry/visual/visual_update_implementation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/shuffle.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

constexpr double kMaxFrameDistance = 0.2;

// Pixel of a camera-frame point for the visualization; (-1, -1) stands for a point that does not
// project.
Eigen::Vector2f pixelOrNone(const tracker::Camera &camera, const Eigen::Vector3d &point) {
  Eigen::Vector2d pixel;
  if (!camera.rayToPixel(point, pixel)) return Eigen::Vector2f(-1, -1);
  return pixel.cast<float>();
}

}  // namespace

// Each match is its own two-row update, and the camera pose is computed anew from the filter for
// each one, so later matches are predicted and gated against the state that earlier ones
// corrected.
int32_t VisualUpdateImplementation::vpsUpdate(EKF &ekf, EKFStateIndex &store,
                                              const std::vector<const tracker::Frame *> &frames,
                                              const VpsSample &sample,
                                              FrameVisualization *visualization) {
  const ParametersOdometry &o = parameters_.odometry;
  if (store.size() == 0) {
    util::logWarn("Discarding VPS sample: no frames are stored.");
    return 2;
  }
  const int k = store.closestFrameIndex(sample.time);
  const double diff = std::abs(sample.time - store.frameTimeAt(k));
  const double age = store.frameTimeAt(0) - sample.time;
  // Tested before the time gap, so an empty sample returns 0 however far it lies from a stored
  // frame.
  if (sample.matches.empty()) {
    util::logWarn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age,
                  diff);
    return 0;
  }
  if (diff > kMaxFrameDistance) {
    util::logWarn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, diff);
    return 2;
  }
  const tracker::Frame *scalingFrame = nullptr;
  for (const tracker::Frame *frame : frames) {
    if (frame) {
      scalingFrame = frame;
      break;
    }
  }
  if (!scalingFrame) return 3;
  // One pixel in normalised image units, 0.002 at a focal length of 500; the first present frame
  // sets it for the matches of all cameras.
  const double U = 1.0 / scalingFrame->camera->meanFocalLength();

  double testNoise = U * o.vpsOutlierThreshold;
  const size_t n = sample.matches.size();
  const double perUnit = o.vpsNominalPointCount;
  // Above the nominal count the variance grows with the number of matches, which holds their total
  // weight near that of the nominal count: 400 matches at a nominal 100 give growth 4 and twice
  // the noise.
  const double growth = static_cast<double>(n) > perUnit ? static_cast<double>(n) / perUnit : 1.0;
  const double baseNoise = std::sqrt(growth) * U * o.vpsPointNoise;

  vpsOrder_.resize(n);
  for (size_t i = 0; i < n; ++i) vpsOrder_[i] = i;
  // When there are more usable matches than vpsMaxPointUpdates, the cap takes a random subset
  // instead of the head of the list.
  tracker::shuffle(vpsOrder_, generator_);

  auto usable = [&](const VpsMatch &match) {
    return match.cameraIndex >= 0 && static_cast<size_t>(match.cameraIndex) < frames.size() &&
           frames[static_cast<size_t>(match.cameraIndex)] != nullptr && match.ray.z() > 0;
  };
  // Camera poses of the matched trail pose, per frame of the set.
  auto cameraPoses = [&]() {
    vpsCentres_.resize(frames.size());
    vpsRotations_.resize(frames.size());
    for (size_t c = 0; c < frames.size(); ++c) {
      // The slot of an absent frame keeps its old value; usable() stops matches from reading it.
      if (!frames[c]) continue;
      computeTrailCameraPose(ekf, frames, {k, static_cast<int64_t>(c)}, vpsCentres_[c],
                             vpsRotations_[c]);
    }
  };

  // Record index of each match, -1 for none.
  vpsRecord_.assign(n, -1);
  if (visualization) {
    cameraPoses();
    for (const size_t m : vpsOrder_) {
      const VpsMatch &match = sample.matches[m];
      if (!usable(match)) continue;
      const size_t c = static_cast<size_t>(match.cameraIndex);
      const tracker::Camera &camera = *frames[c]->camera;
      VpsMatchVisualization record;
      record.rayPixel = pixelOrNone(camera, match.ray);
      record.pointPixelBefore =
          pixelOrNone(camera, vpsRotations_[c] * (match.point - vpsCentres_[c]));
      record.pointPixelAfter = record.pointPixelBefore;
      // 3 stays on matches the cap leaves untried; the loop below overwrites it with 0 for
      // applied, 1 for no valid projection or 2 for rejected by the outlier test.
      record.status = 3;
      record.cameraIndex = match.cameraIndex;
      vpsRecord_[m] = static_cast<int32_t>(visualization->vpsMatches.size());
      visualization->vpsMatches.push_back(record);
    }
  }

  TrackBuffers &b = track_;
  b.velocities.assign(1, Eigen::Vector2d::Zero());
  // track_ can still hold the derivatives of a triangulated track; left in place, they would make
  // buildVisualMeasurement treat the fixed world point as dependent on the poses.
  b.result.positionDerivatives.clear();
  b.result.orientationDerivatives.clear();
  b.result.timeShiftDerivative.setZero();
  int applied = 0;
  int tried = 0;
  // Only matches that reach the measurement count towards the cap, whether or not they are then
  // applied.
  for (size_t j = 0; j < n && tried < o.vpsMaxPointUpdates; ++j) {
    const size_t m = vpsOrder_[j];
    const VpsMatch &match = sample.matches[m];
    if (match.cameraIndex < 0 || static_cast<size_t>(match.cameraIndex) >= frames.size()) {
      util::logWarn("VPS per-sample camera index %d is not valid, skipping.", match.cameraIndex);
      continue;
    }
    if (!usable(match)) continue;

    b.pairs.assign(1, {k, match.cameraIndex});
    b.measured.resize(2);
    b.measured << match.ray.x() / match.ray.z(), match.ray.y() / match.ray.z();
    computeTrailCameraPoses(ekf, frames, b.pairs, b.poses);
    b.result.point = match.point;
    // The world point is not part of the state, so there is no landmark column, and the compact H
    // ends with the matched pose.
    const VisualMeasurementRequest request{b.result,        b.velocities, b.poses, b.pairs,
                                           ekf.stateSize(), true,         -1,      false};
    const int32_t result = buildVisualMeasurement(request, H_, predicted_, ekf.stateIndex());
    ++tried;

    int32_t status = 0;
    if (result != 0) {
      status = 1;
    } else if (ekf.outlierTestIsotropic(H_, predicted_, b.measured, testNoise, -1) != 0) {
      // Each rejection scales the test noise for the matches after it, up to the end of this
      // sample: a factor of 1.5 gives 2.25 times the noise after two rejections.
      testNoise *= o.vpsOutlierThresholdGrowth;
      status = 2;
    } else {
      // The noise is passed as a standard deviation, so a variance factor of 4 doubles it.
      const double scale = match.variance < 0 ? 1.0 : std::sqrt(match.variance);
      ekf.updateIsotropic(H_, predicted_, b.measured, scale * baseNoise);
      ++applied;
    }
    if (visualization && vpsRecord_[m] >= 0) {
      visualization->vpsMatches[static_cast<size_t>(vpsRecord_[m])].status = status;
    }
  }
  ekf.symmetrizeCovariance();

  if (visualization) {
    // The updates may have moved the trail pose, so the camera poses cached before the loop are
    // out of date.
    cameraPoses();
    for (const size_t m : vpsOrder_) {
      if (vpsRecord_[m] < 0) continue;
      const VpsMatch &match = sample.matches[m];
      const size_t c = static_cast<size_t>(match.cameraIndex);
      visualization->vpsMatches[static_cast<size_t>(vpsRecord_[m])].pointPixelAfter =
          pixelOrNone(*frames[c]->camera, vpsRotations_[c] * (match.point - vpsCentres_[c]));
    }
  }
  return applied == 0 ? 1 : 0;
}

}  // namespace odometry
