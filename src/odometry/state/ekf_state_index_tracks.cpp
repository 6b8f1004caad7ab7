// Per-track queries of the EKF state index and the operations that serve the
// visual update: image velocities with rolling-shutter correction, frame
// selection, observation copies, used-marks and track scores.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "odometry/state/ekf_state_index.hpp"
#include "odometry/visual/frame_visualization.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

bool hasBothViews(const EKFStateIndex::TrackObservation &observation) {
  return observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0;
}

}  // namespace

const EKFStateIndex::TrackObservation *EKFStateIndex::find(size_t index, int trackId) const {
  const ObservationMap &observations = frames_[index].observations;
  auto it = observations.find(trackId);
  return it == observations.end() ? nullptr : &it->second;
}

EKFStateIndex::TrackObservation *EKFStateIndex::find(size_t index, int trackId) {
  ObservationMap &observations = frames_[index].observations;
  auto it = observations.find(trackId);
  return it == observations.end() ? nullptr : &it->second;
}

const EKFStateIndex::TrackObservation &EKFStateIndex::observationAt(int64_t index,
                                                                    int trackId) const {
  const TrackObservation *observation = find(checkedIndex(index), trackId);
  if (!observation) {
    throw std::out_of_range(
        util::formatMessage("Quorvex error: entry %lld of the EKF state index has no track %d",
                            static_cast<long long>(index), trackId));
  }
  return *observation;
}

// --- Track queries ---

unsigned EKFStateIndex::lastFrameWithTrack(int trackId) const {
  for (size_t i = frames_.size(); i-- > 0;) {
    if (find(i, trackId)) return static_cast<unsigned>(i);
  }
  return 0;
}

size_t EKFStateIndex::oldestFrameOfTrack(int trackId) const {
  for (size_t i = frames_.size(); i-- > 0;) {
    if (find(i, trackId)) return i;
  }
  return frames_.size();
}

float EKFStateIndex::inverseValueOfTrack(int trackId) const {
  const TrackObservation *observation = find(checkedIndex(0), trackId);
  if (!observation || !(observation->stereoPoint.z() > 0)) return -1;
  return static_cast<float>(1.0 / observation->stereoPoint.z());
}

bool EKFStateIndex::stereoPointOfTrack(int trackId, size_t &index, int &camera,
                                       Eigen::Vector3d &out, size_t start, size_t count) const {
  const size_t end = count == 0 ? frames_.size() : std::min(count, frames_.size());
  for (index = start; index < end; ++index) {
    const TrackObservation *observation = find(index, trackId);
    if (!observation) {
      // The current frame may have lost the track that older frames hold.
      if (index == 0) continue;
      return false;
    }
    const Eigen::Vector3d &p = observation->stereoPoint;
    if (!(p.z() > 0)) continue;
    out = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
    camera = observation->cameraIndex[0];
    return true;
  }
  return false;
}

bool EKFStateIndex::recentPixelOfTrack(int trackId, Eigen::Vector2f &pixel, size_t &index,
                                       int &camera) const {
  for (index = 0; index < 2 && index < frames_.size(); ++index) {
    const TrackObservation *observation = find(index, trackId);
    if (observation && observation->cameraIndex[0] >= 0) {
      pixel = observation->views[0].pixel.cast<float>();
      camera = observation->cameraIndex[0];
      return true;
    }
  }
  return false;
}

bool EKFStateIndex::trackEndpoints(int trackId, size_t &first, size_t &last, int &camera,
                                   Eigen::Vector2d &firstNormalized,
                                   Eigen::Vector2d &lastNormalized) const {
  if (frames_.size() < 2) return false;
  bool found = false;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const TrackObservation *observation = find(i, trackId);
    if (observation && observation->cameraIndex[0] >= 0) {
      first = i;
      camera = observation->cameraIndex[0];
      firstNormalized = observation->views[0].normalized;
      found = true;
      break;
    }
  }
  if (!found) return false;
  for (size_t i = frames_.size(); i-- > 0;) {
    const TrackObservation *observation = find(i, trackId);
    if (observation && observation->cameraIndex[0] >= 0) {
      last = i;
      lastNormalized = observation->views[0].normalized;
      break;
    }
  }
  return first != last;
}

// --- Rolling shutter ---

bool EKFStateIndex::imageVelocity(size_t a, size_t b, int v, int trackId, double readoutTime,
                                  Eigen::Vector2d &velocity) const {
  const View &A = find(a, trackId)->views[v];
  const View &B = find(b, trackId)->views[v];
  double dt = frames_[a].time - frames_[b].time;
  if (parameters_.odometry.rollingShutterCorrection && readoutTime > 0) {
    // The rows were read at different moments of their frames' readouts.
    dt += (A.rowFraction - B.rowFraction) * readoutTime;
  }
  // No velocity over no time: a zero difference would give an infinite one.
  if (!(dt > 0)) return false;
  velocity = (A.rawNormalized - B.rawNormalized) / dt;
  return true;
}

