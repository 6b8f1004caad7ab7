// The SLAM map: key frames with their poses, map points with their
// descriptors, the observation graph between them, the rig's cameras,
// visual-marker landmarks with their observations, the constraints between
// key frames (links, loop closures), per-key-frame side records and the map
// prior. The mapping side, its optimisers, the factor-graph back end (which
// keeps its sliding window in a map of its own), the map file and the marker
// detector all work on it through this interface.
//
// Ownership: the map owns every record it holds (a camera owns its model).
// References and pointers into it stay valid until that record is removed or
// the map is cleared; ranges stay valid until the container they walk
// changes. Ids are chosen by callers; the map never allocates them.
//
// Threads: no locks. One thread uses a map at a time, readers included
// (observingKeyFrames and the removal operations reuse scratch containers of
// the map).
//
// Lookups of absent entries raise std::out_of_range. The removal operations
// look their lists up the same way; a failure part way through leaves the
// earlier steps done. Internal consistency errors raise "Quorvex error: x:".
//
// Preconditions the store does not check (its callers never break them):
// setPreviousKeyFrame needs a stored previous key frame; addObservation needs
// an existing map point; addMapPoint and addLandmark are meant for new ids
// (they reset the observer set); addKeyFrame and beginKeyFrame are meant for
// ids without observations; beginKeyFrame is meant to be called with no
// pending key frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/camera/camera.hpp"
#include "slam/descriptors/key_frame_features.hpp"
#include "slam/map/key_frame.hpp"
#include "slam/map/key_frame_link.hpp"
#include "slam/map/key_frame_state.hpp"
#include "slam/map/key_frame_variable.hpp"
#include "slam/map/landmark.hpp"
#include "slam/map/loop_closure.hpp"
#include "slam/map/map_point.hpp"
#include "slam/map/map_prior.hpp"
#include "slam/map/range.hpp"
#include "slam/map/variable_id.hpp"
#include "tracker/tracking/descriptor_store.hpp"

namespace slam {

class Map;

using IdSet = absl::flat_hash_set<int32_t>;
// (landmark id, camera index): one entry of a key frame's landmark list.
using LandmarkKey = std::pair<int32_t, int32_t>;
// (earlier key-frame id, later key-frame id).
using LinkKey = std::pair<int32_t, int32_t>;

using KeyFrameMap = std::map<int32_t, KeyFrame>;
using MapPointMap = std::map<int32_t, MapPoint>;
using CameraMap = std::map<int32_t, Camera>;
using LandmarkMap = std::map<int32_t, Landmark>;
using LinkMap = std::map<LinkKey, KeyFrameLink>;
// The closures of one from-key-frame, by to-key-frame id.
using LoopClosureMap = std::map<int32_t, LoopClosure>;

// Index iterators: they hold the map, the owning id and a position in that
// owner's list, and look the element up on every dereference. A position
// outside the list raises std::out_of_range.

// The key frame's observations, in the order they were added.
template <bool Const>
class ObservationIteratorT {
 public:
  using MapType = std::conditional_t<Const, const Map, Map>;
  using iterator_category = std::forward_iterator_tag;
  using value_type = MapPointObservation;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<Const, const MapPointObservation *, MapPointObservation *>;
  using reference = std::conditional_t<Const, const MapPointObservation &, MapPointObservation &>;

  ObservationIteratorT() = default;
  ObservationIteratorT(MapType *map, int32_t keyFrameId, std::size_t position)
      : map_(map), keyFrameId_(keyFrameId), position_(position) {}

  reference operator*() const;
  pointer operator->() const { return &**this; }
  ObservationIteratorT &operator++() {
    ++position_;
    return *this;
  }
  ObservationIteratorT operator++(int) {
    ObservationIteratorT old = *this;
    ++position_;
    return old;
  }
  bool operator==(const ObservationIteratorT &o) const { return position_ == o.position_; }
  bool operator!=(const ObservationIteratorT &o) const { return position_ != o.position_; }
  difference_type operator-(const ObservationIteratorT &o) const {
    return static_cast<difference_type>(position_) - static_cast<difference_type>(o.position_);
  }

 private:
  MapType *map_ = nullptr;
  int32_t keyFrameId_ = 0;
  std::size_t position_ = 0;
};
using ObservationIterator = ObservationIteratorT<false>;
using ConstObservationIterator = ObservationIteratorT<true>;

// The key frame's landmark observations, in the order they were added.
template <bool Const>
class LandmarkObservationIteratorT {
 public:
  using MapType = std::conditional_t<Const, const Map, Map>;
  using iterator_category = std::forward_iterator_tag;
  using value_type = LandmarkObservation;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<Const, const LandmarkObservation *, LandmarkObservation *>;
  using reference = std::conditional_t<Const, const LandmarkObservation &, LandmarkObservation &>;

