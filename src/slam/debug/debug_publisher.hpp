// An optional debug sink of the SLAM sides. The engine ships no
// implementation: components keep a borrowed pointer (null in ordinary use)
// and publish only while it is set, relying on nothing it does. Calls come
// from the thread of the publishing component and never overlap. Every
// operation does nothing by default, so a sink overrides what it wants.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/image/frame.hpp"

namespace util {
struct PointCloud;
}

namespace slam {

class Map;
struct MapPoint;

class DebugPublisher {
 public:
  // Counters of one loop-closure attempt: re-recognition fills the first ten,
  // the loop-closure optimiser the next five.
  struct CurrentLoopClosureStats {
    int64_t keyFrameMapPointsWithDescriptors = 0;
    int64_t candidateMapPoints = 0;
    int64_t descriptorMatches = 0;
    int64_t ransacInliers = 0;
    int64_t reprojectionMatches = 0;
    int64_t bestVotes = 0;
    int64_t verifiedMatches = 0;
    // Metres between the current key frame and the vote leader.
    double candidateDistance = 0.0;
    bool solvedByPnp = false;
    bool solvedByAlignment = false;
    bool optimizationRequested = false;
    int64_t pathLength = 0;
    bool optimizationFailed = false;
    bool consistencyCheckFailed = false;
    // Degrees.
    double maxTiltChange = 0.0;
    // Set only by the SLAM pipeline in its own copy.
    bool published = false;
  };

  // One ICP registration: the key frame it placed, its pose, the relative
  // pose before and after refinement, and the two clouds it used (may be
  // null).
  struct IcpStep {
    int keyFrameId = -1;
    Eigen::Matrix4d keyFramePose = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d priorRelativePose = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d relativePose = Eigen::Matrix4d::Identity();
    std::array<std::shared_ptr<void>, 2> clouds;
    bool success = false;
  };

  // Map-point flag bits of the synchronous driver's map picture.
  enum MapPointFlag : int {
    MAP_POINT_SINGLE_OBSERVER = 1 << 0,
    MAP_POINT_IN_SLICE = 1 << 1,
    MAP_POINT_FIXED = 1 << 2,
    MAP_POINT_DESCRIPTORS = 1 << 3,
    MAP_POINT_NEW_KEY_FRAME = 1 << 4,
    MAP_POINT_LOCAL_MAP = 1 << 5,
    MAP_POINT_KEY_FRAME_CREATOR = 1 << 6,
    MAP_POINT_RE_RECOGNISED = 1 << 7,
    MAP_POINT_POSE_OUTLIER = 1 << 9,
  };
  // Key-frame flag bits of the synchronous driver's map picture.
  enum KeyFrameFlag : int {
    KEY_FRAME_IN_SLICE = 1 << 0,
    KEY_FRAME_FIXED = 1 << 1,
    KEY_FRAME_DISCARDED = 1 << 2,
    KEY_FRAME_ODOMETRY_POSE = 1 << 4,
    KEY_FRAME_ANCHOR = 1 << 10,
    KEY_FRAME_ALL_FLAGS = (1 << 11) - 1,
  };
  // Debug channels of isChannelEnabled and publishImage.
  enum Channel : int {
    CHANNEL_RE_RECOGNITION = 4,
    CHANNEL_LOCAL_MAP_TRACKING = 5,
    CHANNEL_LOCALIZATION = 6,
    CHANNEL_KEY_FRAME_EXTRAS = 8,
  };

  virtual ~DebugPublisher();

  virtual bool isChannelEnabled(int channel);
  virtual void beginMap();
  virtual void publishMapPoint(int id, const MapPoint &mapPoint, int flags);
  virtual void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose, int flags);
  // Kinds: 0 previous key frame, 1 map-search neighbour, 2 re-recognition
  // candidate.
  virtual void publishKeyFrameLink(int firstId, int secondId, int kind);
  virtual void publishKeyFrameData(int id, const std::shared_ptr<void> &data);
  virtual void addKeyFramePointCloud(int id, const std::shared_ptr<util::PointCloud> &cloud);
  virtual void publishVelocityBiasState(int id, const Eigen::Vector3f &velocity,
                                        const Eigen::Vector3f &gyroscopeBias,
                                        const Eigen::Vector3f &accelerometerBias);
  // The ICP refinement against the previous key frame, of a re-recognition
  // candidate, and of proximity detection.
  virtual void addIcpStep(const IcpStep &step);
  virtual void addLoopClosureIcp(const IcpStep &step);
  virtual void addProximityIcp(const IcpStep &step);
  // Camera centre, map point and measured point of one optimiser term, its
  // cost, camera and outlier verdict.
  virtual void publishDebugObservation(const Eigen::Vector3d &cameraCentre,
                                       const Eigen::Vector3d &mapPoint,
                                       const Eigen::Vector3d &measuredPoint, float cost,
                                       int cameraId, bool outlier);
  virtual void publishLoopClosureLink(const Eigen::Vector3d &from, const Eigen::Vector3d &to,
                                      uint64_t colour);
  virtual void publishReRecognitionMatch(const cv::DMatch &match);
  // State of the loop-closure attempt: 0 started, 1 no candidates, 2 too few
  // matches after the global search, 3 too few reprojection matches, 4 the
  // verifying pose estimate failed, 5 too few votes, 6 refused, 7 closed.
  virtual void setReRecognitionState(int state);
  virtual void setLoopClosureStats(const CurrentLoopClosureStats &stats);
  virtual void publishAbsolutePosePrior(const Eigen::Vector3d &position,
                                        const Eigen::Matrix3d &positionCovariance, bool flag,
                                        const Eigen::Vector4d &orientation,
                                        const Eigen::Matrix3d &orientationCovariance,
                                        const Eigen::Matrix4d &keyFramePose);
  virtual void addLandmark(const Eigen::Matrix4d &landmarkPose);
  virtual void publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose,
                                          const Eigen::Matrix4d &observationPose, bool flag);
  virtual void publishImage(int channel, const cv::Mat &image);
  // The frame set's first auxiliary record and the frame set's number.
  virtual void setFrameSetItem(const tracker::FrameSet::AuxiliaryRecord &item, int number);
  virtual void publishFrames(const std::vector<const tracker::Frame *> &frames, int frameNumber);
  virtual void publishTrackingFrames(const std::vector<const tracker::Frame *> &frames,
                                     int keyFrameId);
  virtual void publishMap(const Map &map);
  virtual void endMap();
};

}  // namespace slam
