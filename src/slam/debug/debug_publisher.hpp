// An optional debug sink of the SLAM sides. The engine ships no
// implementation: components keep a borrowed pointer (null in ordinary use)
// and publish only while it is set, relying on nothing it does. Calls come
// from the thread of the publishing component and never overlap. Every
// operation does nothing by default, so a sink overrides what it wants.
#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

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

  virtual ~DebugPublisher();

  virtual bool isChannelEnabled(int channel);
  virtual void beginMap();
  virtual void publishMapPoint(int id, const MapPoint &mapPoint, int flags);
  virtual void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose, int flags);
  virtual void publishKeyFrameLink(int firstId, int secondId, int kind);
  virtual void publishVelocityBiasState(int id, const Eigen::Vector3f &velocity,
                                        const Eigen::Vector3f &gyroscopeBias,
                                        const Eigen::Vector3f &accelerometerBias);
  virtual void publishLoopClosureLink(const Eigen::Vector3d &from, const Eigen::Vector3d &to,
                                      uint64_t colour);
  virtual void publishReRecognitionMatch(const cv::DMatch &match);
  // State of the loop-closure attempt: 0 started, 1 no candidates, 2 too few
  // matches after the global search, 3 too few reprojection matches, 4 the
  // verifying pose estimate failed, 5 too few votes, 6 refused, 7 closed.
  virtual void setReRecognitionState(int state);
  virtual void publishAbsolutePosePrior(const Eigen::Vector3d &position,
                                        const Eigen::Matrix3d &positionCovariance, bool flag,
                                        const Eigen::Vector4d &orientation,
                                        const Eigen::Matrix3d &orientationCovariance,
                                        const Eigen::Matrix4d &keyFramePose);
  virtual void publishLandmarkObservation(const Eigen::Matrix4d &landmarkPose,
                                          const Eigen::Matrix4d &observationPose, bool flag);
  virtual void publishImage(int channel, const cv::Mat &image);
  virtual void publishMap(const Map &map);
  virtual void endMap();
};

}  // namespace slam