  LandmarkObservationIteratorT() = default;
  LandmarkObservationIteratorT(MapType *map, int32_t keyFrameId, std::size_t position)
      : map_(map), keyFrameId_(keyFrameId), position_(position) {}

  reference operator*() const;
  pointer operator->() const { return &**this; }
  LandmarkObservationIteratorT &operator++() {
    ++position_;
    return *this;
  }
  LandmarkObservationIteratorT operator++(int) {
    LandmarkObservationIteratorT old = *this;
    ++position_;
    return old;
  }
  bool operator==(const LandmarkObservationIteratorT &o) const { return position_ == o.position_; }
  bool operator!=(const LandmarkObservationIteratorT &o) const { return position_ != o.position_; }
  difference_type operator-(const LandmarkObservationIteratorT &o) const {
    return static_cast<difference_type>(position_) - static_cast<difference_type>(o.position_);
  }

 private:
  MapType *map_ = nullptr;
  int32_t keyFrameId_ = 0;
  std::size_t position_ = 0;
};
using LandmarkObservationIterator = LandmarkObservationIteratorT<false>;
using ConstLandmarkObservationIterator = LandmarkObservationIteratorT<true>;

// A map point's descriptors in the order they were added, as views whose
// descriptor pointer stays valid until that map point's store next changes.
class DescriptorIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = DescriptorObservationView;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = DescriptorObservationView;

  DescriptorIterator() = default;
  DescriptorIterator(const Map *map, int32_t mapPointId, std::size_t position)
      : map_(map), mapPointId_(mapPointId), position_(position) {}

  DescriptorObservationView operator*() const;
  DescriptorIterator &operator++() {
    ++position_;
    return *this;
  }
  DescriptorIterator operator++(int) {
    DescriptorIterator old = *this;
    ++position_;
    return old;
  }
  bool operator==(const DescriptorIterator &o) const { return position_ == o.position_; }
  bool operator!=(const DescriptorIterator &o) const { return position_ != o.position_; }
  difference_type operator-(const DescriptorIterator &o) const {
    return static_cast<difference_type>(position_) - static_cast<difference_type>(o.position_);
  }

 private:
  const Map *map_ = nullptr;
  int32_t mapPointId_ = 0;
  std::size_t position_ = 0;
};

class Map {
 public:
  Map() = default;
  Map(const Map &) = delete;
  Map &operator=(const Map &) = delete;
  virtual ~Map() = default;

  // Empties every record table, both observation graphs, the descriptor
  // stores and the prior's variable list; no pending key frame, not globally
  // aligned. The descriptor length and the prior's values stay.
  virtual void clear() = 0;

  // ---- Key frames ----
  // The key frame under construction, or null.
  virtual const KeyFrame *pendingKeyFrame() const = 0;
  virtual KeyFrame *pendingKeyFrame() = 0;
  // Starts the pending key frame: a fresh record with this id and empty
  // map-point and landmark lists. It is in no range or count until committed,
  // but takes observations, links and side records like a stored one.
  virtual KeyFrame *beginKeyFrame(int32_t id) = 0;
  // Removes everything made for the pending key frame (observations, the link
  // from its previous key frame, side records). Internal consistency error
  // when there is no pending key frame.
  virtual void discardPendingKeyFrame() = 0;
  // Stores a copy of the pending record under its id (overwriting an entry
  // with that id) and returns it. Internal consistency error when there is no
  // pending key frame.
  virtual KeyFrame &commitPendingKeyFrame() = 0;
  // The pending record when asked for and its id matches, else the stored key
  // frame (std::out_of_range when absent).
  virtual const KeyFrame &keyFrame(int32_t id, bool includePending = false) const = 0;
  virtual KeyFrame &keyFrame(int32_t id, bool includePending = false) = 0;
  // The same lookup, null when absent.
  virtual const KeyFrame *findKeyFrame(int32_t id, bool includePending = false) const = 0;
  virtual KeyFrame *findKeyFrame(int32_t id, bool includePending = false) = 0;
  // Removes the key frame with its observations and side records, and re-links
  // its successor to its previous key frame. A key frame linked on both sides
  // cannot be removed: internal consistency error, the map unchanged.
  virtual void removeKeyFrame(int32_t id, bool includePending = false) = 0;
  // Stored key frames, without the pending one.
  virtual std::size_t keyFrameCount() const = 0;
  // Creates (or resets) the stored entry, with empty lists.
  virtual KeyFrame &addKeyFrame(int32_t id) = 0;
  // Points `previous` of key frame id (the pending one included) at the stored
  // key frame previousId.
  virtual KeyFrame &setPreviousKeyFrame(int32_t id, int32_t previousId) = 0;
  // Ascending and descending id order.
  virtual Range<KeyFrameMap::const_iterator> keyFrames() const = 0;
  virtual Range<KeyFrameMap::iterator> keyFrames() = 0;
  virtual Range<KeyFrameMap::const_reverse_iterator> keyFramesReversed() const = 0;
  virtual Range<KeyFrameMap::reverse_iterator> keyFramesReversed() = 0;

