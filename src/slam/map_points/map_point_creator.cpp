/*
 * Creates and links map points for a new key frame, along a route chosen in the constructor. The
 * detector fills the key frame's descriptor source, and the steps that follow take key points out
 * of it as they become observations, so their order decides what is left for the next step. Two
 * frames lead through stereo triangulation to deduplication; one frame leads through reprojection
 * search to triangulation against the previous key frame. Queries, candidates, matches and images
 * are scratch members shared by these steps, which makes an instance unfit for concurrent calls.
 */
#include "slam/map_points/map_point_creator.hpp"

#include <utility>

#include "parameters/parameters.hpp"
#include "slam/camera/camera.hpp"
#include "slam/debug/debug_publisher.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map_points/descriptor_query.hpp"
#include "slam/map_points/descriptor_tracker_map_point_creator.hpp"
#include "slam/map_points/triangulator.hpp"
#include "slam/matching/reprojection_search.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/frame.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/bitmap.hpp"

namespace slam {

MapPointCreator::~MapPointCreator() = default;

namespace {

// The values double as the channel numbers passed to the debug publisher.
enum DebugImage : int { DETECTOR = 0, FEATURES = 1, TRIANGULATION = 2, REPROJECTION = 3 };

// Output i describes feature i, and resize drops entries left from a longer earlier list. Both
// slots are copied whatever their status, so readers must check the status themselves.
void toVioTracks(const std::vector<tracker::Feature> &features, std::vector<VioTrack> &tracks) {
  tracks.resize(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    const tracker::Feature &f = features[i];
    VioTrack &t = tracks[i];
    t.id = f.id;
    t.depth = f.depth;
    for (int j = 0; j < 2; ++j) {
      t.slots[j] = {f.cameraIndex[j], f.status[j], f.point[j].x, f.point[j].y,
                    f.keypointIndex[j]};
    }
  }
}

class MapPointCreatorImpl : public MapPointCreator {
 public:
  MapPointCreatorImpl(std::uint32_t *counter, const tracker::FrameSet &frameSet,
                      const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : parameters_(parameters), debugPublisher_(debugPublisher) {
    frameSet.getTrackingFrames(frames_);
    const tracker::Frame *first = frames_.at(0);
    // Fixed for the lifetime of the object, because the VIO matcher is created for this setup;
    // createMapPoints still checks the current frame count before it goes the stereo way.
    stereo_ = frames_.size() == 2;
    int width = 0, height = 0;
    if (first != nullptr && first->camera) first->camera->imageSize(width, height);
    descriptors_ = createDescriptors(parameters);
    reprojectionSearch_ = createReprojectionSearch(parameters.slam);
    mapSearch_ = createMapSearch();
    vioMatcher_ = createVioMapPointMatcher(stereo_, parameters.slam);
    // One of three setups results: the descriptor tracker alone, the triangulator with the
    // detector, or neither when the feature count is zero. The pointers not created stay null, and
    // createMapPoints returns early in the first and last case so that they are not used.
    if (frameSet.usesExtraList()) {
      descriptorTrackerCreator_ = createDescriptorTrackerMapPointCreator(counter, parameters);
    } else if (parameters.slam.descriptorFeatureCount != 0) {
      triangulator_ = createTriangulator(frameSet, counter, parameters);
      detector_ = descriptors_->createDetector(
          width, height, static_cast<int>(parameters.slam.descriptorFeatureCount), 0.0f,
          parameters);
    }
  }

  std::uint64_t createMapPoints(Map &map, const KeyFrame &keyFrame,
                                const KeyFrame *previousKeyFrame,
                                const tracker::FrameSet &frameSet,
                                const std::vector<tracker::Feature> *vioTracks,
                                const Camera &camera, float focalLength, int32_t secondCameraId,
                                TrackToMapPoint &trackToMapPoint, TrackToMapPoint &mapPointToTrack,
                                const util::SE3d &previousInCurrent, bool merge,
                                bool allCameras) override {
    if (descriptorTrackerCreator_) {
      return descriptorTrackerCreator_->processSlamDescriptorTracker(
          map, keyFrame, previousKeyFrame != nullptr, previousInCurrent, trackToMapPoint,
          mapPointToTrack, frameSet);
    }
    if (parameters_.slam.descriptorFeatureCount == 0) return 0;

    frameSet.getTrackingFrames(frames_);
    // A pooled frame set keeps its pixels in its images, not in its frames.
    const cv::Mat *image = frameSet.imageMatAt(0, imageScratch_);
    image_ = image != nullptr ? *image : cv::Mat();
    KeyFrameFeatures &features = map.addKeyFrameFeatures(keyFrame.id);
    // A reference into the key frame's features in the map, so the swaps further down change what
    // the map stores.
    SingleCameraDescriptorSource &source = features.descriptorSource(camera.id);
    if (image_.empty()) {
      // With no image the detector is skipped, and clearing makes the later steps run on an empty
      // list.
      source.clear();
    } else {
      detector_->detect(image_, source, nullptr);
    }
    if (wantsImage(FEATURES)) {
      debugPublisher_->publishImage(FEATURES,
                                    descriptors_->utils().visualize(image_, features, camera.id));
    }
    if (wantsImage(DETECTOR)) debugPublisher_->publishImage(DETECTOR, detector_->debugImage());

    // With null tracks vioTracks_ keeps its old content, which is why each use below repeats the
    // null test.
    if (vioTracks != nullptr) toVioTracks(*vioTracks, vioTracks_);
    std::uint64_t count = 0;
    if (stereo_ && frames_.size() >= 2) {
      count = triangulator_->triangulateStereo(map, frameSet, camera, map.camera(secondCameraId),
                                               focalLength, source, leftover_, stereoIds_,
                                               keyFrame);
      publishTriangulation();
      if (vioTracks != nullptr) {
        vioMatcher_->matchVioMapPoints(map, frameSet, vioTracks_, source, stereoIds_, keyFrame,
                                       trackToMapPoint);
      }
      // The VIO matcher takes the same source and ids as the triangulation, so the swap has to
      // wait until it is done. From here on the key frame's source holds the key points in
      // leftover_, and the steps below read it again through the map.
      std::swap(source, leftover_);
      if (previousKeyFrame != nullptr && map.hasKeyFrameFeatures(previousKeyFrame->id) &&
          parameters_.slam.stereoLocalMapSearch) {
        count += searchLocalMapByReprojection(map, keyFrame, camera);
      }
      if (parameters_.slam.matchPreviousKeyframeFeatures) {
        count += triangulateAgainstPrevious(map, keyFrame, previousKeyFrame, previousInCurrent,
                                            camera, focalLength);
      }
      // Without allCameras only the primary camera's turn is run. Each turn queries just the
      // observations whose first key point lies in that camera.
      for (const auto &entry : map.cameras()) {
        if (entry.first != camera.id && !allCameras) continue;
        count += deduplicateLocalMapByReprojection(map, keyFrame, nullptr, mapPointToTrack,
                                                   entry.second, false, merge);
      }
      return count;
    }

    // The matcher takes this list in both setups; with one camera there are no stereo points, so
    // it must be empty.
    stereoIds_.clear();
    if (vioTracks != nullptr) {
      vioMatcher_->matchVioMapPoints(map, frameSet, vioTracks_, source, stereoIds_, keyFrame,
                                     trackToMapPoint);
    }
    // Runs before the triangulation because it removes the matched key points from the source;
    // only the remaining ones can then become new map points.
    count = searchLocalMapByReprojection(map, keyFrame, camera);
    publishReprojection();
    if (previousKeyFrame != nullptr && map.hasKeyFrameFeatures(previousKeyFrame->id)) {
      count += triangulateAgainstPrevious(map, keyFrame, previousKeyFrame, previousInCurrent,
                                          camera, focalLength);
    }
    return count;
  }

  bool wasMapPointMatched(int32_t mapPointId) const override {
    return reprojectionSearch_->wasMapPointMatched(mapPointId);
  }

 private:
  bool wantsImage(int kind) const {
    return debugPublisher_ != nullptr && debugPublisher_->isChannelEnabled(kind);
  }
  void publishTriangulation() {
    if (wantsImage(TRIANGULATION)) {
      debugPublisher_->publishImage(TRIANGULATION, triangulator_->visualize(image_));
    }
  }
  void publishReprojection() {
    if (wantsImage(REPROJECTION) && !image_.empty()) {
      debugPublisher_->publishImage(REPROJECTION, reprojectionSearch_->visualize(image_));
    }
  }

  // Replaces candidates_ with map point ids gathered around the reference key frame; the list
  // stays valid until the next call.
  void collectCandidates(const Map &map, const KeyFrame &reference, bool includeOwn) {
    candidates_.clear();
    mapSearch_->findSecondNeighborMapPoints(
        map, reference, [this](int32_t id) { candidates_.push_back(id); }, includeOwn, 1);
  }

  // Links the key frame's unused key points to existing map points. Each descriptor becomes a
  // query, matches become observations, and the source is rewritten without the key points that
  // were linked.
  std::uint64_t searchLocalMapByReprojection(Map &map, const KeyFrame &keyFrame,
                                             const Camera &camera) {
    query_.clear();
    SingleCameraDescriptorSource &source =
        map.keyFrameFeatures(keyFrame.id).descriptorSourceAt(camera.id);
    const DescriptorObservationBase unknown;
    for (std::size_t i = 0; i < source.size(); ++i) {
      const SourceKeyPoint &k = source.keyPoint(i);
      for (const SourceDescriptor &d : source.observation(i)) {
        // The entry's index is the key point number, so a key point with three descriptors gives
        // three entries with the same index, and a match on one of them marks the key point as
        // used.
        query_.add(k.x, k.y, static_cast<int32_t>(i), unknown, d.bytes, d.length);
      }
    }
    query_.settle();
    matched_.assign(source.size(), 0);

    const bool hasPrevious = keyFrame.previous != nullptr;
    // The previous key frame is the preferred starting point; the key frame itself serves only
    // when there is none, and its own points are then not asked for.
    collectCandidates(map, hasPrevious ? *keyFrame.previous : keyFrame, hasPrevious);
    const int32_t keyFrameId = keyFrame.id;
    reprojectionSearch_->searchByReprojection(
        map, keyFrame, camera, candidates_, query_.entries(),
        [&map, keyFrameId](const MapPoint &p) { return !map.hasObservation(keyFrameId, p.id); },
        true, matches_);

    for (const cv::DMatch &m : matches_) {
      // queryIdx is a position in the query list, whereas trainIdx is used directly as a map point
      // id and not as a position in candidates_.
      const KeyPointWithDescriptorObservation &entry =
          query_.entries().at(static_cast<std::size_t>(m.queryIdx));
      MapPointObservation &o = map.addObservation(keyFrame.id, m.trainIdx);
      o.depth = -1.0f;
      o.flag = false;
      Eigen::Vector2f model;
      if (!camera.model->pixelToModel({entry.x, entry.y}, model)) {
        // The observation was added before the conversion was tried, so it is withdrawn here. The
        // key point stays unmarked and therefore remains in the source.
        map.removeObservation(keyFrame.id, m.trainIdx);
        continue;
      }
      o.keyPoints.push_back({camera.id, model.x(), model.y()});
      matched_.at(static_cast<std::size_t>(entry.index)) = 1;
    }

    kept_.clear();
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Unmatched key points keep their relative order but get new numbers: of five key points
      // with 1 and 3 matched, 0, 2 and 4 become 0, 1 and 2. Indices taken before this step no
      // longer fit the source.
      if (!matched_[i]) kept_.appendKeyPoint(source, i);
    }
    std::swap(source, kept_);
    return matches_.size();
  }

