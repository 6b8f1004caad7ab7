// A scripted EKF-like back end for driving the control object: every
// released record with a frame set yields an output in the state the script
// holds at that moment (a body moving along x at 1 m/s, at x = the record's
// IMU time); everything the control object asks is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/control/back_end_factory.hpp"
#include "odometry/output/output.hpp"
#include "odometry/sync/synced_sample.hpp"

namespace control_test_support {

struct ProcessedRecord {
  double imuTime = 0;
  bool hasFrame = false;
  // The frame set's time on the IMU clock, and as given.
  double frameTime = 0;
  double frameInputTime = 0;
  std::optional<odometry::AltitudeSample> altitude;
  size_t poseCount = 0;
};

struct Restart {
  double lastProcessedImuTime = 0;
  bool keepState = false;
};

// Shared by the test and every back end the factory makes.
struct Script {
  // Tracking state of the next outputs.
  int state = 2;
  // Also produce outputs for records without a frame set.
  bool outputWithoutFrames = false;
  double timeShift = 0;
  // Called at the start of process, e.g. to block.
  std::function<void(const odometry::SyncedSample &)> onProcess;

  std::vector<ProcessedRecord> processed;
  std::vector<Restart> restarts;
  std::vector<double> triggerTimes;
  int backEndsMade = 0;
  int backEndsAlive = 0;
};

class ScriptedBackEnd final : public odometry::EkfBackEnd {
 public:
  explicit ScriptedBackEnd(std::shared_ptr<Script> script) : script_(std::move(script)) {
    ++script_->backEndsMade;
    ++script_->backEndsAlive;
  }
  ~ScriptedBackEnd() override { --script_->backEndsAlive; }

  void connectDebugAPI(odometry::DebugAPI &) override {}
  std::string statusString() const override { return "scripted"; }

  ProcessResult process(const odometry::SyncedSample &sample,
                        const std::vector<slam::PoseSample> &poses, const odometry::AhrsOutput *,
                        const std::optional<util::GnssConverter> &,
                        std::shared_ptr<const vps::AltitudeService>,
                        odometry::Output &output) override;

  bool needsInitialPose() const override { return false; }
  void initializeWithPose(const odometry::InitialPose &) override {}
  void outputAtTime(double time, odometry::Output &output, bool) override {
    script_->triggerTimes.push_back(time);
    output.setPosition(Eigen::Vector3d(time, 0, 0));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.trackingState = script_->state;
  }
  void setInitialState(const Eigen::Vector3d &, const Eigen::Vector4d &, int) override {}

  double timeShift() const override { return script_->timeShift; }
  int trackingState() const override { return 0; }
  bool isInitialized() const override { return true; }
  bool hasExternalPoseFix() const override { return false; }
  Eigen::Vector3d lastTrackedPosition() const override { return Eigen::Vector3d::Zero(); }
  Eigen::Vector4d orientation() const override { return Eigen::Vector4d(1, 0, 0, 0); }

 private:
  std::shared_ptr<Script> script_;
};

// The same without the EKF queries, like the factor-graph session.
class ScriptedGraphBackEnd final : public odometry::BackEnd {
 public:
  explicit ScriptedGraphBackEnd(std::shared_ptr<Script> script) : inner_(std::move(script)) {}
  void connectDebugAPI(odometry::DebugAPI &api) override { inner_.connectDebugAPI(api); }
  std::string statusString() const override { return inner_.statusString(); }
  ProcessResult process(const odometry::SyncedSample &sample,
                        const std::vector<slam::PoseSample> &poses, const odometry::AhrsOutput *a,
                        const std::optional<util::GnssConverter> &g,
                        std::shared_ptr<const vps::AltitudeService> s,
                        odometry::Output &output) override {
    return inner_.process(sample, poses, a, g, std::move(s), output);
  }
  bool needsInitialPose() const override { return false; }
  void initializeWithPose(const odometry::InitialPose &) override {}
  void outputAtTime(double time, odometry::Output &output, bool interpolate) override {
    inner_.outputAtTime(time, output, interpolate);
  }
  void setInitialState(const Eigen::Vector3d &, const Eigen::Vector4d &, int) override {}

 private:
  ScriptedBackEnd inner_;
};

// graph: make ScriptedGraphBackEnd instead.
odometry::BackEndFactory scriptedFactory(std::shared_ptr<Script> script, bool graph = false);

// Opens once; waiters block until then.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False on timeout.
  bool wait(double seconds);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace control_test_support
