/*
 * Gives tracked features their map points and records the key frame's observations of them. A new
 * track gets its position from its own depth, from its two views, or from an earlier key frame
 * that saw it; if none works, its key points wait in a pending list. Once a position is found, the
 * waiting observations are added to the map as well. The two lookup tables between tracks and map
 * points belong to the caller and are updated together, then pruned at the end to the tracks
 * present in this key frame.
 */
#include "slam/map_points/vio_map_point_creator.hpp"

#include <cmath>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/two_view_triangulation.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"

namespace slam {

VioMapPointCreator::~VioMapPointCreator() = default;

DescriptorObservationBase descriptorRecord(const Eigen::Vector3d &point,
                                           const Eigen::Vector3d &cameraCentre, float size,
                                           double focalLength) {
  const Eigen::Vector3f d = (point - cameraCentre).cast<float>();
  const float L = d.norm();
  // The scale is distance over focal length times size: 4 / (500 * 8) = 0.001, whose logarithm is
  // about -6.91.
  const float s = L / (static_cast<float>(focalLength) * size);
  DescriptorObservationBase record;
  record.size = size;
  record.logScale = -1.0f;
  // Taken when the point lies at the camera centre or a value is NaN. The record then keeps its
  // default direction and the log-scale of -1.
  if (!(s > 0.0f)) return record;
  const Eigen::Vector3f direction = d.squaredNorm() > 0.0f ? Eigen::Vector3f(d / L) : d;
  record.directionX = direction.x();
  record.directionY = direction.y();
  record.directionZ = direction.z();
  // A size of 0 makes s infinite: the direction is known, the scale is not.
  if (size > 0.0f && std::isfinite(s)) record.logScale = std::log(s);
  return record;
}

namespace {

// What one key frame saw of a track that had no position yet. The key frame is kept by id because
// it may leave the map in the meantime.
struct PendingObservation {
  int32_t keyFrameId = 0;
  std::vector<ObservationKeyPoint> keyPoints;
};

class VioMapPointCreatorImpl : public VioMapPointCreator {
 public:
  VioMapPointCreatorImpl(std::uint32_t *counter, const odometry::Parameters &parameters)
      : parameters_(parameters), counter_(counter) {}

  void createMapPoints(Map &map, const KeyFrame &keyFrame, TrackToMapPoint &trackToMapPoint,
                       TrackToMapPoint &mapPointToTrack,
                       std::vector<KeyPointMapPoint> &keyPointMapPoints,
                       const std::vector<const tracker::Frame *> &frames,
                       const KeyFrameInput &input) override {
    if (!parameters_.slam.vioTrackMapPoints) return;
    cameraPoses_.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The position in frames doubles as the map's camera id, so cameraPoses_ can be indexed by a
      // track's camera index.
      cameraPoses_.push_back(cameraToWorld(keyFrame.pose, map.camera(static_cast<int32_t>(i))));
    }
    seenMapPoints_.clear();
    seenTracks_.clear();

