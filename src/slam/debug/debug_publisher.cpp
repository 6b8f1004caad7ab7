#include "slam/debug/debug_publisher.hpp"

namespace slam {

DebugPublisher::~DebugPublisher() = default;
bool DebugPublisher::isChannelEnabled(int) { return false; }
void DebugPublisher::beginMap() {}
void DebugPublisher::publishMapPoint(int, const MapPoint &, int) {}
void DebugPublisher::publishKeyFrame(int, double, const Eigen::Matrix4d &, int) {}
void DebugPublisher::publishKeyFrameLink(int, int, int) {}
void DebugPublisher::publishVelocityBiasState(int, const Eigen::Vector3f &, const Eigen::Vector3f &,
                                              const Eigen::Vector3f &) {}
void DebugPublisher::publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &,
                                            uint64_t) {}
void DebugPublisher::publishReRecognitionMatch(const cv::DMatch &) {}
void DebugPublisher::setReRecognitionState(int) {}
void DebugPublisher::publishAbsolutePosePrior(const Eigen::Vector3d &, const Eigen::Matrix3d &,
                                              bool, const Eigen::Vector4d &,
                                              const Eigen::Matrix3d &, const Eigen::Matrix4d &) {}
void DebugPublisher::publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                                                bool) {}
void DebugPublisher::publishImage(int, const cv::Mat &) {}
void DebugPublisher::publishMap(const Map &) {}
void DebugPublisher::endMap() {}

}  // namespace slam
