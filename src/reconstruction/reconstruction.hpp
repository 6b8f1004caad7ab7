// The dense reconstruction service as the SLAM driver sees it: it is handed
// mapper outputs (and, when asked, the newest key frame of each), rebuilds the
// mesh of the whole map on a worker thread of its own ("dense
// reconstruction"), one job at a time, and offers its latest mesh.
//
// There is no queue: `update` replaces the job with all key frames of one
// output, and the caller passes an output only while `isBusy` is false. A job
// that fails is reported as one "Quorvex ERROR: " line and dropped; the
// previous mesh stays. An error of the worker itself (or an exit of its
// thread) ends it; update, addKeyFrame and waitUntilDone then raise it. The
// driver owns the service (`create` returns null when
// `reconstructionEnabled` is off) and calls it from one thread; destroying it
// lets a running job finish and, with `meshSavePath` set, saves the latest
// mesh there, an empty one too (failures, and having no mesh to save, are
// reported, never thrown; a failed save also to the destroying thread's
// util::SaveFailureCollector). Published meshes are never changed while
// anyone holds them.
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
class SyncReconstruction;

class Reconstruction {
 public:
  virtual ~Reconstruction();
  // Makes all key frames of the output's map the next job, attaching the
  // colour frames kept by addKeyFrame to their key frames' frame sets (the
  // sets are shared with other holders of the output, which see the copy).
  virtual void update(std::shared_ptr<const quorvex::mapping::MapperOutput> output) = 0;
  // Keeps a deep copy of the key frame's colour frame for a later update; the
  // first copy for an id stays. A frame set without a colour frame is an
  // internal error.
  virtual void addKeyFrame(const quorvex::mapping::KeyFrame &keyFrame) = 0;
  // The latest mesh, null before the first job has finished.
  virtual std::shared_ptr<const Mesh> getMesh() = 0;
  // True from an update with key frames until its mesh is published (or its
  // job has failed).
  virtual bool isBusy() = 0;
  // Returns once isBusy is false or the worker has ended; polls every 20 ms.
  virtual void waitUntilDone() = 0;

  // Null when reconstructionEnabled is off. The parameter group must outlive
  // the service.
  static std::unique_ptr<Reconstruction> create(const odometry::ParametersSlam &parameters);
  // The service over a given engine, whatever the setting says.
  static std::unique_ptr<Reconstruction> create(const odometry::ParametersSlam &parameters,
                                                std::unique_ptr<SyncReconstruction> engine);
};

}  // namespace reconstruction
