/*
 * Keeps the whole SLAM map in memory: key frames, points, landmarks, links, closures and side
 * records in containers keyed by id, joined by an observation graph stored from both ends. A key
 * frame can be begun as a pending record, gather observations under its id, and then be committed
 * or discarded. Adding calls create the entries that the checked lookups need later. Removals
 * cascade: dropping a key frame drops its observations, and points or landmarks left without an
 * observer go with them. The cascades use member scratch sets, so two calls on the same map must
 * not overlap.
 */
#include "slam/map/map.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "util/logging.hpp"

namespace slam {
namespace {

// (key frame, map point) packed into 64 bits, mixed by an odd multiplier and
// the high half folded into the low one: both steps are invertible, so
// distinct pairs never share a hash, and the table's probe position (high
// bits) and tag (low seven bits) both depend on both ids.
struct PairHash {
  // The ids pass through uint32_t before widening, because a negative id would otherwise
  // sign-extend over the other half. The pair (1, 2) packs to 0x200000001: the map point in the
  // high half, the key frame in the low one.
  std::size_t operator()(const std::pair<int32_t, int32_t> &key) const {
    const uint64_t packed = (static_cast<uint64_t>(static_cast<uint32_t>(key.second)) << 32) |
                            static_cast<uint32_t>(key.first);
    const uint64_t mixed = packed * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
  }
};

// (key frame, landmark, camera index).
struct TripleKey {
  int32_t keyFrame;
  int32_t landmark;
  int32_t camera;
  bool operator==(const TripleKey &o) const {
    return keyFrame == o.keyFrame && landmark == o.landmark && camera == o.camera;
  }
};

// The combination is symmetric, so (1, 2, 0) and (2, 1, 0) get the same hash; TripleKey's equality
// is what tells them apart.
struct TripleHash {
  std::size_t operator()(const TripleKey &key) const {
    const std::hash<int32_t> h;
    return h(key.keyFrame) ^ h(key.landmark) ^ h(key.camera);
  }
};

bool poseHasNan(const util::SE3d &pose) {
  return pose.translation.hasNaN() || pose.rotation.coeffs().hasNaN();
}

// One observation of a point is recorded in three places: observations_ under (key frame, point),
// the point's set in mapPointObservers_ and the key frame's list in keyFrameMapPoints_. Code that
// adds or removes one must change all three together, since the removal cascades walk the sets and
// lists and rely on them to agree. Landmarks have the same two-sided bookkeeping in
// landmarkObservers_ and keyFrameLandmarks_.
class MapImpl : public Map {
 public:
  void clear() override {
    keyFrames_.clear();
    mapPoints_.clear();
    cameras_.clear();
    landmarks_.clear();
    loopClosures_.clear();
    links_.clear();
    variables_.clear();
    features_.clear();
    extras_.clear();
    imuStates_.clear();
    mapPointObservers_.clear();
    landmarkObservers_.clear();
    keyFrameMapPoints_.clear();
    keyFrameLandmarks_.clear();
    observations_.clear();
    landmarkObservations_.clear();
    descriptors_.clear();
    // Clearing the flag is enough: pending_ is handed out only while it is set, and beginKeyFrame
    // overwrites the record.
    hasPending_ = false;
    priorVariables_.clear();
    globallyAligned_ = false;
  }

  // ---- Key frames ----

  const KeyFrame *pendingKeyFrame() const override { return hasPending_ ? &pending_ : nullptr; }
  KeyFrame *pendingKeyFrame() override { return hasPending_ ? &pending_ : nullptr; }

  // Returns the address of the single pending_ member, so the next call reuses the same record.
  // The two lists are created right away because observations() and landmarkObservations() look
  // them up with at() and would throw for a key frame that has seen nothing yet.
  KeyFrame *beginKeyFrame(int32_t id) override {
    hasPending_ = true;
    pending_ = KeyFrame();
    pending_.id = id;
    keyFrameMapPoints_[id].clear();
    keyFrameLandmarks_[id].clear();
    return &pending_;
  }

  void discardPendingKeyFrame() override {
    QUORVEX_ASSERT(hasPending_);
    removePending();
  }

  // Copies the record into keyFrames_ and returns the stored copy; a pointer from beginKeyFrame
  // still aims at pending_ and must not be used for the committed key frame. Observations, lists
  // and side records are keyed by id, so they need no move.
  KeyFrame &commitPendingKeyFrame() override {
    QUORVEX_ASSERT(hasPending_);
    KeyFrame &stored = keyFrames_[pending_.id];
    stored = pending_;
    hasPending_ = false;
    return stored;
  }