  // ---- Cameras ----
  // An empty record (no model) unless one exists; an existing one keeps its
  // pose and model.
  virtual Camera &addCamera(int32_t id) = 0;
  virtual bool hasCamera(int32_t id) const = 0;
  virtual const Camera &camera(int32_t id) const = 0;
  virtual Camera &camera(int32_t id) = 0;
  virtual std::size_t cameraCount() const = 0;
  // Ascending id order.
  virtual Range<CameraMap::const_iterator> cameras() const = 0;
  virtual Range<CameraMap::iterator> cameras() = 0;
  // Destroys every camera with its model.
  virtual void clearCameras() = 0;

  // ---- Map points ----
  virtual bool hasMapPoint(int32_t id) const = 0;
  virtual const MapPoint &mapPoint(int32_t id) const = 0;
  virtual MapPoint &mapPoint(int32_t id) = 0;
  // Removes the map points with their observations and descriptors.
  virtual void removeMapPoint(int32_t id) = 0;
  virtual void removeMapPoints(const IdSet &ids) = 0;
  // Ascending id order.
  virtual Range<MapPointMap::const_iterator> mapPoints() const = 0;
  virtual Range<MapPointMap::iterator> mapPoints() = 0;
  virtual std::size_t mapPointCount() const = 0;
  // Creates the record unless it exists (an existing one keeps its position)
  // and gives it an empty observer set and an empty descriptor store.
  virtual MapPoint &addMapPoint(int32_t id) = 0;

  // ---- Observations ----
  // The key frame's observations in the order they were added.
  virtual Range<ConstObservationIterator> observations(int32_t keyFrameId) const = 0;
  virtual Range<ObservationIterator> observations(int32_t keyFrameId) = 0;
  // Removes all of the key frame's observations (its list stays, empty); map
  // points left without observers are removed.
  virtual void removeKeyFrameObservations(int32_t keyFrameId) = 0;
  virtual std::size_t observerCount(int32_t mapPointId) const = 0;
  // The observers' ids sorted ascending, in a scratch vector of the map that
  // the next call overwrites.
  virtual Span<const int32_t> observingKeyFrames(int32_t mapPointId) = 0;
  virtual const IdSet &observingKeyFrameSet(int32_t mapPointId) const = 0;
  // The ids of the map points the key frame observes, in the order added.
  virtual const std::vector<int32_t> &keyFrameMapPoints(int32_t keyFrameId) const = 0;
  virtual bool hasObservation(int32_t keyFrameId, int32_t mapPointId) const = 0;
  virtual const MapPointObservation &observation(int32_t keyFrameId, int32_t mapPointId) const = 0;
  virtual MapPointObservation &observation(int32_t keyFrameId, int32_t mapPointId) = 0;
  virtual MapPointObservation *findObservation(int32_t keyFrameId, int32_t mapPointId) = 0;
  virtual const MapPointObservation *findObservation(int32_t keyFrameId,
                                                     int32_t mapPointId) const = 0;
  // Creates the observation (defaults) unless it exists, sets its map-point
  // id, empties its key points and registers the key frame as an observer.
  // The map point enters the key frame's list once, however often it is
  // added. The caller fills depth, flag and key points.
  virtual MapPointObservation &addObservation(int32_t keyFrameId, int32_t mapPointId) = 0;
  // Removes the map point too when it loses its last observer.
  virtual void removeObservation(int32_t keyFrameId, int32_t mapPointId) = 0;