void EKFStateIndex::computeRollingShutterVelocities(int trackId, double readoutTime,
                                                    FrameVisualization *debug) {
  if (frames_.size() < 2 || !(frames_[1].time < frames_[0].time)) return;
  TrackObservation *o0 = find(0, trackId);
  TrackObservation *o1 = find(1, trackId);
  if (!o0 || !o1) return;
  TrackObservation *o2 = frames_.size() >= 3 ? find(2, trackId) : nullptr;

  for (int v = 0; v < 2; ++v) {
    Eigen::Vector2d w;
    if (!imageVelocity(0, 1, v, trackId, readoutTime, w)) return;
    o0->views[v].velocity = w;
    if (o2) {
      if (!(frames_[2].time < frames_[0].time)) return;
      // Central difference over the frames around entry 1.
      Eigen::Vector2d central;
      if (!imageVelocity(0, 2, v, trackId, readoutTime, central)) return;
      o1->views[v].velocity = central;
    } else {
      o1->views[v].velocity = w;
    }
  }

  if (parameters_.odometry.rollingShutterCorrection && readoutTime > 0) {
    // Move each point to where it was at the middle of the readout.
    for (TrackObservation *o : {o0, o1}) {
      for (View &view : o->views) {
        view.normalized =
            view.rawNormalized - (view.rowFraction - 0.5) * readoutTime * view.velocity;
      }
    }
  }

  if (debug) {
    const View &view = o0->views[0];
    debug->rollingShutterPoints.push_back({view.rawNormalized.x(), view.rawNormalized.y(),
                                           view.normalized.x(), view.normalized.y(),
                                           view.velocity.x(), view.velocity.y()});
  }
}

// --- Frame selection ---

int EKFStateIndex::collectTrackFrames(int trackId, std::vector<FramePair> &pairs, int mode,
                                      std::mt19937 &rng, bool stereo, size_t &count) {
  count = 0;
  pairs.clear();
  selected_.clear();
  candidates_.clear();
  if (mode < 0 || mode > 2) util::throwInternalError(__LINE__);
  const size_t oldest = mode == 0 ? oldestFrameOfTrack(trackId) : 0;

  for (size_t i = 0; i < frames_.size(); ++i) {
    const TrackObservation *observation = find(i, trackId);
    if (!observation) continue;
    const int32_t index = static_cast<int32_t>(i);
    if (mode == 0) {
      // The oldest observation always anchors the track.
      if (!observation->used || i == oldest) selected_.push_back(index);
    } else if (mode == 1) {
      selected_.push_back(index);
    } else if (!observation->used) {
      candidates_.push_back(index);
    }
  }

  if (mode == 2) {
    const size_t draws =
        scaledCount(candidates_.size(), parameters_.odometry.trackFrameSampleFraction);
    for (size_t d = 0; d < draws && !candidates_.empty(); ++d) {
      const size_t t = static_cast<size_t>(rng()) % candidates_.size();
      selected_.push_back(candidates_[t]);
      candidates_[t] = candidates_.back();
      candidates_.pop_back();
    }
    // The current frame always takes part.
    if (!selected_.empty() && std::find(selected_.begin(), selected_.end(), 0) == selected_.end()) {
      selected_[0] = 0;
    }
    std::sort(selected_.begin(), selected_.end());
  }

  if (stereo && parameters_.tracker.treatMonoTracksAsStereo) {
    // Per-view listing: every present view on its own, camera by camera.
    for (int v = 0; v < 2; ++v) {
      for (int32_t index : selected_) {
        const TrackObservation &observation = *find(static_cast<size_t>(index), trackId);
        if (observation.cameraIndex[v] < 0) continue;
        pairs.push_back({index, observation.cameraIndex[v]});
        if (v == 0 && hasBothViews(observation)) ++count;
      }
    }
    return 0;
  }

  count = selected_.size();
  if (selected_.empty()) {
    throw std::out_of_range(
        util::formatMessage("Quorvex error: no frames selected for track %d", trackId));
  }
  int result = 2;
  if (stereo) {
    result = 1;
    for (int32_t index : selected_) {
      if (!hasBothViews(*find(static_cast<size_t>(index), trackId))) {
        result = 2;
        break;
      }
    }
  }
  const TrackObservation &first = *find(static_cast<size_t>(selected_[0]), trackId);
  for (int32_t index : selected_) pairs.push_back({index, first.cameraIndex[0]});
  if (result == 1) {
    for (int32_t index : selected_) pairs.push_back({index, first.cameraIndex[1]});
  }
  return result;
}

