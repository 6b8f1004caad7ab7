// The records the odometry hands to SLAM: one key-frame candidate
// (Slam::Input) with its odometry pose trail (TrailPose), what SLAM answers
// (Slam::Result, delivered through a Slam::AsyncResult handle) and the
// interface of the asynchronous SLAM that takes the inputs (Slam).
//
// They sit on the odometry floor because the EKF session pools the inputs
// ("SLAM input store") while the SLAM side, one layer up, reads them. An
// input is pooled and reused: whoever fills it overwrites every member it
// uses. The frame set is shared with the odometry; everything else is owned.
//
// Pose matrices are 4x4 world-to-camera transforms of the input's first
// camera, in the odometry world.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/fusion/external_pose_state.hpp"
#include "tracker/tracking/descriptor_store.hpp"
#include "tracker/tracking/feature.hpp"
#include "util/point_cloud.hpp"

namespace reconstruction {
struct Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;

// One pose of the odometry trail.
struct TrailPose {
  // World to camera.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // Relative uncertainty towards the next older trail pose: rows 0-2 the
  // orientation block, rows 3-5 the position block (camera frame); zero for
  // the oldest pose.
  Eigen::Matrix<double, 6, 3> uncertainty = Eigen::Matrix<double, 6, 3>::Zero();
  // Seconds.
  double time = 0.0;
  // Frame number of the pose; identifies it across inputs.
  int32_t frameNumber = -1;
};

// Results and their handles are pooled by the asynchronous SLAM ("SLAM
// result store", "SLAM async result store"): a handle is free again once its
// holder drops it, and a result once no promise or reader holds it.
class Slam {
 public:
  struct Input {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The tracks of the candidate frame as the tracker reported them; `depth`
    // holds the distance from the camera centre to the track's 3-D point
    // (-1 when unknown).
    std::vector<tracker::Feature> pointFeatures;
    // Descriptor tracking: entry k holds the descriptors of pointFeatures[k];
    // empty otherwise.
    DescriptorStore descriptors;
    int32_t frameNumber = -1;
    // Lidar points for the key frame; may be empty.
    util::PointCloud pointCloud;
    // From the candidate frame (entry 0, the newest) back to the oldest pose.
    std::vector<TrailPose> poseTrail;
    // External pose prior; present when `valid`.
    odometry::ExternalPoseSlamSample externalPose;
    // The frame's odometry pose is anchored by an external pose source.
    bool externalPoseActive = false;
    // Angular velocity (rad/s) then linear velocity (m/s) of the first camera,
    // in its coordinates, at the candidate frame.
    std::array<double, 6> cameraMotion{};
  };

  // What SLAM answers for one input; poses are 4x4 world-to-camera matrices
  // in the map world.
  struct Result {
    struct MapPoint {
      int32_t id = 0;
      // The odometry track the map point belongs to, -1 when none.
      int32_t trackId = -1;
      Eigen::Vector3d position = Eigen::Vector3d::Zero();
      // (key-frame entry index, index in that entry's observation list).
      std::vector<std::pair<int64_t, int64_t>> observations;
    };
    struct KeyFrame {
      struct Observation {
        int64_t mapPointIndex = 0;
        // Normalised image coordinates of the observation's first key point.
        float x = 0.0f;
        float y = 0.0f;
      };
      double time = 0.0;
      int32_t frameNumber = -1;
      // World to camera.
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      std::vector<Observation> observations;
    };

    // SLAM has placed the odometry in the map (see the driver for when).
    bool aligned = false;
    // The input's bundle adjustment failed numerically.
    bool numericalFailure = false;
    std::vector<MapPoint> mapPoints;
    // At most 5, the input's key frame first.
    std::vector<KeyFrame> keyFrames;
    // The dense reconstruction's latest mesh, or null.
    std::shared_ptr<const reconstruction::Mesh> mesh;
    // ICP against the previous key frame moved the input's key frame.
    bool icpApplied = false;
  };

  // One input's answer: the promise is fulfilled with the result, or with
  // the error that processing the input raised.
  struct AsyncResult {
    std::promise<std::shared_ptr<Result>> promise;
    std::future<std::shared_ptr<Result>> future;
  };

  virtual ~Slam() = default;
  // Queues the input (or processes it at once without the SLAM thread) and
  // returns its handle. Raises the handle store's capacity error when 100
  // handles are held; the input is then not queued.
  virtual std::shared_ptr<AsyncResult> push(std::shared_ptr<Input> input) = 0;
  // As push, but an empty handle, with nothing queued, when every handle is
  // held: a caller that cannot wait for SLAM skips the input instead.
  virtual std::shared_ptr<AsyncResult> tryPush(std::shared_ptr<Input> input) = 0;
  // Borrowed, may be null; only taken by the driver the first input creates.
  virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

}  // namespace slam
