// The sample synchroniser: the meeting point of all sensor streams of a VIO
// run.
//
// Input threads push paired IMU samples, frame sets and auxiliary samples; the
// synchroniser releases them as a strictly time-ordered sequence of
// SyncedSample records, one per IMU sample, to one sample callback. Releasing
// runs on the synchroniser's own "vio" thread (vioThread) or, without it, on
// the thread that adds an IMU sample (or calls runOnWorker), one such thread
// at a time. Frame sets arriving faster than they are processed are thinned,
// optionally rate-limited, or (blockingFrameInput) make addFrameSet wait.
// Every frame set dropped is counted with its cause (frameDrops); a run of
// queue drops for one cause is warned about once, with its count when the
// cause changes and at the end.
//
// The synchroniser owns its queues and shares the queued frame sets and lidar
// scans with the caller. The parameter block must outlive it. All operations
// may be called from any thread; the callback runs without the synchroniser's
// lock held and must not destroy the synchroniser.
//
// An exception of the callback (or of a runOnWorker task) on the "vio" thread
// stops releasing; every later input call rethrows it. Without the thread it
// reaches the caller that triggered the release.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/frame_drops.hpp"
#include "odometry/sync/synced_sample.hpp"
#include "util/pose_sample.hpp"

namespace odometry {

struct Parameters;

class SampleSync {
 public:
  struct Trigger {
    double time = 0;
    // Always equal to time.
    double requestedTime = 0;
    // The caller's tag.
    int tag = 0;
  };

  // Receives each released record with the pose samples and triggers released
  // with it. Its result tells whether outputs are produced yet: triggers are
  // held until it first returns true.
  using Callback = std::function<bool(SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
                                      const std::vector<Trigger> &)>;

  // Starts the "vio" thread when vioThread is set. Throws for an empty
  // callback, a frame queue length of 0 and, with the thread, a non-empty
  // vioThreadCpuAffinity (CPU pinning is not supported).
  static std::unique_ptr<SampleSync> create(const Parameters &parameters, Callback callback);

  // Stops and joins the "vio" thread; a producer blocked in addFrameSet
  // leaves its wait.
  virtual ~SampleSync();

  virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
  // Without the "vio" thread, also releases everything that is ready.
  virtual void addImu(const ImuSample &sample) = 0;
  virtual void addBarometer(double time, double pressureHectopascals,
                            std::optional<double> temperatureKelvins) = 0;
  virtual void addMagnetometer(double time, const Eigen::Vector3d &values) = 0;
  // Stored with every later magnetometer sample.
  virtual void addWorldMagneticField(const Eigen::Vector3d &field) = 0;
  virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
  virtual void addAltitude(double time, float altitude) = 0;
  virtual void addHeading(double time, float heading) = 0;
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addPose(const slam::PoseSampleMaybeWgs &pose) = 0;
  virtual void addVelocity(const VelocitySample &sample) = 0;
  virtual void addSpeed(const SpeedSample &sample) = 0;
  // Frame time - shift = IMU time.
  virtual void setTimeShift(double shift) = 0;
  // Runs the task once on the releasing thread, under the synchroniser's
  // lock, even when no sample is ready; without the "vio" thread, at once on
  // the calling thread. With wait, returns after the task has run (so the
  // callback must not wait). The task must not call the synchroniser.
  virtual void runOnWorker(const std::function<void()> &task, bool wait) = 0;
  // The frame sets received so far: released, dropped and still queued.
  virtual FrameDrops frameDrops() const = 0;
};

}  // namespace odometry
