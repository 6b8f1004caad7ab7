/*
 * Holds DebugPublisher's destructor and two default hooks that ignore what they are given.
 */
#include "odometry/debug/debug_publisher.hpp"

namespace odometry {

DebugPublisher::~DebugPublisher() = default;

void DebugPublisher::publishPoints(const std::vector<Eigen::Vector3f> &) {}

void DebugPublisher::publishPose(const Eigen::Matrix4f &) {}

}  // namespace odometry