  // With includePending the pending record wins over a stored one with the same id; without it, a
  // key frame that is only pending counts as unknown and at() throws.
  const KeyFrame &keyFrame(int32_t id, bool includePending) const override {
    if (includePending && hasPending_ && pending_.id == id) return pending_;
    return keyFrames_.at(id);
  }
  KeyFrame &keyFrame(int32_t id, bool includePending) override {
    if (includePending && hasPending_ && pending_.id == id) return pending_;
    return keyFrames_.at(id);
  }

  const KeyFrame *findKeyFrame(int32_t id, bool includePending) const override {
    if (includePending && hasPending_ && pending_.id == id) return &pending_;
    const auto it = keyFrames_.find(id);
    return it == keyFrames_.end() ? nullptr : &it->second;
  }
  KeyFrame *findKeyFrame(int32_t id, bool includePending) override {
    if (includePending && hasPending_ && pending_.id == id) return &pending_;
    const auto it = keyFrames_.find(id);
    return it == keyFrames_.end() ? nullptr : &it->second;
  }

  // Removing from the middle joins the neighbours: with the chain 1, 2, 3, removing 2 makes 1 the
  // predecessor of 3. A link on one side is erased with the key frame, but links on both sides are
  // refused, since erasing them would leave 1 and 3 without a constraint; mergeKeyFrameLinks takes
  // both out first and adds the combined one.
  void removeKeyFrame(int32_t id, bool includePending) override {
    if (includePending && hasPending_ && pending_.id == id) {
      removePending();
      return;
    }
    const auto it = keyFrames_.find(id);
    if (it == keyFrames_.end()) throw std::out_of_range("Quorvex error: no such key frame");
    KeyFrame &removed = it->second;

    KeyFrame *successor = nullptr;
    // The pending key frame is not in keyFrames_, so stepping to the next entry cannot find it and
    // it is tested first.
    if (hasPending_ && pending_.previous != nullptr && pending_.previous->id == id) {
      successor = &pending_;
    } else {
      // A following key frame with no predecessor starts a chain of its own and is left as it is.
      const auto next = std::next(it);
      if (next != keyFrames_.end() && next->second.previous != nullptr) {
        successor = &next->second;
      }
    }
    const bool successorLinked = successor != nullptr && links_.count({id, successor->id}) > 0;
    const bool previousLinked =
        removed.previous != nullptr && links_.count({removed.previous->id, id}) > 0;
    // Checked before anything changes, so a refusal leaves the map whole.
    if (successorLinked && previousLinked) util::throwInternalError(__LINE__);

    if (successor != nullptr) {
      successor->previous = removed.previous;
      if (successorLinked) links_.erase({id, successor->id});
    }
    if (previousLinked) links_.erase({removed.previous->id, id});
    // This must come before cleanUpKeyFrame, which erases the list of map points that this call
    // looks up.
    removeKeyFrameObservations(id);
    cleanUpKeyFrame(id);
    keyFrames_.erase(it);
  }

  // Counts stored key frames; the pending one is in neither this number nor the keyFrames() ranges
  // until it is committed.
  std::size_t keyFrameCount() const override { return keyFrames_.size(); }

  KeyFrame &addKeyFrame(int32_t id) override {
    KeyFrame &keyFrame = keyFrames_[id];
    keyFrame = KeyFrame();
    keyFrame.id = id;
    keyFrameMapPoints_[id].clear();
    keyFrameLandmarks_[id].clear();
    return keyFrame;
  }

  // The key frame itself may be pending, but its predecessor must be stored: previous keeps a raw
  // pointer, and the pending record is overwritten by the next beginKeyFrame.
  KeyFrame &setPreviousKeyFrame(int32_t id, int32_t previousId) override {
    KeyFrame &keyFrame = this->keyFrame(id, true);
    keyFrame.previous = &keyFrames_.at(previousId);
    return keyFrame;
  }

  Range<KeyFrameMap::const_iterator> keyFrames() const override {
    return {keyFrames_.cbegin(), keyFrames_.cend()};
  }
  Range<KeyFrameMap::iterator> keyFrames() override {
    return {keyFrames_.begin(), keyFrames_.end()};
  }
  Range<KeyFrameMap::const_reverse_iterator> keyFramesReversed() const override {
    return {keyFrames_.crbegin(), keyFrames_.crend()};
  }
  Range<KeyFrameMap::reverse_iterator> keyFramesReversed() override {
    return {keyFrames_.rbegin(), keyFrames_.rend()};
  }

  // ---- Cameras ----

