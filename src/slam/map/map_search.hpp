// Neighbourhood queries over a SLAM map: covisible key frames (those sharing
// map points with a key frame), the map points they see, the key frames that
// follow one, the nearest key frame in space, and the full cross-reference
// check of a map.
//
// Every component that needs these queries owns its own MapSearch (made by
// createMapSearch). It keeps scratch containers between calls, so the covisibility
// queries allocate nothing once warm; for the same reason an instance is used
// by one thread and must not be re-entered from its own callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace slam {

class Map;
struct KeyFrame;

// A non-owning reference to a callable taking an int32 id; the callable must
// outlive the call it is passed to. Unlike std::function it never allocates.
class IdCallback {
 public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same<std::decay_t<F>, IdCallback>::value>>
  IdCallback(F &&f)  // NOLINT: implicit, so lambdas pass straight in
      : object_(const_cast<void *>(static_cast<const void *>(&f))),
        call_([](void *object, int32_t id) {
          (*static_cast<std::remove_reference_t<F> *>(object))(id);
        }) {}

  void operator()(int32_t id) const { call_(object_, id); }

 private:
  void *object_;
  void (*call_)(void *, int32_t);
};

class MapSearch {
 public:
  virtual ~MapSearch() = default;

  // Calls `callback` for every other key frame (pending one included) that
  // observes at least `minShared` of key frame `keyFrameId`'s map points, in
  // increasing id order.
  virtual void forEachCovisibleKeyFrame(const Map &map, int32_t keyFrameId, IdCallback callback,
                                        int32_t minShared) = 0;

  // Reports once each map point seen by a committed key frame covisible with
  // `keyFrame` (at least `minShared` shared map points), in increasing
  // covisible id and then list order. The key frame's own map points are
  // left out unless `includeOwn`.
  virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
                                           IdCallback callback, bool includeOwn,
                                           int32_t minShared) = 0;

  // Checks every cross-reference between key frames (and the pending one),
  // map points and observations; the first violation raises the internal
  // consistency error "Quorvex error: x:<line>". Changes nothing.
  virtual void fullConsistencyCheck(const Map &map) = 0;

  // Up to `maxCount` key frames with ids above `keyFrame`'s, in id order.
  virtual std::vector<KeyFrame *> keyFramesAfter(Map &map, const KeyFrame &keyFrame,
                                                 std::size_t maxCount) = 0;

  // The candidate (pending key frame included) whose cloud centre lies
  // strictly closest to the reference's and closer than `maxDistance`; the
  // earliest on ties. Candidates without a cloud and the reference's own id are
  // skipped; null when there is none, when maxDistance is negative or when
  // the reference has no cloud. A candidate id the map does not hold raises
  // std::out_of_range.
  virtual KeyFrame *nearestKeyFrame(Map &map, const std::vector<int32_t> &candidates,
                                    const KeyFrame &reference, float maxDistance) = 0;
};

std::unique_ptr<MapSearch> createMapSearch();

}  // namespace slam
