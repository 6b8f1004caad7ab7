// A scripted factor-graph odometry for the session tests: it records what the
// session hands over and answers from a script, and a guard that registers
// its factory for the length of a test.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/output/output.hpp"
#include "odometry/slam/slam_aft.hpp"
#include "odometry/slam/slam_aft_factory.hpp"

namespace aft_test {

// Shared by the test and every fake the factory makes (a restart makes a new
// one).
struct Script {
  // beginStep opens a key frame for every sample with a frame.
  bool openKeyFrames = true;
  // process produces an output.
  bool produce = true;
  // What process writes into the output (trail, points, status, pose).
  odometry::Output answer;
  Eigen::Vector3d predictedPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d predictedOrientation = Eigen::Vector4d(1, 0, 0, 0);

  int created = 0;
  std::vector<slam::SlamAft::ImuInput> samples;
  std::vector<slam::SlamAft::Input> inputs;
  // The debug API handed to the factory.
  std::vector<const odometry::DebugAPI *> debugApis;
};

class FakeSlamAft : public slam::SlamAft {
 public:
  explicit FakeSlamAft(Script &script) : script_(script) {}

  bool beginStep(const ImuInput &sample, Eigen::Vector3d &predictedPosition,
                 Eigen::Vector4d &predictedOrientation) override {
    script_.samples.push_back(sample);
    if (!sample.hasFrame || !script_.openKeyFrames) return false;
    predictedPosition = script_.predictedPosition;
    predictedOrientation = script_.predictedOrientation;
    return true;
  }

  bool process(const Input &input, odometry::Output &output) override {
    script_.inputs.push_back(input);
    if (!script_.produce) return false;
    output = script_.answer;
    return true;
  }

 private:
  Script &script_;
};

// Registers a factory of fakes (or, with null, a factory that makes none)
// and restores the previous factory on destruction.
class FactoryGuard {
 public:
  explicit FactoryGuard(Script *script) {
    previous_ = odometry::registerSlamAftFactory(
        [script](const odometry::Parameters &, api::OutputProcessor *,
                 odometry::DebugAPI *debugApi) -> std::unique_ptr<slam::SlamAft> {
          if (!script) return nullptr;
          ++script->created;
          script->debugApis.push_back(debugApi);
          return std::make_unique<FakeSlamAft>(*script);
        });
  }
  ~FactoryGuard() { odometry::registerSlamAftFactory(std::move(previous_)); }
  FactoryGuard(const FactoryGuard &) = delete;
  FactoryGuard &operator=(const FactoryGuard &) = delete;

 private:
  odometry::SlamAftFactory previous_;
};

}  // namespace aft_test