void EKFStateIndex::collectObservations(int trackId, const std::vector<FramePair> &pairs,
                                        std::vector<Eigen::Vector2d> &normalized,
                                        std::vector<Eigen::Vector2d> &velocities,
                                        Eigen::VectorXd &stacked) const {
  normalized.clear();
  velocities.clear();
  stacked.setZero(2 * static_cast<Eigen::Index>(pairs.size()));
  for (size_t k = 0; k < pairs.size(); ++k) {
    const TrackObservation &observation = observationAt(pairs[k].frameIndex, trackId);
    const View &view = observation.views[pairs[k].camera == observation.cameraIndex[0] ? 0 : 1];
    stacked.segment<2>(2 * static_cast<Eigen::Index>(k)) = view.normalized;
    normalized.push_back(view.normalized);
    velocities.push_back(view.velocity);
  }
}

bool EKFStateIndex::fillTrackRecords(int trackId, const std::vector<FramePair> &pairs,
                                     std::vector<TrailCameraPose> &records) const {
  if (records.size() < pairs.size()) {
    throw std::out_of_range(
        util::formatMessage("Quorvex error: %zu trail camera records for %zu listed observations",
                            records.size(), pairs.size()));
  }
  bool allValid = true;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const TrackObservation &observation = observationAt(pairs[k].frameIndex, trackId);
    if (!observation.stereoValid) {
      allValid = false;
      continue;
    }
    TrailCameraPose &record = records[k];
    record.hasStereo = true;
    record.stereoPoint = observation.stereoPoint;
    record.stereoJacobian = observation.stereoJacobian;
    record.stereoCovariance = observation.stereoCovariance;
  }
  return allValid;
}

void EKFStateIndex::markTrackUsed(int trackId, const std::vector<FramePair> &pairs, int mode) {
  if (mode == 0) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (TrackObservation *observation = find(i, trackId)) observation->used = true;
    }
  } else if (mode == 2) {
    for (const FramePair &pair : pairs) {
      if (TrackObservation *observation = find(checkedIndex(pair.frameIndex), trackId)) {
        observation->used = true;
      }
    }
  }
}

float EKFStateIndex::trackScore(int trackId, float weight, int method) const {
  if (method < 0 || method > 2) util::throwInternalError(__LINE__);
  const bool perView = parameters_.tracker.treatMonoTracksAsStereo;
  // One lookup per entry, kept on the stack: the oldest entry holding the
  // track is known once all are looked up. A store longer than any trail
  // setting allows looks them up twice.
  constexpr size_t KEPT_ENTRIES = 512;
  std::array<const TrackObservation *, KEPT_ENTRIES> found;
  const bool kept = frames_.size() <= KEPT_ENTRIES;
  size_t oldest = frames_.size();
  if (kept) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      found[i] = find(i, trackId);
      if (found[i]) oldest = i;
    }
  } else {
    oldest = oldestFrameOfTrack(trackId);
  }
  if (method != 0) oldest = 0;
  float score = 0;
  size_t counted = 0;
  const TrackObservation *previous = nullptr;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const TrackObservation *observation = kept ? found[i] : find(i, trackId);
    if (!observation) continue;
    bool isCounted = false;
    if (method == 1) {
      isCounted = true;
    } else if (method == 0) {
      isCounted = !observation->used || (i == oldest && !perView);
    } else {
      isCounted = !observation->used;
    }
    if (isCounted) {
      ++counted;
      const bool singleView =
          (observation->cameraIndex[0] >= 0) != (observation->cameraIndex[1] >= 0);
      const float factor = perView && singleView ? weight : 1.0f;
      if (previous && previous->cameraIndex[0] >= 0 &&
          previous->cameraIndex[0] == observation->cameraIndex[0]) {
        const Eigen::Vector2d d = observation->views[0].pixel - previous->views[0].pixel;
        score = static_cast<float>(score + factor * (std::abs(d.x()) + std::abs(d.y())));
      }
    }
    previous = observation;
  }
  if (method == 2) {
    return static_cast<float>(scaledCount(counted, parameters_.odometry.trackFrameSampleFraction));
  }
  return score;
}

void EKFStateIndex::collectTrackTrails(std::map<int32_t, TrackTrail> &out) const {
  out.clear();
  for (size_t i = 0; i < frames_.size(); ++i) {
    for (const auto &[trackId, observation] : frames_[i].observations) {
      auto [it, inserted] = out.try_emplace(trackId);
      if (inserted) it->second.inNewest = i == 0;
      it->second.pixels.push_back(observation.views[0].pixel);
    }
  }
}

}  // namespace odometry
