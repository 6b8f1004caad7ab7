/*
 * Gives each operation of the debug sink a default that does nothing, so a concrete sink overrides
 * just the ones it needs. The defaults read no argument and keep no state, so they impose no call
 * order and accept null shared pointers. Overrides receive borrowed data, and must copy whatever
 * they want to keep after the call returns.
 */
#include "slam/debug/debug_publisher.hpp"

#include "util/point_cloud.hpp"

namespace slam {

// Virtual, so deleting a sink through a base pointer runs the derived destructor.
DebugPublisher::~DebugPublisher() = default;
// The one operation with a result: a sink that does not override it reports every channel as
// disabled, whatever the number.
bool DebugPublisher::isChannelEnabled(int) { return false; }
void DebugPublisher::beginMap() {}
void DebugPublisher::publishMapPoint(int, const MapPoint &, int) {}
void DebugPublisher::publishKeyFrame(int, double, const Eigen::Matrix4d &, int) {}
void DebugPublisher::publishKeyFrameLink(int, int, int) {}
void DebugPublisher::publishKeyFrameData(int, const std::shared_ptr<void> &) {}
void DebugPublisher::addKeyFramePointCloud(int, const std::shared_ptr<util::PointCloud> &) {}
void DebugPublisher::addIcpStep(const IcpStep &) {}
void DebugPublisher::addLoopClosureIcp(const IcpStep &) {}
void DebugPublisher::addProximityIcp(const IcpStep &) {}
void DebugPublisher::publishDebugObservation(const Eigen::Vector3d &, const Eigen::Vector3d &,
                                             const Eigen::Vector3d &, float, int, bool) {}
void DebugPublisher::setLoopClosureStats(const CurrentLoopClosureStats &) {}
void DebugPublisher::addLandmark(const Eigen::Matrix4d &) {}
void DebugPublisher::setFrameSetItem(const tracker::FrameSet::AuxiliaryRecord &, int) {}
// The vector holds raw pointers, so copying it in an override does not keep the frames alive; the
// same goes for publishTrackingFrames.
void DebugPublisher::publishFrames(const std::vector<const tracker::Frame *> &, int) {}
void DebugPublisher::publishTrackingFrames(const std::vector<const tracker::Frame *> &, int) {}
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