  Camera &addCamera(int32_t id) override {
    Camera &camera = cameras_[id];
    camera.id = id;
    return camera;
  }
  bool hasCamera(int32_t id) const override { return cameras_.count(id) > 0; }
  const Camera &camera(int32_t id) const override { return cameras_.at(id); }
  Camera &camera(int32_t id) override { return cameras_.at(id); }
  std::size_t cameraCount() const override { return cameras_.size(); }
  Range<CameraMap::const_iterator> cameras() const override {
    return {cameras_.cbegin(), cameras_.cend()};
  }
  Range<CameraMap::iterator> cameras() override { return {cameras_.begin(), cameras_.end()}; }
  void clearCameras() override { cameras_.clear(); }

  // ---- Map points ----

  bool hasMapPoint(int32_t id) const override { return mapPoints_.count(id) > 0; }
  const MapPoint &mapPoint(int32_t id) const override { return mapPoints_.at(id); }
  MapPoint &mapPoint(int32_t id) override { return mapPoints_.at(id); }

  void removeMapPoint(int32_t id) override {
    single_.clear();
    single_.insert(id);
    removeMapPoints(single_);
  }

  // Works in three passes: erase the observations while noting the key frames that held them,
  // filter each noted list once, then erase the records. With points 7 and 9 both seen by key
  // frame 3, its list is scanned once for both. Each id must have an observer set, or at() throws.
  // The argument must not be touchedKeyFrames_, which is cleared first.
  void removeMapPoints(const IdSet &ids) override {
    IdSet &touched = touchedKeyFrames_;
    touched.clear();
    for (const int32_t m : ids) {
      for (const int32_t k : mapPointObservers_.at(m)) {
        observations_.erase({k, m});
        touched.insert(k);
      }
    }
    for (const int32_t k : touched) {
      std::vector<int32_t> &list = keyFrameMapPoints_.at(k);
      list.erase(
          std::remove_if(list.begin(), list.end(), [&ids](int32_t m) { return ids.contains(m); }),
          list.end());
    }
    for (const int32_t m : ids) {
      mapPoints_.erase(m);
      mapPointObservers_.erase(m);
      descriptors_.erase(m);
    }
  }

  Range<MapPointMap::const_iterator> mapPoints() const override {
    return {mapPoints_.cbegin(), mapPoints_.cend()};
  }
  Range<MapPointMap::iterator> mapPoints() override {
    return {mapPoints_.begin(), mapPoints_.end()};
  }
  std::size_t mapPointCount() const override { return mapPoints_.size(); }

  // Creates the empty observer set and descriptor store along with the point, because
  // observerCount, hasDescriptors and addDescriptor look them up with at(). For an id already
  // present both are emptied, while the point's other fields stay.
  MapPoint &addMapPoint(int32_t id) override {
    mapPointObservers_[id] = IdSet();
    descriptors_[id].clear();
    MapPoint &point = mapPoints_[id];
    point.id = id;
    return point;
  }

  // ---- Observations ----

  Range<ConstObservationIterator> observations(int32_t keyFrameId) const override {
    const std::size_t size = keyFrameMapPoints_.at(keyFrameId).size();
    return {ConstObservationIterator(this, keyFrameId, 0),
            ConstObservationIterator(this, keyFrameId, size)};
  }
  Range<ObservationIterator> observations(int32_t keyFrameId) override {
    const std::size_t size = keyFrameMapPoints_.at(keyFrameId).size();
    return {ObservationIterator(this, keyFrameId, 0), ObservationIterator(this, keyFrameId, size)};
  }

  // Detaches the key frame from every point on its list and deletes the points it alone observed.
  // If key frame 2 sees points 4 and 5 and key frame 3 sees only 5, removing for 2 deletes point 4
  // and leaves point 5 with observer 3. The key frame's list remains as an empty entry, so later
  // lookups still work.
  void removeKeyFrameObservations(int32_t keyFrameId) override {
    IdSet &orphans = orphans_;
    orphans.clear();
    std::vector<int32_t> &list = keyFrameMapPoints_.at(keyFrameId);
    for (const int32_t m : list) {
      observations_.erase({keyFrameId, m});
      IdSet &observers = mapPointObservers_.at(m);
      observers.erase(keyFrameId);
      if (observers.empty()) orphans.insert(m);
    }
    list.clear();
    if (!orphans.empty()) removeMapPoints(orphans);
  }

  std::size_t observerCount(int32_t mapPointId) const override {
    return mapPointObservers_.at(mapPointId).size();
  }

  // The span views observerList_, which the next call for any point overwrites. Being a sorted
  // copy, it gives ascending ids and stays intact while the caller removes observations, unlike
  // the live set from observingKeyFrameSet.
  Span<const int32_t> observingKeyFrames(int32_t mapPointId) override {
    const IdSet &observers = mapPointObservers_.at(mapPointId);
    observerList_.assign(observers.begin(), observers.end());
    std::sort(observerList_.begin(), observerList_.end());
    return {observerList_.data(), observerList_.size()};
  }