    const std::vector<tracker::Feature> &tracks = input.tracks.features;
    const DescriptorStore &store = input.tracks.descriptors;
    // Descriptors are looked up by track position, which makes sense only when the store has one
    // entry per track. Otherwise the observations are stored without descriptors.
    const bool withDescriptors = store.entries.size() == tracks.size();
    for (std::size_t g = 0; g < tracks.size(); ++g) {
      const tracker::Feature &track = tracks[g];
      // Marked before any of the skips below, so a track without a usable key point this time
      // still keeps its map point link when prune runs.
      seenTracks_.insert(track.id);
      MapPointObservation observation;
      observation.depth = track.depth;
      bool havePoint = false;
      Eigen::Vector3d point = Eigen::Vector3d::Zero();
      for (int j = 0; j < 2; ++j) {
        if (!tracker::isValidStatus(track.status[j])) continue;
        const int32_t cameraIndex = track.cameraIndex[j];
        const Camera &camera = map.camera(cameraIndex);
        const Eigen::Vector2f pixel(track.point[j].x, track.point[j].y);
        Eigen::Vector2f model;
        if (!camera.model->pixelToModel(pixel, model)) continue;
        // The track's depth belongs to its first view. The ray is scaled by it and moved to the
        // world; the second view contributes a key point but no position here.
        if (j == 0 && track.depth > 0.0f) {
          Eigen::Vector3d ray;
          const tracker::Frame *frame = frames.at(static_cast<std::size_t>(cameraIndex));
          // An absent frame (a partial frame set) has no camera to ask.
          if (frame != nullptr && frame->camera &&
              frame->camera->pixelToRay(pixel.cast<double>(), ray)) {
            point = cameraPoses_.at(static_cast<std::size_t>(cameraIndex))
                        .transformPoint(ray * static_cast<double>(track.depth));
            havePoint = true;
          }
        }
        observation.keyPoints.push_back({camera.id, model.x(), model.y()});
      }
      if (observation.keyPoints.empty()) continue;

      int32_t m;
      const auto known = trackToMapPoint.find(track.id);
      if (known != trackToMapPoint.end()) {
        m = known->second;
      } else {
        // The id is taken before a position is known. If the track then goes to the pending list,
        // the id is not stored and a later key frame draws another, so ids can have gaps.
        m = static_cast<int32_t>((*counter_)++);
      }

      // Also true for a known track whose point was removed from the map: the point is then
      // created again under its old id.
      if (!map.hasMapPoint(m)) {
        // Two key points are triangulated against each other, and if that fails the track waits.
        // The search through earlier key frames is for tracks seen by a single camera.
        if (!havePoint && observation.keyPoints.size() >= 2) {
          havePoint = triangulateStereo(map, keyFrame, observation, point);
        } else if (!havePoint) {
          havePoint = triangulateAgainstPending(map, keyFrame, track.id, observation, point);
        }
        if (!havePoint) {
          PendingObservation &pending = pending_[track.id].emplace_back();
          pending.keyFrameId = keyFrame.id;
          pending.keyPoints = observation.keyPoints;
          continue;
        }
        map.addMapPoint(m).position = point;
        trackToMapPoint[track.id] = m;
        mapPointToTrack[m] = track.id;
        // Runs after addMapPoint because the earlier observations are attached to the new point m.
        addPendingObservations(map, track.id, m, point);
      }

      // The table may lead two tracks to one map point. The first track in the list supplies this
      // key frame's observation, and the later one must not overwrite it.
      if (!seenMapPoints_.insert(m).second) continue;

      if (parameters_.slam.linkMapPointsToTracks) {
        for (int j = 0; j < 2; ++j) {
          if (track.cameraIndex[j] < 0) continue;
          // Ends the loop rather than skipping the view: a first view without a key point index
          // also keeps the second from being linked.
          if (track.keypointIndex[j] < 0) break;
          if (tracker::isValidStatus(track.status[j])) {
            keyPointMapPoints.push_back({track.cameraIndex[j], track.keypointIndex[j], m});
          }
        }
      }

      // The id is set by hand because the assignment below replaces the whole stored observation,
      // including what addObservation put there.
      observation.mapPointId = m;
      MapPointObservation &stored = map.addObservation(keyFrame.id, m);
      stored = std::move(observation);

      if (!withDescriptors) continue;
      const DescriptorStore::StereoObservation slots = store.stereoObservation(g);
      // Read from the map, since for a point that already existed the local variable may be zero
      // or hold just this frame's depth estimate.
      const Eigen::Vector3d &position = map.mapPoint(m).position;
      for (int j = 0; j < 2; ++j) {
        if (!tracker::isValidStatus(track.status[j]) || !slots[j].present) continue;
        const std::size_t cameraIndex = static_cast<std::size_t>(track.cameraIndex[j]);
        const tracker::Frame *frame = frames.at(cameraIndex);
        if (frame == nullptr || !frame->camera) continue;
        const DescriptorObservationBase record =
            descriptorRecord(position, cameraPoses_.at(cameraIndex).translation,
                             slots[j].view.size, frame->camera->meanFocalLength());
        map.addDescriptor(m, record, slots[j].view.descriptor(), store.descriptorLength);
      }
    }
    // Must follow the loop: prune treats a track missing from seenTracks_ as lost.
    prune(map, trackToMapPoint, mapPointToTrack);
  }

  std::size_t pendingTrackCount() const override { return pending_.size(); }

 private:
  bool triangulateStereo(const Map &map, const KeyFrame &keyFrame,
                         const MapPointObservation &observation, Eigen::Vector3d &point) const {
    // Both key points come from the same key frame, so the baseline is the fixed offset between
    // the two cameras.
    const ObservationKeyPoint &k0 = observation.keyPoints[0];
    const ObservationKeyPoint &k1 = observation.keyPoints[1];
    const Camera &c0 = map.camera(k0.cameraId);
    const Camera &c1 = map.camera(k1.cameraId);
    return triangulateTwoViews(cameraToWorld(keyFrame.pose, c0), cameraToWorld(keyFrame.pose, c1),
                               {k0.x, k0.y}, {k1.x, k1.y}, c0, c1, parameters_, point);
  }

