// The dense reconstruction as the SLAM driver sees it: it is handed mapper
// outputs (and, when asked, the newest key frame of each), fuses them into a
// mesh in the background and offers its latest mesh.
//
// The driver owns the object it creates; `create` returns null when the
// reconstruction setting is off. update and addKeyFrame come from the SLAM
// thread (the mapper's output path), the mesh may be read from any thread.
#pragma once

#include <memory>

namespace odometry {
struct ParametersSlam;
}
namespace quorvex {
namespace mapping {
struct KeyFrame;
struct MapperOutput;
}  // namespace mapping
}  // namespace quorvex

namespace reconstruction {

struct Mesh;

class Reconstruction {
 public:
  virtual ~Reconstruction() = default;
  // Takes the newest state of the map.
  virtual void update(std::shared_ptr<const quorvex::mapping::MapperOutput> output) = 0;
  virtual void addKeyFrame(std::shared_ptr<const quorvex::mapping::KeyFrame> keyFrame) = 0;
  // The latest mesh, null before the first.
  virtual std::shared_ptr<const Mesh> mesh() const = 0;
  // True while an update is being fused.
  virtual bool isBusy() const = 0;
  // Returns once the update in progress is fused.
  virtual void waitUntilDone() = 0;

  // Null when reconstructionEnabled is off.
  static std::unique_ptr<Reconstruction> create(const odometry::ParametersSlam &parameters);
};

}  // namespace reconstruction
