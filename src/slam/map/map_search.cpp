/*
 * Answers neighbourhood queries by walking the map's links both ways, from a key frame to its map
 * points and from a point back to its observers. The second-neighbour query is built on the
 * covisibility query, and the consistency check runs it for each committed key frame. Both queries
 * work in scratch members that the next call overwrites, so a callback that starts another one on
 * the same instance would disturb the loop still running.
 */
#include "slam/map/map_search.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

// A set of int32 ids that empties in constant time and keeps its table
// between uses: open addressing with linear probing, each slot stamped with
// the generation that filled it.
class ScratchIdSet {
 public:
  void clear() {
    ++generation_;
    size_ = 0;
    if (generation_ == 0) {
      // The stamps wrapped around: old ones could look current again.
      std::fill(slots_.begin(), slots_.end(), Slot{});
      // A default Slot carries stamp 0, so 0 must not become the current generation, or untouched
      // slots would count as holding id 0.
      generation_ = 1;
    }
  }

  // True when the id was not in the set yet.
  bool insert(int32_t id) {
    // Keeps at least half the slots free, which is what ends the probe loops. A table of 64 takes
    // 32 ids; the next insert finds 66 > 64 and doubles it, even when its id is already present.
    if (2 * (size_ + 1) > slots_.size()) grow();
    return place(id);
  }

  bool contains(int32_t id) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      const Slot &slot = slots_[i];
      // Ids are not removed singly within a generation, so a stale slot proves the id was not
      // placed further along.
      if (slot.generation != generation_) return false;
      if (slot.id == id) return true;
    }
  }

 private:
  struct Slot {
    int32_t id = 0;
    std::uint32_t generation = 0;
  };

  // Fibonacci hashing: the high half of the product spreads every input bit.
  static std::size_t hash(int32_t id) {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id)) * 0x9E3779B97F4A7C15ull) >> 32);
  }

  bool place(int32_t id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      Slot &slot = slots_[i];
      if (slot.generation != generation_) {
        slot.id = id;
        slot.generation = generation_;
        ++size_;
        return true;
      }
      if (slot.id == id) return false;
    }
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    // The size stays a power of two (64, 128, 256), as masking with size - 1 requires.
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{});
    const std::uint32_t current = generation_;
    size_ = 0;
    for (const Slot &slot : old) {
      // Only ids of the current generation move over; place counts them again, hence the reset of
      // size_.
      if (slot.generation == current) place(slot.id);
    }
  }

  std::vector<Slot> slots_;
  std::uint32_t generation_ = 1;
  std::size_t size_ = 0;
};

class MapSearchImpl : public MapSearch {
 public:
  void forEachCovisibleKeyFrame(const Map &map, int32_t keyFrameId, IdCallback callback,
                                int32_t minShared) override {
    // The counter: every (other) observer of every map point, sorted, so that
    // runs of equal ids are the shared counts in increasing id order.
    observers_.clear();
    for (const int32_t m : map.keyFrameMapPoints(keyFrameId)) {
      for (const int32_t c : map.observingKeyFrameSet(m)) {
        if (c != keyFrameId) observers_.push_back(c);
      }
    }
    std::sort(observers_.begin(), observers_.end());
    for (std::size_t i = 0; i < observers_.size();) {
      std::size_t j = i + 1;
      while (j < observers_.size() && observers_[j] == observers_[i]) ++j;
      // With sorted observers 3, 3, 5, 7, 7, 7 and minShared 2, the runs have lengths 2, 1 and 3,
      // so 3 and 7 are reported. A minShared of 0 acts like 1, since an id without a run is not
      // seen here.
      if (static_cast<int64_t>(j - i) >= minShared) callback(observers_[i]);
      i = j;
    }
  }

