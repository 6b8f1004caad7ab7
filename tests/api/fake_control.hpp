// A VIO control object that records what the API hands it, and a fixture
// that installs it for every Vio built during a test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.hpp"
#include "odometry/control.hpp"
#include "tracker/image/frame.hpp"
#include "util/lidar_sample.hpp"
#include "util/pose_sample.hpp"

namespace api_test {

// Must outlive each control that writes to it, because FakeControl keeps only a reference. All Vio
// objects built in one test share the fixture's log, so calls, counts and frame sets add up across
// them until the test resets them.
struct ControlLog {
  std::vector<std::string> calls;
  std::vector<slam::PoseSampleMaybeWgs> poses;
  std::vector<std::optional<double>> temperatures;
  // Filled only while keepFrameSets is set. The shared pointers then keep the frames alive after
  // addFrameSet has returned, so a test can inspect them later.
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
  // Frame sets are released at once unless this is set.
  bool keepFrameSets = false;
  // Goes up on each addFrameSet call, also when the sets themselves are not kept.
  int frameSetCount = 0;
  // The callback handed over with the latest build; a later build in the same test overwrites it.
  std::function<void(const odometry::Output &)> outputCallback;
  // Run inside addFrameSet (after it was logged) and inside the destructor.
  std::function<void()> onFrameSet;
  std::function<void()> onDestroy;

  // Compares whole names: for the calls addGyro, addAcc, addGyro it gives 2 for "addGyro" and 0
  // for a name that was not logged.
  int count(const std::string &name) const {
    int n = 0;
    for (const std::string &call : calls) n += call == name;
    return n;
  }
};

class FakeControl : public odometry::Control {
 public:
  explicit FakeControl(ControlLog &log) : log_(log) {}
  // The hook runs while the log is still reachable, so the log has to exist until the last Vio of
  // the test is gone.
  ~FakeControl() override {
    if (log_.onDestroy) log_.onDestroy();
  }
  void connectDebugAPI(odometry::DebugAPI &) override {}
  std::string statusString() const override { return "fake"; }
  void restartSession(bool) override {}
  void addGyro(double, const Eigen::Vector3d &) override { log_.calls.push_back("addGyro"); }
  void addAcc(double, const Eigen::Vector3d &) override { log_.calls.push_back("addAcc"); }
  // An absent temperature is stored too, as an empty optional, so entry i belongs to the i-th
  // addBarometer call.
  void addBarometer(double, double, std::optional<double> t) override {
    log_.calls.push_back("addBarometer");
    log_.temperatures.push_back(t);
  }
  void addMagnetometer(double, const Eigen::Vector3d &) override {
    log_.calls.push_back("addMagnetometer");
  }
  void addWorldMagneticField(const Eigen::Vector3d &) override {
    log_.calls.push_back("addWorldMagneticField");
  }
  void addVelocity(double, const Eigen::Vector3d &, const Eigen::Matrix3d &) override {
    log_.calls.push_back("addVelocity");
  }
  void addSpeed(double, double, double) override { log_.calls.push_back("addSpeed"); }
  void addLidar(std::shared_ptr<util::LidarSample>) override { log_.calls.push_back("addLidar"); }
  void addAltitude(double, float) override { log_.calls.push_back("addAltitude"); }
  void addHeading(double, float) override { log_.calls.push_back("addHeading"); }
  // Throws and logs nothing, unlike the other sensor inputs, so a test that feeds VPS samples has
  // to expect the exception.
  void addVps(const odometry::VpsSample &) override {
    throw std::runtime_error("Quorvex error: VPS integration is not supported in this build");
  }
  void addPose(const slam::PoseSampleMaybeWgs &pose) override {
    log_.calls.push_back("addPose");
    log_.poses.push_back(pose);
  }
  void pumpFrontEnd() override { log_.calls.push_back("pumpFrontEnd"); }
  // The name, the count and the kept set are all in the log before the hook runs, so the hook can
  // look at the set that triggered it.
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
    log_.calls.push_back("addFrameSet");
    ++log_.frameSetCount;
    if (log_.keepFrameSets) log_.frameSets.push_back(std::move(frameSet));
    if (log_.onFrameSet) log_.onFrameSet();
  }
  void addTrigger(double, int) override { log_.calls.push_back("addTrigger"); }

 private:
  ControlLog &log_;
};

// Uses fx for both focal lengths and fixes the image at 64 x 48. tx is the x translation of
// imuToCamera, which sets two cameras apart.
inline nlohmann::json cameraJson(double fx, double cx, double cy, double tx = 0) {
  return {{"imuToCamera", {{1, 0, 0, tx}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
          {"model", "pinhole"},
          {"focalLengthX", fx},
          {"focalLengthY", fx},
          {"principalPointX", cx},
          {"principalPointY", cy},
          {"imageWidth", 64},
          {"imageHeight", 48}};
}

// Both cameras have focal length 50 and the principal point (32, 24), the middle of a 64 x 48
// image. They differ only in the x translation, 0 against -0.1.
inline std::string stereoCalibration() {
  return nlohmann::json{{"cameras", {cameraJson(50, 32, 24), cameraJson(50, 32, 24, -0.1)}}}
      .dump();
}

class ApiFixture : public testing::Test {
 protected:
  // The installed factory captures this fixture, so it must not stay in place after the test. The
  // factory it replaces is kept and put back by TearDown.
  void SetUp() override {
    previous_ = api::InternalAPIImplementation::setControlFactory(
        [this](const odometry::Parameters &, const std::function<void(const odometry::Output &)> &cb,
               api::OutputProcessor *) {
          log_.outputCallback = cb;
          return std::make_unique<FakeControl>(log_);
        });
  }
  void TearDown() override { api::InternalAPIImplementation::setControlFactory(previous_); }

  // An empty folder leaves recording unconfigured, and recordingOnly reaches the builder only when
  // true, so the defaults of the builder hold otherwise.
  std::unique_ptr<quorvex::Vio> build(const std::string &yaml,
                                      const std::string &calibration = stereoCalibration(),
                                      const std::string &recordingFolder = "",
                                      bool recordingOnly = false) {
    auto builder = quorvex::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(calibration);
    if (!recordingFolder.empty()) builder.setRecordingFolder(recordingFolder);
    if (recordingOnly) builder.setRecordingOnly(true);
    return builder.build();
  }

  // A cast to a reference throws std::bad_cast on a wrong type instead of giving null. The result
  // is valid only as long as the Vio is.
  static api::InternalAPIImplementation &impl(const std::unique_ptr<quorvex::Vio> &vio) {
    return dynamic_cast<api::InternalAPIImplementation &>(*vio);
  }

  ControlLog log_;
  api::InternalAPIImplementation::ControlFactory previous_;
};

}  // namespace api_test