  const IdSet &observingKeyFrameSet(int32_t mapPointId) const override {
    return mapPointObservers_.at(mapPointId);
  }

  const std::vector<int32_t> &keyFrameMapPoints(int32_t keyFrameId) const override {
    return keyFrameMapPoints_.at(keyFrameId);
  }

  bool hasObservation(int32_t keyFrameId, int32_t mapPointId) const override {
    return observations_.count({keyFrameId, mapPointId}) > 0;
  }
  const MapPointObservation &observation(int32_t keyFrameId, int32_t mapPointId) const override {
    return observations_.at({keyFrameId, mapPointId});
  }
  MapPointObservation &observation(int32_t keyFrameId, int32_t mapPointId) override {
    return observations_.at({keyFrameId, mapPointId});
  }
  MapPointObservation *findObservation(int32_t keyFrameId, int32_t mapPointId) override {
    const auto it = observations_.find({keyFrameId, mapPointId});
    return it == observations_.end() ? nullptr : &it->second;
  }
  const MapPointObservation *findObservation(int32_t keyFrameId,
                                             int32_t mapPointId) const override {
    const auto it = observations_.find({keyFrameId, mapPointId});
    return it == observations_.end() ? nullptr : &it->second;
  }

  // Adding the same pair again returns the existing record with its key points emptied. The
  // observer set ignores the repeated insert by itself; the list is a vector and needs the created
  // flag.
  MapPointObservation &addObservation(int32_t keyFrameId, int32_t mapPointId) override {
    const auto [it, created] = observations_.try_emplace({keyFrameId, mapPointId});
    MapPointObservation &observation = it->second;
    observation.mapPointId = mapPointId;
    observation.keyPoints.clear();
    mapPointObservers_[mapPointId].insert(keyFrameId);
    std::vector<int32_t> &list = keyFrameMapPoints_[keyFrameId];
    // A repeated add must not list the map point twice.
    if (created) list.push_back(mapPointId);
    return observation;
  }

  // When the last observer goes, the map point is deleted too, so references to it may be dead
  // after the call. A point that never had an observer is also deleted, even though there was no
  // observation to remove. Both lookups come first, so an unknown point or key frame throws before
  // anything changes.
  void removeObservation(int32_t keyFrameId, int32_t mapPointId) override {
    IdSet &observers = mapPointObservers_.at(mapPointId);
    std::vector<int32_t> &list = keyFrameMapPoints_.at(keyFrameId);
    observers.erase(keyFrameId);
    list.erase(std::remove(list.begin(), list.end(), mapPointId), list.end());
    observations_.erase({keyFrameId, mapPointId});
    if (observers.empty()) removeMapPoint(mapPointId);
  }

  // ---- Descriptors ----

  bool hasDescriptors(int32_t mapPointId) const override {
    return !descriptors_.at(mapPointId).indices.empty();
  }

  Range<DescriptorIterator> descriptors(int32_t mapPointId) const override {
    const std::size_t size = descriptors_.at(mapPointId).indices.size();
    return {DescriptorIterator(this, mapPointId, 0), DescriptorIterator(this, mapPointId, size)};
  }

  const DescriptorStore &descriptorStore(int32_t mapPointId) const override {
    return descriptors_.at(mapPointId);
  }

  void resetDescriptors(int32_t mapPointId) override { descriptors_[mapPointId].clear(); }

  // The store returns the position it gave the key point and its bytes; indices records that
  // position, which DescriptorIterator later turns back into a byte offset. The point must already
  // have a store, for example from addMapPoint.
  void addDescriptor(int32_t mapPointId, const DescriptorObservationBase &keyPoint,
                     const std::uint8_t *bytes, std::size_t length) override {
    DescriptorStore &store = descriptors_.at(mapPointId);
    // The store refuses a length other than that of its descriptors.
    const std::uint64_t index = store.addObservation(keyPoint, bytes, length);
    store.indices.push_back(index);
    descriptorLength_ = length;
  }

  void addDescriptor(int32_t mapPointId, const DescriptorObservation &observation,
                     std::size_t length) override {
    const auto *keyPoint = dynamic_cast<const DescriptorObservationBase *>(&observation);
    QUORVEX_ASSERT(keyPoint != nullptr);
    addDescriptor(mapPointId, *keyPoint, observation.descriptor(), length);
  }