  // ---- Descriptors ----
  // True when the map point has descriptors; std::out_of_range without a
  // store (as for the other descriptor operations).
  virtual bool hasDescriptors(int32_t mapPointId) const = 0;
  virtual Range<DescriptorIterator> descriptors(int32_t mapPointId) const = 0;
  // The map point's store itself (length, key points, bytes, index list).
  virtual const DescriptorStore &descriptorStore(int32_t mapPointId) const = 0;
  // Creates the map point's store if absent and empties it.
  virtual void resetDescriptors(int32_t mapPointId) = 0;
  // Appends a descriptor (never merged) and sets the map's descriptor length.
  // A length other than that of the descriptors already in the map point's
  // store is an internal consistency error.
  virtual void addDescriptor(int32_t mapPointId, const DescriptorObservationBase &keyPoint,
                             const std::uint8_t *bytes, std::size_t length) = 0;
  virtual void addDescriptor(int32_t mapPointId, const DescriptorObservation &observation,
                             std::size_t length) = 0;
  // Makes other's store for this id an exact copy of this one's and sets
  // other's descriptor length to this map's.
  virtual void copyDescriptorsTo(int32_t mapPointId, Map &other) const = 0;

  // ---- Landmarks ----
  virtual bool hasLandmark(int32_t id) const = 0;
  // std::out_of_range when absent.
  virtual const Landmark &landmark(int32_t id) const = 0;
  virtual Landmark &landmark(int32_t id) = 0;
  // Creates the record unless it exists and gives it an empty observer set.
  virtual Landmark &addLandmark(int32_t id) = 0;
  // Removes the landmark and its entries in its observers' landmark lists.
  // Its observation records stay findable (hasLandmarkObservation) until
  // clear, but no landmark range reaches them.
  virtual void removeLandmark(int32_t id) = 0;
  virtual Range<LandmarkMap::const_iterator> landmarks() const = 0;
  virtual Range<LandmarkMap::iterator> landmarks() = 0;
  virtual std::size_t landmarkCount() const = 0;
  virtual Range<ConstLandmarkObservationIterator> landmarkObservations(
      int32_t keyFrameId) const = 0;
  virtual Range<LandmarkObservationIterator> landmarkObservations(int32_t keyFrameId) = 0;
  // The key frame's landmark list, (landmark id, camera index) in the order
  // added.
  virtual const std::vector<LandmarkKey> &keyFrameLandmarks(int32_t keyFrameId) const = 0;
  virtual std::size_t landmarkObserverCount(int32_t landmarkId) const = 0;
  virtual bool hasLandmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                      int32_t cameraIndex) const = 0;
  virtual const LandmarkObservation &landmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                                         int32_t cameraIndex) const = 0;
  virtual LandmarkObservation &landmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                                   int32_t cameraIndex) = 0;
  // Creates the record (defaults) unless it exists, sets landmark id and
  // camera index and registers the key frame as an observer; the pair enters
  // the key frame's landmark list once. The caller fills the detection.
  virtual LandmarkObservation &addLandmarkObservation(int32_t keyFrameId, int32_t landmarkId,
                                                      int32_t cameraIndex) = 0;
  // Drops the key frame's observations of the landmark (all cameras) from the
  // graph; removes the landmark when it has no observer left.
  virtual void removeLandmarkObservations(int32_t keyFrameId, int32_t landmarkId) = 0;

  // ---- Links and loop closures ----
  // A link of kind 0 unless one exists.
  virtual KeyFrameLink &addKeyFrameLink(int32_t earlierId, int32_t laterId) = 0;
  virtual const KeyFrameLink &keyFrameLink(int32_t earlierId, int32_t laterId) const = 0;
  virtual KeyFrameLink &keyFrameLink(int32_t earlierId, int32_t laterId) = 0;
  virtual KeyFrameLink *findKeyFrameLink(int32_t earlierId, int32_t laterId) = 0;
  virtual const KeyFrameLink *findKeyFrameLink(int32_t earlierId, int32_t laterId) const = 0;
  virtual bool hasKeyFrameLink(int32_t earlierId, int32_t laterId) const = 0;
  virtual void removeKeyFrameLink(int32_t earlierId, int32_t laterId) = 0;
  // In key order.
  virtual Range<LinkMap::const_iterator> keyFrameLinks() const = 0;
  virtual Range<LinkMap::iterator> keyFrameLinks() = 0;
  // Creates the closure (identity pose, zero covariance, weight 1) unless it
  // exists and sets both ids.
  virtual LoopClosure &addLoopClosure(int32_t fromId, int32_t toId) = 0;
  virtual bool hasLoopClosure(int32_t fromId, int32_t toId) const = 0;
  // std::out_of_range when absent; nothing is inserted.
  virtual LoopClosure &loopClosure(int32_t fromId, int32_t toId) = 0;
  virtual const LoopClosure &loopClosure(int32_t fromId, int32_t toId) const = 0;
  // The closures stored under fromId, ascending to-id; empty when none.
  virtual Range<LoopClosureMap::const_iterator> loopClosures(int32_t fromId) const = 0;
  virtual Range<LoopClosureMap::iterator> loopClosures(int32_t fromId) = 0;

  // ---- Per-key-frame side records ----
  // The key frame's variable list in insertion order (empty when none). An
  // entry reference stays valid until that list next changes.
  virtual Span<const KeyFrameVariable> keyFrameVariables(int32_t keyFrameId) const = 0;
  virtual Span<KeyFrameVariable> keyFrameVariables(int32_t keyFrameId) = 0;
  // Appends a default entry (type 0).
  virtual KeyFrameVariable &addKeyFrameVariable(int32_t keyFrameId) = 0;
  virtual void clearKeyFrameVariables(int32_t keyFrameId) = 0;
  // The first entry of the type, or null.
  virtual KeyFrameVariable *findKeyFrameVariable(int32_t keyFrameId, int32_t type) = 0;
  virtual const KeyFrameVariable *findKeyFrameVariable(int32_t keyFrameId, int32_t type) const = 0;
  // Removes every entry of the type, keeping the others' order.
  virtual void removeKeyFrameVariable(int32_t keyFrameId, int32_t type) = 0;
  virtual bool hasKeyFrameFeatures(int32_t keyFrameId) const = 0;
  virtual const KeyFrameFeatures &keyFrameFeatures(int32_t keyFrameId) const = 0;
  virtual KeyFrameFeatures &keyFrameFeatures(int32_t keyFrameId) = 0;
  // An empty record (kind 0) unless one exists.
  virtual KeyFrameFeatures &addKeyFrameFeatures(int32_t keyFrameId) = 0;
  // True when there was a record.
  virtual bool removeKeyFrameFeatures(int32_t keyFrameId) = 0;
  virtual bool hasKeyFrameExtras(int32_t keyFrameId) const = 0;
  virtual const KeyFrameExtras &keyFrameExtras(int32_t keyFrameId) const = 0;
  virtual KeyFrameExtras &keyFrameExtras(int32_t keyFrameId) = 0;
  // A zero record unless one exists.
  virtual KeyFrameExtras &addKeyFrameExtras(int32_t keyFrameId) = 0;
  // A zero record unless one exists.
  virtual KeyFrameImuState &addKeyFrameImuState(int32_t keyFrameId) = 0;
  virtual bool hasKeyFrameImuState(int32_t keyFrameId) const = 0;
  virtual const KeyFrameImuState &keyFrameImuState(int32_t keyFrameId) const = 0;
  virtual KeyFrameImuState &keyFrameImuState(int32_t keyFrameId) = 0;
  virtual std::size_t keyFrameImuStateCount() const = 0;

  // ---- Map-wide values ----
  // True when a map point coordinate, or a component of a stored or pending
  // key frame's pose, is NaN (infinities do not count).
  virtual bool hasNanValues() const = 0;
  // 0 for a new map, then the length of the last addDescriptor.
  virtual std::size_t descriptorLength() const = 0;
  virtual const MapPrior &prior() const = 0;
  virtual MapPrior &prior() = 0;
  virtual const std::vector<VariableId> &priorVariables() const = 0;
  // Copies both.
  virtual void setPrior(const MapPrior &prior, const std::vector<VariableId> &variables) = 0;
  // Empties the variable list; the values stay.
  virtual void clearPrior() = 0;
  virtual bool isGloballyAligned() const = 0;
  virtual void setGloballyAligned(bool aligned) = 0;
  // True when the prior's variable list is not empty.
  virtual bool hasPrior() const = 0;
};

// A new empty map.
std::unique_ptr<Map> createMap();

template <bool Const>
typename ObservationIteratorT<Const>::reference ObservationIteratorT<Const>::operator*() const {
  return map_->observation(keyFrameId_, map_->keyFrameMapPoints(keyFrameId_).at(position_));
}

template <bool Const>
typename LandmarkObservationIteratorT<Const>::reference
LandmarkObservationIteratorT<Const>::operator*() const {
  const LandmarkKey &key = map_->keyFrameLandmarks(keyFrameId_).at(position_);
  return map_->landmarkObservation(keyFrameId_, key.first, key.second);
}

}  // namespace slam
