// The mapper: turns the SLAM map into the public mapping output after every
// SLAM step and hands it to an optional internal listener and to the output
// processor's mapper callback.
//
// It keeps one public key-frame record per SLAM key frame, built when the
// key frame is added and recomputed whenever SLAM moves it. Each output is a
// snapshot of all records; frame images go out only in the first output after
// their key frame was added and are released once that output has been
// delivered, so a long run does not keep every image.
//
// The SLAM driver creates the mapper and calls it on its own thread, one call
// at a time. The release of delivered images runs on the output processor's
// delivery thread; it and the SLAM thread's snapshot share a lock.
#pragma once

#include <functional>
#include <memory>

#include "quorvex/mapping.hpp"

namespace api {
class OutputProcessor;
}
namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

struct Mapper {
  // Sees every output before the output processor does. A mesh it returns is
  // made from that very output and goes out with it (and stays the newest).
  using Listener = std::function<std::shared_ptr<const reconstruction::Mesh>(
      std::shared_ptr<const quorvex::mapping::MapperOutput>)>;

  virtual ~Mapper() = default;

  // `keyFrame` was just committed to `map`; `frameSet` is its frame set, whose
  // first tracking frame has an image. A depth frame without a depth bitmap
  // raises "Quorvex error: no depth frame available" before anything changes.
  virtual void addKeyFrame(const Map &map, const KeyFrame &keyFrame,
                           const tracker::FrameSet &frameSet) = 0;
  // Finds moved and removed key frames and removed map points. Every key
  // frame of the map must have been added.
  virtual void updateKeyFrames(const Map &map) = 0;
  // The newest dense mesh; null keeps the previous one.
  virtual void updateMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
  // Builds and hands on one output (final: the last of the run).
  virtual void triggerCallback(bool final) = 0;
  // Waits until the final output was delivered (or dropped).
  virtual void waitForFinalOutput() = 0;
};

// `outputProcessor` (may be null: no callback) must outlive the mapper;
// `listener` may be empty. Only the camera layout of `frameSet` is used; every
// frame set of the run has the same layout.
std::unique_ptr<Mapper> createMapper(api::OutputProcessor *outputProcessor,
                                     Mapper::Listener listener,
                                     const tracker::FrameSet &frameSet);

}  // namespace slam
