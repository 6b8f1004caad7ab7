// Construction of the visual update and the per-frame track processing.
#include <cmath>

#include <Eigen/Dense>

#include "odometry/output/output.hpp"
#include "odometry/triangulation/inverse_depth.hpp"
#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/visual_update_implementation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/geom/two_ray_triangulation.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/logging.hpp"

namespace odometry {

namespace {

const tracker::Frame *frameAt(const std::vector<const tracker::Frame *> &frames, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= frames.size()) return nullptr;
  return frames[static_cast<size_t>(index)];
}

// Unit ray of a normalised image point.
Eigen::Vector3d unitRay(const Eigen::Vector2d &n) {
  const Eigen::Vector3d r(n.x(), n.y(), 1.0);
  const double sum = r.squaredNorm();
  return sum > 0 ? Eigen::Vector3d(r / std::sqrt(sum)) : r;
}

}  // namespace

VisualUpdate::~VisualUpdate() = default;

std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters &parameters) {
  return std::make_unique<VisualUpdateImplementation>(parameters);
}

VisualUpdateImplementation::VisualUpdateImplementation(const Parameters &parameters)
    : parameters_(parameters),
      triangulator_(parameters.odometry),
      trackSampler_(TrackSampler::create(parameters)),
      dynamicThreshold_(parameters.odometry.useAdaptiveVisualThreshold
                            ? tracker::DynamicThreshold::create(parameters.odometry)
                            : nullptr),
      generator_(static_cast<std::mt19937::result_type>(parameters.odometry.randomSeed)),
      trackInput_{{}, track_.points, track_.velocities, track_.poses},
      checkInput_{{}, check_.points, check_.velocities, check_.poses} {
  stats_.enabled = parameters.odometry.visualUpdateTrackStatistics;
  if (stats_.enabled) {
    for (int32_t k = 0; k < stats_.categoryCount; ++k) {
      stats_.frameCounts[k] = 0;
      stats_.totalCounts[k] = 0;
    }
  }
  // The set is cleared once it holds more than 1000 ids at the end of a
  // frame; a frame adds at most one id per track.
  rejectedTracks_.reserve(2048);
}

VisualUpdateImplementation::~VisualUpdateImplementation() = default;