  void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame, IdCallback callback,
                                   bool includeOwn, int32_t minShared) override {
    visited_.clear();
    if (!includeOwn) {
      // Marking the key frame's own points as visited beforehand makes the insert below fail for
      // them, so they are not reported.
      for (const int32_t m : map.keyFrameMapPoints(keyFrame.id)) visited_.insert(m);
    }
    auto visit = [&](int32_t c) {
      // Only committed key frames; the pending one is skipped.
      if (map.findKeyFrame(c) == nullptr) return;
      for (const int32_t m : map.keyFrameMapPoints(c)) {
        if (visited_.insert(m)) callback(m);
      }
    };
    forEachCovisibleKeyFrame(map, keyFrame.id, visit, minShared);
  }

  void fullConsistencyCheck(const Map &map) override {
    const KeyFrame *pending = map.pendingKeyFrame();
    const KeyFrame *first = nullptr;
    const KeyFrame *before = nullptr;
    // The checks below require the committed key frames to form one chain in map order: the first
    // has no previous, and each later one points to its immediate predecessor.
    if (!map.keyFrames().empty()) first = &map.keyFrames().begin()->second;
    for (const auto &entry : map.keyFrames()) {
      const KeyFrame &keyFrame = entry.second;
      QUORVEX_ASSERT(keyFrame.id == entry.first);
      for (const int32_t m : map.keyFrameMapPoints(keyFrame.id)) {
        QUORVEX_ASSERT(map.hasMapPoint(m));
        QUORVEX_ASSERT(map.hasObservation(keyFrame.id, m));
      }
      findSecondNeighborMapPoints(
          map, keyFrame, [&map](int32_t m) { QUORVEX_ASSERT(map.hasMapPoint(m)); }, true, 1);
      if (keyFrame.previous != nullptr) {
        const KeyFrame &previous = *keyFrame.previous;
        QUORVEX_ASSERT(previous.id < keyFrame.id);
        // Written so that a NaN time fails.
        QUORVEX_ASSERT(keyFrame.time >= previous.time);
        // Compares addresses, not just ids, so a link to a copy or to a replaced key frame fails
        // too.
        QUORVEX_ASSERT(map.findKeyFrame(previous.id) == &previous);
        QUORVEX_ASSERT(&keyFrame != first);
        QUORVEX_ASSERT(before == &previous);
      } else {
        QUORVEX_ASSERT(&keyFrame == first);
      }
      before = &keyFrame;
    }

    if (pending != nullptr) {
      for (const int32_t m : map.keyFrameMapPoints(pending->id)) {
        QUORVEX_ASSERT(map.hasMapPoint(m));
        QUORVEX_ASSERT(map.hasObservation(pending->id, m));
      }
      if (pending->previous != nullptr) {
        QUORVEX_ASSERT(map.findKeyFrame(pending->previous->id) == pending->previous);
        // After the loop, before is the last committed key frame, the only one a pending key frame
        // may follow.
        QUORVEX_ASSERT(pending->previous == before);
      } else {
        QUORVEX_ASSERT(map.keyFrameCount() == 0);
      }
    }

    // The reverse direction: each observer of a point must exist and list that point exactly once.
    for (const auto &entry : map.mapPoints()) {
      const MapPoint &point = entry.second;
      QUORVEX_ASSERT(point.id == entry.first);
      for (const int32_t k : map.observingKeyFrameSet(point.id)) {
        QUORVEX_ASSERT(map.findKeyFrame(k) != nullptr || (pending != nullptr && pending->id == k));
        const std::vector<int32_t> &list = map.keyFrameMapPoints(k);
        const auto count = std::count(list.begin(), list.end(), point.id);
        // Tested apart from the count == 1 check, so the line in the error tells a duplicate entry
        // from a missing one.
        QUORVEX_ASSERT(count <= 1);
        QUORVEX_ASSERT(&map.mapPoint(point.id) == &point);
        QUORVEX_ASSERT(count == 1);
      }
    }
  }

  std::vector<KeyFrame *> keyFramesAfter(Map &map, const KeyFrame &keyFrame,
                                         std::size_t maxCount) override {
    std::vector<KeyFrame *> result;
    if (maxCount == 0) return result;
    for (auto &entry : map.keyFrames()) {
      if (entry.first <= keyFrame.id) continue;
      result.push_back(&entry.second);
      // Stopping early gives the nearest following ids because the map iterates in increasing id
      // order.
      if (result.size() >= maxCount) break;
    }
    return result;
  }

  KeyFrame *nearestKeyFrame(Map &map, const std::vector<int32_t> &candidates,
                            const KeyFrame &reference, float maxDistance) override {
    // A negative distance must be refused here, because squaring would turn -2 into a valid limit
    // of 4.
    if (maxDistance < 0.0f || candidates.empty()) return nullptr;
    // No cloud, no position to compare with.
    if (reference.pointCloud == nullptr) return nullptr;
    const Eigen::Vector3d origin = cloudCentre(reference);
    // Distances are compared squared. With maxDistance 2 the limit is 4: a candidate at exactly 4
    // is refused, and of two at 2.25 the first stays, since the second is not smaller.
    float best = maxDistance * maxDistance;
    KeyFrame *result = nullptr;
    for (const int32_t id : candidates) {
      if (id == reference.id) continue;
      KeyFrame &candidate = map.keyFrame(id, true);
      if (candidate.pointCloud == nullptr) continue;
      const float d = static_cast<float>((cloudCentre(candidate) - origin).squaredNorm());
      if (d < best) {
        best = d;
        result = &candidate;
      }
    }
    return result;
  }

 private:
  // Moves the cloud's centroid by the key frame's pose into map coordinates, so centres of
  // different key frames can be compared. Callers must have checked that pointCloud is not null.
  static Eigen::Vector3d cloudCentre(const KeyFrame &keyFrame) {
    return keyFrame.pose.rotationMatrix() * keyFrame.pointCloud->centroid.cast<double>() +
           keyFrame.pose.translation;
  }

  std::vector<int32_t> observers_;
  ScratchIdSet visited_;
};

}  // namespace

std::unique_ptr<MapSearch> createMapSearch() { return std::make_unique<MapSearchImpl>(); }

}  // namespace slam
