// A VIO control object that ignores every input: the base of the test and
// benchmark doubles, which override only what they observe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "odometry/control.hpp"

namespace quorvex_test {

// Each override has an empty body, apart from statusString, which returns an empty string. A
// double derived from this can therefore override one input and know that the others have no
// effect. Samples and frame sets passed as shared pointers are released when the call returns, so
// nothing is kept alive here. The override keywords make the build fail if a signature in
// odometry::Control changes, instead of leaving a method that is no longer called.
class NullControl : public odometry::Control {
 public:
  void connectDebugAPI(odometry::DebugAPI &) override {}
  std::string statusString() const override { return ""; }
  void restartSession(bool) override {}
  void addGyro(double, const Eigen::Vector3d &) override {}
  void addAcc(double, const Eigen::Vector3d &) override {}
  void addBarometer(double, double, std::optional<double>) override {}
  void addMagnetometer(double, const Eigen::Vector3d &) override {}
  void addWorldMagneticField(const Eigen::Vector3d &) override {}
  void addVelocity(double, const Eigen::Vector3d &, const Eigen::Matrix3d &) override {}
  void addSpeed(double, double, double) override {}
  void addLidar(std::shared_ptr<util::LidarSample>) override {}
  void addAltitude(double, float) override {}
  void addHeading(double, float) override {}
  void addVps(const odometry::VpsSample &) override {}
  void addPose(const slam::PoseSampleMaybeWgs &) override {}
  void pumpFrontEnd() override {}
  void addFrameSet(std::shared_ptr<tracker::FrameSet>) override {}
  void addTrigger(double, int) override {}
};

}  // namespace quorvex_test
