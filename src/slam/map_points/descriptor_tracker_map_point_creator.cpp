/*
 * Turns descriptor tracks between two key frames into map points. Each call prepares the frames
 * and a pose-based predictor, runs the tracker into input_, and hands the tracks to the VIO
 * creator, which is also given the list newLinks_. If linking is enabled, those links are then
 * compared with the key frame's stored ones, and map points sharing a key point are merged in one
 * batch. The working lists are members reused between calls, so each has to be cleared or
 * overwritten before it is read.
 */
#include "slam/map_points/descriptor_tracker_map_point_creator.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/key_frame_input.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"

namespace slam {

DescriptorTrackerMapPointCreator::~DescriptorTrackerMapPointCreator() = default;

namespace {

constexpr int SLAM_TRACKER_MODE = 0;
constexpr std::size_t MAX_TRACKED_FRAMES = 2;

// Orders by camera first and key point second; the unsigned casts would put a negative index after
// all the others.
bool linkBefore(const KeyPointMapPoint &a, const KeyPointMapPoint &b) {
  const auto ka = std::make_pair(static_cast<uint64_t>(a.cameraIndex),
                                 static_cast<uint64_t>(a.keyPointIndex));
  const auto kb = std::make_pair(static_cast<uint64_t>(b.cameraIndex),
                                 static_cast<uint64_t>(b.keyPointIndex));
  return ka < kb;
}

class DescriptorTrackerMapPointCreatorImpl : public DescriptorTrackerMapPointCreator {
 public:
  DescriptorTrackerMapPointCreatorImpl(std::uint32_t *counter,
                                       const odometry::Parameters &parameters)
      : parameters_(parameters),
        deduplicator_(createDeduplicator(parameters.slam)),
        vioCreator_(createVioMapPointCreator(counter, parameters)) {}

  std::uint64_t processSlamDescriptorTracker(Map &map, const KeyFrame &keyFrame, bool hasPrevious,
                                             const util::SE3d &previousInCurrent,
                                             TrackToMapPoint &trackToMapPoint,
                                             TrackToMapPoint &mapPointToTrack,
                                             const tracker::FrameSet &frameSet) override {
    frameSet.getTrackingFrames(frames_);
    // The cut comes before the overlap pairs are computed, so their frame indices refer to the
    // same shortened list that process() receives.
    if (frames_.size() > MAX_TRACKED_FRAMES) frames_.resize(MAX_TRACKED_FRAMES);
    // The overlap rectangles are taken from the first frame set only; later calls reuse the
    // tracker together with them.
    if (!tracker_) {
      std::vector<tracker::FrameOverlap> overlaps;
      tracker::FrameSet::getOverlappingFramePairs(frames_, overlaps);
      std::vector<tracker::OverlapRect> pairs;
      for (const tracker::FrameOverlap &o : overlaps) {
        pairs.push_back({o.frameIndex, o.otherFrameIndex, o.x0, o.y0, o.x1, o.y1});
      }
      tracker_ = tracker::DescriptorTracker::create(frameSet.extraListMode(), SLAM_TRACKER_MODE,
                                                    pairs, parameters_);
    }

    KeyFrameInput &input = input_;
    input.frameSet = &frameSet;
    input.tag = frameSet.index;
    // Cleared even without a previous key frame: the tracker is not run then, and the creator
    // below would otherwise see the tracks of an earlier call.
    input.tracks.features.clear();
    input.tracks.descriptors.clear();
    if (hasPrevious) {
      prediction_.map = &map;
      prediction_.trackToMapPoint = &trackToMapPoint;
      prediction_.bodyToWorld = keyFrame.pose.matrix();
      // previousInCurrent takes previous-body coordinates to the new body and the pose takes those
      // on to the world, so the factors must stay in this order.
      prediction_.previousBodyToWorld = (keyFrame.pose * previousInCurrent).matrix();
      prediction_.depth = parameters_.tracker.defaultFeatureDepth;
      const TrackPrediction *prediction = &prediction_;
      const tracker::DescriptorTracker::PointPredictor predictor =
          [prediction](const std::vector<tracker::Feature::Point> &points,
                       const std::vector<int> &ids, const tracker::Frame &frameA,
                       const tracker::Frame &frameB, int flagA, int flagB,
                       std::vector<tracker::Feature::Point> &out) {
            prediction->predict(points, ids, frameA, frameB, flagA, flagB, out);
          };
      tracker_->process(frames_, predictor, frameSet.index, input.tracks, nullptr);
    }

    newLinks_.clear();
    vioCreator_->createMapPoints(map, keyFrame, trackToMapPoint, mapPointToTrack, newLinks_,
                                 frames_, input);

    // Without a previous key frame the tracker has not run, so there are no new tracks whose links
    // could be compared.
    if (parameters_.slam.linkMapPointsToTracks && hasPrevious) {
      storedLinks_.clear();
      if (map.hasKeyFrameFeatures(keyFrame.id)) {
        const std::vector<KeyPointMapPoint> &stored =
            map.keyFrameFeatures(keyFrame.id).keyPointMapPointList();
        // A copy is needed because merge() sorts the list, while the key frame's own list is
        // read-only here and keeps its order.
        storedLinks_.assign(stored.begin(), stored.end());
      }
      merge(map, trackToMapPoint, mapPointToTrack);
    }
    return 1;
  }

