// Re-recognition: decides whether a new key frame shows a place the map
// already holds from an earlier pass, which older key frame that is, and
// which older map points are the same points as the new key frame's. Its
// answer feeds loop closure; the same object also relocalises a key frame
// against a whole map.
//
// Stages: collect candidate map points outside the key frame's covisible
// neighbourhood (and at least `reRecognitionMinTimeGap` seconds away), match
// them (at the key frame's own pose by reprojection, or globally by
// descriptors plus a robust pose estimate), verify by a second reprojection
// search and pose estimate, and vote for the older key frame.
//
// Created once per SLAM instance and called from its one processing thread;
// it keeps its working sets between calls. The map is only read. The
// parameter block and the optional debug publisher must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "slam/debug/debug_publisher.hpp"
#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct Camera;
struct KeyFrame;

class ReRecognition {
 public:
  struct Result {
    // The recognised older key frame; null on failure.
    KeyFrame *keyFrame = nullptr;
    // (current map point, older map point, -1 or the search's image index,
    // descriptor distance); empty on failure.
    std::vector<cv::DMatch> matches;
    LoopClosureRansac::Result ransacResult;
    LoopClosureRansac::Result verifiedRansacResult;
    // The first attempt, at the key frame's own pose, succeeded.
    bool foundWithPosePrior = false;
    // The key frame's pose at the start; on success the verified estimate
    // of it (key frame to map).
    util::SE3d keyFramePose;
    // Filled only with a debug publisher.
    DebugPublisher::CurrentLoopClosureStats stats;
  };

  virtual ~ReRecognition();
  // The loop-closure search of a new key frame, using the measurements of
  // `camera`.
  virtual void matchMapPointsOutsideLocalMap(Map &map, const KeyFrame &keyFrame,
                                             const Camera &camera, bool usePosePrior,
                                             bool useGlobalSearch, Result &result) = 0;
  // Relocalisation against every map point that has descriptors.
  virtual void matchAllMapPoints(Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                 Result &result) = 0;
  // Always false (kept for the debug flag of map points).
  virtual bool wasMapPointMatched(int32_t mapPointId) const = 0;
  // Returns the image (sharing its pixels).
  virtual cv::Mat visualize(const cv::Mat &image) = 0;
};

std::unique_ptr<ReRecognition> createReRecognition(const odometry::Parameters &parameters,
                                                   DebugPublisher *debugPublisher);

}  // namespace slam
