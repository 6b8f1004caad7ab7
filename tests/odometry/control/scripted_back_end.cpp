/*
 * Stands in for a real back end: samples are logged into a shared Script, and outputs are built
 * from the IMU time and the script's current state. The factory gives its back ends the same
 * Script, so the log carries on across restarts. A Latch lets a test hold a sample inside the
 * process hook.
 */
#include "scripted_back_end.hpp"

#include <chrono>

#include "tracker/image/frame.hpp"

namespace control_test_support {

odometry::BackEnd::ProcessResult ScriptedBackEnd::process(
    const odometry::SyncedSample &sample, const std::vector<slam::PoseSample> &poses,
    const odometry::AhrsOutput *, const std::optional<util::GnssConverter> &,
    std::shared_ptr<const vps::AltitudeService>, odometry::Output &output) {
  // Runs before the record is stored, so a sample blocked here is not yet in `processed`.
  if (script_->onProcess) script_->onProcess(sample);
  ProcessedRecord record;
  record.imuTime = sample.imu.time;
  record.hasFrame = static_cast<bool>(sample.frameSet);
  if (sample.frameSet) {
    record.frameTime = sample.frameSet->time;
    record.frameInputTime = sample.frameSet->inputTime;
  }
  record.altitude = sample.altitude;
  record.poseCount = poses.size();
  // Stored ahead of the early return, so samples without a frame set are logged too.
  script_->processed.push_back(record);
  if (!sample.frameSet && !script_->outputWithoutFrames) return NO_OUTPUT;
  output.time = sample.imu.time;
  output.trackingState = script_->state;
  output.setPosition(Eigen::Vector3d(sample.imu.time, 0, 0));
  output.setVelocity(Eigen::Vector3d(1, 0, 0));
  output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  if (sample.frameSet) output.tag = sample.frameSet->number;
  return OUTPUT;
}

odometry::BackEndFactory scriptedFactory(std::shared_ptr<Script> script, bool graph) {
  odometry::BackEndFactory factory;
  const auto make = [script, graph]() -> std::unique_ptr<odometry::BackEnd> {
    if (graph) return std::make_unique<ScriptedGraphBackEnd>(script);
    return std::make_unique<ScriptedBackEnd>(script);
  };
  factory.create = [make](const odometry::Parameters &, api::OutputProcessor *,
                          odometry::Barometer *) { return make(); };
  factory.restart = [script, make](std::unique_ptr<odometry::BackEnd> old, odometry::Barometer *,
                                   bool keepState) {
    Restart restart;
    restart.keepState = keepState;
    // Stays 0 when nothing has been processed yet.
    if (!script->processed.empty()) restart.lastProcessedImuTime = script->processed.back().imuTime;
    script->restarts.push_back(restart);
    // Destroyed before its successor is made, so across a restart backEndsAlive goes 1, 0, 1
    // rather than reaching 2.
    old.reset();
    return make();
  };
  return factory;
}

bool Latch::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes a wait after open() return true at once and ignores spurious wakeups.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return open_; });
}

}  // namespace control_test_support
