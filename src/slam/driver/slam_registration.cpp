// Makes the asynchronous SLAM the one the odometry's SLAM handler creates.
#include "odometry/slam/slam_factory.hpp"
#include "slam/driver/async_slam.hpp"

namespace slam {
namespace {

const bool asyncSlamRegistered = [] {
  odometry::registerSlamFactory(
      [](const odometry::Parameters &parameters, api::OutputProcessor *outputProcessor) {
        return createAsyncSlam(parameters, outputProcessor);
      });
  return true;
}();

}  // namespace
}  // namespace slam