  // Looks for neighbouring map points that duplicate the key frame's weakly observed ones. Its
  // queries come from map points already observed, not from free key points, and each accepted
  // match either fuses the two points or moves this key frame's observation to the older
  // candidate.
  std::uint64_t deduplicateLocalMapByReprojection(Map &map, const KeyFrame &keyFrame,
                                                  const KeyFrame *reference,
                                                  const TrackToMapPoint &excluded,
                                                  const Camera &camera, bool useExclusion,
                                                  bool merge) {
    query_.clear();
    for (const MapPointObservation &o : map.observations(keyFrame.id)) {
      const int32_t t = o.mapPointId;
      if (useExclusion && excluded.contains(t)) continue;
      // Only the first key point of an observation decides its camera and position; an observation
      // without key points would make at() throw.
      const ObservationKeyPoint &k = o.keyPoints.at(0);
      if (k.cameraId != camera.id) continue;
      Eigen::Vector2f pixel;
      if (!camera.model->modelToPixel({k.x, k.y}, pixel)) continue;
      // Points seen by two or more key frames are left alone; only those with a single observer
      // are looked up as possible duplicates.
      if (map.observerCount(t) >= 2) continue;
      for (const DescriptorObservationView &d : map.descriptors(t)) {
        // Here the entry's index is the map point id t, unlike in the reprojection search, where
        // it is a key point number.
        query_.add(pixel.x(), pixel.y(), t, d, d.descriptor(), map.descriptorLength());
      }
    }
    if (query_.empty()) return 0;
    query_.settle();

    const KeyFrame &ref = reference != nullptr            ? *reference
                          : keyFrame.previous != nullptr ? *keyFrame.previous
                                                          : keyFrame;
    // The address comparison is false only when the key frame stands in as its own reference, and
    // its own points are then not requested.
    collectCandidates(map, ref, &ref != &keyFrame);
    const int32_t keyFrameId = keyFrame.id;
    reprojectionSearch_->searchByReprojection(
        map, keyFrame, camera, candidates_, query_.entries(),
        [&map, keyFrameId](const MapPoint &p) { return !map.hasObservation(keyFrameId, p.id); },
        true, matches_);

    std::uint64_t count = 0;
    for (const cv::DMatch &m : matches_) {
      const int32_t t = query_.entries().at(static_cast<std::size_t>(m.queryIdx)).index;
      const int32_t o = m.trainIdx;
      // Looked up afresh for every match, because an earlier one may have changed the map. If two
      // descriptors of point 7 both match point 3, the first either removes point 3 or takes point
      // 7's observation away, and the second is skipped by the test below.
      const MapPointObservation *own = map.findObservation(keyFrame.id, t);
      if (own == nullptr || own->mapPointId == o || !map.hasMapPoint(o)) continue;
      if (merge) {
        // Point t survives under its own id but takes over the position of o, and then o's
        // observations, before o is removed.
        map.mapPoint(t).position = map.mapPoint(o).position;
        const IdSet &observers = map.observingKeyFrameSet(o);
        // The ids are copied out first, so the loop does not walk the map's own set while
        // observations are being added.
        observers_.assign(observers.begin(), observers.end());
        for (int32_t k : observers_) {
          // Taken by value, since adding an observation may move the storage that a reference
          // would point into.
          const MapPointObservation copy = map.observation(k, o);
          MapPointObservation &added = map.addObservation(k, t);
          added = copy;
          // The assignment also copied the old map point id, so it must be set again to match
          // where the observation is now filed.
          added.mapPointId = t;
        }
        map.removeMapPoint(o);
      } else {
        // Without merging, only this key frame changes sides: its observation is copied to o
        // before the one at t is removed, and o keeps its position and other observers.
        const MapPointObservation copy = *own;
        MapPointObservation &added = map.addObservation(keyFrame.id, o);
        added = copy;
        added.mapPointId = o;
        map.removeObservation(keyFrame.id, t);
      }
      ++count;
    }
    publishReprojection();
    return count;
  }

