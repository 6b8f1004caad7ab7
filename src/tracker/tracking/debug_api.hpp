// The record through which an application connects a debugging sink to a VIO
// run. The engine ships no sink: components keep the pointer they are given,
// publish only while it is set, and rely on nothing it does.
//
// The record's first data member is the odometry's publisher (may be null;
// not owned). The trackers also hand each frame set's tracks to
// publishTracks, which does nothing unless an application overrides it, so a
// caller may pass a plain record. With mapping on, the SLAM side asks for its
// own publisher (slamPublisher) and hands over each new mesh (publishMesh);
// both do nothing by default.
#pragma once

#include <memory>
#include <vector>

#include "tracker/tracking/feature.hpp"

namespace reconstruction {
struct Mesh;
}
namespace slam {
class DebugPublisher;
}

namespace odometry {

class DebugPublisher;

class DebugAPI {
 public:
  DebugAPI() = default;
  explicit DebugAPI(DebugPublisher *publisher) : publisher(publisher) {}
  virtual ~DebugAPI() = default;

  // Receives the tracks of one frame set; called on the tracking thread.
  virtual void publishTracks(const std::vector<tracker::Feature> &tracks) { (void)tracks; }
  // The publisher of the SLAM map (may be null); not owned.
  virtual slam::DebugPublisher *slamPublisher() { return nullptr; }
  // The latest reconstructed mesh; called on the odometry's thread.
  virtual void publishMesh(std::shared_ptr<const reconstruction::Mesh> mesh) { (void)mesh; }

  DebugPublisher *publisher = nullptr;
};

}  // namespace odometry