  // Replaces the target's store for this point with a whole copy, whether or not the point itself
  // exists there. The other map must also be a MapImpl, since its private tables are written
  // directly; copying onto the same map does nothing.
  void copyDescriptorsTo(int32_t mapPointId, Map &other) const override {
    const DescriptorStore &store = descriptors_.at(mapPointId);
    auto *target = dynamic_cast<MapImpl *>(&other);
    QUORVEX_ASSERT(target != nullptr);
    if (target == this) return;
    target->descriptorLength_ = descriptorLength_;
    target->descriptors_[mapPointId] = store;
  }

  // ---- Landmarks ----

  bool hasLandmark(int32_t id) const override { return landmarks_.count(id) > 0; }
  const Landmark &landmark(int32_t id) const override { return landmarks_.at(id); }
  Landmark &landmark(int32_t id) override { return landmarks_.at(id); }

  // The observer set is created with the landmark so that removeLandmark and landmarkObserverCount
  // can look it up; an existing landmark keeps its pose and corners.
  Landmark &addLandmark(int32_t id) override {
    Landmark &landmark = landmarks_[id];
    landmark.id = id;
    landmarkObservers_[id] = IdSet();
    return landmark;
  }

  void removeLandmark(int32_t id) override {
    IdSet &observers = landmarkKeyFrames_;
    observers = landmarkObservers_.at(id);
    for (const int32_t k : observers) eraseLandmarkEntries(keyFrameLandmarks_.at(k), id);
    landmarks_.erase(id);
    landmarkObservers_.erase(id);
  }

  Range<LandmarkMap::const_iterator> landmarks() const override {
    return {landmarks_.cbegin(), landmarks_.cend()};
  }
  Range<LandmarkMap::iterator> landmarks() override {
    return {landmarks_.begin(), landmarks_.end()};
  }
  std::size_t landmarkCount() const override { return landmarks_.size(); }

  Range<ConstLandmarkObservationIterator> landmarkObservations(int32_t keyFrameId) const override {
    const std::size_t size = keyFrameLandmarks_.at(keyFrameId).size();
    return {ConstLandmarkObservationIterator(this, keyFrameId, 0),
            ConstLandmarkObservationIterator(this, keyFrameId, size)};
  }
  Range<LandmarkObservationIterator> landmarkObservations(int32_t keyFrameId) override {
    const std::size_t size = keyFrameLandmarks_.at(keyFrameId).size();
    return {LandmarkObservationIterator(this, keyFrameId, 0),
            LandmarkObservationIterator(this, keyFrameId, size)};
  }

  const std::vector<LandmarkKey> &keyFrameLandmarks(int32_t keyFrameId) const override {
    return keyFrameLandmarks_.at(keyFrameId);
  }

  std::size_t landmarkObserverCount(int32_t landmarkId) const override {
    return landmarkObservers_.at(landmarkId).size();
  }