  std::uint64_t triangulateAgainstPrevious(Map &map, const KeyFrame &keyFrame,
                                           const KeyFrame *previous,
                                           const util::SE3d &previousInCurrent,
                                           const Camera &camera, float focalLength) {
    // Covers a missing previous key frame too, so the stereo route can call this without a check
    // of its own.
    if (previous == nullptr || !map.hasKeyFrameFeatures(previous->id)) return 0;
    const std::size_t made = triangulator_->triangulateMono(
        map, camera, focalLength, previous->id, keyFrame.id,
        map.keyFrameFeatures(previous->id).descriptorSourceAt(camera.id),
        map.keyFrameFeatures(keyFrame.id).descriptorSourceAt(camera.id), previousInCurrent);
    if (made > 0) publishTriangulation();
    return made;
  }

  const odometry::Parameters &parameters_;
  DebugPublisher *debugPublisher_;
  bool stereo_ = false;
  std::unique_ptr<Descriptors> descriptors_;
  std::unique_ptr<ReprojectionSearch> reprojectionSearch_;
  std::unique_ptr<Descriptors::Detector> detector_;
  std::unique_ptr<MapSearch> mapSearch_;
  std::unique_ptr<Triangulator> triangulator_;
  std::unique_ptr<VioMapPointMatcher> vioMatcher_;
  std::unique_ptr<DescriptorTrackerMapPointCreator> descriptorTrackerCreator_;
  std::vector<const tracker::Frame *> frames_;
  tracker::FrameSet::FrameList imageScratch_;
  // Kept after detection so that the debug drawings of later steps show the same picture.
  cv::Mat image_;
  std::vector<int32_t> candidates_;
  // Shared by the reprojection search and the deduplication, each of which clears it first; match
  // indices refer to its latest content only.
  DescriptorQuery query_;
  std::vector<std::uint8_t> matched_;
  std::vector<int32_t> stereoIds_;
  std::vector<int32_t> observers_;
  std::vector<VioTrack> vioTracks_;
  SingleCameraDescriptorSource leftover_;
  // After the swap it holds the key frame's former source until the next search clears it.
  SingleCameraDescriptorSource kept_;
  std::vector<cv::DMatch> matches_;
};

}  // namespace

std::unique_ptr<MapPointCreator> createMapPointCreator(std::uint32_t *counter,
                                                       const tracker::FrameSet &frameSet,
                                                       const odometry::Parameters &parameters,
                                                       DebugPublisher *debugPublisher) {
  return std::make_unique<MapPointCreatorImpl>(counter, frameSet, parameters, debugPublisher);
}

}  // namespace slam