void VisualUpdate::processTracks(EKFStateIndex &store, std::vector<tracker::Feature> &tracks,
                                 Output &output, std::vector<size_t> &candidates,
                                 const std::vector<const tracker::Frame *> &frames,
                                 const Parameters &parameters, FrameVisualization *visualization) {
  const ParametersOdometry &o = parameters.odometry;
  const tracker::Frame *first = frameAt(frames, 0);
  if (first) output.focalLength = static_cast<float>(first->camera->meanFocalLength());
  candidates.clear();
  // The newest entry is fresh each frame: one allocation instead of a rehash
  // at every growth step.
  if (!tracks.empty()) store.current().observations.reserve(tracks.size());

  for (size_t i = 0; i < tracks.size(); ++i) {
    tracker::Feature &track = tracks[i];
    EKFStateIndex::TrackObservation observation;
    observation.cameraIndex[0] = track.cameraIndex[0];
    if (tracker::isValidStatus(track.status[1])) observation.cameraIndex[1] = track.cameraIndex[1];

    // A view whose frame is missing cannot be unprojected; the track waits
    // for a frame set that has it.
    bool usable = true;
    std::array<double, 2> readoutTime = {0, 0};
    for (int v = 0; v < 2 && usable; ++v) {
      if (observation.cameraIndex[v] < 0) continue;
      const tracker::Frame *frame = frameAt(frames, observation.cameraIndex[v]);
      if (!frame || !frame->camera) {
        usable = false;
        break;
      }
      EKFStateIndex::View &view = observation.views[v];
      view.pixel = Eigen::Vector2d(track.point[v].x, track.point[v].y);
      if (!frame->camera->pixelToNormalized(view.pixel, view.normalized)) {
        usable = false;
        break;
      }
      view.rawNormalized = view.normalized;
      const auto [readout, leftToRight] = frame->rollingShutterInfo();
      readoutTime[v] = readout;
      view.rowFraction = leftToRight ? view.pixel.x() / frame->cameraWidth()
                                     : view.pixel.y() / frame->cameraHeight();
    }
    if (!usable) continue;

    // Second-camera coordinates into first-camera coordinates.
    Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Zero();
    const bool stereo = observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0;
    if (stereo) {
      secondToFirst = frameAt(frames, observation.cameraIndex[0])->imuToCamera() *
                      frameAt(frames, observation.cameraIndex[1])->imuToCamera().inverse();
    }

    if (o.fuseStereoPoints && stereo) {
      if (!triangulateTwoRays(observation.views[0].normalized, observation.views[1].normalized,
                              secondToFirst, observation.stereoPoint, &observation.stereoCovariance,
                              &observation.stereoJacobian)) {
        continue;
      }
      const Eigen::Vector3d X = inverseDepth(observation.stereoPoint);
      if (track.depth < 0) track.depth = static_cast<float>(X.norm());
      observation.stereoValid = true;
      if (o.twoRayTrackMode && track.depth > o.twoRayTrackLimit) {
        // Too far for the stereo baseline: the track goes on as a mono
        // track, also in the tracker.
        observation.stereoValid = false;
        observation.cameraIndex[1] = -1;
        track.cameraIndex[1] = -1;
        track.depth = -1;
        track.status[1] = 0;
      }
    }

    EKFStateIndex::ObservationMap &observations = store.current().observations;
    // A repeated id keeps the observation stored first. Finished in place:
    // nothing below adds to the map.
    EKFStateIndex::TrackObservation &stored =
        observations.try_emplace(track.id, observation).first->second;
    store.computeRollingShutterVelocities(track.id, readoutTime[0], visualization);

    if (o.fuseStereoPoints && stored.cameraIndex[0] >= 0 && stored.cameraIndex[1] >= 0) {
      const Eigen::Vector3d r = unitRay(stored.views[0].normalized);
      const double d = track.depth;
      if (o.useStoredStereoDistance) {
        stored.cameraIndex[1] = -1;
        stored.stereoPoint = inverseDepth(d * r);
      } else if (o.rollingShutterCorrection && readoutTime[0] > 0) {
        if (!(readoutTime[1] > 0)) {
          // A global-shutter second view: put it where the corrected first
          // view's point projects.
          const Eigen::Vector4d p1 = secondToFirst.inverse() * (d * r).homogeneous();
          stored.views[1].normalized = p1.head<2>() / p1.z();
        }
        triangulateTwoRays(stored.views[0].normalized, stored.views[1].normalized,
                           secondToFirst, stored.stereoPoint, &stored.stereoCovariance,
                           &stored.stereoJacobian);
      }
      const double s = o.triangulationNoiseScale;
      if (s != 1.0) {
        // Stretch the uncertainty along the viewing ray only, in Cartesian
        // coordinates, then return to inverse depth.
        const Eigen::Matrix3d G = inverseDepthJacobian(stored.stereoPoint);
        const Eigen::Matrix3d C = G * stored.stereoCovariance * G.transpose();
        const double sigma2 = static_cast<float>(r.dot(C * r));
        const Eigen::Matrix3d stretched = C + (s * s - 1.0) * sigma2 * r * r.transpose();
        const Eigen::Matrix3d Gi = G.inverse();
        stored.stereoCovariance = Gi * stretched * Gi.transpose();
      }
    }

    candidates.push_back(i);
  }

  store.pruneTracks(true);

  if (visualization) {
    store.collectTrackTrails(visualization->trackTrails);
    if (first) {
      const tracker::Camera &camera = *first->camera;
      const double f = camera.meanFocalLength();
      // Records that do not convert are left out; the others keep their order.
      size_t converted = 0;
      for (std::array<double, 6> &record : visualization->rollingShutterPoints) {
        Eigen::Vector2d raw, corrected;
        if (!camera.rayToPixel(Eigen::Vector3d(record[0], record[1], 1.0), raw)) continue;
        if (!camera.rayToPixel(Eigen::Vector3d(record[2], record[3], 1.0), corrected)) continue;
        visualization->rollingShutterPoints[converted++] = {
            raw.x(), raw.y(), corrected.x(), corrected.y(), record[4] * f, record[5] * f};
      }
      visualization->rollingShutterPoints.resize(converted);
    }
  }
}

}  // namespace odometry
