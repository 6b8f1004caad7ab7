// The public frame set of a mapping key frame over the engine's frame set,
// with the depth-alignment and undistortion services. The mapper (mapper.hpp)
// makes one per key frame, fills the frames' poses, features and markers, and
// hands out clones; it keeps the original to update it.
//
// The aligners and undistorters are shared by every wrapper of a run, keyed
// by camera object, and guarded, so the services may be called from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "quorvex/mapping.hpp"
#include "slam/mapper/aligner.hpp"
#include "slam/mapper/undistorter.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

// A map of shared, built-once values under a lock.
template <typename Key, typename Value>
class LockedCache {
 public:
  // The value under `key`; made by `make` (under the lock) when absent.
  std::shared_ptr<const Value> get(const Key &key,
                                   const std::function<std::shared_ptr<const Value>()> &make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, make()).first;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<const Value>> entries_;
};

// One aligner per target camera object.
using AlignerCache = LockedCache<std::shared_ptr<const quorvex::Camera>, Aligner>;
// One undistorter per camera object, image width, height and bytes per
// channel: frames of one camera in another size or format get their own.
using UndistorterKey = std::tuple<std::shared_ptr<const quorvex::Camera>, int, int, int>;
using UndistorterCache = LockedCache<UndistorterKey, Undistorter>;

// The key frame's motion in its body coordinates.
struct KeyFrameMotion {
  quorvex::Vector3d angularVelocity;
  quorvex::Vector3d velocity;
};

class FrameSetWrapper : public quorvex::mapping::FrameSet {
 public:
  // Frames for the primary image, its colour image, the depth image and a
  // second camera's own image, each where the engine frame set has one, with
  // zero poses. Cameras may be null.
  FrameSetWrapper(const tracker::FrameSet &frameSet,
                  std::shared_ptr<const quorvex::Camera> primaryCamera,
                  std::shared_ptr<const quorvex::Camera> secondaryCamera,
                  std::shared_ptr<const quorvex::Camera> depthCamera, bool depthOnPrimary,
                  std::shared_ptr<AlignerCache> alignerCache,
                  std::shared_ptr<UndistorterCache> undistorterCache,
                  const KeyFrameMotion &keyFrameMotion);

  // The same set with copies of its frames, which later changes of this set
  // do not reach. The caches stay shared.
  std::shared_ptr<FrameSetWrapper> clone() const;

  // The depth frame itself when the depth image is registered to the primary
  // camera and the target is of that camera and size.
  std::shared_ptr<quorvex::mapping::Frame> getAlignedDepthFrame(
      std::shared_ptr<quorvex::mapping::Frame> targetFrame) override;
  std::shared_ptr<quorvex::mapping::Frame> getUndistortedFrame(
      std::shared_ptr<quorvex::mapping::Frame> frame) override;

  bool depthOnPrimary() const { return depthOnPrimary_; }
  const KeyFrameMotion &keyFrameMotion() const { return keyFrameMotion_; }

 private:
  FrameSetWrapper() = default;

  bool depthOnPrimary_ = false;
  std::shared_ptr<AlignerCache> alignerCache_;
  std::shared_ptr<UndistorterCache> undistorterCache_;
  KeyFrameMotion keyFrameMotion_;
};

}  // namespace slam