  // The pending observation of the same camera whose centre lies farthest
  // from the current one (a zero baseline never qualifies).
  bool triangulateAgainstPending(const Map &map, const KeyFrame &keyFrame, int32_t trackId,
                                 const MapPointObservation &observation,
                                 Eigen::Vector3d &point) const {
    const auto entry = pending_.find(trackId);
    if (entry == pending_.end()) return false;
    // The observation must have at least one key point. Its first one selects the camera, and
    // pending observations that start with another camera are passed over.
    const ObservationKeyPoint &current = observation.keyPoints[0];
    const Camera &camera = map.camera(current.cameraId);
    const util::SE3d pose = cameraToWorld(keyFrame.pose, camera);
    float best = 0.0f;
    const PendingObservation *chosen = nullptr;
    util::SE3d chosenPose;
    for (const PendingObservation &pending : entry->second) {
      if (pending.keyPoints.empty() || pending.keyPoints[0].cameraId != current.cameraId) continue;
      const KeyFrame *other = map.findKeyFrame(pending.keyFrameId, true);
      if (other == nullptr) continue;
      const util::SE3d otherPose = cameraToWorld(other->pose, camera);
      const float d2 = (otherPose.translation - pose.translation).cast<float>().squaredNorm();
      // The widest baseline gives the best depth. Starting from 0 with a strict comparison
      // excludes an unmoved camera, and on a tie the earlier observation stays.
      if (d2 > best) {
        best = d2;
        chosen = &pending;
        chosenPose = otherPose;
      }
    }
    if (chosen == nullptr) return false;
    const ObservationKeyPoint &earlier = chosen->keyPoints[0];
    // The current view goes first, so the distance window is measured from the current camera.
    return triangulateTwoViews(pose, chosenPose, {current.x, current.y}, {earlier.x, earlier.y},
                               camera, camera, parameters_, point);
  }

  // Back-fills the earlier observations of a track that just got its map
  // point, with their distances as depths, and forgets the track's entry.
  void addPendingObservations(Map &map, int32_t trackId, int32_t m, const Eigen::Vector3d &point) {
    const auto entry = pending_.find(trackId);
    if (entry == pending_.end()) return;
    for (PendingObservation &pending : entry->second) {
      const KeyFrame *other = map.findKeyFrame(pending.keyFrameId, true);
      // An observation whose key frame has left the map is dropped together with the entry.
      if (other == nullptr || pending.keyPoints.empty()) continue;
      const Camera &camera = map.camera(pending.keyPoints[0].cameraId);
      const Eigen::Vector3d centre = cameraToWorld(other->pose, camera).translation;
      MapPointObservation &added = map.addObservation(other->id, m);
      added.flag = false;
      added.depth = static_cast<float>((point - centre).norm());
      // The key points can be moved out because the whole entry is erased after the loop.
      added.keyPoints = std::move(pending.keyPoints);
    }
    pending_.erase(entry);
  }

  void prune(const Map &map, TrackToMapPoint &trackToMapPoint, TrackToMapPoint &mapPointToTrack) {
    // The set changes meaning here: during the loop it held points already observed, and now it
    // collects the points linked to the tracks of this key frame.
    seenMapPoints_.clear();
    for (int32_t trackId : seenTracks_) {
      const auto found = trackToMapPoint.find(trackId);
      if (found != trackToMapPoint.end()) seenMapPoints_.insert(found->second);
    }
    for (auto it = mapPointToTrack.begin(); it != mapPointToTrack.end();) {
      if (!seenMapPoints_.contains(it->first)) {
        mapPointToTrack.erase(it++);
      } else {
        ++it;
      }
    }
    // A track that is absent once loses its link, so if its id comes back it is treated as new.
    // Its pending observations are handled separately below and can outlive the absence.
    for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
      if (!seenTracks_.contains(it->first)) {
        trackToMapPoint.erase(it++);
      } else {
        ++it;
      }
    }
    // Observations of key frames that left the map can never be used; a track
    // left with none goes.
    for (auto it = pending_.begin(); it != pending_.end();) {
      std::vector<PendingObservation> &list = it->second;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (map.findKeyFrame(list[i].keyFrameId, true) == nullptr) continue;
        // Closes gaps while keeping the order: with key frames 3, 5 and 8 and 5 gone, 8 moves to
        // slot 1 and the list shrinks to two. The check avoids moving an element onto itself.
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
      list.resize(kept);
      if (list.empty()) {
        // Erasing from this hash map returns no next iterator, so the loop steps forward before
        // the entry disappears.
        pending_.erase(it++);
      } else {
        ++it;
      }
    }
  }

  const odometry::Parameters &parameters_;
  std::uint32_t *counter_;
  // Keyed by track id. An entry ends when its track gets a map point or when its last key frame
  // leaves the map.
  absl::flat_hash_map<int32_t, std::vector<PendingObservation>> pending_;
  absl::flat_hash_set<int32_t> seenMapPoints_;
  absl::flat_hash_set<int32_t> seenTracks_;
  std::vector<util::SE3d> cameraPoses_;
};

}  // namespace

std::unique_ptr<VioMapPointCreator> createVioMapPointCreator(
    std::uint32_t *counter, const odometry::Parameters &parameters) {
  return std::make_unique<VioMapPointCreatorImpl>(counter, parameters);
}

}  // namespace slam