  bool hasLandmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                              int32_t cameraIndex) const override {
    return landmarkObservations_.count({keyFrameId, landmarkId, cameraIndex}) > 0;
  }
  const LandmarkObservation &landmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                                 int32_t cameraIndex) const override {
    return landmarkObservations_.at({keyFrameId, landmarkId, cameraIndex});
  }
  LandmarkObservation &landmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                           int32_t cameraIndex) override {
    return landmarkObservations_.at({keyFrameId, landmarkId, cameraIndex});
  }

  // For key frame 3 seeing landmark 7 with cameras 0 and 1, the list holds (7, 0) and (7, 1) while
  // the observer set holds just 3. A repeated add returns the existing record with its other
  // fields unchanged.
  LandmarkObservation &addLandmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                              int32_t cameraIndex) override {
    LandmarkObservation &observation =
        landmarkObservations_[TripleKey{keyFrameId, landmarkId, cameraIndex}];
    observation.landmarkId = landmarkId;
    observation.cameraIndex = cameraIndex;
    landmarkObservers_[landmarkId].insert(keyFrameId);
    std::vector<LandmarkKey> &list = keyFrameLandmarks_[keyFrameId];
    const LandmarkKey key(landmarkId, cameraIndex);
    // The record may outlive its list entry (removeLandmark), so the list
    // itself is what tells whether the pair is listed already.
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
    return observation;
  }

  // Drops the landmark from the key frame's list for all cameras at once, and deletes the landmark
  // when no other key frame observes it. Both lookups come first, so an unknown id throws before
  // anything changes.
  void removeLandmarkObservations(int32_t keyFrameId, int32_t landmarkId) override {
    IdSet &observers = landmarkObservers_.at(landmarkId);
    std::vector<LandmarkKey> &list = keyFrameLandmarks_.at(keyFrameId);
    observers.erase(keyFrameId);
    eraseLandmarkEntries(list, landmarkId);
    if (observers.empty()) removeLandmark(landmarkId);
  }

  // ---- Links and loop closures ----

  KeyFrameLink &addKeyFrameLink(int32_t earlierId, int32_t laterId) override {
    // An existing link comes back as it is, not reset, so a caller that wants a fresh one must
    // assign the whole record, as mergeKeyFrameLinks does by swapping. The order of the ids
    // matters: (1, 2) and (2, 1) are different links.
    return links_[{earlierId, laterId}];
  }
  const KeyFrameLink &keyFrameLink(int32_t earlierId, int32_t laterId) const override {
    return links_.at({earlierId, laterId});
  }
  KeyFrameLink &keyFrameLink(int32_t earlierId, int32_t laterId) override {
    return links_.at({earlierId, laterId});
  }
  KeyFrameLink *findKeyFrameLink(int32_t earlierId, int32_t laterId) override {
    const auto it = links_.find({earlierId, laterId});
    return it == links_.end() ? nullptr : &it->second;
  }
  const KeyFrameLink *findKeyFrameLink(int32_t earlierId, int32_t laterId) const override {
    const auto it = links_.find({earlierId, laterId});
    return it == links_.end() ? nullptr : &it->second;
  }
  bool hasKeyFrameLink(int32_t earlierId, int32_t laterId) const override {
    return links_.count({earlierId, laterId}) > 0;
  }
  void removeKeyFrameLink(int32_t earlierId, int32_t laterId) override {
    links_.erase({earlierId, laterId});
  }
  Range<LinkMap::const_iterator> keyFrameLinks() const override {
    return {links_.cbegin(), links_.cend()};
  }
  Range<LinkMap::iterator> keyFrameLinks() override { return {links_.begin(), links_.end()}; }

  LoopClosure &addLoopClosure(int32_t fromId, int32_t toId) override {
    LoopClosure &closure = loopClosures_[fromId][toId];
    closure.fromKeyFrame = fromId;
    closure.toKeyFrame = toId;
    return closure;
  }
  bool hasLoopClosure(int32_t fromId, int32_t toId) const override {
    const auto it = loopClosures_.find(fromId);
    return it != loopClosures_.end() && it->second.count(toId) > 0;
  }
  LoopClosure &loopClosure(int32_t fromId, int32_t toId) override {
    return loopClosures_.at(fromId).at(toId);
  }
  const LoopClosure &loopClosure(int32_t fromId, int32_t toId) const override {
    return loopClosures_.at(fromId).at(toId);
  }
  Range<LoopClosureMap::const_iterator> loopClosures(int32_t fromId) const override {
    // A key frame without closures gets the range of an empty member map, so callers can loop
    // without checking first.
    const auto it = loopClosures_.find(fromId);
    const LoopClosureMap &closures = it == loopClosures_.end() ? noLoopClosures_ : it->second;
    return {closures.cbegin(), closures.cend()};
  }
  Range<LoopClosureMap::iterator> loopClosures(int32_t fromId) override {
    const auto it = loopClosures_.find(fromId);
    LoopClosureMap &closures = it == loopClosures_.end() ? noLoopClosures_ : it->second;
    return {closures.begin(), closures.end()};
  }

  // ---- Per-key-frame side records ----

  Span<const KeyFrameVariable> keyFrameVariables(int32_t keyFrameId) const override {
    const auto it = variables_.find(keyFrameId);
    if (it == variables_.end()) return {};
    return {it->second.data(), it->second.size()};
  }
  Span<KeyFrameVariable> keyFrameVariables(int32_t keyFrameId) override {
    const auto it = variables_.find(keyFrameId);
    if (it == variables_.end()) return {};
    return {it->second.data(), it->second.size()};
  }
  // The list is a vector, so this can move its entries: references, pointers and spans into the
  // same key frame's list must be fetched again afterwards.
  KeyFrameVariable &addKeyFrameVariable(int32_t keyFrameId) override {
    return variables_[keyFrameId].emplace_back();
  }
  void clearKeyFrameVariables(int32_t keyFrameId) override { variables_.erase(keyFrameId); }
  KeyFrameVariable *findKeyFrameVariable(int32_t keyFrameId, int32_t type) override {
    const auto it = variables_.find(keyFrameId);
    if (it == variables_.end()) return nullptr;
    for (KeyFrameVariable &variable : it->second) {
      if (variable.type == type) return &variable;
    }
    return nullptr;
  }
  const KeyFrameVariable *findKeyFrameVariable(int32_t keyFrameId, int32_t type) const override {
    return const_cast<MapImpl *>(this)->findKeyFrameVariable(keyFrameId, type);
  }
  // Removes every entry of the type, not just the first one that findKeyFrameVariable would
  // return, and ignores a key frame without a list.
  void removeKeyFrameVariable(int32_t keyFrameId, int32_t type) override {
    const auto it = variables_.find(keyFrameId);
    if (it == variables_.end()) return;
    std::vector<KeyFrameVariable> &list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [type](const KeyFrameVariable &v) { return v.type == type; }),
               list.end());
  }

  bool hasKeyFrameFeatures(int32_t keyFrameId) const override {
    return features_.count(keyFrameId) > 0;
  }
  const KeyFrameFeatures &keyFrameFeatures(int32_t keyFrameId) const override {
    return features_.at(keyFrameId);
  }
  KeyFrameFeatures &keyFrameFeatures(int32_t keyFrameId) override {
    return features_.at(keyFrameId);
  }
  // Like addKeyFrameExtras and addKeyFrameImuState, this creates a record only when there is none;
  // an existing one comes back with its values.
  KeyFrameFeatures &addKeyFrameFeatures(int32_t keyFrameId) override {
    return features_[keyFrameId];
  }
  bool removeKeyFrameFeatures(int32_t keyFrameId) override {
    return features_.erase(keyFrameId) > 0;
  }

  bool hasKeyFrameExtras(int32_t keyFrameId) const override {
    return extras_.count(keyFrameId) > 0;
  }
  const KeyFrameExtras &keyFrameExtras(int32_t keyFrameId) const override {
    return extras_.at(keyFrameId);
  }
  KeyFrameExtras &keyFrameExtras(int32_t keyFrameId) override { return extras_.at(keyFrameId); }
  KeyFrameExtras &addKeyFrameExtras(int32_t keyFrameId) override { return extras_[keyFrameId]; }

  KeyFrameImuState &addKeyFrameImuState(int32_t keyFrameId) override {
    return imuStates_[keyFrameId];
  }
  bool hasKeyFrameImuState(int32_t keyFrameId) const override {
    return imuStates_.count(keyFrameId) > 0;
  }
  const KeyFrameImuState &keyFrameImuState(int32_t keyFrameId) const override {
    return imuStates_.at(keyFrameId);
  }
  KeyFrameImuState &keyFrameImuState(int32_t keyFrameId) override {
    return imuStates_.at(keyFrameId);
  }
  std::size_t keyFrameImuStateCount() const override { return imuStates_.size(); }

  // ---- Map-wide values ----

  bool hasNanValues() const override {
    // Checks point positions, the current poses of stored key frames and the pending pose;
    // odometry poses, landmarks, links and closures are not examined.
    for (const auto &entry : mapPoints_) {
      if (entry.second.position.hasNaN()) return true;
    }
    for (const auto &entry : keyFrames_) {
      if (poseHasNan(entry.second.pose)) return true;
    }
    return hasPending_ && poseHasNan(pending_.pose);
  }

  std::size_t descriptorLength() const override { return descriptorLength_; }

  const MapPrior &prior() const override { return prior_; }
  MapPrior &prior() override { return prior_; }
  const std::vector<VariableId> &priorVariables() const override { return priorVariables_; }
  void setPrior(const MapPrior &prior, const std::vector<VariableId> &variables) override {
    prior_ = prior;
    priorVariables_ = variables;
  }
  // Only the list is emptied, as that is what hasPrior tests; prior() still returns the old
  // values.
  void clearPrior() override { priorVariables_.clear(); }
  bool isGloballyAligned() const override { return globallyAligned_; }
  void setGloballyAligned(bool aligned) override { globallyAligned_ = aligned; }
  bool hasPrior() const override { return !priorVariables_.empty(); }

 private:
  static void eraseLandmarkEntries(std::vector<LandmarkKey> &list, int32_t landmarkId) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [landmarkId](const LandmarkKey &k) { return k.first == landmarkId; }),
               list.end());
  }

  // No later key frame needs rerouting, because setPreviousKeyFrame accepts only stored key frames
  // as predecessors. For the same reason only the link from the predecessor is erased. The fields
  // of pending_ remain, but the cleared flag hides them.
  void removePending() {
    const int32_t id = pending_.id;
    removeKeyFrameObservations(id);
    if (pending_.previous != nullptr) links_.erase({pending_.previous->id, id});
    cleanUpKeyFrame(id);
    hasPending_ = false;
  }

  // What removing a key frame (stored or pending) drops besides its
  // observations: its landmark observations, the loop closures from and to
  // it, its side records and its two lists.
  void cleanUpKeyFrame(int32_t id) {
    std::vector<LandmarkKey> &list = keyFrameLandmarks_.at(id);
    // The landmarks are sorted into sets before any is removed, because removal edits the list
    // being walked. As sets, they also hold a landmark seen by two cameras once.
    shared_.clear();
    lonely_.clear();
    for (const LandmarkKey &key : list) {
      (landmarkObservers_.at(key.first).size() > 1 ? shared_ : lonely_).insert(key.first);
    }
    for (const int32_t l : lonely_) removeLandmark(l);
    for (const int32_t l : shared_) {
      IdSet &observers = landmarkObservers_.at(l);
      observers.erase(id);
      eraseLandmarkEntries(list, l);
      if (observers.empty()) removeLandmark(l);
    }

    // Closures found by this key frame are one map entry, but those leading to it are spread over
    // the others, so every inner map is searched. Inner maps left empty are erased, and the walk
    // continues from the iterator that erase() returns.
    loopClosures_.erase(id);
    for (auto it = loopClosures_.begin(); it != loopClosures_.end();) {
      it->second.erase(id);
      it = it->second.empty() ? loopClosures_.erase(it) : std::next(it);
    }

    variables_.erase(id);
    features_.erase(id);
    extras_.erase(id);
    imuStates_.erase(id);
    // The two lists go last, since removeLandmark still looks up this key frame's landmark list
    // above.
    keyFrameMapPoints_.erase(id);
    keyFrameLandmarks_.erase(id);
  }

  std::size_t descriptorLength_ = 0;
  KeyFrame pending_;
  bool hasPending_ = false;
  // Each previous pointer aims at an element here, so the container must not move its elements
  // when others are added or erased.
  KeyFrameMap keyFrames_;
  MapPointMap mapPoints_;
  LandmarkMap landmarks_;
  CameraMap cameras_;
  std::map<int32_t, LoopClosureMap> loopClosures_;
  LinkMap links_;
  // The table may move its vectors as it grows, but a moved vector keeps its buffer, so spans
  // survive additions to other key frames.
  absl::flat_hash_map<int32_t, std::vector<KeyFrameVariable>> variables_;
  std::map<int32_t, KeyFrameFeatures> features_;
  std::map<int32_t, KeyFrameExtras> extras_;
  std::map<int32_t, KeyFrameImuState> imuStates_;
  // Always empty: the range of a key frame without closures.
  LoopClosureMap noLoopClosures_;
  MapPrior prior_;
  std::vector<VariableId> priorVariables_;
  bool globallyAligned_ = false;

  // The observation graph. Outer maps are node-based so that references to
  // an observer set or a list stay valid while others are added.
  std::unordered_map<int32_t, IdSet> mapPointObservers_;
  std::unordered_map<int32_t, std::vector<int32_t>> keyFrameMapPoints_;
  // Node-based: a reference to an observation stays valid while others are
  // added. Looked up far more often than changed, never iterated.
  absl::node_hash_map<std::pair<int32_t, int32_t>, MapPointObservation, PairHash> observations_;
  // Not node-based: adding another point's store can move this one, so references from
  // descriptorStore() must not be kept across additions.
  absl::flat_hash_map<int32_t, DescriptorStore> descriptors_;
  std::unordered_map<int32_t, IdSet> landmarkObservers_;
  std::unordered_map<int32_t, std::vector<LandmarkKey>> keyFrameLandmarks_;
  std::unordered_map<TripleKey, LandmarkObservation, TripleHash> landmarkObservations_;

  // Scratch containers of the removal cascades and observingKeyFrames, one
  // per role so that nested removals never share one.
  IdSet orphans_;
  IdSet touchedKeyFrames_;
  IdSet single_;
  IdSet shared_;
  IdSet lonely_;
  IdSet landmarkKeyFrames_;
  std::vector<int32_t> observerList_;
};

}  // namespace

// Goes from the position to the store index k, then to the key point and the block of bytes at k.
// With a descriptor length of 32, k = 2 starts at byte 64 and needs 96 bytes in the store; fewer
// raise the error. The view is given a pointer into the store, so it must not be used after the
// store changes.
DescriptorObservationView DescriptorIterator::operator*() const {
  const DescriptorStore &store = map_->descriptorStore(mapPointId_);
  const std::uint64_t k = store.indices.at(position_);
  const DescriptorObservationBase &keyPoint = store.keyPoints.at(k);
  if ((k + 1) * store.descriptorLength > store.descriptorBytes.size()) {
    throw std::out_of_range("Quorvex error: descriptor outside the store");
  }
  return DescriptorObservationView(keyPoint,
                                   store.descriptorBytes.data() + k * store.descriptorLength);
}

std::unique_ptr<Map> createMap() { return std::make_unique<MapImpl>(); }

}  // namespace slam