 private:
  // A key point linked to a map point in the key frame's own list and to
  // another one by the tracks: the listed one stays, the other joins it.
  void merge(Map &map, TrackToMapPoint &trackToMapPoint, TrackToMapPoint &mapPointToTrack) {
    // Both lists must be in linkBefore order, since the loop below walks them in step and advances
    // whichever side is behind. With new links at key points 2, 5 and stored links at 5, 8 of one
    // camera, it skips 2, pairs the two 5s and stops.
    std::stable_sort(newLinks_.begin(), newLinks_.end(), linkBefore);
    std::stable_sort(storedLinks_.begin(), storedLinks_.end(), linkBefore);
    merged_.clear();
    pairs_.clear();
    std::size_t a = 0, b = 0;
    while (a < newLinks_.size() && b < storedLinks_.size()) {
      const KeyPointMapPoint &n = newLinks_[a];
      const KeyPointMapPoint &s = storedLinks_[b];
      if (linkBefore(n, s)) {
        ++a;
        continue;
      }
      if (linkBefore(s, n)) {
        ++b;
        continue;
      }
      const int32_t kept = s.mapPointId;
      const int32_t removed = n.mapPointId;
      // A link to the point itself has nothing to merge.
      if (kept != removed && map.hasMapPoint(kept) && !merged_.contains(kept) &&
          !merged_.contains(removed)) {
        pairs_.push_back({kept, removed});
        // The track id has to be read before the entry is erased, as it is the key for the
        // opposite table. Both directions go, and the track is not linked to the kept point here.
        const int32_t track = mapPointToTrack.at(removed);
        mapPointToTrack.erase(removed);
        trackToMapPoint.erase(track);
        merged_.insert(removed);
        merged_.insert(kept);
      }
      ++a;
      ++b;
    }
    // Merging waits until the walk is over, so the hasMapPoint checks above all see the map as it
    // was before any merge.
    if (!pairs_.empty()) deduplicator_->mergeDuplicates(map, pairs_);
  }

  const odometry::Parameters &parameters_;
  std::unique_ptr<Deduplicator> deduplicator_;
  std::unique_ptr<VioMapPointCreator> vioCreator_;
  std::unique_ptr<tracker::DescriptorTracker> tracker_;
  // Holds both the kept and the removed ids of the pairs chosen in the current call.
  absl::flat_hash_set<int32_t> merged_;
  std::vector<MapPointMatch> pairs_;
  std::vector<const tracker::Frame *> frames_;
  KeyFrameInput input_;
  // Keeps raw pointers to the map and track table of the latest call, so they are set again before
  // each tracker run.
  TrackPrediction prediction_;
  std::vector<KeyPointMapPoint> newLinks_;
  std::vector<KeyPointMapPoint> storedLinks_;
};

}  // namespace

void TrackPrediction::predict(const std::vector<tracker::Feature::Point> &points,
                              const std::vector<int> &trackIds, const tracker::Frame &frameA,
                              const tracker::Frame &frameB, int flagA, int flagB,
                              std::vector<tracker::Feature::Point> &out) const {
  // Frames of the previous frame set are taken at the previous key frame's
  // pose: camera A to world, then world to camera B.
  const Eigen::Matrix4d cameraAToWorld =
      (flagA ? previousBodyToWorld : bodyToWorld) * util::rigidInverse(frameA.imuToCamera());
  const Eigen::Matrix4d worldToCameraB =
      frameB.imuToCamera() * util::rigidInverse(flagB ? previousBodyToWorld : bodyToWorld);
  out.clear();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const tracker::Feature::Point &p = points[i];
    Eigen::Vector3d X;
    bool found = false;
    const auto known = trackToMapPoint->find(trackIds.at(i));
    // A track may still name a map point that has left the map; such a track falls back to the ray
    // like one without a link.
    if (known != trackToMapPoint->end() && map->hasMapPoint(known->second)) {
      X = map->mapPoint(known->second).position;
      found = true;
    } else {
      Eigen::Vector3d ray;
      if (frameA.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) {
        // The ray is scaled by depth before it is moved to the world: with depth 3, a ray (0, 0,
        // 1) becomes the camera point (0, 0, 3).
        X = (cameraAToWorld * (ray * depth).homogeneous()).head<3>();
        found = true;
      }
    }
    Eigen::Vector2d pixel;
    // X is left unset when neither source gave a point, so found must be tested before the
    // projection uses it.
    if (found &&
        frameB.camera->rayToPixel((worldToCameraB * X.homogeneous()).head<3>(), pixel)) {
      out.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
    } else {
      // Keeping the input pixel, rather than skipping the point, preserves the match between
      // output index and track index.
      out.push_back(p);
    }
  }
}

std::unique_ptr<DescriptorTrackerMapPointCreator> createDescriptorTrackerMapPointCreator(
    std::uint32_t *counter, const odometry::Parameters &parameters) {
  return std::make_unique<DescriptorTrackerMapPointCreatorImpl>(counter, parameters);
}

}  // namespace slam
